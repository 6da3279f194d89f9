// The web server's reading of a request from untrusted bytes: the HTTP/1.1 parser with the
// server's limits, the header checks, the sender check, the target's decoding and the route
// match, in the order the server runs them.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>

#include "dashboard/web/app.hpp"
#include "dashboard/web/detail/header_checks.hpp"
#include "dashboard/web/detail/request_target.hpp"
#include "dashboard/web/server.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace dash::web;

const App& routes() {
    static App* app = [] {
        auto* a = new App("templates", "static");
        auto ok = [](Request& r) -> Reply { return Response::text(r.param("id") + r.param("rest")); };
        a->get("/", ok);
        a->get("/models/<id>", ok);
        a->route("/results/<path:rest>", {"GET", "DELETE"}, ok);
        a->post("/info/config", [](Request& r) -> Reply { return Response::json(r.json()); });
        a->get("/static/<path:rest>", ok, Threading::connection);
        return a;
    }();
    return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1024 * 1024);
    parser.eager(true);
    beast::error_code ec;
    // Two pieces, as bytes arrive from a socket: the split point comes from the input.
    const std::size_t split = size ? data[0] % (size + 1) : 0;
    std::size_t used = 0;
    for (std::size_t end : {split, size}) {
        while (!ec && used < end && !parser.is_done()) {
            const std::size_t n = parser.put(boost::asio::buffer(data + used, end - used), ec);
            used += n;
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (n == 0) break;
        }
    }
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    if (!parser.is_header_done()) return 0;
    if (detail::check_header_fields(parser.get().base())) return 0;
    if (ec || !parser.is_done()) return 0;
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers[std::string(f.name_string())] = std::string(f.value());
    req.body = std::move(msg.body());
    if (check_sender(req.method, req.header("Host"), req.header("Origin"), 8444)) return 0;
    detail::parse_target(req);
    if (auto here = routes().handle_here(req); !here) routes().handle(req);
    return 0;
}
