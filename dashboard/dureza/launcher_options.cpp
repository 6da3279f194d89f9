// The launcher's option table and its command-line parser.
#include <CLI/CLI.hpp>
#include <cstring>

#include "dashboard/dureza/launcher.hpp"

namespace dash::dureza {
namespace {

// Reads "True"/"False" (and the other spellings CLI11 knows) into a flag.
CLI::Option* add_flag_value(CLI::App& app, const std::string& names, bool& field,
                            const char* help) {
    return app.add_option(names, field, help)->default_val(field ? "true" : "false");
}

std::string names_of(const OptionSpec& o) {
    std::string s = o.short_name;
    // CLI11 takes one-letter short names only; longer ones are rewritten before parsing.
    return std::strlen(o.short_name) == 2 ? s + "," + o.long_name : std::string(o.long_name);
}

const OptionSpec& row_of(const char* long_name) {
    for (const auto& o : option_table())
        if (std::strcmp(o.long_name, long_name) == 0) return o;
    throw std::logic_error(long_name);
}

}  // namespace

const std::vector<OptionSpec>& option_table() {
    static const std::vector<OptionSpec> table{
        {"-f", "--filename", "JSON file name"},
        {"-s", "--static", "Run the simulator with fixed communication interface data"},
        {"-d", "--device_type", "Device Type: `PV` or `Batt`"},
        {"-N", "--num_of_devices",
         "Number of simulated devices that will be created. Ports will be incremented by 1 for "
         "all subsequent devices."},
        {"-mb", "--mb_enable", "Create DER Modbus Server"},
        {"-p", "--mb_port", "Modbus Server Port"},
        {"-e", "--mb_enc", "Encrypt Modbus?"},
        {"-mbc", "--mb_cert", "Modbus Client Cert File"},
        {"-mbk", "--mb_key", "Modbus Client Cert File"},
        {"-mbr", "--mb_root_cert", "Modbus Client Cert File"},
        {"-csip_enable", "--csip_client_enable", "Create IEEE 20203.5 Client"},
        {"-csip_serv", "--csip_server_ip", "IEEE 2030.5 Server IP"},
        {"-csip_port", "--csip_server_port", "IEEE 2030.5 Server Port"},
        {"-ce", "--csip_enc", "Encrypt IEEE 2030.5?"},
        {"-cc", "--csip_cert", "IEEE 2030.5 Client Cert File"},
        {"-ck", "--csip_key", "IEEE 2030.5 Client Key File"},
        {"-cr", "--csip_root_cert", "IEEE 2030.5 CA Cert File"},
        {"-d3", "--dnp3_enable", "Create DNP3 Outstation"},
        {"-d3p", "--dnp3_port", "DNP3 Outstation Port"},
        {"-d3o", "--dnp3_outstation_addr", "DNP3 Outstation Address"},
        {"-d3m", "--dnp3_remote_addr", "DNP3 Remote (Master) Address"},
        {"-ws", "--websocket_enable", "Enable Websocket for Visualization"},
        {"-ws_port", "--websocket_port", "Websocket Visualization Port"},
        {"-ws_ip", "--websocket_ip", "Websocket Visualization IP Address"},
        {"-m_c_p", "--mon_ctl_web_port", "Monitoring and Control Website Port"},
    };
    return table;
}

void add_options(CLI::App& app, Args& a) {
    auto opt = [&](const char* long_name, auto& field) {
        const OptionSpec& o = row_of(long_name);
        return app.add_option(names_of(o), field, o.help)->capture_default_str();
    };
    auto flag = [&](const char* long_name, bool& field) {
        const OptionSpec& o = row_of(long_name);
        return add_flag_value(app, names_of(o), field, o.help);
    };
    opt("--filename", a.filename);
    flag("--static", a.static_sim);
    opt("--device_type", a.device_type);
    opt("--num_of_devices", a.num_of_devices)->check(CLI::Range(1, 10000));
    flag("--mb_enable", a.mb_enable);
    opt("--mb_port", a.mb_port)->check(CLI::Range(0, 65535));
    flag("--mb_enc", a.mb_enc);
    opt("--mb_cert", a.mb_cert);
    opt("--mb_key", a.mb_key);
    opt("--mb_root_cert", a.mb_root_cert);
    flag("--csip_client_enable", a.csip_client_enable);
    opt("--csip_server_ip", a.csip_server_ip);
    opt("--csip_server_port", a.csip_server_port)->check(CLI::Range(0, 65535));
    flag("--csip_enc", a.csip_enc);
    opt("--csip_cert", a.csip_cert);
    opt("--csip_key", a.csip_key);
    opt("--csip_root_cert", a.csip_root_cert);
    flag("--dnp3_enable", a.dnp3_enable);
    opt("--dnp3_port", a.dnp3_port);
    opt("--dnp3_outstation_addr", a.dnp3_outstation_addr);
    opt("--dnp3_remote_addr", a.dnp3_remote_addr);
    flag("--websocket_enable", a.websocket_enable);
    opt("--websocket_port", a.websocket_port)->check(CLI::Range(0, 65535));
    opt("--websocket_ip", a.websocket_ip);
    opt("--mon_ctl_web_port", a.mon_ctl_web_port)->check(CLI::Range(0, 65535));
    app.add_option("--mb_bind_addr", a.mb_bind_addr, "Address the Modbus servers listen on")
        ->capture_default_str();
    std::string aliases = "Short forms:";
    for (const auto& o : option_table())
        if (std::strlen(o.short_name) > 2)
            aliases += std::string(" ") + o.short_name + " = " + o.long_name + ";";
    app.footer(aliases);
}

std::optional<int> parse_args(int argc, const char* const* argv, Args& args, bool ignore_unknown) {
    // Rewrite "-mb x" / "-mb=x" into "--mb_enable x" / "--mb_enable=x".
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        for (const auto& o : option_table()) {
            std::string s = o.short_name;
            if (s.size() <= 2) continue;
            if (w == s)
                w = o.long_name;
            else if (w.starts_with(s + "="))
                w = o.long_name + w.substr(s.size());
        }
        words.push_back(std::move(w));
    }
    std::reverse(words.begin(), words.end());  // CLI11 takes the vector back to front
    CLI::App app("DER simulator", argc > 0 ? argv[0] : "dureza_sim");
    add_options(app, args);
    app.allow_extras(ignore_unknown);
    try {
        app.parse(words);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return std::nullopt;
}

}  // namespace dash::dureza
