#pragma once
// `Lab`: the bridge between the lab-instrument emulators and the simulated DERs of one run.
// Reads come from the first DER (its AC and DC simulations); writes of grid values go to every
// DER. It also holds the power analyzer's 27 item slots.
//
// Thread safety: every call takes the lock of each DER it touches (the simulation threads run
// beside it); the item slots and the stored DC values are used from the emulators' one event
// loop only.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/dureza/durezax/sim_log.hpp"

namespace dash::dureza {

class DUREza;

namespace lab {

/// A value the `Lab` cannot give or take (no DER, no AC simulation, a phase the DER lacks).
class LabError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t ITEM_INDEX_COUNT_MAX = 27;
inline constexpr const char* THREE_PHASE_ANGLE = "240.0";
inline constexpr const char* SPLIT_PHASE_ANGLE = "180.0";
/// Grid voltage (V) and frequency (Hz) the DERs get when the AC grid simulator's output goes off.
inline constexpr double kOutputOffVoltage = 277.2;
inline constexpr double kNominalFrequency = 60.0;

/// Rounds to `places` decimals (half to even on the scaled value).
double round_to(double v, int places);
/// `v` rounded to 4 places in "%.3E" form.
std::string item_text(double v);

class Lab {
public:
    explicit Lab(Logger* logger = nullptr);

    /// Stores the run's DERs (device order); reads the first DER's voltage rating and logs
    /// "P: %s, Q: %s", or "No ac thread in simulation" without an AC simulation.
    void set_dureza(std::vector<std::shared_ptr<DUREza>> ders);
    const std::vector<std::shared_ptr<DUREza>>& dureza() const { return ders_; }
    /// The first DER, or null.
    DUREza* first() const { return ders_.empty() ? nullptr : ders_.front().get(); }

    /// `VNomRtg` of the first DER (V), as read by set_dureza.
    std::optional<double> vnom_rtg() const { return vnom_rtg_; }
    /// The nominal line-to-neutral voltage of the first DER's present phase layout (V).
    /// @throws LabError without an AC simulation or a rating.
    double vnom_ln() const;

    /// A value by name: "v1".."v3", "hz", "phases", "i1".."i3", "p1".."p3", "q1".."q3",
    /// "s1".."s3", "pf1".."pf3", "p", "q", "vdc", "pdc". @throws LabError.
    double get(std::string_view name) const;
    /// Writes "v1".."v3" (every DER's constant grid voltage of that phase), "hz" (every DER's
    /// constant grid frequency), "phases" (every DER's phase layout), or stores "vdc"/"pdc".
    /// @throws LabError for another name, a non-finite value or a DER without AC simulation.
    void set(std::string_view name, double value);
    /// Every DER back to the output-off grid: each phase at kOutputOffVoltage (or at the DER's
    /// own line-to-neutral nominal when that is not within 1 % of it) and kNominalFrequency.
    void set_output_off_grid();

    /// The DC values the DC source stored (nothing reads them back into the simulation).
    double stored_vdc() const { return stored_vdc_; }
    double stored_pdc() const { return stored_pdc_; }

    /// Refreshes every item that has a slot; an item that cannot be computed becomes 0 and is
    /// logged, the others are still refreshed.
    void update_items();
    /// The first `n` slots joined by ",".
    std::string get_items(std::size_t n) const;
    /// Assigns slot `index` (0-based) to `name`; the slot's earlier name is released.
    /// @throws LabError "Index out of range" for an index of 27 or more.
    void set_item(const std::string& name, std::size_t index);
    const std::array<std::string, ITEM_INDEX_COUNT_MAX>& items() const { return items_; }
    const std::map<std::string, std::size_t>& item_indices() const { return item_indices_; }

    /// A simulator-log line with module "Lab".
    void dlog(const std::string& text, std::string_view level = LOG_MSG_INFO) const;
    Logger& log() const { return *logger_; }

private:
    DUREza& first_or_throw() const;

    Logger* logger_;
    std::vector<std::shared_ptr<DUREza>> ders_;
    std::optional<double> vnom_rtg_;
    std::array<std::string, ITEM_INDEX_COUNT_MAX> items_;
    std::map<std::string, std::size_t> item_indices_;
    double stored_vdc_ = 0, stored_pdc_ = 0;
};

}  // namespace lab
}  // namespace dash::dureza
