// Building the devices of a run and the threads of one device.
#include "dashboard/dureza/launcher.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>

#include "dashboard/dureza/durezax/asio_scheduler.hpp"
#include "dashboard/dureza/durezax/config.hpp"

#include <atomic>

namespace dash::dureza {
namespace {

void log_lab(Logger& log, const std::string& msg, std::string_view level = LOG_MSG_DEBUG,
             std::optional<int> device = std::nullopt) {
    log.log(msg, level, device, LOG_MODULE_LAB);
}

const Json& choose_config(const Args& p, Logger& log, Json& from_file) {
    if (!p.filename.empty()) {
        log_lab(log, "Using JSON file: " + p.filename);
        from_file = load_config_file(p.filename);
        return from_file;
    }
    const Json* c = builtin_config(p.device_type);
    if (!c) throw LauncherError("Unknown device type: " + p.device_type);
    const char* wiring = p.device_type == "PV-2Phase"   ? "split phase"
                         : p.device_type == "PV-1Phase" ? "single phase"
                                                        : "3-phase";
    log_lab(log,
            std::string("Using the native ") + wiring + " device configuration, not a JSON file...",
            LOG_MSG_INFO);
    return *c;
}

void report_unavailable(const Args& p, const LaunchOptions& o, Logger& log) {
    auto warn = [&](const std::string& what) {
        log_lab(log, what + " is not available yet.", LOG_MSG_WARNING);
    };
    if (p.csip_client_enable && !o.csip_client) warn("The IEEE 2030.5 client");
    if (p.dnp3_enable) warn("The DNP3 outstation");
    if (p.mb_enc) warn("Modbus encryption");
}

std::atomic<unsigned short> g_website_port{0};  // the website that a run serves now

}  // namespace

unsigned short monitoring_website_port() { return g_website_port; }

void set_thread_name(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::map<int, std::unique_ptr<Simulator>> init_simulators(const Args& p, const LaunchOptions& o) {
    Logger& log = o.logger ? *o.logger : logger();
    if (p.mb_enable) add_sim_model_defs_path();
    Json from_file;
    const Json& config = choose_config(p, log, from_file);
    report_unavailable(p, o, log);
    std::vector<std::string> ifaces;
    if (p.mb_enable) ifaces.push_back(IFACE_KORVANE);
    if (p.csip_client_enable) ifaces.push_back(IFACE_CSIP);
    if (p.dnp3_enable) ifaces.push_back(IFACE_DNP3);
    if (p.websocket_enable) ifaces.push_back(IFACE_WEBSOCKET);
    auto has = [&](const char* i) {
        return std::find(ifaces.begin(), ifaces.end(), i) != ifaces.end();
    };
    std::map<int, std::unique_ptr<Simulator>> devices;
    for (int d = 0; d < p.num_of_devices; ++d) {
        std::optional<int> mb, dnp3, dnp3_addr, ws;
        if (has(IFACE_KORVANE)) {
            int base = config.contains("port") ? config["port"].get<int>() : p.mb_port;
            mb = base == 0 ? 0 : base + d;  // 0: every device on an ephemeral port
            if (*mb > 65535)
                throw LauncherError("Modbus port " + std::to_string(*mb) + " out of range");
        }
        if (has(IFACE_DNP3)) {
            dnp3 = p.dnp3_port + d;
            dnp3_addr = p.dnp3_outstation_addr + d;
        }
        if (has(IFACE_WEBSOCKET)) ws = p.websocket_port + d;
        devices.emplace(
            d, std::make_unique<Simulator>(d + 1, config, mb, dnp3, dnp3_addr, ws, ifaces, p, o));
    }
    return devices;
}

Simulator::Simulator(int device_id, const Json& config, std::optional<int> mb_port,
                     std::optional<int> dnp3_port, std::optional<int> dnp3_outstation_addr,
                     std::optional<int> websocket_port, std::vector<std::string> ifaces,
                     const Args& params, const LaunchOptions& options)
    : id_(device_id),
      ifaces_(std::move(ifaces)),
      mb_port_(mb_port),
      dnp3_port_(dnp3_port),
      dnp3_outstation_addr_(dnp3_outstation_addr),
      websocket_port_(websocket_port),
      websocket_ip_(params.websocket_ip == "0.0.0.0" ? "0.0.0.0" : "127.0.0.1"),
      mon_ctl_web_port_(params.mon_ctl_web_port >= 0 ? params.mon_ctl_web_port : 8111),  // 0: ephemeral
      params_(params),
      options_(options),
      logger_(options.logger ? options.logger : &logger()),
      io_(std::make_unique<boost::asio::io_context>(1)) {
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    work_ = std::make_shared<Guard>(io_->get_executor());
    DerOptions o;
    o.sid = id_;
    o.data_dict = config;
    o.ac_sim = o.dc_sim = !params.static_sim;
    o.logger = logger_;
    o.visual = has(IFACE_WEBSOCKET);
    o.args = params;
    // Without a client factory the missing client is reported once by init_simulators.
    if (!options.csip_client) o.args.csip_client_enable = false;
    o.csip_client = options.csip_client;
    o.csip_watchdog_delay = options.csip_watchdog_delay;
    o.scheduler = std::make_shared<AsioScheduler>(io_->get_executor());
    o.simulations = options.simulations;
    der_ = make_der(std::move(o));
    if (params.mb_enable) {
        add_server(id_, der_->shared_map());
        registered_ = true;
    }
}

Simulator::~Simulator() { stop(); }

bool Simulator::has(const char* iface) const {
    return std::find(ifaces_.begin(), ifaces_.end(), iface) != ifaces_.end();
}

int Simulator::mb_bound_port() const { return server_ ? server_->port() : 0; }

void Simulator::run() {
    const bool dynamic = !params_.static_sim;
    if (dynamic && der_->dc()) {
        log_lab(*logger_, "Starting DC Simulation Thread for DER " + std::to_string(id_));
        dc_thread_ = std::make_unique<SimulationThread>(*der_, *der_->dc());
        dc_thread_->start();
    }
    if (dynamic && der_->ac()) {
        log_lab(*logger_, "Starting AC Simulation Thread for DER " + std::to_string(id_));
        ac_thread_ = std::make_unique<SimulationThread>(*der_, *der_->ac());
        ac_thread_->start();
        log_lab(*logger_, "Starting Power Watchdog Thread for DER " + std::to_string(id_));
        watchdog_thread_ = std::thread([this] { watchdog_main(); });
    }
    if (has(IFACE_KORVANE)) {
        log_lab(*logger_, "Starting the Korvane Modbus Server for Device " + std::to_string(id_),
                LOG_MSG_INFO, id_);
        modbus_thread_ = std::thread([this] { modbus_thread_main(); });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return listen_done_; });
        if (!server_)
            start_error_ += "Unable to start the Modbus server of device " + std::to_string(id_) +
                            " on port " + std::to_string(*mb_port_) + ". ";
    }
    if (has(IFACE_WEBSOCKET) && id_ == 1) start_monitoring();
    running_ = true;
}

std::string Simulator::start_error() const {
    std::lock_guard lock(mutex_);
    return start_error_;
}

void Simulator::start_monitoring() {
    SimWsOptions wo;
    wo.host = websocket_ip_;
    wo.port = static_cast<unsigned short>(websocket_port_.value_or(8999));
    wo.website_port = static_cast<unsigned short>(mon_ctl_web_port_);
    WebsiteOptions so;
    so.host = websocket_ip_;
    so.port = static_cast<unsigned short>(mon_ctl_web_port_);
    so.dir = options_.website_dir;
    try {
        website_ = std::make_unique<WebsiteServer>(*logger_, so);
        website_->start();
        wo.website_port = website_->port();
        g_website_port = website_->port();
    } catch (const std::exception& e) {
        website_.reset();
        log_lab(*logger_, "Unable to serve the monitoring website on port " +
                              std::to_string(so.port) + ": " + e.what(), LOG_MSG_ERROR);
        std::lock_guard lock(mutex_);
        start_error_ += "Unable to serve the monitoring website on port " +
                        std::to_string(so.port) + ". ";
    }
    try {
        ws_server_ = std::make_unique<SimWsServer>(der_, *logger_, wo);
        ws_server_->start();
        if (website_) website_->set_websocket_port(ws_server_->port());
    } catch (const std::exception& e) {
        ws_server_.reset();
        log_lab(*logger_, "Unable to start the websocket on port " + std::to_string(wo.port) +
                              ": " + e.what(), LOG_MSG_ERROR);
        std::lock_guard lock(mutex_);
        start_error_ += "Unable to start the websocket on port " + std::to_string(wo.port) + ". ";
    }
}

void Simulator::modbus_thread_main() {
    set_thread_name("sim-modbus");
    ModbusServerOptions so = options_.server;
    so.bind_addr = params_.mb_bind_addr;
    so.port = *mb_port_;
    so.device_id = id_;
    try {
        server_ = std::make_unique<ModbusServer>(*io_, *logger_, so);
        server_->start();
    } catch (const std::exception& e) {
        log_lab(*logger_, e.what(), LOG_MSG_ERROR, id_);
        std::fprintf(stderr, "sim-modbus %d: %s\n", id_, e.what());
        server_.reset();
        std::lock_guard lock(mutex_);
        listen_done_ = true;
        cv_.notify_all();
        return;  // the device's other threads go on
    }
    {
        std::lock_guard lock(mutex_);
        listen_done_ = true;
    }
    cv_.notify_all();
    try {
        io_->run();
    } catch (const std::exception& e) {
        log_lab(*logger_, std::string("Modbus server failed: ") + e.what(), LOG_MSG_ERROR, id_);
    }
}

void Simulator::watchdog_main() {
    set_thread_name("sim-watchdog");
    std::unique_lock lock(mutex_);
    while (!watchdog_stop_) {
        lock.unlock();
        if (dc_thread_ && !dc_thread_->alive()) {
            log_lab(*logger_,
                    "DC side thread died for simulator " + std::to_string(id_) + " - restarting.",
                    LOG_MSG_ERROR);
            dc_thread_->start();
        }
        if (ac_thread_ && !ac_thread_->alive()) {
            log_lab(*logger_,
                    "AC side thread died for simulator " + std::to_string(id_) + " - restarting.",
                    LOG_MSG_ERROR);
            ac_thread_->start();
        }
        lock.lock();
        cv_.wait_for(lock, options_.watchdog_period, [this] { return watchdog_stop_; });
    }
}

void Simulator::stop() {
    running_ = false;
    der_->running = false;
    if (ws_server_) {
        ws_server_->stop();
        ws_server_.reset();
        log_lab(*logger_, "Websocket stopped");
    }
    if (website_) {
        unsigned short ours = website_->port();
        g_website_port.compare_exchange_strong(ours, 0);
        website_->stop();
        website_.reset();
        log_lab(*logger_, "Monitoring website stopped");
    }
    if (watchdog_thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            watchdog_stop_ = true;
        }
        cv_.notify_all();
        watchdog_thread_.join();
        log_lab(*logger_, "Power watchdog thread stopped");
    }
    if (ac_thread_) {
        ac_thread_->stop();
        ac_thread_.reset();
        log_lab(*logger_, "AC thread stopped");
    }
    if (dc_thread_) {
        dc_thread_->stop();
        dc_thread_.reset();
        log_lab(*logger_, "DC thread stopped");
    }
    if (der_->cancel_csip_watchdog()) log_lab(*logger_, "CSIP Watchdog thread stopped", LOG_MSG_DEBUG);
    if (der_->join_csip_start()) log_lab(*logger_, "Start CSIP thread stopped", LOG_MSG_DEBUG);
    if (!csip_stopped_ && der_->stop_csip_client()) {
        csip_stopped_ = true;
        log_lab(*logger_, "CSIP polling thread stopped", LOG_MSG_DEBUG);
        log_lab(*logger_, "CSIP monitoring thread stopped", LOG_MSG_DEBUG);
    }
    if (modbus_thread_.joinable()) {
        // The request being answered finishes first: stop runs on the same loop after it.
        // Closing the sockets ends their tasks at once; the loop then runs out of work.
        boost::asio::post(*io_, [this] {
            if (server_) server_->close();
            der_->cancel_timers();
            work_.reset();
        });
        modbus_thread_.join();
    }
    der_->cancel_timers();
    if (registered_) {
        registered_ = false;
        try {
            delete_server(id_);
        } catch (const std::exception&) {
        }
        log_lab(*logger_, "Deleted modbus server");
    }
}

}  // namespace dash::dureza
