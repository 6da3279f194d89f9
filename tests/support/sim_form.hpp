#pragma once
// The simulator page's form with every key, as the routes take it: one static three-phase
// device with Modbus on an ephemeral port and the websocket on, every other interface off.
// `changes` replaces keys of it.
#include "base/json_text.hpp"

namespace kovadash_test {

inline dash::Json sim_form(const dash::Json& changes = dash::Json::object()) {
    dash::Json form = {{"num_of_devices", "1"},       {"filename", "<<Using Default>>"},
                       {"static_sim", "yes"},         {"device_type", "PV-3Phase"},
                       {"mb_enable", "yes"},          {"mb_port", "0"},
                       {"mb_enc", "no"},              {"root-pem", "<<Using Default>>"},
                       {"cert-pem", "<<Using Default>>"}, {"key-pem", "<<Using Default>>"},
                       {"csip_enable", "no"},         {"csip_server_ip", "127.0.0.1"},
                       {"csip_server_port", "8443"},  {"csip_enc", "no"},
                       {"csip-root-pem", "<<Using Default>>"}, {"csip-cert-pem", "<<Using Default>>"},
                       {"csip-key-pem", "<<Using Default>>"}, {"dnp3_enable", "no"},
                       {"dnp3_outstation_addr", "1"}, {"dnp3_port", "20000"},
                       {"dnp3_remote_addr", "2"},     {"ws_enable", "yes"},
                       {"websocket_ip", "127.0.0.1"}, {"websocket_port", "0"},
                       {"ac_sim_enable", "no"},       {"dc_sim_enable", "no"},
                       {"pv_sim_enable", "no"},       {"das_sim_enable", "no"}};
    for (const auto& [k, v] : changes.items()) form[k] = v;
    return form;
}

}  // namespace kovadash_test
