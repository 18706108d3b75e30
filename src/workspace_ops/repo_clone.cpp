/*
 * Clones one repository into the workspace and records it as a new member. The source URL is
 * resolved first, then a plan settles path and ids from the request and the manifest, and a dry
 * run ends once the plan and the target have passed their checks. A real run clones, reads the
 * checkout, builds the manifest entry and lock row from what it read, writes both and syncs the
 * boundary. How far it got decides whether a failure also removes the new checkout.
 */
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "artifact/lock.hpp"
#include "operation/operation_context.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_ops/handle_repo_lifecycle.hpp"
#include "workspace_ops/member_defaults.hpp"
#include "workspace_ops/member_reactivation.hpp"
#include "workspace_ops/member_rows.hpp"
#include "workspace_ops/membership_checks.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/publication.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"

namespace qov_core::workspace_ops::handle_repo_lifecycle {

namespace {

using merge::runtime::mutation_guard::WorkspaceMutationKind;
using operation::eventemitter::EventEmitter;
using operation::eventemitter::EventSink;

// The one remote name a clone may have. The plan refuses other names, and the transport and URL
// checks are made for this one.
constexpr std::string_view clone_remote = "origin";

// True for an empty string as well, since the search then finds no character and returns npos.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The failure that led here is what the caller reports, so a failed removal is not.
void discard_clone(const filesystem::FileSystem& fs, const std::filesystem::path& destination) {
    (void)fs.remove_tree(destination);
}

// What is learned from the fresh checkout, gathered so that one failure check covers the clone and
// the reads after it.
struct Cloned {
    git::GitHeadState head;
    git::GitStatus status;
    std::vector<git::GitRemote> remotes;
    std::size_t verified = 0;
    // When set, it replaces the success message and is also emitted as an event.
    std::optional<std::string> warning;
};

// Everything from the guard to the answer. The guard is released when this returns, before the
// transport attempts are attached.
Result<msg::ResponseEnvelope> run_clone(const operation::Operation& operation,
                                        const msg::CloneRepoMemberRequest& request) {
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    const operation::OperationContext& context = operation.context;
    EventSink& sink = operation.sink();
    auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        operation.services, operation.start, request.meta, WorkspaceMutationKind::repository_structure, context.dry_run));
    const std::filesystem::path& root = workspace.root;
    artifact::ManifestArtifact& manifest = workspace.manifest;

    // The plan, the target check and both git checks come before the dry-run return, so a dry run
    // fails on the same grounds as a real one up to this point.
    const SingleSourcePlan plan = QOV_TRY(single_source_plan(manifest, request));
    const std::filesystem::path destination =
        QOV_TRY(membership_checks::ensure_new_member_target_in(fs, git, root, plan.member_path));
    QOV_TRY(git.validate_transport_remotes({std::string(clone_remote)}));
    QOV_TRY(git.validate_url_identity(std::nullopt, std::string(clone_remote), plan.url));

    const std::string& member_id = plan.member_id;
    const std::string& member_path = plan.member_path.str();
    if (context.dry_run) {
        return preamble_records::response_envelope(
            context, msg::AggregateStatus::Accepted,
            {member_rows::planned_member(member_id, member_path, msg::PlannedChangeKind::clone,
                                         fmt::format("clone {}", plan.url))});
    }

    EventEmitter emitter(context, sink, member_rows::progress_interval(request.meta.policy));
    emitter.operation_started();
    emitter.member_started(member_id, member_path);

    // Until the manifest names the member, the destination is this command's to remove.
    auto cloned = [&]() -> Result<Cloned> {
        // The lambda is called on the spot, so an error in any of its steps lands in the result
        // instead of leaving the function. That gives the cleanup below its chance to run.
        QOV_TRY(git.clone_repo_with_progress(plan.url, destination,
                                             [&](const msg::GitTransferProgress& progress) {
                                                 emitter.member_progress(member_id, member_path, progress);
                                             }));
        Cloned out;
        out.head = QOV_TRY(git.head(destination));
        out.status = QOV_TRY(git.status(destination));
        out.remotes = QOV_TRY(git.remotes(destination));
        // Needs the finished clone, as it checks the checkout at the destination against the
        // members that share the source id.
        std::tie(out.verified, out.warning) = QOV_TRY(member_reactivation::verify_source_identity_reuse(
            fs, git, root, destination, plan.source_id, plan.sharing));
        return out;
    }();
    // Shared way out for failures after the clone began: it removes the checkout if asked, closes
    // the event stream and returns the error. The flag must be true only while the manifest on
    // disk does not name the member.
    const auto give_up = [&](ModelError error, bool remove) -> Result<msg::ResponseEnvelope> {
        if (remove) discard_clone(fs, destination);
        emitter.operation_finished();
        return fail(std::move(error));
    };
    // A clone that failed midway may have left files behind, so the destination is removed here as
    // well.
    if (!cloned) return give_up(std::move(cloned).error(), true);

    const membership_checks::NewDesignation designation{member_id, plan.source_id, plan.sharing};
    const artifact::ManifestMember member =
        membership_checks::new_git_member(designation, plan.member_path,
                                          member_defaults::desired_from_head(cloned->head),
                                          member_rows::observed_remotes(cloned->remotes));
    // Built from the same head and status as the manifest entry's desired state and the response
    // row, so all three describe one observation.
    const artifact::ResolvedMemberArtifact lock_row =
        preamble_records::resolved_member(member, cloned->head, cloned->status);
    // Added in memory only. If building the lock fails next, the manifest on disk is still the old
    // one, and removing the checkout is enough to undo the work.
    manifest.members.push_back(member);

    auto lock = membership_checks::lock_with_new_member(fs, root, manifest, member_id, lock_row);
    if (!lock) return give_up(std::move(lock).error(), true);

    if (auto written = artifact::write_manifest_and_lock_in(fs, root, manifest, *lock); !written) {
        // A failed write may still have put the new manifest in place. The file is therefore
        // asked: if it lists the member, the checkout stays, as removing it would leave an entry
        // without its repository; if not, the checkout goes.
        return give_up(std::move(written).error(), !membership_checks::manifest_on_disk_lists(fs, root, member_id));
    }
    if (auto synced = sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, *lock); !synced) {
        // The manifest and lock now name the member, so its checkout is kept even though the
        // operation reports an error.
        return give_up(std::move(synced).error(), false);
    }

    emitter.member_finished(member_id, member_path);
    if (cloned->warning) member_rows::emit_warning(emitter, member, *cloned->warning);
    emitter.operation_finished();

    auto envelope = preamble_records::response_envelope(
        context, msg::AggregateStatus::Ok,
        {member_rows::ok_member(member, lock_row, cloned->head, cloned->status, msg::MemberStatus::ok)});
    // A warning has priority. The count of verified commits is mentioned only if other members
    // share the source id, and a plain clone gets no message.
    if (cloned->warning) {
        envelope.meta.message = cloned->warning;
    } else if (!plan.sharing.empty()) {
        envelope.meta.message = fmt::format("cloned {}; verified {} historical commit(s) for source identity {}",
                                            member_id, cloned->verified, plan.source_id);
    }
    return envelope;
}

}  // namespace

// Checks the request against the manifest and settles URL, path and ids without touching the disk.
// Its order matters: the path must be parsed before the overlap and history checks, and ids are
// chosen last.
Result<SingleSourcePlan> single_source_plan(const artifact::ManifestArtifact& manifest,
                                            const msg::CloneRepoMemberRequest& request) {
    const msg::SourceUrl& source = request.source;
    if (blank(source.url)) return fail(ErrorCode::InvalidRequest, "repo clone requires a non-empty URL");
    if (source.branch) {
        return fail(ErrorCode::UnsupportedOperation, "repo clone branch selection is not supported in v0");
    }
    // Naming the default remote explicitly is accepted; only a different name is refused.
    if (source.remote && *source.remote != clone_remote) {
        return fail(ErrorCode::UnsupportedOperation, "repo clone custom remote names are not supported in v0");
    }
    // An explicit path wins; otherwise the repository name taken from the URL is used. Both go
    // through the same parser, so a derived name gets no exemption.
    auto path = QOV_TRY(workspace::MemberPath::parse_new(source.path ? *source.path
                                                                 : member_defaults::repo_name_from_url(source.url)));
    QOV_TRY(membership_checks::reject_existing_active_member_path_overlap(manifest, path));
    // Inactive history at the path blocks the clone only when the request names no member id. With
    // an inactive member at "lib", cloning to "lib" fails here, while the same request with an
    // explicit id goes on to the designation check.
    if (!request.member_id) {
        for (const auto& member : manifest.members) {
            if (!member.active && member.path == path.str()) {
                return fail(ErrorCode::InvalidRequest,
                            "member path has inactive history; pass a new --member-id or use qov repo attach <id>");
            }
        }
    }
    auto ids = QOV_TRY(membership_checks::new_designation(manifest, path, request.member_id, request.source_id));
    return SingleSourcePlan{source.url, std::move(path), std::move(ids.member_id), std::move(ids.source_id),
                            std::move(ids.sharing)};
}

Result<msg::CloneRepoMemberResponse> handle_clone_repo_member(const operation::Operation& operation,
                                                              msg::CloneRepoMemberRequest request) {
    // The resolved URL replaces the requested one before anything else runs, so the plan, the
    // clone and the dry-run text all use the resolved form.
    request.source.url =
        QOV_TRY(membership_checks::resolve_member_clone_source(operation.fs(), operation.start, request.source.url));
    return msg::CloneRepoMemberResponse{QOV_TRY(run_clone(operation, request))};
}

}  // namespace qov_core::workspace_ops::handle_repo_lifecycle
