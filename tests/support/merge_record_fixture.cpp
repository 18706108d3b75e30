/*
 * Builds in-memory merge records in layers, each function taking the previous record and changing
 * only the fields its stage needs. The base record gets its acceptance from the real acceptance
 * builder and then its candidate from the real candidate builder. The executing, awaiting and
 * aborted records branch off before acceptance, with the publication block dropped. Texts and ids
 * are constants and digests are computed from the texts, so two calls with the same arguments
 * start from the same input. A builder that refuses its input raises std::logic_error, so a broken
 * fixture stops the test at once.
 */
#include "support/merge_record_fixture.hpp"

#include <algorithm>
#include <stdexcept>

#include "git/preservation.hpp"
#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/model/v1/integration.hpp"
#include "workspace_runtime/merge_record/version.hpp"

namespace qov_test::merge_fixture {

namespace merge = qov_core::workspace_ops::merge;
namespace lifecycle = merge::model::lifecycle;
using merge::acceptance::digest;
using merge::model::common::MergeParticipantRecord;

// merge_record calls this once for the stored text and again for its digest, so it must return the
// same bytes on each call.
std::string manifest_text() {
    return "schema: qov.workspace/v0\n"
           "workspace:\n"
           "  id: ws_demo\n"
           "members:\n"
           "- id: mem_app\n"
           "  path: apps/web\n"
           "  type: git\n"
           "  source_id: src_app\n"
           "  active: true\n"
           "  remotes: []\n"
           "- id: mem_lib\n"
           "  path: libs/core\n"
           "  type: git\n"
           "  source_id: src_lib\n"
           "  active: true\n"
           "  remotes: []\n"
           "- id: mem_new\n"
           "  path: libs/new\n"
           "  type: git\n"
           "  source_id: src_new\n"
           "  active: true\n"
           "  remotes: []\n";
}

// The commits are quoted because forty decimal digits without quotes would be read by YAML as a
// number. The mem_app row holds app_before, the same commit its participant starts from.
std::string lock_text() {
    return "# written by hand\n"
           "schema: qov.lock/v0\n"
           "workspace_id: ws_demo\n"
           "manifest_schema: qov.workspace/v0\n"
           "members:\n"
           "  mem_lib:\n"
           "    path: libs/core\n"
           "    source_id: src_lib\n"
           "    source_kind: git\n"
           "    commit: '" + lib_commit + "'\n"
           "    note: kept\n"
           "  mem_app:\n"
           "    path: apps/web\n"
           "    source_id: src_app\n"
           "    source_kind: git\n"
           "    commit: '" + app_before + "'\n"
           "    branch: main\n"
           "    dirty: true\n"
           "    materialized: false\n"
           "extra: [1, 2]\n";
}

namespace {

// Gives a participant that has already merged; the records for earlier or failed stages take the
// state and result back afterwards.
MergeParticipantRecord participant(std::string path, lifecycle::MergeTargetKind kind, const std::string& before,
                                   const std::string& source, const std::string& result) {
    MergeParticipantRecord p;
    p.path = std::move(path);
    p.target_kind = kind;
    p.target_branch = "main";
    p.before_commit = before;
    p.source_commit = source;
    // The message is computed from p.target_branch, so the branch has to be assigned before this
    // call.
    auto message = merge::acceptance::final_member_commit_message(std::nullopt, source_ref, p.target_branch, merge_id,
                                                                   operation_id);
    p.commit_message = *message;
    p.state = lifecycle::ParticipantState::Merged;
    p.resulting_commit = result;
    return p;
}

}  // namespace

// The root adds three things that must agree: the "@root" target, its participant and
// committed_root, whose commit is the participant's root_result.
MergeFixture merge_record(bool with_root) {
    MergeFixture fixture;
    Record& r = fixture.record;
    const auto& version = merge::model::version::current_record_version;
    r.schema = std::string(version.schema);
    r.record_schema_version = version.version;
    r.writer_version = "1.0.12";
    r.workspace_id = workspace_id;
    r.merge_id = merge_id;
    r.operation_id = operation_id;
    r.state = lifecycle::OperationState::Finalizing;
    r.source_ref = source_ref;
    r.created_at = "1765900000000";
    r.baseline.manifest_yaml = manifest_text();
    r.baseline.lock_yaml = lock_text();
    r.baseline.manifest_sha256 = digest(manifest_text());
    r.baseline.lock_sha256 = digest(lock_text());
    // The commit digests are copies of the text digests. A test that edits a baseline text and
    // wants a consistent record must renew both digests of that text.
    r.baseline.manifest_commit_sha256 = r.baseline.manifest_sha256;
    r.baseline.lock_commit_sha256 = r.baseline.lock_sha256;
    r.baseline.root_head = root_before;
    r.baseline.root_branch = "main";
    r.selected_targets = {"mem_app"};
    r.participants.emplace("mem_app", participant("apps/web", lifecycle::MergeTargetKind::Member, app_before,
                                                  app_source, app_result));
    if (with_root) {
        r.selected_targets.push_back("@root");
        r.participants.emplace("@root", participant(".", lifecycle::MergeTargetKind::Root, root_before, root_source,
                                                    root_result));
        fixture.committed_root = CommittedRootMetadata{root_result, manifest_text(), lock_text()};
    }
    r.publication.emplace();
    r.publication->step = lifecycle::PublicationStep::PreparingCandidate;
    return fixture;
}

MergeFixture accepted_record(bool with_root) { return accepted_from(merge_record(with_root)); }

// Works on its own copy of the fixture and fills only accepted_workspace; the state, participants
// and publication step stay as they came in.
MergeFixture accepted_from(MergeFixture fixture) {
    auto accepted = merge::acceptance::v1::build_v1_acceptance(fixture.record, fixture.committed_root);
    if (!accepted) throw std::logic_error("fixture acceptance refused: " + accepted.error().error.message);
    fixture.record.accepted_workspace = std::move(*accepted);
    return fixture;
}

qov_core::workspace_ops::merge::acceptance::v1_candidate::CandidateInputs candidate_inputs(const Record& record) {
    qov_core::workspace_ops::merge::acceptance::v1_candidate::CandidateInputs inputs;
    inputs.conf_integrity_baseline = "previous marker\n";
    inputs.marker_id = marker_id;
    inputs.actor_id = "unknown";
    inputs.root_head.branch = "main";
    // With a selected root the head is the root's merge result, forty 'b's; without one the root
    // has not moved and the head stays at root_before, forty 'a's. A root participant must already
    // have a resulting commit here, so executing_record(true) is no valid input.
    const auto* participant = record.participants.contains("@root") ? &record.participants.at("@root") : nullptr;
    inputs.root_head.oid = participant ? *participant->resulting_commit : root_before;
    inputs.baseline_boundary_text = "boundary before\n";
    inputs.boundary_text = "boundary after\n";
    return inputs;
}

MergeFixture candidate_record(bool with_root) { return candidate_from(accepted_record(with_root)); }

// Needs a record that already has its publication block, as accepted_record gives; one from
// integrating_record has none to fill.
MergeFixture candidate_from(MergeFixture fixture) {
    auto payload = merge::acceptance::v1_candidate::build_v1_candidate(fixture.record, candidate_inputs(fixture.record));
    if (!payload) throw std::logic_error("fixture candidate refused: " + payload.error().message);
    auto& publication = *fixture.record.publication;
    publication.candidate = std::move(payload->candidate);
    publication.candidate_marker_path = std::move(payload->marker_path);
    publication.candidate_lock_sha256 = std::move(payload->lock_sha256);
    return fixture;
}

namespace {

namespace journal = merge::model::v1::journal;

// The record before acceptance, with no publication block: a merge still integrating.
Record integrating_record(bool with_root = false) {
    // The state is still Finalizing after this step, so each of the callers sets its own state
    // next.
    Record r = merge_record(with_root).record;
    r.publication.reset();
    return r;
}

// Takes the merged participants back to Planned and clears their results. Only mem_app gets a
// pending action, so with the root selected the record shows one target in progress and one still
// waiting.
Record executing_record(bool with_root) {
    Record r = integrating_record(with_root);
    r.state = lifecycle::OperationState::Executing;
    if (with_root) {
        r.participants.at("@root").state = lifecycle::ParticipantState::Planned;
        r.participants.at("@root").resulting_commit.reset();
    }
    MergeParticipantRecord& app = r.participants.at("mem_app");
    app.state = lifecycle::ParticipantState::Planned;
    app.resulting_commit.reset();
    // The intent is taken from the participant itself after its reset, so the pending action is
    // derived from the same entry it is stored in.
    merge::model::v1::PreparedIntegration step{merge::model::v1::IntegrationIntent::from_record(app),
                                               merge::model::v1::PreparedIntegration::FastForward{}};
    app.pending_action = step.to_pending();
    return r;
}

// The conflict path and its snapshot entry must name the same file. The snapshot holds a digest of
// the conflicted content, not the content, and the expected merge head is the source commit being
// merged in.
Record awaiting_record() {
    Record r = integrating_record();
    r.state = lifecycle::OperationState::AwaitingResolution;
    MergeParticipantRecord& app = r.participants.at("mem_app");
    app.state = lifecycle::ParticipantState::Conflicted;
    app.resulting_commit.reset();
    app.expected_merge_head = app_source;
    app.conflict_paths = {"src/main.c"};
    app.conflict_snapshot = {{"src/main.c", digest("conflicted\n")}};
    return r;
}

// The acceptance is frozen but the publication has no candidate, which is why the handoff is
// NoCandidate. The stash's head is app_result because mem_app has already merged when its changes
// are preserved.
Record preserving_record() {
    Record r = accepted_record(false).record;
    r.state = lifecycle::OperationState::Preserving;
    r.preservation_publication_handoff = journal::PreservationPublicationHandoffV1{journal::PreservationPublicationHandoffV1::NoCandidate{}};
    journal::PendingPreservationActionV1::Stash stash;
    stash.owner = journal::PreservationOwnerV1::participant("mem_app");
    stash.phase = journal::PreservationStashPhaseV1::CreateStash;
    stash.message = qov_core::git::preservation::stash_message(merge_id);
    stash.head_commit = app_result;
    stash.preimage_sha256 = digest("preimage");
    r.pending_preservation = journal::PendingPreservationActionV1{std::move(stash)};
    return r;
}

// Only the rollback of the root is pending: both participants are still Merged in the record, and
// RolledBack is the state the pending action carries for "@root".
Record rolling_back_record() {
    Record r = accepted_record(true).record;
    r.state = lifecycle::OperationState::RollingBack;
    r.pending_rollback = journal::PendingRollbackActionV1{journal::PendingRollbackActionV1::Participant{
        "@root", journal::ParticipantRollbackKindV1::ResetIntegrated, lifecycle::ParticipantState::RolledBack}};
    return r;
}

// The pending rollback is kept, and the origin state repeats the state that RecoveryRequired has
// just replaced, so the two must be changed together.
Record recovering_record() {
    Record r = rolling_back_record();
    r.state = lifecycle::OperationState::RecoveryRequired;
    r.recovery_context = journal::RecoveryContextV1{journal::RecoveryOriginStateV1::RollingBack};
    return r;
}

Record completed_record() { return completed_from(candidate_record(false)); }

}  // namespace

// Needs a publication with a candidate and a marker path, as candidate_from leaves it, because all
// three are dereferenced here. The result is the record alone; committed_root is dropped.
Record completed_from(MergeFixture published) {
    Record r = std::move(published.record);
    r.state = lifecycle::OperationState::Completed;
    auto& publication = *r.publication;
    publication.step = lifecycle::PublicationStep::Complete;
    // The two ids differ from each other and from the commits in the header, so a mix-up between
    // them shows in a comparison.
    publication.composition_commit = std::string(40, 'd');
    publication.composition_tree = std::string(40, 'e');
    const auto& candidate = *publication.candidate;
    // The digests are taken from the candidate's texts as they are now, so a test has to change
    // those texts before this call. The list has two entries, or three when the candidate carries
    // a conf-integrity text.
    publication.candidate_hashes = {{"qov.conf/qov.lock.yml", digest(candidate.lock_yaml)},
                                    {*publication.candidate_marker_path, digest(candidate.marker_yaml)}};
    if (candidate.conf_integrity)
        publication.candidate_hashes.push_back({"qov.conf/markers/conf-integrity.yml", digest(candidate.conf_integrity->yaml)});
    // Orders the entries by path. The conf-integrity entry is appended last but ends up ahead of
    // the lock, since "qov.conf/m" sorts before "qov.conf/q".
    std::sort(publication.candidate_hashes.begin(), publication.candidate_hashes.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return r;
}

namespace {

// Only the state changes: mem_app keeps app_result as its resulting commit although it is rolled
// back.
Record aborted_record() {
    Record r = integrating_record();
    r.state = lifecycle::OperationState::Aborted;
    r.participants.at("mem_app").state = lifecycle::ParticipantState::RolledBack;
    return r;
}

}  // namespace

// Builds all twelve records anew on each call, so a test can change its copy without affecting
// others. The names are the keys that valid_record looks up.
std::vector<NamedRecord> valid_records() {
    return {{"accepted", accepted_record(false).record},
            {"accepted_with_root", accepted_record(true).record},
            {"candidate", candidate_record(false).record},
            {"candidate_with_root", candidate_record(true).record},
            {"executing", executing_record(false)},
            {"executing_with_root", executing_record(true)},
            {"awaiting_resolution", awaiting_record()},
            {"preserving", preserving_record()},
            {"rolling_back", rolling_back_record()},
            {"recovery_required", recovering_record()},
            {"completed", completed_record()},
            {"aborted", aborted_record()}};
}

// Moving out of the element is fine because the vector is a temporary that lives until the loop
// ends. The name must match exactly; an unknown one throws.
Record valid_record(std::string_view name) {
    for (NamedRecord& named : valid_records()) {
        if (named.name == name) return std::move(named.record);
    }
    throw std::logic_error("no valid fixture record named " + std::string(name));
}

}  // namespace qov_test::merge_fixture
