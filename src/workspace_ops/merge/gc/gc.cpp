/*
 * Deletes the backup refs of one archived merge and then its record, or, without an id, leaves the
 * choice to the store's collection. handle_gc takes the lock and rules out an open merge before
 * either path. For a given id, collect_one decodes the record, gathers the refs through
 * preflight_backup_artifacts, builds the whole answer and only then starts deleting. The preflight
 * functions share one seen set and one artifact list across owners, and their first refusal ends
 * the run with nothing deleted.
 */
#include "workspace_ops/merge/gc/gc.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "git/repository.hpp"
#include "git/repository_support.hpp"
#include "workspace_ops/merge/model/record_rows.hpp"
#include "workspace_ops/merge/preserve/plan.hpp"
#include "workspace_ops/merge/record_locations.hpp"
#include "workspace_ops/merge/record_wire/archive/archive.hpp"
#include "workspace_ops/merge/record_wire/archive/cleanup.hpp"
#include "workspace_ops/merge/record_wire/decode.hpp"
#include "workspace_ops/merge/response/responses.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"
#include "workspace_ops/merge/store/gc.hpp"
#include "workspace_runtime/open_record.hpp"
#include "workspace_runtime/workspace_mutator_lock.hpp"

namespace qov_core::workspace_ops::merge::gc {

namespace {

namespace msg = protocol::messages;
using merge::model::lifecycle::OperationState;
using Kind = git::GitDirectRefObservation::Kind;

// The Git calls are given a repository but not whose evidence is being handled, so a failure gets
// the owner id and member path here; a success passes through untouched.
template <class T>
Result<T> attached(Result<T> result, std::string_view owner_id, std::string_view member_path) {
    if (!result) return fail(preserve::plan::attach_v1_parts(std::move(result).error(), owner_id, member_path));
    return result;
}

// The recorded commit as the repository spells ids: 40 or 64 hexadecimal digits of either case,
// in lower case; none for anything else.
std::optional<std::string> canonical_commit(std::string_view recorded) {
    if (auto sha1 = git::parse_full_object_id(recorded, 40)) return sha1;
    return git::parse_full_object_id(recorded, 64);
}

// Every check of every owner passes before this deletes anything.
Result<msg::MergeResponse> collect_one(const operation::OperationServices& services,
                                       const std::filesystem::path& root, const std::string& merge_id,
                                       const operation::OperationContext& context) {
    const auto locations = QOV_TRY(record_locations::acquire_canonical_merge_locations_in(*services.fs, root, merge_id));
    if (!locations.done) {
        return fail(ErrorCode::OperationNotFound, fmt::format("archived merge record '{}' was not found", merge_id));
    }
    const auto& content = *locations.done->content;
    // Both decoders below read this one copy, so the rows and the projection come from the same
    // bytes.
    const std::string bytes(content.begin(), content.end());
    const auto common = record_wire::decode_archived_common(bytes);
    if (!common) return fail(archived_record_unreadable(merge_id));
    const std::vector<BackupArtifact> artifacts = QOV_TRY(preflight_backup_artifacts(services, root, common->record));
    const auto validated = QOV_TRY(record_wire::archive::decode_archived(bytes, merge_id));

    // The rows to report are worked out on a copy, which leaves common->record with its backup
    // evidence. Everything that can fail in building the answer happens before the first ref goes.
    const ArchivedRecord after = post_gc_record(common->record);
    const auto rows =
        QOV_TRY(response::record_rows(after.selected_targets, after.participants, after.publication, after.source_ref));
    msg::MergeResponse answer = QOV_TRY(response::archived_status_response(merge_id, validated.projection, context));
    answer.repos = rows.participants;
    answer.preservation = rows.preservation;
    // The record's own drift replaces what the projected answer brought along; without the clear,
    // the loop would add to those entries.
    answer.operation_drift.clear();
    for (const auto& drift : after.operation_drift) answer.operation_drift.push_back(msg::MergeOperationDrift::from(drift));

    for (const BackupArtifact& artifact : artifacts) {
        QOV_TRY(attached(services.git->delete_backup_ref_checked(artifact.repository, artifact.ref_name,
                                                                 artifact.recorded_commit),
                         artifact.owner_id, artifact.member_path));
    }
    // The record goes last because it is the list the refs were found by; were it removed earlier,
    // a failed deletion would leave refs that this code could no longer find.
    QOV_TRY(store::gc::collect(*services.fs, root, merge_id));
    return answer;
}

}  // namespace

Result<msg::MergeResponse> handle_gc(const operation::OperationServices& services,
                                     const std::filesystem::path& root, const std::optional<std::string>& merge_id,
                                     const operation::OperationContext& context) {
    // Held until this function returns, so it also covers collect_one; taking it before the
    // open-record check keeps that finding valid against other holders of the same lock while refs
    // are deleted.
    const auto lock = QOV_TRY(operation::workspace_mutator_lock::WorkspaceMutatorLock::acquire_in(services, root));
    if (const auto open = QOV_TRY(open_record::classify_open_record_in(*services.fs, root))) {
        QOV_TRY(open->refuse_if_pre_014());
        return fail(ErrorCode::OpenOperation,
                    fmt::format("cannot collect archived merge records while merge '{}' is open", open->merge_id));
    }
    if (!merge_id) {
        QOV_TRY(store::gc::collect(*services.fs, root, std::nullopt));
        return response::idle_status_response(context);
    }
    return collect_one(services, root, *merge_id, context);
}

Result<std::vector<BackupArtifact>> preflight_backup_artifacts(const operation::OperationServices& services,
                                                               const std::filesystem::path& root,
                                                               const ArchivedRecord& record) {
    // Being found in the archive is not taken as proof that the merge ended: the recorded state
    // decides, before any repository is looked at.
    if (record.state != OperationState::Completed && record.state != OperationState::Aborted) {
        return fail(ErrorCode::MergeRecoveryRequired, fmt::format("cannot collect open merge '{}' in state {}",
                                                                  record.merge_id, display_name(record.state)));
    }
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<BackupArtifact> artifacts;
    for (const auto& owner : record_wire::archive::cleanup::evidence_owners(record.participants, record.publication)) {
        // An owner without a participant is the publication root, whose evidence lies in the
        // workspace repository itself; a participant's path has to pass validation before Git is
        // pointed at it.
        const std::filesystem::path repository =
            owner.participant == nullptr
                ? root
                : QOV_TRY(status::validated_participant_path(*services.fs, root, owner.target_id, *owner.participant));
        QOV_TRY(preflight_owner_evidence(*services.git, record, owner.target_id, owner.target_path, owner.label,
                                         repository, *owner.rows, seen, artifacts));
    }
    return artifacts;
}

Result<void> preflight_owner_evidence(const git::GitRepository& git, const ArchivedRecord& record,
                                      std::string_view owner_id, std::string_view member_path,
                                      std::string_view owner_label, const std::filesystem::path& repository,
                                      const EvidenceRows& rows, std::set<std::pair<std::string, std::string>>& seen,
                                      std::vector<BackupArtifact>& artifacts) {
    const auto refuse = [&](ErrorCode code, std::string message) -> Result<void> {
        return fail(ModelError(code, std::move(message)).with_member(owner_id, member_path));
    };
    if (rows.empty()) return {};
    if (rows.size() > 1) return refuse(ErrorCode::MergeRecordUnreadable, "preservation owner has multiple evidence rows");
    const auto& row = rows.front();
    // Each comparison is true when just one half of a pair is there. A ref without its commit
    // gives true != false and is refused; a row with complete stash evidence alone gives false !=
    // false and true != true, and passes.
    if (row.backup_ref.has_value() != row.backup_commit.has_value() ||
        row.stash_id.has_value() != row.stash_object_id.has_value()) {
        return refuse(ErrorCode::MergeRecordUnreadable, "preservation evidence is incomplete");
    }
    // Stash evidence alone leaves nothing to delete, so the owner adds no artifact and its row
    // survives into the answer.
    if (!row.backup_ref) return {};
    const auto commit = canonical_commit(*row.backup_commit);
    if (!commit) {
        return refuse(ErrorCode::MergeRecordUnreadable, "preservation backup commit is not a canonical Git object id");
    }
    const std::string& ref = *row.backup_ref;
    // The name is computed afresh from the merge id and the owner label and must match exactly, so
    // a damaged or edited record cannot turn the deletion on some other ref.
    if (ref != record_wire::archive::cleanup::owned_backup_ref(record.merge_id, owner_label)) {
        return refuse(ErrorCode::MergeRecordUnreadable,
                      fmt::format("preservation ref '{}' is not owned by merge '{}' target '{}'", ref, record.merge_id,
                                  owner_id));
    }
    // The member path is part of the key because separate repositories may hold equal ref names:
    // ("libs/a", r) and ("libs/b", r) both enter, while a second ("libs/a", r) makes emplace
    // report false.
    if (!seen.emplace(std::string(member_path), ref).second) {
        return refuse(ErrorCode::MergeRecordUnreadable, "duplicate preservation backup ref evidence");
    }
    const auto live = QOV_TRY(attached(git.observe_direct_ref(repository, ref), owner_id, member_path));
    if (live.kind == Kind::NotDirect) {
        return refuse(ErrorCode::MergeDrift, fmt::format("preservation ref '{}' is not a direct ref", ref));
    }
    // A missing ref is accepted: an earlier gc may have deleted it before it was cut short.
    if (live.kind == Kind::Direct && live.target != *commit) {
        return refuse(ErrorCode::MergeDrift, fmt::format("preservation ref '{}' no longer points to recorded commit '{}'",
                                                         ref, *row.backup_commit));
    }
    // Once the user has popped the abort's stash, this ref may be all that keeps the later commits
    // it preserved; deleting it would leave them to the reflog's expiry.
    if (live.kind == Kind::Direct &&
        !QOV_TRY(attached(git.commit_held_by_branch_or_tag(repository, *commit), owner_id, member_path))) {
        return refuse(ErrorCode::MergeDrift,
                      fmt::format("archived merge '{}' still preserves commits that no branch holds: {} at {} in '{}'; "
                                  "bring them back with `git merge --ff-only {}` (or `git branch <name> {}`), then run "
                                  "merge gc again",
                                  record.merge_id, ref, *commit, member_path, ref, ref));
    }
    // A missing ref is listed like a live one, so collect_one asks for its deletion as well. The
    // commit handed on is the lower-case form, not the recorded spelling.
    artifacts.push_back({std::string(owner_id), std::string(member_path), repository, ref, *commit});
    return {};
}

ArchivedRecord post_gc_record(ArchivedRecord record) {
    for (auto& [id, participant] : record.participants) retain_remaining_stashes(participant.preservation);
    if (record.publication) retain_remaining_stashes(record.publication->root_preservation);
    return record;
}

void retain_remaining_stashes(EvidenceRows& rows) {
    for (auto& row : rows) {
        row.backup_ref.reset();
        row.backup_commit.reset();
    }
    // Runs after the clearing, so a row that held only a backup is dropped. Given one row with a
    // backup and a full stash pair and another with a backup alone, the first remains with its
    // stash pair and the second goes.
    std::erase_if(rows, [](const auto& row) { return !row.stash_id || !row.stash_object_id; });
}

ModelError archived_record_unreadable(std::string_view merge_id) {
    return ModelError(ErrorCode::ArchivedRecordUnreadable,
                      fmt::format("archived merge record '{}' is unreadable", merge_id));
}

}  // namespace qov_core::workspace_ops::merge::gc
