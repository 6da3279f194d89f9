#include "dashboard/service/service_cmds_device.hpp"

#include <cmath>
#include <stdexcept>

#include "dashboard/kovalib/device.hpp"
#include "dashboard/kovalib/devices_open.hpp"

namespace dash::service {

namespace {

using dash::Json;
using kovalib::OpenDevicePtr;

class KorvaneAccess : public cmds::DeviceAccess {
public:
    KorvaneAccess(OpenDevicePtr dev, bool owned) : dev_(std::move(dev)), owned_(owned) {}
    ~KorvaneAccess() override {
        if (owned_) dev_->close();
    }

    std::string did() const override { return dev_->did(); }

    Json read(const std::string& model, const std::vector<std::string>& points) override {
        return dev_->use([&](korvane2::Device& d) {
            korvane2::Model& m = find(d, model);
            m.read();
            Json out = Json::object();
            if (points.empty()) {
                for (const auto& p : m.points()) out[p->name()] = p->cvalue();
            } else {
                for (const auto& path : points) out[path] = m.point_path(path).cvalue();
            }
            return out;
        });
    }

    void write(const std::string& model, const Json& values) override {
        if (!values.is_object()) throw std::runtime_error("Point values must be a map");
        dev_->use([&](korvane2::Device& d) {
            korvane2::Model& m = find(d, model);
            for (auto it = values.begin(); it != values.end(); ++it) {
                korvane2::Point& p = m.point_path(it.key());
                if (!p.writable())
                    throw std::runtime_error("Point " + it.key() + " of model " + model +
                                             " is not writable");
                p.set_cvalue(it.value());
            }
            m.write();
        });
    }

    void close() override {
        if (owned_) dev_->close();
    }

private:
    static korvane2::Model& find(korvane2::Device& d, const std::string& model) {
        korvane2::Model* m = d.find_model(model);
        if (!m) throw std::runtime_error("Model " + model + " not found in device");
        return *m;
    }

    OpenDevicePtr dev_;
    bool owned_;
};

// A whole number from a number or its text; `fallback` when absent or empty.
int whole(const Json& params, const char* key, int fallback) {
    const Json v = params.value(key, Json());
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return fallback;
    if (v.is_number_integer()) return v.get<int>();
    if (v.is_number()) return static_cast<int>(std::lround(v.get<double>()));
    if (v.is_string()) {
        std::size_t used = 0;
        const std::string t = v.get<std::string>();
        const int n = std::stoi(t, &used);
        if (used == t.size()) return n;
    }
    throw std::runtime_error(std::string("Parameter ") + key + " is not a whole number");
}

std::string text(const Json& params, const char* key, const std::string& fallback) {
    const Json v = params.value(key, Json());
    return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : fallback;
}

double seconds(const Json& params) {
    const Json v = params.value("timeout", Json());
    if (v.is_number()) return v.get<double>();
    if (v.is_string() && !v.get<std::string>().empty()) return std::stod(v.get<std::string>());
    return korvane2::DEFAULT_TIMEOUT;
}

}  // namespace

std::optional<cmds::OpenDevice> cmds_open_device() {
    const auto open = kovalib::devices_open();
    if (open.empty()) return std::nullopt;
    const OpenDevicePtr& dev = open.front();
    return cmds::OpenDevice{dev->did(), dev->describe(), dev,
                            std::make_shared<KorvaneAccess>(dev, false)};
}

cmds::OpenDevice cmds_device_client(const Json& params) {
    const Json dtype = params.value("dtype", Json());
    std::unique_ptr<korvane2::Device> dev;
    if (dtype == "tcp") {
        auto d = std::make_unique<kovalib::KorvaneModbusClientDeviceTCP>(
            whole(params, "slaveid", 1), text(params, "ipaddr", "127.0.0.1"),
            whole(params, "ipport", 502), seconds(params));
        d->scan();
        dev = std::move(d);
    } else if (dtype == "rtu") {
        const std::string iface = text(params, "interface", "");
        if (iface.empty()) throw std::runtime_error("No serial interface given");
        auto d = std::make_unique<kovalib::KorvaneModbusClientDeviceRTU>(
            whole(params, "slaveid", 1), iface, whole(params, "baud", 9600),
            text(params, "parity", "N"), seconds(params));
        d->scan();
        dev = std::move(d);
    } else {
        throw std::runtime_error("Unsupported device type: " + dash::text_form(dtype));
    }
    auto open = std::make_shared<kovalib::OpenDevice>(std::move(dev), dtype.get<std::string>());
    return cmds::OpenDevice{open->did(), open->describe(), open,
                            std::make_shared<KorvaneAccess>(open, true)};
}

}  // namespace dash::service
