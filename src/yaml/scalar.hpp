#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "yaml/error.hpp"
#include "yaml/events.hpp"
#include "yaml/value.hpp"

namespace qov_core::yaml {

// How this system types scalars. Plain scalars follow a small fixed rule set rather than the
// YAML 1.1 habits of general readers: yes and no are texts, and a leading zero never makes an
// octal number. The writer quotes exactly the texts that these rules would type otherwise.

// "", "~", "null", "Null", "NULL".
bool is_null_word(std::string_view text);

// "true", "True", "TRUE", "false", "False", "FALSE"; no other spelling.
std::optional<bool> parse_bool(std::string_view text);

// Decimal, or "0x", "0o", "0b" followed by digits of that base, with one optional sign; an
// unsigned result up to 2^64-1, a negative one down to -2^63. Doubled signs are not accepted.
std::optional<Value> parse_integer(std::string_view text);

// ".inf", "-.inf", ".nan" in their three spellings, or a finite decimal float with an optional
// sign, fraction and exponent.
std::optional<double> parse_float(std::string_view text);

// After at most one sign, a "0" followed by one or more decimal digits and nothing else (012,
// -09): such a text is read as text, never as a number.
bool digits_but_not_number(std::string_view text);

// The value of an untagged plain scalar: null, boolean, integer, float or text.
Value type_plain_scalar(std::string_view text);

// Whether type_plain_scalar reads the text as anything but text, without making the value.
bool plain_scalar_is_typed(std::string_view text);

// The value of a scalar as its tag and style say: a core tag decides by its suffix; any other
// tag wraps the untagged reading in a Tagged value; a quoted or block scalar without a tag is
// its text. A core-tagged text that does not fit its tag fails.
YamlResult<Value> scalar_value(std::string_view text, ScalarStyle style, std::string_view tag);

// As scalar_value, but a scalar that stays text keeps `text` itself instead of a copy: a reader
// holding the parser's copy of a long block need not make another.
YamlResult<Value> take_scalar_value(std::string&& text, ScalarStyle style, std::string_view tag);

// A float as the writer writes it: ".nan", ".inf", "-.inf", else the shortest text that reads
// back as the same float and always as a float ("1.0", not "1").
std::string float_text(double value);

// A number of the value tree as the writer writes it: integers in decimal, floats by float_text, so
// that 1 and 1.0 stay two texts. Empty for a value that is not a number.
std::string number_text(const Value& number);

}  // namespace qov_core::yaml
