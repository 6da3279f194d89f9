// "dc_sim_nhr": a DC source driven over its text protocol (default port 7773).
//
// Ops (numbers may be parameter expressions; a setting not given keeps its last value):
//   info                                                  -> {idn}
//   set     {voltage, current, power, resistance, output} -> the operating values sent
//   output  {state: ON|OFF}                               -> the operating values sent
//   get                                                   -> {mode, enable, voltage, current,
//                                                             power, resistance, output}
#include "common/instrument.hpp"

namespace {

using tdef::InstrumentError;
using tdef::Json;

/// The source's operating mode that turns its output on.
constexpr int kModeOn = 4;

class NhrDC : public tdef::InstrumentTarget {
public:
    NhrDC(cmds::Cmd& cmd, const cmds::OpenDevice*)
        : InstrumentTarget(cmd, 7773, '\n', "SYST:ERR?") {
        ops_["info"] = [this](cmds::Cmd& c, const Json&) {
            c.result(Json{{"idn", ask("*IDN?")}}, "ok");
        };
        ops_["set"] = [this](cmds::Cmd& c, const Json& p) {
            take(c, p, "voltage", voltage_);
            take(c, p, "current", current_);
            take(c, p, "power", power_);
            take(c, p, "resistance", resistance_);
            if (p.contains("output")) on_ = on_value(p["output"]);
            c.result(send_oper(), "ok");
        };
        ops_["output"] = [this](cmds::Cmd& c, const Json& p) {
            if (!p.contains("state")) throw InstrumentError("Parameter state is missing");
            on_ = on_value(p["state"]);
            c.result(send_oper(), "ok");
        };
        ops_["get"] = [this](cmds::Cmd& c, const Json&) {
            const auto cells = tdef::split(ask("OPER?"));
            if (cells.size() != 6) throw InstrumentError("DC source answered no operating values");
            static const char* names[] = {"mode", "enable", "voltage", "current", "power",
                                          "resistance"};
            Json res = Json::object();
            for (std::size_t i = 0; i < 6; ++i) {
                const auto v = tdef::parse_num(cells[i]);
                res[names[i]] = v ? Json(*v) : Json(cells[i]);
            }
            res["output"] = res["mode"] == Json(static_cast<double>(kModeOn)) ? "ON" : "OFF";
            c.result(res, "ok");
        };
    }

private:
    static void take(cmds::Cmd& c, const Json& p, const char* key, double& into) {
        if (const auto v = tdef::num_param(c, p, key)) {
            if (*v < 0) throw InstrumentError(std::string("Parameter ") + key + " is negative");
            into = *v;
        }
    }
    static bool on_value(const Json& v) {
        if (v.is_boolean()) return v.get<bool>();
        if (v.is_number()) return v.get<double>() != 0;
        std::string s = v.is_string() ? v.get<std::string>() : "";
        for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (s == "ON" || s == "1" || s == "TRUE") return true;
        if (s == "OFF" || s == "0" || s == "FALSE") return false;
        throw InstrumentError("Output state must be ON or OFF");
    }

    Json send_oper() {
        const int mode = on_ ? kModeOn : 0;
        set("OPER " + std::to_string(mode) + "," + (on_ ? "1" : "0") + "," +
            tdef::num_text(voltage_) + "," + tdef::num_text(current_) + "," +
            tdef::num_text(power_) + "," + tdef::num_text(resistance_));
        return Json{{"voltage", voltage_}, {"current", current_}, {"power", power_},
                    {"resistance", resistance_}, {"output", on_ ? "ON" : "OFF"}};
    }

    double voltage_ = 0, current_ = 0, power_ = 0, resistance_ = 0;
    bool on_ = false;
};

void fill(cmds::TargetClassList& out) {
    out.push_back(std::make_shared<tdef::SimpleClass<NhrDC>>(
        "NhrDC", "dc_sim_nhr", "DC source (NH Research)", tdef::instrument_params(7773)));
}

}  // namespace

KOVADASH_TDEF_MODULE(fill)
