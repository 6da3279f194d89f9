#pragma once
// Where the AC and DC simulations plug into a simulated DER.
//
// A dynamic DER (DUREza with ac_sim/dc_sim) asks its SimulationFactory for its two halves
// after its model store and register image are built; it owns what the factory returns. The
// launcher runs each half on its own SimulationThread ("sim-dc", "sim-ac"), which calls
// cycle() once per period() with the DER's lock held, and restarts it from the watchdog.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace dash::dureza {

class DUREza;

/// One half of a dynamic simulation. Implementations override cycle(), and start()/stop()
/// when they hold resources. A failure thrown from any of them is caught by the thread,
/// logged (at most once a minute per thread) and the next cycle runs as planned.
class Simulation {
public:
    virtual ~Simulation() = default;
    /// The thread's name: "sim-dc" or "sim-ac".
    virtual std::string thread_name() const = 0;
    /// Time between the starts of two cycles (DC 1 s, AC 1.5 s).
    virtual std::chrono::nanoseconds period() const = 0;
    /// Once on the thread before the first cycle, with the DER's lock held.
    virtual void start() {}
    /// One step, with the DER's lock held. Must not wait on another thread or event loop.
    virtual void cycle() = 0;
    /// Once on the thread after the last cycle, with the DER's lock held.
    virtual void stop() {}
};

/// The two halves of a DER's dynamic simulation; either may be absent.
struct Simulations {
    std::unique_ptr<Simulation> dc;
    std::unique_ptr<Simulation> ac;
};

/// Builds the halves a DER asks for (DC first: the AC half reads it). Called from the DUREza
/// constructor after the store, the register image and the write handlers exist; it may read
/// and hook the store. Throwing fails the construction of the DER.
using SimulationFactory = std::function<Simulations(DUREza& der, bool dc_sim, bool ac_sim)>;

/// Runs one Simulation on its own thread until stopped. Not copyable; joins on destruction.
class SimulationThread {
public:
    SimulationThread(DUREza& der, Simulation& sim) : der_(der), sim_(sim) {}
    ~SimulationThread() { stop(); }
    SimulationThread(const SimulationThread&) = delete;
    SimulationThread& operator=(const SimulationThread&) = delete;

    /// Starts the thread (a no-op while it runs).
    void start();
    /// Sets the stop flag, wakes the thread and joins it.
    void stop();
    /// False once the thread has ended (or was never started).
    bool alive() const { return alive_; }
    Simulation& simulation() const { return sim_; }

private:
    void run();

    DUREza& der_;
    Simulation& sim_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_flag_ = false;
    std::atomic<bool> alive_{false};
};

}  // namespace dash::dureza
