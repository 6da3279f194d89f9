#pragma once
// Random seam of the simulator: measurement noise and random delays draw from a RandomSource,
// so tests fix the sequence with a seed.
#include <cstdint>
#include <mutex>
#include <random>

namespace dash::dureza {

/// Uniform random numbers. Implementations are thread safe.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    /// A real uniformly drawn from [lo, hi).
    virtual double uniform(double lo, double hi) = 0;
};

/// A Mersenne-twister source; the same seed gives the same sequence. Thread safe.
class SeededRandom : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed = std::random_device{}()) : gen_(seed) {}
    double uniform(double lo, double hi) override {
        std::lock_guard lock(mutex_);
        return std::uniform_real_distribution<double>(lo, hi)(gen_);
    }

private:
    std::mutex mutex_;
    std::mt19937_64 gen_;
};

/// The process-wide source seeded from the machine's entropy.
RandomSource& system_random();

}  // namespace dash::dureza
