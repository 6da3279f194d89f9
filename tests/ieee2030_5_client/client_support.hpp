#pragma once
// A log sink that keeps every line, for the client tests.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "ieee2030_5/client/client_log.hpp"
#include "support/temp_home.hpp"

extern char** environ;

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

/// The python3 peer of canned_server.py, ended by its pid.
class CannedPeer {
public:
    /// `store`: a folder the peer serves resources from and stores PUT bodies of
    /// "/config/rsc<path>" into (as <path>).
    explicit CannedPeer(bool tls, const std::filesystem::path& store = {}) {
        port_file_ = dir_.path() / "port";
        log_file_ = dir_.path() / "requests.log";
        std::vector<std::string> args = {"/usr/bin/python3", CANNED_SERVER_PY, port_file_.string(),
                                         log_file_.string(), tls ? "tls" : "plain"};
        if (tls) {
            args.push_back((std::filesystem::path(LAB_PKI_DIR) / "server.pem").string());
            args.push_back((std::filesystem::path(LAB_PKI_DIR) / "server.key").string());
            args.push_back((std::filesystem::path(LAB_PKI_DIR) / "root.pem").string());
            if (!store.empty()) args.push_back(store.string());
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start python3");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(port_file_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream(port_file_) >> port_;
    }
    ~CannedPeer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    unsigned short port() const { return port_; }
    std::vector<dash::Json> requests() const {
        std::vector<dash::Json> out;
        std::ifstream in(log_file_);
        for (std::string line; std::getline(in, line);) out.push_back(dash::json_parse(line));
        return out;
    }

private:
    TempDir dir_;
    std::filesystem::path port_file_, log_file_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

}  // namespace kovadash_test
