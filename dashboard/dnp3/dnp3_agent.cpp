#include "dashboard/dnp3/dnp3_agent.hpp"

#include <unistd.h>

#include <utility>

#include <boost/asio.hpp>

#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/dnp3/dnp3_agent_process.hpp"
#include "dashboard/hvn3/log_service.hpp"
#include "dashboard/hvn3/logger.hpp"
#include "dashboard/hvn3/websocket.hpp"

namespace dash::dnp3 {

namespace net = boost::asio;

namespace {

constexpr auto START_MARGIN = std::chrono::seconds(5);  // beyond delay + settle
constexpr auto STOP_MARGIN = std::chrono::seconds(2);   // beyond the SIGKILL
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(10);

}  // namespace

fs::path default_agent_path() {
    return platform::program_dir() / "dashboard" / "command_scripts" / "target_def_support" /
           std::string(EXE_AGENT_NAME);
}

fs::path agent_dir() {
    const fs::path base = config_dir_path();
    if (base.empty()) throw DNP3AgentError("The data folder is not known yet");
    fs::path dir = base / std::string(AGENT_DIR);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw DNP3AgentError("Unable to create " + dir.string() + ": " + ec.message());
    return dir;
}

std::string validate_agent_address(const Json& ip) {
    if (!ip.is_string()) throw DNP3AgentError("DNP3 agent address must be an IP address text");
    boost::system::error_code ec;
    net::ip::make_address(ip.get<std::string>(), ec);
    if (ec) throw DNP3AgentError("Invalid DNP3 agent address: " + ip.get<std::string>());
    return ip.get<std::string>();
}

unsigned short validate_agent_port(const Json& port) {
    long long v = -1;
    if (port.is_number_integer()) {
        v = port.get<long long>();
    } else if (port.is_string()) {
        const auto& s = port.get_ref<const std::string&>();
        if (!s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos)
            v = std::stoll(s);
    }
    if (v < 0 || v > 65535) throw DNP3AgentError("Invalid DNP3 agent port: " + text_form(port));
    return static_cast<unsigned short>(v);
}

struct AgentClient::Loop {
    explicit Loop(net::io_context& ioc) : start_timer(ioc), settle_timer(ioc) {}
    net::steady_timer start_timer;
    net::steady_timer settle_timer;
    std::shared_ptr<AgentProcess> proc;
    std::string last_error;  // the agent's last error line, for the failure of a start
    bool cancelled = false;
};

struct AgentClient::Requests {
    net::io_context ioc;
    std::optional<net::ip::tcp::socket> socket;
    std::mutex mutex;
};

AgentClient::AgentClient(std::string ip_addr, unsigned short ip_port, BridgeSettings settings)
    : ip_addr_(validate_agent_address(ip_addr)),
      ip_port_(ip_port),
      settings_(std::move(settings)),
      requests_(std::make_unique<Requests>()) {
    path_exe_ = settings_.program.empty() ? default_agent_path() : settings_.program;
}

AgentClient::~AgentClient() {
    try {
        close();
    } catch (const std::exception& e) {
        dash::log(std::string("DNP3 agent close failed: ") + e.what());
    }
}

void AgentClient::set_state(State s, const std::string& failure) {
    {
        std::lock_guard lock(mutex_);
        state_ = s;
        if (!failure.empty()) failure_ = failure;
    }
    cv_.notify_all();
}

bool AgentClient::wait_while(State s, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return state_ != s; });
}

bool AgentClient::running() const {
    std::lock_guard lock(mutex_);
    return state_ == State::starting || state_ == State::running;
}

std::optional<pid_t> AgentClient::pid() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

// Served from copies kept under the lock: a status poll may ask while a start or close on another
// thread replaces or frees the server.
unsigned short AgentClient::log_port() const {
    std::lock_guard lock(mutex_);
    return log_port_;
}

std::shared_ptr<hvn3::SQLiteLog> AgentClient::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void AgentClient::start_agent() {
    std::lock_guard op(op_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::idle) throw DNP3AgentError("DNP3 agent client already used");
    }
    dash::log("DNP3 executable path: " + path_exe_.string());
    std::error_code ec;
    if (!fs::is_regular_file(path_exe_, ec) || ::access(path_exe_.c_str(), X_OK) != 0)
        throw DNP3AgentError("DNP3 agent program not found: " + path_exe_.string());
    const fs::path dir = settings_.log_dir.empty() ? agent_dir() : settings_.log_dir;
    try {
        auto log =
            std::make_shared<hvn3::SQLiteLog>(std::string(AGENT_LOG_ID), dir, AGENT_LOG_MAX_ROWS);
        server_ = std::make_unique<hvn3::WebSocketServiceServer>(
            settings_.log_host, settings_.log_port,
            hvn3::WebSocketServerOptions{.dashboard_port = settings_.dashboard_port,
                                         .thread_name = "dnp3_agent"});
        server_->add_service_path<hvn3::LogService>("/log", log);
        server_->start();
        std::lock_guard lock(mutex_);
        log_ = std::move(log);
        log_port_ = server_->port();
    } catch (const std::exception& e) {
        server_.reset();
        throw DNP3AgentError(std::string("Unable to start the DNP3 agent log: ") + e.what());
    }
    set_state(State::starting);
    loop_ = std::make_shared<Loop>(server_->context());
    server_->post([this, loop = loop_] {
        loop->start_timer.expires_after(settings_.start_delay);
        loop->start_timer.async_wait([this, loop](boost::system::error_code ec) {
            if (ec || loop->cancelled)
                return set_state(State::failed, "DNP3 agent start cancelled");
            launch(*loop);
        });
    });
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
        settings_.start_delay + settings_.settle_time + START_MARGIN);
    wait_while(State::starting, bound);
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::running) return;
        failure = state_ == State::starting ? "DNP3 agent did not start in time" : failure_;
    }
    try {
        close_locked();  // nothing may be left running after a failed start
    } catch (const std::exception& e) {
        dash::log(std::string("DNP3 agent clean-up failed: ") + e.what());
    }
    throw DNP3AgentError(failure.empty() ? "DNP3 agent ended during its start" : failure);
}

void AgentClient::launch(Loop& loop) {
    log_->log("Starting dnp3 agent process...");
    AgentProcessEvents ev;
    ev.on_stdout = [log = log_](const std::string& l) { log->log(l); };
    ev.on_stderr = [log = log_, &loop](const std::string& l) {
        log->log_error(l);
        if (!l.empty()) loop.last_error = l;
    };
    ev.on_exit = [this, &loop](int status) {
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::starting) {
                state_ = State::failed;
                failure_ = "DNP3 agent exited at once (" + describe_exit(status) + ")";
                if (!loop.last_error.empty()) failure_ += ": " + loop.last_error;
            } else {
                state_ = State::ended;
            }
        }
        cv_.notify_all();
        log_->log("DNP3 agent process stopped...");  // after the state, so readers see both
    };
    const std::vector<std::string> args = {"-ip", ip_addr_, "-p", std::to_string(ip_port_)};
    try {
        loop.proc = AgentProcess::start(server_->context(), path_exe_, args, std::move(ev));
    } catch (const std::exception& e) {
        const std::string msg = std::string("Unable to start dnp3 agent: ") + e.what();
        log_->log_error(msg);
        return set_state(State::failed, msg);
    }
    {
        std::lock_guard lock(mutex_);
        pid_ = loop.proc->pid();
    }
    log_->log("Started process: <Process " + std::to_string(loop.proc->pid()) + ">");
    loop.settle_timer.expires_after(settings_.settle_time);
    loop.settle_timer.async_wait([this, &loop](boost::system::error_code ec) {
        std::lock_guard lock(mutex_);
        if (!ec && state_ == State::starting && !loop.proc->exited()) {
            state_ = State::running;
            cv_.notify_all();
        }
    });
}

void AgentClient::kill_agent() {
    std::lock_guard op(op_mutex_);
    kill_locked();
}

void AgentClient::kill_locked() {
    if (!server_ || !loop_) return;
    server_->post([loop = loop_, timeout = settings_.stop_timeout] {
        loop->cancelled = true;
        loop->start_timer.cancel();
        if (loop->proc) loop->proc->terminate(timeout);
    });
    const auto bound =
        std::chrono::duration_cast<std::chrono::milliseconds>(settings_.stop_timeout + STOP_MARGIN);
    std::unique_lock lock(mutex_);
    const bool ended = cv_.wait_for(
        lock, bound, [&] { return state_ != State::starting && state_ != State::running; });
    if (!ended) throw DNP3AgentError("Unable to stop dnp3 agent");
}

void AgentClient::close() {
    std::lock_guard op(op_mutex_);
    close_locked();
}

void AgentClient::close_locked() {
    kill_locked();
    if (server_) {
        dash::log("Stopping dnp3 log server...");
        // The child's handle goes first, on the loop, so its pipes close before the loop ends.
        server_->post([loop = loop_] { loop->proc.reset(); });
        server_->close();
        loop_.reset();  // its timers belong to the server's loop, which goes next
        {
            std::lock_guard lock(mutex_);
            log_port_ = 0;
        }
        server_.reset();
    }
    loop_.reset();
    std::lock_guard lock(mutex_);
    if (state_ == State::starting || state_ == State::running) state_ = State::ended;
}

void AgentClient::connect(const std::string& address, unsigned short port) {
    auto& r = *requests_;
    std::lock_guard lock(r.mutex);
    boost::system::error_code ec;
    const auto addr = net::ip::make_address(address, ec);
    if (ec) throw DNP3AgentError("Invalid DNP3 agent address: " + address);
    r.socket.emplace(r.ioc);
    r.socket->async_connect({addr, port}, [&ec](boost::system::error_code e) { ec = e; });
    r.ioc.restart();
    if (r.ioc.run_for(REQUEST_TIMEOUT) == 0 || ec) {
        const std::string why = ec ? ec.message() : "timed out";
        r.socket.reset();
        r.ioc.restart();
        r.ioc.run();  // let the cancelled connect finish
        throw DNP3AgentError("Unable to connect to the DNP3 agent at " + address + ":" +
                             std::to_string(port) + ": " + why);
    }
}

std::string AgentClient::request(const Json& oid, const std::string& op, const Json& rid,
                                 const Json& params) {
    auto& r = *requests_;
    std::lock_guard lock(r.mutex);
    if (!r.socket) return "";
    const Json body = {{"oid", oid}, {"op", op}, {"rid", rid}, {"params", params}};
    const std::string frame = std::string(1, FRAME_START) + json_dumps(body) + FRAME_END;
    boost::system::error_code wec, rec;
    std::size_t got = 0;
    std::string reply(MAX_REPLY, '\0');
    net::async_write(*r.socket, net::buffer(frame), [&](boost::system::error_code e, std::size_t) {
        wec = e;
        if (!e)
            r.socket->async_read_some(net::buffer(reply),
                                      [&](boost::system::error_code e2, std::size_t n) {
                                          rec = e2;
                                          got = n;
                                      });
    });
    r.ioc.restart();
    r.ioc.run_for(REQUEST_TIMEOUT);
    if (!r.ioc.stopped()) {  // timed out: drop the connection, which ends the pending ops
        r.socket.reset();
        r.ioc.restart();
        r.ioc.run();
        throw DNP3AgentError("No reply from the DNP3 agent to " + op);
    }
    if (wec || rec) {
        r.socket.reset();
        throw DNP3AgentError("DNP3 agent request " + op +
                             " failed: " + (wec ? wec : rec).message());
    }
    reply.resize(got);
    return reply;
}

std::string AgentClient::status(const Json& rid) { return request(nullptr, OP_STATUS, rid); }
std::string AgentClient::stop_agent(const Json& rid) { return request(nullptr, OP_STOP, rid); }

std::string AgentClient::add_outstation(const std::string& ipaddr, unsigned short ipport,
                                        const Json& outstation_addr, const Json& master_addr,
                                        const Json& scan_time) {
    return request(nullptr, OP_ADD, nullptr,
                   {{"ipaddr", ipaddr},
                    {"ipport", ipport},
                    {"outstation_addr", outstation_addr},
                    {"master_addr", master_addr},
                    {"scan_time", scan_time}});
}

std::string AgentClient::read_outstation(const Json& oid, const Json& rid, const Json& points) {
    return request(oid, OP_READ, rid, {{"points", points}});
}

std::string AgentClient::write_outstation(const Json& oid, const Json& rid, const Json& points) {
    return request(oid, OP_WRITE, rid, {{"points", points}});
}

std::string AgentClient::scan_outstation(const Json& oid, const Json& rid, const Json& scan_type) {
    return request(oid, OP_SCAN, rid, {{"scan_type", scan_type}});
}

std::string AgentClient::delete_outstation(const Json& oid, const Json& rid) {
    return request(oid, OP_DEL, rid, Json::object());
}

// ---- the routes' bridge -------------------------------------------------------------------

namespace {

// The routes' bridge. `mutex` guards the fields and is held only briefly, so a status poll never
// waits for a start; `start_stop` makes starts and closes of instances take turns, so an ended
// agent's log port is free again before the next start binds it.
struct Bridge {
    std::mutex mutex;
    std::shared_ptr<AgentClient> instance;
    bool starting = false;  // a start request is between its check and its end
    BridgeSettings settings;
    std::mutex start_stop;
};

// Never destroyed: an agent left running when the process ends keeps running.
Bridge& bridge() {
    static Bridge* b = new Bridge;
    return *b;
}

const char* const ALREADY_RUNNING =
    "DNP3 Agent already running, stop current agent to start new one";

}  // namespace

void set_bridge_settings(BridgeSettings settings) {
    std::lock_guard lock(bridge().mutex);
    bridge().settings = std::move(settings);
}

BridgeSettings bridge_settings() {
    std::lock_guard lock(bridge().mutex);
    return bridge().settings;
}

std::shared_ptr<AgentClient> bridge_instance() {
    std::lock_guard lock(bridge().mutex);
    return bridge().instance;
}

void start_bridge(const std::string& ip, unsigned short port,
                  std::optional<unsigned short> dashboard_port) {
    auto& b = bridge();
    BridgeSettings settings;
    {
        // The check and the claim are one step: of two requests at once, one starts.
        std::lock_guard lock(b.mutex);
        if (b.starting || (b.instance && b.instance->running()))
            throw DNP3AgentError(ALREADY_RUNNING);
        b.starting = true;
        settings = b.settings;
    }
    struct Unclaim {
        Bridge& b;
        ~Unclaim() {
            std::lock_guard lock(b.mutex);
            b.starting = false;
        }
    } unclaim{b};
    if (dashboard_port) settings.dashboard_port = *dashboard_port;
    auto client = std::make_shared<AgentClient>(ip, port, settings);

    std::lock_guard serial(b.start_stop);
    std::shared_ptr<AgentClient> old;
    {
        std::lock_guard lock(b.mutex);
        old = std::exchange(b.instance, client);
    }
    if (old) old->close();  // an agent that ended by itself: its log server goes first
    try {
        client->start_agent();
    } catch (...) {
        std::lock_guard lock(b.mutex);
        if (b.instance == client) b.instance.reset();
        throw;
    }
}

bool stop_bridge() {
    auto& b = bridge();
    std::lock_guard serial(b.start_stop);
    std::shared_ptr<AgentClient> client;
    {
        std::lock_guard lock(b.mutex);
        client = b.instance;
    }
    if (!client) return true;
    client->close();
    std::lock_guard lock(b.mutex);
    if (b.instance == client) b.instance.reset();
    return !client->running();
}

bool bridge_running() {
    auto& b = bridge();
    {
        std::lock_guard lock(b.mutex);
        if (b.starting) return true;
        if (!b.instance) return false;
        if (b.instance->running()) return true;
    }
    // The agent ended by itself: close its instance, unless a start or stop is under way (that
    // one deals with it; a status poll never waits for it).
    std::unique_lock serial(b.start_stop, std::try_to_lock);
    std::shared_ptr<AgentClient> client;
    {
        std::lock_guard lock(b.mutex);
        if (b.starting) return true;
        if (!b.instance) return false;
        if (!serial.owns_lock() || b.instance->running()) return b.instance->running();
        client = b.instance;
    }
    client->close();
    std::lock_guard lock(b.mutex);
    if (b.instance == client) b.instance.reset();
    return false;
}

}  // namespace dash::dnp3
