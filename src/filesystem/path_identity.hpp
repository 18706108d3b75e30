#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "filesystem/io_error.hpp"

namespace qov_core::filesystem::retained {

inline constexpr std::size_t max_path_identity_len = 4096;

// The name rules of one volume: a component's canonical bytes, or why it has none.
using ComponentNormaliser = std::function<IoResult<std::string>(std::string_view component)>;

// The canonical identity of a relative path: per component a 16-bit little-endian length and the
// normalised component; at most 4096 bytes. The empty path has the empty identity.
IoResult<Bytes> encode_path_identity(std::string_view relative_path, const ComponentNormaliser& normalise);

}  // namespace qov_core::filesystem::retained
