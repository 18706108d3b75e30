#pragma once

// Which commits of different repositories the commit log shows as one group. A workspace commit
// makes one Git commit per repository, all ending in the same trailer paragraph:
//
//     QOV-Commit-ID: <canonical UUIDv7>
//     QOV-Workspace-ID: <workspace id>
//     QOV-Origin-URL-Hash: sha256:<64 lower-case hex>     (optional)
//
// Commits whose valid paragraphs name the same commit id form a marker group; commits without
// any commit-id line join when message and author are equal and their times lie within ten
// seconds; a commit with a malformed paragraph stays alone. No group ever holds two commits of
// one repository.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "operation/commit_log/history.hpp"

namespace qov_core::operation::commit_log::coalesce {

// What the trailers of one message say.
struct MarkerIdentity {
    enum class Kind : std::uint8_t { None, Invalid, CommitId };
    Kind kind = Kind::None;
    std::string commit_id;  // set for CommitId

    static MarkerIdentity none() { return {}; }
    static MarkerIdentity invalid() { return {Kind::Invalid, {}}; }
    static MarkerIdentity id(std::string commit_id) { return {Kind::CommitId, std::move(commit_id)}; }
    bool operator==(const MarkerIdentity&) const = default;
};

MarkerIdentity marker_identity(std::string_view message);
// Exactly 36 bytes: a lower-case version-7 UUID with the RFC variant ("8", "9", "a" or "b" at 19).
bool canonical_uuid_v7(std::string_view text);
// "QOV-Origin-URL-Hash: sha256:" and 64 lower-case hexadecimal characters.
bool valid_origin_url_hash(std::string_view line);

// The largest author and committer time spread of a heuristic group, in seconds.
inline constexpr std::int64_t heuristic_window_seconds = 10;

struct CommitLogGroup {
    enum class Kind : std::uint8_t { Single, Heuristic, Marker, MarkerInvalid };

    std::vector<CommitLogEntry> entries;  // joining order; never empty
    Kind kind = Kind::Single;
    std::string marker_id;  // the commit id of a Marker group
    std::int64_t time = 0;  // the latest committer time among the entries
};

// A finished group of the entries; its time is computed from them.
CommitLogGroup finished_group(std::vector<CommitLogEntry> entries, CommitLogGroup::Kind kind,
                              std::string marker_id = {});

// The rules of grouping one entry at a time, with grouping on; `marker` is always the entry's
// `marker_identity`. Assembling a list of entries is these steps over the list, so a group grown
// by them is exactly the group that assembling its entries gives. The steps take the entry they
// keep as an rvalue: the merge hands on each entry once, and a parameter of its own would copy
// the entry's bytes once more on the merging thread.
//
// The group of the entry alone: marker, single or marker-invalid.
CommitLogGroup group_of(CommitLogEntry&& entry, const MarkerIdentity& marker);
// Whether the entry joins the group: a marker group of the same commit id, or a single or
// heuristic group whose first entry has the same message and author and whose author and
// committer times stay within the heuristic window with the entry; never a group that holds an
// entry of the entry's repository.
bool accepts(const CommitLogGroup& group, const CommitLogEntry& entry, const MarkerIdentity& marker);
// Adds an entry that `accepts` allowed; a single group becomes heuristic.
void join(CommitLogGroup& group, CommitLogEntry&& entry);

// The groups of the entries in creation order. With grouping off every entry is its own group:
// marker-invalid for a malformed paragraph, single otherwise (a valid marker included).
std::vector<CommitLogGroup> assemble_commit_log_groups(std::span<const CommitLogEntry> entries, bool grouping);

}  // namespace qov_core::operation::commit_log::coalesce
