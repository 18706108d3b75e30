/*
 * Cuts a raw type name at its first NUL and repairs what is left into valid UTF-8.
 */
#include "filesystem/native/volume_name.hpp"

#include "model/text.hpp"

namespace qov_core::filesystem::native {

std::optional<std::string> volume_type_name(std::string_view raw) {
    // With no NUL in the input, find gives npos and substr keeps the whole view.
    raw = raw.substr(0, raw.find('\0'));
    if (raw.empty()) return std::nullopt;
    return model::lossy_utf8(raw);
}

}  // namespace qov_core::filesystem::native
