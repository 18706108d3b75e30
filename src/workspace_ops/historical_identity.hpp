#pragma once

// The workspace's own history as evidence of which repository a member designation stands for:
// every snapshot and every commit marker records, per member, the commit that member was at. A
// repository is accepted for a designation only when it holds every one of those commits.

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/resolved_member.hpp"
#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::historical_identity {

// One commit the workspace's history attributes to a member, with the records that say so
// ("snapshot:{id}" or "marker:{id}") in ascending order.
struct HistoricalCommitEvidence {
    std::string commit;
    std::vector<std::string> sources;

    friend bool operator==(const HistoricalCommitEvidence&, const HistoricalCommitEvidence&) = default;
};

// Per member id, its commits in ascending order; every requested id has an entry.
using MemberEvidence = std::map<std::string, std::vector<HistoricalCommitEvidence>>;

// Member id to commit to the labels of the records that hold it.
using EvidenceUnderConstruction = std::map<std::string, std::map<std::string, std::set<std::string>>>;

// The commits that the workspace's snapshots, then its commit markers, record for the members.
// An unreadable or invalid record ends the gathering with its error.
Result<MemberEvidence> historical_member_commits(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                 std::span<const std::string> member_ids);

// Adds the label to every requested member's recorded commit in the rows; rows without a commit
// say nothing about history.
void collect_artifact_members(const std::set<std::string>& requested, EvidenceUnderConstruction& evidence,
                              std::string_view label,
                              const std::map<std::string, artifact::ResolvedMemberArtifact>& rows);

// The number of evidence entries when the repository holds every commit; otherwise
// SourceIdentityMismatch naming every missing commit with its sources. Nothing is fetched.
Result<std::size_t> verify_historical_identity(const git::GitRepository& git, const std::filesystem::path& repo,
                                               std::span<const HistoricalCommitEvidence> evidence);

}  // namespace qov_core::workspace_ops::historical_identity
