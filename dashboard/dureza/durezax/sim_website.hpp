#pragma once
// The monitoring website of a run: the plain files of the "ws_build" folder served over HTTP on
// thread "sim-website" (GET and HEAD only; "/" is "index.html"). The pages talk to the
// simulator websocket.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "dashboard/dureza/durezax/sim_log.hpp"

namespace dash::dureza {

/// The folder of the website's files shipped with the program.
std::filesystem::path default_website_dir();

/// The content type served for a file name's extension.
std::string website_content_type(const std::filesystem::path& file);

struct WebsiteOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 8111;  ///< 0: an ephemeral port
    std::filesystem::path dir;   ///< empty: default_website_dir()
    /// A request must arrive, and its answer go out, within this time; a kept-alive
    /// connection idle for as long is closed.
    std::chrono::milliseconds read_timeout{30000};
    /// Connections beyond this many are closed as soon as they are accepted.
    std::size_t max_connections = 64;
};

class WebsiteServer {
public:
    WebsiteServer(Logger& log, WebsiteOptions options = {});
    ~WebsiteServer();
    WebsiteServer(const WebsiteServer&) = delete;
    WebsiteServer& operator=(const WebsiteServer&) = delete;
    /// Binds and starts thread "sim-website". @throws std::system_error when it cannot bind.
    void start();
    /// Closes the listener and the open connections, joins the thread. Idempotent.
    void stop();
    unsigned short port() const;
    /// The websocket port the pages connect to, served as "/websocket.json" {"port": n}
    /// (absent until set: the pages then use their default).
    void set_websocket_port(unsigned short port);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dash::dureza
