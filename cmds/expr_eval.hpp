#pragma once
// The restricted arithmetic of parameter expressions: numbers (with exponents), names looked up
// in the run's global parameters, + - * /, unary signs and parentheses. Nothing else is
// evaluated; there are no calls, attributes or other operators.
#include <stdexcept>
#include <string>

#include "base/json_text.hpp"

namespace cmds {

/// An expression that cannot be evaluated; what() is the reason ("division by zero", ...).
class ExprError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Evaluates `expr` with the names of `names` (a map). A lone name yields its value as stored
/// (text stays text); arithmetic needs numbers (booleans count as 1 and 0).
/// @throws ExprError on a syntax error, an unknown name, a non-number operand or x / 0.
dash::Json evaluate_expression(const std::string& expr, const dash::Json& names);

/// Python-style conversion of a text to a real ("12.5", " 1e3 ", "inf"); false when it is none.
bool parse_real(const std::string& text, double& out);

/// `v` rounded to `digits` decimal places, to the nearest with ties to even on the exact value.
double round_to(double v, int digits);

}  // namespace cmds
