#pragma once
// `DUREza`: one simulated PV inverter. It holds the device's Korvane model store, built from a
// device configuration record, lays it out as a Modbus register image from 40000, hangs the
// write handlers on the control points, owns the clock, the reversion-timer slots and (in a
// dynamic run) the DC and AC simulations.
//
// Locking: one recursive lock per DER (lock()) guards the model store, the handlers' state,
// the timer slots and the simulations' settings. The Modbus server, the timers, the simulation
// threads and the websocket take it around every access; hooks and handlers run with it held
// and may assign points again (re-entry). Code holding it never waits on another thread or
// event loop.
#include <array>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/json_text.hpp"
#include "dashboard/dureza/durezax/args.hpp"
#include "dashboard/dureza/durezax/csip.hpp"
#include "dashboard/dureza/durezax/der_clock.hpp"
#include "dashboard/dureza/durezax/modbus_map.hpp"
#include "dashboard/dureza/durezax/random_source.hpp"
#include "dashboard/dureza/durezax/scheduler.hpp"
#include "dashboard/dureza/durezax/sim_log.hpp"
#include "dashboard/dureza/durezax/simulation.hpp"
#include "korvane2/device.hpp"

namespace dash::dureza {

class Timer;

/// The DER core's failure kind.
class DERError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Adoption results written into AdptCrvRslt and AdptCtlRslt.
inline constexpr int IN_PROGRESS = 0;
inline constexpr int COMPLETED = 1;
inline constexpr int FAILED = 2;

/// One flag for the whole process, shared by all simulated DERs: lets the curve handlers' own
/// restoring write through.
extern std::atomic<bool> reverted_read_only;

/// What a write handler decided about the value just stored in its point.
enum class WriteOutcome {
    accepted,  ///< the value stays (also after the handler logged and rolled it back itself)
    refused,   ///< the value is refused: the point gets its previous raw value back (no hook
               ///< runs for the restore) and the Modbus write that stored it fails
};

/// A write handler: runs after a new value was stored in `point` (of `model`), with the DER's
/// lock held. `previous` is the point's raw value before this assignment. A failure it throws
/// is caught and logged by the DER, and the stored value stays (accepted).
using WriteHandler = std::function<WriteOutcome(DUREza& der, korvane2::Model& model,
                                                korvane2::Point& point, const Json& previous)>;

/// The reversion-timer slots, one per reverting function.
enum class RvrtSlot {
    w_max,
    watt_set,
    var_set,
    pf_w_inj,
    pf_w_abs,
    volt_var,
    volt_watt,
    watt_var,
    freq_droop,
};
inline constexpr std::size_t RVRT_SLOT_COUNT = 9;

/// Everything a DER is built from.
struct DerOptions {
    int sid = 1;
    int addr = korvane2::DEFAULT_BASE_ADDR;
    /// The device configuration record (left unchanged).
    Json data_dict;
    bool ac_sim = true;
    bool dc_sim = true;
    std::string start_time = "09:50:00";
    /// The shared simulator log; the DER's own lines go through a ModbusLogger on it.
    Logger* logger = nullptr;  ///< null: the process-wide logger()
    bool visual = false;
    Args args;
    /// The device's scheduler (timers run on it). Null: the DER makes a ManualScheduler,
    /// which runs nothing until advanced (for tests that need no timers).
    std::shared_ptr<Scheduler> scheduler;
    const TimeSource* time = nullptr;  ///< null: the scheduler's clock
    RandomSource* random = nullptr;    ///< null: system_random()
    /// Builds the dynamic simulation; required when ac_sim or dc_sim is set.
    SimulationFactory simulations;
    /// Builds the IEEE 2030.5 client when the run enables it; without one the DER logs that
    /// its client is not available.
    CsipFactory csip_client;
    /// Time from the client's construction to its one probe of the server's port.
    std::chrono::milliseconds csip_watchdog_delay{std::chrono::seconds(5)};
};

class DUREza {
public:
    /// Builds the DER (construction steps of the simulated DER, in order).
    /// @throws DERError (dynamic run without a factory, missing model 714), ConfigError
    ///         (dureza/durezax/config.hpp), korvane2::KorvaneError.
    explicit DUREza(DerOptions options);
    ~DUREza();
    DUREza(const DUREza&) = delete;
    DUREza& operator=(const DUREza&) = delete;

    int sid() const { return sid_; }
    int addr() const { return addr_; }
    bool visual() const { return visual_; }
    const Args& args() const { return args_; }
    bool is_static() const { return !ac_sim_ && !dc_sim_; }

    /// False while the constructor runs; the launcher clears it when it stops the device.
    std::atomic<bool> running{false};

    /// The model store; null when Modbus is disabled for the run.
    korvane2::Device* device() const { return device_.get(); }
    /// The register image; null when Modbus is disabled.
    ModbusMap* modbus_map() const { return modbus_map_.get(); }
    /// The image for the registry: shares ownership of this DER (so a request that found it
    /// keeps the DER alive). Null when Modbus is disabled. Requires the DER to be owned by a
    /// shared_ptr (see make_der).
    std::shared_ptr<ModbusMap> shared_map();

    /// The DER's own lines: device sid, module "Modbus".
    Logger& logger() { return *logger_; }
    /// The shared simulator log.
    Logger& shared_logger() { return *shared_logger_; }

    DERClock& clock() { return *clock_; }
    Scheduler& scheduler() { return *scheduler_; }
    const TimeSource& time() const { return *time_; }
    RandomSource& random() { return *random_; }

    Simulation* dc() const { return sims_.dc.get(); }
    Simulation* ac() const { return sims_.ac.get(); }
    /// Model 30004 of a dynamic store, or null.
    korvane2::Model* der_controls() const { return der_controls_; }

    /// The device's lock (recursive). Hold it around every access to the store.
    std::unique_lock<std::recursive_mutex> lock() const {
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }
    std::recursive_mutex& mutex() const { return mutex_; }

    /// The timer slot of one reverting function (absent or the running timer). Lock held.
    std::shared_ptr<Timer>& timer_slot(RvrtSlot slot) {
        return timers_[static_cast<std::size_t>(slot)];
    }
    /// Cancels every running reversion timer (on stop). Lock taken.
    void cancel_timers();

    /// Saved copies of curve or control 1 by model id (705, 706, 711, 712). Lock held.
    std::map<int, Json> reversion_curves;

    /// Hangs `handler` on `point` (replacing any earlier one); the DER's dispatcher becomes the
    /// point's write hook. Lock held.
    void set_write_handler(korvane2::Point& point, WriteHandler handler);
    /// The refusal noted by the last refused handler since the last call, and clears it.
    std::optional<std::string> take_refusal();

    /// The first instance of `model_id` in the store, or null after logging
    /// "%s error getting model %s from device" (level "E").
    korvane2::Model* der_model(int model_id, std::string_view cxt_str = "Modbus map");

    // The IEEE 2030.5 client (see csip.hpp), in the order the launcher stops it.
    /// Cancels the pending probe of the server (and aborts a construction in progress).
    /// @returns whether there was a probe timer (a start thread) to cancel.
    bool cancel_csip_watchdog();
    /// Joins "start_csip_thread". @returns whether there was one.
    bool join_csip_start();
    /// Stops the client's polling and posting. @returns whether there was a client.
    bool stop_csip_client();
    /// The client once built (null before, without one, or when it failed to build).
    std::shared_ptr<CsipClient> csip_client() const;

private:
    void build_store(const Json& data_dict);
    void build_register_image();
    void register_write_handlers();
    void install_clock_hooks();
    void build_simulations(const DerOptions& options);
    void on_point_written(korvane2::Point& point, korvane2::Model& model);

    int sid_;
    int addr_;
    bool ac_sim_;
    bool dc_sim_;
    bool visual_;
    Args args_;
    Logger* shared_logger_;
    std::unique_ptr<ModbusLogger> logger_;
    std::shared_ptr<Scheduler> scheduler_;
    const TimeSource* time_;
    RandomSource* random_;
    std::unique_ptr<DERClock> clock_;
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<korvane2::Device> device_;
    std::unique_ptr<ModbusMap> modbus_map_;
    korvane2::Model* der_controls_ = nullptr;
    Simulations sims_;
    std::array<std::shared_ptr<Timer>, RVRT_SLOT_COUNT> timers_;
    struct HandlerEntry {
        WriteHandler handler;
        Json accepted;  // the raw value the handler last accepted
    };
    std::map<korvane2::Point*, HandlerEntry> handlers_;
    std::optional<std::string> refusal_;
    std::weak_ptr<DUREza> self_;
    // IEEE 2030.5 client.
    void start_csip_thread_func(CsipFactory factory);
    std::chrono::milliseconds csip_watchdog_delay_;
    std::unique_ptr<CSIPLogger> csip_logger_;
    CsipAbort csip_abort_;
    std::thread start_csip_thread_;
    mutable std::mutex csip_mutex_;
    std::condition_variable csip_cv_;
    bool csip_cancelled_ = false;
    std::shared_ptr<CsipClient> csip_client_;
    friend std::shared_ptr<DUREza> make_der(DerOptions options);
};

/// Builds a DER owned by a shared_ptr (the form the launcher and the registry use).
std::shared_ptr<DUREza> make_der(DerOptions options);

/// `der_model` through a register image's owner: null (after logging why) when the
/// image has no owner, the owner has no store, or the store lacks the model.
korvane2::Model* der_model(ModbusMap* modbus_map, int model_id, std::string_view cxt_str,
                           Logger& logger);

/// Whether `value` fits an "enum16" point (at most the last symbol's value) or a
/// "bitfield16"/"bitfield32" point (below 2 ^ (last symbol's value + 1)); every other point
/// accepts it. Logs "Attempt made to write %s to point %s" (level "W") on refusal.
/// @throws DERError "Value is None in enum_bitfield_check" for a null value.
bool enum_bitfield_check(korvane2::Point& point, const Json& value, Logger& logger);

/// One family of write handlers: the installer hangs the handlers of one model.
struct HandlerFamily {
    int model_id;
    void (*install)(DUREza& der, korvane2::Model& model);
};
/// The handler families in the order the DER registers them (models 1, 702, 703, 704, 705,
/// 706, 707, 708, 709, 710, 711, 712); defined in write_handlers.cpp.
const std::vector<HandlerFamily>& write_handler_families();

}  // namespace dash::dureza
