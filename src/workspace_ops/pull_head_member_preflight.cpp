/*
 * Turns each pulled member's manifest entry, lock row and Git state into a frozen pull plan.
 * Control runs from `pull_head_preflight` through a validation pass over the whole selection and
 * then a planning pass, which fetches, pins the local and remote commits and hands them to
 * `decide` to pick the action. `settle_interrupted_member_fast_forwards` stands apart: it may
 * change checkouts, and it is useful only before validation, because the dirty guard would refuse
 * a half-finished update. The functions share no stored state; what they agree on comes from the
 * manifest, the lock, the policy and the repositories themselves. Errors travel as `Result` values
 * and leave a function at the first `QOV_TRY` that meets one.
 */
#include "workspace_ops/pull_head_member_preflight.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "git/git_host.hpp"
#include "operation/par_map.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_ops/interrupted_checkout.hpp"
#include "workspace_ops/preamble_records.hpp"

namespace qov_core::workspace_ops::pull_head_member_preflight {

namespace msg = protocol::messages;
using namespace pull_head_plan;

namespace {

// The pointer leads into `manifest.members`, so it holds only while that container is left
// unchanged. With duplicate ids the first entry wins.
const artifact::ManifestMember* find_member(const artifact::ManifestArtifact& manifest, std::string_view id) {
    const auto found = std::ranges::find(manifest.members, id, &artifact::ManifestMember::id);
    return found == manifest.members.end() ? nullptr : &*found;
}

// An absent desired section and an unset flag both count as false, so a member takes part in the
// pull unless it is explicitly marked.
bool local_only(const artifact::ManifestMember& member) {
    return member.desired && member.desired->local_only.value_or(false);
}

// Both fields borrow from the manifest and lock given to `locate`. A value of this type must not
// outlive either of them, which is why it stays inside one call and is never stored in a plan.
struct Located {
    const artifact::ManifestMember& member;
    const artifact::ResolvedMemberArtifact& lock_row;
};

// The manifest is consulted first, so an id missing from both artifacts is reported as an unknown
// member, while LockNotFound means the manifest knows the member and only its lock row is absent.
Result<Located> locate(const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock,
                       const std::string& member_id) {
    const auto* member = find_member(manifest, member_id);
    if (member == nullptr) return fail(model::member_not_found(member_id, "member not found"));
    const auto row = lock.members.find(member_id);
    if (row == lock.members.end()) {
        return fail(ErrorCode::LockNotFound, fmt::format("lock record missing for member '{}'", member_id));
    }
    return Located{*member, row->second};
}

// A directory that is not a repository is reported with the same kind of error as an unknown id,
// told apart by its message. A failure of the probe itself is passed on unchanged.
Result<void> require_checkout(const git::GitRepository& git, const std::filesystem::path& path,
                              std::string_view member_id) {
    if (!QOV_TRY(git.is_repository(path))) {
        return fail(model::member_not_found(member_id, fmt::format("member '{}' is not materialized", member_id)));
    }
    return {};
}

// Pass 2's decision once the member is fetched: how HEAD relates to the remote commit, and
// what the sync value makes of that.
Result<PullHeadAction> decide(const git::GitRepository& git, const std::filesystem::path& path,
                              const std::string& branch, const PullHeadSource& source, msg::SyncBehavior sync,
                              const Policy& policy, const Located& located) {
    const auto& id = located.member.id;
    const auto& member_path = located.lock_row.path;
    using enum msg::SyncBehavior;
    // Kept as a lambda so that the preparation runs only on the paths that end here: equal
    // commits, and a local branch that is merely ahead.
    const auto unchanged = [&]() -> Result<PullHeadAction> {
        return PullUpToDate{QOV_TRY(prepare_pull_unchanged(git, path, branch, source, id, member_path))};
    };
    if (source.local_commit == source.remote_commit) {
        // Neither mode needs a merge result when the commits are equal, so nothing is prepared for
        // them. The other modes do freeze one, so up-to-date plans come in both forms.
        if (sync == fetch_only || sync == reset) return PullUpToDate{};
        return unchanged();
    }
    // Equality was handled above, so this means strictly behind. With history A-B-C, local at A
    // and remote at C, a rebase or merge pull also becomes a plain fast-forward, because there are
    // no local commits to replay or join.
    if (QOV_TRY(git.is_ancestor(path, source.local_commit, source.remote_commit))) {
        if (sync == fetch_only) return PullFetchOnly{};
        if (sync == reset) return PullReset{source};
        return PullFastForward{QOV_TRY(prepare_pull_fast_forward(git, path, branch, source, id, member_path))};
    }
    // From here the local branch has commits the remote lacks. Fetch-only and reset are settled
    // before asking whether it is ahead or diverged, since the answer would not alter them: with
    // local at C and remote at A, a reset still plans a move back to A.
    if (sync == fetch_only) return PullFetchOnly{};
    if (sync == reset) return PullReset{source};
    // Local at C and remote at A leaves nothing to bring in, so the local commits stay as they are
    // under every remaining mode. Past this line the two histories have truly diverged, and only
    // rebase and merge can continue.
    if (QOV_TRY(git.is_ancestor(path, source.remote_commit, source.local_commit))) return unchanged();
    if (sync == rebase) return PullRebase{source};
    if (sync != merge) {
        return fail(ErrorCode::DivergedMember, fmt::format("member '{}' has diverged from remote", id));
    }
    // Errors from the simulation and the preparation are given the member's id and path here, so
    // that a pull over many members can say which one failed.
    const auto in_context = [&](ModelError error) { return fail(std::move(error).with_member(id, member_path)); };
    // The outcome has three layers: the call may fail, it may succeed with no value for a clean
    // merge, or it may hold the conflicting paths. Hence `*conflicts` is the optional and
    // `**conflicts` the list. Running it before the preparation lets a conflict be named by path
    // or skipped.
    auto conflicts = git.merge_simulate(path, source.local_commit, source.remote_commit);
    if (!conflicts) return in_context(std::move(conflicts).error());
    if (*conflicts) {
        // When the policy accepts partial results, a conflict becomes an ordinary action carrying
        // its paths. The member then no longer counts as a failure, which would otherwise discard
        // the plans of all the others.
        if (policy && policy->partial == msg::PartialBehavior::allow) return PullSkippedConflict{**conflicts};
        return in_context(ModelError(ErrorCode::MergeValidationFailed,
                                     fmt::format("pull merge is predicted to conflict in: {}",
                                                 fmt::join(**conflicts, ", "))));
    }
    // Both commits and the expected kind are passed along, tying the prepared merge to the state
    // that was just examined rather than to wherever the branch or remote might point by then.
    auto prepared = prepare_expecting(git, path, branch, source.local_commit, source.remote_commit,
                                      PreparedKind::true_merge, "pull merge result changed during preparation");
    if (!prepared) return in_context(std::move(prepared).error());
    return PullMerge{std::move(*prepared)};
}

}  // namespace

// The one name returned here serves as the local branch, as the branch looked for under
// `refs/heads/` on the remote, and as the last part of the remote-tracking ref. If the lock row
// says "release" and the manifest asks for "dev", all three use "release".
std::string pull_branch(const artifact::ManifestMember& member, const artifact::ResolvedMemberArtifact& lock_row) {
    if (lock_row.branch) return *lock_row.branch;
    if (member.desired && member.desired->branch) return *member.desired->branch;
    return "main";
}

std::optional<std::string> pull_fetch_remote_name(const artifact::ManifestMember& member, const Policy& policy) {
    // The policy's name is taken as given, without checking that the member lists such a remote. A
    // name it does not list still reaches Git, while `pull_remote_host` finds no URL for it and
    // yields no host.
    if (policy && policy->remote) return *policy->remote;
    const auto fetching = std::ranges::find_if(member.remotes, &artifact::RemoteArtifact::fetch);
    if (fetching == member.remotes.end()) return std::nullopt;
    return fetching->name;
}

std::optional<std::string> pull_remote_host(const artifact::ManifestMember& member, const Policy& policy) {
    const auto name = pull_fetch_remote_name(member, policy);
    if (!name) return std::nullopt;
    const auto remote = std::ranges::find(member.remotes, *name, &artifact::RemoteArtifact::name);
    if (remote == member.remotes.end()) return std::nullopt;
    return git::git_host(remote->url);
}

namespace {

std::string remote_branch_ref(const std::string& remote, const std::string& branch) {
    return fmt::format("refs/remotes/{}/{}", remote, branch);
}

// The commit the remote's branch names when a checkout with this status may hold a fast-forward
// toward it that was cut short: the checkout is dirty and on `branch`, behind that commit. Reads
// only.
Result<std::optional<std::string>> interrupted_fast_forward_target(const git::GitRepository& git,
                                                                   const std::filesystem::path& repository,
                                                                   const git::GitStatus& status,
                                                                   const std::optional<std::string>& remote,
                                                                   const std::string& branch) {
    // A clean checkout leaves here before any further Git call, which keeps the usual case cheap.
    // Without a remote there is no tracking ref to compare with.
    if (!status.dirty || !remote) return std::nullopt;
    const auto head = QOV_TRY(git.head(repository));
    // A detached HEAD, another branch or a branch without commits cannot be matched to this pull,
    // so dirty files there are treated as the user's own.
    if (head.detached || head.branch != branch || !head.oid) return std::nullopt;
    const auto target = QOV_TRY(git.read_ref(repository, remote_branch_ref(*remote, branch)));
    // Equal commits are ruled out separately because Git counts a commit as its own ancestor. If
    // HEAD is already at the target, the dirty files are not explained by a branch that has yet to
    // move.
    if (!target || *target == *head.oid || !QOV_TRY(git.is_ancestor(repository, *head.oid, *target))) {
        return std::nullopt;
    }
    return target;
}

// A fast-forward killed inside its HEAD move, after its branch moved, leaves HEAD's lock over a
// checkout that is already at the remote's branch: the pull has nothing to move there, so nothing
// else would ever take the lock away.
Result<void> settle_head_lock_at_remote_branch(const git::GitRepository& git, const std::filesystem::path& repository,
                                               const std::optional<std::string>& remote, const std::string& branch) {
    if (!remote) return {};
    (void)QOV_TRY(git.settle_head_lock_at_upstream(repository, branch, remote_branch_ref(*remote, branch)));
    return {};
}

// The status dates from before any put-back. It is the final answer when `target` is empty, and
// only an input to the put-back otherwise.
struct SettlingRead {
    git::GitStatus status;
    std::optional<std::string> target;
};

// What settling a checkout reads before it changes anything: HEAD's lock settled, the status, and
// the commit a cut-short fast-forward was heading for, if any.
Result<SettlingRead> read_for_settling(const git::GitRepository& git, const std::filesystem::path& repository,
                                       const std::optional<std::string>& remote, const std::string& branch) {
    // This comes first and does not depend on the status, because the leftover lock can sit over a
    // checkout that is perfectly clean and would leave the target search at its first test.
    QOV_TRY(settle_head_lock_at_remote_branch(git, repository, remote, branch));
    auto status = QOV_TRY(git.status(repository));
    auto target = QOV_TRY(interrupted_fast_forward_target(git, repository, status, remote, branch));
    return SettlingRead{std::move(status), std::move(target)};
}

// The checkout a member's settling looks at, with its remote and branch; none when the member is
// local-only, the pull only fetches or the member has no checkout.
struct SettlingSubject {
    // Unlike `Located`, these fields own their values, so a subject can be handed from the
    // parallel read to the later settling loop.
    std::filesystem::path path;
    std::optional<std::string> remote;
    std::string branch;
};

Result<std::optional<SettlingSubject>> settling_subject(const git::GitRepository& git,
                                                        const std::filesystem::path& root,
                                                        const artifact::ManifestArtifact& manifest,
                                                        const artifact::LockArtifact& lock,
                                                        const std::string& member_id, const Policy& policy) {
    const auto located = QOV_TRY(locate(manifest, lock, member_id));
    // Tested before the disk is touched, but after `locate`, so an unknown member or a missing
    // lock row is an error even where there would be nothing to settle.
    if (local_only(located.member) || pull_head_plan::pull_sync(policy) == msg::SyncBehavior::fetch_only) {
        return std::nullopt;
    }
    auto path = root / located.lock_row.path;
    // A missing checkout is no error at this stage; `pull_validate_member` is the one that reports
    // it.
    if (!QOV_TRY(git.is_repository(path))) return std::nullopt;
    return SettlingSubject{std::move(path), pull_fetch_remote_name(located.member, policy),
                           pull_branch(located.member, located.lock_row)};
}

}  // namespace

Result<git::GitStatus> status_settling_interrupted_fast_forward(const filesystem::FileSystem& fs,
                                                                const git::GitRepository& git,
                                                                const std::filesystem::path& repository,
                                                                const std::optional<std::string>& remote,
                                                                const std::string& branch) {
    auto read = QOV_TRY(read_for_settling(git, repository, remote, branch));
    if (!read.target) return std::move(read.status);
    return interrupted_checkout::status_after_putting_back(fs, git, repository, std::move(read.status), branch,
                                                           *read.target);
}

Result<void> pull_dirty_guard(msg::SyncBehavior sync, const git::GitStatus& status, const Policy& policy,
                              std::string_view name) {
    if (!status.dirty || sync == msg::SyncBehavior::fetch_only) return {};
    // Permission for destructive changes counts only for a reset. A dirty checkout under merge or
    // rebase is refused even when the policy allows destruction, because those modes are not meant
    // to discard files.
    if (sync != msg::SyncBehavior::reset) {
        return fail(preamble_records::uncommitted_changes_error(name));
    }
    if (policy && policy->destructive == msg::DestructiveBehavior::allow) return {};
    return fail(ErrorCode::DirtyMember,
                fmt::format("member '{}' has uncommitted changes; reset would discard them", name));
}

Result<void> settle_interrupted_member_fast_forwards(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                    const std::filesystem::path& root,
                                                    const artifact::ManifestArtifact& manifest,
                                                    const artifact::LockArtifact& lock,
                                                    const std::vector<std::string>& member_ids, const Policy& policy) {
    // The returned status is dropped: callers of this loop want the repair and any failure, and
    // validation reads the status again for itself.
    const auto settle = [&](const std::optional<SettlingSubject>& subject) -> Result<void> {
        if (subject) {
            (void)QOV_TRY(
                status_settling_interrupted_fast_forward(fs, git, subject->path, subject->remote, subject->branch));
        }
        return {};
    };
    if (!operation::reads_side_by_side(git, fs)) {
        // In this form each member is read and settled before the next is looked at, so a failure
        // leaves the later ones entirely unread.
        for (const auto& id : member_ids) QOV_TRY(settle(QOV_TRY(settling_subject(git, root, manifest, lock, id, policy))));
        return {};
    }
    // Whether a member may need putting back is read for all of them side by side; a put-back is a
    // change, so each runs at its member's turn, in member order, and reads its checkout afresh.
    // Nothing before a member's turn touches its checkout, so what the early read found clean the
    // turn would find clean too. A member's failed read is its turn's failure: the put-backs of the
    // members before it are made first.
    const auto candidate = [&](std::size_t i) -> Result<std::optional<SettlingSubject>> {
        auto subject = QOV_TRY(settling_subject(git, root, manifest, lock, member_ids[i], policy));
        if (!subject) return std::nullopt;
        // HEAD's lock is the member's own file that nothing of another member reads: it is settled
        // at this read rather than at the member's turn, which then runs only for a put-back.
        if (!QOV_TRY(read_for_settling(git, subject->path, subject->remote, subject->branch)).target) {
            return std::nullopt;
        }
        return subject;
    };
    using Found = Result<std::optional<SettlingSubject>>;
    // Each member's own outcome is wrapped in an outer `Result` that is always a success, so one
    // failed read does not end the batch. The inner result is opened only in the loop below. With
    // members a, b and c where b cannot be read, a is put back, b's error is returned, and c gets
    // no put-back.
    auto found = QOV_TRY(operation::read_repositories_if(
        true, member_ids.size(), [&](std::size_t i) { return Result<Found>(std::in_place, candidate(i)); }));
    for (auto& subject : found) QOV_TRY(settle(QOV_TRY(std::move(subject))));
    return {};
}

Result<void> pull_validate_member(const git::GitRepository& git, const std::filesystem::path& root,
                                  const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock,
                                  const std::string& member_id, const Policy& policy) {
    const auto located = QOV_TRY(locate(manifest, lock, member_id));
    // Local-only members pass before the checkout test, so they need not be materialized.
    if (local_only(located.member)) return {};
    const auto path = root / located.lock_row.path;
    QOV_TRY(require_checkout(git, path, member_id));
    // The local checks come before the remote is contacted, so a dirty member fails without
    // network traffic.
    QOV_TRY(pull_dirty_guard(pull_head_plan::pull_sync(policy), QOV_TRY(git.status(path)), policy, member_id));
    const auto remote = pull_fetch_remote_name(located.member, policy);
    // Having no fetch remote is valid; pass 2 records it as an action of its own.
    if (!remote) return {};
    const auto branch = pull_branch(located.member, located.lock_row);
    // The remote is asked for its refs directly, which leaves the tracking refs untouched. The
    // answer uses the remote's own naming, so "main" is sought as `refs/heads/main`, and the exact
    // match keeps a branch such as "feature/main" from standing in for it.
    const auto advertised = QOV_TRY(git.ls_remote(path, *remote));
    const auto wanted = "refs/heads/" + branch;
    if (std::ranges::find(advertised, wanted, &git::GitRemoteRef::name) != advertised.end()) return {};
    return fail(ErrorCode::MissingRemote, fmt::format("remote '{}' does not advertise branch '{}' for member '{}'",
                                                      *remote, branch, member_id));
}

Result<git::GitPreparedMerge> prepare_pull_unchanged(const git::GitRepository& git, const std::filesystem::path& path,
                                                     const std::string& branch, const PullHeadSource& source,
                                                     std::string_view member_id, std::string_view member_path) {
    // Used for equal commits and for a local branch that is ahead. The required kind makes the
    // preparation fail rather than quietly return a fast-forward or a merge.
    auto prepared = prepare_expecting(git, path, branch, source.local_commit, source.remote_commit,
                                      PreparedKind::up_to_date, "pull up-to-date result changed during preparation");
    if (!prepared) return fail(std::move(prepared).error().with_member(member_id, member_path));
    return prepared;
}

Result<git::GitPreparedMerge> prepare_pull_fast_forward(const git::GitRepository& git,
                                                        const std::filesystem::path& path, const std::string& branch,
                                                        const PullHeadSource& source, std::string_view member_id,
                                                        std::string_view member_path) {
    // `decide` has already found the local commit to be an ancestor of the remote one; demanding
    // this kind holds the preparation to that finding.
    auto prepared =
        prepare_expecting(git, path, branch, source.local_commit, source.remote_commit, PreparedKind::fast_forward,
                          "pull fast-forward result changed during preparation");
    if (!prepared) return fail(std::move(prepared).error().with_member(member_id, member_path));
    return prepared;
}

Result<PullHeadPlan> pull_head_member_preflight(const git::GitRepository& git, const std::filesystem::path& root,
                                                const artifact::ManifestArtifact& manifest,
                                                const artifact::LockArtifact& lock, const std::string& member_id,
                                                const Policy& policy, operation::eventemitter::EventEmitter* emitter) {
    const auto located = QOV_TRY(locate(manifest, lock, member_id));
    // The action is a placeholder until `finished` replaces it. The source stays empty for members
    // that end before the fetch, so readers of a plan must not assume it is set.
    PullHeadPlan plan{PullLocalOnly{}, std::nullopt, member_id, pull_branch(located.member, located.lock_row),
                      located.lock_row};
    const auto& member_path = located.lock_row.path;
    if (emitter) emitter->member_started(member_id, member_path);
    // Each successful exit goes through here, and a failing one does not, so the finishing event
    // means that a plan exists. The plan is captured by reference and moved out, hence this may be
    // called only once.
    const auto finished = [&](PullHeadAction action) -> Result<PullHeadPlan> {
        plan.action = std::move(action);
        if (emitter) emitter->member_finished(member_id, member_path);
        return std::move(plan);
    };
    if (local_only(located.member)) return finished(PullLocalOnly{});

    const auto path = root / member_path;
    // The checks of pass 1 are repeated because the checkout may have changed while the other
    // members were being validated.
    QOV_TRY(require_checkout(git, path, member_id));
    const auto sync = pull_head_plan::pull_sync(policy);
    QOV_TRY(pull_dirty_guard(sync, QOV_TRY(git.status(path)), policy, member_id));
    const auto remote = pull_fetch_remote_name(located.member, policy);
    if (!remote) return finished(PullNoFetchRemote{});

    QOV_TRY(git.fetch(path, *remote));
    const auto remote_ref = fmt::format("refs/remotes/{}/{}", *remote, plan.branch);
    // Read after the fetch, so it names what the remote holds now. The fetch can succeed without
    // leaving a ref for this branch, and that case is reported as a missing remote branch.
    const auto remote_commit = QOV_TRY(git.read_ref(path, remote_ref));
    if (!remote_commit) return fail(ErrorCode::MissingRemote, "remote branch not found");
    const auto head = QOV_TRY(git.head(path));
    // A branch without commits has no local commit to pin, and every comparison in `decide` needs
    // one.
    if (!head.oid) return fail(ErrorCode::DivergedMember, "cannot fast-forward unborn member");
    // Both commits are fixed here as ids, so the decision and the later change refer to the same
    // pair even if a ref moves in between.
    plan.source = PullHeadSource{remote_ref, *head.oid, *remote_commit};
    auto action = QOV_TRY(decide(git, path, plan.branch, *plan.source, sync, policy, located));
    return finished(std::move(action));
}

Result<std::vector<PullHeadPlan>> pull_head_preflight(const git::GitRepository& git, const std::filesystem::path& root,
                                                      const artifact::ManifestArtifact& manifest,
                                                      const artifact::LockArtifact& lock,
                                                      const std::vector<std::string>& member_ids, const Policy& policy,
                                                      operation::eventemitter::EventEmitter* emitter) {
    const auto limits = operation::parallel_limits(policy);
    // An unknown id simply has no host at this point. The error comes from `locate` inside the
    // pass, where it takes its place in member order.
    const auto host_of = [&](const std::string& id) -> std::optional<std::string> {
        const auto* member = find_member(manifest, id);
        return member == nullptr ? std::nullopt : pull_remote_host(*member, policy);
    };
    // Pass 1 reads no remote history: a member that cannot be pulled stops the pull before any
    // member is fetched.
    const auto validated = QOV_TRY(operation::par_map_per_host(
        member_ids, limits.overall, limits.per_host, host_of,
        [&](const std::string& id) { return pull_validate_member(git, root, manifest, lock, id, policy); }));
    // This loop is the barrier between the passes. The outer `QOV_TRY` above covers the mapping
    // itself, and this one opens each member's result, so no fetch starts unless every member
    // passed.
    for (const auto& result : validated) QOV_TRY(result);

    auto planned = QOV_TRY(operation::par_map_per_host(
        member_ids, limits.overall, limits.per_host, host_of, [&](const std::string& id) {
            return pull_head_member_preflight(git, root, manifest, lock, id, policy, emitter);
        }));
    std::vector<PullHeadPlan> plans;
    plans.reserve(planned.size());
    // One failure drops all the plans, including those already made, though tracking refs that
    // were fetched by then stay updated. Running the pull again simply plans from the newer refs.
    for (auto& result : planned) plans.push_back(QOV_TRY(std::move(result)));
    return plans;
}

}  // namespace qov_core::workspace_ops::pull_head_member_preflight
