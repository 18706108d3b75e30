#pragma once

#include <string>
#include <string_view>

#include "model/sha256.hpp"

namespace qov_core::workspace_ops::merge::acceptance {

// The digest the acceptance evidence and the publication candidate record of a text: SHA-256 of
// its exact bytes as 64 lower-case hexadecimal digits. Recorded digests are compared with it as
// texts, so an upper-case digest never matches.
inline std::string digest(std::string_view bytes) { return qov_core::model::hex_digest(qov_core::model::sha256(bytes)); }

}  // namespace qov_core::workspace_ops::merge::acceptance
