#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qov_core::filesystem::native {

// A filesystem type name as the platform reports it: the bytes up to the first NUL, read as UTF-8
// with every invalid sequence replaced by U+FFFD; none when empty.
std::optional<std::string> volume_type_name(std::string_view raw);

}  // namespace qov_core::filesystem::native
