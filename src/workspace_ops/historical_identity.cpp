/*
 * Gathers the commits that saved records attribute to each requested member, and checks a
 * repository against them. Snapshots and then markers pass through one collector into nested maps
 * and sets, which merge repeated commits and labels and keep them sorted. The finished lists then
 * feed the repository check, which only reads.
 */
#include "workspace_ops/historical_identity.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "artifact/marker.hpp"
#include "artifact/snapshot.hpp"

namespace qov_core::workspace_ops::historical_identity {

void collect_artifact_members(const std::set<std::string>& requested, EvidenceUnderConstruction& evidence,
                              std::string_view label,
                              const std::map<std::string, artifact::ResolvedMemberArtifact>& rows) {
    for (const auto& [member_id, row] : rows) {
        if (!row.commit || !requested.contains(member_id)) continue;
        evidence[member_id][*row.commit].emplace(label);
    }
}

Result<MemberEvidence> historical_member_commits(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                 std::span<const std::string> member_ids) {
    const std::set<std::string> requested(member_ids.begin(), member_ids.end());
    EvidenceUnderConstruction evidence;
    // Indexing creates an empty entry, so a requested member that no record mentions still appears
    // in the result, with an empty list.
    for (const auto& id : requested) evidence[id];

    for (const auto& snapshot : QOV_TRY(artifact::list_snapshots_in(fs, root))) {
        collect_artifact_members(requested, evidence, fmt::format("snapshot:{}", snapshot.snapshot_id),
                                 snapshot.members);
    }
    for (const auto& marker : QOV_TRY(artifact::list_markers_in(fs, root))) {
        collect_artifact_members(requested, evidence, fmt::format("marker:{}", marker.qov_commit_id), marker.members);
    }

    MemberEvidence result;
    for (auto& [member_id, commits] : evidence) {
        auto& entries = result[member_id];
        for (auto& [commit, sources] : commits) {
            entries.push_back(HistoricalCommitEvidence{commit, {sources.begin(), sources.end()}});
        }
    }
    return result;
}

Result<std::size_t> verify_historical_identity(const git::GitRepository& git, const std::filesystem::path& repo,
                                               std::span<const HistoricalCommitEvidence> evidence) {
    // Without evidence there is nothing to disprove: 0 tells the caller that the repository passed
    // without one commit being looked up.
    if (evidence.empty()) return 0;
    std::vector<std::string> missing;
    for (const auto& entry : evidence) {
        // A failed lookup ends the check with its own error, while a commit found absent is
        // collected, so one message can name all of them.
        if (QOV_TRY(git.commit_exists(repo, entry.commit))) continue;
        missing.push_back(fmt::format("{} ({})", entry.commit, fmt::join(entry.sources, ", ")));
    }
    if (!missing.empty()) {
        return fail(ErrorCode::SourceIdentityMismatch,
                    fmt::format("repository is missing historical commit(s): {}; fetch the required history before "
                                "retrying (QOV does not fetch automatically)",
                                fmt::join(missing, "; ")));
    }
    return evidence.size();
}

}  // namespace qov_core::workspace_ops::historical_identity
