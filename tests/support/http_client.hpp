#pragma once
// Blocking HTTP client for route tests over real sockets, and a web service on an ephemeral
// port under a temporary HOME with every registered route family.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <memory>
#include <string>

#include "dashboard/base/db_logging.hpp"
#include "dashboard/base/platform.hpp"
#include "dashboard/dash.hpp"
#include "dashboard/service.hpp"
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

/// One request on its own connection. `headers` may override Host.
inline HttpReply http(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body = "",
                      const std::map<std::string, std::string>& headers = {}) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty() || method == "POST" || method == "PUT") {
        if (req[http::field::content_type].empty()) req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
    }
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1u << 30);
    if (method == "HEAD") parser.skip(true);
    http::read(stream, buf, parser);
    auto& res = parser.get();
    HttpReply out;
    out.status = res.result_int();
    for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
    out.body = res.body();
    beast::error_code ec;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    return out;
}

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
