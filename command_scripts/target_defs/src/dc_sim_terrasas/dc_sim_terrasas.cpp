// "dc_sim_terrasas": a PV array simulator driven over its text protocol (default port 7774,
// lines ended by a carriage return).
//
// Ops (numbers may be parameter expressions):
//   info                                          -> {idn, channels}
//   set_curve      {pmp, vmp, tech ("cSi")}       -> {pmp, vmp, tech}  (every channel's I-V curve)
//   set_irradiance {irradiance, channel (1) or channels [..]} -> {irradiance, channels}
//   get            {channel (1)}                  -> {pmp, vmp, irradiance}
#include "common/instrument.hpp"

namespace {

using tdef::InstrumentError;
using tdef::Json;

class TerraSAS : public tdef::InstrumentTarget {
public:
    TerraSAS(cmds::Cmd& cmd, const cmds::OpenDevice*)
        : InstrumentTarget(cmd, 7774, '\r', "SYST:ERR?") {
        ops_["info"] = [this](cmds::Cmd& c, const Json&) {
            c.result(Json{{"idn", ask("*IDN?")}, {"channels", ask_num("SYST:CHAN:COUN?")}}, "ok");
        };
        ops_["set_curve"] = [this](cmds::Cmd& c, const Json& p) {
            const double pmp = tdef::need_num(c, p, "pmp");
            const double vmp = tdef::need_num(c, p, "vmp");
            if (pmp <= 0 || vmp <= 0) throw InstrumentError("pmp and vmp must be positive");
            const std::string tech = tdef::text_param(p, "tech", "cSi");
            if (tech.find_first_of(",;\r\n") != std::string::npos)
                throw InstrumentError("Invalid technology: " + tech);
            set("CURV:EN50530:SIM " + tech + ",");
            set("CURV:EN50530:MPP " + tdef::num_text(pmp) + ", " + tdef::num_text(vmp));
            c.result(Json{{"pmp", pmp}, {"vmp", vmp}, {"tech", tech}}, "ok");
        };
        ops_["set_irradiance"] = [this](cmds::Cmd& c, const Json& p) {
            const double irr = tdef::need_num(c, p, "irradiance");
            if (irr < 0) throw InstrumentError("Irradiance must not be negative");
            Json channels = Json::array();
            if (p.contains("channels") && p["channels"].is_array()) {
                for (const auto& ch : p["channels"]) channels.push_back(channel_of(c, ch));
            } else {
                channels.push_back(p.contains("channel") ? channel_of(c, p["channel"]) : 1);
            }
            for (const auto& ch : channels)
                set("SOUR:IRR " + tdef::num_text(std::round(irr)) + ",(@" +
                    std::to_string(ch.get<int>()) + ")");
            c.result(Json{{"irradiance", std::round(irr)}, {"channels", channels}}, "ok");
        };
        ops_["get"] = [this](cmds::Cmd& c, const Json& p) {
            const int ch = p.contains("channel") ? channel_of(c, p["channel"]) : 1;
            const auto mpp = tdef::split(ask("CURV:EN50530:MPP?"));
            Json res = Json::object();
            res["pmp"] = mpp.size() == 2 && tdef::parse_num(mpp[0]) ? Json(*tdef::parse_num(mpp[0]))
                                                                     : Json(nullptr);
            res["vmp"] = mpp.size() == 2 && tdef::parse_num(mpp[1]) ? Json(*tdef::parse_num(mpp[1]))
                                                                     : Json(nullptr);
            res["irradiance"] = ask_num("SOUR:IRR? (@" + std::to_string(ch) + ")");
            c.result(res, "ok");
        };
    }

private:
    static int channel_of(cmds::Cmd& c, const Json& v) {
        const Json n = v.is_number() ? v : c.eval_num(v, std::nullopt, "channel");
        if (!n.is_number() || n.get<double>() < 1 || n.get<double>() != std::floor(n.get<double>()))
            throw InstrumentError("Invalid channel: " + v.dump());
        return static_cast<int>(n.get<double>());
    }
};

void fill(cmds::TargetClassList& out) {
    out.push_back(std::make_shared<tdef::SimpleClass<TerraSAS>>(
        "TerraSAS", "dc_sim_terrasas", "PV simulator (TerraSAS)", tdef::instrument_params(7774)));
}

}  // namespace

KOVADASH_TDEF_MODULE(fill)
