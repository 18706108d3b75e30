#pragma once

// Where a new local clone goes and under which path its family records it, and the fresh ids of
// a family, a member allocation and an import transfer. A clone always lies outside the family
// root, so the path its row records leads out of the root ("../proj-a"). Nothing here writes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "family_model.hpp"
#include "local_import.hpp"
#include "model/result.hpp"

namespace qov_core::local_clone::adapters::member_paths {

// An absolute `dest` as given; a relative one joined to the starting directory (or to its parent
// when the starting point is an existing regular file); without one, "{root name}-{clone name}"
// beside the family root. InvalidRequest when the root has no last component that is a UTF-8
// name (a root that has one always has a parent).
Result<std::filesystem::path> destination_path(const std::filesystem::path& start,
                                               const std::optional<std::string>& dest,
                                               const std::filesystem::path& family_root,
                                               const qov_family_model::MemberName& name);

// The destination's last component joined to its parent's canonical form; the destination itself
// need not exist. InvalidRequest when it has no last component or its parent does not resolve.
Result<std::filesystem::path> intended_destination(const std::filesystem::path& destination);

// The member path from the family root to the intended destination, normalised; InvalidRequest
// when none leads there or it does not lead out of the root.
Result<std::string> recorded_path(const std::filesystem::path& family_root,
                                  const std::filesystem::path& intended_destination);

// Fills the buffer with random bytes: 0, or -1 with errno set (getentropy's contract).
using RandomSource = int (*)(void* buffer, std::size_t length);
int system_random(void* buffer, std::size_t length);

// "fam_", "alloc_" or "xfer_" and 32 lower-case hexadecimal digits of 16 random bytes;
// InternalError "could not mint a local family id: {}" when the source refuses.
Result<qov_family_model::FamilyId> mint_family_id(RandomSource source = system_random);
Result<qov_family_model::AllocationId> mint_allocation_id(RandomSource source = system_random);
Result<qov_local_import::TransferId> mint_transfer_id(RandomSource source = system_random);

}  // namespace qov_core::local_clone::adapters::member_paths
