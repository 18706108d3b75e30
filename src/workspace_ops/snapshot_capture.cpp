/*
 * Records the state of the selected members, either as a new snapshot artifact or back into the
 * workspace lock. Both handlers enter through one shared sequence that takes the mutation guard,
 * runs the checks and yields manifest, lock and selected ids. They then build a map from member id
 * to resolved row, and write only once that map is complete. The rows come from the checkouts,
 * with the lock row standing in for a member that is not checked out; a snapshot of a named branch
 * reads that branch's ref instead. A dry run makes the same checks and reads, then answers with no
 * member rows before any artifact is written.
 */
#include <utility>

#include <fmt/format.h>

#include "artifact/lock.hpp"
#include "artifact/snapshot.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "operation/par_map.hpp"
#include "workspace_ops/branch_switch.hpp"
#include "workspace_runtime/conf_gate.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::workspace_ops::handle_materialize {

namespace {

namespace guard = merge::runtime::mutation_guard;
using guard::WorkspaceMutationKind;

using branch_switch::manifest_member;

// Whether the member's directory holds a repository now; a missing directory does not.
Result<bool> checked_out(const filesystem::FileSystem& fs, const git::GitRepository& git,
                         const std::filesystem::path& path) {
    // The path is looked up first, so a member that was never materialized answers false without a
    // git probe on a path that is not there. A failure of the probe itself is passed on as an
    // error and not read as "not checked out".
    if (!fs.metadata(path)) return false;
    return git.is_repository(path);
}

// Rows for a snapshot of a named branch: the commit is that branch's tip in each member's
// repository, whatever HEAD is on. A selected member needs a lock row, a checkout and the branch;
// the first one lacking any of these fails the call, so no partial map comes back. Unlike
// observed_member_map, nothing falls back to the lock.
Result<MemberMap> branch_member_map(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                    const std::filesystem::path& root,
                                    const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock,
                                    const std::vector<std::string>& selected, const std::optional<std::string>& branch) {
    if (!branch) return fail(ErrorCode::InvalidRequest, "branch snapshot source requires a branch name");
    MemberMap rows;
    for (const std::string& id : selected) {
        const artifact::ManifestMember& member = QOV_TRY(manifest_member(manifest, id));
        const auto lock_row = lock.members.find(id);
        // The lock row has to exist because the path and source kind of the new row are copied
        // from it; the source id comes from the manifest.
        if (lock_row == lock.members.end()) {
            return fail(ErrorCode::LockNotFound, fmt::format("lock record missing for member '{}'", id));
        }
        const auto path = root / member.path;
        if (!QOV_TRY(checked_out(fs, git, path))) {
            return fail(model::member_not_found(id, fmt::format("member '{}' is not materialized", id)));
        }
        // The full ref name limits the lookup to local branches: "main" is read as
        // refs/heads/main, so a tag of the same name does not match. A failed read and an absent
        // branch are kept apart, the first by QOV_TRY and the second by the test below.
        auto commit = QOV_TRY(git.read_ref(path, "refs/heads/" + *branch));
        if (!commit) {
            return fail(ErrorCode::GitCommandFailed,
                        fmt::format("branch '{}' not found for member '{}'", *branch, id));
        }
        artifact::ResolvedMemberArtifact row;
        row.path = lock_row->second.path;
        row.source_id = member.source_id;
        row.source_kind = lock_row->second.source_kind;
        row.commit = std::move(commit);
        row.branch = *branch;
        // The row describes the branch and not the working tree, so these flags are fixed without
        // reading HEAD or status.
        row.detached = false;
        row.dirty = false;
        row.materialized = true;
        rows.emplace(id, std::move(row));
    }
    return rows;
}

// What a recording handler works on once the checks have passed. The access is kept beside the
// data read under it, so a handler holds this value until its last write; root() refers into it.
struct RecordingWorkspace {
    guard::WorkspaceMutationAccess access;
    artifact::ManifestArtifact manifest;
    artifact::LockArtifact lock;
    std::vector<std::string> selected;

    const std::filesystem::path& root() const { return access.root(); }
};

// The guard (lease only when not a dry run), a check of the caller's own between guard and gate,
// the configuration gate, then manifest, lock and the selected members.
template <class BeforeGate>
Result<RecordingWorkspace> enter_recording(const operation::Operation& operation, const msg::RequestMeta& meta,
                                           WorkspaceMutationKind kind, BeforeGate&& before_gate) {
    const auto& services = operation.services;
    const auto& start = operation.start;
    const operation::OperationContext& context = operation.context;
    auto access = QOV_TRY(
        guard::acquire_workspace_mutation_guard_for_request_in(services, start, meta, kind, context.dry_run));
    const std::filesystem::path root = access.root();
    // The caller's check runs under the guard but ahead of the gate and the reads, so its refusal
    // wins: a snapshot id already in use is reported before a configuration problem.
    QOV_TRY(before_gate(root));
    QOV_TRY(workspace_bootstrap::conf_gate::assert_conf_unmodified_for(
        *services.fs, *services.git, root, kind, workspace_bootstrap::conf_gate::reconcile_authority(access.guard(), context.dry_run)));
    auto manifest = QOV_TRY(artifact::read_manifest_in(*services.fs, root));
    // The request's workspace is checked before its selection is resolved, so a request meant for
    // another workspace fails on that and not on a member id this one does not know.
    QOV_TRY(request_preamble::assert_workspace_id(manifest, meta.workspace));
    auto lock = QOV_TRY(artifact::read_lock_in(*services.fs, root));
    // This fails on a member without a lock row, and for the snapshot and capture kinds it drops
    // the root, so the ids that reach the member lookups are member ids and not "@root".
    auto selected = QOV_TRY(target_selection::resolve_locked_action_selection(manifest, lock, meta.selection,
                                                                              context.action));
    return RecordingWorkspace{std::move(access), std::move(manifest), std::move(lock), std::move(selected)};
}

}  // namespace

// Observes the checkouts in parallel, then fills the map on the calling thread. A checked-out
// member gets a row made from its HEAD and status, another gets its lock row as recorded, and one
// with neither fails the call. When from_checkout is given it collects the ids of the first sort,
// which lets a caller tell fresh rows from carried-over ones.
Result<MemberMap> observed_member_map(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                      const std::filesystem::path& root,
                                      const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock,
                                      const std::vector<std::string>& selected,
                                      const std::optional<msg::OperationPolicy>& policy,
                                      std::set<std::string>* from_checkout) {
    const auto limits = operation::parallel_limits(policy);
    // Members are only read, so they are observed side by side; the answer and its first
    // failure are still those of selection order.
    using Observed = Result<std::optional<artifact::ResolvedMemberArtifact>>;
    // Workers share no mutable state; each returns its own slot, where an empty optional means
    // "not checked out". The outer QOV_TRY does not look into the slots, so a member's own failure
    // is still there for the loop below.
    auto observed = QOV_TRY(operation::par_map_indexes(selected.size(), limits.overall, [&](std::size_t i) -> Observed {
        const artifact::ManifestMember& member = QOV_TRY(manifest_member(manifest, selected[i]));
        const auto path = root / member.path;
        if (!QOV_TRY(checked_out(fs, git, path))) return std::optional<artifact::ResolvedMemberArtifact>();
        const auto head = QOV_TRY(git.head(path));
        const auto status = QOV_TRY(git.status(path));
        return std::optional(preamble_records::resolved_member(member, head, status));
    }));

    MemberMap rows;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const std::string& id = selected[i];
        // Slot errors and lock lookups are taken in one pass: if member 0 has neither checkout nor
        // lock row and member 1 failed its status read, the answer is member 0's error.
        if (!observed[i]) return fail(std::move(observed[i]).error());
        if (*observed[i]) {
            rows.insert_or_assign(id, std::move(**observed[i]));
            if (from_checkout) from_checkout->insert(id);
            continue;
        }
        const auto lock_row = lock.members.find(id);
        if (lock_row == lock.members.end()) {
            return fail(model::member_not_found(
                id, fmt::format("member '{}' is not materialized and has no lock state", id)));
        }
        rows.insert_or_assign(id, lock_row->second);
    }
    return rows;
}

// Requires the rows to share one attached branch and to have a commit. Rows on main and main pass,
// main and dev fail with BranchMixed, and an empty map passes. Rows carried over from the lock are
// held to the same rules.
Result<void> validate_current_snapshot_source(const MemberMap& members) {
    const std::string* first_branch = nullptr;
    for (const auto& [id, row] : members) {
        // Tested ahead of the branch name, so that a detached member gets its own error code and
        // not the one for having no branch.
        if (row.detached == true) return fail(ErrorCode::BranchDetachedHead, fmt::format("member '{}' is detached", id));
        if (!row.branch) {
            return fail(ErrorCode::BranchUnbornHead, fmt::format("member '{}' has no attached branch", id));
        }
        if (!row.commit) return fail(ErrorCode::BranchUnbornHead, fmt::format("member '{}' has an unborn HEAD", id));
        if (first_branch == nullptr) {
            first_branch = &*row.branch;
        } else if (*row.branch != *first_branch) {
            return fail(ErrorCode::BranchMixed, "selected members are on different branches");
        }
    }
    return {};
}

// A branch source reads refs. Another given source observes the checkouts and demands one common
// branch. With no source the observed rows are taken as they are, so detached members or mixed
// branches are recorded too.
Result<MemberMap> snapshot_member_map(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                      const std::filesystem::path& root,
                                      const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock,
                                      const std::vector<std::string>& selected,
                                      const std::optional<msg::SnapshotSource>& source,
                                      const std::optional<msg::OperationPolicy>& policy) {
    if (source && source->kind == msg::SnapshotSourceKind::branch) {
        return branch_member_map(fs, git, root, manifest, lock, selected, source->branch);
    }
    auto rows = QOV_TRY(observed_member_map(fs, git, root, manifest, lock, selected, policy));
    if (source) QOV_TRY(validate_current_snapshot_source(rows));
    return rows;
}

Result<msg::SnapshotResponse> handle_snapshot(const operation::Operation& operation, msg::SnapshotRequest request) {
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    auto context = operation.context;
    const auto workspace = QOV_TRY(enter_recording(
        operation, request.meta, WorkspaceMutationKind::snapshot,
        [&](const std::filesystem::path& root) -> Result<void> {
            // Existing snapshots are refused and not overwritten. The check also runs in a dry
            // run, and snapshot_path may itself refuse the id.
            const auto path = QOV_TRY(artifact::snapshot_path(root, request.snapshot_id));
            if (fs.metadata(path)) {
                return fail(ErrorCode::InvalidRequest,
                            fmt::format("snapshot '{}' already exists", request.snapshot_id));
            }
            return {};
        }));
    const auto& manifest = workspace.manifest;
    auto members = QOV_TRY(
        snapshot_member_map(fs, git, workspace.root(), manifest, workspace.lock, workspace.selected, request.source,
                            request.meta.policy));
    // Placed after the member map, so a dry run reports the same unreadable, unknown or mixed
    // members as a real run.
    if (context.dry_run) {
        return msg::SnapshotResponse{preamble_records::response_envelope(context, msg::AggregateStatus::Ok, {})};
    }
    artifact::SnapshotArtifact snapshot;
    snapshot.schema = artifact::snapshot_schema;
    snapshot.workspace_id = manifest.workspace.id;
    snapshot.snapshot_id = request.snapshot_id;
    snapshot.created_at = preamble_records::now_marker();
    snapshot.created_by = artifact::CreatedByArtifact{created_by(context)};
    snapshot.selected_members = workspace.selected;
    // The map is moved away here, so the answer's rows below have to be built from
    // snapshot.members.
    snapshot.members = std::move(members);
    QOV_TRY(artifact::write_snapshot_in(fs, workspace.root(), snapshot));
    auto rows = locked_member_responses(manifest, snapshot.members);
    return msg::SnapshotResponse{
        preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Ok, std::move(rows))};
}

Result<msg::CaptureResponse> handle_capture(const operation::Operation& operation, msg::CaptureRequest request) {
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    auto context = operation.context;
    const auto workspace = QOV_TRY(enter_recording(operation, request.meta, WorkspaceMutationKind::capture,
                                                   [](const std::filesystem::path&) -> Result<void> { return {}; }));
    const auto& manifest = workspace.manifest;
    const std::filesystem::path& root = workspace.root();
    auto observed = QOV_TRY(observed_member_map(fs, git, root, manifest, workspace.lock, workspace.selected,
                                                request.meta.policy));
    if (context.dry_run) {
        return msg::CaptureResponse{preamble_records::response_envelope(context, msg::AggregateStatus::Ok, {})};
    }
    // A separate lock value to change, since the one in workspace is const. Only the observed ids
    // are replaced: with rows a, b and c and a selection of b, the rows of a and c are kept.
    auto lock = QOV_TRY(preamble_records::read_lock_or_empty_in(fs, root, manifest.workspace.id));
    for (const auto& [id, row] : observed) lock.members.insert_or_assign(id, row);
    QOV_TRY(artifact::write_lock_in(fs, root, lock));
    // Runs after the lock is written and takes the merged lock, not just the observed rows, so
    // unselected members are part of what it works from. A failure here is returned with the new
    // lock already written.
    QOV_TRY(sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, lock));
    auto rows = locked_member_responses(manifest, observed);
    return msg::CaptureResponse{
        preamble_records::response_envelope(std::move(context), msg::AggregateStatus::Ok, std::move(rows))};
}

}  // namespace qov_core::workspace_ops::handle_materialize
