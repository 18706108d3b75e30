#include "yaml/error.hpp"

#include <fmt/format.h>

namespace qov_core::yaml {

std::string Error::display() const {
    std::string out;
    if (!path.empty()) out = fmt::format("{}: ", path);
    out += message;
    if (mark) out += fmt::format(" at line {} column {}", mark->line + 1, mark->column + 1);
    if (!context.empty()) out += fmt::format(", {}", context);
    return out;
}

}  // namespace qov_core::yaml
