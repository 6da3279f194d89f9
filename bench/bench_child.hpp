#pragma once
// A peer program of a benchmark in a child process: stdin and stdout piped, lines read with a
// deadline, stopped when the object ends, when this program gets SIGINT/SIGTERM/SIGHUP (see
// stop_children_on_signals, which also removes the registered temporary files) and when it dies
// by any other means (the child gets SIGTERM then).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovadash_bench {

inline std::atomic<pid_t> g_children[16];
inline char g_paths[16][256];
inline std::atomic<int> g_path_count{0};

/// A file or empty folder the signal handler removes; folders after the files in them, so
/// register a folder before its files. Paths past 16 or 255 bytes are not kept.
inline void remove_on_signal(const std::string& path) {
    const int k = g_path_count.load();
    if (k >= 16 || path.size() >= sizeof g_paths[0]) return;
    std::memcpy(g_paths[k], path.c_str(), path.size() + 1);
    g_path_count = k + 1;
}

inline void stop_children_and_reraise(int sig) {
    for (auto& c : g_children)
        if (pid_t p = c.load(); p > 0) ::kill(p, SIGTERM);
    for (int k = g_path_count.load() - 1; k >= 0; --k)
        if (::unlink(g_paths[k]) != 0) ::rmdir(g_paths[k]);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

/// Installs the handler that stops every running child before this program ends by a signal.
inline void stop_children_on_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, stop_children_and_reraise);
}

class Child {
public:
    /// Starts argv[0] (a path). A program that cannot be executed ends at once with status 127,
    /// which the first line() reports.
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            throw std::runtime_error("pipe failed");
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const pid_t parent = ::getpid();
        std::fflush(nullptr);  // else the child may write this process's buffered output again
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(126);  // the parent ended before the line above
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (pid_ < 0) {
            close_fds();
            throw std::runtime_error("cannot start " + argv[0]);
        }
        for (auto& c : g_children) {
            pid_t none = 0;
            if (c.compare_exchange_strong(none, pid_)) break;
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /// The next line of the child's output (without the line feed). @throws on time-out or end.
    std::string line(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("gave no reply in time");
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char b[4096];
            const ssize_t n = ::read(out_, b, sizeof b);
            if (n <= 0) throw std::runtime_error("ended (" + end_status() + ")" +
                                                 (buf_.empty() ? "" : ": " + buf_));
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    /// The first line that starts with `prefix`.
    std::string line_starting(const std::string& prefix,
                              std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        while (true) {
            std::string l = line(wait);
            if (l.rfind(prefix, 0) == 0) return l;
        }
    }
    void send(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("ended before reading its input");
            done += static_cast<std::size_t>(n);
        }
    }
    /// Ends the child's input (it sees end of file).
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    /// SIGTERM, then SIGKILL after 3 s; waits for the child.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            for (int i = 0; i < 300 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(10000);
            if (::waitpid(pid_, &st, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
            }
            forget();
        }
        close_fds();
    }

private:
    // Called once the output has ended: the child's exit status if it has ended.
    std::string end_status() {
        int st = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                forget();
                if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
                return "signal " + std::to_string(WTERMSIG(st));
            }
            ::usleep(10000);
        }
        return "output closed";
    }
    void forget() {
        for (auto& c : g_children) {
            pid_t mine = pid_;
            c.compare_exchange_strong(mine, 0);
        }
        pid_ = -1;
    }
    void close_fds() {
        close_input();
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buf_;
};

}  // namespace kovadash_bench
