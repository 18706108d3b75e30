/*
 * Translates error codes to and from their names. The CamelCase names come from the code list by
 * macro and are indexed by number; the YAML names are derived from them on each call, and the
 * reverse lookup compares against those derived names, so both directions agree.
 */
#include "model/error_code.hpp"

#include <cctype>
#include <cstddef>
#include <iterator>

namespace qov_core::model {

namespace {

#define QOV_DETAIL_ERROR_CODE_NAME(name, number) std::string_view{#name},
constexpr std::string_view names[] = {QOV_VALUES_ErrorCode(QOV_DETAIL_ERROR_CODE_NAME)};
#undef QOV_DETAIL_ERROR_CODE_NAME

// Evaluated at compile time: a gap or swapped number in the list stops the build instead of
// shifting names.
constexpr bool numbered_in_order() {
    for (std::size_t i = 0; i < std::size(error_codes); ++i) {
        if (static_cast<std::size_t>(error_codes[i]) != i) return false;
    }
    return true;
}
static_assert(numbered_in_order(), "error codes are numbered from 0 in list order, so a name is found by number");

}  // namespace

std::string_view error_code_name(ErrorCode code) {
    const auto index = static_cast<std::size_t>(code);
    return index < std::size(names) ? names[index] : std::string_view("?");
}

std::string error_code_yaml_name(ErrorCode code) {
    const std::string_view name = error_code_name(code);
    std::string out;
    out.reserve(name.size() + 8);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (std::isupper(static_cast<unsigned char>(c))) {
            // No underscore goes before the first letter: `IoError` becomes `io_error`.
            if (i != 0) out += '_';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<ErrorCode> error_code_from_yaml_name(std::string_view name) {
    for (const ErrorCode code : error_codes) {
        if (error_code_yaml_name(code) == name) return code;
    }
    return std::nullopt;
}

}  // namespace qov_core::model
