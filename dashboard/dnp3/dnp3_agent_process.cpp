#include "dashboard/dnp3/dnp3_agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <system_error>

extern char** environ;

namespace dash::dnp3 {

namespace net = boost::asio;

namespace {

constexpr auto EXIT_POLL_INTERVAL = std::chrono::milliseconds(20);
constexpr auto DRAIN_TIMEOUT = std::chrono::milliseconds(500);  // a grandchild may keep the pipes
constexpr std::size_t READ_CHUNK = 4096;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is malformed.
size_t utf8_length(const std::string& s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0)
        n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        n = 4, cp = c & 0x07;
    else
        return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    const unsigned min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string clean_line(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        const size_t n = utf8_length(raw, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw, i, n);
            i += n;
        }
    }
    size_t b = 0, e = out.size();
    while (b < e && is_space(out[b])) ++b;
    while (e > b && is_space(out[e - 1])) --e;
    return out.substr(b, e - b);
}

std::string describe_exit(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

struct AgentProcess::Impl {
    Impl(net::io_context& loop, AgentProcessEvents ev)
        : streams{net::posix::stream_descriptor(loop), net::posix::stream_descriptor(loop)},
          exit_timer(loop),
          kill_timer(loop),
          drain_timer(loop),
          events(std::move(ev)) {}
    std::array<net::posix::stream_descriptor, 2> streams;  // 0 stdout, 1 stderr
    std::array<std::string, 2> pending;
    std::array<std::array<char, READ_CHUNK>, 2> chunks{};
    std::array<bool, 2> eof{false, false};
    net::steady_timer exit_timer;
    net::steady_timer kill_timer;
    net::steady_timer drain_timer;
    AgentProcessEvents events;
    bool finished = false;
};

AgentProcess::AgentProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AgentProcess::~AgentProcess() = default;  // a child still running is left running

std::shared_ptr<AgentProcess> AgentProcess::start(net::io_context& loop,
                                                  const std::filesystem::path& exe,
                                                  const std::vector<std::string>& args,
                                                  AgentProcessEvents events) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw std::system_error(e, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no listening socket leaks into the agent
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_s;
    argv_s.push_back(exe.string());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::system_error(rc, std::generic_category(), "Unable to start " + exe.string());
    }
    auto impl = std::make_unique<Impl>(loop, std::move(events));
    impl->streams[0].assign(out[0]);
    impl->streams[1].assign(err[0]);
    std::shared_ptr<AgentProcess> p(new AgentProcess(std::move(impl)));
    p->pid_ = pid;
    p->begin();
    return p;
}

void AgentProcess::begin() {
    read_stream(0);
    read_stream(1);
    poll_exit();
}

void AgentProcess::read_stream(int which) {
    auto& d = *impl_;
    d.streams[which].async_read_some(
        net::buffer(d.chunks[which]),
        [self = shared_from_this(), which](boost::system::error_code ec, std::size_t n) {
            auto& d = *self->impl_;
            auto& emit = which == 0 ? d.events.on_stdout : d.events.on_stderr;
            auto& buf = d.pending[which];
            if (!ec) buf.append(d.chunks[which].data(), n);
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                if (emit) emit(clean_line(buf.substr(0, nl)));
                buf.erase(0, nl + 1);
            }
            if (buf.size() >= MAX_AGENT_LINE) {
                if (emit) emit(clean_line(buf));
                buf.clear();
            }
            if (ec) {
                if (!buf.empty() && emit) emit(clean_line(buf));
                buf.clear();
                d.eof[which] = true;
                self->maybe_finish();
                return;
            }
            self->read_stream(which);
        });
}

void AgentProcess::poll_exit() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        exit_status_ = r == pid_ ? status : 0;
        impl_->kill_timer.cancel();
        impl_->drain_timer.expires_after(DRAIN_TIMEOUT);
        impl_->drain_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;
            boost::system::error_code ignored;
            for (auto& s : self->impl_->streams) s.cancel(ignored);
        });
        maybe_finish();
        return;
    }
    impl_->exit_timer.expires_after(EXIT_POLL_INTERVAL);
    impl_->exit_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->poll_exit();
    });
}

void AgentProcess::maybe_finish() {
    auto& d = *impl_;
    if (d.finished || !exit_status_ || !d.eof[0] || !d.eof[1]) return;
    d.finished = true;
    d.drain_timer.cancel();
    if (d.events.on_exit) d.events.on_exit(*exit_status_);
}

void AgentProcess::terminate(std::chrono::milliseconds kill_after) {
    if (exit_status_) return;  // reaped: the pid may belong to someone else now
    ::kill(pid_, SIGTERM);
    impl_->kill_timer.expires_after(kill_after);
    impl_->kill_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && !self->exit_status_) ::kill(self->pid_, SIGKILL);
    });
}

}  // namespace dash::dnp3
