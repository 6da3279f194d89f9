// The lab runner, the form translation and the run state of the "/sim" routes.
#include "dashboard/dureza/sim_control.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/db_logging.hpp"
#include "dashboard/core/dash.hpp"
#ifdef KOVADASH_HAVE_DUREZA_PHYSICS
#include "dashboard/dureza/lab/emulators.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"
#endif
#ifdef KOVADASH_HAVE_DUREZA_CSIP
#include "dashboard/dureza/csip/csip_client.hpp"
#endif
#include <future>

namespace dash::dureza {
namespace {

void dlog(const std::string& msg, std::string_view level = LOG_MSG_INFO) {
    logger().log(msg, level, std::nullopt, LOG_MODULE_LAB);
}

const char* const kLabKeys[] = {"ac_sim_enable", "dc_sim_enable", "pv_sim_enable",
                                "das_sim_enable"};

std::string text_of(const Json& form, const char* key, const std::string& fallback) {
    if (!form.contains(key) || form[key].is_null()) return fallback;
    return form[key].is_string() ? form[key].get<std::string>() : form[key].dump();
}

bool yes(const Json& form, const char* key) { return text_of(form, key, "no") == "yes"; }

int integer(const Json& form, const char* key, std::optional<int> fallback = std::nullopt) {
    if (!form.contains(key) || form[key].is_null()) {
        if (fallback) return *fallback;
        throw SimulatorError(std::string("Missing integer value for ") + key);
    }
    const Json& v = form[key];
    if (v.is_number_integer()) return v.get<int>();
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        const auto b = s.find_first_not_of(" \t");
        const auto e = s.find_last_not_of(" \t");
        if (b != std::string::npos) {
            s = s.substr(b, e - b + 1);
            try {
                std::size_t used = 0;
                const long long n = std::stoll(s, &used);
                if (used == s.size() && n >= INT32_MIN && n <= INT32_MAX) return static_cast<int>(n);
            } catch (const std::exception&) {
            }
        }
    }
    throw SimulatorError(std::string("invalid literal for int() with base 10: ") + v.dump() +
                         " (" + key + ")");
}

std::string file_field(const Json& form, const char* key, const std::string& fallback) {
    std::string v = text_of(form, key, fallback);
    return v == USING_DEFAULT ? std::string() : v;
}

bool empty_form(const Json& form) {
    return form.is_null() || (form.is_object() && form.empty()) ||
           (form.is_string() && form.get<std::string>().empty());
}

}  // namespace

SimSettings SimSettings::from_config(const Json& config) {
    SimSettings s;
    if (!config.is_object() || !config.contains("simulator_settings")) return s;
    const Json& c = config["simulator_settings"];
    if (!c.is_object()) return s;
    auto num = [&](const char* k, int& out) {
        if (c.contains(k) && c[k].is_number_integer()) out = c[k].get<int>();
    };
    auto txt = [&](const char* k, std::string& out) {
        if (c.contains(k) && c[k].is_string()) out = c[k].get<std::string>();
    };
    num("website_port", s.website_port);
    num("mb_port", s.default_mb_port);
    num("websocket_port", s.default_websocket_port);
    txt("mb_bind_addr", s.mb_bind_addr);
    txt("lab_host", s.lab_host);
    num("ac_port", s.ac_port);
    num("das_port", s.das_port);
    num("dc_port", s.dc_port);
    num("pv_port", s.pv_port);
    if (c.contains("lab_line_timeout") && c["lab_line_timeout"].is_number())
        s.lab_line_timeout = c["lab_line_timeout"].get<double>();
    return s;
}

void form_to_args(const Json& form, Args& a, LabFlags& flags) {
    if (!form.is_object()) throw SimulatorError("The simulator form is not an object");
    a.num_of_devices = integer(form, "num_of_devices");
    a.static_sim = yes(form, "static_sim");
    a.device_type = text_of(form, "device_type", a.device_type);
    a.filename = file_field(form, "filename", a.filename);
    a.csip_client_enable = yes(form, "csip_enable");
    a.csip_enc = yes(form, "csip_enc");
    a.csip_server_ip = text_of(form, "csip_server_ip", a.csip_server_ip);
    a.csip_server_port = integer(form, "csip_server_port");
    a.csip_root_cert = file_field(form, "csip-root-pem", a.csip_root_cert);
    a.csip_cert = file_field(form, "csip-cert-pem", a.csip_cert);
    a.csip_key = file_field(form, "csip-key-pem", a.csip_key);
    a.dnp3_enable = yes(form, "dnp3_enable");
    a.dnp3_outstation_addr = integer(form, "dnp3_outstation_addr");
    a.dnp3_port = integer(form, "dnp3_port");
    a.dnp3_remote_addr = integer(form, "dnp3_remote_addr", a.dnp3_remote_addr);
    a.mb_enable = yes(form, "mb_enable");
    a.mb_enc = yes(form, "mb_enc");
    a.mb_port = integer(form, "mb_port");
    a.mb_root_cert = file_field(form, "root-pem", a.mb_root_cert);
    a.mb_cert = file_field(form, "cert-pem", a.mb_cert);
    a.mb_key = file_field(form, "key-pem", a.mb_key);
    a.websocket_enable = yes(form, "ws_enable");
    a.websocket_ip = text_of(form, "websocket_ip", "127.0.0.1");
    a.websocket_port = integer(form, "websocket_port", 8999);
    flags = {{"no_der_sim", "no"}};
    for (const char* k : kLabKeys) flags[k] = text_of(form, k, "no");
    if (a.num_of_devices < 1) throw SimulatorError("The number of devices must be 1 or more");
}

// ---- lab runner ----

LabRunner::LabRunner(Args params, LabFlags flags, SimSettings settings, LaunchOptions options)
    : params_(std::move(params)),
      flags_(std::move(flags)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      io_(std::make_unique<boost::asio::io_context>(1)) {
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    work_ = std::make_shared<Guard>(io_->get_executor());
}

LabRunner::~LabRunner() { stop_parts(); }

void LabRunner::start_emulators() {
#ifdef KOVADASH_HAVE_DUREZA_PHYSICS
    lab_ = std::make_unique<lab::Lab>(options_.logger);
    std::vector<std::shared_ptr<DUREza>> ders;
    if (supervisor_)
        for (const auto& [index, sim] : supervisor_->der_devices()) ders.push_back(sim->device());
    lab_->set_dureza(std::move(ders));
    lab::ServerOptions o;
    o.host = settings_.lab_host;
    o.line_timeout = std::chrono::milliseconds(
        static_cast<long long>(std::max(settings_.lab_line_timeout, 0.001) * 1000.0));
    auto port = [&](int p) {
        if (p < 0 || p > 65535) throw SimulatorError("Invalid lab emulator port " + std::to_string(p));
        o.port = static_cast<unsigned short>(p);
        return o;
    };
    // Each listens before the next starts.
    if (flags_["ac_sim_enable"] == "yes") {
        dlog("Starting AC Simulator...");
        ac_server_ = std::make_unique<lab::AmetekACServer>(*io_, *lab_, port(settings_.ac_port));
        ac_server_->run();
    }
    if (flags_["das_sim_enable"] == "yes") {
        dlog("Starting DAS Simulator...");
        das_server_ = std::make_unique<lab::YokogawaServer>(*io_, *lab_, port(settings_.das_port));
        das_server_->run();
    }
    if (flags_["dc_sim_enable"] == "yes") {
        dlog("Starting DC Batt Simulator...");
        dc_server_ =
            std::make_unique<lab::NHResearchDCServer>(*io_, *lab_, port(settings_.dc_port));
        dc_server_->run();
    }
    if (flags_["pv_sim_enable"] == "yes") {
        dlog("Starting DC PV Simulator...");
        pv_server_ = std::make_unique<lab::TerraSASServer>(*io_, *lab_, port(settings_.pv_port));
        pv_server_->run();
    }
#else
    throw SimulatorError("The lab-instrument emulators are not available in this version.");
#endif
}

void LabRunner::close_emulators() {
    if (emulators_closed_) return;
    emulators_closed_ = true;
    struct Entry {
        lab::TCPServer* server;
        const char* line;
    };
    const Entry entries[] = {{ac_server_.get(), "Stopping AC Sim server..."},
                             {das_server_.get(), "Stopping PX8000 server..."},
                             {dc_server_.get(), "Stopping NHR server..."},
                             {pv_server_.get(), "Stopping TerraSAS server..."}};
    for (const auto& e : entries) {
        if (!e.server) continue;
        dlog(e.line, LOG_MSG_DEBUG);
#ifdef KOVADASH_HAVE_DUREZA_PHYSICS
        try {
            e.server->close_server();
        } catch (const std::exception& ex) {
            dlog(std::string("Error stopping simulators: ") + ex.what() + ". ", LOG_MSG_ERROR);
        }
#endif
    }
}

void LabRunner::run(const std::function<void(const std::string&)>& on_started) {
    char desc[64];
    std::snprintf(desc, sizeof desc, "<io_context at %p>", static_cast<void*>(io_.get()));
    dlog(std::string("Event loop = ") + desc);
    dlog("starting sim task loop");
    std::string failure;
    try {
        if (flags_["no_der_sim"] != "yes") {
            auto devices = init_simulators(params_, options_);
            dlog("Starting DER Simulator(s)...");
            supervisor_ = std::make_unique<SimulatorSupervisor>(std::move(devices), params_,
                                                                options_.logger ? *options_.logger
                                                                                : logger());
            supervisor_->run();
            for (const auto& [index, sim] : supervisor_->der_devices()) failure += sim->start_error();
        }
        bool lab = false;
        for (const char* k : kLabKeys) lab = lab || flags_[k] == "yes";
        if (lab && failure.empty()) start_emulators();
    } catch (const std::exception& e) {
        dlog(std::string("Error trying to initialize a lab device. ") + e.what(), LOG_MSG_ERROR);
        failure = e.what();
    }
    if (!failure.empty()) {
        stop_parts();
        on_started(failure);
        return;
    }
    running_ = true;
    loop_started_ = true;
    on_started("");
    try {
        io_->run();  // until stop() releases the loop
    } catch (const std::exception& e) {
        dlog(std::string("Error: ") + e.what() + ". ");
    }
    loop_done_ = true;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", now);
    dlog(std::string(buf) + " Exiting task loop");
}

void LabRunner::stop_parts() {
    std::lock_guard lock(mutex_);
    if (parts_stopped_) return;
    parts_stopped_ = true;
    // The emulators go first: nothing then drives a device that is being stopped.
    if (!loop_started_ || loop_done_) close_emulators();
    if (supervisor_) {
        dlog("Stopping DER sim(s)...", LOG_MSG_DEBUG);
        try {
            supervisor_->stop();
        } catch (const std::exception&) {
            dlog("DER supervisor didn't close. Likely already dead.", LOG_MSG_DEBUG);
        }
    }
}

void LabRunner::stop() {
    try {
        if (loop_started_ && !loop_done_) {
            // The emulators live on the loop's thread: close them there and wait for it.
            auto done = std::make_shared<std::promise<void>>();
            auto closed = done->get_future();
            boost::asio::post(*io_, [this, done] {
                close_emulators();
                done->set_value();
            });
            while (closed.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
                if (loop_done_) break;
        }
        stop_parts();
        running_ = false;
        boost::asio::post(*io_, [this] { work_.reset(); });
        dlog("Stopped Lab Simulation");
    } catch (const std::exception& e) {
        dlog(std::string("Error stopping simulators: ") + e.what() + ". ", LOG_MSG_ERROR);
    }
}

// ---- run state ----

namespace {

struct RunState {
    std::mutex mutex;  // held by start_run and stop_run for their whole length
    std::thread thread;
    std::shared_ptr<LabRunner> runner;
    std::atomic<bool> recorded{false};
    std::mutex options_mutex;
    LaunchOptions options;
    bool options_set = false;
};

RunState& state() {
    static RunState s;
    return s;
}

LaunchOptions launch_options(const SimSettings& settings) {
    RunState& s = state();
    std::lock_guard lock(s.options_mutex);
    LaunchOptions o = s.options;
    (void)settings;
#ifdef KOVADASH_HAVE_DUREZA_PHYSICS
    if (!o.simulations) o.simulations = physics::simulation_factory();
#endif
#ifdef KOVADASH_HAVE_DUREZA_CSIP
    if (!o.csip_client) o.csip_client = csip::client_factory();
#endif
    return o;
}

struct StartReport {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::string failure;
    void report(const std::string& f) {
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        failure = f;
        cv.notify_all();
    }
};

void run_sim(Json form, std::shared_ptr<LabRunner>* slot, std::mutex* slot_mutex,
             std::shared_ptr<StartReport> report) {
    set_thread_name("sim_main");
    try {
        Args args;
        LabFlags flags;
        const SimSettings settings = SimSettings::from_config(dash::get_config());
        if (!empty_form(form)) {
            form_to_args(form, args, flags);
        } else {
            dash::log("No simulation arguments presented. Using defaults...");
            args = Args{};
            args.mb_port = settings.default_mb_port;
            args.websocket_port = settings.default_websocket_port;
            const Json values = {{"filename", args.filename},
                                 {"static_sim", args.static_sim},
                                 {"device_type", args.device_type},
                                 {"num_of_devices", args.num_of_devices},
                                 {"mb_enable", args.mb_enable},
                                 {"mb_port", args.mb_port},
                                 {"csip_client_enable", args.csip_client_enable},
                                 {"csip_server_ip", args.csip_server_ip},
                                 {"csip_server_port", args.csip_server_port},
                                 {"dnp3_enable", args.dnp3_enable},
                                 {"websocket_enable", args.websocket_enable},
                                 {"websocket_ip", args.websocket_ip},
                                 {"websocket_port", args.websocket_port}};
            dash::log("Simulator options: " + json_dumps(values));
            flags = {{"no_der_sim", "no"}};
            for (const char* k : kLabKeys) flags[k] = "no";
        }
        args.mon_ctl_web_port = settings.website_port;
        args.mb_bind_addr = settings.mb_bind_addr;
        auto runner = std::make_shared<LabRunner>(args, flags, settings, launch_options(settings));
        {
            std::lock_guard lock(*slot_mutex);
            *slot = runner;
        }
        if (args.static_sim) {
            for (const char* k : kLabKeys)
                if (flags[k] == "yes") {
                    dlog(STATIC_WITH_LAB_DEVICES, LOG_MSG_ERROR);
                    report->report(STATIC_WITH_LAB_DEVICES);
                    return;
                }
        }
        runner->run([&](const std::string& f) { report->report(f); });
    } catch (const std::exception& e) {
        dash::log(std::string("Error in Simulator thread ") + e.what());
        report->report(std::string("Unable to add simulator: ") + e.what());
    }
    report->report("Unable to add simulator");
}

}  // namespace

void set_run_launch_options(LaunchOptions options) {
    RunState& s = state();
    std::lock_guard lock(s.options_mutex);
    s.options = std::move(options);
}

void start_run(const Json& form) {
    RunState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.thread.joinable())
        throw SimulatorError(
            "Simulator(s) already running, stop current simulators to start new ones");
    dash::log("*** Running the simulator with the following parameters: " + json_dumps(form));
    auto report = std::make_shared<StartReport>();
    static std::mutex slot_mutex;
    s.recorded = true;
    s.thread = std::thread(run_sim, form, &s.runner, &slot_mutex, report);
    {
        std::unique_lock wait(report->mutex);
        report->cv.wait(wait, [&] { return report->done; });
    }
    if (!report->failure.empty()) {
        s.thread.join();
        s.runner.reset();
        s.recorded = false;
        throw SimulatorError(report->failure);
    }
    dash::log("*** Simulator started successfully");
}

void stop_run() {
    RunState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.thread.joinable() && s.runner) s.runner->stop();
    if (s.thread.joinable()) s.thread.join();
    s.runner.reset();
    s.recorded = false;
}

bool run_recorded() { return state().recorded; }

std::shared_ptr<LabRunner> current_runner() {
    RunState& s = state();
    std::lock_guard lock(s.mutex);
    return s.runner;
}

Json run_status(std::optional<std::uint64_t> log_index) {
    Json out = Json::object();
    out["status"] = run_recorded() ? "Running" : "Stopped";
    Json log = Json::array();
    if (log_index) {
        // An index older than the oldest entry held reads from the oldest; the copy starts
        // exactly there unless entries fell out meanwhile (then read again).
        Logger& lg = logger();
        std::uint64_t start = *log_index;
        std::vector<SimLogEntry> got;
        for (int attempt = 0; attempt < 5; ++attempt) {
            start = std::max(*log_index, lg.index());
            got = lg.get_log(start);
            if (lg.index() <= start) break;
        }
        for (const auto& e : got) log.push_back(e.to_json());
        out["next_index"] = start + got.size();
    }
    out["log"] = std::move(log);
    if (const unsigned short web = monitoring_website_port()) out["website_port"] = web;
    return out;
}

}  // namespace dash::dureza
