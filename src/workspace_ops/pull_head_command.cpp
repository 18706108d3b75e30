/*
 * Carries out the pull of a workspace: the root's new content is settled first, because it decides
 * which members exist and what the lock says about them, and the members are then planned against
 * it. In a real run all member plans must pass the barrier before a planned root merge or a member
 * change is applied. The rows gathered from the members update one lock in memory, which is
 * written once and then passed to the boundary sync. A dry run stops after planning and answers
 * with the planned rows.
 */
#include <fmt/format.h>

#include <algorithm>

#include "git/repository_support.hpp"
#include "operation/event_emitter.hpp"
#include "operation/operation_context.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/publication.hpp"
#include "workspace_ops/pull_head_barrier.hpp"
#include "workspace_ops/pull_head_member_preflight.hpp"
#include "workspace_ops/pull_head_merge_preflight.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::workspace_ops::pull_head_member_preflight {

namespace msg = protocol::messages;
using merge::runtime::mutation_guard::WorkspaceMutationKind;
using operation::eventemitter::EventEmitter;
using operation::eventemitter::EventSink;
using pull_head_merge_preflight::RootMergePullPlan;

namespace {

bool selects_root(const std::vector<target_selection::SelectedTarget>& targets) {
    return std::ranges::any_of(targets, &target_selection::SelectedTarget::is_root);
}

// Every remote the pull will read, checked against the request's SSH identities before any
// network access.
Result<void> validate_identities(const git::GitRepository& git, const std::filesystem::path& root,
                                 const std::vector<target_selection::SelectedTarget>& targets, const Policy& policy) {
    std::vector<std::pair<std::filesystem::path, std::string>> uses;
    for (const auto& target : targets) {
        if (target.is_root()) {
            // A target for which no remote name comes back adds no entry and so takes no part in
            // either check below.
            if (auto remote = QOV_TRY(pull_root_remote_name(git, root, policy))) uses.emplace_back(root, *remote);
        } else if (auto remote = pull_fetch_remote_name(target.member(), policy)) {
            uses.emplace_back(root / target.member().path, *remote);
        }
    }
    std::vector<std::string> names;
    for (const auto& [_, remote] : uses) names.push_back(remote);
    // The names are checked together first, including those of members not yet checked out. The
    // identity check that follows needs a repository to read the configuration from and skips the
    // rest.
    QOV_TRY(git.validate_transport_remotes(names));
    for (const auto& [path, remote] : uses) {
        if (QOV_TRY(git.is_repository(path))) QOV_TRY(git.validate_remote_identity(path, remote, false));
    }
    return {};
}

// The member ids of the targets, each with a lock row.
Result<std::vector<std::string>> locked_member_ids(const std::vector<target_selection::SelectedTarget>& targets,
                                                   const artifact::LockArtifact& lock) {
    std::vector<std::string> ids;
    for (const auto& target : targets) {
        if (target.is_root()) continue;
        const auto& id = target.member().id;
        // Checked for all members before planning begins, so a missing lock row stops the command
        // before any member is touched.
        if (!lock.members.contains(id)) {
            return fail(ErrorCode::LockNotFound, fmt::format("lock record missing for member '{}'", id));
        }
        ids.push_back(id);
    }
    return ids;
}

// Applies one plan and replaces its lock row with what the checkout holds afterwards.
Result<msg::MemberResponse> apply_member(const git::GitRepository& git, const std::filesystem::path& root,
                                         const artifact::ManifestArtifact& manifest, artifact::LockArtifact& lock,
                                         const pull_head_plan::PullHeadPlan& plan) {
    const auto path = root / plan.lock_row.path;
    // The member's change, its checks and the reads of its new lock row share one opening of its
    // repository.
    const git::RepositoryTurn turn(path);
    auto conflicted = pull_head_plan::apply_pull_action(git, path, plan);
    // A conflict is not a failure: it arrives as the value of this result and is reported in the
    // response row. Only a real error leaves here, labelled with the member.
    if (!conflicted) return fail(std::move(conflicted).error().with_member(plan.member_id, plan.lock_row.path));
    const auto member = std::ranges::find(manifest.members, plan.member_id, &artifact::ManifestMember::id);
    if (member == manifest.members.end()) return fail(model::member_not_found(plan.member_id, "member not found"));
    // The planned row is the fallback. If there is no repository at the path after the action, the
    // lock keeps what the plan recorded.
    artifact::ResolvedMemberArtifact row = plan.lock_row;
    if (QOV_TRY(git.is_repository(path))) {
        const auto head = QOV_TRY(git.head(path));
        row = preamble_records::resolved_member(*member, head, QOV_TRY(git.status(path)));
    }
    // This changes the lock in memory; run_pull writes it to disk after the last member.
    lock.members.insert_or_assign(plan.member_id, row);
    return pull_head_plan::pull_result_response(*member, row, plan, *conflicted);
}

Result<msg::ResponseEnvelope> run_pull(const operation::Operation& operation, const msg::PullHeadRequest& request) {
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    const operation::OperationContext& context = operation.context;
    const auto& meta = request.meta;
    const auto& policy = meta.policy;
    const bool dry_run = context.dry_run;
    // The callback receives the root because it is determined while entering. It settles an
    // interrupted root fast-forward before the lock below is read, so that the lock is taken from
    // a settled root.
    const auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        operation.services, operation.start, meta, WorkspaceMutationKind::pull, dry_run,
        [&](const std::filesystem::path& root) { return settle_interrupted_root_fast_forward(fs, git, root, policy); }));
    const auto& root = workspace.root;
    const auto lock = QOV_TRY(artifact::read_lock_in(fs, root));
    // These targets come from the manifest as it is before the pull. They decide whether the root
    // takes part and which identities are checked; the members to pull are resolved again later.
    const auto targets = QOV_TRY(
        target_selection::resolve_action_targets(workspace.manifest, meta.selection, msg::ActionKind::PullHead));
    const bool root_selected = selects_root(targets);
    QOV_TRY(validate_identities(git, root, targets, policy));

    std::optional<RootMergePullPlan> root_plan;
    // With merge behaviour the root is only planned here, even in a dry run, and applied after the
    // barrier. With any other behaviour it is pulled at once, below, unless this is a dry run.
    if (policy && root_selected && policy->sync == msg::SyncBehavior::merge) {
        root_plan =
            QOV_TRY(pull_head_merge_preflight::plan_root_merge_pull(git, root, policy, workspace.manifest, lock));
    }
    bool root_changed = false;
    if (root_selected && !root_plan && !dry_run) root_changed = QOV_TRY(pull_workspace_root(fs, git, root, policy));

    // The members are planned against what the root will hold: the projection of its merge plan,
    // or the files its pull just left.
    artifact::ManifestArtifact manifest =
        root_plan ? root_plan->manifest : QOV_TRY(artifact::read_manifest_in(fs, root));
    // The lock is read a second time because pulling the root may have replaced the file read
    // above.
    artifact::LockArtifact members_lock = root_plan ? root_plan->lock : QOV_TRY(artifact::read_lock_in(fs, root));
    // The incoming manifest could belong to a different workspace than the one requested, so its
    // id is compared before its members are used.
    QOV_TRY(request_preamble::assert_workspace_id(manifest, meta.workspace));
    // The new manifest may have gained or lost members, so the selection is resolved against it. A
    // member added upstream can thus be pulled in the same run.
    const auto member_targets =
        QOV_TRY(target_selection::resolve_action_targets(manifest, meta.selection, msg::ActionKind::PullHead));
    const auto member_ids = QOV_TRY(locked_member_ids(member_targets, members_lock));

    if (dry_run) {
        // Without an emitter no progress is reported, and the return below comes before the lock
        // write and the boundary sync.
        const auto plans =
            QOV_TRY(pull_head_preflight(git, root, manifest, members_lock, member_ids, policy, nullptr));
        std::vector<msg::MemberResponse> rows;
        for (const auto& plan : plans) rows.push_back(plan.planned_response());
        return preamble_records::response_envelope(context, pull_head_plan::pull_aggregate_status(plans),
                                                   std::move(rows));
    }

    // Stays -1 when the policy names no interval, so the emitter can tell that apart from an
    // explicit 0.
    std::int64_t interval = -1;
    if (policy && policy->progress_min_interval_ms) interval = *policy->progress_min_interval_ms;
    EventEmitter emitter(context, operation.sink(), interval);
    emitter.operation_started();
    // Has to precede planning: settling may move a member's head, and a plan made earlier would
    // then fail the barrier as drift.
    QOV_TRY(settle_interrupted_member_fast_forwards(fs, git, root, manifest, members_lock, member_ids, policy));
    const auto plans = QOV_TRY(pull_head_preflight(git, root, manifest, members_lock, member_ids, policy, &emitter));
    QOV_TRY(pull_head_barrier::validate_pull_barrier(git, root, root_plan, plans));
    if (root_plan && QOV_TRY(pull_head_merge_preflight::apply_root_merge_pull(git, root, *root_plan))) {
        root_changed = true;
    }
    std::vector<msg::MemberResponse> rows;
    // Plans are applied one after another in plan order, and the first error ends the command with
    // the later members untouched.
    for (const auto& plan : plans) rows.push_back(QOV_TRY(apply_member(git, root, manifest, members_lock, plan)));
    // Written after the loop so that it holds the rows of all applied members. The boundary sync
    // then gets the same manifest and lock.
    QOV_TRY(artifact::write_lock_in(fs, root, members_lock));
    QOV_TRY(sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, members_lock));
    emitter.operation_finished();
    // Computed before the rows are moved into the envelope. root_changed is passed along since the
    // rows describe members and would not show that the root moved.
    const auto status = pull_head_plan::pull_response_aggregate(rows, root_changed);
    return preamble_records::response_envelope(context, status, std::move(rows));
}

}  // namespace

Result<msg::PullHeadResponse> handle_pull_head(const operation::Operation& operation,
                                                           msg::PullHeadRequest request) {
    return msg::PullHeadResponse{QOV_TRY(run_pull(operation, request))};
}

}  // namespace qov_core::workspace_ops::pull_head_member_preflight
