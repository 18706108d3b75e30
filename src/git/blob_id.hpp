#pragma once

// The id Git gives a blob, computed from its bytes alone: no repository is opened. An id's object
// format follows from its width, so a commit id already names the format the blobs beside it use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qov_core::git {

enum class GitObjectFormat : std::uint8_t { Sha1, Sha256 };

// Sha1 for 40 characters, Sha256 for 64, none for any other width; the digits are not judged.
std::optional<GitObjectFormat> object_format_of_id(std::string_view id);

// The lower-case hexadecimal id of a blob holding exactly `bytes`: the digest of "blob <length>",
// a NUL byte and the bytes.
std::string blob_object_id(GitObjectFormat format, std::span<const std::uint8_t> bytes);

}  // namespace qov_core::git
