#pragma once

// The plan of one diff request: which repositories are compared (the workspace root and the
// selected members), what the old and new side are in each, which pathspecs apply inside each,
// and which selected repositories are left out and why. A pure computation over the manifest,
// the selection, the parsed comparison, the snapshots it names and the pathspecs; its only
// outside question is whether a member's checkout exists, asked of the oracle every time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artifact/manifest.hpp"
#include "artifact/snapshot.hpp"
#include "diff/operands.hpp"
#include "git/diff_service_records.hpp"
#include "model/result.hpp"
#include "protocol/messages/diff.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::diff::plan {

using git_diff::ComparisonSpec;

class MaterializationOracle {
  public:
    virtual ~MaterializationOracle() = default;
    // Whether the member's checkout exists as a Git repository.
    virtual bool is_materialized(const artifact::ManifestMember& member) const = 0;
};

struct MemberScope {
    std::string member_id;
    std::string path;
    std::uint8_t source_kind = 0;  // the ArtifactSourceKind number

    friend bool operator==(const MemberScope&, const MemberScope&) = default;
};

// The workspace root, or one member.
struct PlanScope {
    std::optional<MemberScope> member;  // absent: the root

    static PlanScope root() { return {}; }
    static PlanScope of(const artifact::ManifestMember& member);
    bool is_root() const { return !member.has_value(); }

    protocol::messages::DiffRepoScope to_wire() const;

    friend bool operator==(const PlanScope&, const PlanScope&) = default;
};

struct PlannedTarget {
    std::vector<std::string> pathspecs;  // relative to the repository; empty: all of it
    std::vector<std::string> excludes;   // path prefixes that belong to others (root only)
    PlanScope scope;
    ComparisonSpec comparison;
    std::optional<std::string> old_snapshot_id;
    std::optional<std::string> new_snapshot_id;

    friend bool operator==(const PlannedTarget&, const PlannedTarget&) = default;
};

// Why a selected repository is left out.
enum class ExclusionKind : std::uint8_t {
    NotRecorded = 0,       // the member is not recorded in the snapshot
    NotDiffable = 1,       // recorded, but not a Git source or without a commit
    RootNotRecorded = 2,   // snapshots record no workspace-root commit
    MissingLocalTags = 3,  // the repository lacks requested local tags
};

struct ExcludedTarget {
    PlanScope scope;
    std::optional<std::string> snapshot_id;
    std::optional<std::string> reason;
    ExclusionKind kind = ExclusionKind::NotRecorded;

    protocol::messages::DiffExcludedTarget to_wire() const;

    friend bool operator==(const ExcludedTarget&, const ExcludedTarget&) = default;
};

struct DiffPlan {
    std::vector<PlannedTarget> targets;
    std::vector<ExcludedTarget> excluded;  // in the order they were found

    std::vector<protocol::messages::DiffExcludedTarget> excluded_targets() const;

    friend bool operator==(const DiffPlan&, const DiffPlan&) = default;
};

// "@root" for the root, else the member id; keys 5 to 7 (tree ids) are left for the diff.
protocol::messages::DiffParsedTarget planned_to_wire(const PlannedTarget& target);

// `workspace_root` and `caller_dir` are the routing bases, already normalised.
Result<DiffPlan> plan_diff_at(const artifact::ManifestArtifact& manifest,
                              const std::optional<protocol::messages::Selection>& selection,
                              const operands::ParsedComparison& comparison, const std::filesystem::path& workspace_root,
                              const std::filesystem::path& caller_dir, std::span<const std::string> pathspecs,
                              std::span<const artifact::SnapshotArtifact> snapshots,
                              const MaterializationOracle& oracle);

}  // namespace qov_core::diff::plan
