#pragma once

// The text quoting of the project's one debug form, kept below every other module so that the
// components under crates/ render their diagnostics exactly as the core does.

#include <string>
#include <string_view>

namespace qov_debug_form {

// The text in double quotes: `\"`, `\\`, `\n`, `\r`, `\t`, `\0`, every other control character
// (C0, DEL and C1) as `\u{hex}` in lower case, every other byte as it stands.
std::string quote(std::string_view text);

}  // namespace qov_debug_form
