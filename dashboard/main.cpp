// The program: without a sub-command the main process (splash window plus the web-service
// process); "serve" runs the web-service process itself.
#include <CLI/CLI.hpp>

#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "dashboard/base/constants.hpp"
#include "dashboard/base/platform.hpp"
#include "dashboard/service.hpp"
#include "dashboard/splash.hpp"

namespace {
namespace fs = std::filesystem;
namespace C = dash::constants;

// Without a display there is no window to close: the main process prints the link and ends the
// web-service process on SIGINT or SIGTERM instead.
void wait_for_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
}

int main_process(const fs::path& program_dir) {
    std::error_code ec;
    fs::current_path(program_dir, ec);
    const fs::path exe = dash::platform::self_exe();
    const pid_t child = dash::platform::spawn_process(
        exe.string(), {"serve", "--addr", "127.0.0.1", "--port", std::to_string(C::DEFAULT_PORT),
                       "--exe-dir", fs::current_path().string()});
    const std::string url = "http://localhost:" + std::to_string(C::DEFAULT_PORT);
    if (!dash::splash::show(exe.parent_path() / "assets")) {
        std::cout << C::APPLICATION_LABEL << " " << C::VERSION << ": " << url << std::endl;
        std::cout << "No display: press Ctrl+C to stop." << std::endl;
        wait_for_signal();
    }
    dash::platform::terminate_and_wait(child, SIGKILL);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{std::string(C::APPLICATION_LABEL)};
    std::string program_dir = dash::platform::program_dir().string();
    cli.add_option("--program-dir", program_dir, "folder of the program's data files");
    auto* serve = cli.add_subcommand("serve", "run the web service only");
    dash::service::RunOptions opts;
    std::string exe_dir;
    serve->add_option("--addr", opts.addr, "address to serve on");
    serve->add_option("--port", opts.port, "port to serve on (0: any free port)");
    serve->add_option("--exe-dir", exe_dir, "the program folder");
    serve->add_option("--cmds-port", opts.cmds_port, "port of the command-script service");
    CLI11_PARSE(cli, argc, argv);
    dash::platform::set_program_dir(program_dir);
    if (*serve) {
        opts.exe_dir = exe_dir.empty() ? fs::path(program_dir) : fs::path(exe_dir);
        dash::platform::set_program_dir(opts.exe_dir);
        opts.on_listening = [&](unsigned short port) {
            std::cout << "serving http://" << opts.addr << ":" << port << "/" << std::endl;
        };
        return dash::service::run(opts);
    }
    return main_process(program_dir);
}
