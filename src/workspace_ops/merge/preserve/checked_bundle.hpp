#pragma once

// The workspace stash bundle of a merge's preservation, `.qov/stash/bundles/stash_<merge id>.yaml`:
// one ordinary StashBundle listing every owner's native preservation stash, so that the user finds
// and restores that work with the workspace's own stash commands. It is written owner by owner in
// the order of the owner plans, each time as an exact replacement of the whole file through the
// checked artifact, so that after a crash the file is provably the bundle of the owners before the
// current one, an interrupted replacement towards the bundle including it, or that bundle.
//
// The expected bundle of any prefix of the owners is derived from the record's evidence and the
// live stashes alone, so an observation can always tell which side the file is on; each call lists
// each owner's stashes once. Its `created_at` is "unix-ms:" and the record's `created_at`, as every
// other bundle writer stores it, so `stash list` orders it among the ordinary bundles. Refusals are
// PreservationEvidenceMismatch (naming the owner where they concern one); a refusal leaves the file
// as it was, or as the checked replacement left it. The writer runs under the merge's
// V1MutationLease: no other writer touches the file meanwhile.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"
#include "stash/bundle.hpp"
#include "workspace_ops/merge/preserve/plan.hpp"

namespace qov_core::workspace_ops::merge::preserve::checked_bundle {

using plan::Owner;
using plan::Record;
using plan::V1PreservationOwnerPlan;
using Plans = std::span<const V1PreservationOwnerPlan>;

// Which side of the owner's write the bundle file is on.
enum class BundleObservation : std::uint8_t {
    Before = 0,  // the bundle of the owners before it, or a replacement towards the next under way
    After = 1,   // the bundle including the owner
    Neither = 2,
};

// ".qov/stash/bundles/<stash id>.yaml", relative to the workspace root.
std::string bundle_relative(std::string_view stash_id);

// "unix-ms:" and the record's `created_at`.
std::string bundle_created_at(const Record& record);

// The bundle of the first `n` plans (`n` at most the number of plans): a member row per owner with a
// recorded preservation stash, that stash checked against the evidence; rows and selected members
// in byte order of their ids.
Result<stash::StashBundle> expected_bundle(const git::GitRepository& git, const Record& record, Plans plans,
                                           std::size_t n);

// The position of the owner's plan; "bundle owner is outside the preservation cursor" when none.
Result<std::size_t> owner_index(Plans plans, const Owner& owner);

// Where the bundle file stands for the owner's step.
Result<BundleObservation> v1_bundle_observation(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                const std::filesystem::path& root, const Record& record, Plans plans,
                                                const Owner& owner);

// Brings the file to the bundle including the owner: nothing to do when it is there already, an
// exact replacement from the bundle before it (or completing an interrupted one), then proven.
Result<void> v1_write_bundle_checked(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                     const std::filesystem::path& root, const Record& record, Plans plans,
                                     const Owner& owner);

// Whether the file is exactly the bundle of the first `n` plans, or absent when that bundle has no
// member.
Result<bool> v1_bundle_cursor_is_exact(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                       const std::filesystem::path& root, const Record& record, Plans plans,
                                       std::size_t n);

}  // namespace qov_core::workspace_ops::merge::preserve::checked_bundle
