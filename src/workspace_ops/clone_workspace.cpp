/*
 * Clones a workspace's root repository and then materializes its members to the lock that came
 * with it. The request handler settles the source and the URL scheme, the run function makes the
 * checks that need no clone and frames the work with start and finish events, and the emitter
 * function clones, rereads the manifest from disk and builds a materialize request from the clone
 * request. Member plans are prepared and their identities validated before they are applied, and
 * the URL scheme is recorded last.
 */
#include "workspace_ops/clone_workspace.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "artifact/manifest.hpp"
#include "model/text.hpp"
#include "operation/structural_selection.hpp"
#include "workspace/discovery.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/member_rows.hpp"
#include "workspace_ops/membership_checks.hpp"
#include "workspace_ops/publication.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::workspace_ops::handle_materialize {

namespace {

using operation::eventemitter::EventEmitter;
using operation::eventemitter::EventSink;

// One name serves the remote manifest read, the URL identity check and the identity validation of
// the member plans.
constexpr std::string_view root_remote = "origin";

// Before anything is cloned, the remote workspace's own manifest says which members a selection
// or an identity override may name.
Result<void> preview_remote_workspace(const git::GitRepository& git, const msg::CloneWorkspaceRequest& request) {
    const auto bytes = QOV_TRY(git.read_remote_file(request.url, std::string(root_remote),
                                                    std::string(workspace::manifest_relative_path)));
    // The read itself worked but the remote holds no such file, which is a different answer from a
    // failed read.
    if (!bytes) return fail(ErrorCode::WorkspaceNotFound, "remote has no workspace manifest");
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!model::is_valid_utf8(text)) return fail(ErrorCode::InvalidRequest, "remote workspace manifest is not UTF-8");
    const auto manifest = QOV_TRY(artifact::ManifestArtifact::from_yaml(text));
    // A selection that this manifest cannot resolve fails here, while nothing is on disk yet.
    const auto selected = QOV_TRY(
        target_selection::resolve_action_targets(manifest, request.meta.selection, msg::ActionKind::CloneWorkspace));
    std::vector<std::string> remotes{std::string(root_remote)};
    for (const auto& target : selected) {
        // The root's remote is in the list from the start.
        if (target.is_root()) continue;
        for (const auto& remote : target.member().remotes) {
            // Takes the first remote of the member that can fetch. With `a` (no fetch), `b` and
            // `c` (both fetch), `b` is added and the loop stops. A member without such a remote
            // adds nothing.
            if (!remote.fetch) continue;
            remotes.push_back(remote.name);
            break;
        }
    }
    return git.validate_transport_remotes(remotes);
}

// Everything after the URL is settled: preparation, then the clone between the operation's
// start and finish events.
Result<msg::ResponseEnvelope> run_clone_workspace(const operation::Operation& operation,
                                                  const msg::CloneWorkspaceRequest& request,
                                                  const url_scheme_state::ResolvedUrlScheme& scheme,
                                                  const git::UrlResolution& root_url) {
    const git::GitRepository& git = operation.git();
    const operation::OperationContext& context = operation.context;
    if (context.dry_run) {
        return fail(ErrorCode::InvalidRequest, "--dry-run is not supported for clone");
    }
    const auto target = QOV_TRY(request_preamble::resolve_invocation_path(operation.start, request.path));
    // Tests for the manifest alone, so a directory that exists without one gets past this point
    // and the clone itself has to deal with it.
    if (operation.fs().metadata(target / workspace::manifest_relative_path)) {
        return fail(ErrorCode::WorkspaceAlreadyExists, "clone target already contains a QOV workspace");
    }
    // Comes before the preview, which already has to reach the remote with this URL.
    QOV_TRY(git.validate_url_identity(std::nullopt, std::string(root_remote), request.url));
    const auto& transport = request.meta.transport;
    // The preview costs an extra read from the remote, so it is made only when the request selects
    // targets or names SSH identities by remote. A plain clone has nothing to compare and learns
    // about a missing manifest after cloning.
    if (operation::has_explicit_target_selection(request.meta.selection) ||
        (transport && !transport->remote_ssh_identities.empty())) {
        QOV_TRY(preview_remote_workspace(git, request));
    }

    EventEmitter emitter(context, operation.sink(), member_rows::progress_interval(request.meta.policy));
    emitter.operation_started();
    // The result is kept rather than tried, so the finish event follows the start event on failure
    // as well.
    auto envelope = clone_workspace_with_emitter(operation, request, target, emitter, scheme, root_url);
    emitter.operation_finished();
    return envelope;
}

}  // namespace

Result<msg::ResponseEnvelope> clone_workspace_with_emitter(const operation::Operation& operation,
                                                           const msg::CloneWorkspaceRequest& request,
                                                           const std::filesystem::path& target,
                                                           EventEmitter& emitter,
                                                           const url_scheme_state::ResolvedUrlScheme& scheme,
                                                           const git::UrlResolution& root_url) {
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    const operation::OperationContext& context = operation.context;
    const std::string id(workspace_root_event_id);
    // Text for the events and the workspace reference; the file system and Git calls go on with
    // `target`, whose bytes are unchanged.
    const std::string path = model::lossy_utf8(target.native());
    emitter.member_started(id, path);
    auto cloned = git.clone_repo_with_progress(request.url, target, [&](const msg::GitTransferProgress& progress) {
        emitter.member_progress(id, path, progress);
    });
    if (!cloned) {
        ModelError error = std::move(cloned).error();
        // The code and other details of the Git error stay; only its message is replaced, by one
        // made from the old text, the URL and the scheme.
        error.message = url_scheme_state::append_url_scheme_hint(std::move(error.message), request.url, scheme.scheme);
        return fail(std::move(error));
    }
    emitter.member_finished(id, path);

    // A missing path, a failed lookup and a directory of that name all end here. Without the
    // preview, this is the first look at whether the repository is a workspace.
    const auto kind = fs.kind(target / workspace::manifest_relative_path);
    if (!kind || *kind != filesystem::FsKind::File) {
        return fail(ErrorCode::WorkspaceNotFound, "cloned repository is not a QOV workspace: qov.conf/qov.yml missing");
    }

    // The copied meta keeps the caller's policy, selection and transport for the members. The
    // workspace reference is replaced, because it has to point at the new root; the workspace id
    // the caller expects, if any, is carried over.
    msg::MaterializeRequest materialize;
    materialize.meta = request.meta;
    std::optional<std::string> workspace_id;
    if (request.meta.workspace) workspace_id = request.meta.workspace->workspace_id;
    materialize.meta.workspace = msg::WorkspaceRef{path, workspace_id};
    materialize.target = msg::MaterializeTarget{msg::MaterializeTargetKind::lock, std::nullopt, std::nullopt};
    const auto manifest = QOV_TRY(artifact::read_manifest_in(fs, target));
    // Checked before any member is planned, so a clone of the wrong workspace stops with just the
    // root on disk.
    QOV_TRY(request_preamble::assert_workspace_id(manifest, request.meta.workspace));

    auto prepared = QOV_TRY(prepare_materialize_execution(fs, git, target, manifest, materialize, scheme));
    // Has to precede the apply call, which changes the disk and takes the plans by move.
    QOV_TRY(validate_materialize_identities(git, manifest, prepared.plans, {std::string(root_remote)}));
    const MaterializeApplyOptions options{request.meta.policy, scheme.scheme, prepared.update_lock, true, true};
    auto envelope =
        QOV_TRY(apply_materialize_plans(fs, git, target, manifest, std::move(prepared.plans), options, context, emitter));
    // Reached only when the apply step returned an envelope; an error from it leaves the scheme
    // unrecorded.
    QOV_TRY(url_scheme_state::record_workspace_url_scheme_in(fs, target, scheme, "clone"));
    // The message appears only when the scheme changed the URL, so that the user sees which
    // address was really used.
    if (root_url.resolved != root_url.url) {
        envelope.meta.message =
            fmt::format("cloned the workspace root from {} (derived from {})", root_url.resolved, root_url.url);
    }
    return envelope;
}

Result<msg::CloneWorkspaceResponse> handle_clone_workspace_request(const operation::Operation& operation,
                                                                   msg::CloneWorkspaceRequest request) {
    // The source is settled against the caller's directory first, since the root URL below is
    // derived from the result.
    request.url = QOV_TRY(membership_checks::resolve_invocation_git_source(operation.start, request.url));
    std::optional<msg::UrlScheme> requested;
    if (request.meta.transport) requested = request.meta.transport->url_scheme;
    const auto scheme = QOV_TRY(url_scheme_state::resolve_url_scheme_in(operation.fs(), std::nullopt, requested));
    const auto root_url = QOV_TRY(url_scheme_state::resolve_root_url(request.url, scheme.scheme));
    // From here on the request carries the URL to clone, while `root_url` still holds the one it
    // was derived from for the final message.
    request.url = root_url.resolved;
    return msg::CloneWorkspaceResponse{QOV_TRY(run_clone_workspace(operation, request, scheme, root_url))};
}

}  // namespace qov_core::workspace_ops::handle_materialize
