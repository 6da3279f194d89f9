#pragma once
// Blocking HTTP client for route tests over real sockets, and a web service on an ephemeral
// port under a temporary HOME with every registered route family.
#include <map>
#include <memory>
#include <string>

#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/service/service.hpp"
#include "dashboard/web/server.hpp"
#include "support/temp_home.hpp"

namespace kovadash_test {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string, dash::web::CaseLess> headers;
    std::string body;
    std::string header(const std::string& n) const {
        auto it = headers.find(n);
        return it == headers.end() ? std::string() : it->second;
    }
    dash::Json json() const { return dash::json_parse(body); }
};

/// One request on its own connection. `headers` may override Host. (Defined in
/// http_client.cpp, so that a test file need not compile the networking library.)
HttpReply http(unsigned short port, const std::string& method, const std::string& target,
               const std::string& body = "",
               const std::map<std::string, std::string>& headers = {});

/// A web service with every route family registered, on 127.0.0.1 and an ephemeral port, under
/// a temporary HOME with the configuration initialised (the program folder is the source root).
class TestService {
public:
    TestService() {
        dash::reset_config_for_tests();
        dash::init(dash::platform::program_dir());
        dash::service::setup_model_defs(dash::platform::program_dir());
        app_ = std::make_unique<dash::web::App>(dash::platform::program_dir() / "templates",
                                                dash::platform::program_dir() / "static");
        dash::service::add_routes(*app_);
        dash::web::ServerOptions opts;
        opts.port = 0;
        opts.threads = 4;
        server_ = std::make_unique<dash::web::HttpServer>(*app_, opts);
        server_->start();
    }
    ~TestService() {
        server_->stop();
        dash::db_logging::log_close();
        dash::reset_config_for_tests();
    }
    unsigned short port() const { return server_->port(); }
    HttpReply get(const std::string& target) const { return http(port(), "GET", target); }
    HttpReply post(const std::string& target, const std::string& body,
                   const std::map<std::string, std::string>& headers = {}) const {
        return http(port(), "POST", target, body, headers);
    }
    HttpReply del(const std::string& target) const { return http(port(), "DELETE", target); }
    const TempHome& home() const { return home_; }
    dash::web::App& app() { return *app_; }

private:
    TempHome home_;
    std::unique_ptr<dash::web::App> app_;
    std::unique_ptr<dash::web::HttpServer> server_;
};

}  // namespace kovadash_test
