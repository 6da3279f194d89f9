#include "dashboard/service/service.hpp"

#include <signal.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/constants.hpp"
#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/pages/static_html.hpp"
#include "dashboard/web/server.hpp"

namespace dash::service {
namespace {
namespace C = constants;

std::mutex g_mutex;
Json g_proj_templates = Json::array();
std::atomic<unsigned short> g_dashboard_port{0};
std::atomic<int> g_cmds_port{C::DEFAULT_CMDS_PORT};

}  // namespace

void setup_model_defs(const fs::path& exe) {
    merge_tree(exe / "dureza_models", exe / "models");
    const std::vector<fs::path> path = {exe / "models"};
    if (seams().set_model_defs_path) seams().set_model_defs_path(path);
    Json p = Json::array();
    for (const auto& f : path) p.push_back(f.string());
    log("run, model defs paths: " + text_form(p));
}

void start_cmds_thread(const std::string& addr, int port) {
    if (!seams().start_cmds_service) {
        log("No command script service in this build: thread not started");
        return;
    }
    try {
        seams().start_cmds_service(addr, port);
        log("Command script thread started");
    } catch (const std::exception& e) {
        log("Error starting command script server addr: " + addr + " port:" +
            std::to_string(port) + " trace: " + e.what());
    }
}

StartupSeams& seams() {
    static StartupSeams s;
    return s;
}

unsigned short dashboard_port() { return g_dashboard_port.load(); }
void set_dashboard_port(unsigned short port) { g_dashboard_port.store(port); }
int cmds_port() { return g_cmds_port.load(); }
void set_cmds_port(int port) { g_cmds_port.store(port); }

Json proj_templates() {
    std::lock_guard lock(g_mutex);
    return g_proj_templates;
}

void get_proj_templates() {
    Json list = Json::array();
    if (seams().get_project_templates) {
        // Keep the listing alive for the loop: items() refers into it.
        const Json templates = seams().get_project_templates();
        for (const auto& [name, rec] : templates.items()) {
            const Json& t = rec.value("template", Json::object());
            list.push_back({{"id", t.value("name", name)}, {"label", t.value("label", "")},
                            {"enabled", !rec.value("enabled", false)}});
        }
    }
    std::lock_guard lock(g_mutex);
    g_proj_templates = std::move(list);
}

void merge_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_directory(from, ec)) return;
    fs::create_directories(to);
    // Each file is replaced atomically (and left alone when it already holds the same bytes), so
    // a reader of the model folder never sees a half-copied definition.
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / fs::relative(entry.path(), from);
        if (entry.is_directory()) {
            fs::create_directories(target);
            continue;
        }
        if (!entry.is_regular_file()) continue;
        const std::string content = read_file(entry.path());
        if (fs::is_regular_file(target, ec) && read_file(target) == content) continue;
        write_file_atomic(target, content);
    }
}

void add_routes(web::App& app) {
    const web::App* a = &app;
    app.get("/", [a](web::Request&) -> web::Reply {
        Json values{{"build_id", std::string(C::BUILD_ID)},
                    {"application_label", std::string(C::APPLICATION_LABEL)},
                    {"support_email", std::string(C::SUPPORT_EMAIL)},
                    {"proj_templates", proj_templates()},
                    {"brand", std::string(C::APPLICATION_LABEL)},
                    {"is_index", true}};
        return a->render("index.html", pages::page_values(a->template_dir(), std::move(values), ""));
    });
    const fs::path stat = app.static_dir();
    app.get("/static/<path:filename>", [stat](web::Request& r) -> web::Reply {
        return web::send_file(stat, r.param("filename"));
    }, web::Threading::connection);
    web::register_route_families(app);
}

int run(const RunOptions& o) {
    const fs::path exe = o.exe_dir.empty() ? platform::program_dir() : o.exe_dir;
    // SIGINT/SIGTERM end the service: blocked in every thread, taken by sigwait below.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        init(exe);
        log("app, run, exe_dir: " + exe.string());
        setup_model_defs(exe);
        const Json tdefs = seams().load_target_defs ? seams().load_target_defs() : Json::object();
        log("target defs: " + text_form(tdefs));
        get_proj_templates();

        web::App app(exe / "templates", exe / "static");
        add_routes(app);
        web::ServerOptions so;
        so.address = o.addr;
        so.port = static_cast<unsigned short>(o.port);
        so.threads = 16;
        web::HttpServer server(app, so);

        server.start();
        // The command-script service admits the pages of this dashboard's own port, which is
        // known once it listens (a setting of 0 picks a free one).
        set_dashboard_port(server.port());
        start_cmds_thread("127.0.0.1", o.cmds_port);
        if (o.on_listening) o.on_listening(server.port());
        int sig = 0;
        sigwait(&set, &sig);
        log("Web service ends on signal " + std::to_string(sig));
        server.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "Web service start-up failed: " << e.what() << std::endl;
        log(std::string("Web service start-up failed: ") + e.what());
        return 1;
    }
}

}  // namespace dash::service
