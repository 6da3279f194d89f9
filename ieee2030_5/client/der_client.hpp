#pragma once
// The client-side DER: an IEEE 1547 DER over IEEE 2030.5 for one simulated DER. Construction
// discovers the server ("/dcap", its EndDevice list) and runs the first polling and posting
// cycles; later cycles run on the DER's own timer threads until stop():
//   polling (every `poll_period`): its own EndDevice by SFDI and LFDI -> Registration ->
//     FunctionSetAssignments -> DER programs by primacy (the priority list is rebuilt each
//     cycle) -> the default control's fixed power factor, handed to the simulation;
//   posting (every `post_period`): the readings as one MirrorUsagePointList.
// Each cycle arms its successor first, so a failed cycle does not end the repetition.
//
// Thread safety: cycles of one kind run one at a time (a strand each); the two kinds share the
// REST client, which serialises its exchanges. stop() may be called from any thread but a
// cycle's own; it ends the exchange in flight and returns once no cycle runs.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json_text.hpp"
#include "ieee2030_5/client/client_log.hpp"
#include "ieee2030_5/client/der1547.hpp"
#include "ieee2030_5/client/rest_client.hpp"

namespace ieee2030_5::client {

/// Default certificate files in the program's "cert" folder.
inline constexpr const char* DEFAULT_CLIENT_CERT = "prb-cli_mca-mica-dev_1400-13-1-1_der_sim_001.pem";
inline constexpr const char* DEFAULT_CLIENT_KEY = "prb-key_dev_1400-13-1-1_der_sim_001.pem";
inline constexpr const char* DEFAULT_ROOT_CERT = "prb-root.pem";
inline constexpr const char* DCAP_PATH = "/dcap";
inline constexpr std::chrono::milliseconds POLL_PERIOD{10000};
inline constexpr std::chrono::milliseconds POST_PERIOD{5000};
/// The fixed fields of the posted mirror usage point.
inline constexpr const char* MUP_MRID = "00005B4EB2130000006E00009182";
inline constexpr int MUP_POST_RATE = 40;

/// What the client-side DER needs of its simulated DER. Implementations are thread safe.
class DerSimulation {
public:
    struct Measurements {
        double a = 0, llv = 0, hz = 0, w = 0, var = 0, tot_wh_abs = 0, tot_varh_abs = 0;
    };
    virtual ~DerSimulation() = default;
    /// The AC simulation's measurements; nullopt when there is none (a static simulation).
    virtual std::optional<Measurements> ac_measurements() = 0;
    /// The same from the device's model 701. @throws std::exception when a value is missing
    virtual Measurements static_measurements() = 0;
    /// The configured constant power factor (injection when enabled, else absorption);
    /// nullopt without an AC simulation or its settings.
    virtual std::optional<double> power_factor() = 0;
    /// Applies {"inj": …, "abs": …}. @throws std::exception without an AC simulation
    virtual void set_const_pf(const dash::Json& const_pf) = 0;
    /// Hands a function's parameters to the simulation's entry point `entry` ("set_qv", ...);
    /// `element_present` false: only the enable key counts.
    /// @throws std::exception without an AC simulation or when the simulation refuses
    virtual void apply(const std::string& entry, const dash::Json& params, bool element_present) {
        (void)params;
        (void)element_present;
        throw std::runtime_error("The simulation has no entry point " + entry);
    }
};

struct DerClientOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 8443;
    bool unencrypted = false;
    /// Configured files; a path naming no file falls back to the default in `cert_dir`.
    std::string csip_cert, csip_key, csip_root_cert;
    std::string cert_dir;  ///< the program's "cert" folder
    std::string default_cert = DEFAULT_CLIENT_CERT;
    std::string default_key = DEFAULT_CLIENT_KEY;
    std::string default_root = DEFAULT_ROOT_CERT;
    std::chrono::milliseconds poll_period = POLL_PERIOD;
    std::chrono::milliseconds post_period = POST_PERIOD;
    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
    /// Called once the REST client exists, with a call that aborts its exchange in flight (and
    /// refuses later ones): lets the owner end a construction that waits on a silent server.
    /// The call is valid while the DerClient lives.
    std::function<void(std::function<void()>)> on_abortable;
};

class DerClient : public DER1547 {
public:
    /// Discovers the server and runs the first polling and posting cycles.
    /// @throws ClientError when the REST client cannot be made (a certificate file)
    DerClient(DerSimulation& der, DerClientOptions options, ClientLog& logger);
    ~DerClient() override;

    /// Ends both cycles for good; idempotent.
    void stop();

    /// One polling cycle; the default control found, or nullptr.
    std::shared_ptr<Element> get_resources();
    /// const_pf from a default control's DERControlBase, applied to the simulation.
    /// @throws std::exception without a DERControlBase or when the simulation refuses
    dash::Json get_const_pf(const Element& dderc);
    /// One posting cycle.
    void set_resources();
    /// The posted body's dictionary form.
    dash::Json mup_body() const;
    /// Read-back of the mirror usage point list: description -> first reading's value.
    /// @throws std::exception as the read fails
    dash::Json get_mup();
    /// The port probe; returns server_alive.
    int check_socket();
    void set_server_alive(int alive);
    int server_alive() const;

    const DeviceIdentity& identity() const;
    /// The REST client settings in use (the certificate files chosen).
    const ClientOptions& client_options() const;
    DerSimulation& simulation();
    ClientLog& log();
    /// Runs `fn` once after `delay` on the DER's timer threads, unless stop() comes first.
    void schedule(std::chrono::milliseconds delay, std::function<void()> fn);
    bool polling() const;  ///< false once polling has ended
    Client& rest_client();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

/// const_pf of a DERControlBase (its opModFixedPFInjectW and opModFixedPFAbsorbW).
dash::Json const_pf_of(const Element& der_control_base);

}  // namespace ieee2030_5::client
