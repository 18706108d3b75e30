/*
 * Turns a log request into repository histories, each holding either an open repository with the
 * commits to start from and to hide, or a degradation that says why there is none.
 * open_request_histories drives the work: it parses the operands, builds one plan per selected
 * target, and passes the plans through endpoint checks, pathspec routing and, for a tagged
 * request, tag narrowing before the repositories are opened. A failure of the request as a whole
 * is returned as an error. A failure of one target is recorded in its plan and carried along, so
 * the other targets still get their histories.
 */
#include "commit_log/request.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "diff/classify.hpp"
#include "diff/referenced_snapshots.hpp"
#include "diff/tagged.hpp"
#include "git/libgit2_init.hpp"
#include "git/repository_support.hpp"
#include "operation/par_map.hpp"
#include "workspace/normalize_path.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::commit_log::request {

namespace msg = protocol::messages;
using diff::operands::Endpoint;
using operation::commit_log::root_target_id;
using std::filesystem::path;

namespace {

// Names the workspace lock only as an end of a range, as in "+lock..main"; a lone "+lock" is
// looked up as a snapshot whose id is "lock".
constexpr std::string_view lock_keyword = "lock";

bool is_root(const CommitLogTarget& target) { return target.id == root_target_id; }

// Keeps the order of first appearance. The operands "a..b a..c" both hide a, which is then listed
// once.
void append_once(std::vector<git_oid>& ids, const git_oid& id) {
    if (std::none_of(ids.begin(), ids.end(), [&](const git_oid& known) { return git_oid_equal(&known, &id); })) {
        ids.push_back(id);
    }
}

// A snapshot endpoint's text is held without its plus sign, so "s1" is shown as "+s1", while a
// plain revision is shown unchanged.
std::string display(const Endpoint& endpoint) {
    return endpoint.is_snapshot() ? "+" + endpoint.text : endpoint.text;
}

// The check of one snapshot endpoint: the lock in a range, a snapshot otherwise.
std::optional<CommitLogDegradation> check_endpoint(const CommitLogTarget& target, const Endpoint& endpoint,
                                                   bool in_range, std::span<const artifact::SnapshotArtifact> snapshots,
                                                   const std::optional<artifact::LockArtifact>& lock) {
    // A plain revision passes here unchecked: resolving it takes an open repository, which
    // resolve_oid has and this step does not.
    if (!endpoint.is_snapshot()) return std::nullopt;
    auto commit = in_range && endpoint.text == lock_keyword ? lock_commit(target, lock)
                                                             : snapshot_commit(target, endpoint.text, snapshots);
    if (auto* degradation = std::get_if<CommitLogDegradation>(&commit)) return std::move(*degradation);
    return std::nullopt;
}

}  // namespace

// The revision is empty when the failure concerns the repository or its HEAD rather than an
// operand.
CommitLogDegradation record(const CommitLogTarget& target, DegradationReason reason,
                            std::optional<std::string> revision, std::string message) {
    return CommitLogDegradation{target, std::move(message), std::move(revision), reason};
}

// Without options the filters keep their defaults. A time or pattern that does not parse refuses
// the whole request here, before the workspace is looked up.
Result<CommitLogFilters> request_filters(const std::optional<msg::LogOptions>& options) {
    CommitLogFilters filters;
    if (!options) return filters;
    if (options->since) filters.since = QOV_TRY(operation::commit_log::filter::parse_filter_time(*options->since));
    if (options->until) filters.until = QOV_TRY(operation::commit_log::filter::parse_filter_time(*options->until));
    // Unlike the two times, author and message go through compile whether or not the request set
    // them; the first argument is the name of the command-line option the text belongs to.
    filters.author = QOV_TRY(operation::commit_log::filter::compile("--author", options->author));
    filters.message = QOV_TRY(operation::commit_log::filter::compile("--grep", options->grep));
    filters.exclude_merges = options->no_merges.value_or(false);
    filters.first_parent = options->first_parent.value_or(false);
    return filters;
}

// Gives one plan per target, in the order of the selection. With the root "/ws", a member at
// "libs/a" gets the repository directory "/ws/libs/a", and the root target gets "/ws" itself with
// "." as its path.
std::vector<TargetPlan> selected_plans(const path& root,
                                       std::span<const workspace_ops::target_selection::SelectedTarget> targets) {
    std::vector<TargetPlan> plans;
    plans.reserve(targets.size());
    for (const auto& target : targets) {
        if (target.is_root()) {
            // Pathspecs and degradation start empty here and for members; route_pathspecs fills
            // the first, and the operand or tag checks set the second.
            plans.push_back({{std::string(root_target_id), ".", artifact::ArtifactSourceKind::Git}, root, {}, {}});
        } else {
            const auto& m = target.member();
            plans.push_back({{m.id, m.path, m.type}, root / m.path, {}, {}});
        }
    }
    return plans;
}

// Decides whether the lock file is read at all, so a request without such a range does not depend
// on the lock. Single operands do not count, in line with check_endpoint, which takes the lock
// only in a range.
bool uses_lock_endpoint(std::span<const Operand> operands) {
    return std::any_of(operands.begin(), operands.end(), [](const Operand& op) {
        auto is_lock = [](const Endpoint& e) { return e.is_snapshot() && e.text == lock_keyword; };
        return op.range && (is_lock(op.range->left) || is_lock(op.range->right));
    });
}

// Lists the snapshots to load, once each, in the order the operands name them. For "+s1
// +lock..+s2" that is s1 and s2.
std::vector<std::string> snapshot_ids(std::span<const Operand> operands) {
    std::vector<std::string> ids;
    auto note = [&](const Endpoint& e) {
        if (e.is_snapshot() && std::find(ids.begin(), ids.end(), e.text) == ids.end()) ids.push_back(e.text);
    };
    for (const Operand& op : operands) {
        if (op.single) note(*op.single);
        if (op.range) {
            for (const Endpoint* e : {&op.range->left, &op.range->right}) {
                // The keyword is left out only for range ends, where it means the lock; a single
                // operand's "lock" was noted above as a snapshot id.
                if (e->text != lock_keyword) note(*e);
            }
        }
    }
    return ids;
}

// Gives the commit the lock records for the target, as text that resolve_oid still has to find in
// the repository, or the degradation to report instead.
std::variant<std::string, CommitLogDegradation> lock_commit(const CommitLogTarget& target,
                                                            const std::optional<artifact::LockArtifact>& lock) {
    auto degraded = [&](std::string message) {
        return record(target, DegradationReason::LockUnresolved, "+lock", std::move(message));
    };
    if (is_root(target)) return degraded("the workspace lock does not record the workspace root");
    const auto not_recorded = [&] {
        return degraded(fmt::format("member '{}' is not recorded in the workspace lock", target.id));
    };
    // A missing lock is reported like a lock without a row for this member, so callers may pass an
    // empty optional.
    if (!lock) return not_recorded();
    const auto row = lock->members.find(target.id);
    if (row == lock->members.end()) return not_recorded();
    // A row alone is not enough: it must record a commit and come from a Git source, or there is
    // nothing to look up in a repository.
    if (!row->second.commit || row->second.source_kind != artifact::ArtifactSourceKind::Git) {
        return degraded(fmt::format("member '{}' has no Git commit in the workspace lock", target.id));
    }
    return *row->second.commit;
}

// The counterpart of lock_commit for a snapshot: first the snapshot is found by its id, then the
// target's row in it, and each step that fails has its own message.
std::variant<std::string, CommitLogDegradation> snapshot_commit(const CommitLogTarget& target, const std::string& id,
                                                                std::span<const artifact::SnapshotArtifact> snapshots) {
    auto degraded = [&](std::string message) {
        return record(target, DegradationReason::SnapshotUnresolved, "+" + id, std::move(message));
    };
    if (is_root(target)) return degraded("snapshots do not record the workspace root");
    // The span holds the snapshots that were loaded for this request, so an id that is not among
    // them degrades the target instead of failing the request.
    const auto snapshot = std::find_if(snapshots.begin(), snapshots.end(),
                                       [&](const artifact::SnapshotArtifact& s) { return s.snapshot_id == id; });
    if (snapshot == snapshots.end()) {
        return degraded(fmt::format("snapshot '{}' was unavailable during member resolution", id));
    }
    const auto row = snapshot->members.find(target.id);
    if (row == snapshot->members.end()) {
        return degraded(fmt::format("member '{}' is not recorded in snapshot '{}'", target.id, id));
    }
    if (!row->second.commit || row->second.source_kind != artifact::ArtifactSourceKind::Git) {
        return degraded(fmt::format("member '{}' has no Git commit in snapshot '{}'", target.id, id));
    }
    return *row->second.commit;
}

// Checks the snapshot and lock endpoints against every plan without opening a repository. It has
// to run before route_pathspecs, which keeps degraded plans even when no pathspec addresses them.
std::vector<TargetPlan> validate_selected_operands(std::vector<TargetPlan> plans, std::span<const Operand> operands,
                                                   std::span<const artifact::SnapshotArtifact> snapshots,
                                                   const std::optional<artifact::LockArtifact>& lock) {
    if (operands.empty()) return plans;
    for (TargetPlan& plan : plans) {
        for (const Operand& op : operands) {
            std::optional<CommitLogDegradation> failure;
            if (op.single) {
                failure = check_endpoint(plan.target, *op.single, false, snapshots, lock);
            } else if (op.range) {
                failure = check_endpoint(plan.target, op.range->left, true, snapshots, lock);
                // The right end is checked only if the left one passed, so a range reports its
                // left failure first.
                if (!failure) failure = check_endpoint(plan.target, op.range->right, true, snapshots, lock);
            }
            if (failure) {
                // The first failing operand decides what the target reports; later operands are
                // not looked at for it.
                plan.degradation = std::move(failure);
                break;
            }
        }
    }
    return plans;
}

// Keeps the Git targets whose repository has all of the tags locally, plus those whose tags could
// not be read, which are marked as degraded. The tags are then validated over all inspected
// repositories together.
Result<std::vector<TargetPlan>> narrow_to_exact_tags(std::vector<TargetPlan> plans, std::span<const std::string> tags) {
    std::vector<bool> found(tags.size(), false);
    std::size_t kept_count = 0;
    std::size_t failures = 0;
    std::vector<TargetPlan> kept;
    for (TargetPlan& plan : plans) {
        // A member that is not a Git source is dropped without a degradation, so a tagged log does
        // not mention it.
        if (plan.target.source_kind != artifact::ArtifactSourceKind::Git) continue;
        auto missing = diff::tagged::missing_exact_local_tags(plan.repository_dir, tags);
        if (!missing) {
            // An unreadable repository is kept so that it is reported, but it does not count
            // towards kept_count.
            ++failures;
            plan.degradation = record(plan.target, DegradationReason::RepositoryUnavailable, std::nullopt,
                                      fmt::format("could not inspect local tags: {}", missing.error().message));
            kept.push_back(std::move(plan));
            continue;
        }
        for (std::size_t i = 0; i < tags.size(); ++i) {
            // Records that at least one repository has the tag, even if that repository lacks
            // another one. With tags v1 and v2, one repository holding only v1 and another only
            // v2, both are found although neither target is kept.
            if (std::find(missing->begin(), missing->end(), tags[i]) == missing->end()) found[i] = true;
        }
        if (missing->empty()) {
            ++kept_count;
            kept.push_back(std::move(plan));
        }
    }
    // When some repository could not be read and no target matched, a tag that seems missing may
    // exist in the unreadable one, so validation is skipped and the degraded plans are returned.
    // With one failure and one match, validation still runs.
    if (failures == 0 || kept_count > 0) {
        QOV_TRY(diff::tagged::validate_exact_tag_narrowing(tags, found, kept_count, "log"));
    }
    return kept;
}

// Turns one endpoint into a commit id of this repository. lock_allowed is true for the ends of a
// range and false for a single operand, which keeps the meaning of "+lock" the same as in
// check_endpoint.
std::variant<git_oid, CommitLogDegradation> resolve_oid(git_repository& repository, const CommitLogTarget& target,
                                                        const Endpoint& endpoint,
                                                        std::span<const artifact::SnapshotArtifact> snapshots,
                                                        const std::optional<artifact::LockArtifact>& lock,
                                                        bool lock_allowed) {
    const std::string shown = display(endpoint);
    std::string commit_text = endpoint.text;
    if (endpoint.is_snapshot()) {
        auto commit = lock_allowed && endpoint.text == lock_keyword
                          ? lock_commit(target, lock)
                          : snapshot_commit(target, endpoint.text, snapshots);
        // Past this line the variant holds the commit text, so the std::get below cannot throw.
        if (auto* degradation = std::get_if<CommitLogDegradation>(&commit)) return std::move(*degradation);
        commit_text = std::get<std::string>(commit);
    }
    // Called straight after the libgit2 call that failed, because libgit2 keeps only the latest
    // error of a thread.
    auto unresolved = [&] {
        return record(target, DegradationReason::RevisionUnresolved, shown,
                      fmt::format("revision '{}' does not resolve locally: {}", shown, git::libgit2_error_text("")));
    };
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, &repository, commit_text.c_str()) < 0) return unresolved();
    const git::ObjectPtr object(raw);
    git_object* peeled = nullptr;
    // Peeling follows an annotated tag to its commit. An object that leads to no commit, such as a
    // blob, fails here and is reported as an unresolved revision.
    if (git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT) < 0) return unresolved();
    // The peeled object is a reference of its own, so it needs its own owner beside the object it
    // came from.
    const git::ObjectPtr commit(peeled);
    // Copied out by value, since git_object_id points into the commit that is released on return.
    return *git_object_id(commit.get());
}

RepositoryHistory degraded_history(const CommitLogTarget& target, std::vector<std::string> pathspecs,
                                   CommitLogDegradation degradation, const CommitLogFilters& filters) {
    return RepositoryHistory{filters, target, std::move(pathspecs), std::move(degradation)};
}

// The plan is taken by value because its pathspecs and degradation are moved into the result.
// Whatever goes wrong for this target becomes a degraded history, so the function has no error to
// return.
RepositoryHistory open_history(TargetPlan plan, std::span<const Operand> operands,
                               std::span<const artifact::SnapshotArtifact> snapshots,
                               const std::optional<artifact::LockArtifact>& lock, const CommitLogFilters& filters) {
    // Refers into the plan, which stays valid after the moves below since they take the pathspecs
    // and the degradation but never the target.
    const CommitLogTarget& target = plan.target;
    auto degraded = [&](CommitLogDegradation degradation) {
        return degraded_history(target, std::move(plan.pathspecs), std::move(degradation), filters);
    };
    // A failure found earlier is reported as it is, before any attempt to open the repository.
    if (plan.degradation) return degraded(std::move(*plan.degradation));
    if (target.source_kind != artifact::ArtifactSourceKind::Git) {
        return degraded(record(target, DegradationReason::NotGitMember, std::nullopt,
                               "commit history supports Git members only"));
    }
    auto opened = git::open_repo(plan.repository_dir);
    if (!opened) {
        return degraded(record(target, DegradationReason::RepositoryUnavailable, std::nullopt,
                               fmt::format("could not open repository: {}", opened.error().message)));
    }
    // The two empty lists are the start commits and the hidden ones. The repository is owned
    // through a pointer, so the reference taken next outlives no owner when open is moved into the
    // result at the end.
    RepositoryHistory::Open open{std::move(*opened), {}, {}};
    git_repository& repository = *open.repository;

    // Without operands the walk starts at the commit HEAD leads to, and nothing is hidden.
    if (operands.empty()) {
        git_reference* head_raw = nullptr;
        const int rc = git_repository_head(&head_raw, &repository);
        const git::ReferencePtr head(head_raw);
        git_object* peeled = nullptr;
        // Tested before the general failure because GIT_EUNBORNBRANCH is negative too; a
        // repository without a first commit would otherwise be reported as a Git failure.
        if (rc == GIT_EUNBORNBRANCH) {
            return degraded(record(target, DegradationReason::UnbornHead, std::nullopt, "repository HEAD is unborn"));
        }
        if (rc < 0 || git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) < 0) {
            return degraded(record(target, DegradationReason::GitFailure, std::nullopt,
                                   fmt::format("could not resolve HEAD locally: {}", git::libgit2_error_text(""))));
        }
        const git::ObjectPtr commit(peeled);
        open.start.push_back(*git_object_id(commit.get()));
    }
    // All operands add to the same two lists. A single "a" starts at a, "a..b" starts at b and
    // hides a, and "a...b" starts at both and hides their merge bases.
    for (const Operand& op : operands) {
        if (op.single) {
            auto id = resolve_oid(repository, target, *op.single, snapshots, lock, false);
            if (auto* d = std::get_if<CommitLogDegradation>(&id)) return degraded(std::move(*d));
            append_once(open.start, std::get<git_oid>(id));
            continue;
        }
        if (!op.range) continue;
        auto left = resolve_oid(repository, target, op.range->left, snapshots, lock, true);
        if (auto* d = std::get_if<CommitLogDegradation>(&left)) return degraded(std::move(*d));
        auto right = resolve_oid(repository, target, op.range->right, snapshots, lock, true);
        if (auto* d = std::get_if<CommitLogDegradation>(&right)) return degraded(std::move(*d));
        const git_oid& l = std::get<git_oid>(left);
        const git_oid& r = std::get<git_oid>(right);
        // The right end is a start in both forms of range, so it is added before they part.
        append_once(open.start, r);
        if (!op.range->merge_base) {
            append_once(open.hidden, l);
            continue;
        }
        append_once(open.start, l);
        git_oidarray bases{};
        const int rc = git_merge_bases(&bases, &repository, &l, &r);
        // Unrelated histories have no merge base: both ends stay as starts and this range hides
        // nothing.
        if (rc == GIT_ENOTFOUND) continue;
        if (rc < 0) {
            // Names the whole range, for example "+s1...main", since the failure belongs to
            // neither end alone.
            return degraded(record(target, DegradationReason::GitFailure,
                                   fmt::format("{}...{}", display(op.range->left), display(op.range->right)),
                                   fmt::format("could not resolve merge bases: {}", git::libgit2_error_text(""))));
        }
        for (std::size_t i = 0; i < bases.count; ++i) append_once(open.hidden, bases.ids[i]);
        // libgit2 allocated the array. append_once has copied the ids by now, so releasing it
        // leaves the hidden list intact.
        git_oidarray_dispose(&bases);
    }
    return RepositoryHistory{filters, target, std::move(plan.pathspecs), std::move(open)};
}

std::vector<RepositoryHistory> open_histories(std::span<const TargetPlan> plans, std::span<const Operand> operands,
                                              std::span<const artifact::SnapshotArtifact> snapshots,
                                              const std::optional<artifact::LockArtifact>& lock,
                                              const CommitLogFilters& filters,
                                              const std::optional<msg::OperationPolicy>& policy) {
    // Opening a repository is mostly file-system lookups, a few hundred microseconds each: one
    // after another they were most of a short log's time. Each worker reads only its own plans
    // and the shared operands, snapshots and lock.
    auto opened = operation::par_map_indexes(plans.size(), operation::local_read_workers(policy), [&](std::size_t i) {
        // open_history gets a copy of the plan, as the span is const. The plans therefore stay
        // whole for the sequential pass below, should the workers not start.
        return open_history(plans[i], operands, snapshots, lock, filters);
    });
    if (opened) return std::move(*opened);
    // No worker could be started: the same histories, one after another.
    std::vector<RepositoryHistory> histories;
    histories.reserve(plans.size());
    for (const TargetPlan& plan : plans) histories.push_back(open_history(plan, operands, snapshots, lock, filters));
    return histories;
}

// The order of the steps matters: operands are parsed before the lock and snapshots so that only
// what they name is read, and the plans go through their checks before the repositories are
// opened. Each QOV_TRY ends the whole request with that step's error.
Result<CommitLogHistories> open_request_histories(const filesystem::FileSystem& fs, const path& start,
                                                  const msg::LogRequest& request) {
    CommitLogHistories out;
    const CommitLogFilters filters = QOV_TRY(request_filters(request.options));
    // False when the request has no options or leaves strict unset.
    out.strict = request.options && request.options->strict.value_or(false);

    const path root = QOV_TRY(workspace_ops::request_preamble::resolve_request_workspace_root(start, request.meta));
    // Operand classification and pathspec routing compare paths by their text and need the
    // normalised pair; files are read through the root as it was resolved.
    const auto [normal_root, normal_start] = workspace_ops::normalize_path::normalize_routing_bases(root, start);
    const artifact::ManifestArtifact manifest = QOV_TRY(artifact::read_manifest_in(fs, root));
    QOV_TRY(workspace_ops::request_preamble::assert_workspace_id(manifest, request.meta.workspace));

    std::vector<Operand> operands;
    std::vector<std::string> tags;
    std::vector<std::string> pathspecs;
    // A tagged request splits its revisions into tags and ordinary operands, so its pathspecs come
    // from request.paths alone. Otherwise each revision argument may turn out to be a revision or
    // a path.
    const bool tagged = request.tagged.value_or(false);
    if (tagged) {
        auto parsed = QOV_TRY(diff::operands::parse_tagged_revision_args(request.revisions));
        operands = std::move(parsed.args);
        tags = std::move(parsed.tags);
    } else {
        // Looking for the candidate repositories opens every member; without operands nothing asks.
        std::vector<path> candidates;
        if (!request.revisions.empty()) candidates = diff::classify::candidate_repos(root, manifest);
        const diff::classify::RevContext context{std::move(candidates), normal_start, normal_root,
                                                 diff::classify::default_rev_resolver};
        auto classified =
            QOV_TRY(diff::classify::classify_operands_for_command(request.revisions, context, "qov log"));
        std::vector<std::string> known_snapshots;
        // The plus sign is looked for anywhere in the text because a snapshot may be the right end
        // of a range, as in "main..+s1". Without one the snapshot ids are not read.
        if (std::any_of(classified.revisions.begin(), classified.revisions.end(),
                        [](const std::string& t) { return t.find('+') != std::string::npos; })) {
            known_snapshots = QOV_TRY(artifact::snapshot_ids_for_operand_parsing(root));
        }
        for (const std::string& text : classified.revisions) {
            operands.push_back(QOV_TRY(diff::operands::parse_revision_arg_with_snapshot_ids(text, known_snapshots)));
        }
        pathspecs = std::move(classified.paths);
    }
    // Explicit paths join those found among the revisions, and both are routed alike.
    pathspecs.insert(pathspecs.end(), request.paths.begin(), request.paths.end());
    out.has_ranges =
        std::any_of(operands.begin(), operands.end(), [](const Operand& op) { return op.range.has_value(); });

    std::optional<artifact::LockArtifact> lock;
    if (uses_lock_endpoint(operands)) {
        lock = QOV_TRY(artifact::read_lock_in(fs, root));
        // A lock that belongs to another workspace refuses the whole request rather than degrading
        // single targets, as none of its rows can be relied on here.
        if (lock->workspace_id != manifest.workspace.id) {
            return fail(ErrorCode::SourceIdentityMismatch, "workspace manifest and lock identify different workspaces");
        }
    }
    // Read once for all targets; both the endpoint checks and open_history look up their rows in
    // this list.
    const auto snapshots = QOV_TRY(
        diff::referenced_snapshots::read_referenced_snapshots(fs, root, manifest.workspace.id, snapshot_ids(operands)));

    const auto targets = QOV_TRY(workspace_ops::target_selection::resolve_action_targets(
        manifest, request.meta.selection, msg::ActionKind::Log));
    std::vector<TargetPlan> plans = selected_plans(root, targets);
    plans = validate_selected_operands(std::move(plans), operands, snapshots, lock);
    plans = QOV_TRY(route_pathspecs(normal_root, manifest.members, normal_start, pathspecs, std::move(plans)));
    // Runs on the plans that routing left, so a tag that exists only in a target dropped by the
    // pathspecs does not count as found.
    if (tagged) plans = QOV_TRY(narrow_to_exact_tags(std::move(plans), tags));

    QOV_TRY(git::ensure_libgit2_initialized());
    out.histories = open_histories(plans, operands, snapshots, lock, filters, request.meta.policy);
    return out;
}

}  // namespace qov_core::commit_log::request
