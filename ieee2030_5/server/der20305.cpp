#include "ieee2030_5/server/der20305.hpp"

#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/core/dash.hpp"
#include "ieee2030_5/server/text_log.hpp"

namespace ieee2030_5::server {

namespace fs = std::filesystem;
namespace net = boost::asio;

namespace {

struct Running {
    std::thread thread;
    std::shared_ptr<net::io_context> ioc;
    std::shared_ptr<Server> server;
};

// Module state, never destroyed: the process may end while the server thread still runs, and
// a std::thread destroyed unjoined at exit would abort the process.
struct ModuleState {
    std::mutex op_mutex;     // start / stop one at a time
    std::mutex state_mutex;  // guards `settings` and `running`
    ThreadSettings settings;
    std::optional<Running> running;
};
ModuleState& module_state() {
    static ModuleState* state = new ModuleState();
    return *state;
}
std::mutex& op_mutex = module_state().op_mutex;
std::mutex& state_mutex = module_state().state_mutex;
ThreadSettings& settings = module_state().settings;
std::optional<Running>& running = module_state().running;

struct Config {
    unsigned short port, log_port;
    std::string log_host;
    std::int64_t pin;
};

std::int64_t whole_number(const dash::Json& v, std::string_view key, std::int64_t lo,
                          std::int64_t hi) {
    if (!v.is_number_integer() && !v.is_number_unsigned())
        throw DER20305Error("Configuration key " + std::string(key) + " is not a whole number");
    const auto n = v.get<std::int64_t>();
    if (n < lo || n > hi)
        throw DER20305Error("Configuration key " + std::string(key) + " is out of range");
    return n;
}

Config read_config() {
    dash::Json c = dash::get_config();
    const std::string port_key(CONFIG_SERVER_PORT);
    if (!c.contains(port_key)) {
        c = dash::update_config([&](dash::Json& doc) {
            if (!doc.contains(port_key))
                doc[port_key] = dash::constants::DEFAULT_SERVER_PORT_2030_5;
        });
    }
    Config out;
    out.port = static_cast<unsigned short>(whole_number(c[port_key], port_key, 0, 65535));
    const std::string log_key(CONFIG_LOG_PORT), host_key(CONFIG_LOG_HOST), pin_key(CONFIG_PIN);
    out.log_port = c.contains(log_key)
                       ? static_cast<unsigned short>(whole_number(c[log_key], log_key, 0, 65535))
                       : static_cast<unsigned short>(dash::constants::DEFAULT_LOG_PORT_2030_5);
    out.log_host = c.contains(host_key) && c[host_key].is_string()
                       ? c[host_key].get<std::string>()
                       : dash::hvn3::DEFAULT_SERVICE_HOST;
    out.pin = c.contains(pin_key) ? whole_number(c[pin_key], pin_key, 0, 99999999) : DEFAULT_PIN;
    return out;
}

bool same_content(const fs::path& a, const fs::path& b) {
    try {
        return dash::read_file(a) == dash::read_file(b);
    } catch (const std::exception&) {
        return false;
    }
}

void run_thread(std::shared_ptr<net::io_context> ioc,
                std::shared_ptr<std::promise<std::shared_ptr<Server>>> ready, ThreadSettings ts,
                std::optional<unsigned short> dashboard_port) {
    dash::platform::set_thread_name("ieee20305_server");
    auto guard = net::make_work_guard(*ioc);
    std::shared_ptr<Server> server;
    try {
        dash::log("Starting 2030.5 server...");
        const fs::path data_dir = ts.data_dir.empty() ? default_data_dir() : ts.data_dir;
        const fs::path program =
            ts.program_dir.empty() ? dash::platform::program_dir() : ts.program_dir;
        const fs::path cert_dir = prepare_certificates(data_dir, program);
        const Config cfg = read_config();
        ServerOptions o;
        o.cert_file = cert_dir / std::string(CERT_FILE);
        o.key_file = cert_dir / std::string(KEY_FILE);
        o.root_cert_file = cert_dir / std::string(ROOT_CERT_FILE);
        o.host = "0.0.0.0";
        o.port = cfg.port;
        o.log_host = cfg.log_host;
        o.log_port = cfg.log_port;
        if (dashboard_port) o.dashboard_port = *dashboard_port;
        o.data_dir = data_dir;
        o.pin = cfg.pin;
        o.text_log = ts.text_log;
        server = std::make_shared<Server>(o);
        server->start(*ioc);
        dash::log("IEEE 2030.5 Server is running on " + o.host + ":" +
                  std::to_string(server->port()));
        ready->set_value(server);
    } catch (...) {
        ready->set_exception(std::current_exception());
        return;
    }
    try {
        ioc->run();
    } catch (const std::exception& e) {
        dash::log(std::string("IEEE 2030.5 server loop ended: ") + e.what());
    }
}

void stop_locked();

}  // namespace

void set_thread_settings(ThreadSettings s) {
    std::lock_guard lock(state_mutex);
    settings = std::move(s);
}

fs::path prepare_certificates(const fs::path& data_dir, const fs::path& program_dir) {
    const fs::path cert_dir = data_dir / std::string(CERT_FOLDER);
    const fs::path source = program_dir / "command_scripts" / "target_defs" / "cert";
    std::error_code ec;
    fs::create_directories(cert_dir, ec);
    if (ec) throw DER20305Error("Cannot create " + cert_dir.string() + ": " + ec.message());
    const std::pair<std::string_view, std::string_view> files[] = {
        {CERT_FILE, DEFAULT_CERT_SOURCE},
        {KEY_FILE, DEFAULT_KEY_SOURCE},
        {ROOT_CERT_FILE, DEFAULT_ROOT_SOURCE}};
    bool shipped = true;
    for (const auto& [target, from] : files) {
        const fs::path t = cert_dir / std::string(target);
        const fs::path f = source / std::string(from);
        if (!fs::exists(t, ec)) {
            if (!fs::is_regular_file(f, ec))
                throw DER20305Error("Default certificate file " + f.string() + " is missing");
            try {
                dash::write_file_atomic(t, dash::read_file(f));
            } catch (const std::exception& e) {
                throw DER20305Error("Cannot copy " + f.string() + ": " + e.what());
            }
        }
        if (target == KEY_FILE) ::chmod(t.c_str(), 0600);  // a private key stays private
        if (!same_content(t, f)) shipped = false;
    }
    if (shipped) {
        dash::log(
            "Warning: the IEEE 2030.5 server uses the lab certificates shipped with the "
            "program; put your own cert.pem, key.pem and root_cert.pem in " +
            cert_dir.string());
    }
    return cert_dir;
}

void start_server(std::optional<unsigned short> dashboard_port) {
    std::lock_guard op(op_mutex);
    ThreadSettings ts;
    {
        std::lock_guard lock(state_mutex);
        if (running && running->server && running->server->serving())
            throw DER20305Error(
                "DER 2030.5 Server already running, stop current server to start new one");
        ts = settings;
    }
    if (running) {
        dash::log("The IEEE 2030.5 server's listener has ended; clearing it before the new start");
        stop_locked();
    }
    dash::log("*** Running the IEEE 2030.5 Server ***");
    auto ioc = std::make_shared<net::io_context>(1);
    auto ready = std::make_shared<std::promise<std::shared_ptr<Server>>>();
    auto started = ready->get_future();
    std::thread thread(run_thread, ioc, ready, ts, dashboard_port);
    if (started.wait_for(ts.start_timeout) != std::future_status::ready) {
        ioc->stop();  // the thread ends once its start is over
        thread.detach();
        throw DER20305Error("The IEEE 2030.5 server did not start in time");
    }
    std::shared_ptr<Server> server;
    try {
        server = started.get();
    } catch (const std::exception& e) {
        thread.join();
        dash::log(std::string("The IEEE 2030.5 server did not start: ") + e.what());
        throw DER20305Error(e.what());
    }
    std::lock_guard lock(state_mutex);
    running = Running{std::move(thread), ioc, server};
}

void stop_server() {
    std::lock_guard op(op_mutex);
    stop_locked();
}

namespace {
void stop_locked() {
    std::optional<Running> r;
    {
        std::lock_guard lock(state_mutex);
        r.swap(running);
    }
    if (!r) return;
    if (r->server) r->server->stop();
    // Posted after the closes, so the loop runs them before it stops.
    net::post(*r->ioc, [ioc = r->ioc] { ioc->stop(); });
    if (r->thread.joinable()) r->thread.join();
    r->server.reset();
    r->ioc.reset();
    dash::log("IEEE 2030.5 server stopped");
}
}  // namespace

ServerStatus server_status() {
    std::shared_ptr<Server> s;
    {
        std::lock_guard lock(state_mutex);
        if (running) s = running->server;
    }
    ServerStatus st;
    if (!s) return st;
    st.running = s->serving();
    st.port = s->port();
    st.log_port = s->log_port();
    st.served = s->served_identity();
    return st;
}

std::shared_ptr<Server> current_server() {
    std::lock_guard lock(state_mutex);
    return running ? running->server : nullptr;
}

}  // namespace ieee2030_5::server
