#include "yaml/scalar.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qov_core::yaml {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digit_value(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v >= 0 && v < base ? v : -1;
}

// The magnitude of a run of digits in a base, or nothing for an empty run, a foreign character
// or an overflow of 64 bits.
std::optional<std::uint64_t> magnitude(std::string_view digits, int base) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        const int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                    static_cast<std::uint64_t>(base)) {
            return std::nullopt;
        }
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return v;
}

int radix_of(std::string_view s) {
    if (s.starts_with("0x")) return 16;
    if (s.starts_with("0o")) return 8;
    if (s.starts_with("0b")) return 2;
    return 0;
}

std::optional<Value> negative(std::uint64_t m) {
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if (m > limit) return std::nullopt;
    if (m == 0) return Value(std::uint64_t{0});
    if (m == limit) return Value(std::numeric_limits<std::int64_t>::min());
    return Value(-static_cast<std::int64_t>(m));
}

bool one_of(std::string_view text, std::string_view a, std::string_view b, std::string_view c) {
    return text == a || text == b || text == c;
}

// Whether a decimal float text of the checked form (sign, digits, fraction, exponent) lies
// closer to zero than the smallest subnormal, as opposed to beyond the largest finite double.
// Both are "out of range" to from_chars, but only the first is a finite value.
bool below_smallest_subnormal(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    const std::size_t e = s.find_first_of("eE");
    const std::string_view mantissa = s.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = s.substr(e + 1);
        const bool minus = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        for (char c : digits) {
            // Far beyond any double either way; stop before the count itself overflows.
            if (exponent < 100000) exponent = exponent * 10 + (c - '0');
        }
        if (minus) exponent = -exponent;
    }
    // The power of ten of the first significant digit.
    const std::size_t point = mantissa.find('.');
    const std::size_t integer_digits = point == std::string_view::npos ? mantissa.size() : point;
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        if (mantissa[i] == '.' || mantissa[i] == '0') continue;
        const long long place = i < integer_digits ? static_cast<long long>(integer_digits - i) - 1
                                                   : -static_cast<long long>(i - integer_digits);
        return place + exponent < 0;
    }
    return true;  // all zeros never overflow
}

}  // namespace

bool is_null_word(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> parse_bool(std::string_view text) {
    if (one_of(text, "true", "True", "TRUE")) return true;
    if (one_of(text, "false", "False", "FALSE")) return false;
    return std::nullopt;
}

bool digits_but_not_number(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.size() < 2 || s[0] != '0') return false;
    for (char c : s.substr(1)) {
        if (!is_digit(c)) return false;
    }
    return true;
}

std::optional<Value> parse_integer(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text[0] == '-') {
        std::string_view rest = text.substr(1);
        if (const int base = radix_of(rest)) {
            rest.remove_prefix(2);
            if (rest.empty() || rest[0] == '+' || rest[0] == '-') return std::nullopt;
            const auto m = magnitude(rest, base);
            return m ? negative(*m) : std::nullopt;
        }
        if (digits_but_not_number(text)) return std::nullopt;
        const auto m = magnitude(rest, 10);
        return m ? negative(*m) : std::nullopt;
    }
    std::string_view s = text;
    if (s[0] == '+') s.remove_prefix(1);
    if (const int base = radix_of(s)) {
        s.remove_prefix(2);
        if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
        const auto m = magnitude(s, base);
        return m ? std::optional<Value>(Value(*m)) : std::nullopt;
    }
    if (digits_but_not_number(text)) return std::nullopt;
    const auto m = magnitude(s, 10);
    return m ? std::optional<Value>(Value(*m)) : std::nullopt;
}

std::optional<double> parse_float(std::string_view text) {
    std::string_view s = text;
    const bool plus = !s.empty() && s[0] == '+';
    if (plus) s.remove_prefix(1);
    if (one_of(s, ".inf", ".Inf", ".INF")) return std::numeric_limits<double>::infinity();
    if (one_of(s, ".nan", ".NaN", ".NAN")) return std::numeric_limits<double>::quiet_NaN();
    if (one_of(text, "-.inf", "-.Inf", "-.INF")) return -std::numeric_limits<double>::infinity();

    // Check the form ourselves: from_chars alone would also take "inf", "nan" and hex floats.
    std::size_t i = 0;
    if (!plus && i < s.size() && s[i] == '-') ++i;
    const std::size_t int_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    std::size_t digits = i - int_start;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t frac_start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        digits += i - frac_start;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t exp_start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == exp_start) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range && end == s.data() + s.size() && below_smallest_subnormal(s)) {
        // An underflow is a finite number: it rounds to zero of its sign.
        return s[0] == '-' ? -0.0 : 0.0;
    }
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

namespace {

// Every typed spelling starts with one of these: the null words with "~" or "n"/"N", the booleans
// with "t"/"T"/"f"/"F", the numbers with a sign, a digit or the "." of ".5" and ".inf". Most
// scalars of a record (ids, paths, commits, branch names) start elsewhere and are text at once.
bool may_be_typed(std::string_view text) {
    return text.empty() || std::string_view("~nNtTfF+-.0123456789").find(text[0]) != std::string_view::npos;
}

// The typed reading of an untagged plain scalar, or nothing when it is text.
std::optional<Value> typed_plain_scalar(std::string_view text) {
    if (!may_be_typed(text)) return std::nullopt;
    if (is_null_word(text)) return Value(Null{});
    if (const auto b = parse_bool(text)) return Value(*b);
    if (auto n = parse_integer(text)) return std::move(*n);
    if (digits_but_not_number(text)) return std::nullopt;
    if (const auto f = parse_float(text)) return Value(*f);
    return std::nullopt;
}

}  // namespace

Value type_plain_scalar(std::string_view text) {
    if (auto typed = typed_plain_scalar(text)) return std::move(*typed);
    return Value(text);
}

bool plain_scalar_is_typed(std::string_view text) { return typed_plain_scalar(text).has_value(); }

YamlResult<Value> take_scalar_value(std::string&& text, ScalarStyle style, std::string_view tag) {
    if (!tag.empty()) return scalar_value(text, style, tag);
    if (style == ScalarStyle::Plain) {
        if (auto typed = typed_plain_scalar(text)) return std::move(*typed);
    }
    return Value(std::move(text));
}

YamlResult<Value> scalar_value(std::string_view text, ScalarStyle style, std::string_view tag) {
    if (tag.empty()) return style == ScalarStyle::Plain ? type_plain_scalar(text) : Value(text);
    if (tag.starts_with(core_tag_prefix)) {
        const std::string_view suffix = tag.substr(core_tag_prefix.size());
        if (suffix == "int") {
            if (auto n = parse_integer(text)) return std::move(*n);
            return yaml_fail("invalid explicitly tagged integer");
        }
        if (suffix == "float") {
            if (const auto f = parse_float(text)) return Value(*f);
            return yaml_fail("invalid explicitly tagged float");
        }
        if (suffix == "bool") {
            if (const auto b = parse_bool(text)) return Value(*b);
            return yaml_fail("invalid explicitly tagged boolean");
        }
        if (suffix == "null") {
            if (!text.empty() && is_null_word(text)) return Value(Null{});
            return yaml_fail("invalid explicitly tagged null");
        }
        return Value(text);
    }
    auto inner = scalar_value(text, style, "");
    if (!inner) return inner;
    return Value::tagged(std::string(tag), std::move(*inner));
}

std::string float_text(double value) {
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
    std::string out = fmt::format("{}", value);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string number_text(const Value& number) {
    switch (number.kind()) {
        case Value::Kind::Unsigned: return fmt::format("{}", *number.get_if<std::uint64_t>());
        case Value::Kind::Negative: return fmt::format("{}", *number.get_if<std::int64_t>());
        case Value::Kind::Float: return float_text(*number.get_if<double>());
        default: return {};
    }
}

}  // namespace qov_core::yaml
