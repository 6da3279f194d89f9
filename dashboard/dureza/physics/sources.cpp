#include "dashboard/dureza/physics/sources.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "base/platform.hpp"

#ifndef KOVADASH_SIM_PROFILES_BUILD_DIR
#define KOVADASH_SIM_PROFILES_BUILD_DIR ""
#endif

namespace dash::dureza::physics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

double parse_number(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = kNaN;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(v))
        return kNaN;
    return v;
}

bool blank(std::string_view line) { return trim(line).empty(); }

}  // namespace

std::optional<double> clamp_irradiance(double w) {
    if (!std::isfinite(w)) return std::nullopt;
    return std::clamp(w, 0.0, kIrradianceMax);
}

ProfileTable::ProfileTable(std::string_view text, std::vector<std::string> columns)
    : columns_(std::move(columns)) {
    const std::size_t ncol = columns_.size();
    std::size_t line_no = 0;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line_no++ < 2) continue;  // a title line, then the header whose names we replace
        if (blank(line)) continue;
        std::size_t col = 0;
        std::size_t start = cells_.size();
        cells_.resize(start + ncol, kNaN);
        while (col < ncol) {
            auto comma = line.find(',');
            cells_[start + col++] = parse_number(line.substr(0, comma));
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
        ++rows_;
    }
}

std::optional<std::size_t> ProfileTable::column(std::string_view name) const {
    for (std::size_t k = 0; k < columns_.size(); ++k)
        if (columns_[k] == name) return k;
    return std::nullopt;
}

std::shared_ptr<const ProfileTable> shared_profile(const std::filesystem::path& path,
                                                   const std::vector<std::string>& columns) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::vector<std::string>>,
                    std::weak_ptr<const ProfileTable>>
        cache;
    const auto key = std::make_pair(path.lexically_normal().string(), columns);
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end())
        if (auto t = it->second.lock()) return t;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ProfileError("Unable to open profile " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw ProfileError("Unable to read profile " + path.string());
    auto table = std::make_shared<const ProfileTable>(ss.str(), columns);
    cache[key] = table;
    return table;
}

std::filesystem::path profiles_dir() {
    if (const char* env = std::getenv("KOVADASH_SIM_PROFILES_DIR"); env && *env) return env;
    std::error_code ec;
    auto prog = dash::platform::program_dir();
    if (std::filesystem::exists(prog / kAcProfileFile, ec)) return prog;
    std::filesystem::path build = KOVADASH_SIM_PROFILES_BUILD_DIR;
    if (!build.empty()) return build;
    return prog;
}

CsvSource::CsvSource(DayClock clock, std::shared_ptr<const ProfileTable> table)
    : clock_(std::move(clock)), table_(std::move(table)) {}

std::optional<std::size_t> CsvSource::current_row() const {
    if (!table_ || table_->rows() == 0) return std::nullopt;
    const auto n = static_cast<std::int64_t>(table_->rows());
    std::int64_t s = clock_ ? clock_() : 0;
    return static_cast<std::size_t>(((s % n) + n) % n);
}

std::optional<double> CsvSource::value(std::string_view name) const {
    auto row = current_row();
    if (!row) return std::nullopt;
    auto col = table_->column(name);
    if (!col) return std::nullopt;
    double v = table_->cell(*row, *col);
    if (std::isnan(v)) return std::nullopt;
    return v;
}

std::map<std::string, double> CsvSource::get() const {
    std::map<std::string, double> out;
    auto row = current_row();
    if (!row) return out;
    for (std::size_t c = 0; c < table_->columns().size(); ++c)
        out[table_->columns()[c]] = table_->cell(*row, c);
    return out;
}

const std::vector<std::string>& AcCsvSource::column_names() {
    static const std::vector<std::string> names{"time", "freq", "voltage_a", "voltage_b",
                                                "voltage_c"};
    return names;
}

const std::vector<std::string>& IrrCsvSource::column_names() {
    static const std::vector<std::string> names{"time", "irradiance"};
    return names;
}

std::optional<double> AcConstSource::value(std::string_view name) const {
    if (name == "freq") return freq.load();
    if (name == "voltage_a") return voltage_a.load();
    if (name == "voltage_b") return voltage_b.load();
    if (name == "voltage_c") return voltage_c.load();
    return std::nullopt;
}

std::optional<double> IrrConstSource::value(std::string_view name) const {
    if (name == "irradiance") return irradiance_.load();
    return std::nullopt;
}

bool IrrConstSource::set(double w) {
    auto c = clamp_irradiance(w);
    if (!c) return false;
    irradiance_ = *c;
    return true;
}

}  // namespace dash::dureza::physics
