#pragma once
// The DNP3 agent's child process on an event loop: started with an argument vector (never a
// shell), its output and error streams read line by line, its end observed, and stopped by its
// own process id. Every member except the constructor's caller-side checks runs on the loop.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace dash::dnp3 {

inline constexpr std::size_t MAX_AGENT_LINE = 64 * 1024;  // longer output is split into lines

struct AgentProcessEvents {
    std::function<void(const std::string& line)> on_stdout;
    std::function<void(const std::string& line)> on_stderr;
    /// Once the process has ended and its streams are drained; `status` as from waitpid.
    std::function<void(int status)> on_exit;
};

class AgentProcess : public std::enable_shared_from_this<AgentProcess> {
public:
    /// Starts `exe` with `args`: stdin from /dev/null, stdout and stderr piped, no other
    /// descriptor inherited. @throws std::system_error when it cannot be started.
    static std::shared_ptr<AgentProcess> start(boost::asio::io_context& loop,
                                               const std::filesystem::path& exe,
                                               const std::vector<std::string>& args,
                                               AgentProcessEvents events);
    ~AgentProcess();

    pid_t pid() const { return pid_; }
    bool exited() const { return exit_status_.has_value(); }
    std::optional<int> exit_status() const { return exit_status_; }
    /// SIGTERM now, SIGKILL after `kill_after` unless it has ended. Only this child is signalled.
    void terminate(std::chrono::milliseconds kill_after);

    struct Impl;

private:
    explicit AgentProcess(std::unique_ptr<Impl> impl);
    void begin();
    void read_stream(int which);
    void poll_exit();
    void maybe_finish();

    std::unique_ptr<Impl> impl_;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};

/// Lines as the log shows them: invalid UTF-8 replaced by U+FFFD, surrounding white space removed.
std::string clean_line(const std::string& raw);
/// "exit code 3" / "signal 9" for a waitpid status.
std::string describe_exit(int status);

}  // namespace dash::dnp3
