// Route family devices: open one device under test (Modbus TCP or RTU, or a device file), read
// and write its models, close and export it, the model-definition search path, the device
// files of the program, and the frame trace of the open device for the pages.
#include <cmath>
#include <filesystem>

#include "base/atomic_file.hpp"
#include "base/db_logging.hpp"
#include "base/platform.hpp"
#include "dashboard/core/dash.hpp"
#include "dashboard/kovalib/detail.hpp"
#include "dashboard/kovalib/devices_open.hpp"
#include "dashboard/results/runq_devices.hpp"
#include "dashboard/web/app.hpp"
#include "korvane2/model_defs.hpp"

namespace dash::kovalib {
namespace {

namespace fs = std::filesystem;
using web::Reply;
using web::Request;
using web::Response;

// Failures answered with their text and status; only the failures of operations are logged.
struct RouteFailure {
    int status;
    std::string text;
};

// The folder of the program's device files.
fs::path device_file_folder() { return platform::program_dir() / "test" / "devices"; }

// A plain file name inside the device-file folder; anything else is refused like a file that
// cannot be read.
fs::path device_file(const std::string& name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\:") != std::string::npos || name.find('\0') != std::string::npos)
        throw std::runtime_error("No such device file: " + name);
    return device_file_folder() / name;
}

// "ipport", "slaveid", "baud", "timeout": whole numbers when present and not empty.
Json whole_param(const Json& params, const char* key) {
    const Json& v = params.value(key, Json());
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return nullptr;
    if (v.is_number_integer() || v.is_number_unsigned()) return v;
    if (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>() &&
        std::fabs(v.get<double>()) < 1e9)
        return static_cast<long long>(v.get<double>());
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        std::size_t used = 0;
        long long n = 0;
        try {
            n = std::stoll(s, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == s.size() && s.find_first_not_of(" +-0123456789") == std::string::npos)
            return n;
    }
    throw std::runtime_error("invalid whole number for " + std::string(key) + ": " +
                             dash::json_dumps(v));
}

int int_or(const Json& v, int dflt) { return v.is_null() ? dflt : v.get<int>(); }

std::string text_or(const Json& params, const char* key, const std::string& dflt) {
    const Json& v = params.value(key, Json());
    if (v.is_null()) return dflt;
    if (!v.is_string()) throw std::runtime_error(std::string(key) + " must be a text");
    return v.get<std::string>();
}

Json opened(std::unique_ptr<korvane2::Device> dev, const std::string& dtype,
            std::string address) {
    Json detail = add_model_defs(device_get_dict(*dev, dtype, true));
    auto open = std::make_shared<OpenDevice>(std::move(dev), dtype, std::move(address));
    devices_register(std::move(open));  // a refusal drops (and so closes) the new device
    return detail;
}

// The answer of an open or close refused while a run uses the device.
constexpr int IN_USE_STATUS = 409;

Json device_open(const Json& params) {
    std::string paths;
    for (const auto& p : korvane2::get_model_defs_path())
        paths += (paths.empty() ? "" : ", ") + p.string();
    dash::log("Model definition path: [" + paths + "]");
    const Json type = params.value("type", Json());
    // Number conversion failures are answered 500 like any failure that escapes.
    Json port = whole_param(params, "ipport"), slave = whole_param(params, "slaveid");
    Json baud = whole_param(params, "baud"), timeout = whole_param(params, "timeout");
    try {
        // Refused before a scan that could take long; devices_register checks again.
        if (type != "filex") devices_check_free();
        if (type == "tcp") {
            const std::string addr = text_or(params, "ipaddr", "127.0.0.1");
            const int ipport = int_or(port, 502);
            auto dev = std::make_unique<KorvaneModbusClientDeviceTCP>(
                int_or(slave, 1), addr, ipport,
                timeout.is_null() ? korvane2::DEFAULT_TIMEOUT : timeout.get<double>());
            dev->scan();
            return opened(std::move(dev), "tcp", addr + ":" + std::to_string(ipport));
        }
        if (type == "rtu") {
            const Json& iface = params.value("interface", Json());
            if (!iface.is_string() || iface.get<std::string>().empty())
                throw std::runtime_error("No serial interface given");
            auto dev = std::make_unique<KorvaneModbusClientDeviceRTU>(
                int_or(slave, 1), iface.get<std::string>(), int_or(baud, 9600),
                text_or(params, "parity", "N"),
                timeout.is_null() ? korvane2::DEFAULT_TIMEOUT : timeout.get<double>());
            dev->scan();
            return opened(std::move(dev), "rtu", iface.get<std::string>());
        }
        if (type == "file") {
            const std::string name = text_or(params, "filename", "");
            auto dev = std::make_unique<FileClient>(device_file(name));
            return opened(std::move(dev), "file", name);
        }
        if (type == "filex") {
            fs::path file = device_file(text_or(params, "filename", ""));
            return add_model_defs(dash::json_parse(dash::read_file(file)));
        }
    } catch (const DeviceInUse& e) {
        dash::log(std::string("Device open refused: ") + e.what());
        throw RouteFailure{IN_USE_STATUS, e.what()};
    } catch (const std::exception& e) {
        dash::log(std::string("Device open failed: ") + e.what());
        throw RouteFailure{400, e.what()};
    }
    throw RouteFailure{400, "Unsupported type: " + (type.is_string() ? type.get<std::string>()
                                                                     : dash::text_form(type))};
}

OpenDevicePtr find_device(const Json& params, bool need_mid) {
    const Json& did = params.value("did", Json());
    if (!did.is_string() || (need_mid && !params.contains("mid")))
        throw RouteFailure{404, "Device not found"};
    auto dev = device_get_by_did(did.get<std::string>());
    if (!dev) throw RouteFailure{404, "Device not found"};
    return dev;
}

korvane2::Model& find_model(korvane2::Device& d, const Json& mid) {
    korvane2::Model* m = mid.is_string() ? d.find_mid(mid.get<std::string>()) : nullptr;
    if (!m) throw std::runtime_error("Model " + dash::text_form(mid) + " not found");
    return *m;
}

Json device_read(const Json& params) {
    auto dev = find_device(params, true);
    try {
        return dev->use([&](korvane2::Device& d) {
            korvane2::Model& m = find_model(d, params["mid"]);
            m.read();
            return model_get_dict(m, true);
        });
    } catch (const std::exception& e) {
        dash::log(std::string("Device read failed: ") + e.what());
        throw RouteFailure{400, e.what()};
    }
}

Json device_write(const Json& params) {
    auto dev = find_device(params, true);
    try {
        return dev->use([&](korvane2::Device& d) {
            korvane2::Model& m = find_model(d, params["mid"]);
            model_set_dict(m, params.value("model", Json::object()), true);
            m.write();
            return model_get_dict(m, true);
        });
    } catch (const std::exception& e) {
        dash::log(std::string("Device write failed: ") + e.what());
        throw RouteFailure{400, e.what()};
    }
}

Response text_reply(const RouteFailure& f, bool json_encoded) {
    return Response::text(json_encoded ? dash::json_dumps(Json(f.text)) : f.text, f.status);
}

Reply handle_req(Request& r) {
    Json body;
    try {
        body = dash::json_parse(r.body);
    } catch (const std::exception&) {
        return Response::reason("No request body");
    }
    const Json op = body.is_object() ? body.value("op", Json()) : Json();
    if (op != "open" && op != "read" && op != "write" && op != "close")
        return Response::reason("No request body");
    const bool close_op = op == "close";
    try {
        const Json& req = body.value("req", Json());
        if (!req.is_object() || !req.contains("params"))
            throw std::runtime_error("The request has no params");
        const Json& params = req["params"];
        if (op == "open") {
            dash::update_config([&](Json& cfg) { cfg["open_device"] = params; });
            if (params.is_null() || params.empty() || !params.is_object())
                throw RouteFailure{500, "Unknown error"};
            return Response::json(device_open(params));
        }
        if (!params.is_object()) throw RouteFailure{500, "Unknown error"};
        if (op == "read") return Response::json(device_read(params));
        if (op == "write") return Response::json(device_write(params));
        const Json& did = params.value("did", Json());
        if (!did.is_string()) throw RouteFailure{404, "Device not found"};
        try {
            device_close(did.get<std::string>());
        } catch (const DeviceInUse& e) {
            dash::log(std::string("Device close refused: ") + e.what());
            throw RouteFailure{IN_USE_STATUS, e.what()};
        }
        return Response::text(dash::json_dumps(Json("")), 200);
    } catch (const RouteFailure& f) {
        return text_reply(f, close_op);
    } catch (const std::exception& e) {
        dash::log(std::string("Device request failed: ") + e.what());
        return Response::text(dash::json_dumps(Json{{"reason", e.what()}}), 500);
    }
}

Response reason_500(const std::exception& e, const char* what) {
    dash::log(std::string(what) + ": " + e.what());
    return Response::text(dash::json_dumps(Json{{"reason", e.what()}}), 500);
}

Reply handle_export(Request& r) {
    try {
        Json body = dash::json_parse(r.body);
        if (!body.is_object()) throw std::runtime_error("The request is not an object");
        const Json& type = body.value("file_type", Json());
        const Json& name = body.value("filename", Json());
        const Json& did = body.value("did", Json());
        if (!type.is_string() || !name.is_string() || !did.is_string() ||
            name.get<std::string>().empty())
            throw std::runtime_error("Export needs file_type, filename and did");
        auto dev = device_get_by_did(did.get<std::string>());
        if (!dev) throw std::runtime_error("Device not found: " + did.get<std::string>());
        std::string file = name.get<std::string>();
        const std::string t = type.get<std::string>();
        auto with_ext = [&](const std::string& ext) {
            if (!file.ends_with(ext)) file += ext;
        };
        if (t == "JSON") {
            with_ext(".json");
            Json plain = dev->use([&](korvane2::Device& d) {
                return device_get_dict(d, dev->dtype(), false);
            });
            dash::write_file_atomic(file, dash::json_dumps_indent(plain, 4));
        } else if (t == "TXT") {
            with_ext(".txt");
            std::string text = dev->use([](korvane2::Device& d) { return d.get_text(); });
            dash::write_file_atomic(file, text);
        } else {
            throw std::runtime_error("Unsupported file type: " + t);
        }
        return Response::json(Json{{"status", 200}});
    } catch (const std::exception& e) {
        return reason_500(e, "Device export failed");
    }
}

Reply handle_edit_model_dir(Request& r) {
    try {
        Json body = dash::json_parse(r.body);
        const Json& dirs = body.is_object() ? body.value("model_dirs", Json()) : Json();
        if (!dirs.is_array()) throw std::runtime_error("model_dirs must be a list of folders");
        std::vector<fs::path> folders;
        for (const auto& d : dirs) {
            if (!d.is_string()) throw std::runtime_error("model_dirs must be a list of folders");
            folders.emplace_back(d.get<std::string>());
        }
        korvane2::set_model_defs_path(std::move(folders));
        return Response::json(Json{{"status", 200}});
    } catch (const std::exception& e) {
        return reason_500(e, "Model definition path");
    }
}

Reply handle_get_model_dir(Request&) {
    try {
        Json list = Json::array();
        for (const auto& p : korvane2::get_model_defs_path()) list.push_back(p.string());
        return Response::json(Json{{"status", 200}, {"data", {{"path_list", list}}}});
    } catch (const std::exception& e) {
        return reason_500(e, "Model definition path");
    }
}

Reply handle_test_file(Request& r) {
    try {
        fs::path file = device_file(r.param("id") + ".json");
        return Response::json(add_model_defs(dash::json_parse(dash::read_file(file))));
    } catch (const std::exception& e) {
        dash::log("devices/test/" + r.param("id") + ": " + e.what());
        return Response::empty(404);
    }
}

// The open devices, each as its detail record with "type" and "address", so a page loaded
// after an open shows the device that the service holds.
Reply handle_list(Request&) {
    Json list = Json::array();
    for (const auto& dev : devices_open()) {
        try {
            Json detail = dev->use([&](korvane2::Device& d) {
                return device_get_dict(d, dev->dtype(), true);
            });
            detail["type"] = dev->dtype();
            detail["address"] = dev->address();
            list.push_back(add_model_defs(std::move(detail)));
        } catch (const std::exception& e) {
            dash::log("devices: " + dev->did() + ": " + e.what());  // closed meanwhile
        }
    }
    return Response::json(list);
}

// The frame trace of an open device from line `since` on: {"next", "lines"}.
Reply handle_trace(Request& r) {
    auto dev = device_get_by_did(r.param("did"));
    if (!dev) return Response::text("Device not found", 404);
    std::size_t since = 0;
    try {
        since = std::stoull(r.query_value("since").value_or("0"));
    } catch (const std::exception&) {
    }
    auto [lines, next] = dev->trace_since(since);
    return Response::json(Json{{"next", next}, {"lines", lines}});
}

const bool registry_installed = [] {
    runq::install_device_registry(devices_registry());
    return true;
}();

}  // namespace
}  // namespace dash::kovalib

DASH_ROUTE_FAMILY(devices) {
    using namespace dash::kovalib;
    (void)registry_installed;
    app.get("/devices", handle_list);
    app.get("/devices/test/<id>", handle_test_file);
    app.post("/devices/req", handle_req);
    app.post("/devices/export", handle_export);
    app.post("/devices/edit_model_dir", handle_edit_model_dir);
    app.get("/devices/get_model_dir", handle_get_model_dir);
    app.get("/devices/trace/<did>", handle_trace);
}
