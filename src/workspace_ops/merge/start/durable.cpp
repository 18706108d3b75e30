/*
 * Carries a merge from a request to an answer: it plans, stores an open record, drives a runtime
 * over that record and turns the disposition it gets back into a response. A start passes through
 * handle_start_durable into handle_start_durable_v1, and a command on an open merge enters at
 * handle_v1_command; a start, a continue and an abort that ran the lifecycle all finish in
 * respond. What the steps share is first the plan, then the record built from it, and after that
 * the stored record, found again by root and merge id. A start has a fixed order: open-record
 * check, id, archive lookup, plan, record, guard release, lease.
 */
#include "workspace_ops/merge/start/durable.hpp"

#include <fmt/format.h>

#include "artifact/durable_write.hpp"
#include "artifact/manifest.hpp"
#include "checked_artifact/merge_start/crash_recovery_decision.hpp"
#include "git/preservation.hpp"
#include "git/repository_support.hpp"
#include "workspace_ops/merge/model/v1/journal/preservation_owner.hpp"
#include "workspace_ops/merge/record_locations.hpp"
#include "workspace_ops/merge/request/validate.hpp"
#include "workspace_ops/merge/start/plan_merge.hpp"
#include "workspace_ops/merge/start/record.hpp"
#include "workspace_ops/merge/start/responses.hpp"
#include "workspace_ops/merge/start/warn_once.hpp"
#include "workspace_ops/merge/v1_lifecycle/archive.hpp"
#include "workspace_ops/merge/v1_lifecycle/forward/runtime.hpp"
#include "workspace_ops/merge/v1_lifecycle/lease.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/runtime.hpp"
#include "workspace_ops/merge/v1_lifecycle/service/service.hpp"
#include "workspace_ops/merge/v1_lifecycle/status/archive_terminal.hpp"
#include "workspace_ops/merge/v1_lifecycle/status/open_status.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"
#include "workspace_runtime/merge_record/version.hpp"
#include "workspace_runtime/open_gate.hpp"
#include "workspace_runtime/open_record.hpp"

namespace qov_core::workspace_ops::merge::start {

namespace msg = protocol::messages;
namespace lifecycle = model::lifecycle;
using checked_artifact::entry::CrashRecoveryDecision;
using operation::eventemitter::EventEmitter;
using v1_lifecycle::authority::V1LifecycleRequest;
using v1_lifecycle::store::CheckedV1Store;
using v1_lifecycle::store::V1MutationLease;

namespace {

// A merge start refuses while any merge is open: a record from before 0.14 in its own words.
Result<void> refuse_open(const std::optional<open_record::OpenRecordEnvelope>& open) {
    // Success comes only from an empty optional. For a pre-0.14 record QOV_TRY leaves with that
    // record's own error, so the general refusal naming the open merge id is reached by newer
    // records alone. A start calls this twice, once before the id is minted and once under the
    // lease.
    if (!open) return {};
    QOV_TRY(open->refuse_if_pre_014());
    return fail(runtime::open_gate::open_merge_start_error(open->merge_id));
}

// The participant record a planned participant starts with.
model::common::MergeParticipantRecord planned_participant(const plan::MergeParticipantPlan& participant) {
    // The message is copied as it stands in the plan, so freeze_merge_messages has to work on the
    // plan's participants before create_record calls this; the other order would store a message
    // that was not yet frozen.
    model::common::MergeParticipantRecord row;
    row.path = participant.path;
    row.target_kind = participant.is_root ? lifecycle::MergeTargetKind::Root : lifecycle::MergeTargetKind::Member;
    row.target_branch = participant.target_branch;
    row.before_commit = participant.before_commit;
    row.source_commit = participant.source_commit;
    row.commit_message = participant.message;
    row.state = lifecycle::ParticipantState::Planned;
    return row;
}

// The lease of a start and the parents its record needs, as the volume allows.
Result<V1MutationLease> start_lease(const operation::OperationServices& services,
                                    const std::filesystem::path& root, const CrashRecoveryDecision& decision,
                                    std::string_view workspace_id, bool filesystem_strict, EventEmitter& emitter) {
    // A supported volume gets the catalogued lease, the one path that uses workspace_id. The
    // warning further down is emitted before the uncatalogued lease is asked for, so a listener
    // can see it even when the lease then fails.
    if (decision.supported()) return V1MutationLease::acquire_for_merge_start_in(services, root, workspace_id);
    if (filesystem_strict) {
        // Strictness alone does not stop the start: the decision must also yield a refusal. When
        // it yields none, a strict request goes on to the warning and the uncatalogued lease just
        // as a lenient one does.
        if (auto refusal = decision.crash_recovery_strict_refusal()) return fail(std::move(*refusal));
    }
    v1_lifecycle::start::warn_once(emitter, decision);
    return V1MutationLease::acquire_for_merge_start_uncatalogued_in(services, root);
}

// The merge this very start already ran to its archive, answered as the start that archived it
// would have answered; none when its id names no archived record. The same request run again
// after a stop at the very end of the merge (the archive's rename done, its flushes perhaps not)
// lands here: the flushes are done again, and no second merge is started under the id of the
// first, whose archive would then refuse the second record. An archive under this id written by
// another operation (two operation ids that sanitise alike) is refused: that id is taken.
Result<std::optional<msg::MergeResponse>> answer_archived_start(const operation::OperationServices& services,
                                                                const std::filesystem::path& root,
                                                                std::string_view merge_id,
                                                                const operation::OperationContext& context) {
    const auto& fs = *services.fs;
    const auto locations =
        QOV_TRY(record_locations::acquire_canonical_merge_locations_in(fs, root, merge_id));
    // Without a done location nothing is archived under this id, and the empty optional sends the
    // caller on to planning. This is the one way past the function that lets a new merge begin.
    if (!locations.done) return std::nullopt;
    const auto archived = QOV_TRY(v1_lifecycle::archive::acquire_archived(fs, root, merge_id));
    // The open path is rebuilt from the archived one. For an archive at R/a/b/c/f, done_directory
    // is R/a/b/c and merge_directory is R/a/b; the call below then receives R as its base and
    // R/a/b/f as the record's path, so the bytes are read as if the file still lay where the open
    // merge kept it.
    const std::filesystem::path done_directory = locations.done->path.parent_path();
    // The archive is a byte copy of the open record it was, and reads as one.
    const std::filesystem::path merge_directory = done_directory.parent_path();
    const auto was_open = QOV_TRY(v1_lifecycle::StoredV1Record::from_open_bytes_in(
        services, merge_directory.parent_path().parent_path(), merge_directory / locations.done->path.filename(),
        archived.bytes));
    // The merge id alone does not prove that this is the same request, so the stored operation id
    // decides. The check stands before the flushes, which means a refused start leaves the other
    // operation's directories untouched.
    if (was_open.record.operation_id != context.operation_id) {
        return fail(ErrorCode::MergeValidationFailed,
                    fmt::format("merge '{}' is already archived for operation '{}'; start the merge with another "
                                "request id",
                                merge_id, was_open.record.operation_id));
    }
    // An error from either flush returns before the answer is built, so a finished merge is
    // reported only after both directories were flushed. Repeating a flush that had already
    // succeeded does no harm.
    for (const auto& directory : {merge_directory, done_directory}) {
        if (auto synced = fs.sync_directory(directory); !synced) return fail(artifact::io_error(synced.error()));
    }
    auto response = QOV_TRY(v1_lifecycle::status::archived_status(merge_id, archived, context));
    const CrashRecoveryDecision decision = QOV_TRY(checked_artifact::entry::crash_recovery_decision_in(services, root));
    // The decision is taken for the volume as it is now and set on the response the same way
    // handle_start_durable_v1 does it, so a repeated start also reports its crash recovery.
    response.crash_recovery = decision.crash_recovery_protocol();
    return response;
}

}  // namespace

// Expects request.meta.dry_run to be set: build_merge_plan completes the predictions only under
// that flag, and the summaries here are made from the participants it returns.
// handle_start_durable calls this only when the flag is true.
Result<msg::MergeResponse> handle_dry_run(const operation::OperationServices& services,
                                          const std::filesystem::path& root, const msg::MergeRequest& request,
                                          const operation::OperationContext& context) {
    const plan::MergePlan plan = QOV_TRY(plan::plan_merge(*services.fs, *services.git, root, request));
    std::vector<msg::MergeRepoSummary> summaries;
    summaries.reserve(plan.participants.size());
    for (const auto& participant : plan.participants) summaries.push_back(dry_run::summary(participant, plan.source_ref));
    return dry_run::merge_response(context, std::move(summaries), {});
}

// The name depends on both the merge id and the member id, so one participant can pass and the
// next fail; the loop stops at the first bad name. It runs before create_record, so an id that
// cannot name a backup ref is turned away while no record exists under it.
Result<void> require_preservation_ref_names(const plan::MergePlan& plan, std::string_view merge_id) {
    for (const auto& participant : plan.participants) {
        const std::string name = model::v1::journal::backup_ref_name(
            merge_id, model::v1::journal::PreservationOwnerV1::participant(participant.member_id));
        if (!git::preservation::valid_backup_ref_name(name)) {
            return fail(ModelError(ErrorCode::MergeValidationFailed,
                                   fmt::format("merge '{}' cannot name its preservation refs: '{}' is not a valid "
                                               "reference name",
                                               merge_id, name))
                            .with_member(participant.member_id, participant.path));
        }
    }
    return {};
}

// Builds the record in memory and stores nothing; create_open does that later, under the lease. It
// can still fail, on the version selection or on reading the manifest, and a failure then leaves
// no merge behind.
Result<model::v1::MergeOperationRecordV1> create_record(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root, const plan::MergePlan& plan,
                                                        std::string_view merge_id,
                                                        const runtime::dispatch::Clock& clock,
                                                        const operation::OperationContext& context) {
    namespace version = model::version;
    model::v1::MergeOperationRecordV1 record;
    // The execution mode decides the argument: NoFf passes 1, while Normal and FfOnly pass 0. The
    // schema version is therefore settled per merge and not fixed for all records.
    record.record_schema_version =
        QOV_TRY(version::select_record_version(plan.mode == lifecycle::MergeExecutionMode::NoFf ? 1 : 0));
    // Only the workspace id is taken from this read. handle_start_durable_v1 later hands it from
    // the record to start_lease, which needs it for the catalogued lease.
    const artifact::ManifestArtifact manifest = QOV_TRY(artifact::read_manifest_in(fs, root));
    for (const auto& participant : plan.participants)
        record.participants.emplace(participant.member_id, planned_participant(participant));
    record.schema = std::string(version::current_record_version.schema);
    record.writer_version = std::string(version::current_writer_version);
    record.workspace_id = manifest.workspace.id;
    record.merge_id = std::string(merge_id);
    record.operation_id = context.operation_id;
    record.state = lifecycle::OperationState::Executing;
    record.source_ref = plan.source_ref;
    record.mode = plan.mode;
    // The time is kept as decimal text of milliseconds, not as a formatted date: a clock reading
    // of 1700000000000 is stored as the string "1700000000000".
    record.created_at = fmt::format("{}", clock.now_ms());
    record.baseline = plan.baseline;
    // Participants are stored under their member id, so the order of the plan is kept here
    // instead. When the root takes part it comes last, because build_merge_plan appends it after
    // the members.
    for (const auto& participant : plan.participants) record.selected_targets.push_back(participant.member_id);
    return record;
}

// The guard is taken by value, so this function owns it: every early return before the explicit
// reset releases it when the parameter is destroyed, and the open check, the archive lookup,
// planning and record building all happen before it is given up.
Result<msg::MergeResponse> handle_start_durable(const StartServices& services, const std::filesystem::path& root,
                                                const msg::MergeRequest& request,
                                                const operation::OperationContext& context, EventEmitter& emitter,
                                                std::optional<runtime::mutation_guard::WorkspaceMutationGuard> guard) {
    const operation::OperationServices& ops = services.services;
    // The dry run leaves before refuse_open, so a preview is answered even while a merge is open.
    // An unset flag counts as false.
    if (request.meta.dry_run.value_or(false)) return handle_dry_run(ops, root, request, context);
    QOV_TRY(refuse_open(QOV_TRY(open_record::classify_open_record_in(*ops.fs, root))));
    // Minted before planning: a merge this start already finished plans as nothing to do.
    const std::string merge_id = services.ids.next_id("merge");
    if (auto archived = QOV_TRY(answer_archived_start(ops, root, merge_id, context))) return std::move(*archived);
    // The planning opens every participant's repository; nothing writes them before the merge's
    // own observations read them again, so those openings serve them too.
    git::KeptRepositories kept;
    // Reads holds the address of kept, and the lambda limits its life to the planning call. By the
    // time kept is moved into the lifecycle below, nothing refers to it through Reads any more.
    plan::MergePlan plan = QOV_TRY([&] {
        const git::KeptRepositories::Reads reads(&kept);
        return plan::plan_merge(*ops.fs, *ops.git, root, request);
    }());
    QOV_TRY(require_preservation_ref_names(plan, merge_id));
    // Needs the merge id and the planned source ref, and must precede create_record, which copies
    // each participant's message into the record. From then on the stored text is what later steps
    // of the merge have to go by.
    QOV_TRY(record::freeze_merge_messages(plan.participants, plan.source_ref, request.message, merge_id, context));
    auto record = QOV_TRY(create_record(*ops.fs, root, plan, merge_id, services.clock, context));
    // The lifecycle takes the same lease again, and the lease is not re-entrant.
    guard.reset();
    auto response = QOV_TRY(handle_start_durable_v1(ops, root, std::move(record),
                                                    request.filesystem_strict.value_or(false), context, emitter,
                                                    std::move(kept)));
    // create_record only read the plan, so its participants are still whole here and can add to
    // the answer what was known at planning time.
    return decorations::decorate_start_response(std::move(response), plan.participants);
}

// One volume decision serves the lease, the record's creation, the run and the response, so these
// four cannot judge the volume differently. Nothing here removes the record if a later step fails:
// the merge then stays open and a new start is refused.
Result<msg::MergeResponse> handle_start_durable_v1(const operation::OperationServices& services,
                                                   const std::filesystem::path& root,
                                                   model::v1::MergeOperationRecordV1 record, bool filesystem_strict,
                                                   const operation::OperationContext& context, EventEmitter& emitter,
                                                   git::KeptRepositories kept) {
    const CheckedV1Store store(services);
    const CrashRecoveryDecision decision = QOV_TRY(checked_artifact::entry::crash_recovery_decision_in(services, root));
    {
        // The lease lives for this block only. It covers the second open check and the creation
        // together, which is what closes the gap between them, and it is released before
        // service::run, which is handed the store but no lease.
        const V1MutationLease lease =
            QOV_TRY(start_lease(services, root, decision, record.workspace_id, filesystem_strict, emitter));
        // Another start may have taken the lease between this one's guard and now.
        QOV_TRY(refuse_open(QOV_TRY(open_record::classify_open_record_in(*services.fs, root))));
        QOV_TRY(store.create_open(lease, root, record, decision));
    }
    v1_lifecycle::service::LifecycleEvents events(&emitter);
    // The event follows create_open, so a listener is never told of a merge whose record failed to
    // be stored, and it precedes the run, so creation is announced before any event the run sends.
    events.created(record);
    v1_lifecycle::forward::ForwardRuntime forward(services, context, std::move(kept));
    // ResumeStart drives the new merge by root and merge id, not by the record held here. The kept
    // repositories went into the forward runtime above, which is why it is built just before this
    // call.
    const auto ran = QOV_TRY(v1_lifecycle::service::run(store, root, record.merge_id, V1LifecycleRequest::ResumeStart,
                                                        decision, v1_lifecycle::service::Runtime::of(forward), events));
    auto response = QOV_TRY(respond(services, store, root, record.merge_id, ran.outcome[0], context, events));
    response.crash_recovery = decision.crash_recovery_protocol();
    return response;
}

// The request's merge id is checked against the open one before the operation is looked at, so a
// mismatch fails status and gc as well as continue and abort.
Result<msg::MergeResponse> handle_v1_command(const operation::OperationServices& services,
                                             const std::filesystem::path& root, std::string_view open_merge_id,
                                             const msg::MergeRequest& request,
                                             const operation::OperationContext& context, EventEmitter& emitter) {
    const CheckedV1Store store(services);
    QOV_TRY(validate::validate_open_merge_id(request.merge_id, open_merge_id));
    v1_lifecycle::service::LifecycleEvents events(&emitter);
    switch (request.op) {
        case msg::MergeOp::status:
            // Status answers straight from the open merge: no runtime is built and no lifecycle
            // run is made.
            return v1_lifecycle::status::open_status(services, root, open_merge_id, context);
        case msg::MergeOp::gc:
            return fail(ErrorCode::OpenOperation,
                        fmt::format("cannot collect archived merge records while merge '{}' is open", open_merge_id));
        case msg::MergeOp::continue_: {
            const CrashRecoveryDecision decision =
                QOV_TRY(checked_artifact::entry::crash_recovery_decision_in(services, root));
            // A continue is never refused for the volume: the merge already stands.
            v1_lifecycle::start::warn_once(emitter, decision);
            // Unlike a start, a continue has no planning behind it, so the runtime gets no kept
            // repositories. Apart from that and the Continue request, the path is the start's own:
            // run, respond, then the decision set on the response.
            v1_lifecycle::forward::ForwardRuntime forward(services, context);
            const auto ran =
                QOV_TRY(v1_lifecycle::service::run(store, root, open_merge_id, V1LifecycleRequest::Continue, decision,
                                                   v1_lifecycle::service::Runtime::of(forward), events));
            auto response = QOV_TRY(respond(services, store, root, open_merge_id, ran.outcome[0], context, events));
            response.crash_recovery = decision.crash_recovery_protocol();
            return response;
        }
        case msg::MergeOp::abort: {
            // Both kinds of abort use the same reverse runtime, and only this value tells the
            // lifecycle which was asked for. An unset preserve means a plain Abort.
            const V1LifecycleRequest asked =
                request.preserve.value_or(false) ? V1LifecycleRequest::Preserve : V1LifecycleRequest::Abort;
            v1_lifecycle::reverse::ReverseRuntime reverse(services, context);
            // A rollback checks every participant it has completed again at every later step,
            // each time opening its repository afresh: their packs stay mapped for the whole run.
            const git::PackRetention packs;
            // No volume decision is made for an abort, so the run gets nullopt where a continue
            // passes its decision, and crash_recovery is not set on the response here.
            const auto ran = QOV_TRY(v1_lifecycle::service::run(store, root, open_merge_id, asked, std::nullopt,
                                                                v1_lifecycle::service::Runtime::of(reverse), events));
            return respond(services, store, root, open_merge_id, ran.outcome[0], context, events);
        }
        // A start has no meaning on an open merge and falls to the internal error below. Naming it
        // without a default label lets a compiler that warns about unhandled enumerators point
        // here when an operation is added.
        case msg::MergeOp::start:
            break;
    }
    return fail(ErrorCode::InternalError, "merge start reached the open merge's command entry");
}

// Disposition 1 gives the open status, while 2 goes on to the archive. An archiving error is
// returned in place of an answer, so a terminal merge is reported only once its record could be
// archived.
Result<msg::MergeResponse> respond(const operation::OperationServices& services, const CheckedV1Store& store,
                                   const std::filesystem::path& root, std::string_view merge_id,
                                   std::uint8_t disposition, const operation::OperationContext& context,
                                   v1_lifecycle::service::LifecycleEvents& events) {
    // Dispositions 0 and 1 leave the merge open; from 2 on the record is terminal.
    if (disposition < 2) return v1_lifecycle::status::open_status(services, root, merge_id, context);
    // The archive step is given a reverse runtime whichever way the merge ended, so a start or a
    // continue that finished forward also passes through here with one.
    v1_lifecycle::reverse::ReverseRuntime reverse(services, context);
    const auto archived = QOV_TRY(v1_lifecycle::archive::archive_terminal(
        services, store, root, merge_id, v1_lifecycle::service::Runtime::of(reverse), events));
    return v1_lifecycle::status::archived_status(merge_id, archived, context);
}

}  // namespace qov_core::workspace_ops::merge::start
