#include "road.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "certification/framework.hpp"
#include "base/atomic_file.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/dureza/sim_control.hpp"
#include "dashboard/dureza/launcher.hpp"
#include "dashboard/kovalib/devices_open.hpp"
#include "dashboard/results/results.hpp"
#include "dashboard/results/script_cxt.hpp"

namespace profile_e2e {

fs::path here() { return fs::path(KOVADASH_SOURCE_DIR) / "tests" / "profile_e2e"; }

// ---- golden table ----

std::vector<GoldenRow> read_golden(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::vector<GoldenRow> rows;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) cells.push_back(cell);
        if (cells.size() < 3 || cells.size() > 4)
            throw std::runtime_error(file.string() + ":" + std::to_string(n) +
                                     ": expected suite, test, status and a reason");
        rows.push_back({cells[0], cells[1], cells[2], cells.size() == 4 ? cells[3] : ""});
    }
    return rows;
}

// ---- measured waits ----

namespace {

std::atomic<long long> g_sleep_us{0};
std::atomic<long long> g_check_us{0};

void timed_sleep(double secs, std::atomic<long long>& total) {
    if (secs <= 0) return;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    total += std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - t0)
                 .count();
}

class MeasuringClock : public cert::Clock {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleep(double secs) override { timed_sleep(secs, g_check_us); }
};

// Seconds since the epoch of a log time "%Y-%m-%d %H:%M:%S.%f" (local time).
double log_seconds(const std::string& t) {
    std::tm tm{};
    double sec = 0;
    if (std::sscanf(t.c_str(), "%d-%d-%d %d:%d:%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &sec) != 6)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm)) + sec;
}

}  // namespace

void measure_waits() {
    cert::set_clock(std::make_shared<MeasuringClock>());
    dash::script_cxt::set_sleeper([](double s) { timed_sleep(s, g_sleep_us); });
}

WaitFigures measured_waits() {
    return {static_cast<double>(g_sleep_us.load()) / 1e6,
            static_cast<double>(g_check_us.load()) / 1e6};
}

// ---- the road ----

namespace {

std::string must_ok(const kovadash_test::HttpReply& r, const std::string& what) {
    if (r.status != 200)
        throw std::runtime_error(what + " answered " + std::to_string(r.status) + ": " + r.body);
    return r.body;
}

}  // namespace

Road::Road() : svc_(std::make_unique<kovadash_test::TestService>()) {
    // The background snapshot of a running result guards against a crash, which this test does
    // not try; in the unoptimized tree its rewrite of the growing result takes seconds, and every
    // persist of the run waits for the files' turn it holds.
    dash::results::set_snapshot_interval(std::chrono::minutes(10));
    // Every server of the run on an ephemeral port of the loopback address.
    dash::update_config([](Json& c) {
        c["simulator_settings"] = {{"website_port", 0}, {"mb_port", 0}, {"websocket_port", 0},
                                   {"mb_bind_addr", "127.0.0.1"}};
    });
}

Road::~Road() {
    try {
        finish();
    } catch (...) {
    }
    dash::results::set_snapshot_interval(std::chrono::seconds(1));
}

std::string Road::open_simulator(bool dynamic) {
    // The simulator page's form for one PV inverter, sent as the page sends it (JSON text inside
    // a JSON string).
    const Json form = {{"num_of_devices", "1"},       {"filename", "<<Using Default>>"},
                       {"static_sim", dynamic ? "no" : "yes"},          {"device_type", "PV-3Phase"},
                       {"mb_enable", "yes"},          {"mb_port", "0"},
                       {"mb_enc", "no"},              {"root-pem", "<<Using Default>>"},
                       {"cert-pem", "<<Using Default>>"}, {"key-pem", "<<Using Default>>"},
                       {"csip_enable", "no"},         {"csip_server_ip", "127.0.0.1"},
                       {"csip_server_port", "8443"},  {"csip_enc", "no"},
                       {"csip-root-pem", "<<Using Default>>"},
                       {"csip-cert-pem", "<<Using Default>>"},
                       {"csip-key-pem", "<<Using Default>>"}, {"dnp3_enable", "no"},
                       {"dnp3_outstation_addr", "1"}, {"dnp3_port", "20000"},
                       {"dnp3_remote_addr", "2"},     {"ws_enable", "no"},
                       {"websocket_ip", "127.0.0.1"}, {"websocket_port", "0"},
                       {"ac_sim_enable", "no"},       {"dc_sim_enable", "no"},
                       {"pv_sim_enable", "no"},       {"das_sim_enable", "no"}};
    must_ok(svc_->post("/sim", Json(dash::json_dumps(form)).dump()), "POST /sim");
    sim_started_ = true;
    auto runner = dash::dureza::current_runner();
    if (!runner || !runner->supervisor() || runner->supervisor()->der_devices().empty())
        throw std::runtime_error("the simulator runs no device");
    mb_port_ = static_cast<unsigned short>(
        runner->supervisor()->der_devices().begin()->second->mb_bound_port());
    if (mb_port_ == 0) throw std::runtime_error("the simulated device serves no Modbus port");

    const Json open = {{"op", "open"},
                       {"req",
                        {{"params",
                          {{"type", "tcp"},
                           {"ipaddr", "127.0.0.1"},
                           {"ipport", std::to_string(mb_port_)},
                           {"slaveid", "1"},
                           // Generous: a loaded machine must not turn a slow answer into a
                           // failed test.
                           {"timeout", "15"}}}}}};
    detail_ = dash::json_parse(must_ok(svc_->post("/devices/req", dash::json_dumps(open)),
                                       "opening the simulated device"));
    did_ = detail_.at("did").get<std::string>();
    return did_;
}

fs::path Road::make_pics() {
    const fs::path pics = work_.path() / "simulated_inverter.xlsx";
    const Json body = {{"filename", pics.string()}, {"did", did_}, {"existing_proj", ""}};
    const std::string reply = must_ok(svc_->post("/devices/pics", dash::json_dumps(body)),
                                      "POST /devices/pics");
    if (dash::json_parse(reply) != Json({{"status", 200}}))
        throw std::runtime_error("PICS generation: " + reply);
    // With KOVADASH_E2E_OUT set, the workbook as generated stays there for review.
    if (const char* out = std::getenv("KOVADASH_E2E_OUT")) {
        fs::create_directories(out);
        fs::copy_file(pics, fs::path(out) / "generated_pics.xlsx",
                      fs::copy_options::overwrite_existing);
    }
    const fs::path detail = work_.path() / "device.json";
    dash::write_file_atomic(detail, dash::json_dumps(detail_));
    const std::string cmd = "/usr/bin/python3 '" + (here() / "fill_pics.py").string() + "' '" +
                            pics.string() + "' '" + detail.string() + "' 127.0.0.1 " +
                            std::to_string(mb_port_) + " 1 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run fill_pics.py");
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (::pclose(p) != 0) throw std::runtime_error("fill_pics.py failed: " + out);
    return pics;
}

Json Road::create_runnable(const fs::path& pics) {
    const Json body = {{"pics_file", pics.string()}, {"test_name", "Simulated Inverter"}};
    const std::string reply = must_ok(svc_->post("/runnables", dash::json_dumps(body)),
                                      "POST /runnables");
    if (dash::json_parse(reply) != Json({{"status", 201}}))
        throw std::runtime_error("creating the runnable: " + reply);
    Json tree = dash::json_parse(
        must_ok(svc_->get("/runnables/Simulated_Inverter"), "GET /runnables/Simulated_Inverter"));
    if (!tree.is_object()) throw std::runtime_error("the runnable is not found after creation");
    return tree;
}

std::vector<TestOutcome> Road::run(Json tree, const std::set<std::string>& suites,
                                   const std::set<std::pair<std::string, std::string>>& only,
                                   std::chrono::seconds deadline) {
    // The page's selections: the chosen suites or tests, nothing else.
    for (Json& suite : tree["members"]) {
        const std::string s = suite["name"];
        bool any = false;
        for (Json& t : suite["members"]) {
            const bool sel = only.empty() ? suites.count(s) > 0
                                          : only.count({s, t["name"].get<std::string>()}) > 0;
            t["selected"] = sel;
            any = any || sel;
        }
        suite["selected"] = any;
    }
    tree["did"] = did_;
    rid_ = dash::json_parse(must_ok(svc_->post("/runq", dash::json_dumps(tree)), "POST /runq"))
               .get<std::string>();
    const std::string root = tree["name"];
    const auto until = std::chrono::steady_clock::now() + deadline;
    auto whole = [&] {
        return dash::json_parse(must_ok(svc_->get("/results/" + rid_ + "/" + root),
                                        "GET /results/<rid>/<target>"));
    };
    Json result;
    for (;;) {
        // The run's own status, without the logs: the whole tree grows with every test's log.
        const Json state = dash::json_parse(
            must_ok(svc_->get("/results/status/" + rid_ + "/" + root + "?log_index=1000000000"),
                    "GET /results/status/<rid>/<target>"));
        if (!state.value("status", Json()).is_null()) {
            result = whole();
            break;
        }
        if (std::chrono::steady_clock::now() > until) {
            result = whole();
            std::string pending;
            for (const Json& s : result["members"])
                for (const Json& t : s["members"])
                    if (t.value("selected", false) &&
                        (!t.contains("status") || t["status"] == "Running"))
                        pending += " " + s["name"].get<std::string>() + "/" +
                                   t["name"].get<std::string>() + "(" +
                                   (t.contains("status") ? "Running" : "not started") + ")";
            svc_->del("/runq/" + rid_);
            throw std::runtime_error("the run " + rid_ + " did not end within " +
                                     std::to_string(deadline.count()) +
                                     " s; tests without a final status:" + pending);
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    std::vector<TestOutcome> out;
    for (const Json& s : result["members"])
        for (const Json& t : s["members"]) {
            if (!t.value("selected", false)) continue;
            TestOutcome o;
            o.suite = s["name"];
            o.test = t["name"];
            if (t.value("status", Json()).is_string()) o.status = t["status"];
            const Json& log = t.value("log", Json::array());
            for (const Json& e : log) {
                if (e.value("level", "") == "E") o.errors.push_back(e.value("msg", ""));
                o.log.push_back(e.value("level", "") + " " + e.value("msg", ""));
            }
            if (log.size() >= 2)
                o.seconds = log_seconds(log.back().value("time", "")) -
                            log_seconds(log.front().value("time", ""));
            out.push_back(std::move(o));
        }
    return out;
}

void Road::finish() {
    if (!rid_.empty()) svc_->del("/runq/" + rid_);
    rid_.clear();
    dash::kovalib::devices_close();
    if (sim_started_) svc_->del("/sim");
    sim_started_ = false;
}

}  // namespace profile_e2e
