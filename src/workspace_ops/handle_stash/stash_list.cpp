/*
 * Answers a stash listing by comparing the recorded bundles with the native stashes Git holds, in
 * both directions. The selection becomes a ListScope, reconcile_bundle marks saved rows whose
 * native stash is gone, and append_orphan_warnings reports native stashes that no bundle lists.
 * Both change only the bundles loaded in memory, which are then projected into the answer. The
 * scope limits which repositories are examined, not which bundles are returned.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "operation/structural_selection.hpp"
#include "stash/bundle_files.hpp"
#include "workspace_ops/branch_switch.hpp"
#include "workspace_ops/handle_stash/commands.hpp"
#include "workspace_ops/handle_stash/projection.hpp"
#include "workspace_ops/handle_stash/shared.hpp"

namespace qov_core::workspace_ops::handle_stash::commands {

namespace {

using stash::StashPushLifecycle;
using stash::StashRestoreState;
using StashPairs = std::set<std::pair<std::string, std::string>>;  // (stash id, member id)

constexpr std::string_view root_id = model::root_member_id;
constexpr std::string_view root_path = model::root_member_path;

// Which repositories a listing compares with the bundles.
struct ListScope {
    std::set<std::string> members;  // selected member ids, without the root
    // Kept apart from the member ids because the root's repository is the workspace root itself,
    // not a path taken from the manifest.
    bool root = false;
};

// The root's stash is always looked up in the workspace root, so a root row recorded with another
// path would be compared with the wrong repository. The error ends the whole listing.
Result<void> require_root_path(const stash::StashBundleMember& row) {
    if (row.path != root_path) {
        return fail(ModelError(ErrorCode::StashIncomplete, "root preservation stash path must be '.'")
                        .with_member(root_id, root_path));
    }
    return {};
}

// A member whose saved native stash is gone gets a drift row and shows as missing; the file
// stays as it is.
Result<void> reconcile_bundle(const git::GitRepository& git, const std::filesystem::path& root,
                              const artifact::ManifestArtifact& manifest, const ListScope& scope,
                              stash::StashBundle& bundle) {
    for (stash::StashBundleMember& row : bundle.members) {
        const bool is_root = row.member_id == root_id;
        // Rows outside the scope are shown as recorded, without asking Git about them.
        if (is_root ? !scope.root : !scope.members.contains(row.member_id)) continue;
        if (row.push_lifecycle != StashPushLifecycle::Saved) continue;
        // Only these two states expect the native stash to be there still. Popped and dropped rows
        // have given theirs up, and a Missing row needs no second report.
        if (row.restore_state != StashRestoreState::Pending && row.restore_state != StashRestoreState::Applied) continue;
        std::filesystem::path repository = root;
        if (is_root) {
            QOV_TRY(require_root_path(row));
        } else {
            repository /= QOV_TRY(branch_switch::manifest_member(manifest, row.member_id)).get().path;
        }
        // The stash counts as present when its object id or its message prefix is found, so either
        // one prevents the drift row.
        if (QOV_TRY(shared::native_stash_exists(git, repository, shared::stash_target(bundle.stash_id, row)))) continue;
        bundle.drift.push_back(stash::StashDrift{"missing_native_stash",
                                                 "registered stash payload is missing from native Git stash list",
                                                 row.member_id});
        row.restore_state = StashRestoreState::Missing;
    }
    return {};
}

// The warnings for native stashes of one repository that carry a stash id no bundle lists for it.
Result<void> collect_orphans(const git::GitRepository& git, const std::filesystem::path& repository,
                             const std::string& member_id, const StashPairs& pairs,
                             std::vector<std::pair<std::string, stash::StashWarning>>& found) {
    // A selected member that is not checked out has no stash list to read; it adds no warnings and
    // does not fail the listing.
    if (!QOV_TRY(git.is_repository(repository))) return {};
    for (const git::GitStashEntry& entry : QOV_TRY(git.stash_list(repository))) {
        auto id = shared::native_qov_stash_id(entry.message);
        // The pair is compared, not the id alone: when bundle stash_a lists only member x, a
        // native stash with that id in member y is still an orphan.
        if (!id || pairs.contains({*id, member_id})) continue;
        // The text reads the id, so the warning has to be built before the id is moved into the
        // result.
        stash::StashWarning warning{"orphan_native_stash",
                                    fmt::format("native QOV stash '{}' has no local bundle metadata", *id), member_id};
        found.emplace_back(std::move(*id), std::move(warning));
    }
    return {};
}

Result<void> append_orphan_warnings(const git::GitRepository& git, const std::filesystem::path& root,
                                    const artifact::ManifestArtifact& manifest, const ListScope& scope,
                                    const StashPairs& pairs, std::vector<stash::StashBundle>& bundles) {
    // Findings are gathered from all repositories first, members in ascending order and the root
    // last, which fixes the order in which warnings and added bundles appear.
    std::vector<std::pair<std::string, stash::StashWarning>> found;
    for (const std::string& id : scope.members) {  // ascending
        const artifact::ManifestMember& member = QOV_TRY(branch_switch::manifest_member(manifest, id));
        QOV_TRY(collect_orphans(git, root / member.path, id, pairs, found));
    }
    if (scope.root) QOV_TRY(collect_orphans(git, root, std::string(root_id), pairs, found));

    for (auto& [stash_id, warning] : found) {
        // Searched anew for each finding, because push_back can move the bundles and because a
        // bundle added for an earlier finding must be found again. With orphans of stash_9 in
        // members a and b, the first adds a bundle and the second adds its warning to that same
        // bundle.
        const auto bundle = std::ranges::find(bundles, stash_id, &stash::StashBundle::stash_id);
        if (bundle == bundles.end()) {
            bundles.push_back(shared::orphan_warning_bundle(manifest.workspace.id, stash_id, std::move(warning)));
            continue;
        }
        // Several native stashes with the same id in one repository give a single warning: the
        // second has the same code and member and is dropped.
        const bool known = std::ranges::any_of(bundle->warnings, [&](const stash::StashWarning& w) {
            return w.code == warning.code && w.member_id == warning.member_id;
        });
        if (!known) bundle->warnings.push_back(std::move(warning));
    }
    return {};
}

}  // namespace

Result<msg::StashResponse> handle_stash_list(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                             const std::filesystem::path& root,
                                             const artifact::ManifestArtifact& manifest,
                                             const artifact::LockArtifact& lock, const msg::StashRequest& request,
                                             const operation::OperationContext& context) {
    const auto targets = QOV_TRY(shared::resolve_stash_selection(manifest, lock, request.meta.selection));
    ListScope scope;
    // Without a selection the root's stashes are examined too, although the default set holds
    // only members.
    scope.root = !operation::has_explicit_target_selection(request.meta.selection);
    for (const std::string& id : targets) {
        if (id == root_id) {
            scope.root = true;
        } else {
            scope.members.insert(id);
        }
    }

    auto bundles = QOV_TRY(stash::list_bundles_in(fs, root));
    for (stash::StashBundle& bundle : bundles) QOV_TRY(reconcile_bundle(git, root, manifest, scope, bundle));
    // Taken from every bundle, whatever the scope, and before orphan bundles are added. A row just
    // marked Missing still counts as listing its member.
    StashPairs pairs;
    for (const auto& bundle : bundles) {
        for (const auto& member : bundle.members) pairs.emplace(bundle.stash_id, member.member_id);
    }
    QOV_TRY(append_orphan_warnings(git, root, manifest, scope, pairs, bundles));

    std::vector<msg::StashBundle> rows;
    rows.reserve(bundles.size());
    for (const auto& bundle : bundles) rows.push_back(projection::project_bundle(bundle));
    // The status is Ok even when drift or orphans were found; those travel inside the bundles, and
    // there are no member rows because no repository was acted on.
    return projection::stash_response(context, msg::AggregateStatus::Ok, {}, std::move(rows));
}

}  // namespace qov_core::workspace_ops::handle_stash::commands
