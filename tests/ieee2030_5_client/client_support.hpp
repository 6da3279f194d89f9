#pragma once
// A log sink that keeps every line, for the client tests.
#include <mutex>
#include <string>
#include <vector>

#include "ieee2030_5/client/client_log.hpp"

namespace kovadash_test {

class RecordingLog final : public ieee2030_5::client::ClientLog {
public:
    void log(const std::string& msg, std::string_view level) override {
        std::lock_guard lock(lock_);
        lines_.push_back(std::string(level) + " " + msg);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(lock_);
        return lines_;
    }
    std::string text() const {
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    std::size_t count(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace kovadash_test
