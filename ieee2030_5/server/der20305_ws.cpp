// Route "/der20305": start (POST), stop (DELETE) and status (GET) of the IEEE 2030.5 test
// server, and "/der20305/resources", the resource store the server holds, for its page.
#include <filesystem>

#include "base/db_logging.hpp"
#include "dashboard/web/app.hpp"
#include "dashboard/web/host_port.hpp"
#include "ieee2030_5/server/der20305.hpp"
#include "ieee2030_5/server/store_file.hpp"

namespace {

using dash::Json;
using dash::web::Reply;
using dash::web::Request;
using dash::web::Response;
namespace srv = ieee2030_5::server;

Response failure(const std::string& reason) {
    dash::log("IEEE 2030.5 server route failed: " + reason);
    return Response::reason(reason, 400, dash::web::CT_JSON_UTF8);
}

template <class Fn>
Reply guarded(Fn fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

Json status_json() {
    const srv::ServerStatus st = srv::server_status();
    Json out = {{"status", st.running ? "running" : "stopped"}};
    if (st.running) {
        out["port"] = st.port;
        out["log_port"] = st.log_port;
        out["sfdi"] = st.served.sfdi;
        out["lfdi"] = st.served.sfdi ? Json(st.served.lfdi) : Json(nullptr);
    }
    return out;
}

Reply run_server(Request& req) {
    return guarded([&]() -> Reply {
        if (req.method == "POST") {
            srv::start_server(dash::web::host_port(req));
            return Response::empty(200);
        }
        if (req.method == "DELETE") {
            srv::stop_server();
            return Response::empty(204);
        }
        return Response::json(status_json(), 200, dash::web::CT_JSON_UTF8);
    });
}

Reply get_resources(Request&) {
    return guarded([]() -> Reply {
        const auto server = srv::current_server();
        if (!server || !server->serving()) return failure("The IEEE 2030.5 server is not running");
        const std::filesystem::path dir = server->options().data_dir.empty()
                                              ? srv::default_data_dir()
                                              : server->options().data_dir;
        // The server replaces the file by renaming, so a read sees one whole version of it.
        const Json store = srv::from_file(dir / std::string(srv::SERVER_FILE));
        return Response::json({{"resources", store}}, 200, dash::web::CT_JSON_UTF8);
    });
}

}  // namespace

DASH_ROUTE_FAMILY(der20305_ws) {
    try {
        std::filesystem::create_directories(srv::default_data_dir());
    } catch (const std::exception& e) {
        dash::log(std::string("IEEE 2030.5 server folder: ") + e.what());
    }
    app.route("/der20305", {"POST", "DELETE", "GET"}, run_server);
    app.get("/der20305/resources", get_resources);
}
