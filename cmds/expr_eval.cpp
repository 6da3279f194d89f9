#include "cmds/expr_eval.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cmds {

namespace {

// Recursive descent: expr := term (('+'|'-') term)*; term := unary (('*'|'/') unary)*;
// unary := ('+'|'-') unary | primary; primary := number | name | '(' expr ')'.
class Parser {
public:
    Parser(const std::string& text, const dash::Json& names) : s_(text), names_(names) {}

    dash::Json parse() {
        dash::Json v = expr();
        skip_ws();
        if (pos_ != s_.size()) throw ExprError("invalid syntax");
        return v;
    }

private:
    static constexpr int max_depth = 200;

    void skip_ws() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    bool take(char c) {
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    static double num(const dash::Json& v, char op) {
        if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
        if (v.is_number()) return v.get<double>();
        throw ExprError(std::string("unsupported operand type(s) for ") + op + ": " +
                        (v.is_string() ? "'str'" : v.is_null() ? "'NoneType'" : "'" + std::string(v.type_name()) + "'"));
    }
    dash::Json expr() {
        dash::Json left = term();
        for (;;) {
            if (take('+')) left = num(left, '+') + num(term(), '+');
            else if (take('-')) left = num(left, '-') - num(term(), '-');
            else return left;
        }
    }
    dash::Json term() {
        dash::Json left = unary();
        for (;;) {
            if (take('*')) {
                left = num(left, '*') * num(unary(), '*');
            } else if (take('/')) {
                const double l = num(left, '/');
                const double r = num(unary(), '/');
                if (r == 0.0) throw ExprError("division by zero");
                left = l / r;
            } else {
                return left;
            }
        }
    }
    dash::Json unary() {
        if (++depth_ > max_depth) throw ExprError("expression too deeply nested");
        dash::Json v;
        if (take('-')) v = -num(unary(), '-');
        else if (take('+')) v = num(unary(), '+');
        else v = primary();
        --depth_;
        return v;
    }
    dash::Json primary() {
        skip_ws();
        if (pos_ >= s_.size()) throw ExprError("invalid syntax");
        const char c = s_[pos_];
        if (c == '(') {
            ++pos_;
            dash::Json v = expr();
            if (!take(')')) throw ExprError("invalid syntax");
            return v;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return number();
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') return name();
        throw ExprError("invalid syntax");
    }
    dash::Json number() {
        const size_t start = pos_;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        }
        if (pos_ - start == 1 && s_[start] == '.') throw ExprError("invalid syntax");
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            size_t p = pos_ + 1;
            if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
            if (p >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[p])))
                throw ExprError("invalid syntax");
            while (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) ++p;
            pos_ = p;
        }
        if (pos_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
            throw ExprError("invalid syntax");
        const std::string lit = s_.substr(start, pos_ - start);
        return std::strtod(lit.c_str(), nullptr);
    }
    dash::Json name() {
        const size_t start = pos_;
        while (pos_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
            ++pos_;
        const std::string n = s_.substr(start, pos_ - start);
        if (!names_.is_object() || !names_.contains(n))
            throw ExprError("name '" + n + "' is not defined");
        return names_.at(n);
    }

    const std::string& s_;
    const dash::Json& names_;
    size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

dash::Json evaluate_expression(const std::string& expr, const dash::Json& names) {
    return Parser(expr, names).parse();
}

bool parse_real(const std::string& text, double& out) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    if (b == e) return false;
    const std::string t = text.substr(b, e - b);
    for (const char c : t)
        if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return false;  // no hex floats
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return false;
    out = v;
    return true;
}

double round_to(double v, int digits) {
    if (!std::isfinite(v)) return v;
    if (digits < 0 || digits > 300) return v;
    // printf rounds the exact binary value, ties to even, which is how the program rounds.
    const int n = std::snprintf(nullptr, 0, "%.*f", digits, v);
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(buf.data(), buf.size(), "%.*f", digits, v);
    return std::strtod(buf.c_str(), nullptr);
}

}  // namespace cmds
