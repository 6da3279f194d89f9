#pragma once
// The one failure kind of the model library.
#include <stdexcept>
#include <string>

namespace korvane2 {

/// Raised for every library failure: a definition that cannot be found or is malformed, a value
/// that does not fit its point type, a path that names no point, a client read that failed.
class KorvaneError : public std::runtime_error {
public:
    explicit KorvaneError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace korvane2
