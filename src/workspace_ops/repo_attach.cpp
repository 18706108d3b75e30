/*
 * Switches a manifest member between inactive and active, and reports the result as a response
 * envelope. Both handlers check the selector first, then enter the guarded workspace, find the
 * member in its manifest, and return before the manifest and lock are written if the run is dry. A
 * real run changes the manifest in memory, derives a lock that matches it, writes the two together
 * and only then syncs the workspace boundary from the same pair. Attaching puts the member's lock
 * row back and detaching removes it, through one shared helper.
 */
#include <utility>

#include <fmt/format.h>

#include "artifact/lock.hpp"
#include "model/ids.hpp"
#include "operation/operation_context.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_ops/handle_repo_lifecycle.hpp"
#include "workspace_ops/materialize_preflight.hpp"
#include "workspace_ops/member_reactivation.hpp"
#include "workspace_ops/member_rows.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::workspace_ops::handle_repo_lifecycle {

namespace {

using merge::runtime::mutation_guard::WorkspaceMutationKind;
using operation::eventemitter::EventEmitter;
using operation::eventemitter::EventSink;

// A row that names the member and how it stands, without anything observed of its checkout.
msg::MemberResponse bare_row(const artifact::ManifestMember& member, msg::MemberStatus status) {
    msg::MemberResponse row = member_rows::git_row(member.id, member.path, status, msg::TargetKind::Member);
    // Both enumerations number the kinds alike.
    row.source_kind = static_cast<msg::SourceKind>(static_cast<std::uint8_t>(member.type));
    return row;
}

// Reads the current lock and changes just one row: a value adds or replaces it, nullopt drops it.
// Nothing is written here; the caller must write the result together with the manifest.
Result<artifact::LockArtifact> lock_with_row(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                             const artifact::ManifestArtifact& manifest, const std::string& member_id,
                                             std::optional<artifact::ResolvedMemberArtifact> row) {
    auto lock = QOV_TRY(preamble_records::read_lock_or_empty_in(fs, root, manifest.workspace.id));
    if (row) {
        lock.members.insert_or_assign(member_id, std::move(*row));
    } else {
        // Erasing an id that has no row does nothing, so a member without a lock row can be
        // detached too.
        lock.members.erase(member_id);
    }
    return lock;
}

}  // namespace

// The selector must also parse as a member id, so attach does not look members up by path. One
// path can carry several inactive members, and a path alone would not say which one to bring back.
Result<std::string> validate_single_attach_selector(const std::optional<msg::Selection>& selection) {
    auto id = QOV_TRY(target_selection::validate_single_literal_selector(selection, true));
    QOV_TRY(model::MemberId::parse_str(id));
    return id;
}

Result<std::string> validate_single_detach_selector(const std::optional<msg::Selection>& selection) {
    return target_selection::validate_single_literal_selector(selection, false);
}

// Turns an id or a path into an index into manifest.members, and succeeds only for an active
// member. The index lets the caller change the entry in place.
Result<std::size_t> resolve_detach_member_index(const artifact::ManifestArtifact& manifest,
                                                const std::string& selector) {
    const auto& members = manifest.members;
    std::optional<std::size_t> found;
    // The prefix alone decides how the selector is read. Text that begins with mem_ is parsed as
    // an id and never tried as a path.
    if (selector.size() >= 4 && selector.starts_with("mem_")) {
        QOV_TRY(model::MemberId::parse_str(selector));
        for (std::size_t i = 0; i < members.size() && !found; ++i) {
            if (members[i].id == selector) found = i;
        }
    } else {
        QOV_TRY(workspace::MemberPath::parse(selector));
        // An active member at the path wins over inactive history at the same path.
        for (std::size_t i = 0; i < members.size() && !found; ++i) {
            if (members[i].active && members[i].path == selector) found = i;
        }
        // Runs only when no active member has the path, so a match here is inactive and leads to
        // the "already detached" error instead of "not found". With "lib" inactive at index 0 and
        // active at index 1, the first loop yields 1 and this one is skipped; with both inactive,
        // this one yields 0 and the call fails below.
        for (std::size_t i = 0; i < members.size() && !found; ++i) {
            if (members[i].path == selector) found = i;
        }
    }
    if (!found) {
        if (selector.starts_with("mem_")) return fail(model::member_not_found(selector, "member not found"));
        // A path miss carries the selector in member_path, as there is no member id to report.
        ModelError missing(ErrorCode::MemberNotFound, "member not found");
        missing.member_path = selector;
        return fail(std::move(missing));
    }
    if (!members[*found].active) {
        return fail(ErrorCode::MemberInactive, fmt::format("{} is already detached", members[*found].id));
    }
    return *found;
}

Result<msg::AttachRepoMemberResponse> handle_attach_repo_member(const operation::Operation& operation,
                                                                msg::AttachRepoMemberRequest request) {
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    const operation::OperationContext& context = operation.context;
    EventSink& sink = operation.sink();
    // Checked before the guard is entered, so a malformed selector fails without involving the
    // workspace.
    const std::string member_id = QOV_TRY(validate_single_attach_selector(request.meta.selection));
    auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        operation.services, operation.start, request.meta, WorkspaceMutationKind::repository_structure, context.dry_run));
    const std::filesystem::path& root = workspace.root;
    // A mutable reference: the steps below edit this manifest in place, and the same object is
    // what gets written.
    artifact::ManifestArtifact& manifest = workspace.manifest;

    const artifact::ManifestMember* member = materialize_preflight::find_manifest_member(manifest, member_id);
    if (member == nullptr) return fail(model::member_not_found(member_id, "member id not found"));
    // Attaching an active member is a success with a noop row and no write, so the request can be
    // repeated. This answer comes before any preparation, which is why the row holds nothing
    // observed.
    if (member->active) {
        msg::MemberResponse row = bare_row(*member, msg::MemberStatus::noop);
        row.planned_change = msg::PlannedChange{msg::PlannedChangeKind::none, std::nullopt, std::nullopt,
                                                "member is already active"};
        auto envelope = preamble_records::response_envelope(context, msg::AggregateStatus::Noop, {std::move(row)});
        envelope.meta.message = fmt::format("{} is already attached", member_id);
        return msg::AttachRepoMemberResponse{std::move(envelope)};
    }

    // Runs on a dry run too, so that it fails exactly where a real run would.
    const auto prepared = QOV_TRY(member_reactivation::prepare_attach(fs, git, root, manifest, member_id));
    const std::string member_path = prepared.member.path;
    if (context.dry_run) {
        return msg::AttachRepoMemberResponse{preamble_records::response_envelope(
            context, msg::AggregateStatus::Accepted,
            {member_rows::planned_member(
                member_id, member_path, msg::PlannedChangeKind::attach,
                fmt::format("reactivate member after verifying {} historical commit(s)", prepared.verified))})};
    }

    // The emitter is made past the noop and dry-run returns, so neither of those reports a started
    // operation here.
    EventEmitter emitter(context, sink, member_rows::progress_interval(request.meta.policy));
    emitter.operation_started();
    emitter.member_started(member_id, member_path);

    // The manifest must hold the reactivated member before the lock is built and the pair is
    // written.
    QOV_TRY(member_reactivation::apply_prepared_attach(manifest, prepared.member));
    // The prepared value is const, so its lock row is copied into the lock and is still whole for
    // the response row.
    const auto lock = QOV_TRY(lock_with_row(fs, root, manifest, member_id, prepared.lock_row));
    QOV_TRY(artifact::write_manifest_and_lock_in(fs, root, manifest, lock));
    // Manifest and lock are already written by now. A failure here is returned as an error, but
    // nothing in this function takes those writes back.
    if (auto synced = sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, lock); !synced) {
        emitter.operation_finished();
        return fail(std::move(synced).error());
    }
    if (prepared.warning) member_rows::emit_warning(emitter, prepared.member, *prepared.warning);
    emitter.member_finished(member_id, member_path);
    emitter.operation_finished();

    const std::filesystem::path checkout = root / member_path;
    // Read after the write and used only for the response row. If either read fails, the caller
    // gets an error although the attach has been recorded.
    const auto head = QOV_TRY(git.head(checkout));
    const auto status = QOV_TRY(git.status(checkout));
    auto envelope = preamble_records::response_envelope(
        context, msg::AggregateStatus::Ok,
        {member_rows::ok_member(prepared.member, prepared.lock_row, head, status, msg::MemberStatus::ok)});
    // A warning takes the place of the usual text, so the number of verified commits is not shown
    // in that case.
    envelope.meta.message = prepared.warning ? *prepared.warning
                                             : fmt::format("attached {}; verified {} historical commit(s)", member_id,
                                                           prepared.verified);
    return msg::AttachRepoMemberResponse{std::move(envelope)};
}

Result<msg::DetachRepoMemberResponse> handle_detach_repo_member(const operation::Operation& operation,
                                                                msg::DetachRepoMemberRequest request) {
    const git::GitRepository& git = operation.git();
    const filesystem::FileSystem& fs = operation.fs();
    const operation::OperationContext& context = operation.context;
    const std::string selector = QOV_TRY(validate_single_detach_selector(request.meta.selection));
    auto workspace = QOV_TRY(guarded_preamble::enter_guarded_workspace(
        operation.services, operation.start, request.meta, WorkspaceMutationKind::repository_structure, context.dry_run));
    const std::filesystem::path& root = workspace.root;
    artifact::ManifestArtifact& manifest = workspace.manifest;

    // This also fails for a member that is already detached, so repeating a detach is an error,
    // whereas repeating an attach is a noop.
    const std::size_t index = QOV_TRY(resolve_detach_member_index(manifest, selector));
    // Refers into manifest.members, so the vector must not grow or shrink while this is in use.
    // Clearing the flag through it changes the manifest that is written below.
    artifact::ManifestMember& member = manifest.members[index];
    if (context.dry_run) {
        return msg::DetachRepoMemberResponse{preamble_records::response_envelope(
            context, msg::AggregateStatus::Accepted,
            {member_rows::planned_member(member.id, member.path, msg::PlannedChangeKind::detach,
                                         "mark member inactive and retain its checkout")})};
    }

    member.active = false;
    // The changed manifest is validated before the lock is built, so an invalid result leaves both
    // files as they were.
    QOV_TRY(manifest.validate());
    const auto lock = QOV_TRY(lock_with_row(fs, root, manifest, member.id, std::nullopt));
    QOV_TRY(artifact::write_manifest_and_lock_in(fs, root, manifest, lock));
    // The checkout stays, so the exclude block keeps its path while it holds a repository.
    QOV_TRY(sync_workspace_boundary::sync_workspace_boundary_in(fs, git, root, manifest, lock));

    msg::MemberResponse row = bare_row(member, msg::MemberStatus::ok);
    // Set directly, because the member's row has just been removed from the lock and there is
    // nothing to compare with.
    row.lock_match = msg::LockMatchState::no_lock_row;
    auto envelope = preamble_records::response_envelope(context, msg::AggregateStatus::Ok, {std::move(row)});
    envelope.meta.message = fmt::format("detached {}; checkout retained at {}", member.id, member.path);
    return msg::DetachRepoMemberResponse{std::move(envelope)};
}

}  // namespace qov_core::workspace_ops::handle_repo_lifecycle
