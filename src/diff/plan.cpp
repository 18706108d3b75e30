/*
 * Decides which repositories one diff request compares and what the two sides are in each. Targets
 * are planned first, the root ahead of the members, with every side reduced to a plain revision; a
 * snapshot side becomes the commit it recorded for that member. Pathspecs come last, as a filter
 * that drops unreached targets and narrows the rest. The first failure ends planning, so a caller
 * gets a whole plan or an error. The wire conversions are separate and only read finished plan
 * values.
 */
#include "diff/plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "diff/referenced_snapshots.hpp"
#include "operation/structural_selection.hpp"
#include "workspace/normalize_path.hpp"
#include "workspace_ops/pathspec_routing.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::diff::plan {

namespace msg = protocol::messages;
using artifact::ArtifactSourceKind;
using artifact::ManifestMember;
using operands::Endpoint;
using std::filesystem::path;

namespace {

// Both matched against the request's selection and sent back as the root's target name, so the two
// directions share one spelling.
constexpr std::string_view root_token = "@root";

// One side of the comparison for one member. A side absent from the request leaves both fields
// empty, a plain revision sets only `revision`, and a snapshot sets both: the recorded commit and
// the id it came from.
struct Resolved {
    std::optional<std::string> revision;
    std::optional<std::string> snapshot_id;
};
using EndpointResolution = std::variant<Resolved, ExcludedTarget>;

// A member that cannot take part: with an explicit selection the user asked for it, so the
// request fails; otherwise it is reported beside the diff.
Result<EndpointResolution> exclude_or_error(const ManifestMember& member, const std::string& snapshot_id,
                                            std::string reason, ExclusionKind kind, bool explicit_selection) {
    // The error code is the same for every exclusion kind; only the message tells the cases apart.
    if (explicit_selection) return fail(ErrorCode::MemberNotFound, std::move(reason));
    return ExcludedTarget{PlanScope::of(member), snapshot_id, std::move(reason), kind};
}

// A snapshot id missing from `snapshots` fails the request whatever the selection, because it
// concerns the comparison as a whole. Only problems with this member's own row in the snapshot go
// through `exclude_or_error`.
Result<EndpointResolution> resolve_endpoint(const ManifestMember& member, const std::optional<Endpoint>& endpoint,
                                            std::span<const artifact::SnapshotArtifact> snapshots,
                                            bool explicit_selection) {
    if (!endpoint) return Resolved{};
    if (!endpoint->is_snapshot()) return Resolved{endpoint->text, std::nullopt};
    const std::string& id = endpoint->text;
    const auto snapshot = std::ranges::find(snapshots, id, &artifact::SnapshotArtifact::snapshot_id);
    if (snapshot == snapshots.end()) return fail(ErrorCode::SnapshotNotFound, fmt::format("snapshot '{}' not found", id));
    const auto row = snapshot->members.find(member.id);
    if (row == snapshot->members.end()) {
        return exclude_or_error(member, id, fmt::format("member '{}' is not recorded in snapshot '{}'", member.id, id),
                                ExclusionKind::NotRecorded, explicit_selection);
    }
    if (row->second.source_kind != ArtifactSourceKind::Git) {
        return exclude_or_error(member, id, fmt::format("member '{}' in snapshot '{}' is not a Git source", member.id, id),
                                ExclusionKind::NotDiffable, explicit_selection);
    }
    // A Git row may lack a commit, and going on would yield an empty revision, which means "side
    // not given" elsewhere in the plan.
    if (!row->second.commit) {
        return exclude_or_error(member, id,
                                fmt::format("member '{}' in snapshot '{}' has no recorded commit", member.id, id),
                                ExclusionKind::NotDiffable, explicit_selection);
    }
    return Resolved{row->second.commit, id};
}

// Inactive members are left out, so their directories are neither excluded from the root's diff
// nor offered as owners when pathspecs are routed.
std::vector<std::string> active_member_paths(const artifact::ManifestArtifact& manifest) {
    std::vector<std::string> out;
    for (const auto& member : manifest.members) {
        if (member.active) out.push_back(member.path);
    }
    return out;
}

// What the root's own diff must leave out: the member checkouts and the system's private files.
std::vector<std::string> root_exclude_prefixes(const artifact::ManifestArtifact& manifest) {
    auto out = active_member_paths(manifest);
    out.emplace_back(".qov");
    out.emplace_back("qov.conf/.tmp");
    return out;
}

// Sorted by bytes without repeats; a "." anywhere means the whole repository (the empty list).
std::vector<std::string> dedup_sorted(std::vector<std::string> specs) {
    std::ranges::sort(specs);
    // `unique` drops only neighbouring repeats, so the sort must come first: {"src", "a", "src"}
    // becomes {"a", "src", "src"} and then {"a", "src"}.
    const auto [first, last] = std::ranges::unique(specs);
    specs.erase(first, last);
    // {".", "src"} gives the empty list, since "src" adds nothing to the whole repository.
    if (std::ranges::find(specs, std::string(".")) != specs.end()) return {};
    return specs;
}

// Only the exact token counts. An explicit selection that reaches the root by another selector
// gets an exclusion for a snapshot comparison, not an error.
bool names_root_literally(const msg::Selection& selection) {
    const auto has = [](const std::vector<std::string>& tokens) { return std::ranges::find(tokens, root_token) != tokens.end(); };
    return has(selection.selectors) || has(selection.members);
}

// A snapshot side would look the same as an absent one here. That is sound only because
// `plan_diff_at` never plans the root when either side is a snapshot.
std::optional<std::string> revision_text(const std::optional<Endpoint>& endpoint) {
    if (endpoint && !endpoint->is_snapshot()) return endpoint->text;
    return std::nullopt;
}

// Where the request's pathspecs lead: the root's own list, and one list per reached member.
struct Routing {
    bool root_reached = false;
    std::vector<std::string> root_specs;
    // Keyed by member path, not member id.
    std::map<std::string, std::vector<std::string>> member_specs;
};

// Routes against all active members, not just the selected ones, so a pathspec into a non-Git or
// unmaterialized member fails the request even if that member was not selected.
Result<Routing> route_pathspecs(const artifact::ManifestArtifact& manifest, const path& workspace_root,
                                const path& caller_dir, std::span<const std::string> pathspecs,
                                const MaterializationOracle& oracle) {
    namespace routing = workspace_ops::pathspec_routing;
    using workspace_ops::normalize_path::lexical_normalize;
    const auto member_paths = active_member_paths(manifest);
    Routing out;
    // Paths of members that already have an entry in `member_specs`.
    std::set<std::string> reached;
    for (const std::string& pathspec : pathspecs) {
        auto route = QOV_TRY(routing::route_pathspec(workspace_root, member_paths, caller_dir, pathspec));
        if (!route.owner) {
            out.root_reached = true;
            // `route.pathspec` is moved away here; the location below is worked out from the
            // request's own `pathspec`.
            out.root_specs.push_back(std::move(route.pathspec));
            // A root directory also covers the members checked out inside it, unless an earlier
            // pathspec already said what to take of them.
            const auto location = QOV_TRY(routing::root_relative_location(lexical_normalize(workspace_root),
                                                                          lexical_normalize(caller_dir), pathspec));
            for (const auto& member_path : member_paths) {
                // An empty location is the workspace root itself and covers every active member.
                // Covered members skip the Git and checkout checks below; one that would fail them
                // is never a planned target, so its entry goes unused.
                const bool covered = location.empty() || routing::starts_with_components(path(member_path), location);
                // Order matters. With a member at "libs/a" and the caller at the root,
                // "libs/a/src" then "libs" leaves the member at its "src" alone, while the reverse
                // order also adds ".", which `dedup_sorted` turns into the whole member.
                if (covered && reached.insert(member_path).second) out.member_specs[member_path].emplace_back(".");
            }
            continue;
        }
        // The result is used unchecked, which relies on the owner being one of `member_paths`,
        // built from the active members of this same manifest.
        const auto member = std::ranges::find_if(
            manifest.members, [&](const ManifestMember& m) { return m.active && m.path == *route.owner; });
        if (member->type != ArtifactSourceKind::Git) {
            return fail(ErrorCode::UnsupportedSourceKind,
                        fmt::format("pathspec '{}' targets non-Git member '{}'", pathspec, member->path));
        }
        if (!oracle.is_materialized(*member)) {
            return fail(ErrorCode::MemberNotFound,
                        fmt::format("pathspec '{}' targets unmaterialized member '{}'", pathspec, member->path));
        }
        reached.insert(*route.owner);
        out.member_specs[*route.owner].push_back(std::move(route.pathspec));
    }
    return out;
}

// Keeps the targets that a pathspec reached, in plan order, with their own pathspecs.
std::vector<PlannedTarget> intersect_pathspecs(std::vector<PlannedTarget> targets, Routing routing) {
    std::vector<PlannedTarget> kept;
    for (auto& target : targets) {
        if (target.scope.is_root()) {
            // A target dropped here leaves no entry among the exclusions.
            if (!routing.root_reached) continue;
            target.pathspecs = dedup_sorted(std::move(routing.root_specs));
        } else {
            const auto specs = routing.member_specs.find(target.scope.member->path);
            if (specs == routing.member_specs.end()) continue;
            target.pathspecs = dedup_sorted(specs->second);
        }
        kept.push_back(std::move(target));
    }
    return kept;
}

}  // namespace

PlanScope PlanScope::of(const ManifestMember& member) {
    return PlanScope{MemberScope{member.id, member.path, static_cast<std::uint8_t>(member.type)}};
}

msg::DiffRepoScope PlanScope::to_wire() const {
    msg::DiffRepoScope wire;
    if (!member) {
        wire.root = true;
        return wire;
    }
    wire.member_id = member->member_id;
    wire.path = member->path;
    // A cast by number, through the `std::uint8_t` set in `PlanScope::of`: the artifact and wire
    // enumerations must agree on their values.
    wire.source_kind = static_cast<msg::SourceKind>(member->source_kind);
    return wire;
}

msg::DiffExcludedTarget ExcludedTarget::to_wire() const {
    msg::DiffExcludedTarget wire;
    wire.scope = scope.to_wire();
    // Also a cast by number, so a new `ExclusionKind` needs the same value in the wire
    // enumeration.
    wire.reason = static_cast<msg::DiffExclusionReason>(kind);
    wire.snapshot_id = snapshot_id;
    wire.message = reason;
    return wire;
}

std::vector<msg::DiffExcludedTarget> DiffPlan::excluded_targets() const {
    std::vector<msg::DiffExcludedTarget> out;
    out.reserve(excluded.size());
    for (const auto& exclusion : excluded) out.push_back(exclusion.to_wire());
    return out;
}

msg::DiffParsedTarget planned_to_wire(const PlannedTarget& target) {
    msg::DiffParsedTarget wire;
    wire.target = target.scope.is_root() ? std::string(root_token) : target.scope.member->member_id;
    wire.scope = target.scope.to_wire();
    wire.comparison.mode = static_cast<msg::DiffComparisonMode>(target.comparison.mode);
    wire.comparison.old = target.comparison.old_revision;
    wire.comparison.new_ = target.comparison.new_revision;
    // Left unset rather than sent as false.
    if (target.comparison.merge_base) wire.comparison.merge_base = true;
    // `excludes` has no counterpart here and stays within the plan.
    wire.paths = target.pathspecs;
    wire.old_snapshot_id = target.old_snapshot_id;
    wire.new_snapshot_id = target.new_snapshot_id;
    return wire;
}

Result<DiffPlan> plan_diff_at(const artifact::ManifestArtifact& manifest, const std::optional<msg::Selection>& selection,
                              const operands::ParsedComparison& comparison, const path& workspace_root,
                              const path& caller_dir, std::span<const std::string> pathspecs,
                              std::span<const artifact::SnapshotArtifact> snapshots,
                              const MaterializationOracle& oracle) {
    namespace selection_rules = workspace_ops::target_selection;
    const bool explicit_selection = operation::has_explicit_target_selection(selection);
    const auto snapshot_ids = referenced_snapshots::comparison_snapshot_ids(comparison);
    const auto selected = QOV_TRY(selection_rules::resolve_action_targets(manifest, selection, msg::ActionKind::Diff));
    const bool root_selected = std::ranges::any_of(selected, &selection_rules::SelectedTarget::is_root);

    DiffPlan plan;
    bool root_planned = root_selected;
    // One snapshot side is enough to rule the root out, even if the other side is a plain
    // revision.
    if (!snapshot_ids.empty() && root_selected) {
        if (explicit_selection && names_root_literally(*selection)) {
            return fail(ErrorCode::InvalidRequest,
                        "cannot diff @root against a snapshot: v0 snapshots do not record a workspace-root commit");
        }
        // `front()` is the old side's snapshot when that side is one, else the new side's.
        plan.excluded.push_back(ExcludedTarget{PlanScope::root(), snapshot_ids.front(),
                                               "workspace root is not recorded in v0 snapshots",
                                               ExclusionKind::RootNotRecorded});
        root_planned = false;
    }
    if (root_planned) {
        // Added before the loop over members, so the root leads the plan wherever it stood in the
        // selection.
        plan.targets.push_back(PlannedTarget{{},
                                             root_exclude_prefixes(manifest),
                                             PlanScope::root(),
                                             ComparisonSpec{revision_text(comparison.from), revision_text(comparison.to),
                                                            comparison.merge_base, comparison.kind},
                                             std::nullopt,
                                             std::nullopt});
    }

    for (const auto& target : selected) {
        if (target.is_root()) continue;
        const ManifestMember& member = target.member();
        // Without an explicit selection such members are skipped silently, with no exclusion
        // recorded; with one, the type is tested first so that a non-Git member gets the more
        // exact error.
        if (member.type != ArtifactSourceKind::Git || !oracle.is_materialized(member)) {
            if (!explicit_selection) continue;
            if (member.type != ArtifactSourceKind::Git) {
                return fail(ErrorCode::UnsupportedSourceKind,
                            fmt::format("member '{}' is not a Git member; diff supports Git members only", member.id));
            }
            return fail(qov_core::model::member_not_found(
                member.id, fmt::format("member '{}' is not materialized; cannot diff", member.id)));
        }
        auto old_side = QOV_TRY(resolve_endpoint(member, comparison.from, snapshots, explicit_selection));
        // The new side is not resolved once the old one is excluded, so a member yields at most
        // one exclusion.
        if (auto* excluded = std::get_if<ExcludedTarget>(&old_side)) {
            plan.excluded.push_back(std::move(*excluded));
            continue;
        }
        auto new_side = QOV_TRY(resolve_endpoint(member, comparison.to, snapshots, explicit_selection));
        if (auto* excluded = std::get_if<ExcludedTarget>(&new_side)) {
            plan.excluded.push_back(std::move(*excluded));
            continue;
        }
        auto& old_resolved = std::get<Resolved>(old_side);
        auto& new_resolved = std::get<Resolved>(new_side);
        // The sides are independent: from a snapshot to revision "main", the old side carries a
        // commit and a snapshot id, the new side only "main".
        plan.targets.push_back(PlannedTarget{
            {},
            {},
            PlanScope::of(member),
            ComparisonSpec{std::move(old_resolved.revision), std::move(new_resolved.revision), comparison.merge_base,
                           comparison.kind},
            std::move(old_resolved.snapshot_id),
            std::move(new_resolved.snapshot_id)});
    }

    // Each target then keeps its empty pathspec list, meaning all of the repository.
    if (pathspecs.empty()) return plan;
    auto routing = QOV_TRY(route_pathspecs(manifest, workspace_root, caller_dir, pathspecs, oracle));
    // Exclusions are not filtered, and a plan whose targets were all dropped is still a success.
    plan.targets = intersect_pathspecs(std::move(plan.targets), std::move(routing));
    return plan;
}

}  // namespace qov_core::diff::plan
