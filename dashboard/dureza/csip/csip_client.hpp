#pragma once
// The IEEE 2030.5 client of a simulated DER: the client-side DER of the IEEE 2030.5 code, fed by
// the DER's AC simulation (measurements, the constant power factor) or, in a static run, by its
// model 701, and logging into the simulator log under module "CSIP".
#include <chrono>
#include <string>

#include "dashboard/dureza/durezax/csip.hpp"

namespace dash::dureza::csip {

struct CsipSettings {
    /// The program's "cert" folder with the default client certificate, key and root.
    std::string cert_dir;  ///< empty: <program folder>/cert
    std::chrono::milliseconds poll_period{10000};
    std::chrono::milliseconds post_period{5000};
    std::chrono::milliseconds timeout{10000};
};

/// The factory the launcher hands each DER (reads the DER's run parameters: csip_server_ip,
/// csip_server_port, csip_enc, csip_cert, csip_key, csip_root_cert).
CsipFactory client_factory(CsipSettings settings = {});

}  // namespace dash::dureza::csip
