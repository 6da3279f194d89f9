#pragma once
// Failures of the resource model. Callers catch `ModelError` and use only its message;
// the four kinds tell what went wrong where a test or a caller cares.
#include <stdexcept>
#include <string>

namespace ieee2030_5 {

enum class ErrorKind {
    value,     ///< a text or value its kind cannot convert, or a bound crossed
    type,      ///< a value of the wrong sort (text in an integer member, list for a single one)
    lookup,    ///< unknown class, member or element name
    document,  ///< a document that cannot be read: syntax, root, limits, DOCTYPE
};

class ModelError : public std::runtime_error {
public:
    ModelError(ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

struct ValueError : ModelError {
    explicit ValueError(const std::string& m) : ModelError(ErrorKind::value, m) {}
};
struct TypeError : ModelError {
    explicit TypeError(const std::string& m) : ModelError(ErrorKind::type, m) {}
};
struct LookupError : ModelError {
    explicit LookupError(const std::string& m) : ModelError(ErrorKind::lookup, m) {}
};
struct DocumentError : ModelError {
    explicit DocumentError(const std::string& m) : ModelError(ErrorKind::document, m) {}
};

}  // namespace ieee2030_5
