#pragma once

// Finding native stashes again: listing them, and resolving a stash target to a position within
// one operation (positions shift whenever a stash is added or dropped, so a position is never
// kept from an earlier operation).

#include <git2.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "git/types.hpp"
#include "model/result.hpp"

namespace qov_core::git {

inline constexpr std::string_view stash_prefix_restricted_message =
    "stash message prefix fallback is restricted to qov: prefixes";
inline constexpr std::string_view stash_not_found_message = "stash entry not found";

// The stashes of an open repository, newest first, with their messages as stored.
Result<std::vector<GitStashEntry>> stash_entries(git_repository* repo);

// Whether a stored stash message carries the prefix, at its start or right after its first
// ": " (where the library puts the branch it was saved on). A prefix naming a partial id
// ("qov:stash_1") only matches that whole id: the text must go on with ":" or end there, so
// it never selects "qov:stash_10:".
bool stash_message_matches(std::string_view message, std::string_view prefix);

// The position of the stash a target names: the stash whose commit is the target's object id,
// else the newest whose message carries the target's "qov:" prefix.
Result<std::size_t> resolve_stash_index(git_repository* repo, const GitStashTarget& target);

// A preservation id names a stash message: non-empty ASCII letters, digits, ".", "-" and "_";
// otherwise `InvalidRequest` "invalid merge preservation id '{}'".
Result<void> check_preservation_id(std::string_view id);

// The error of a failed apply or pop whose library result was rc.
ModelError stash_restore_error(int rc);

}  // namespace qov_core::git
