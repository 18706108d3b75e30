/*
 * Runs a push over a workspace in phases: select the targets, plan a row for each, prepare the
 * pushes, read the remotes, push the members in parallel, then push the root. A rejected or failed
 * row stops the run between phases, so the order of the phases is what keeps a bad target from
 * leaving others half pushed. The vector of rows carries the state: checks rewrite its rows in
 * place, while the pushes work on copies that become the answer. Prepared pushes are kept by
 * member id, which ties the preparing phase to the pushing phase.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "git/git_host.hpp"
#include "operation/event_emitter.hpp"
#include "operation/operation_context.hpp"
#include "operation/par_map.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/publication.hpp"
#include "workspace_ops/push_member.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::workspace_ops::push_member {

namespace msg = protocol::messages;
using merge::runtime::mutation_guard::WorkspaceMutationKind;
using operation::eventemitter::EventEmitter;
using operation::eventemitter::EventSink;

namespace {

// Must equal the id in the root target of push_member.cpp: the root's prepared push is stored
// under its row's member_id and looked up again under this constant.
constexpr std::string_view root_id = "@root";

// A skipped row does not count as refused, so a member skipped by policy neither stops the other
// pushes nor holds back the root.
bool refused(const msg::MemberResponse& row) {
    return row.status == msg::MemberStatus::rejected || row.status == msg::MemberStatus::failed;
}

bool any_refused(const std::vector<msg::MemberResponse>& rows) { return std::ranges::any_of(rows, refused); }

// A check that failed before anything was pushed: the row is rejected in its member's context.
void reject(msg::MemberResponse& row, ModelError error) {
    row.status = msg::MemberStatus::rejected;
    // A planned change left in place would make the rejected row still announce a push.
    row.planned_change.reset();
    row.error = msg::QovError::from(std::move(error).with_member(row.member_id, row.member_path));
}

// The status is computed in its own statement because rows is moved from in the next one.
msg::ResponseEnvelope answer(const operation::OperationContext& context, std::vector<msg::MemberResponse> rows) {
    const auto status = push_aggregate_status(rows);
    return preamble_records::response_envelope(context, status, std::move(rows));
}

// The pointer refers into the manifest and is valid only while that manifest lives; it is null
// when no member has the id.
const artifact::ManifestMember* find_member(const artifact::ManifestArtifact& manifest, std::string_view id) {
    const auto found = std::ranges::find(manifest.members, id, &artifact::ManifestMember::id);
    return found == manifest.members.end() ? nullptr : &*found;
}

// The targets of one push. The pointers refer into the manifest held by run_push, and
// validate_override_remotes compares them by address, so a copied manifest would match nothing.
struct Selected {
    std::vector<const artifact::ManifestMember*> members;  // target order
    bool root = false;
};

// With per-remote SSH identity overrides, every remote the operation will use must be one they
// may name, checked before anything is planned.
Result<void> validate_override_remotes(const git::GitRepository& git, const std::filesystem::path& root,
                                       const artifact::ManifestArtifact& manifest, const Selected& selected,
                                       const msg::PushRequest& request) {
    const auto& transport = request.meta.transport;
    if (!transport || transport->remote_ssh_identities.empty()) return {};
    std::vector<std::string> names;
    for (const auto& member : manifest.members) {
        // Compares addresses, not ids. Walking the manifest gives the names in manifest order
        // rather than target order.
        if (std::ranges::find(selected.members, &member) == selected.members.end()) continue;
        // A member without a push remote is passed over here; push_member reports it later in that
        // member's own row.
        if (auto remote = resolve_push_remote(member, request)) names.push_back(std::move(*remote));
    }
    if (selected.root) {
        if (auto remote = resolve_root_push_remote(git, root, request)) names.push_back(std::move(*remote));
        // A failure to freeze or to list the dependencies ends the whole operation with an error
        // here, whereas push_root turns the same failure into a row.
        const auto frozen = QOV_TRY(publication::freeze_root_request(git, root, request));
        for (const auto& dependency : QOV_TRY(publication::root_dependencies(git, root, frozen))) {
            names.push_back(dependency.remote_name);
        }
    }
    return git.validate_transport_remotes(names);
}

// Builds the push of one repository; a null member means the root. The root takes its remote and
// refspec from the frozen request, while members keep using the request as it came.
Result<git::GitPreparedPush> prepare(const git::GitRepository& git, const std::filesystem::path& root,
                                     const artifact::ManifestMember* member, const msg::PushRequest& request,
                                     const msg::PushRequest& frozen) {
    if (member == nullptr) {
        const auto remote = QOV_TRY(resolve_root_push_remote(git, root, frozen));
        const auto head = QOV_TRY(git.head(root));
        const auto refspec = QOV_TRY(publication::resolve_push_refspec(head, frozen));
        return git.prepare_push(root, remote, refspec);
    }
    const auto repository = root / member->path;
    const auto remote = QOV_TRY(resolve_push_remote(*member, request));
    const auto head = QOV_TRY(git.head(repository));
    const auto refspec = QOV_TRY(publication::resolve_push_refspec(head, request));
    return git.prepare_push(repository, remote, refspec);
}

Result<msg::ResponseEnvelope> run_push(const operation::Operation& operation, const msg::PushRequest& request) {
    const git::GitRepository& git = operation.git();
    const operation::OperationContext& context = operation.context;
    EventSink& sink = operation.sink();
    const auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        operation.services, operation.start, request.meta, WorkspaceMutationKind::push, context.dry_run));
    // Both references, and the member pointers collected below, live inside workspace, which
    // therefore has to stay in scope until the last push.
    const auto& root = workspace.root;
    const auto& manifest = workspace.manifest;
    Selected selected;
    for (const auto& id : QOV_TRY(target_selection::resolve_action_ids(manifest, request.meta.selection,
                                                                       msg::ActionKind::Push))) {
        // The root has no manifest entry to find, so its id is taken out before the lookup.
        if (id == root_id) {
            selected.root = true;
            continue;
        }
        const auto* member = find_member(manifest, id);
        if (member == nullptr) return fail(model::member_not_found(id, "member not found"));
        selected.members.push_back(member);
    }
    QOV_TRY(validate_override_remotes(git, root, manifest, selected, request));

    // Plan: member rows in target order, the root's last.
    std::vector<msg::MemberResponse> rows;
    // Runs parallel to rows: entry i is the manifest member of row i, so both vectors must grow
    // together.
    std::vector<const artifact::ManifestMember*> row_members;  // none for the root's row
    for (const auto* member : selected.members) {
        rows.push_back(push_member(git, root, *member, request));
        row_members.push_back(member);
    }
    if (selected.root) {
        rows.push_back(push_root(git, root, request));
        row_members.push_back(nullptr);
    }
    // A dry run ends here with its planned rows, before any push is prepared.
    if (context.dry_run || any_refused(rows)) return answer(context, std::move(rows));

    msg::PushRequest frozen = request;
    if (selected.root) frozen = QOV_TRY(publication::freeze_root_request(git, root, request));

    // Prepare every push against its remote, then read every remote involved once.
    std::map<std::string, git::GitPreparedPush> prepared;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows skipped by policy stay as they are and get no entry in prepared.
        if (rows[i].status != msg::MemberStatus::planned) continue;
        auto plan = prepare(git, root, row_members[i], request, frozen);
        if (!plan) {
            reject(rows[i], std::move(plan).error());
            // Carrying on after a rejection lets one answer report every repository that could not
            // be prepared.
            continue;
        }
        prepared.insert_or_assign(rows[i].member_id, std::move(*plan));
    }
    if (any_refused(rows)) return answer(context, std::move(rows));
    publication::ReadPreflight reads;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].status != msg::MemberStatus::planned) continue;
        const auto repository = row_members[i] ? root / row_members[i]->path : root;
        const auto& plan = prepared.at(rows[i].member_id);
        // The lambda is called at once so that QOV_TRY returns from it and not from run_push; a
        // failed read then rejects this row only, and the loop goes on.
        auto read = [&]() -> Result<void> {
            QOV_TRY(git.ls_remote_url(repository, plan.url, plan.remote, repository));
            reads.record(repository, plan.remote, plan.url);
            // The root's row is last, so the reads of the members are already recorded when its
            // dependencies are checked.
            if (row_members[i] == nullptr) QOV_TRY(publication::preflight_dependencies_with_reads(git, root, frozen, reads));
            return {};
        }();
        if (!read) reject(rows[i], std::move(read).error());
    }
    if (any_refused(rows)) return answer(context, std::move(rows));

    const auto& policy = request.meta.policy;
    // Stays -1 when the policy sets no interval.
    std::int64_t interval = -1;
    if (policy && policy->progress_min_interval_ms) interval = *policy->progress_min_interval_ms;
    EventEmitter emitter(context, sink, interval);
    emitter.operation_started();

    // Counts members only, which leaves the root's row out of the parallel part. With two members
    // and the root, rows has three entries, indexes holds 0 and 1, and row 2 waits for the end.
    const std::size_t member_count = selected.members.size();
    std::vector<std::size_t> indexes(member_count);
    for (std::size_t i = 0; i < member_count; ++i) indexes[i] = i;
    const auto limits = operation::parallel_limits(policy);
    auto pushed = operation::par_map_per_host(
        std::move(indexes), limits.overall, limits.per_host,
        [&](const std::size_t& i) -> std::optional<std::string> {
            // A skipped row has no prepared push and so no host to be grouped under.
            const auto plan = prepared.find(rows[i].member_id);
            return plan == prepared.end() ? std::nullopt : git::git_host(plan->second.url);
        },
        [&](std::size_t i) -> Result<msg::MemberResponse> {
            const auto* member = find_member(manifest, rows[i].member_id);
            if (member == nullptr) {
                return fail(model::member_not_found(rows[i].member_id, "member not found"));
            }
            emitter.member_started(member->id, member->path);
            // The tasks run in parallel and share rows and prepared, so they only read them; each
            // changes its own copy of the row.
            msg::MemberResponse row = rows[i];
            // Without a prepared push the row is returned unchanged, which keeps a skipped member
            // skipped in the answer.
            if (const auto plan = prepared.find(member->id); plan != prepared.end()) {
                row = finish_prepared_push(git.push_prepared(root / member->path, plan->second), std::move(row));
            }
            emitter.member_finished(member->id, member->path);
            return row;
        });
    if (!pushed) return fail(std::move(pushed).error());
    std::vector<msg::MemberResponse> final_rows;
    for (auto& row : *pushed) final_rows.push_back(QOV_TRY(std::move(row)));

    if (selected.root) {
        emitter.member_started(std::string(root_id), ".");
        std::vector<std::string> failed_members;
        // Every failed member is named in the root's error. If members a and c fail, the list
        // reads "a, c" and the root is rejected without being pushed.
        for (const auto& row : final_rows) {
            if (refused(row)) failed_members.push_back(row.member_id);
        }
        msg::MemberResponse root_row;
        if (!failed_members.empty()) {
            root_row = push_root_error(
                ModelError(ErrorCode::RemoteRejected,
                           fmt::format("root publication was not attempted because member push failed: {}; resolve "
                                       "the member failures and retry",
                                       fmt::join(failed_members, ", "))),
                msg::MemberStatus::rejected);
        } else {
            publication::PublishedMembers published;
            for (const auto& row : final_rows) {
                // The lookup cannot miss: a row becomes ok only through finish_prepared_push,
                // which runs only for a member found in prepared.
                if (row.status == msg::MemberStatus::ok) published.insert_or_assign(row.member_id, prepared.at(row.member_id));
            }
            // Has to come after the member pushes, since it takes into account what they have just
            // published.
            auto checked = publication::checked_root_request(git, root, frozen, published);
            if (!checked) {
                // The members are already pushed at this point, so one ok member beside this
                // rejected root gives the status Partial.
                root_row = push_root_error(checked.error(), msg::MemberStatus::rejected);
            } else {
                // The root's row is the last of rows. It is still planned here, because a refused
                // root would have ended the run earlier, so its prepared push exists.
                root_row = finish_prepared_push(git.push_prepared(root, prepared.at(std::string(root_id))), rows.back());
            }
        }
        final_rows.push_back(std::move(root_row));
        emitter.member_finished(std::string(root_id), ".");
    }
    emitter.operation_finished();
    return answer(context, std::move(final_rows));
}

}  // namespace

// Wraps the envelope as the push response; an error from run_push is passed on without any rows.
Result<msg::PushResponse> handle_push(const operation::Operation& operation, msg::PushRequest request) {
    return msg::PushResponse{QOV_TRY(run_push(operation, request))};
}

}  // namespace qov_core::workspace_ops::push_member
