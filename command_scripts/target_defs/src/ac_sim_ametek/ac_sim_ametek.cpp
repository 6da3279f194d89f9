// "ac_sim_ametek": an AC grid simulator driven over its text protocol (default port 7771).
//
// Ops (numbers may be parameter expressions):
//   info                               -> {idn}
//   output        {state: ON|OFF}      -> {output}
//   set_voltage   {v} or {v1, v2, v3}  -> {v1, v2, v3 as set}   (per-phase voltage, V)
//   set_frequency {hz}                 -> {hz}
//   set_phases    {phases: 2|3}        -> {phases}              (phase-2 angle 180 or 240)
//   get                                -> {output, v1, v2, v3, hz}
#include "common/instrument.hpp"

namespace {

using tdef::InstrumentError;
using tdef::Json;

class AmetekAC : public tdef::InstrumentTarget {
public:
    AmetekAC(cmds::Cmd& cmd, const cmds::OpenDevice*)
        : InstrumentTarget(cmd, 7771, '\n', "SYST:ERR?") {
        ops_["info"] = [this](cmds::Cmd& c, const Json&) {
            c.result(Json{{"idn", ask("*IDN?")}}, "ok");
        };
        ops_["output"] = [this](cmds::Cmd& c, const Json& p) {
            std::string state = tdef::text_param(p, "state", "");
            for (auto& ch : state) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (state == "1" || state == "TRUE") state = "ON";
            if (state == "0" || state == "FALSE") state = "OFF";
            if (state != "ON" && state != "OFF")
                throw InstrumentError("Parameter state must be ON or OFF");
            set(":OUTP " + state);
            c.result(Json{{"output", state}}, "ok");
        };
        ops_["set_voltage"] = [this](cmds::Cmd& c, const Json& p) {
            Json res = Json::object();
            const auto all = tdef::num_param(c, p, "v");
            for (int n = 1; n <= 3; ++n) {
                const std::string key = "v" + std::to_string(n);
                const auto v = all ? all : tdef::num_param(c, p, key.c_str());
                if (!v) continue;
                if (*v < 0) throw InstrumentError("Voltage " + key + " is negative");
                set(":INST:NSEL " + std::to_string(n) + ";:VOLT:AC " + tdef::num_text(*v));
                res[key] = *v;
            }
            if (res.empty()) throw InstrumentError("Parameter v (or v1, v2, v3) is missing");
            c.result(res, "ok");
        };
        ops_["set_frequency"] = [this](cmds::Cmd& c, const Json& p) {
            const double hz = tdef::need_num(c, p, "hz");
            if (hz <= 0) throw InstrumentError("Frequency must be positive");
            set(":FREQ " + tdef::num_text(hz));
            c.result(Json{{"hz", hz}}, "ok");
        };
        ops_["set_phases"] = [this](cmds::Cmd& c, const Json& p) {
            const double n = tdef::need_num(c, p, "phases");
            if (n != 2 && n != 3) throw InstrumentError("Parameter phases must be 2 or 3");
            set(std::string(":INST:NSEL 2;:PHAS ") + (n == 2 ? "180.0" : "240.0"));
            c.result(Json{{"phases", static_cast<int>(n)}}, "ok");
        };
        ops_["get"] = [this](cmds::Cmd& c, const Json&) {
            Json res = Json::object();
            res["output"] = ask(":OUTP?") == "1" ? "ON" : "OFF";
            for (int n = 1; n <= 3; ++n) {
                client_.send(":INST:NSEL " + std::to_string(n));
                res["v" + std::to_string(n)] = ask_num(":VOLT:AC?");
            }
            res["hz"] = ask_num(":FREQ?");
            c.result(res, "ok");
        };
    }
};

void fill(cmds::TargetClassList& out) {
    out.push_back(std::make_shared<tdef::SimpleClass<AmetekAC>>(
        "AmetekAC", "ac_sim_ametek", "AC grid simulator (Ametek)", tdef::instrument_params(7771)));
}

}  // namespace

KOVADASH_TDEF_MODULE(fill)
