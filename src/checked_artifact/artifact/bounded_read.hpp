#pragma once

// Reading a file whole while proving it did not grow: the reader asks for one byte more than the
// length the file reported, so a file that grew yields too many bytes and the caller refuses it.
// The buffer is reserved once at that limit, so reading never regrows it.

#include <cstdint>
#include <optional>

#include "filesystem/file_system.hpp"

namespace qov_core::checked_artifact::bounded_read {

// The reported length plus one, saturating.
std::uint64_t limit_for(std::uint64_t len);

// An empty buffer with room for `limit` bytes; none when that much cannot be reserved.
std::optional<filesystem::Bytes> reserve(std::uint64_t limit);

// Reads from offset 0 through a fixed 8192-byte buffer until `limit` bytes are read or a read
// returns none; an interrupted read is asked again at the same offset.
filesystem::IoResult<void> read_up_to(const filesystem::FileSystem& fs, const filesystem::FsFile& file,
                                      std::uint64_t limit, filesystem::Bytes& out);

}  // namespace qov_core::checked_artifact::bounded_read
