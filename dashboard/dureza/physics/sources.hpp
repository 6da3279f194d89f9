#pragma once
// Grid and irradiance sources: a value lookup by column name, indexed by the simulated time of
// day. CSV profiles hold one data row per second of the day; constant sources hold fields that
// their owners (the website model, the lab emulators, the simulation) set directly.
//
// A parsed profile is an immutable `ProfileTable`, shared by every simulated device that reads
// the same file (`shared_profile`). Sources are safe to read from any thread; the constant
// sources' fields are atomics.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dash::dureza::physics {

/// Seconds from midnight of the simulated day (the simulation clock's `sec_into_day`).
using DayClock = std::function<std::int64_t()>;

inline constexpr double kIrradianceMax = 1500.0;  // W/m^2, upper bound of every source

/// Irradiance as the simulation uses it: clamped to [0, kIrradianceMax]; nullopt for a
/// non-finite value (the caller keeps its previous value).
std::optional<double> clamp_irradiance(double w_per_m2);

/// The data rows of one CSV profile, by column; a cell that is missing or not a number is NaN.
class ProfileTable {
public:
    /// Parses `text`: the first line is skipped, the second (header) is replaced by `columns`,
    /// every further non-blank line is one row. Never fails: bad cells become NaN.
    ProfileTable(std::string_view text, std::vector<std::string> columns);

    const std::vector<std::string>& columns() const { return columns_; }
    std::size_t rows() const { return rows_; }
    /// Column index by name, or nullopt.
    std::optional<std::size_t> column(std::string_view name) const;
    /// Cell value; NaN when missing or not a number. `row` < rows(), `col` < columns().size().
    double cell(std::size_t row, std::size_t col) const {
        return cells_[row * columns_.size() + col];
    }

private:
    std::vector<std::string> columns_;
    std::size_t rows_ = 0;
    std::vector<double> cells_;
};

/// Failure to open or read a profile file.
class ProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The parsed table of `path`, read once per process and shared by all callers with the same
/// path and columns. @throws ProfileError when the file cannot be opened.
std::shared_ptr<const ProfileTable> shared_profile(const std::filesystem::path& path,
                                                   const std::vector<std::string>& columns);

/// Folder of "ac_data.csv" and "irradiance.csv": the setting KOVADASH_SIM_PROFILES_DIR (an
/// environment variable) when set; else the program folder when it holds "ac_data.csv"; else
/// the build tree's generated folder.
std::filesystem::path profiles_dir();

inline constexpr std::string_view kAcProfileFile = "ac_data.csv";
inline constexpr std::string_view kIrrProfileFile = "irradiance.csv";

/// Base of every source: a lookup that yields nothing.
class TimeSeries {
public:
    virtual ~TimeSeries() = default;
    virtual std::optional<double> value(std::string_view name) const { return std::nullopt; }
};

/// One CSV profile: the row is (seconds into the day) modulo the row count, chosen at every
/// lookup. A table without rows, a missing column or a bad cell yields nothing.
class CsvSource : public TimeSeries {
public:
    CsvSource(DayClock clock, std::shared_ptr<const ProfileTable> table);
    std::optional<double> value(std::string_view name) const override;
    /// The current row by column name; empty when the table has no rows.
    std::map<std::string, double> get() const;
    std::optional<std::size_t> current_row() const;
    const ProfileTable& table() const { return *table_; }

private:
    DayClock clock_;
    std::shared_ptr<const ProfileTable> table_;
};

class AcCsvSource : public CsvSource {
public:
    static const std::vector<std::string>& column_names();
    using CsvSource::CsvSource;
};

class IrrCsvSource : public CsvSource {
public:
    static const std::vector<std::string>& column_names();
    using CsvSource::CsvSource;
};

/// Constant grid: freq in Hz (60.0 at start), phase voltages in per unit (0.0 at start).
class AcConstSource : public TimeSeries {
public:
    std::atomic<double> freq{60.0};
    std::atomic<double> voltage_a{0.0}, voltage_b{0.0}, voltage_c{0.0};
    std::optional<double> value(std::string_view name) const override;
};

/// Constant irradiance in W/m^2 (0 at start); `set` clamps and refuses non-finite values.
class IrrConstSource : public TimeSeries {
public:
    std::optional<double> value(std::string_view name) const override;
    /// @returns false (nothing changed) for a non-finite value.
    bool set(double w_per_m2);
    double get() const { return irradiance_.load(); }

private:
    std::atomic<double> irradiance_{0.0};
};

}  // namespace dash::dureza::physics
