// "korvane_1547": the device under test over Korvane Modbus. With "dtype" "Default Device" it
// drives the dashboard's open device; with "tcp" or "rtu" a client of its own (host "ipaddr",
// "ipport", "slaveid", "timeout"; or "interface", "baud", "parity"), closed at the end of the
// run. A command whose request to the device fails marks the run's device error.
//
// Ops (models by id or name, points by path within the model, values scaled; numbers may be
// parameter expressions):
//   read              {model, points: [path, ...] (all top-level points)} -> {path: value}
//   write             {model, points: {path: value}}                     -> the values written
//   set_const_pf      {pf, excitation: over|under (over), ena (1)}       (model 704)
//   set_const_var     {var_pct, mode (1: percent of VarMaxInj), ena (1)} (model 704)
//   set_limit_w       {pct, ena (1)}                                     (model 704)
//   set_enter_service {es (1)}                                           (model 703)
//   get_ac                                                                -> model 701's
//                      W, VA, Var, PF, A, LNV, Hz, also logged in the data log's "kova_modbus"
#include "common/tdef_support.hpp"

namespace {

using tdef::InstrumentError;
using tdef::Json;

/// Model 701 points that get_ac reads.
const std::vector<std::string> kAcPoints = {"W", "VA", "Var", "PF", "A", "LNV", "Hz"};

class Korvane1547 : public cmds::Target {
public:
    Korvane1547(cmds::Cmd& cmd, const cmds::OpenDevice* device) : target_name_(cmd.target) {
        const std::string dtype = tdef::text_param(cmd.params, "dtype", "Default Device");
        if (dtype != "Default Device" && dtype != "tcp" && dtype != "rtu")
            throw InstrumentError("Unsupported dtype: " + dtype);
        if (!device || !device->access) {
            throw InstrumentError(dtype == "Default Device"
                                      ? "No device is open in the dashboard"
                                      : "No Korvane Modbus client is available for " + dtype);
        }
        access_ = device->access;
        cxt_ = cmd.cxt;
        if (cmd.cxt) cmd.cxt->add_to_close_list(this);
    }

    void cmd_run(cmds::Cmd& cmd) override {
        const Json p = cmd.params.is_object() ? cmd.params : Json::object();
        Json done;
        try {
            if (cmd.op == "read") {
                std::vector<std::string> points;
                if (p.contains("points")) {
                    if (!p["points"].is_array()) throw InstrumentError("points must be a list");
                    for (const auto& v : p["points"]) {
                        if (!v.is_string()) throw InstrumentError("A point path must be text");
                        points.push_back(v.get<std::string>());
                    }
                }
                const std::string model = model_of(p);
                done = device([&] { return access_->read(model, points); });
            } else if (cmd.op == "write") {
                if (!p.contains("points") || !p["points"].is_object() || p["points"].empty())
                    throw InstrumentError("points must be a map of point paths to values");
                Json values = Json::object();
                for (auto it = p["points"].begin(); it != p["points"].end(); ++it)
                    values[it.key()] = value_of(cmd, it.value(), it.key());
                done = write(model_of(p), values);
            } else if (cmd.op == "set_const_pf") {
                const double pf = tdef::need_num(cmd, p, "pf");
                if (pf <= 0 || pf > 1) throw InstrumentError("pf must be above 0 and at most 1");
                const std::string ext = tdef::text_param(p, "excitation", "over");
                if (ext != "over" && ext != "under")
                    throw InstrumentError("excitation must be over or under");
                done = write("704", Json{{"PFWInj.PF", pf}, {"PFWInj.Ext", ext == "over" ? 0 : 1},
                                         {"PFWInjEna", enable(cmd, p, "ena")}});
            } else if (cmd.op == "set_const_var") {
                const double pct = tdef::need_num(cmd, p, "var_pct");
                const double mode = tdef::num_param(cmd, p, "mode").value_or(1);
                done = write("704", Json{{"VarSetMod", static_cast<int>(mode)}, {"VarSetPct", pct},
                                         {"VarSetEna", enable(cmd, p, "ena")}});
            } else if (cmd.op == "set_limit_w") {
                const double pct = tdef::need_num(cmd, p, "pct");
                if (pct < 0) throw InstrumentError("pct must not be negative");
                done = write("704", Json{{"WMaxLimPct", pct},
                                         {"WMaxLimPctEna", enable(cmd, p, "ena")}});
            } else if (cmd.op == "set_enter_service") {
                done = write("703", Json{{"ES", enable(cmd, p, "es")}});
            } else if (cmd.op == "get_ac") {
                done = device([&] { return access_->read("701", kAcPoints); });
                if (auto* log = cmd.cxt ? cmd.cxt->data_log_target() : nullptr)
                    log->log(Json{{"time", tdef::now_text()}, {"target", target_name_},
                                  {"op", cmd.op}, {"kova_modbus", done}});
            } else {
                return cmd.error("Unsupported operation: " + cmd.op);
            }
        } catch (const std::exception& e) {
            return cmd.error(std::string(e.what()));
        }
        cmd.result(done, "ok");
    }

    void close() override {
        if (access_) access_->close();
    }

private:
    // A request to the device: its failure marks the run's device error.
    template <class F>
    Json device(F&& f) {
        try {
            return f();
        } catch (...) {
            if (cxt_) cxt_->set_param_error();
            throw;
        }
    }

    Json write(const std::string& model, const Json& values) {
        return device([&] {
            access_->write(model, values);
            return values;
        });
    }

    static std::string model_of(const Json& p) {
        const Json& m = p.value("model", Json());
        if (m.is_number_integer()) return std::to_string(m.get<long>());
        if (m.is_string() && !m.get<std::string>().empty()) return m.get<std::string>();
        throw InstrumentError("Parameter model is missing");
    }

    static Json value_of(cmds::Cmd& cmd, const Json& v, const std::string& name) {
        if (v.is_string()) {
            const Json n = cmd.eval(v, name);
            return n.is_null() ? v : n;  // text that is no number stays text (string points)
        }
        return v;
    }

    static int enable(cmds::Cmd& cmd, const Json& p, const char* key) {
        const auto v = tdef::num_param(cmd, p, key);
        return !v || *v != 0 ? 1 : 0;
    }

    Json target_name_;
    std::shared_ptr<cmds::DeviceAccess> access_;
    cmds::CmdContext* cxt_ = nullptr;  ///< the run, which outlives its targets
};

Json params() {
    return Json::array(
        {Json{{"name", "dtype"}, {"label", "Device"}, {"default", "Default Device"},
              {"values", Json::array({"Default Device", "tcp", "rtu"})}},
         Json{{"name", "ipaddr"}, {"label", "IP address"}, {"default", "127.0.0.1"}},
         Json{{"name", "ipport"}, {"label", "IP port"}, {"default", 502}},
         Json{{"name", "slaveid"}, {"label", "Unit id"}, {"default", 1}},
         Json{{"name", "interface"}, {"label", "Serial interface"}},
         Json{{"name", "baud"}, {"label", "Baud rate"}, {"default", 9600}},
         Json{{"name", "parity"}, {"label", "Parity"}, {"default", "N"},
              {"values", Json::array({"N", "E", "O"})}},
         Json{{"name", "timeout"}, {"label", "Timeout (s)"}, {"default", 5}}});
}

void fill(cmds::TargetClassList& out) {
    out.push_back(std::make_shared<tdef::SimpleClass<Korvane1547>>("Korvane1547", "korvane_1547",
                                                     "Korvane Modbus DER (IEEE 1547)", params()));
}

}  // namespace

KOVADASH_TDEF_MODULE(fill)
