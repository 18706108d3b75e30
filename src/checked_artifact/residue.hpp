#pragma once

// The refusal of a checked artifact step when the filesystem cannot answer one of the identity or
// rename-domain queries it needs (operations such as "staged goal identity" or "private parent
// rename domain").

#include <string_view>

#include "filesystem/io_error.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::residue {

// UnsupportedOperation: "checked {subject}: {operation} is unsupported: {error}".
ModelError unsupported(std::string_view subject, std::string_view operation, const filesystem::IoError& error);

}  // namespace qov_core::checked_artifact::residue
