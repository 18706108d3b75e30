/*
 * Carries out materialize plans: clones members where a plan has a URL, checks out their targets,
 * and records what was found. Workers run in parallel with a limit per host, and each returns a
 * result, nothing for a tolerated rejection, or an error. The results are gathered on the calling
 * side, where one failure removes the directories this run brought into being and skips the lock.
 * Only after full success is the lock updated, if asked for, and the workspace boundary synced
 * from it.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "artifact/durable_write.hpp"
#include "artifact/lock.hpp"
#include "git/git_host.hpp"
#include "operation/par_map.hpp"
#include "workspace_ops/handle_materialize.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/member_rows.hpp"

namespace qov_core::workspace_ops::handle_materialize {

namespace {

using operation::eventemitter::EventEmitter;

// What one worker hands back: the observed state goes into the lock when that is to be updated,
// the row into the response.
struct Materialized {
    std::string member_id;
    artifact::ResolvedMemberArtifact observed;
    msg::MemberResponse row;
};

// Clones are made below the system's own directory, which the root repository never sees, one
// staging directory per clone named as a temporary file is ("<member id>.<pid>.<n>.tmp"), so that
// one left by a process that died can be told from one still being filled.
std::filesystem::path clone_staging_dir(const std::filesystem::path& root) { return root / ".qov" / "clones"; }

// The process id separates concurrent processes and the atomic counter separates the parallel
// workers of this one, so two clones never share a directory. The first clone of a process gets n
// = 1.
std::filesystem::path clone_staging_path(const std::filesystem::path& root, std::string_view member_id) {
    static std::atomic<std::uint64_t> sequence{0};
    return clone_staging_dir(root) / artifact::temporary_name(member_id, static_cast<std::uint32_t>(::getpid()),
                                                              sequence.fetch_add(1) + 1);
}

// Removes the staging directories of clones whose process has ended.
void remove_abandoned_clones(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    // A directory that cannot be listed, commonly because no clone was ever staged, is no reason
    // to fail: this is only tidying.
    auto entries = fs.read_directory(clone_staging_dir(root));
    if (!entries) return;
    for (const auto& entry : *entries) {
        const auto parsed = artifact::parse_temporary_name(entry.name);
        // Names that do not parse as temporary names are left alone, and so are those of a process
        // not known to have ended, which may still be cloning.
        if (parsed && artifact::writer_has_ended(parsed->process_id)) {
            (void)fs.remove_tree(clone_staging_dir(root) / entry.name);
        }
    }
}

// A member that is left out (a rejected private clone) has no outcome.
using WorkerOutcome = Result<std::optional<Materialized>>;

// Shared by all parallel workers. It holds references only, so what it refers to must outlive the
// parallel run, and its methods are const; per-member data stays in local variables.
struct Worker {
    const filesystem::FileSystem& fs;
    const git::GitRepository& git;
    const std::filesystem::path& root;
    const artifact::ManifestArtifact& manifest;
    const MaterializeApplyOptions& options;
    const std::vector<std::filesystem::path>& created;
    EventEmitter& emitter;

    // Compares paths exactly, which works because both sides are formed as root /
    // plan.target.path. The answer reflects the state before any worker ran, not whether the
    // directory exists now.
    bool created_by_run(const std::filesystem::path& path) const {
        return std::find(created.begin(), created.end(), path) != created.end();
    }

    // Moves a whole clone from its staging directory to the member path; false, with the staging
    // directory removed, when the two lie on different volumes.
    filesystem::IoResult<bool> place_clone(const std::filesystem::path& staging, const std::filesystem::path& path) const {
        // The rename needs an existing parent: for "libs/net" that is "libs", which may not be
        // there yet.
        auto placed = fs.create_directories(path.parent_path());
        if (placed) placed = fs.rename(staging, path, true);
        if (placed) return true;
        (void)fs.remove_tree(staging);
        // Different volumes are an expected case that the caller answers by cloning again in
        // place; other errors end the member's work.
        if (placed.error().kind == filesystem::IoErrorKind::CrossesDevices) return false;
        return std::unexpected(std::move(placed).error());
    }

    // The commit a branch is to stand at: its remote-tracking commit when asked to follow the
    // remote and there is one, else the target's. A branch that already stands at the target's
    // commit stays there: it may hold work the remote has not seen yet (a workspace commit not
    // pushed, which the lock records), and following the remote would take the member off the
    // lock's commit and off its branch.
    Result<std::optional<std::string>> branch_commit(const artifact::ManifestMember& member,
                                                     const std::filesystem::path& path, const std::string& branch,
                                                     std::optional<std::string> commit) const {
        if (!options.follow_remote_branch) return commit;
        // If the target and the local "main" are both at a1 while "origin/main" is at b2, the
        // answer is a1. If the local branch is at another commit or missing, the tracking commit
        // b2 is used.
        if (commit && QOV_TRY(git.read_ref(path, "refs/heads/" + branch)) == commit) return commit;
        // The first remote marked for fetching wins, in manifest order; "origin" serves when none
        // is marked.
        std::string remote = "origin";
        for (const auto& r : member.remotes) {
            if (r.fetch) {
                remote = r.name;
                break;
            }
        }
        // Reads a reference already in the repository and contacts no remote, so the answer is as
        // fresh as the last fetch or clone.
        auto tracking = QOV_TRY(git.read_ref(path, fmt::format("{}/{}", remote, branch)));
        return tracking ? std::move(tracking) : std::move(commit);
    }

    // Brings the member to its target: on its branch when the target names one and is not marked
    // detached, otherwise at the bare commit.
    Result<void> check_out(const artifact::ManifestMember& member, const std::filesystem::path& path,
                           const artifact::ResolvedMemberArtifact& target) const {
        if (target.branch && target.detached != true) {
            const auto commit = QOV_TRY(branch_commit(member, path, *target.branch, target.commit));
            // Neither the target nor a tracking reference names a commit, so the checkout stays as
            // it is and this counts as success.
            if (!commit) return {};
            auto attached = git.checkout_branch(path, *target.branch, *commit);
            if (attached) return {};
            // A local branch that moved elsewhere is never moved back: the member is left detached
            // at the target instead.
            if (attached.error().code != ErrorCode::DivergedMember) return fail(std::move(attached).error());
            QOV_TRY(git.checkout_commit(path, *commit));
            return {};
        }
        // Reached for a detached target or one without a branch. Without a commit either, nothing
        // is checked out.
        if (target.commit) QOV_TRY(git.checkout_commit(path, *target.commit));
        return {};
    }

    // Takes one member from plan to outcome: clone if needed, check out, observe, build the row.
    // Errors pass through with_member_context, apart from the one for an unknown member, so that
    // the caller can tell which member failed.
    WorkerOutcome run(MaterializePlan plan) const {
        const auto* member = materialize_preflight::find_manifest_member(manifest, plan.member_id);
        if (member == nullptr) return fail(model::member_not_found(plan.member_id, "member not found"));
        const std::string& target_path = plan.target.path;
        const auto path = root / target_path;
        // A private member whose rejection is tolerated may be left out altogether, so its events
        // are held back until the clone has succeeded. Otherwise a start would be announced for a
        // member that gets no row.
        const bool deferred = options.tolerate_private_rejection && member->private_ && plan.clone_url;
        if (!deferred) emitter.member_started(member->id, target_path);

        if (plan.clone_url) {
            const auto remote = materialize_clone_remote(manifest, member->id);
            if (!remote) return fail(with_member_context(remote.error(), *member, plan.clone_url, options.url_scheme));
            // Kept as a function of the destination because it may run twice: first into staging,
            // then into the member path when the staged clone cannot be moved.
            const auto clone_into = [&](const std::filesystem::path& destination) {
                return git.clone_repo_named(*plan.clone_url, destination, remote->name,
                                            [&](const msg::GitTransferProgress& progress) {
                                                if (!deferred) emitter.member_progress(member->id, target_path,
                                                                                       progress);
                                            });
            };
            // A clone cut short is a repository without all its objects. Where this run makes the
            // member directory, the clone is made in a staging directory and moved into place
            // whole, so the member path never holds a partial clone.
            const bool staged = created_by_run(path);
            const std::filesystem::path destination = staged ? clone_staging_path(root, member->id) : path;
            auto cloned = clone_into(destination);
            if (!cloned) {
                if (staged) {
                    (void)fs.remove_tree(destination);
                    // The transport recorded its observations under the staging path; they are
                    // moved to the member path, where later readers look for them.
                    git.transport_observations()->relocate(destination, path);
                }
                ModelError error = std::move(cloned).error();
                // Tolerance covers only a rejection by the remote, and only where this run makes
                // the directory. A rejection for a directory that existed before is reported as an
                // error, and that directory is not removed.
                if (error.code == ErrorCode::RemoteRejected && deferred && created_by_run(path)) {
                    auto removed = fs.remove_tree(path);
                    // NotFound is the usual case here, since a staged clone that failed never
                    // reached the member path.
                    if (!removed && removed.error().kind != filesystem::IoErrorKind::NotFound) {
                        return fail(with_member_context(ModelError(ErrorCode::IoError, removed.error().text()),
                                                        *member, std::nullopt, options.url_scheme));
                    }
                    git.transport_observations()->forget_private_clone(path);
                    // Success without a value: the member gets neither a row nor a lock entry, and
                    // the run does not count as failed.
                    return std::optional<Materialized>();
                }
                return fail(with_member_context(std::move(error), *member, plan.clone_url, options.url_scheme));
            }
            if (staged) {
                auto placed = place_clone(destination, path);
                if (!placed) {
                    return fail(with_member_context(ModelError(ErrorCode::IoError, placed.error().text()), *member,
                                                    std::nullopt, options.url_scheme));
                }
                if (*placed) {
                    git.transport_observations()->relocate(destination, path);
                } else {
                    // The system's directory lies on another volume than the member: cloned in place.
                    git.transport_observations()->forget_private_clone(destination);
                    // This writes straight into the member path. If it fails, the error makes
                    // apply_materialize_plans remove the new directory, partial clone included.
                    cloned = clone_into(path);
                    if (!cloned) {
                        return fail(
                            with_member_context(std::move(cloned).error(), *member, plan.clone_url, options.url_scheme));
                    }
                }
            }
            // The clone is in place, so the held-back start can be sent, still ahead of the finish
            // event below.
            if (deferred) emitter.member_started(member->id, target_path);
        }

        // The steps run in a lambda called at once, so that an early return from QOV_TRY ends up
        // in `observed` and gains the member context below, instead of leaving run() bare.
        auto observed = [&]() -> Result<artifact::ResolvedMemberArtifact> {
            QOV_TRY(check_out(*member, path, plan.target));
            emitter.member_finished(member->id, target_path);
            // Head and status are read after the checkout because the result can differ from the
            // target: a followed remote gives another commit, and a diverged branch leaves the
            // member detached.
            const auto head = QOV_TRY(git.head(path));
            const auto status = QOV_TRY(git.status(path));
            return preamble_records::resolved_member(*member, head, status);
        }();
        if (!observed) {
            return fail(with_member_context(std::move(observed).error(), *member, std::nullopt, options.url_scheme));
        }
        // The row must be built before the next line moves `observed` away.
        auto row = materialized_response(*member, plan.target, *observed, plan.url_resolution);
        return std::optional<Materialized>(Materialized{member->id, std::move(*observed), std::move(row)});
    }
};

}  // namespace

// The lock match compares commits only: a target at a1 with the member at b2 gives "differs",
// whatever the branches are, and two absent commits match. A difference does not alter the ok
// status.
msg::MemberResponse materialized_response(const artifact::ManifestMember& member,
                                          const artifact::ResolvedMemberArtifact& target,
                                          const artifact::ResolvedMemberArtifact& observed,
                                          const std::optional<msg::MemberUrlResolution>& url_resolution) {
    msg::MemberResponse row =
        member_rows::git_row(member.id, observed.path, msg::MemberStatus::ok, msg::TargetKind::Member);
    row.lock_match = observed.commit == target.commit ? msg::LockMatchState::matches : msg::LockMatchState::differs;
    row.resolved_state = preamble_records::protocol_state(member, observed);
    row.url_resolution = url_resolution;
    return row;
}

ModelError with_member_context(ModelError error, const artifact::ManifestMember& member,
                               const std::optional<std::string>& clone_url, git::UrlScheme scheme) {
    // An id or path set nearer to the failure is kept; only gaps are filled.
    if (!error.member_id) error.member_id = member.id;
    if (!error.member_path) error.member_path = member.path;
    // The hint concerns how the remote is addressed, so callers pass a URL only for errors of the
    // clone and not for those of file operations or checkouts.
    if (clone_url) error.message = url_scheme_state::append_url_scheme_hint(std::move(error.message), *clone_url, scheme);
    return error;
}

// Without an attributed actor the name is the literal "unknown", so callers always have text to
// record.
std::string created_by(const operation::OperationContext& context) {
    if (context.attribution && context.attribution->actor) return context.attribution->actor->actor_id;
    return "unknown";
}

// Builds rows from the lock alone, without looking at a repository. They are therefore marked as
// not observed, in both the match and its reason, although their status is ok.
std::vector<msg::MemberResponse> locked_member_responses(const artifact::ManifestArtifact& manifest,
                                                         const MemberMap& lock_members) {
    std::vector<msg::MemberResponse> rows;
    rows.reserve(lock_members.size());
    for (const auto& [id, lock_row] : lock_members) {
        msg::MemberResponse row =
            member_rows::git_row(id, lock_row.path, msg::MemberStatus::ok, msg::TargetKind::Member);
        row.lock_match = msg::LockMatchState::not_observed;
        row.lock_differences = std::vector{msg::LockDifferenceReason::not_observed};
        // A lock entry whose member is no longer in the manifest still gets a row, but without a
        // resolved state, which needs the manifest's data.
        if (const auto* member = materialize_preflight::find_manifest_member(manifest, id)) {
            row.resolved_state = preamble_records::protocol_state(*member, lock_row);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The created directories must be determined before the workers start, since afterwards new and
// old ones look alike. Plans without a clone URL add none, so the cleanup never targets their
// directories.
Result<msg::ResponseEnvelope> apply_materialize_plans(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                      const std::filesystem::path& root,
                                                      const artifact::ManifestArtifact& manifest,
                                                      std::vector<MaterializePlan> plans,
                                                      const MaterializeApplyOptions& options,
                                                      const operation::OperationContext& context,
                                                      EventEmitter& emitter) {
    // Only directories this run brings into being are its to remove on failure: the member
    // directories that do not exist yet, and above each the outermost parent the clone creates.
    std::vector<std::filesystem::path> created;
    std::vector<std::filesystem::path> created_tops;
    for (const MaterializePlan& plan : plans) {
        if (!plan.clone_url) continue;
        const auto path = root / plan.target.path;
        auto found = fs.metadata(path);
        // Something is already at this path, so it is not this run's to delete, and its clone is
        // made in place, not staged.
        if (found) continue;
        if (found.error().kind != filesystem::IoErrorKind::NotFound) return fail(ErrorCode::IoError, found.error().text());
        created.push_back(path);
        // Walks down from the root to the first missing component. For "libs/net/http" with only
        // "libs" present, it stops at "libs/net"; removing just the member directory would leave
        // an empty "libs/net" behind.
        std::filesystem::path top = root;
        for (const auto& component : std::filesystem::path(plan.target.path)) {
            top /= component;
            auto above = fs.metadata(top);
            if (!above && above.error().kind == filesystem::IoErrorKind::NotFound) break;
        }
        created_tops.push_back(std::move(top));
    }

    remove_abandoned_clones(fs, root);
    const auto limits = operation::parallel_limits(options.policy);
    // `created` is complete by now and must not change while workers read it through the
    // reference.
    const Worker worker{fs, git, root, manifest, options, created, emitter};
    // Clones are grouped by the host in their URL, so one server is not asked for too many at
    // once. Plans without a URL have no host.
    auto outcomes = operation::par_map_per_host(
        std::move(plans), limits.overall, limits.per_host,
        [](const MaterializePlan& plan) -> std::optional<std::string> {
            return plan.clone_url ? git::git_host(*plan.clone_url) : std::nullopt;
        },
        [&](MaterializePlan plan) { return worker.run(std::move(plan)); });

    std::vector<msg::MemberResponse> rows;
    MemberMap observed;
    std::optional<ModelError> failure;
    if (!outcomes) {
        failure = std::move(outcomes).error();
    } else {
        // All outcomes are visited, but just the first error in their order is kept for the
        // answer.
        for (auto& outcome : *outcomes) {
            if (!outcome) {
                if (!failure) failure = std::move(outcome).error();
                continue;
            }
            if (!*outcome) continue;
            observed.insert_or_assign((*outcome)->member_id, std::move((*outcome)->observed));
            rows.push_back(std::move((*outcome)->row));
        }
    }
    // Cleanup takes every directory new in this run, including those of members that succeeded,
    // and comes before the lock is touched. Members that existed earlier keep whatever checkout
    // they reached. Errors of the removal are ignored so that the original failure is the one
    // reported.
    if (failure) {
        for (const auto& path : created_tops) static_cast<void>(fs.remove_tree(path));
        return fail(std::move(*failure));
    }

    if (options.update_lock) {
        // Starts from the lock on disk, so members outside this run keep their entries. The
        // observed state is written, not the planned target, so the lock names the commits really
        // checked out.
        auto lock = QOV_TRY(preamble_records::read_lock_or_empty_in(fs, root, manifest.workspace.id));
        for (auto& [id, row] : observed) lock.members.insert_or_assign(id, std::move(row));
        QOV_TRY(artifact::write_lock_in(fs, root, lock));
    }
    // Read from disk in both cases: after an update this is the lock just written, otherwise the
    // existing one, which must then be readable for the boundary sync.
    const auto lock = QOV_TRY(artifact::read_lock_in(fs, root));
    QOV_TRY(sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, lock));
    return preamble_records::response_envelope(context, msg::AggregateStatus::Ok, std::move(rows));
}

}  // namespace qov_core::workspace_ops::handle_materialize
