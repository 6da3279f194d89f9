#pragma once
// A child process for the device tests (the Modbus peers, socat): started with an argument
// vector, stdin and stdout piped, lines read with a deadline, ended by its process id.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kovadash_test {

class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    /// The next line of the child's output (without the line feed). @throws on time-out or end.
    std::string line(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("peer gave no line in time");
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char b[4096];
            ssize_t n = ::read(out_, b, sizeof b);
            if (n <= 0) throw std::runtime_error("peer ended: " + buf_);
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    /// The first line that starts with `prefix`.
    std::string line_starting(const std::string& prefix) {
        while (true) {
            std::string l = line();
            if (l.rfind(prefix, 0) == 0) return l;
        }
    }
    void send(const std::string& text) {
        if (::write(in_, text.data(), text.size()) < 0) throw std::runtime_error("peer gone");
    }
    /// Ends the child's input (it sees end of file).
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st = 0;
        for (int i = 0; i < 300 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(10000);
        if (::waitpid(pid_, &st, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
        }
        pid_ = -1;
        close_input();
        ::close(out_);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buf_;
};

}  // namespace kovadash_test
