#pragma once
// The certification tables that parameterise the shared checks, keyed by model id, and the
// resolver of their point paths ("Crv[0].Pt[1].V": names joined by ".", "[i]" picks entry i,
// from 0, of a repeating group).
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane2/group.hpp"

namespace cert {

/// One row of READONLY: the value written into the writable curve and the value attempted on
/// the read-only one (engineering values), by path relative to one curve.
struct ReadonlyRow {
    std::string path;
    double written;
    double attempted;
};

/// Inclusive exponent bounds of a scale-factor point; nullopt is open.
struct SfBound {
    std::optional<int> min;
    std::optional<int> max;
};

/// Engineering values just outside a point's range; nullopt is not tried.
struct RejectionRange {
    std::optional<double> min;
    std::optional<double> max;
};

const std::map<int, std::vector<ReadonlyRow>>& READONLY();
const std::map<int, std::vector<std::string>>& MANDATORY_POINTS();
const std::map<int, std::map<std::string, SfBound>>& SF_REQS();
const std::map<int, std::map<std::string, RejectionRange>>& REJECTION_RANGES();

/// A path that does not resolve; the text says which step failed.
class PathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Resolves a zero-indexed path against a model or group. @throws PathError.
korvane2::Point& resolve_path(const korvane2::Group& root, const std::string& path);
/// The group a path prefix names ("Crv[1]", "Crv[0].MustTrip"). @throws PathError.
korvane2::Group& resolve_group(const korvane2::Group& root, const std::string& path);

}  // namespace cert
