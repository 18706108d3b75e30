#pragma once

// The two long explanations a user gets when the workspace's volume cannot carry checked
// artifacts. Each is stored once, as UTF-8 (the em dash is three bytes); their lengths are part of
// what callers and tests rely on.

#include <string_view>

namespace qov_core::checked_artifact::explanations {

// Why crash recovery is unavailable here, and the ways on from it.
inline constexpr std::string_view unsupported_filesystem =
    "this filesystem does not expose the persistent file handles and durable filesystem identity that crash "
    "recovery for checked merge artifacts requires; run the workspace on one that does (on Linux any filesystem "
    "answering FS_IOC_GETFSUUID \xE2\x80\x94 ext4, xfs and f2fs do, btrfs, tmpfs and network mounts do not; a local "
    "APFS or HFS+ volume on macOS; a local Windows volume proving open-by-ID support and nonzero 128-bit file IDs). "
    "Run without --filesystem-strict to proceed without crash recovery, or clear a merge already open with `qov "
    "merge --abort`, which needs no such filesystem unless it must re-verify checked artifacts \xE2\x80\x94 a "
    "preservation bundle, a selected root's manifest and lock, or the merge's published evidence";
static_assert(unsupported_filesystem.size() == 717);

// The one escape left when a merge must be reversed through checked artifacts on such a volume.
inline constexpr std::string_view reverse_escape =
    "this filesystem does not expose the persistent file handles that reversing a merge through the checked "
    "boundary requires. One escape works from here: copy the whole workspace onto a volume that proves them (a "
    "local APFS or HFS+ volume on macOS; ext4, xfs or f2fs on Linux; a local Windows volume proving persistent "
    "file IDs) and run `qov merge --abort` there, adding `--preserve` if that was the door that refused";
static_assert(reverse_escape.size() == 413);

}  // namespace qov_core::checked_artifact::explanations
