// Route family static_html: the pages of the dashboard, its data files and the local folder
// readers "/fs" and "/fs/dir".
#include "dashboard/pages/static_html.hpp"

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/constants.hpp"
#include "base/db_logging.hpp"
#include "dashboard/service/service.hpp"
#include "dashboard/web/app.hpp"

namespace dash::pages {

Json page_values(const std::filesystem::path& template_dir, Json values, const std::string& nav) {
    values["version"] = std::string(constants::VERSION);
    if (!values.contains("brand")) values["brand"] = "Dashboard";
    if (!nav.empty()) values["nav_" + nav] = true;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(template_dir / "partials", ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().extension() == ".html" && it->is_regular_file())
            values[it->path().stem().string()] = read_file(it->path());
    return values;
}

}  // namespace dash::pages

namespace {
using namespace dash::web;
namespace C = dash::constants;
namespace fs = std::filesystem;

Reply page(const App& app, const char* tmpl, const char* nav, dash::Json values = dash::Json::object()) {
    return app.render(tmpl, dash::pages::page_values(app.template_dir(), std::move(values), nav));
}

// "/fs" and "/fs/dir" answer with the framework's text type plus a "ContentType" header.
Response fs_reply(const dash::Json& value) {
    Response r = Response::json(value, 200, CT_HTML);
    r.headers.emplace_back("ContentType", "application/json");
    return r;
}

// Whether `name` leads out of `folder`: "..", an absolute path, a drive, a NUL, or a symbolic
// link that resolves outside it. Such a name is not found (404), unlike a missing file.
bool leads_out(const fs::path& folder, const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return true;
    if (name[0] == '/' || name[0] == '\\') return true;
    if (name.size() >= 2 && name[1] == ':') return true;
    std::string norm = name;
    std::replace(norm.begin(), norm.end(), '\\', '/');
    for (const auto& part : fs::path(norm))
        if (part == "..") return true;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    const fs::path full = fs::weakly_canonical(base / norm, ec);
    if (ec) return false;
    auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    return b != base.end();
}

// "/tests/static" and "/assets": a name leading out answers 404, a missing file 500.
Reply data_file(const fs::path& folder, const std::string& name) {
    if (leads_out(folder, name)) return Response::empty(404);
    return send_file(folder, name, 500);
}

// The folder named by the body's `path`, or the documented 400 reply.
std::variant<fs::path, Response> folder_of(const Request& req) {
    if (req.body.empty()) return Response::reason("No request body.");
    const dash::Json body = req.json();
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string() ||
        body["path"].get<std::string>().empty())
        return Response::reason("No path given.");
    const std::string path = body["path"].get<std::string>();
    // The file system reads a path only up to its first NUL: such a path names no folder.
    if (path.find('\0') != std::string::npos)
        return Response::reason("Given path is not a directory.");
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return Response::reason("Given path is not a directory.");
    return fs::path(path);
}

}  // namespace

DASH_ROUTE_FAMILY(static_html) {
    const App* a = &app;
    app.get("/tests/<runnable_id>", [a](Request&) -> Reply { return page(*a, "tester.html", "tests"); });
    app.get("/simulator", [a](Request&) -> Reply { return page(*a, "sim.html", "simulator"); });
    app.get("/1547-1-testing", [a](Request&) -> Reply {
        return page(*a, "1547-1-testing.html", "testing",
                    {{"DEFAULT_CMDS_PORT", dash::service::cmds_port()}});
    });
    app.get("/cert-log", [a](Request&) -> Reply { return page(*a, "cert_log.html", "cert_log"); });
    app.get("/logs", [a](Request&) -> Reply { return page(*a, "logmgr.html", "logs"); });
    app.get("/lab/project", [a](Request&) -> Reply {
        return page(*a, "lab_1547-1.html", "lab",
                    {{"DEFAULT_CMDS_PORT", dash::service::cmds_port()},
                     {"support_email", std::string(C::SUPPORT_EMAIL)}});
    });
    app.get("/20305-server", [a](Request&) -> Reply { return page(*a, "20305_server.html", "20305"); });
    app.get("/dnp3-agent", [a](Request&) -> Reply { return page(*a, "dnp3_agent.html", "dnp3"); });

    const fs::path stat = app.static_dir();
    const fs::path assets = stat.parent_path() / "assets";
    app.get("/tests/static/<file_name>",
            [stat](Request& r) -> Reply { return data_file(stat, r.param("file_name")); });
    app.get("/assets/<path:file_name>",
            [assets](Request& r) -> Reply { return data_file(assets, r.param("file_name")); });
    app.get("/ug/<path:filename>", [stat](Request& r) -> Reply { return send_file(stat / "user_guide", r.param("filename")); });
    app.get("/ug2/<path:filename>", [stat](Request& r) -> Reply { return send_file(stat / "user_guide_zenith", r.param("filename")); });
    app.get("/wqn-ug2/<path:filename>", [stat](Request& r) -> Reply { return send_file(stat / "user_guide_zenith_wqn", r.param("filename")); });
    app.get("/docs/<path:filename>", [stat](Request& r) -> Reply { return send_file(stat / "docs", r.param("filename"), 404, "application/pdf"); });

    app.post("/fs/dir", [](Request& r) -> Reply {
        dash::log("fs/dir request: " + r.target + " body: " + r.body);
        auto folder = folder_of(r);
        if (auto* err = std::get_if<Response>(&folder)) return *err;
        return fs_reply({{"success", true}});
    });
    app.post("/fs", [](Request& r) -> Reply {
        auto folder = folder_of(r);
        if (auto* err = std::get_if<Response>(&folder)) return *err;
        dash::Json list = dash::Json::array();
        for (const auto& entry : fs::directory_iterator(std::get<fs::path>(folder))) {
            if (!entry.is_regular_file()) continue;
            list.push_back(dash::json_parse(dash::read_file(entry.path())));  // non-JSON: 500
        }
        dash::log(list);
        return fs_reply({{"fSO", list}});
    });
}
