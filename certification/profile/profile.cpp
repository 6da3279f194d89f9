#include "certification/profile/profile.hpp"

#include <cxxabi.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "certification/framework.hpp"
#include "certification/model_test.hpp"
#include "dashboard/kovalib/devices_open.hpp"
#include "dashboard/results/results.hpp"
#include "dashboard/results/runq.hpp"
#include "korvane2/client.hpp"

namespace cert::profile {

namespace sc = dash::script_cxt;

namespace {

// The exception's type as its source names it ("korvane2::DeviceError").
std::string type_name_of(const std::exception& e) {
    int status = 0;
    char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : typeid(e).name();
    std::free(d);
    return out;
}

struct ModelSuite {
    const char* prefix;
    int model;
    std::vector<std::string> kinds;
};

const std::vector<std::string> kCurveKinds = {
    "curve", "crv_error", "write_readonly", "values", "rejection", "mandatory_points",
    "verify", "bulk_read", "scale_factors", "reversion", "rev_update", "rev_cancel"};
const std::vector<std::string> kTripKinds = {
    "curve", "crv_error", "write_readonly", "values", "rejection", "mandatory_points",
    "verify", "bulk_read", "scale_factors"};
const std::vector<std::string> kPlainKinds = {"values", "rejection", "mandatory_points",
                                             "verify", "bulk_read", "scale_factors"};

const std::vector<ModelSuite>& model_suites() {
    static const std::vector<ModelSuite> suites = {
        {"common", 1, {"verify", "bulk_read", "values", "rejection", "mandatory_points"}},
        {"measure_ac", 701, {"verify", "bulk_read", "scale_factors", "mandatory_points"}},
        {"capacity", 702, kPlainKinds},
        {"es", 703, kPlainKinds},
        {"ctl_ac", 704,
         {"values", "rejection", "mandatory_points", "verify", "bulk_read", "scale_factors",
          "reversion", "rev_update", "rev_cancel"}},
        {"volt_var", 705, kCurveKinds},
        {"volt_watt", 706, kCurveKinds},
        {"trip_lv", 707, kTripKinds},
        {"trip_hv", 708, kTripKinds},
        {"trip_lf", 709, kTripKinds},
        {"trip_hf", 710, kTripKinds},
        {"freq_droop", 711,
         {"control", "crv_error", "values", "write_readonly", "rejection", "mandatory_points",
          "verify", "bulk_read", "reversion", "rev_update", "rev_cancel", "scale_factors"}},
        {"watt_var", 712,
         {"curve", "crv_error", "write_readonly", "values", "rejection", "mandatory_points",
          "verify", "bulk_read", "reversion", "rev_update", "rev_cancel", "scale_factors"}},
        {"storage_capacity", 713, kPlainKinds},
    };
    return suites;
}

// Order of the tests in a model suite (control stands where a curve test would).
const std::vector<std::string> kSuiteOrder = {
    "mandatory_points", "verify", "bulk_read", "values", "write_readonly", "curve", "control",
    "crv_error", "reversion", "rev_update", "rev_cancel", "scale_factors", "rejection"};

const std::map<std::string, std::string> kKindPrefix = {
    {"mandatory_points", "MOD-1A"}, {"verify", "MOD-1B"},   {"bulk_read", "MOD-2"},
    {"values", "MOD-3"},            {"write_readonly", "CRV-1"}, {"curve", "CRV-2"},
    {"crv_error", "CRV-3"},         {"reversion", "REV-1"}, {"rev_update", "REV-2"},
    {"rev_cancel", "REV-3"}};

const std::vector<std::string> kModbusScripts = {
    "modbus_single_register_write", "modbus_rtu_interface",       "modbus_rtu_baud_rate",
    "modbus_rtu_partial_request",   "modbus_tcp_interface",       "modbus_tcp_partial_request",
    "modbus_multiple_tcp_packets"};

const std::map<std::string, std::string> kModbusLabels = {
    {"modbus_single_register_write", "Modbus Single Register Write"},
    {"modbus_rtu_interface", "Modbus RTU Interface"},
    {"modbus_rtu_baud_rate", "Modbus RTU Baud Rate"},
    {"modbus_rtu_partial_request", "Modbus RTU Partial Request"},
    {"modbus_tcp_interface", "Modbus TCP Interface"},
    {"modbus_tcp_partial_request", "Modbus TCP Partial Request"},
    {"modbus_multiple_tcp_packets", "Modbus Multiple TCP Packets"}};

// Words capitalised, then the short word pieces in capitals where a blank follows.
std::string title_words(const std::string& name) {
    std::string out;
    bool start = true;
    for (char c : name) {
        if (c == '_') {
            out += ' ';
            start = true;
        } else {
            out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            start = false;
        }
    }
    for (const char* piece : {"Ac ", "Dc ", "Es ", "Hv ", "Lv ", "Hf ", "Lf "}) {
        const std::string p(piece);
        std::string up = p;
        up[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(up[1])));
        for (std::size_t pos = 0; (pos = out.find(p, pos)) != std::string::npos;) {
            // A word piece: at the start or after a blank.
            if (pos == 0 || out[pos - 1] == ' ') out.replace(pos, p.size(), up);
            pos += p.size();
        }
    }
    return out;
}

const ModelSuite* suite_of(const std::string& script, std::string* kind) {
    for (const auto& s : model_suites()) {
        const std::string pre = std::string(s.prefix) + "_";
        if (script.rfind(pre, 0) != 0) continue;
        const std::string rest = script.substr(pre.size());
        for (const auto& k : s.kinds) {
            if (k == rest) {
                if (kind) *kind = k;
                return &s;
            }
        }
    }
    return nullptr;
}

// ---- Device access through the open-device registry ---------------------------------------

std::mutex& open_mutex() {
    static std::mutex m;
    return m;
}
// The registry device each resolved korvane2 device belongs to (for its trace hook).
std::map<const korvane2::Device*, std::weak_ptr<dash::kovalib::OpenDevice>>& open_devices() {
    static std::map<const korvane2::Device*, std::weak_ptr<dash::kovalib::OpenDevice>> m;
    return m;
}

korvane2::Device* resolve(const dash::runq::DeviceHandle& h) {
    if (!h) return nullptr;
    if (auto* k = dynamic_cast<KorvaneDeviceUnderTest*>(h.get())) return k->device();
    auto open = std::dynamic_pointer_cast<dash::kovalib::OpenDevice>(h);
    if (!open) return nullptr;
    // Fails with "Device <did> is closed" once closed; the test then ends as failed.
    korvane2::Device* dev = open->use([](korvane2::Device& d) { return &d; });
    std::lock_guard lock(open_mutex());
    auto& m = open_devices();
    for (auto it = m.begin(); it != m.end();) it = it->second.expired() ? m.erase(it) : ++it;
    m[dev] = open;
    return dev;
}

void install_trace(korvane2::Device& dev, TraceHook hook) {
    std::shared_ptr<dash::kovalib::OpenDevice> open;
    {
        std::lock_guard lock(open_mutex());
        auto it = open_devices().find(&dev);
        if (it != open_devices().end()) open = it->second.lock();
    }
    if (open) {
        // The registry keeps its own trace for the pages and hands each line to the hook.
        open->set_trace_hook(std::move(hook));
        return;
    }
    if (auto* c = dynamic_cast<korvane2::ClientDevice*>(&dev)) c->trace_func = std::move(hook);
}

// ---- Bodies --------------------------------------------------------------------------------

using Method = std::string (ModelTest::*)();

Method method_of(const std::string& kind) {
    static const std::map<std::string, Method> methods = {
        {"verify", &ModelTest::verify},
        {"bulk_read", &ModelTest::bulk_read},
        {"values", &ModelTest::values},
        {"scale_factors", &ModelTest::scale_factors},
        {"rejection", &ModelTest::rejection},
        {"mandatory_points", &ModelTest::mandatory_points},
        {"write_readonly", &ModelTest::write_readonly},
        {"crv_error", &ModelTest::curve_error},
        {"reversion", &ModelTest::reversion},
        {"rev_update", &ModelTest::rev_update},
        {"rev_cancel", &ModelTest::rev_cancel},
        {"curve", &ModelTest::curve},
        {"control", &ModelTest::control},
    };
    auto it = methods.find(kind);
    return it == methods.end() ? nullptr : it->second;
}

// Tests that only a model's own class can run.
bool needs_model_class(const std::string& kind) {
    return kind == "reversion" || kind == "rev_update" || kind == "rev_cancel" ||
           kind == "curve" || kind == "control";
}

std::string not_available(ScriptCxt& cxt, const std::string& script) {
    Log log(&cxt);
    log.error("Test " + script + " is not available in this build");
    log.summary();
    return STATUS_FAIL;
}

std::mutex& scripts_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::function<std::string(ScriptCxt&)>>& registered_scripts() {
    static std::map<std::string, std::function<std::string(ScriptCxt&)>> m;
    return m;
}
std::function<std::string(ScriptCxt&)> registered_script(const std::string& name) {
    std::lock_guard lock(scripts_mutex());
    auto it = registered_scripts().find(name);
    return it == registered_scripts().end() ? nullptr : it->second;
}

std::function<std::string(ScriptCxt&)> model_body(const ModelSuite& s, const std::string& kind,
                                                  const std::string& script) {
    const Method m = method_of(kind);
    const int mid = s.model;
    const bool own = needs_model_class(kind);
    // Resolved when the test runs: the model classes register themselves at start.
    return [mid, m, own, script](ScriptCxt& cxt) {
        if (!m || (own && !has_model_test(mid))) return not_available(cxt, script);
        std::unique_ptr<ModelTest> t = make_model_test(mid, cxt);
        return ((*t).*m)();
    };
}

std::string modbus_tcp_interface(ScriptCxt& cxt) {
    Log log(&cxt);
    cxt.log("Continue performing all the conformance tests over the Modbus TCP interface.");
    log.summary();
    return STATUS_PASS;
}

// The RTU interface tests skip a TCP device and otherwise record what the run uses.
std::function<std::string(ScriptCxt&)> rtu_note(std::vector<std::pair<std::string, bool>> lines) {
    return [lines = std::move(lines)](ScriptCxt& cxt) {
        Log log(&cxt);
        korvane2::Device* dev = cxt_device(cxt);
        if (!dev) cxt.fail("No device under test specified");
        if (cxt.device()->is_tcp()) {
            cxt.log("Device is TCP device. Skipping test.");
            return STATUS_PASS;
        }
        for (const auto& [text, debug] : lines) {
            if (debug) {
                cxt.log_debug(text);
            } else {
                cxt.log(text);
            }
        }
        clear_device_log(*dev);
        log.summary();
        return STATUS_PASS;
    };
}

std::string korvane_discovery(ScriptCxt& cxt) {
    Log log(&cxt);
    korvane2::Device* dev = cxt_device(cxt);
    if (!dev) cxt.fail("No device under test specified");
    set_device_log(cxt, *dev);
    device_connect(*dev);
    cxt.log("Scanning device for Korvane models");
    if (auto* c = dynamic_cast<korvane2::ClientDevice*>(dev)) c->scan();
    cxt.log_debug("Korvane map found in device with base address = " +
                  std::to_string(dev->base_addr));
    for (int mid : {1, 701, 702, 703, 704, 705, 706, 707, 708, 709, 710, 711, 712}) {
        const std::string id = std::to_string(mid);
        if (dev->models().count(mid) == 0 || dev->models().at(mid).empty()) {
            log.error("Required model " + id + " not found in device");
        } else {
            cxt.log_debug(" --> Required model " + id + " found in device");
        }
        if (!find_pics_model(cxt, mid)) log.error("Required model " + id + " not found in PICS file");
    }
    device_disconnect(*dev);
    clear_device_log(*dev);
    log.summary();
    return log.errors.empty() ? STATUS_PASS : STATUS_FAIL;
}

void add(sc::ModuleScripts& t, const std::string& name,
         std::function<std::string(ScriptCxt&)> body) {
    t[name] = sc::ScriptInfo(name, name, name,
                             [body = std::move(body)](ScriptCxt& cxt) { script_run(cxt, body); });
}

Json test_file(const std::string& file_name, const std::string& script, const std::string& label) {
    (void)file_name;
    return Json{{"name", script},
                {"label", label},
                {"description", ""},
                {"type", "test"},
                {"script", std::string(MODULE_NAME) + "." + script},
                {"config", Json{{"params", Json::array()}}}};
}

Json suite_file(const std::string& name, const std::string& label, const Json& members) {
    return Json{{"name", name},
                {"label", label},
                {"description", ""},
                {"type", "suite"},
                {"members", members}};
}

}  // namespace

// ---- Frame ---------------------------------------------------------------------------------

void set_device_log(ScriptCxt& cxt, korvane2::Device& device) {
    set_trace_cxt(&cxt);
    set_device_trace(device, trace_log_func);
}

void clear_device_log(korvane2::Device& device) {
    set_trace_cxt(nullptr);
    set_device_trace(device, nullptr);
}

void script_run(ScriptCxt& cxt, const std::function<std::string(ScriptCxt&)>& run) {
    auto stopped = [&] { cxt.status(sc::STATUS_STOPPED); };
    // Logs an error line; a stop that arrives meanwhile still ends the test "Stopped".
    auto fail_with = [&](const std::string& msg) {
        try {
            cxt.log_error(msg);
            cxt.status(sc::STATUS_FAIL);
        } catch (const sc::ScriptStopped&) {
            stopped();
        } catch (...) {
            cxt.status(sc::STATUS_FAIL);
        }
    };
    try {
        const Json* entry = cxt.entry();
        const std::string label = entry ? entry->value("label", std::string()) : std::string();
        std::string pics;
        if (entry && entry->contains("pics_file") && (*entry)["pics_file"].is_string())
            pics = (*entry)["pics_file"].get<std::string>();
        cxt.log("");
        cxt.log("**************  Starting " + label + "  **************");
        cxt.log("PICS File: " + pics);
        cxt.sleep(1);
        // A stop that came during the wait ends the test before its body (the context's own
        // stop check raises ScriptStopped and leaves its log line).
        if (cxt.result() && dash::results::result_stopped(cxt.result())) cxt.sleep(0);
        const std::string status = run(cxt);
        cxt.status(status);
    } catch (const sc::ScriptFail& e) {
        fail_with(std::string("Script fail exception: ") + e.what());
    } catch (const sc::ScriptStopped&) {
        stopped();
    } catch (const std::exception& e) {
        fail_with("Test script exception: " + type_name_of(e) + ": " + e.what());
    } catch (...) {
        fail_with("Test script exception: unknown failure");
    }
    // Last, whatever happened: no trace hook is left on the device.
    try {
        if (cxt.device()) {
            if (korvane2::Device* dev = cxt_device(cxt)) {
                clear_device_log(*dev);
            }
        }
    } catch (...) {
    }
    set_trace_cxt(nullptr);
}

// ---- Table ---------------------------------------------------------------------------------

std::string model_test_label(const std::string& script) {
    std::string kind;
    const ModelSuite* s = suite_of(script, &kind);
    std::string label = title_words(script);
    const std::string bulk = "Bulk Read";
    if (auto pos = label.find(bulk); pos != std::string::npos)
        label.replace(pos, bulk.size(), "Model Implementation");
    if (s) {
        auto it = kKindPrefix.find(kind);
        if (it != kKindPrefix.end()) label = it->second + ":" + std::to_string(s->model) + " " + label;
    }
    return label;
}

const sc::ModuleScripts& module_scripts() {
    static const sc::ModuleScripts table = [] {
        sc::ModuleScripts t;
        for (const auto& s : model_suites()) {
            for (const auto& kind : s.kinds) {
                const std::string name = std::string(s.prefix) + "_" + kind;
                add(t, name, model_body(s, kind, name));
            }
        }
        add(t, "verify_common_model", [](ScriptCxt& cxt) { return ModelTest1(cxt).verify_common(); });
        add(t, "korvane_discovery", korvane_discovery);
        add(t, "modbus_tcp_interface", modbus_tcp_interface);
        add(t, "modbus_rtu_interface",
            rtu_note({{"Proceed running all the remaining tests using the Modbus RTU interface.",
                       false}}));
        add(t, "modbus_rtu_baud_rate",
            rtu_note({{"If this device supports multiple baud rates, please rerun all the tests "
                       "using the other baud rates.",
                       true},
                      {"To do so, generate a new PICS file for each of the other baud rates and "
                       "rerun the certification test sweep.",
                       true}}));
        for (const auto& name : kModbusScripts) {
            if (t.count(name) == 0)
                add(t, name, [name](ScriptCxt& cxt) {
                    if (auto body = registered_script(name)) return body(cxt);
                    return not_available(cxt, name);
                });
        }
        return t;
    }();
    return table;
}

std::map<std::string, Json> profile_files() {
    std::map<std::string, Json> files;
    Json top = Json::array();

    Json korvane = Json::array();
    files["korvane_discovery.tst"] =
        test_file("korvane_discovery.tst", "korvane_discovery", "Korvane Discovery");
    files["korvane_model_1_support.tst"] = test_file(
        "korvane_model_1_support.tst", "verify_common_model", "Korvane Model 1 Support");
    korvane.push_back("korvane_discovery.tst");
    korvane.push_back("korvane_model_1_support.tst");
    files["korvane.ste"] = suite_file("korvane", "Korvane", korvane);
    top.push_back("korvane.ste");

    Json modbus = Json::array();
    for (const auto& name : kModbusScripts) {
        files[name + ".tst"] = test_file(name + ".tst", name, kModbusLabels.at(name));
        modbus.push_back(name + ".tst");
    }
    files["modbus.ste"] = suite_file("modbus", "Modbus", modbus);
    top.push_back("modbus.ste");

    for (const auto& s : model_suites()) {
        Json members = Json::array();
        for (const auto& kind : kSuiteOrder) {
            bool has = false;
            for (const auto& k : s.kinds) has = has || k == kind;
            if (!has) continue;
            const std::string name = std::string(s.prefix) + "_" + kind;
            files[name + ".tst"] = test_file(name + ".tst", name, model_test_label(name));
            members.push_back(name + ".tst");
        }
        const std::string suite = s.prefix;
        files[suite + ".ste"] = suite_file(
            suite, title_words(suite + " ").substr(0, title_words(suite + " ").size() - 1) +
                       " (" + std::to_string(s.model) + ")",
            members);
        top.push_back(suite + ".ste");
    }
    files["korvane_profile.ste"] = suite_file("korvane_profile", "Korvane Profile", top);
    return files;
}

bool register_script(const std::string& name, std::function<std::string(ScriptCxt&)> body) {
    std::lock_guard lock(scripts_mutex());
    registered_scripts()[name] = std::move(body);
    return true;
}

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        dash::runq::register_test_module(MODULE_NAME, module_scripts());
        set_device_resolver(resolve);
        set_trace_installer(install_trace);
    });
}

namespace {
// The dashboard links this library whole: the module is there from the start.
const bool kInstalled = (install(), true);
}  // namespace

}  // namespace cert::profile
