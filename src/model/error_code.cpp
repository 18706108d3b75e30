#include "model/error_code.hpp"

#include <cctype>

namespace qov_core::model {

std::string_view error_code_name(ErrorCode code) {
    return protocol::enum_name(code);
}

std::string error_code_yaml_name(ErrorCode code) {
    const std::string_view name = error_code_name(code);
    std::string out;
    out.reserve(name.size() + 8);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (std::isupper(static_cast<unsigned char>(c))) {
            if (i != 0) out += '_';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<ErrorCode> error_code_from_yaml_name(std::string_view name) {
    for (const auto& entry : protocol::enum_info<ErrorCode>().entries) {
        const auto code = static_cast<ErrorCode>(entry.number);
        if (error_code_yaml_name(code) == name) return code;
    }
    return std::nullopt;
}

}  // namespace qov_core::model
