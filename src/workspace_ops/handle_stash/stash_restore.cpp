/*
 * Brings stashed changes back into the repositories of a workspace, or discards them, for the
 * apply, pop and drop operations on a stash bundle. handle_stash_restore picks the bundle, narrows
 * it to the chosen members and has plan_member read each planned repository before the first one
 * is changed, so a refusal leaves them all as they were. It then carries out the plans in bundle
 * order and writes the bundle record between members. plan_member also recognises a restore that
 * was interrupted earlier, and what it sets in RestorePlan decides which native step still has to
 * run.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "operation/repository_reads.hpp"
#include "operation/structural_selection.hpp"
#include "stash/bundle_files.hpp"
#include "workspace_ops/branch_switch.hpp"
#include "workspace_ops/handle_stash/commands.hpp"
#include "workspace_ops/handle_stash/projection.hpp"
#include "workspace_ops/handle_stash/shared.hpp"
#include "workspace_ops/interrupted_checkout.hpp"
#include "workspace_ops/preamble_records.hpp"

namespace qov_core::workspace_ops::handle_stash::commands {

namespace {

using stash::StashPushLifecycle;
using stash::StashRestoreState;

// One member to restore.
struct RestorePlan {
    std::string target_id;
    std::string member_path;
    std::filesystem::path repository;
    // A copy of the bundle's row. State changes go to the row inside the bundle, which is looked
    // up again by target_id, because edits to this copy would not reach the record.
    stash::StashBundleMember row;
    // When false, an apply or pop on a clean checkout is refused, while a drop counts as already
    // done. At most one of the next three fields is set, because plan_member returns as soon as it
    // sets one.
    bool native_found = false;
    // A pop cut short after its native pop and before the bundle said so: the changes are back
    // in the checkout and the native stash is gone, so only the record is left to write.
    bool popped_before = false;
    // A restore cut short after its native apply and before the bundle said so: the stash's
    // changes are in the checkout and the native stash is still there.
    bool applied_before = false;
    // A restore cut short inside its native apply: the checkout holds some of the stash's files
    // and nothing else, as this status shows; the checkout is put back at `branch` first.
    std::optional<git::GitStatus> partly_applied;
    std::string branch;
    msg::TargetKind target_kind = msg::TargetKind::Member;
};

// The files whose stashed content (tracked changes, then untracked files) is not what the
// checkout holds: none when a restore already brought the whole stash back.
Result<std::vector<std::string>> stashed_files_not_in_worktree(const filesystem::FileSystem& fs,
                                                               const git::GitRepository& git,
                                                               const std::filesystem::path& repository,
                                                               const std::string& stash_commit) {
    // A git stash commit has the commit it was made on as its first parent and, when untracked
    // files were saved, a commit holding just those as its third. Both comparisons below are made
    // against the first parent.
    std::vector<std::string> missing;
    const auto base = QOV_TRY(git.read_ref(repository, stash_commit + "^1"));
    if (!base) return fail(ErrorCode::StashIncomplete, fmt::format("stash commit {} has no base", stash_commit));
    // An absent file is an empty optional on either side, so a file the stash deleted matches when
    // the checkout lacks it too.
    const auto compare = [&](const std::string& commit, bool only_present) -> Result<void> {
        for (const auto& path : QOV_TRY(git.changed_paths_between(repository, *base, commit))) {
            const auto stashed = QOV_TRY(git.read_file_at_commit(repository, commit, path));
            // The untracked commit holds no tracked files, so against the base they all look
            // deleted. With a.txt and b.txt in the base and an untracked c.txt, the comparison
            // yields all three paths, and without this skip a.txt and b.txt would be reported
            // although nothing is wrong with them.
            if (only_present && !stashed) continue;
            std::optional<filesystem::Bytes> present;
            if (auto read = fs.read(repository / path)) {
                present = std::move(*read);
            } else if (read.error().kind != filesystem::IoErrorKind::NotFound) {
                // Any read error but a missing file stops the comparison, since taking an
                // unreadable file for a deleted one could make a restore look finished.
                return fail(preamble_records::io_error(read.error()));
            }
            if (present != stashed) missing.push_back(path);
        }
        return {};
    };
    QOV_TRY(compare(stash_commit, false));
    if (const auto untracked = QOV_TRY(git.read_ref(repository, stash_commit + "^3"))) QOV_TRY(compare(*untracked, true));
    return missing;
}

// Without an id, the first bundle in listing order that has an eligible member is taken.
// Eligibility depends on the operation, so a drop and a pop can settle on different bundles. A
// bundle named by id is returned even if nothing in it suits the operation.
Result<stash::StashBundle> resolve_requested_bundle(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                    const std::optional<std::string>& stash_id, msg::StashOp op) {
    if (stash_id) return stash::read_bundle_in(fs, root, *stash_id);
    for (auto& bundle : QOV_TRY(stash::list_bundles_in(fs, root))) {
        if (!shared::eligible_bundle_members(bundle, op).empty()) return std::move(bundle);
    }
    return fail(ErrorCode::StashNotFound, "no eligible stash bundle");
}

// A drop takes a member in any state but the three finished ones, so a stash that was applied or
// found missing can still be cleared away. Apply and pop need Pending, so a later pop passes over
// a member already applied. A newly added state would be droppable here by default, while
// choose_members lists its waiting states by name, so the two have to be changed together.
bool restorable(StashRestoreState state, msg::StashOp op) {
    if (op == msg::StashOp::drop) {
        return state != StashRestoreState::Popped && state != StashRestoreState::Dropped &&
               state != StashRestoreState::Noop;
    }
    return state == StashRestoreState::Pending;
}

// An explicit selection is checked against the bundle but not against the members' states;
// handle_stash_restore later leaves unsuitable ones out of the plan without an error.
Result<std::vector<std::string>> choose_members(const artifact::ManifestArtifact& manifest,
                                                const artifact::LockArtifact& lock, const msg::StashRequest& request,
                                                const stash::StashBundle& bundle) {
    const auto none = [] {
        return fail(ErrorCode::StashIncomplete, "stash bundle has no eligible members for this operation");
    };
    if (operation::has_explicit_target_selection(request.meta.selection)) {
        auto targets = QOV_TRY(shared::resolve_stash_selection(manifest, lock, request.meta.selection));
        if (targets.empty()) return none();
        QOV_TRY(shared::ensure_selected_in_bundle(bundle, targets));
        return targets;
    }
    auto eligible = shared::eligible_bundle_members(bundle, request.op);
    if (eligible.empty()) return none();
    // A member that waits for this operation but cannot take it (its save failed or never
    // finished) is left behind only when the caller says which members to restore.
    for (const auto& member : bundle.members) {
        // Take a pop of a bundle with two pending members, one saved and one whose save failed.
        // The second is waiting but not eligible, so the whole request is refused instead of
        // restoring just the first.
        const bool waiting = request.op == msg::StashOp::drop
                                 ? member.restore_state == StashRestoreState::Pending ||
                                       member.restore_state == StashRestoreState::Applied ||
                                       member.restore_state == StashRestoreState::Missing
                                 : member.restore_state == StashRestoreState::Pending;
        if (waiting && !shared::eligible_for(member, request.op)) {
            return fail(ErrorCode::StashIncomplete, "partial stash restore requires an explicit member selection");
        }
    }
    return eligible;
}

// The order of the cases matters. The interrupted restores are recognised first, since each of
// them also looks like a checkout with local changes, which the plain dirty check near the end
// would refuse.
Result<RestorePlan> plan_member(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                const std::filesystem::path& root,
                                const artifact::ManifestArtifact& manifest, const stash::StashBundle& bundle,
                                const stash::StashBundleMember& row, msg::StashOp op) {
    RestorePlan plan;
    plan.row = row;
    if (row.member_id == model::root_member_id) {
        if (row.path != model::root_member_path) {
            return fail(ModelError(ErrorCode::StashIncomplete, "root preservation stash path must be '.'")
                            .with_member(model::root_member_id, model::root_member_path));
        }
        plan.target_id = row.member_id;
        plan.member_path = std::string(model::root_member_path);
        plan.repository = root;
        plan.target_kind = msg::TargetKind::Root;
    } else {
        const artifact::ManifestMember& member = QOV_TRY(branch_switch::manifest_member(manifest, row.member_id));
        QOV_TRY(shared::ensure_git_member(member));
        plan.target_id = member.id;
        // The path comes from the manifest and not from the stash row, so a member that has moved
        // since the stash was made is looked for at its present place.
        plan.member_path = member.path;
        plan.repository = root / member.path;
    }
    const auto refuse = [&](ErrorCode code, std::string message) {
        return fail(ModelError(code, std::move(message)).with_member(plan.target_id, plan.member_path));
    };
    if (!QOV_TRY(git.is_repository(plan.repository))) {
        return refuse(ErrorCode::MemberNotFound, fmt::format("stash target '{}' is not a repository", plan.target_id));
    }
    const auto status = QOV_TRY(git.status(plan.repository));
    const bool applies = op != msg::StashOp::drop;
    plan.native_found =
        QOV_TRY(shared::native_stash_exists(git, plan.repository, shared::stash_target(bundle.stash_id, row)));
    // This case is for a pop alone. An apply leaves the native stash in place, so a missing one
    // cannot be its own doing, and with a dirty checkout it is refused as DirtyMember below.
    if (op == msg::StashOp::pop && status.dirty && !plan.native_found) {
        plan.popped_before = true;
        return plan;
    }
    // The recorded object id is needed to read the stash's files. Without it, an interrupted
    // restore cannot be told from other local changes.
    if (applies && status.dirty && plan.native_found && row.native_stash_object_id) {
        // The changes may be the ones a restore cut short between its native apply and its record
        // already brought back: then the restore is finished, else the stash keeps the only copy
        // of what it saved, and the advice never names a step that could lose it.
        const auto missing =
            QOV_TRY(stashed_files_not_in_worktree(fs, git, plan.repository, *row.native_stash_object_id));
        if (missing.empty()) {
            plan.applied_before = true;
            return plan;
        }
        const auto head = QOV_TRY(git.head(plan.repository));
        // The put-back needs a branch and a commit to return to, so a detached HEAD or one without
        // a commit goes on to the refusal.
        if (!head.detached && head.branch && head.oid) {
            const auto untracked = QOV_TRY(git.read_ref(plan.repository, *row.native_stash_object_id + "^3"));
            // The untracked commit is asked first, because the stash commit itself does not hold
            // those files. A path found in neither gives an empty optional, just like a file the
            // stash deleted.
            const auto stashed = [&](const std::string& path) -> Result<std::optional<filesystem::Bytes>> {
                if (untracked) {
                    if (auto file = QOV_TRY(git.read_file_at_commit(plan.repository, *untracked, path))) return file;
                }
                return git.read_file_at_commit(plan.repository, *row.native_stash_object_id, path);
            };
            if (QOV_TRY(interrupted_checkout::changed_only_toward(fs, status, plan.repository, stashed))) {
                plan.partly_applied = status;
                plan.branch = *head.branch;
                return plan;
            }
        }
        constexpr std::size_t shown = 10;
        // At most ten files are named: 13 missing ones give ten names and "and 3 more", while
        // exactly ten give no suffix.
        const std::vector<std::string> named(missing.begin(),
                                             missing.begin() + static_cast<std::ptrdiff_t>(std::min(shown, missing.size())));
        return refuse(ErrorCode::DirtyMember,
                      fmt::format("target '{}' has local changes; stash restore requires a clean destination: commit "
                                  "or stash them and run the restore again. Stash '{}' keeps its changes to {}{}",
                                  plan.target_id, bundle.stash_id, fmt::join(named, ", "),
                                  missing.size() > shown ? fmt::format(" and {} more", missing.size() - shown) : ""));
    }
    // Reached by an apply whose native stash is gone, and by an apply or pop whose row has no
    // object id to compare the checkout with.
    if (applies && status.dirty) {
        return refuse(ErrorCode::DirtyMember,
                      fmt::format("target '{}' has local changes; stash restore requires a clean destination: commit "
                                  "or stash them and run the restore again",
                                  plan.target_id));
    }
    if (applies && !plan.native_found) {
        return refuse(ErrorCode::StashIncomplete,
                      fmt::format("native stash payload missing for member '{}'", row.member_id));
    }
    // A drop gets here whatever the checkout holds, because it does not write to it. native_found
    // then tells restore_one whether there is a stash to remove.
    return plan;
}

Result<void> restore_one(const git::GitRepository& git, const RestorePlan& plan, const git::GitStashTarget& target,
                         msg::StashOp op, bool reinstate_index) {
    switch (op) {
        case msg::StashOp::apply:
            return git.stash_apply(plan.repository, target, reinstate_index);
        case msg::StashOp::pop:
            return git.stash_pop(plan.repository, target, reinstate_index);
        default:
            // A native stash that is already gone counts as dropped.
            if (!plan.native_found) return {};
            return git.stash_drop(plan.repository, target);
    }
}

StashRestoreState restored_state(msg::StashOp op) {
    switch (op) {
        case msg::StashOp::apply:
            return StashRestoreState::Applied;
        case msg::StashOp::pop:
            return StashRestoreState::Popped;
        default:
            return StashRestoreState::Dropped;
    }
}

}  // namespace

// Stops at the first failure. Members restored before it stay restored and recorded, so a second
// run passes over them by their state.
Result<msg::StashResponse> handle_stash_restore(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                const std::filesystem::path& root,
                                                const artifact::ManifestArtifact& manifest,
                                                const artifact::LockArtifact& lock, const msg::StashRequest& request,
                                                const operation::OperationContext& context) {
    const msg::StashOp op = request.op;
    auto bundle = QOV_TRY(resolve_requested_bundle(fs, root, request.stash_id, op));
    const auto chosen = QOV_TRY(choose_members(manifest, lock, request, bundle));

    // These point into bundle.members, so that vector must not change size until the plans are
    // made. Walking the bundle, not the selection, is what gives bundle order.
    std::vector<const stash::StashBundleMember*> planned;
    for (const auto& row : bundle.members) {
        if (std::ranges::find(chosen, row.member_id) == chosen.end()) continue;
        // A chosen member that fails this test is skipped silently. If none is left, the loops
        // below do nothing and the response has no member rows.
        if (row.push_lifecycle != StashPushLifecycle::Saved || !restorable(row.restore_state, op)) continue;
        planned.push_back(&row);
    }
    // The plans only read; the first refusal in bundle order is the one returned.
    std::vector<git::TurnOpening> openings;
    std::vector<RestorePlan> plans = QOV_TRY(operation::read_repositories_keeping_openings(
        git, fs, planned.size(), openings,
        [&](std::size_t i) { return shared::target_repository(root, manifest, planned[i]->member_id); },
        [&](std::size_t i) { return plan_member(fs, git, root, manifest, bundle, *planned[i], op); }));

    std::vector<msg::MemberResponse> rows;
    // The plans are made for a dry run too, so it reports the same refusals as a real run, and it
    // returns before a repository or the bundle is written.
    if (context.dry_run) {
        for (const auto& plan : plans) {
            rows.push_back(projection::stash_target_response(plan.target_id, plan.member_path, plan.target_kind,
                                                             msg::MemberStatus::planned, std::nullopt));
        }
        return projection::stash_response(context, msg::AggregateStatus::Accepted, std::move(rows),
                                          {projection::project_bundle(bundle)});
    }

    const bool reinstate_index = request.index.value_or(true);
    stash::BundleRendering rendering;
    for (std::size_t k = 0; k < plans.size(); ++k) {
        const RestorePlan& plan = plans[k];
        // Each member's restore is recorded before the next one starts, so that a restore cut
        // short leaves at most the member it was working on unrecorded.
        if (k > 0) QOV_TRY(stash::write_bundle_in(fs, root, bundle, &rendering));
        const auto target = shared::stash_target(bundle.stash_id, plan.row);
        if (plan.partly_applied) {
            QOV_TRY(interrupted_checkout::put_back_at_head(fs, git, plan.repository, *plan.partly_applied, plan.branch));
            // The put-back wrote the index through an opening of its own.
            openings[k] = {};
        }
        // The restore goes on with the plan's opening.
        const git::RepositoryTurn turn(plan.repository, &openings[k]);
        // A restore already applied needs only its native stash dropped, for a pop.
        auto restored = plan.popped_before                          ? Result<void>()
                        : plan.applied_before && op == msg::StashOp::pop ? git.stash_drop(plan.repository, target)
                        : plan.applied_before                        ? Result<void>()
                                                                     : restore_one(git, plan, target, op, reinstate_index);
        const auto row = std::ranges::find(bundle.members, plan.target_id, &stash::StashBundleMember::member_id);
        if (row == bundle.members.end()) return fail(ErrorCode::InternalError, "bundle member missing");
        if (!restored) {
            ModelError error = shared::restore_target_error(restored.error(), plan.target_id, plan.member_path);
            // Missing keeps later applies and pops away from this member, while a drop still
            // accepts it. After any other error the state stays as it was, so the same operation
            // can be tried again.
            if (error.code == ErrorCode::StashIncomplete) row->restore_state = StashRestoreState::Missing;
            row->error = shared::error_detail(error);
            // If this write fails, its error is returned in place of the restore's own.
            QOV_TRY(stash::write_bundle_in(fs, root, bundle, &rendering));
            return fail(std::move(error));
        }
        row->restore_state = restored_state(op);
        row->native_stash_display_ref.reset();
        rows.push_back(projection::stash_target_response(plan.target_id, plan.member_path, plan.target_kind,
                                                         msg::MemberStatus::ok, std::nullopt));
    }

    // The loop leaves the last member unrecorded. With three members it writes before the second
    // and the third, and the third's new state reaches the disk here, unless the bundle is
    // complete and its record is removed instead.
    if (shared::bundle_is_complete(bundle)) {
        QOV_TRY(stash::remove_bundle_in(fs, root, bundle.stash_id));
    } else {
        QOV_TRY(stash::write_bundle_in(fs, root, bundle, &rendering));
    }
    // Worked out before the next line moves rows away, since the order in which a call evaluates
    // its arguments is not fixed. The bundle in the response is the one in memory, so it is still
    // shown after its record was removed.
    const auto status = projection::aggregate_from_members(rows);
    return projection::stash_response(context, status, std::move(rows), {projection::project_bundle(bundle)});
}

}  // namespace qov_core::workspace_ops::handle_stash::commands
