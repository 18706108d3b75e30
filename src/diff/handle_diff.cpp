/*
 * Answers one diff request across a workspace: it reads the operands, plans which repositories
 * take part, diffs them in parallel and folds the results into one response. Each target yields a
 * `RepoResult` holding its comparison, manifest, wire entries and, for patch or raw output, bytes
 * already rendered. The summaries, target rows and file list are copied out of those results
 * before the producer stage moves them into the log. Plan order ties everything together: targets,
 * results and the flat file list are matched by position alone.
 */
#include "diff/handle_diff.hpp"

#include <algorithm>

#include "artifact/snapshot.hpp"
#include "diff/classify.hpp"
#include "diff/operands.hpp"
#include "diff/referenced_snapshots.hpp"
#include "diff/render/patch.hpp"
#include "diff/tagged.hpp"
#include "git/backend.hpp"
#include "git/repo_diff.hpp"
#include "git/repository_support.hpp"
#include "operation/par_map.hpp"
#include "workspace/normalize_path.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::diff::handle_diff {

namespace {

namespace msg = protocol::messages;
using model::RepoDiffEntry;
using model::RepoDiffManifest;
using model::RepoDiffOptions;
using render::options::PrefixPolicy;

// Negative input becomes 0, and above 32 bits only the low half is kept: -5 gives 0 and 4294967299
// gives 3.
std::uint32_t low_bits_of_nonnegative(std::int64_t value) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)));
}

// The status can be a constant Ok because a failed diff leaves `run_diff` as an error and never
// carries an envelope.
msg::ResponseEnvelope envelope(const msg::DiffRequest& request) {
    msg::ResponseEnvelope out;
    out.meta.request_id = request.meta.request_id;
    out.meta.schema_version = request.meta.schema_version;
    out.meta.action = msg::ActionKind::Diff;
    out.meta.aggregate_status = msg::AggregateStatus::Ok;
    return out;
}

// Empty for the root target, so an empty member path means root wherever the result is passed on.
std::string member_path_of(const plan::PlanScope& scope) {
    return scope.member ? render::options::trim_slashes(scope.member->path) : std::string();
}

// Whether the request's answer comes with a log of patch or raw bytes.
bool streams_bytes(const msg::DiffOptions& options) {
    // An unset format counts as patch, the same default `run_diff` applies before it creates a
    // log. The two must agree, or bytes would be rendered for a response without a log.
    const msg::DiffOutputFormat format = options.output_format.value_or(msg::DiffOutputFormat::patch);
    return options.manifest_mode != msg::DiffManifestMode::any_difference &&
           (format == msg::DiffOutputFormat::patch || format == msg::DiffOutputFormat::raw);
}

// Runs once per target, possibly beside other calls, so it opens its own repository handle and
// writes only to its own result. The order inside matters: the manifest is filtered before file
// ids are given out, and the wire entries exist before the bytes are encoded with them.
Result<RepoResult> diff_one_target(const std::filesystem::path& root, const plan::PlannedTarget& target,
                                   const RepoDiffOptions& backend_options, const msg::DiffOptions& options) {
    RepoResult result;
    result.directory = target.scope.is_root() ? root : root / target.scope.member->path;
    git::RepoPtr repo = QOV_TRY(git::open_repo(result.directory));
    result.options = backend_options;
    // The shared options carry no pathspecs; each target gets its own routed set here.
    result.options.pathspecs = target.pathspecs;
    result.render.scope = {member_path_of(target.scope), prefix_policy(options)};
    result.render.line_prefix = options.line_prefix;
    result.render.nul_terminated = options.null_terminated.value_or(false);
    result.render.show_binary = options.binary.value_or(false);
    // The resolved comparison is kept in the result, because the response rows and the producer
    // both reuse it instead of resolving the revisions again.
    result.comparison = QOV_TRY(git_diff::resolve_comparison(repo.get(), target.comparison));
    if (streams_bytes(options)) {
        // An unset format compares unequal to raw and so takes the patch branch.
        const bool raw = options.output_format == msg::DiffOutputFormat::raw;
        render::patch::PlannedDiff planned = QOV_TRY(
            render::patch::plan_and_render(repo.get(), result.comparison, result.options, result.render, raw));
        result.manifest = std::move(planned.manifest);
        result.planned = std::move(planned.rendered);
    } else {
        result.manifest = QOV_TRY(render::patch::plan_without_bytes(repo.get(), result.comparison, result.options));
    }
    // Only the root drops excluded paths. Its manifest can hold entries that lie under them, and
    // these must go before anything is counted or numbered.
    if (target.scope.is_root() && !target.excludes.empty()) {
        const std::size_t before = result.manifest.entries.size();
        result.manifest = filter_root_deltas(std::move(result.manifest), target.excludes);
        // The second diff sees only the entries left, which could pair renames differently.
        if (result.manifest.entries.size() != before) result.planned.reset();
    }
    result.scope = target.scope;
    const msg::DiffRepoScope scope = target.scope.to_wire();
    const std::string target_name = target.scope.is_root() ? "@root" : target.scope.member->member_id;
    const std::string member_path = member_path_of(target.scope);
    // The index counts the entries left after filtering and restarts at 0 for each target, which
    // is why the target name goes into the id too. If the second of three root entries was
    // filtered out, the other two are numbered 0 and 1.
    for (std::size_t i = 0; i < result.manifest.entries.size(); ++i) {
        result.files.push_back(
            project_entry(result.manifest.entries[i], scope, member_path, msg::diff_file_id(target_name, i)));
    }
    // Encoding here keeps this work on the parallel workers. It is skipped when the rendered bytes
    // were reset above, and then the target has its repository reopened for the producer.
    if (result.planned) {
        result.encoded = output::encode_planned(scope, result.files, result.planned->bytes,
                                                options.boundary_entries.value_or(false));
    }
    return result;
}

// Expects the manifest after filtering, since `changed`, the file count and both line totals are
// taken from it as they stand.
msg::DiffRepoSummary repo_summary(const msg::DiffRepoScope& scope, const RepoDiffManifest& manifest) {
    msg::DiffRepoSummary out;
    out.scope = scope;
    out.changed = !manifest.entries.empty();
    out.files = static_cast<std::int64_t>(manifest.entries.size());
    out.additions = static_cast<std::int64_t>(manifest.total_additions);
    out.deletions = static_cast<std::int64_t>(manifest.total_deletions);
    out.entry_count = out.files;
    return out;
}

// Adds up the per-repository rows and then moves them into the result, so the loop has to come
// first. Two repositories with 0 and 3 entries give `repo_count` 2, `changed_repos` 1 and `files`
// 3.
msg::DiffSummary aggregate_summary(std::vector<msg::DiffRepoSummary> repos) {
    msg::DiffSummary out;
    out.repo_count = static_cast<std::int64_t>(repos.size());
    for (const msg::DiffRepoSummary& repo : repos) {
        out.changed = out.changed || repo.changed;
        out.changed_repos += repo.changed ? 1 : 0;
        out.files += repo.entry_count;
        out.additions += repo.additions;
        out.deletions += repo.deletions;
    }
    out.repos_summary = std::move(repos);
    return out;
}

// Row i joins planned target i with result i, so both lists must have the same length and order.
std::vector<msg::DiffParsedTarget> resolved_parsed_targets(const plan::DiffPlan& plan,
                                                           const std::vector<RepoResult>& results) {
    std::vector<msg::DiffParsedTarget> out;
    for (std::size_t i = 0; i < plan.targets.size(); ++i) {
        msg::DiffParsedTarget row = plan::planned_to_wire(plan.targets[i]);
        row.old_oid = results[i].comparison.old_revision_tree;
        row.new_oid = results[i].comparison.new_revision_tree;
        row.merge_base_oid = results[i].comparison.merge_base_tree;
        out.push_back(std::move(row));
    }
    return out;
}

// Consumes `results`: entries, encoded bytes and rendered bytes are moved out, so everything the
// response needs from them must be copied before this call. `files` must be the wire entries of
// all results joined in the same order.
Result<std::vector<output::ProducerTarget>> build_producer_targets(std::vector<RepoResult>& results,
                                                                   const std::vector<msg::DiffFileEntry>& files,
                                                                   std::size_t workers) {
    // The repositories are opened afresh, side by side when there are several (a thread costs more
    // than opening one); the first failure in plan order is the one reported, as if they were
    // opened one after another. A target whose bytes came with its plan is opened only if the
    // producer finds them no longer good.
    std::vector<std::size_t> to_open;
    // `to_open` maps a work index to a result index. With four results of which 0 and 2 have
    // bytes, it holds 1 and 3, and `open(1)` opens result 3.
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i].planned) to_open.push_back(i);
    }
    const auto open = [&](std::size_t k) { return git::open_repo(results[to_open[k]].directory); };
    std::vector<git::RepoPtr> repositories(results.size());
    if (to_open.size() == 1) {
        repositories[to_open.front()] = QOV_TRY(open(0));
    } else if (!to_open.empty()) {
        // Two kinds of failure are unwrapped: first that of the parallel run itself, then that of
        // the single opens.
        auto opened = QOV_TRY(operation::par_map_indexes(to_open.size(), workers, open));
        std::vector<git::RepoPtr> made = QOV_TRY(operation::values_or_first_failure(std::move(opened)));
        for (std::size_t k = 0; k < to_open.size(); ++k) repositories[to_open[k]] = std::move(made[k]);
    }
    std::vector<output::ProducerTarget> out;
    std::size_t next_file = 0;
    for (std::size_t r = 0; r < results.size(); ++r) {
        RepoResult& result = results[r];
        output::ProducerTarget target;
        // Stays a null pointer for a target that was not opened because its bytes came with the
        // plan.
        target.repository = std::move(repositories[r]);
        target.directory = result.directory;
        target.encoded = std::move(result.encoded);
        target.comparison = result.comparison;
        target.options = result.options;
        target.render = result.render;
        target.scope = result.scope.to_wire();
        target.planned = std::move(result.planned);
        // `next_file` is not reset between targets, since `files` is one flat list. If the first
        // target has 2 entries, the second starts at `files[2]`.
        for (RepoDiffEntry& entry : result.manifest.entries) {
            target.entries.push_back({std::move(entry), files[next_file++]});
        }
        out.push_back(std::move(target));
    }
    return out;
}

// The comparison and the paths of the request, from its operands.
struct Operands {
    operands::ParsedComparison comparison;
    std::vector<std::string> paths;
    // Filled only for a tagged request.
    std::vector<std::string> tags;
};

// A tagged request says outright which operands are revisions, so nothing is classified and
// `candidates` is not looked at. Otherwise `request.revisions` may mix revisions and paths, and
// they are told apart by asking the repositories and the working tree.
Result<Operands> read_operands(const msg::DiffRequest& request, const artifact::ManifestArtifact&,
                               const std::filesystem::path& root, const std::filesystem::path& caller,
                               const std::vector<classify::path>& candidates) {
    const bool cached = request.cached.value_or(false);
    const bool merge_base = request.merge_base.value_or(false);
    Operands out;
    if (request.tagged.value_or(false)) {
        operands::TaggedComparison tagged =
            QOV_TRY(operands::parse_tagged_comparison(request.revisions, cached, merge_base));
        out.comparison = std::move(tagged.comparison);
        out.tags = std::move(tagged.tags);
        out.paths = request.paths;
        return out;
    }
    const classify::RevContext context{candidates, caller, root, classify::default_rev_resolver};
    classify::ClassifiedOperands classified = QOV_TRY(classify::classify_operands(request.revisions, context));
    std::vector<std::string> snapshot_ids;
    // The snapshot ids are fetched only when some operand has a "+". The test looks anywhere in
    // the text because ranges arrive whole, and in "main..+lock" the sign is in the middle.
    if (std::ranges::any_of(classified.revisions, [](const std::string& r) { return r.contains('+'); })) {
        snapshot_ids = QOV_TRY(artifact::snapshot_ids_for_operand_parsing(root));
    }
    out.comparison = QOV_TRY(
        operands::parse_comparison_with_snapshot_ids(classified.revisions, cached, merge_base, snapshot_ids));
    out.paths = std::move(classified.paths);
    // Paths recognised among the operands come first, followed by those the request listed
    // separately.
    out.paths.insert(out.paths.end(), request.paths.begin(), request.paths.end());
    return out;
}

}  // namespace

// A member that is not Git is answered without touching the disk, and a probe that fails counts as
// not materialized rather than as an error.
bool FsMaterializationOracle::is_materialized(const artifact::ManifestMember& member) const {
    if (member.type != artifact::ArtifactSourceKind::Git) return false;
    const git::Git2Repository backend = git::Git2Repository::make();
    return backend.is_repository(root_ / member.path).value_or(false);
}

// Unset numeric limits keep the defaults of `RepoDiffOptions`, while unset flags become false. The
// result is shared by all targets of a request, so nothing specific to one target belongs here.
RepoDiffOptions build_backend_options(const msg::DiffOptions& options) {
    RepoDiffOptions out;
    if (options.rename_limit) out.rename_limit = static_cast<std::uint64_t>(std::max<std::int64_t>(*options.rename_limit, 0));
    if (options.unified) out.context_lines = low_bits_of_nonnegative(*options.unified);
    if (options.inter_hunk_context) out.interhunk_lines = low_bits_of_nonnegative(*options.inter_hunk_context);
    if (options.rename_threshold) {
        // Clamped to a percentage before narrowing to 16 bits: 150 becomes 100 and -5 becomes 0.
        out.rename_threshold = static_cast<std::uint16_t>(std::clamp<std::int64_t>(*options.rename_threshold, 0, 100));
    }
    out.find_renames = options.find_renames.value_or(false);
    out.force_text = options.text.value_or(false);
    out.include_typechange = true;
    out.reverse = options.reverse.value_or(false);
    // The wire enum's number is passed on as it is, so the backend must number the algorithms the
    // same way; the whitespace modes below follow the same rule.
    out.algorithm = options.algorithm ? static_cast<std::uint8_t>(*options.algorithm) : 0;
    out.whitespace = options.whitespace ? static_cast<std::uint8_t>(*options.whitespace) : 0;
    return out;
}

// `no_prefix` wins over any custom prefix. When just one side is given, the other falls back to
// Git's usual one: a source prefix "x/" alone yields "x/" and "b/".
PrefixPolicy prefix_policy(const msg::DiffOptions& options) {
    if (options.no_prefix.value_or(false)) return {PrefixPolicy::Kind::NoPrefix, "", ""};
    if (!options.src_prefix && !options.dst_prefix) return {};
    return {PrefixPolicy::Kind::Custom, options.src_prefix.value_or("a/"), options.dst_prefix.value_or("b/")};
}

// Matches whole path components: excluding "libs/a" removes "libs/a" and "libs/a/x.c" but keeps
// "libs/ab.c". The prefixes must not end in "/", since the slash is looked for right after them.
// An entry is judged by its new path, and by its old one only when it has no new path.
RepoDiffManifest filter_root_deltas(RepoDiffManifest manifest, const std::vector<std::string>& excluded) {
    std::erase_if(manifest.entries, [&](const RepoDiffEntry& entry) {
        const std::string path = entry.new_path ? *entry.new_path : entry.old_path.value_or("");
        return std::ranges::any_of(excluded, [&](const std::string& prefix) {
            return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
        });
    });
    // The totals still include the removed entries, so they are summed again from those left; an
    // entry without line counts adds 0.
    manifest.total_additions = 0;
    manifest.total_deletions = 0;
    for (const RepoDiffEntry& entry : manifest.entries) {
        manifest.total_additions += entry.additions.value_or(0);
        manifest.total_deletions += entry.deletions.value_or(0);
    }
    return manifest;
}

// Paths inside a member are rewritten to start at the workspace root by joining the member's path
// in front. Optional fields the backend left empty stay unset.
msg::DiffFileEntry project_entry(const RepoDiffEntry& entry, const msg::DiffRepoScope& scope,
                                 const std::string& member_path, std::string file_id) {
    // Indexed by the backend's status number, so the order is part of the contract: 0 is added, 3
    // is renamed. Numbers above 5 are reported as conflicted.
    static constexpr msg::DiffFileStatus statuses[] = {msg::DiffFileStatus::added,    msg::DiffFileStatus::modified,
                                                       msg::DiffFileStatus::deleted,  msg::DiffFileStatus::renamed,
                                                       msg::DiffFileStatus::type_changed,
                                                       msg::DiffFileStatus::conflicted};
    msg::DiffFileEntry out;
    out.file_id = std::move(file_id);
    out.scope = scope;
    out.status = statuses[std::min<std::size_t>(entry.status, 5)];
    if (entry.old_path) out.old_path = render::options::join_nonempty(member_path, *entry.old_path);
    if (entry.new_path) out.new_path = render::options::join_nonempty(member_path, *entry.new_path);
    if (entry.old_mode) out.old_mode = *entry.old_mode;
    if (entry.new_mode) out.new_mode = *entry.new_mode;
    if (entry.similarity) out.similarity = *entry.similarity;
    if (entry.additions) out.additions = static_cast<std::int64_t>(*entry.additions);
    if (entry.deletions) out.deletions = static_cast<std::int64_t>(*entry.deletions);
    if (entry.binary) out.binary = true;
    return out;
}

// Cheap refusals come first: the workspace id and the options are checked before any member
// repository is probed or diffed. The log is created last, so a failure in planning or diffing
// leaves none behind.
Result<DiffOutcome> run_diff(const operation::Operation& operation, const msg::DiffRequest& request) {
    namespace preamble = workspace_ops::request_preamble;
    const filesystem::FileSystem& fs = operation.fs();
    // Dereferenced before the output format is known, so the operation must carry a registry even
    // for requests that end without a log.
    log_service::DiffLogRegistry& registry = *operation.diff_logs;
    const std::filesystem::path& start = operation.start;
    const std::filesystem::path found_root = QOV_TRY(preamble::resolve_request_workspace_root(start, request.meta));
    const auto [root, caller] = workspace_ops::normalize_path::normalize_routing_bases(found_root, start);
    const artifact::ManifestArtifact manifest = QOV_TRY(artifact::read_manifest_in(fs, root));
    QOV_TRY(preamble::assert_workspace_id(manifest, request.meta.workspace));
    const msg::DiffOptions options = request.options.value_or(msg::DiffOptions{});
    QOV_TRY(msg::reject_unsupported_diff_options(options));

    // Finding the candidates probes every active Git member, which a tagged request can skip
    // because its operands are not classified.
    const std::vector<classify::path> candidates =
        request.tagged.value_or(false) ? std::vector<classify::path>{} : classify::candidate_repos(root, manifest);
    const Operands parsed = QOV_TRY(read_operands(request, manifest, root, caller, candidates));
    const std::vector<std::string> snapshot_ids = referenced_snapshots::comparison_snapshot_ids(parsed.comparison);
    const std::vector<artifact::SnapshotArtifact> snapshots =
        QOV_TRY(referenced_snapshots::read_referenced_snapshots(fs, root, manifest.workspace.id, snapshot_ids));
    const FsMaterializationOracle oracle(root);
    plan::DiffPlan plan = QOV_TRY(plan::plan_diff_at(manifest, request.meta.selection, parsed.comparison, root, caller,
                                                     parsed.paths, snapshots, oracle));
    // Narrowed before diffing, so that the results and the response rows are both built from the
    // same final plan.
    if (request.tagged.value_or(false)) plan = QOV_TRY(tagged::narrow_plan_to_exact_tags(root, std::move(plan), parsed.tags));

    // Repositories are diffed in parallel under the request's limits; results keep plan order and
    // the first failure in plan order is the one reported.
    const RepoDiffOptions backend_options = build_backend_options(options);
    const operation::ParallelLimits limits = operation::parallel_limits(request.meta.policy);
    auto outcomes = QOV_TRY(operation::par_map_indexes(plan.targets.size(), limits.overall, [&](std::size_t i) {
        return diff_one_target(root, plan.targets[i], backend_options, options);
    }));
    std::vector<RepoResult> results = QOV_TRY(operation::values_or_first_failure(std::move(outcomes)));

    DiffOutcome outcome;
    msg::DiffManifestResponse& response = outcome.response;
    response.envelope = envelope(request);
    response.targets = resolved_parsed_targets(plan, results);
    response.excluded = plan.excluded_targets();
    // This mode answers with the summary alone: no file list and no log, in step with
    // `streams_bytes`, which rendered nothing for it.
    if (options.manifest_mode == msg::DiffManifestMode::any_difference) {
        msg::DiffSummary summary;
        std::vector<msg::DiffRepoSummary> repos;
        for (const RepoResult& result : results) repos.push_back(repo_summary(result.scope.to_wire(), result.manifest));
        summary = aggregate_summary(std::move(repos));
        response.summary = std::move(summary);
        return outcome;
    }
    std::vector<msg::DiffRepoSummary> repos;
    for (const RepoResult& result : results) {
        // Appending in plan order is what lets `build_producer_targets` pair entries with files by
        // a running index.
        response.files.insert(response.files.end(), result.files.begin(), result.files.end());
        repos.push_back(repo_summary(result.scope.to_wire(), result.manifest));
    }
    response.summary = aggregate_summary(std::move(repos));

    const msg::DiffOutputFormat format = options.output_format.value_or(msg::DiffOutputFormat::patch);
    if (format != msg::DiffOutputFormat::patch && format != msg::DiffOutputFormat::raw) return outcome;

    auto [log_id, log] = registry.create();
    Result<std::vector<output::ProducerTarget>> targets =
        build_producer_targets(results, response.files, operation::local_read_workers(request.meta.policy));
    // Checked by hand because the log already exists and has to be closed before the error is
    // returned.
    if (!targets) {
        // A log nobody will be told about is still never left open.
        log.feed(velk_shape::log::msg::Close{velk_shape::log::msg::Failure{targets.error().message, 1}});
        return std::unexpected(std::move(targets).error());
    }
    QOV_TRY(output::run_producer(log, std::move(*targets), options.boundary_entries.value_or(false),
                                 static_cast<std::int64_t>(format)));
    // The id is copied into the response here and moved into the outcome on the next line;
    // swapping the two would publish an emptied id.
    response.output_log = msg::DiffOutputLogRef{log_id, format, 1};
    outcome.log_id = std::move(log_id);
    return outcome;
}

// The separate `log_id` of the outcome is dropped, as the response already names the log in
// `output_log`.
Result<msg::DiffManifestResponse> handle_diff(const operation::Operation& operation, msg::DiffRequest request) {
    DiffOutcome outcome = QOV_TRY(run_diff(operation, request));
    return std::move(outcome.response);
}

}  // namespace qov_core::diff::handle_diff
