/*
 * Sets up a workspace from a list of repository URLs by cloning each source as a member. Sources
 * are first turned into plans, which hold the derived ids and paths, and the plans then drive the
 * checks, the dry-run answer and the parallel clones. Where a manifest already exists, the run
 * stops at the plans. Clones hand back their records by value, and one thread gathers them into
 * manifest and lock, which are written once every clone has succeeded. A failed clone undoes the
 * others too.
 */
#include "workspace_ops/handle_init_from_sources.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "artifact/lock.hpp"
#include "git/git_host.hpp"
#include "model/ids.hpp"
#include "model/text.hpp"
#include "operation/operation_context.hpp"
#include "operation/par_map.hpp"
#include "workspace_runtime/workspace_mutator_lock.hpp"
#include "workspace/discovery.hpp"
#include "workspace_ops/handle_create_repo.hpp"
#include "workspace_ops/member_defaults.hpp"
#include "workspace_ops/member_identity.hpp"
#include "workspace_ops/member_rows.hpp"
#include "workspace_ops/membership_checks.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/publication.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/workspace_bootstrap/agent_files.hpp"

namespace qov_core::workspace_ops::handle_init_from_sources {

namespace {

using operation::eventemitter::EventEmitter;
using operation::eventemitter::EventSink;

// The remote name that the transport and URL checks use, and the one custom name a fresh run
// accepts.
constexpr std::string_view clone_remote = "origin";
constexpr std::string_view default_workspace_id = "ws_default";

// One source cloned and observed, ready to be recorded.
struct ClonedMember {
    // The three parts go separate ways: the member into the manifest, the lock row into the lock
    // under the member's id, the row into the answer.
    artifact::ManifestMember member;
    artifact::ResolvedMemberArtifact lock_row;
    msg::MemberResponse row;
};

// The highest directory on the way from the root to `target` that does not exist yet, or the
// target itself: what a failed run removes so that it leaves no empty parents behind.
std::filesystem::path removal_top(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                  const workspace::MemberPath& path) {
    // With root `/ws` and path `libs/net/http`, where `/ws/libs` exists and `net` does not, the
    // walk returns `/ws/libs/net`.
    std::filesystem::path current = root;
    for (const auto& part : std::filesystem::path(path.str())) {
        current /= part;
        const auto metadata = fs.metadata(current);
        // Only a definite "not found" ends the walk. After any other error it goes one level
        // deeper, which names a smaller tree for removal.
        if (!metadata && metadata.error().kind == filesystem::IoErrorKind::NotFound) return current;
    }
    return current;
}

// Clones one source and reads back what was checked out. Calls may run at the same time for
// different plans, so it touches its own destination and the shared emitter, and leaves manifest
// and lock to the caller.
Result<ClonedMember> clone_step(const git::GitRepository& git, const std::filesystem::path& root,
                                const InitSourcePlan& plan, EventEmitter& emitter) {
    const std::string& id = plan.member_id;
    const std::string& path = plan.member_path.str();
    const std::filesystem::path destination = root / path;
    emitter.member_started(id, path);
    QOV_TRY(git.clone_repo_with_progress(plan.url, destination, [&](const msg::GitTransferProgress& progress) {
        emitter.member_progress(id, path, progress);
    }));
    const auto head = QOV_TRY(git.head(destination));
    const auto status = QOV_TRY(git.status(destination));
    emitter.member_finished(id, path);
    const auto remotes = QOV_TRY(git.remotes(destination));

    // The third part, the list of members sharing the source id, stays empty. Cloning happens in a
    // workspace whose manifest starts with no members, and the plans' distinct member ids carry
    // distinct source ids, as both come from the same slug.
    const membership_checks::NewDesignation ids{id, plan.source_id, {}};
    ClonedMember out{membership_checks::new_git_member(ids, plan.member_path, member_defaults::desired_from_head(head),
                                                       member_rows::observed_remotes(remotes)),
                     {},
                     {}};
    out.lock_row = preamble_records::resolved_member(out.member, head, status);
    out.row = member_rows::git_row(id, path, msg::MemberStatus::ok, msg::TargetKind::Member);
    // No comparison is needed: the lock row was just built from this same head and status.
    out.row.lock_match = msg::LockMatchState::matches;
    out.row.resolved_state = preamble_records::protocol_state(out.member, out.lock_row);
    return out;
}

std::vector<msg::MemberResponse> planned_rows(const std::vector<InitSourcePlan>& plans) {
    std::vector<msg::MemberResponse> rows;
    rows.reserve(plans.size());
    for (const auto& plan : plans) rows.push_back(plan.planned_response());
    return rows;
}

// Where a workspace exists, the sources are only planned: nothing is locked, cloned or written,
// and no network credential is used.
Result<msg::ResponseEnvelope> plan_in_existing_workspace(const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& root,
                                                         const msg::InitFromSourcesRequest& request,
                                                         const operation::OperationContext& context) {
    const auto& transport = request.meta.transport;
    // Credentials are refused before the manifest is read. A transport section that carries no SSH
    // identity passes.
    if (transport && (transport->ssh_identity || !transport->remote_ssh_identities.empty())) {
        return fail(ErrorCode::UnsupportedOperation,
                    "init planning in an existing workspace does not use network credentials");
    }
    const auto manifest = QOV_TRY(artifact::read_manifest_in(fs, root));
    // The id is compared only when the request gives one; without it the manifest found at the
    // root is accepted.
    if (request.workspace_id && *request.workspace_id != manifest.workspace.id) {
        return fail(ErrorCode::WorkspaceNotFound, "workspace id does not match manifest");
    }
    // Planning against the real manifest makes a source that collides with a registered member
    // fail here. The stricter checks on branch and remote name belong to a fresh run, so plans
    // made here may carry either.
    const auto plans = QOV_TRY(init_source_plans(manifest, request.sources));
    return preamble_records::response_envelope(context, msg::AggregateStatus::Accepted, planned_rows(plans));
}

// Decides between planning in an existing workspace and a fresh run, and carries out the latter.
// The order matters: checks, dry-run exit, root repository, lock, clones, records.
Result<msg::ResponseEnvelope> run_init(const operation::Operation& operation,
                                       const msg::InitFromSourcesRequest& request) {
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    const std::filesystem::path& start = operation.start;
    const operation::OperationContext& context = operation.context;
    EventSink& sink = operation.sink();
    // A blank path means the directory the invocation starts in.
    const std::filesystem::path root =
        model::is_blank(request.path) ? start : QOV_TRY(request_preamble::resolve_invocation_path(start, request.path));
    if (request.sources.empty()) {
        return fail(ErrorCode::InvalidRequest, "init from sources requires at least one source");
    }
    QOV_TRY(assert_init_target_is_head(request.target));

    const auto manifest_probe = fs.metadata(root / workspace::manifest_relative_path);
    if (manifest_probe) return plan_in_existing_workspace(fs, root, request, context);
    // Any other error leaves open whether a manifest exists. Treating it as absent could start a
    // fresh run over an existing workspace, so it is reported instead.
    if (manifest_probe.error().kind != filesystem::IoErrorKind::NotFound) {
        return fail(preamble_records::io_error(manifest_probe.error()));
    }

    // Nothing is written before every check has passed.
    QOV_TRY(workspace::preflight_create_workspace(root));
    const bool force = handle_create_repo::force_requested(request.meta);
    QOV_TRY(workspace_bootstrap::preflight_workspace_bootstrap_files_in(fs, root, force));
    const std::string workspace_id = request.workspace_id.value_or(std::string(default_workspace_id));
    QOV_TRY(model::WorkspaceId::parse_str(workspace_id));
    // The manifest starts without members, so the planning below checks the sources only against
    // each other.
    artifact::ManifestArtifact manifest{std::string(artifact::manifest_schema), {workspace_id}, {}};
    const auto plans = QOV_TRY(init_source_plans(manifest, request.sources));
    QOV_TRY(preflight_init_execution_targets_in(fs, root, plans));
    QOV_TRY(git.validate_transport_remotes({std::string(clone_remote)}));
    // The URLs are checked one by one before anything is created, so a refused last source costs
    // no clone of the first.
    for (const auto& plan : plans) QOV_TRY(git.validate_url_identity(std::nullopt, std::string(clone_remote), plan.url));

    if (context.dry_run) {
        return preamble_records::response_envelope(context, msg::AggregateStatus::Accepted, planned_rows(plans));
    }

    // A target directory this run creates goes again when the run fails; in a directory that
    // was there, the root repository made for the run stays.
    const bool root_existed = fs.metadata(root).has_value();
    QOV_TRY(handle_create_repo::ensure_workspace_git_repo(git, root));
    // The lease's files live in the root repository's Git directory, so it exists first.
    const auto held =
        QOV_TRY(operation::workspace_mutator_lock::WorkspaceMutatorLock::acquire_in(operation.services, root));

    artifact::LockArtifact lock{std::string(artifact::lock_schema), workspace_id,
                                std::string(artifact::manifest_schema), {}};
    EventEmitter emitter(context, sink, member_rows::progress_interval(request.meta.policy));
    emitter.operation_started();

    // Worked out before any clone starts, because cloning creates the parents this looks for.
    // Sources at `libs/a` and `libs/b` with no `libs` yet both give `<root>/libs`; the repeated
    // removal does no harm, as its result is ignored.
    std::vector<std::filesystem::path> removal;
    removal.reserve(plans.size());
    for (const auto& plan : plans) removal.push_back(removal_top(fs, root, plan.member_path));

    const auto limits = operation::parallel_limits(request.meta.policy);
    // Failure comes at two levels: the outer result for the parallel run as a whole, and one
    // result per source inside it. Grouping by the URL's host lets the per-host limit apply next
    // to the overall one.
    auto outcomes = operation::par_map_per_host(
        plans, limits.overall, limits.per_host,
        [](const InitSourcePlan& plan) { return git::git_host(plan.url); },
        [&](const InitSourcePlan& plan) { return clone_step(git, root, plan, emitter); });

    std::optional<ModelError> failure;
    std::vector<msg::MemberResponse> rows;
    if (!outcomes) {
        failure = std::move(outcomes).error();
    } else {
        for (auto& outcome : *outcomes) {
            if (!outcome) {
                // The first failure met in the list is the one reported. Later ones are dropped,
                // and what the loop still gathers is never written.
                if (!failure) failure = std::move(outcome).error();
                continue;
            }
            // The lock row goes first because its key is read from the member, which the next line
            // moves away.
            lock.members.insert_or_assign(outcome->member.id, std::move(outcome->lock_row));
            manifest.members.push_back(std::move(outcome->member));
            rows.push_back(std::move(outcome->row));
        }
    }
    // Successful clones are removed along with the failed ones, so no repository is left that no
    // manifest names.
    if (failure) {
        // The failure is what the caller reports; a removal that fails is not.
        for (const auto& path : removal) (void)fs.remove_tree(path);
        if (!root_existed) (void)fs.remove_tree(root);
        emitter.operation_finished();
        return fail(std::move(*failure));
    }

    // Reached only when every source was cloned, so the records never list a part of the request.
    QOV_TRY(artifact::write_manifest_and_lock_in(fs, root, manifest, lock));
    QOV_TRY(sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, lock));
    const auto bootstrap = QOV_TRY(workspace_bootstrap::ensure_workspace_bootstrap_files_in(fs, git, root, force));
    emitter.operation_finished();

    auto envelope = preamble_records::response_envelope(context, msg::AggregateStatus::Ok, std::move(rows));
    if (!bootstrap.warnings.empty()) envelope.meta.message = fmt::format("{}", fmt::join(bootstrap.warnings, "; "));
    return envelope;
}

}  // namespace

// Describes the clone without doing it. A source with no remote name reads as "clone <url> as
// origin".
msg::MemberResponse InitSourcePlan::planned_response() const {
    msg::MemberResponse row = member_rows::planned_member(
        member_id, member_path.str(), msg::PlannedChangeKind::clone,
        fmt::format("clone {} as {}", url, remote.value_or(std::string(clone_remote))));
    // Set only in plans for an existing workspace, since a fresh run refuses a branch before it
    // builds rows.
    row.planned_change->ref_name = branch;
    return row;
}

// Derives path and ids for each source and refuses collisions, without touching disk or network.
// Plans keep the order of the sources.
Result<std::vector<InitSourcePlan>> init_source_plans(const artifact::ManifestArtifact& manifest,
                                                      std::span<const msg::SourceUrl> sources) {
    std::set<std::string> ids;
    std::vector<workspace::MemberPath> paths;
    for (const auto& member : manifest.members) {
        // Ids of inactive members stay reserved, while their paths are free again: an inactive
        // member at `libs/net` blocks its id but not that path.
        ids.insert(member.id);
        if (member.active) paths.push_back(QOV_TRY(workspace::MemberPath::parse(member.path)));
    }
    std::vector<InitSourcePlan> plans;
    plans.reserve(sources.size());
    for (const auto& source : sources) {
        // A source without a path takes the repository name found in its URL.
        auto path = QOV_TRY(
            workspace::MemberPath::parse_new(source.path ? *source.path : member_defaults::repo_name_from_url(source.url)));
        // Copied here because the plan takes the path by move below.
        paths.push_back(path);
        const std::string slug = QOV_TRY(member_identity::path_slug(std::filesystem::path(path.str())));
        // Both ids share one slug: `api` gives `mem_api` and `src_api`. They are parsed afterwards
        // because a slug alone does not prove a valid id.
        std::string member_id = "mem_" + slug;
        std::string source_id = "src_" + slug;
        QOV_TRY(model::MemberId::parse_str(member_id));
        QOV_TRY(model::SourceId::parse_str(source_id));
        plans.push_back(InitSourcePlan{source.url, std::move(path), std::move(member_id), std::move(source_id),
                                       source.remote, source.branch});
    }
    // Checks the whole set at once, so sources are held against each other as well as against
    // active members.
    QOV_TRY(workspace::validate_member_path_set(paths));
    for (const auto& plan : plans) {
        // Each accepted id joins the set, so the second of two sources with the same slug is
        // refused just like an id the manifest already holds.
        if (!ids.insert(plan.member_id).second) return fail(ErrorCode::InvalidRequest, "member id is already registered");
    }
    return plans;
}

// Accepts a missing target or a plain head. A head that carries a name or qualifier is refused, so
// the extra detail is not silently ignored.
Result<void> assert_init_target_is_head(const std::optional<msg::MaterializeTarget>& target) {
    if (!target || (target->kind == msg::MaterializeTargetKind::head && !target->name && !target->qualifier)) return {};
    return fail(ErrorCode::UnsupportedOperation, "init from sources only supports the default head target in v0");
}

// Refuses what a fresh run cannot carry out, stopping at the first plan that fails. Naming
// `origin` explicitly is the same as giving no remote.
Result<void> preflight_init_execution_targets_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                 std::span<const InitSourcePlan> plans) {
    for (const auto& plan : plans) {
        if (plan.branch) {
            return fail(ErrorCode::UnsupportedOperation, "fresh init branch selection is not supported in v0");
        }
        if (plan.remote && *plan.remote != clone_remote) {
            return fail(ErrorCode::UnsupportedOperation, "fresh init custom remote names are not supported in v0");
        }
        QOV_TRY(membership_checks::ensure_member_target_available_in(fs, root, plan.member_path));
    }
    return {};
}

// Takes the request by value because the source URLs are rewritten in place. This comes before
// planning, so derived names, URL checks, host grouping and the clone itself all see the resolved
// form.
Result<msg::InitFromSourcesResponse> handle_init_from_sources(const operation::Operation& operation,
                                                              msg::InitFromSourcesRequest request) {
    for (auto& source : request.sources) {
        source.url = QOV_TRY(membership_checks::resolve_invocation_git_source(operation.start, source.url));
    }
    return msg::InitFromSourcesResponse{QOV_TRY(run_init(operation, request))};
}

}  // namespace qov_core::workspace_ops::handle_init_from_sources
