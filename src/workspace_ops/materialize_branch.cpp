/*
 * Switches the selected members, which must already be on disk, to one existing local branch and
 * records where they ended up in the lock. Each selected member is planned before the first
 * switch, so a refusal of one ends the request while the others are still where they were. A dry
 * run answers with the planned rows and stops. A real run switches the members in selection order
 * and reads HEAD and status back after each switch. The lock is written and the workspace boundary
 * synced once, after the last switch.
 */
#include <fmt/format.h>

#include <utility>

#include "artifact/lock.hpp"
#include "filesystem/file_system.hpp"
#include "workspace_ops/branch_switch.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/member_rows.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::workspace_ops::handle_materialize {

namespace {

// A switch to an existing branch is, on the wire, the same change as a checkout of a
// repository that is already there.
constexpr auto switch_change = msg::PlannedChangeKind::reserved_4;

// The member pointer leads into the manifest given to the handler, so a plan must not outlive that
// manifest.
struct BranchPlan {
    const artifact::ManifestMember* member;
    msg::MemberResponse planned_row;
};

Result<BranchPlan> plan_member(const filesystem::FileSystem& fs, const git::GitRepository& git,
                               const std::filesystem::path& root,
                               const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock,
                               const std::string& id, const std::string& branch) {
    const artifact::ManifestMember& member = QOV_TRY(branch_switch::manifest_member(manifest, id));
    const auto locked = lock.members.find(id);
    if (locked == lock.members.end()) {
        return fail(ErrorCode::LockNotFound, fmt::format("lock record missing for member '{}'", id));
    }
    const artifact::ResolvedMemberArtifact& row = locked->second;
    // The checkout is looked up at the manifest's path, while the git errors and the planned row
    // carry the path from the lock row.
    const auto path = root / member.path;
    // The metadata test comes first so that git is not asked about a path that cannot be found.
    if (!fs.metadata(path) || !QOV_TRY(git.is_repository(path))) {
        return fail(model::member_not_found(id, fmt::format("member '{}' is not materialized", id)));
    }
    // Adds the member id and path to a git error, which is why the results below are tested by
    // hand instead of passed on with QOV_TRY.
    const auto in_context = [&](ModelError error) { return fail(std::move(error).with_member(id, row.path)); };
    // The full ref name matches local branches only; a tag or remote-tracking branch of the same
    // name does not count. A failed result means git could not answer, an empty one that the
    // branch does not exist.
    const auto commit = git.read_ref(path, "refs/heads/" + branch);
    if (!commit) return in_context(commit.error());
    if (!*commit) return in_context(ModelError(ErrorCode::GitCommandFailed, fmt::format("branch '{}' not found", branch)));
    const auto status = git.status(path);
    if (!status) return in_context(status.error());
    QOV_TRY(branch_switch::preflight_branch_switch(git, path, id, row.path, **commit, *status));

    // Predicts the lock row after the switch: a row on main at commit A, with dev at commit B,
    // becomes dev at B. The dirty flag comes from the present status, since local changes that do
    // not block a git switch are carried along.
    artifact::ResolvedMemberArtifact expected = row;
    expected.commit = **commit;
    expected.branch = branch;
    expected.detached = false;
    expected.dirty = status->dirty;
    expected.materialized = true;
    msg::MemberResponse planned =
        member_rows::git_row(id, row.path, msg::MemberStatus::planned, msg::TargetKind::Member);
    planned.lock_match = msg::LockMatchState::differs;
    // The change starts from the branch in the lock row, which may differ from the branch HEAD is
    // on now.
    planned.planned_change = msg::PlannedChange{switch_change, row.branch, branch, std::nullopt};
    planned.resolved_state = preamble_records::protocol_state(member, expected);
    return BranchPlan{&member, std::move(planned)};
}

}  // namespace

Result<msg::ResponseEnvelope> handle_materialize_branch(const filesystem::FileSystem& fs,
                                                        const git::GitRepository& git,
                                                        const std::filesystem::path& root,
                                                        const artifact::ManifestArtifact& manifest,
                                                        const msg::MaterializeRequest& request,
                                                        const operation::OperationContext& context) {
    if (!request.target.name) return fail(ErrorCode::InvalidRequest, "branch target requires a name");
    const std::string& branch = *request.target.name;
    const auto lock = QOV_TRY(artifact::read_lock_in(fs, root));
    const auto selected = QOV_TRY(target_selection::resolve_locked_action_selection(
        manifest, lock, request.meta.selection, msg::ActionKind::Materialize));

    std::vector<BranchPlan> plans;
    plans.reserve(selected.size());
    for (const std::string& id : selected) plans.push_back(QOV_TRY(plan_member(fs, git, root, manifest, lock, id, branch)));

    if (context.dry_run) {
        std::vector<msg::MemberResponse> rows;
        rows.reserve(plans.size());
        for (BranchPlan& plan : plans) rows.push_back(std::move(plan.planned_row));
        return preamble_records::response_envelope(context, msg::AggregateStatus::Accepted, std::move(rows));
    }

    // Members switched before a failure stay switched; the lock keeps its old rows for all.
    std::vector<msg::MemberResponse> rows;
    MemberMap observed_rows;
    for (const BranchPlan& plan : plans) {
        const artifact::ManifestMember& member =
            QOV_TRY(branch_switch::manifest_member(manifest, plan.member->id));
        const auto path = root / member.path;
        QOV_TRY(git.switch_branch(path, branch));
        // Read back from git so that the lock records the state reached, not the one planned.
        const auto head = QOV_TRY(git.head(path));
        const auto status = QOV_TRY(git.status(path));
        auto observed = preamble_records::resolved_member(member, head, status);
        // Must come before the next line, which moves the observed row away.
        rows.push_back(materialized_response(member, observed, observed, std::nullopt));
        observed_rows.insert_or_assign(member.id, std::move(observed));
    }

    auto current = QOV_TRY(preamble_records::read_lock_or_empty_in(fs, root, manifest.workspace.id));
    // Only rows of switched members are replaced. With a, b and c in the lock and only b switched,
    // a and c are written back as they were read.
    for (auto& [id, row] : observed_rows) current.members.insert_or_assign(id, std::move(row));
    QOV_TRY(artifact::write_lock_in(fs, root, current));
    // Works from the lock contents just written. A failure here fails the request, but the new
    // lock stays on disk.
    QOV_TRY(sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, current));
    return preamble_records::response_envelope(context, msg::AggregateStatus::Ok, std::move(rows));
}

}  // namespace qov_core::workspace_ops::handle_materialize
