// The program: without a sub-command the main process (splash window plus the web-service
// process); "serve" runs the web-service process itself.
#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/constants.hpp"
#include "base/platform.hpp"
#include "dashboard/service/service.hpp"
#include "dashboard/splash.hpp"

namespace {
namespace fs = std::filesystem;
namespace C = dash::constants;

/// The ports the main process hands on to its web service (the main command's options).
struct Ports {
    int port = C::DEFAULT_PORT;
    int cmds_port = C::DEFAULT_CMDS_PORT;
};

// A port free on 127.0.0.1 now, so that the link shown names the port the web service takes;
// 0 when none can be had (the web service then picks one itself).
int free_local_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(s);
    return port;
}

int main_process(const fs::path& program_dir, const Ports& ports) {
    const int port = ports.port == 0 ? free_local_port() : ports.port;
    std::error_code ec;
    fs::current_path(program_dir, ec);
    // SIGINT and SIGTERM are taken by one thread: they close the window, or, without a display,
    // end the wait below. The web service is ended either way.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::atomic<bool> quit{false};
    std::thread([set, &quit]() mutable {
        int sig = 0;
        sigwait(&set, &sig);
        quit = true;
        quit.notify_all();
    }).detach();

    const fs::path exe = dash::platform::self_exe();
    // The web service ends with this process however this one ends (see watch_parent).
    const pid_t child = dash::platform::spawn_process(
        exe.string(), {"serve", "--addr", "127.0.0.1", "--port", std::to_string(port), "--cmds-port",
                       std::to_string(ports.cmds_port), "--exe-dir", fs::current_path().string(),
                       "--parent-pid", std::to_string(::getpid())});
    const std::string url = "http://localhost:" + std::to_string(port);
    if (!dash::splash::show(exe.parent_path() / "assets", port, &quit)) {
        // No display, so no window to close: print the link and wait for a signal instead.
        std::cout << C::APPLICATION_LABEL << " " << C::VERSION << ": " << url << std::endl;
        const char* display = std::getenv("DISPLAY");
        if (display && *display)
            std::cout << "Unable to open display " << display << "." << std::endl;
        std::cout << "No display: press Ctrl+C to stop." << std::endl;
        quit.wait(false);
    }
    dash::platform::terminate_and_wait(child, SIGKILL);
    return 0;
}

// The web service started by a main process ends when that process ends, even by SIGKILL or
// a crash: the kernel sends SIGKILL on the parent's death, and a parent that died before this
// was armed is seen as a changed parent process id.
void watch_parent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{std::string(C::APPLICATION_LABEL)};
    std::string program_dir = dash::platform::program_dir().string();
    cli.add_option("--program-dir", program_dir, "folder of the program's data files");
    // Every port option of "serve" is taken here too and handed on, so that two dashboards can
    // run side by side on one machine.
    Ports ports;
    const CLI::Range port_range(0, 65535);
    cli.add_option("--port", ports.port, "port of the web service (0: any free port)")
        ->check(port_range);
    cli.add_option("--cmds-port", ports.cmds_port,
                   "port of the command-script service (0: any free port)")
        ->check(port_range);
    auto* serve = cli.add_subcommand("serve", "run the web service only");
    dash::service::RunOptions opts;
    std::string exe_dir;
    serve->add_option("--addr", opts.addr, "address to serve on");
    serve->add_option("--port", opts.port, "port to serve on (0: any free port)")
        ->check(port_range);
    serve->add_option("--exe-dir", exe_dir, "the program folder");
    serve->add_option("--cmds-port", opts.cmds_port, "port of the command-script service")
        ->check(port_range);
    pid_t parent_pid = 0;
    serve->add_option("--parent-pid", parent_pid,
                      "the main process: the web service ends when it ends");
    CLI11_PARSE(cli, argc, argv);
    dash::platform::set_program_dir(program_dir);
    if (*serve) {
        if (parent_pid > 0) watch_parent(parent_pid);
        opts.exe_dir = exe_dir.empty() ? fs::path(program_dir) : fs::path(exe_dir);
        dash::platform::set_program_dir(opts.exe_dir);
        opts.on_listening = [&](unsigned short port) {
            std::cout << "serving http://" << opts.addr << ":" << port << "/" << std::endl;
        };
        return dash::service::run(opts);
    }
    return main_process(program_dir, ports);
}
