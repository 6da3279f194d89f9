#pragma once
// `Args`: the parameter record of one simulator run, one field per launcher option, each
// with the option's default (the launcher's option table lives in dashboard/dureza/launcher).
#include <string>

namespace dash::dureza {

struct Args {
    std::string filename;                   ///< -f: device configuration file; empty: built-in
    bool static_sim = true;                 ///< -s: fixed interface data, no AC/DC simulation
    std::string device_type = "PV-3Phase";  ///< -d: "PV", "PV-3Phase", "PV-2Phase", "PV-1Phase"
    int num_of_devices = 1;                 ///< -N
    bool mb_enable = true;                  ///< -mb
    int mb_port = 8502;                     ///< -p: first device's Modbus/TCP port
    bool mb_enc = false;                    ///< -e (carried; no server encrypts)
    std::string mb_cert = "mb_cert.pem";
    std::string mb_key = "mb_key.pem";
    std::string mb_root_cert = "root.pem";
    bool csip_client_enable = true;  ///< -csip_enable
    std::string csip_server_ip = "127.0.0.1";
    int csip_server_port = 8443;
    bool csip_enc = true;
    std::string csip_cert = "cert.pem";
    std::string csip_key = "key.pem";
    std::string csip_root_cert = "root.pem";
    bool dnp3_enable = false;  ///< -d3 (carried; no outstation is built)
    int dnp3_port = 1234;
    int dnp3_outstation_addr = 1234;
    int dnp3_remote_addr = 4567;
    bool websocket_enable = true;  ///< -ws
    int websocket_port = 8999;
    std::string websocket_ip = "127.0.0.1";
    int mon_ctl_web_port = 8111;

    /// Address the Modbus/TCP servers bind; all interfaces by default.
    std::string mb_bind_addr = "0.0.0.0";
};

}  // namespace dash::dureza
