// The command tables of the four emulators.
#include "dashboard/dureza/lab/emulators.hpp"

#include <algorithm>
#include <cstdio>

#include "dashboard/dureza/durezax/der.hpp"
#include "dashboard/dureza/physics/simulation_factory.hpp"

namespace dash::dureza::lab {
namespace {

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

[[noreturn]] void refuse(const std::string& cmd) { throw CmdError(refusal(cmd)); }

const std::string& one_value(const Command& c, const std::string& cmd) {
    if (c.args.size() != 1) refuse(cmd);
    return c.args[0];
}

std::string join(const std::vector<Num>& values) {
    std::string out;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k) out += ',';
        out += num_text(values[k]);
    }
    return out;
}

std::string fmt(const char* f, double a, double b) {
    char buf[128];
    std::snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

// The value after the keyword's blank in the first ","-field ("OPER 4,1,..." -> "4").
std::string first_value(const std::string& field, const std::string& cmd) {
    const auto blank = field.find(' ');
    if (blank == std::string::npos) refuse(cmd);
    return trim(field.substr(blank + 1));
}

}  // namespace

// ---- AC grid simulator ----

AmetekACServer::AmetekACServer(boost::asio::io_context& io, Lab& lab, ServerOptions options)
    : TCPServer(io, lab, "AmetekAC", std::move(options)) {}

void AmetekACServer::set_output(int on) {
    if (on == output) return;
    output = on;
    if (on) {
        for (int n = 0; n < 3; ++n)
            if (v[n].value > 0) lab_.set("v" + std::to_string(n + 1), v[n].value);
        if (hz.value != kNominalFrequency) lab_.set("hz", hz.value);
    } else {
        lab_.set_output_off_grid();
    }
}

std::optional<std::string> AmetekACServer::command(TCPConnection& conn, const std::string& cmd) {
    if (cmd == "*IDN?") return std::string("Ametek AC Lab Sim");
    if (auto r = error_reply(conn, cmd)) return r;
    const Command c = parse_command(cmd);
    const std::string phase = std::to_string(nsel);
    if (starts(cmd, ":OUTP")) {
        if (c.query) return std::to_string(output);
        const std::string& value = one_value(c, cmd);
        if (value == "ON")
            set_output(1);
        else if (value == "OFF")
            set_output(0);
        else
            refuse(cmd);
        return std::nullopt;
    }
    if (starts(cmd, ":INST:NSEL")) {
        if (c.query) return phase;
        const long long n = parse_whole(one_value(c, cmd), refusal(cmd));
        if (n < 1 || n > 3) refuse(cmd);
        nsel = static_cast<int>(n);
        return std::nullopt;
    }
    if (starts(cmd, ":VOLT:RANG")) {
        if (c.query) return num_text(v_max);
        v_max = Num::whole(static_cast<double>(parse_whole(one_value(c, cmd), refusal(cmd))));
        return std::nullopt;
    }
    if (starts(cmd, ":VOLT:AC")) {
        if (c.query) {
            if (c.args.size() == 1 && c.args[0] == "MAX") return num_text(v_max);
            if (!c.args.empty()) return std::string();
            const double read = lab_.get("v" + phase);
            v[nsel - 1] = Num::decimal(read);
            return float_text(read);
        }
        const double value = parse_real(one_value(c, cmd), refusal(cmd));
        v[nsel - 1] = Num::decimal(value);
        if (output) lab_.set("v" + phase, value);
        return std::nullopt;
    }
    if (starts(cmd, ":PHAS")) {
        if (c.query) return phas[nsel - 1];
        const std::string& angle = one_value(c, cmd);
        phas[nsel - 1] = angle;
        if (nsel == 2) {
            if (angle == SPLIT_PHASE_ANGLE) lab_.set("phases", 2);
            if (angle == THREE_PHASE_ANGLE) lab_.set("phases", 3);
        }
        return std::nullopt;
    }
    if (starts(cmd, ":FUNC")) {
        if (c.query) return func[nsel - 1];
        func[nsel - 1] = one_value(c, cmd);
        return std::nullopt;
    }
    if (starts(cmd, ":CURR")) {
        if (c.query) {
            if (c.args.size() > 1) refuse(cmd);
            return num_text(i_max);
        }
        i_max = Num::decimal(parse_real(one_value(c, cmd), refusal(cmd)));
        return std::nullopt;
    }
    if (starts(cmd, ":FREQ:SLEW")) {
        if (c.query) return hz_slew_rate ? num_text(*hz_slew_rate) : std::string("2.5");
        hz_slew_rate = Num::decimal(parse_real(one_value(c, cmd), refusal(cmd)));
        return std::nullopt;
    }
    if (starts(cmd, ":FREQ")) {
        if (c.query) {
            const double read = lab_.get("hz");
            hz = Num::decimal(read);
            return float_text(read);
        }
        const double value = parse_real(one_value(c, cmd), refusal(cmd));
        hz = Num::decimal(value);
        if (output) lab_.set("hz", value);
        return std::nullopt;
    }
    if (starts(cmd, ":REG:STAT")) {
        if (c.query) return std::to_string(regen);
        const std::string& value = one_value(c, cmd);
        if (value == "ON")
            regen = 1;
        else if (value == "OFF")
            regen = 0;
        else
            refuse(cmd);
        return std::nullopt;
    }
    return std::nullopt;
}

// ---- power analyzer ----

namespace {

constexpr const char* kItemCmd = ":NUMERIC:NORMAL:ITEM";
constexpr const char* kNumberCmd = ":NUMERIC:NORMAL:NUMBER";

const std::map<std::string, std::string>& function_map() {
    static const std::map<std::string, std::string> m = {
        {"URMS", "v"}, {"IRMS", "i"}, {"P", "p"},   {"S", "s"},   {"Q", "q"},
        {"LAMBDA", "pf"}, {"FU", "hz"}, {"UDC", "vdc"}, {"IDC", "idc"}};
    return m;
}

}  // namespace

YokogawaServer::YokogawaServer(boost::asio::io_context& io, Lab& lab, ServerOptions options)
    : TCPServer(io, lab, "Yokogawa", std::move(options)) {}

void YokogawaServer::before_request() { lab_.update_items(); }

std::optional<std::string> YokogawaServer::command(TCPConnection& conn, const std::string& cmd) {
    if (cmd == "*IDN?") return std::string("YOKOGAWA,WT1806-06,91M522152,F2.22");
    if (auto r = error_reply(conn, cmd)) return r;
    if (cmd == ":NUMERIC:NORMAL:VALUE?") {
        // Items assigned earlier in the same request show their values too.
        lab_.update_items();
        return lab_.get_items(conn.number);
    }
    if (starts(cmd, kNumberCmd)) {
        const Command c = parse_command(cmd);
        if (c.query) return std::to_string(conn.number);
        const long long n = parse_whole(one_value(c, cmd), refusal(cmd));
        if (n >= 0 && n <= static_cast<long long>(ITEM_INDEX_COUNT_MAX))
            conn.number = static_cast<std::size_t>(n);
        return std::nullopt;
    }
    if (starts(cmd, kItemCmd)) {
        const std::string rest = cmd.substr(std::string_view(kItemCmd).size());
        const auto end = rest.find_first_of(" ?");
        const std::string slot_text = rest.substr(0, end);
        const long long slot = parse_whole(slot_text, refusal(cmd));
        if (end != std::string::npos && rest[end] == '?') {
            if (slot < 1 || slot > static_cast<long long>(ITEM_INDEX_COUNT_MAX))
                throw CmdError("Channel index out of range");
            const std::string& src = slot_source_[static_cast<std::size_t>(slot - 1)];
            return src.empty() ? std::string("NONE") : src;
        }
        const Command c = parse_command(rest);
        if (c.args.size() != 2) refuse(cmd);
        const auto fn = function_map().find(c.args[0]);
        if (fn == function_map().end()) refuse(cmd);
        if (slot < 1 || slot > static_cast<long long>(ITEM_INDEX_COUNT_MAX))
            throw CmdError("Channel index out of range");
        const std::string& element = c.args[1];
        std::string name;
        if (element == "4")
            name = c.args[0] == "P" ? "pdc" : fn->second;
        else if (element == "1" || element == "2" || element == "3")
            name = fn->second + element;
        else
            throw CmdError("Unknown element: " + element);
        lab_.set_item(name, static_cast<std::size_t>(slot - 1));
        slot_source_[static_cast<std::size_t>(slot - 1)] = c.args[0] + "," + element;
        return std::nullopt;
    }
    return std::nullopt;
}

// ---- DC source ----

NHResearchDCServer::NHResearchDCServer(boost::asio::io_context& io, Lab& lab,
                                       ServerOptions options)
    : TCPServer(io, lab, "NHR", std::move(options)) {}

void NHResearchDCServer::apply_output() {
    if (output && voltage.value != 0) {
        lab_.set("vdc", voltage.value);
        lab_.set("pdc",
                 round_to(std::min(voltage.value * current.value, power.value) / 1000.0, 4));
    } else {
        lab_.set("vdc", 0);
        lab_.set("pdc", 0);
    }
}

std::optional<std::string> NHResearchDCServer::command(TCPConnection& conn,
                                                       const std::string& cmd) {
    if (cmd == "*IDN?") return std::string("NHR DC Lab Sim");
    if (auto r = error_reply(conn, cmd)) return r;
    const Command c = parse_command(cmd);
    const std::vector<std::string> fields = split(cmd, ',');
    const bool query = fields.size() == 1 && !cmd.empty() && cmd.back() == '?';
    if (starts(cmd, "BDV")) {
        if (c.query) return num_text(bdv);
        bdv = Num::decimal(parse_real(one_value(c, cmd), refusal(cmd)));
        return std::nullopt;
    }
    if (starts(cmd, "CONF:CIN")) {
        if (c.query) return num_text(conf_cin);
        conf_cin =
            Num::whole(static_cast<double>(parse_whole(one_value(c, cmd), refusal(cmd))));
        return std::nullopt;
    }
    if (starts(cmd, "OPER")) {
        if (query) return join({mode, enable, voltage, current, power, resistance});
        if (fields.size() != 6)
            throw CmdError(refusal(cmd + ": arg count = " + std::to_string(fields.size())));
        const std::string bad = refusal(cmd);
        const Num m = Num::whole(static_cast<double>(parse_whole(first_value(fields[0], cmd), bad)));
        const Num e = Num::whole(static_cast<double>(parse_whole(fields[1], bad)));
        Num reals[4];
        for (int k = 0; k < 4; ++k) reals[k] = Num::decimal(parse_real(fields[2 + k], bad));
        mode = m;
        enable = e;
        voltage = reals[0];
        current = reals[1];
        power = reals[2];
        resistance = reals[3];
        output = mode.value == 4 ? 1 : 0;
        apply_output();
        return std::nullopt;
    }
    if (starts(cmd, "OUTP:SAF")) {
        if (query) return join(std::vector<Num>(limits.begin(), limits.end()));
        if (fields.size() < 12) refuse(cmd);
        const std::string bad = refusal(cmd);
        std::array<Num, 13> next = limits;
        next[0] = Num::decimal(parse_real(first_value(fields[0], cmd), bad));
        for (std::size_t k = 1; k < 12; ++k) next[k] = Num::decimal(parse_real(fields[k], bad));
        if (fields.size() >= 13) next[12] = Num::decimal(parse_real(fields[12], bad));
        limits = next;
        return std::nullopt;
    }
    lab_.dlog("NHR Sim cmd not processed: " + cmd);
    return std::nullopt;
}

// ---- PV simulator ----

TerraSASServer::TerraSASServer(boost::asio::io_context& io, Lab& lab, ServerOptions options)
    : TCPServer(io, lab, "TerraSAS", std::move(options), '\r') {
    DUREza* der = lab.first();
    physics::DUREzaDC* dc = der ? physics::dc_of(*der) : nullptr;
    if (!dc) throw LabError("The PV simulator needs a simulated DER with a DC simulation");
    auto guard = der->lock();
    channel_count = dc->ports.size();
    for (std::size_t k = 1; k <= channel_count; ++k) irradiance[k] = Num::whole(1000);
    dc->set_irradiance(1000.0);
}

std::size_t TerraSASServer::channel(const std::string& cmd) const {
    const auto at = cmd.find('@');
    const auto close = at == std::string::npos ? at : cmd.find(')', at);
    const std::string bad = refusal(cmd + ": Invalid channel format");
    if (close == std::string::npos) throw CmdError(bad);
    const long long n = parse_whole(cmd.substr(at + 1, close - at - 1), bad);
    if (n < 1 || n > static_cast<long long>(channel_count))
        throw CmdError(refusal(cmd + ": Channel out of range"));
    return static_cast<std::size_t>(n);
}

std::optional<std::string> TerraSASServer::command(TCPConnection& conn, const std::string& cmd) {
    if (cmd == "*IDN?") return std::string("TerraSAS Lab Sim");
    if (auto r = error_reply(conn, cmd)) return r;
    if (cmd == "SYST:CHAN:COUN?") return std::to_string(channel_count);
    if (starts(cmd, "STAT:OPER:COND?")) return std::string("0");
    if (starts(cmd, "SENS:MOD?")) return std::string("PV");
    DUREza* der = lab_.first();
    if (starts(cmd, "CURV:EN50530:SIM")) {
        const Command c = parse_command(cmd);
        if (c.query) return conn.tech;
        const auto blank = cmd.find(' ');
        const auto comma = cmd.find(',');
        if (blank == std::string::npos || comma == std::string::npos || comma < blank)
            refuse(cmd);
        std::string tech = trim(cmd.substr(blank + 1, comma - blank - 1));
        if (tech == "CSI") tech = "cSi";
        conn.tech = tech;
        return std::nullopt;
    }
    if (starts(cmd, "CURV:EN50530:MPP?")) {
        auto guard = der->lock();
        auto* dc = physics::dc_of(*der);
        if (!dc || dc->ports.empty()) throw LabError("No dc thread in simulation");
        const auto& curve = *dc->ports.front().iv_curve;
        return fmt("%0.2f, %0.2f", curve.p_mpp_set(), curve.v_mpp_set());
    }
    if (starts(cmd, "CURV:EN50530:MPP")) {
        const Command c = parse_command(cmd);
        if (c.args.size() != 2) refuse(cmd);
        const double p = parse_real(c.args[0], refusal(cmd));
        const double v = parse_real(c.args[1], refusal(cmd));
        if (p <= 0 || v <= 0)
            throw CmdError(refusal(cmd + ": MPP power and voltage must be above 0"));
        auto guard = der->lock();
        auto* dc = physics::dc_of(*der);
        if (!dc) throw LabError("No dc thread in simulation");
        // Every curve is built before any port changes: a refused technology changes none.
        std::vector<std::shared_ptr<physics::PVCurve>> curves;
        for (const auto& port : dc->ports)
            curves.push_back(std::make_shared<physics::PVCurve>(
                conn.tech, p, v, port.iv_curve->get_curve()->tpv, 1000));
        for (std::size_t k = 0; k < dc->ports.size(); ++k) {
            auto& port = dc->ports[k];
            port.set_iv_curve(curves[k]);
            port.p_mpp = p;
            port.v_mpp = v;
            char line[200];
            std::snprintf(line, sizeof line,
                          "Configuring DC input %d with %s technology, Pmp = %0.3f, Vmp = %0.3f",
                          static_cast<int>(k + 1), conn.tech.c_str(), p, v);
            lab_.dlog(line);
            port.find_operating_pt(dc->irradiance);
        }
        return std::nullopt;
    }
    if (starts(cmd, "SOUR:IRR?")) return num_text(irradiance.at(channel(cmd)));
    if (starts(cmd, "SOUR:IRR")) {
        const std::string bad = refusal(cmd + ": Invalid irradiance value");
        const auto blank = cmd.find(' ');
        const auto comma = cmd.find(',');
        if (blank == std::string::npos || comma == std::string::npos || comma < blank)
            throw CmdError(bad);
        const long long irr = parse_whole(cmd.substr(blank + 1, comma - blank - 1), bad);
        const std::size_t n = channel(cmd);
        irradiance[n] = Num::whole(static_cast<double>(irr));
        auto guard = der->lock();
        auto* dc = physics::dc_of(*der);
        if (!dc) throw LabError("No dc thread in simulation");
        dc->set_irradiance(static_cast<double>(irr));
        const double power = dc->ports[n - 1].find_operating_pt(dc->irradiance);
        char line[200];
        std::snprintf(line, sizeof line,
                      "Found new operating point for %0.1f W/m^2 irradiance. Power = %0.3f W "
                      "for DC Port %d.",
                      static_cast<double>(irr), power, static_cast<int>(n));
        lab_.dlog(line);
        return std::nullopt;
    }
    lab_.dlog("TerraSAS cmd not processed: " + cmd);
    return std::nullopt;
}

}  // namespace dash::dureza::lab
