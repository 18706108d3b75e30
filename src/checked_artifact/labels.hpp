#pragma once

// The domain-separation labels of the checked catalog, in one place. Several are stored in
// records and file names or hashed into them, so a label is chosen once and never changed; each
// has the length its material promises, which the tests assert.

#include <string_view>

namespace qov_core::checked_artifact::labels {

using namespace std::string_view_literals;

// Opens the digest material of a live canonical path (26 characters and a zero byte).
inline constexpr std::string_view live_canonical_path_v1 = "qov-live-canonical-path-v1\0"sv;
static_assert(live_canonical_path_v1.size() == 27);

}  // namespace qov_core::checked_artifact::labels
