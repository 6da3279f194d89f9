#pragma once
// The test server on demand: start_server() runs it on thread "ieee20305_server" with an event
// loop of its own, stop_server() ends it from another thread. One server per process.
//
// Start-up: the folder "cert" of the data folder "DER20305_1547" receives "cert.pem", "key.pem"
// and "root_cert.pem" where they are missing, copied from the program's
// "command_scripts/target_defs/cert" ("prb-svr_mca-mica-dev_53630-10-1_00001.pem",
// "prb-key_dev_53630-10-1_00001.pem", "prb-root.pem"); files already there are used unchanged.
// Settings of "config.json": "2030-5_server_port" (8443; stored when missing), "2030-5_log_port"
// (9997), "2030-5_log_host" (127.0.0.1), "2030-5_server_pin" (284730).
//
// Thread safety: all functions may be called from any thread but the server's own; start and
// stop are serialised.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "ieee2030_5/server/server.hpp"

namespace ieee2030_5::server {

class DER20305Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Where the thread finds its files; the defaults are the program's, tests override them.
struct ThreadSettings {
    std::filesystem::path data_dir;                  ///< empty: default_data_dir()
    std::filesystem::path program_dir;               ///< empty: dash::platform::program_dir()
    std::chrono::milliseconds start_timeout{15000};  ///< bound on the wait for the listener
    TextLog* text_log = nullptr;                     ///< nullptr: server_text_log()
};
void set_thread_settings(ThreadSettings settings);

/// Starts the server thread and returns once the server listens.
/// `dashboard_port` is the dashboard port whose pages may read the log websocket.
/// @throws DER20305Error "DER 2030.5 Server already running, stop current server to start new
/// one" while one serves, or the reason the start failed (nothing is left running then).
void start_server(std::optional<unsigned short> dashboard_port = std::nullopt);
/// Closes the log websocket and the listener, stops the loop and joins the thread. A thread
/// whose listener has died is cleaned up the same way. Does nothing when none runs.
void stop_server();

struct ServerStatus {
    bool running = false;  ///< a server thread runs and its listener accepts connections
    unsigned short port = 0, log_port = 0;
    Caller served;  ///< sfdi 0: no device served yet
};
ServerStatus server_status();
/// The running server (nullptr when none); for tests and the routes.
std::shared_ptr<Server> current_server();

/// The "cert" folder of the data folder, with the three files copied where missing.
/// @throws DER20305Error naming a default that is missing
std::filesystem::path prepare_certificates(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& program_dir);

}  // namespace ieee2030_5::server
