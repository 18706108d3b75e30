/*
 * Turns a YAML value tree into JSON text with two spaces of indent per level, appending to a
 * string the caller owns. The tree is walked recursively, and strings and floating-point numbers
 * go through helpers of their own. A value that JSON cannot express makes the walk return false at
 * once, and that result passes up through each level. The output then holds a partial text, so
 * callers must check the result before using it.
 */
#include "workspace_ops/workspace_bootstrap/json_emit.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "yaml/decode.hpp"

namespace qov_core::workspace_ops::workspace_bootstrap {

namespace {

void indent(std::size_t depth, std::string& out) { out.append(2 * depth, ' '); }

// The shortest digits that read back as the same double, written without an exponent, and
// without a fractional part when the value is integral (JSON readers that type numbers would
// otherwise see 1e21 or 1.0 where the file had a plain number).
bool push_float(double value, std::string& out) {
    // JSON has no form for infinity or NaN, so the whole emit fails instead of writing a
    // substitute.
    if (!std::isfinite(value)) return false;
    char buffer[64];
    // Without a precision argument, to_chars picks the shortest digits that still read back as the
    // same double.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (written.ec != std::errc()) return false;
    const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));

    // "[-]d[.ddd]e(+|-)xx": the significant digits and the power of ten of the first one.
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) mantissa.remove_prefix(1);
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exponent_text = text.substr(e + 1);
    // from_chars accepts a minus sign but no plus sign; with the plus left in, the exponent would
    // stay 0.
    if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    if (negative) out.push_back('-');
    // 12.5 is written as "1.25e+01", which gives digits "125", point 2 and count 3, so the last
    // branch splits them into "12.5". 0.00125 has point -2 and becomes "0." + "00" + "125". 1e21
    // has point 22 and count 1, so 21 zeros follow the "1".
    const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
    const long count = static_cast<long>(digits.size());
    if (point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else if (point >= count) {
        out.append(digits);
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return true;
}

}  // namespace

void push_json_string(std::string_view text, std::string& out) {
    out.push_back('"');
    // Byte by byte: every byte of a multi-byte UTF-8 sequence is 0x80 or above and is copied.
    for (const char c : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative, pass
        // the test below 0x20 and be escaped instead of copied.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                if (byte < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(byte));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// The caller has already indented the line the value starts on; `depth` only places the nested
// lines and the closing bracket. At depth 0 entries get two spaces and the closing bracket none.
// Entries keep their order in the tree.
bool push_json(const yaml::Value& value, std::size_t depth, std::string& out) {
    using Kind = yaml::Value::Kind;
    switch (value.kind()) {
        case Kind::Null: out.append("null"); return true;
        case Kind::Bool: out.append(*value.get_if<bool>() ? "true" : "false"); return true;
        case Kind::Unsigned: out.append(fmt::format("{}", *value.get_if<std::uint64_t>())); return true;
        case Kind::Negative: out.append(fmt::format("{}", *value.get_if<std::int64_t>())); return true;
        case Kind::Float: return push_float(*value.get_if<double>(), out);
        case Kind::String: push_json_string(*value.get_if<std::string>(), out); return true;
        case Kind::Sequence: {
            const yaml::Sequence& items = *value.get_if<yaml::Sequence>();
            if (items.empty()) {
                out.append("[]");
                return true;
            }
            out.append("[\n");
            for (std::size_t i = 0; i < items.size(); ++i) {
                indent(depth + 1, out);
                if (!push_json(items[i], depth + 1, out)) return false;
                out.append(i + 1 < items.size() ? ",\n" : "\n");
            }
            indent(depth, out);
            out.push_back(']');
            return true;
        }
        case Kind::Mapping: {
            const yaml::Mapping& map = *value.get_if<yaml::Mapping>();
            if (map.empty()) {
                out.append("{}");
                return true;
            }
            out.append("{\n");
            for (std::size_t i = 0; i < map.entries.size(); ++i) {
                const auto& [key, item] = map.entries[i];
                const std::string* text = yaml::untagged(key).get_if<std::string>();
                // JSON keys must be strings, so a key such as a number or null is refused, not
                // converted to text.
                if (text == nullptr) return false;
                indent(depth + 1, out);
                push_json_string(*text, out);
                out.append(": ");
                if (!push_json(item, depth + 1, out)) return false;
                out.append(i + 1 < map.entries.size() ? ",\n" : "\n");
            }
            indent(depth, out);
            out.push_back('}');
            return true;
        }
        // JSON cannot carry a tag, and dropping it would change the value without notice.
        case Kind::Tagged: return false;
    }
    return false;
}

}  // namespace qov_core::workspace_ops::workspace_bootstrap
