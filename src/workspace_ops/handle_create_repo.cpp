/*
 * Creates a new Git repository inside an existing workspace and registers it as a member. Control
 * runs through three phases: checks that change no member record, creation and observation of the
 * repository, then the write of manifest and lock followed by the boundary sync. The manifest
 * loaded with the workspace is changed in memory first and reaches disk together with the lock.
 * Until the manifest names the member, a failure after creation removes the new directory again.
 */
#include "workspace_ops/handle_create_repo.hpp"

#include <fmt/format.h>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "model/ids.hpp"
#include "operation/operation_context.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_ops/member_identity.hpp"
#include "workspace_ops/member_reactivation.hpp"
#include "workspace_ops/member_rows.hpp"
#include "workspace_ops/membership_checks.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"

namespace qov_core::workspace_ops::handle_create_repo {

namespace msg = protocol::messages;
using merge::runtime::mutation_guard::WorkspaceMutationKind;

namespace {

// Removes a repository this command created and no workspace file names yet. The failure that
// led here is what the caller reports, so a failed removal is not.
void discard_created(const filesystem::FileSystem& fs, const std::filesystem::path& target) {
    (void)fs.remove_tree(target);
}

}  // namespace

Result<ResponseEnvelope> handle_create_repo(const operation::Operation& operation,
                                            const msg::CreateRepoRequest& request) {
    const auto& services = operation.services;
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    const auto& start = operation.start;
    // A copy, because the answer takes it by move while the operation is const; dry_run is read
    // out before that happens.
    auto context = operation.context;

    // An absent branch and "main" both pass; any other value is refused, the empty string
    // included.
    if (request.branch && *request.branch != "main") {
        return fail(ErrorCode::UnsupportedOperation, "custom initial branches are not supported in v0");
    }
    const bool dry_run = context.dry_run;
    auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        services, start, request.meta, WorkspaceMutationKind::repository_structure, dry_run));
    const std::filesystem::path& root = workspace.root;
    auto& manifest = workspace.manifest;

    const auto path = QOV_TRY(workspace::MemberPath::parse_new(request.member_path));
    QOV_TRY(membership_checks::reject_existing_active_member_path_overlap(manifest, path));
    // Without an explicit id, a path once held by an inactive member is ambiguous. If an inactive
    // member has path `libs/net`, a request for `libs/net` stops here, while one that brings its
    // own member id goes on to the designation check.
    if (!request.member_id) {
        for (const auto& member : manifest.members) {
            if (!member.active && member.path == path.str()) {
                return fail(ErrorCode::InvalidRequest,
                            "member path has inactive history; pass a new --member-id or use qov repo attach <id>");
            }
        }
    }
    const std::filesystem::path target = QOV_TRY(membership_checks::ensure_new_member_target_in(fs, git, root, path));

    const auto designation =
        QOV_TRY(membership_checks::new_designation(manifest, path, request.member_id, request.source_id));
    // These names refer into `designation`, which is passed on whole further down, so it has to
    // stay unmoved.
    const auto& [member_id, source_id, sharing] = designation;

    // The dry run ends after the checks and before the first step that creates anything, so a
    // request they refuse fails here just as in a real run.
    if (dry_run) {
        return preamble_records::response_envelope(
            std::move(context), msg::AggregateStatus::Accepted,
            {member_rows::planned_member(member_id, path.str(), msg::PlannedChangeKind::create,
                                         "create and register a Git repository")});
    }

    // From here on the new directory is ours until the manifest names it.
    auto created = [&]() -> Result<std::tuple<git::GitHeadState, git::GitStatus, std::vector<git::GitRemote>,
                                              std::pair<std::size_t, std::optional<std::string>>>> {
        // The steps share one lambda so that a failure in any of them returns to a single place,
        // where the directory is removed. The identity check comes last because it works on the
        // repository just created.
        QOV_TRY(git.create_repo(target));
        auto head = QOV_TRY(git.head(target));
        auto status = QOV_TRY(git.status(target));
        auto remotes = QOV_TRY(git.remotes(target));
        auto reuse = QOV_TRY(member_reactivation::verify_source_identity_reuse(fs, git, root, target, source_id, sharing));
        return std::tuple{std::move(head), std::move(status), std::move(remotes), std::move(reuse)};
    }();
    if (!created) {
        discard_created(fs, target);
        return fail(std::move(created).error());
    }
    auto& [head, status, remotes, reuse] = *created;

    const artifact::ManifestMember member = membership_checks::new_git_member(
        designation, path, artifact::DesiredRefArtifact{.branch = {}, .commit = {}, .git_tag = {}, .local_only = true},
        member_rows::observed_remotes(remotes));
    const auto lock_row = preamble_records::resolved_member(member, head, status);
    // The member joins the in-memory manifest first, since both the new lock and the write below
    // are built from that manifest.
    manifest.members.push_back(member);

    auto lock = membership_checks::lock_with_new_member(fs, root, manifest, member_id, lock_row);
    if (!lock) {
        discard_created(fs, target);
        return fail(std::move(lock).error());
    }

    if (auto written = artifact::write_manifest_and_lock_in(fs, root, manifest, *lock); !written) {
        // Once the manifest names the member its repository stays, even though the lock lags.
        if (!membership_checks::manifest_on_disk_lists(fs, root, member_id)) discard_created(fs, target);
        return fail(std::move(written).error());
    }
    // By now the records name the member, so a failure here is reported but the repository stays.
    QOV_TRY(sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, *lock));

    auto envelope = preamble_records::response_envelope(
        std::move(context), msg::AggregateStatus::Ok,
        {member_rows::ok_member(member, lock_row, head, status, msg::MemberStatus::ok)});
    // A message from the identity check wins. Otherwise the count of verified commits is told only
    // when other members share the source id; with neither, the message is left alone.
    if (reuse.second) {
        envelope.meta.message = std::move(reuse.second);
    } else if (!sharing.empty()) {
        envelope.meta.message =
            fmt::format("created {}; verified {} historical commit(s) for source identity {}", member_id, reuse.first,
                        source_id);
    }
    return envelope;
}

}  // namespace qov_core::workspace_ops::handle_create_repo
