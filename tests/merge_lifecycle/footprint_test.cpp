// The footprint vocabulary of record transitions: what each kind may change, what the two records
// really differ in, and which containers a transition retires.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "open_record_files.hpp"
#include "support/model_error_print.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/effect.hpp"
#include "workspace_runtime/merge_record/version.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace footprint_test {

namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace journal = merge::model::v1::journal;
using namespace merge::v1_lifecycle::transition;
using merge::model::lifecycle::OperationState;
using merge::model::lifecycle::ParticipantState;
using qov_core::ErrorCode;
using Record = fx::Record;

// These are complete messages with their prefix, because the tests compare the whole text and not
// a part of it.
const std::string wrong_subject = "v1 transition effect rejected: transition effect has the wrong typed subject";
const std::string bad_shape = "v1 transition effect rejected: preservation effect does not match its typed owner or phase";

// The helpers from here on wrap one subject alternative each. Which alternative an effect accepts
// depends on its kind number, as the table at the end of expected_cases spells out.
EffectSubject record_subject() { return {EffectSubject::Record{}}; }
EffectSubject participant(std::string m) { return {EffectSubject::Participant{std::move(m)}}; }
// The first argument is the member that failed; the list holds the members after it that were left
// unattempted.
EffectSubject failure(std::string m, std::vector<std::string> later) {
    return {EffectSubject::ParticipantFailure{std::move(m), std::move(later)}};
}
// Without a value the owner is the publication root, matching the convention of reset below.
EffectSubject owner(std::optional<std::string> o) { return {EffectSubject::Preservation{std::move(o)}}; }
// The drift identity stays at its default. The records in these tests need no such drift row for
// the footprint to be derived.
EffectSubject participant_drift(std::string m) { return {EffectSubject::ParticipantDrift{std::move(m), {}}}; }
EffectSubject operation_drift() {
    return {EffectSubject::OperationDrift{merge::model::common::OperationDriftKind::BaselineLockChanged}};
}

// The owner id appears both in the typed owner and in the ref name, so a row for another member is
// consistent in itself and differs only from the subject it is paired with.
journal::PendingPreservationActionV1 backup_ref(std::string owner_id) {
    return {journal::PendingPreservationActionV1::BackupRef{journal::PreservationOwnerV1::participant(owner_id),
                                                            "refs/qov/merge/mrg_01/" + owner_id + "/head", fx::app_result}};
}
// Only owner and phase are set, the two things the stash rows vary; the other fields keep their
// defaults.
journal::PendingPreservationActionV1 stash(std::string owner_id, journal::PreservationStashPhaseV1 phase) {
    journal::PendingPreservationActionV1::Stash s;
    s.owner = journal::PreservationOwnerV1::participant(owner_id);
    s.phase = phase;
    return {s};
}
// No owner id selects the publication root, so a reset can be built for a participant or for the
// root. The phase decides whether the reset may be finished.
journal::PendingPreservationActionV1 reset(std::optional<std::string> owner_id, journal::PreservationRefResetPhaseV1 phase) {
    journal::PendingPreservationActionV1::ResetAttachedRef r;
    r.owner = owner_id ? journal::PreservationOwnerV1::participant(*owner_id) : journal::PreservationOwnerV1::publication_root();
    r.phase = phase;
    return {r};
}

// Two records made here are equal except for the pending preservation action, so that action alone
// decides how a preservation row turns out.
Record with_pending(std::optional<journal::PendingPreservationActionV1> pending) {
    Record r = fx::valid_record("executing");
    r.pending_preservation = std::move(pending);
    return r;
}

// A row expects either a footprint or a refusal. An empty refusal means success, which is why
// accepting rows can leave the last member out.
struct ExpectedCase {
    std::string name;
    std::uint8_t kind;
    EffectSubject subject;
    Record source;
    Record next;
    std::string footprint;  // the debug form, or empty when `refusal` is expected
    std::string refusal = {};
};

// Builds the whole table in four parts: kinds whose footprint is fixed, participant results and
// failures that also depend on the two records, preservation steps that depend on owner and phase,
// and every kind paired with each subject type it does not take.
std::vector<ExpectedCase> expected_cases() {
    using SP = journal::PreservationStashPhaseV1;
    using RP = journal::PreservationRefResetPhaseV1;
    const Record executing = fx::valid_record("executing");
    std::vector<ExpectedCase> cases;
    // Source and next are the same record. The footprint still lists groups, which shows that it
    // is what the kind may change and not what actually changed.
    const auto simple = [&](std::uint8_t kind, EffectSubject subject, std::string footprint) {
        cases.push_back({"kind_" + std::to_string(kind), kind, std::move(subject), executing, executing,
                         std::move(footprint)});
    };
    for (std::uint8_t kind : {0, 1, 2, 3, 5, 6, 7}) simple(kind, record_subject(), "{OperationState}");
    // Same subject and state change as the row above, but this kind may also touch the publication
    // hand-off.
    simple(4, record_subject(), "{OperationState, PreservationPublicationHandoff}");
    simple(19, record_subject(), "{Acceptance}");
    for (std::uint8_t kind : {20, 21}) simple(kind, record_subject(), "{Publication(Decision)}");
    for (std::uint8_t kind : {22, 23, 24, 26, 28, 29, 30}) simple(kind, record_subject(), "{Publication(Step)}");
    simple(25, record_subject(), "{Publication(Candidate)}");
    simple(27, record_subject(), "{Publication(Evidence)}");
    for (std::uint8_t kind : {31, 32}) simple(kind, record_subject(), "{OperationState, RecoveryContext}");
    for (std::uint8_t kind : {45, 46, 48, 49, 50}) simple(kind, record_subject(), "{PendingRollback}");
    simple(47, record_subject(), "{PendingRollback, Publication(EvidenceRollback)}");
    // The three participant groups as the debug form prints them. The expected strings follow the
    // order of that form: state, hand-off, pending cursor, participants, publication, operation
    // drift.
    const std::string app_pending = R"(Participant { member_id: "mem_app", field: PendingAction })";
    const std::string app_outcome = R"(Participant { member_id: "mem_app", field: Outcome })";
    const std::string app_error = R"(Participant { member_id: "mem_app", field: Error })";
    simple(8, participant("mem_app"), "{" + app_pending + "}");
    // The executing record has no error on mem_app and the state stays equal, so neither
    // OperationState nor Error appears here. The rows with the halted record show both being
    // added.
    for (std::uint8_t kind : {9, 10, 11}) simple(kind, participant("mem_app"), "{" + app_pending + ", " + app_outcome + "}");
    simple(12, participant("mem_app"), "{PreservationPublicationHandoff, " + app_pending + ", " + app_outcome + "}");
    simple(13, participant("mem_app"), "{OperationState, " + app_pending + "}");
    simple(14, participant("mem_app"), "{OperationState, PreservationPublicationHandoff, " + app_pending + "}");
    simple(18, participant("mem_app"), "{" + app_outcome + "}");
    simple(43, participant("mem_app"), "{PendingRollback}");
    simple(44, participant("mem_app"), "{PendingRollback, " + app_outcome + "}");
    simple(51, participant_drift("mem_app"), R"({Participant { member_id: "mem_app", field: Drift }})");
    simple(52, participant_drift("mem_app"), R"({Participant { member_id: "mem_app", field: Drift }})");
    simple(53, operation_drift(), "{OperationDrift}");
    simple(54, operation_drift(), "{OperationDrift}");

    // The participant result follows the state and the error rule.
    Record halted = executing;
    // halted and cleared differ in two things, the operation state and mem_app's error. The rows
    // below use the pair in both directions: from halted to cleared the error goes away, from
    // cleared to halted it appears.
    halted.state = OperationState::Halted;
    halted.participants.at("mem_app").error = merge::model::common::MergeRecordError{ErrorCode::IoError, "boom", {}};
    Record cleared = halted;
    cleared.participants.at("mem_app").error.reset();
    cleared.state = OperationState::Executing;
    // Kind 10 gave two groups for equal records. Here the state differs, which adds
    // OperationState, and the existing error disappears, which adds Error, so four groups are
    // expected.
    cases.push_back({"outcome_clears_error", 10, participant("mem_app"), halted, cleared,
                     "{OperationState, " + app_pending + ", " + app_outcome + ", " + app_error + "}"});
    // The same pair reversed: an outcome that introduces an error is refused instead of getting a
    // wider footprint.
    cases.push_back({"outcome_sets_error", 9, participant("mem_app"), cleared, halted, "",
                     "v1 transition effect rejected: participant outcome may only clear the participant's existing error"});
    // The error is present on both sides and only its text differs. Replacing an error is not
    // clearing it, so this is refused as well.
    Record changed = halted;
    changed.participants.at("mem_app").error->message = "other";
    cases.push_back({"outcome_changes_error", 9, participant("mem_app"), halted, changed, "",
                     "v1 transition effect rejected: participant outcome may only clear the participant's existing error"});
    // Rollback of a participant keeps the same rule about errors but reports it with a message of
    // its own.
    cases.push_back({"rollback_sets_error", 44, participant("mem_app"), cleared, halted, "",
                     "v1 transition effect rejected: participant rollback may only clear the participant's existing error"});
    // The operation state differs between these records too, yet OperationState is not in the
    // footprint. Unlike an outcome, a participant rollback does not widen its allowance to the
    // state.
    cases.push_back({"rollback_clears_error", 44, participant("mem_app"), halted, cleared,
                     "{PendingRollback, " + app_outcome + ", " + app_error + "}"});
    // A member that is not in the record is reported as a wrong subject, with no separate message,
    // although the subject has the right type.
    cases.push_back({"outcome_of_unknown_member", 9, participant("mem_nope"), executing, executing, "", wrong_subject});
    cases.push_back({"rollback_of_unknown_member", 44, participant("mem_nope"), executing, executing, "", wrong_subject});

    // Failure batches.
    const Record with_root = fx::valid_record("executing_with_root");
    // A failure as a batch: mem_app fails with an error, the operation halts, and @root, listed as
    // a later member, becomes unattempted.
    Record failed = with_root;
    failed.state = OperationState::Halted;
    failed.participants.at("mem_app").state = ParticipantState::Failed;
    failed.participants.at("mem_app").error = merge::model::common::MergeRecordError{ErrorCode::IoError, "boom", {}};
    failed.participants.at("@root").state = ParticipantState::Unattempted;
    const std::string root_outcome = R"(Participant { member_id: "@root", field: Outcome })";
    // The subject names mem_app first, but @root is printed first, because '@' sorts before 'm'.
    // @root gets only its outcome group, while the failed member gets outcome and error.
    cases.push_back({"failure_batch", 15, failure("mem_app", {"@root"}), with_root, failed,
                     "{OperationState, " + root_outcome + ", " + app_outcome + ", " + app_error + "}"});
    // The same two records as in the batch, under kind 17. This kind may record an error but not
    // touch outcome fields, and mem_app's state changed to Failed, so it is refused.
    cases.push_back({"owned_resolution_changes_outcome", 17, failure("mem_app", {}), with_root, failed, "",
                     "v1 transition effect rejected: owned resolution failure may not change participant outcome fields"});
    // Adds just the error and keeps all outcome fields, which is the change kind 17 accepts.
    Record only_error = with_root;
    only_error.participants.at("mem_app").error = merge::model::common::MergeRecordError{ErrorCode::IoError, "boom", {}};
    // OperationState is allowed although both records have the same state, again because the
    // footprint is an allowance.
    cases.push_back({"owned_resolution_records_error", 17, failure("mem_app", {}), with_root, only_error,
                     "{OperationState, " + app_error + "}"});
    cases.push_back({"failure_of_unknown_member", 16, failure("mem_nope", {}), with_root, with_root, "", wrong_subject});

    // Preservation steps, with the owner and phase each kind needs.
    const std::string owner_rows = R"(Participant { member_id: "mem_app", field: Preservation })";
    // An empty footprint marks a row that must be refused with bad_shape, so each call gives one
    // expectation. The two pending actions go into the source and the next record.
    const auto preservation = [&](std::string name, std::uint8_t kind, std::optional<std::string> o,
                                  std::optional<journal::PendingPreservationActionV1> before,
                                  std::optional<journal::PendingPreservationActionV1> after, std::string footprint) {
        cases.push_back({std::move(name), kind, owner(std::move(o)), with_pending(std::move(before)),
                         with_pending(std::move(after)), footprint.empty() ? "" : footprint,
                         footprint.empty() ? bad_shape : ""});
    };
    // Beginning a step needs no pending action before and a fitting one after. At this point only
    // the cursor may change; the owner's preservation rows come with the finish.
    preservation("begin_backup_ref", 33, "mem_app", std::nullopt, backup_ref("mem_app"), "{PendingPreservation}");
    // The next record holds a backup for mem_lib while the subject names mem_app, so owner and
    // pending action disagree.
    preservation("begin_backup_ref_other_owner", 33, "mem_app", std::nullopt, backup_ref("mem_lib"), "");
    preservation("finish_backup_ref", 34, "mem_app", backup_ref("mem_app"), std::nullopt,
                 "{PendingPreservation, " + owner_rows + "}");
    // A finish has to leave the next record without a pending action. Here the same action is
    // still there.
    preservation("finish_backup_ref_still_pending", 34, "mem_app", backup_ref("mem_app"), backup_ref("mem_app"), "");
    preservation("begin_stash", 35, "mem_app", std::nullopt, stash("mem_app", SP::CreateStash), "{PendingPreservation}");
    // Leaving CreateStash may also write the owner's preservation rows. The advance in the
    // following row starts at WriteBundle and may move only the cursor.
    preservation("advance_stash_create", 36, "mem_app", stash("mem_app", SP::CreateStash),
                 stash("mem_app", SP::WriteBundle), "{PendingPreservation, " + owner_rows + "}");
    preservation("advance_stash_other", 36, "mem_app", stash("mem_app", SP::WriteBundle), stash("mem_app", SP::Complete),
                 "{PendingPreservation}");
    preservation("finish_stash", 37, "mem_app", stash("mem_app", SP::Complete), std::nullopt, "{PendingPreservation}");
    // The cursor is gone as a finish requires, but it was removed from WriteBundle. A stash may be
    // finished only from the Complete phase.
    preservation("finish_stash_not_complete", 37, "mem_app", stash("mem_app", SP::WriteBundle), std::nullopt, "");
    // Subject without an owner and a reset of the publication root belong together, so this begin
    // is accepted; the next row names mem_app for the same reset and is refused.
    preservation("begin_reset", 38, std::nullopt, std::nullopt, reset(std::nullopt, RP::PrepareParent),
                 "{PendingPreservation}");
    preservation("begin_reset_wrong_owner", 38, "mem_app", std::nullopt, reset(std::nullopt, RP::PrepareParent), "");
    preservation("advance_reset", 39, "mem_app", reset("mem_app", RP::ResetRef), reset("mem_app", RP::Complete),
                 "{PendingPreservation}");
    // The owner decides where a finished reset is recorded. For the root that is the publication's
    // preservation group, not a participant row.
    preservation("finish_reset_root", 40, std::nullopt, reset(std::nullopt, RP::Complete), std::nullopt,
                 "{PendingPreservation, Publication(Preservation)}");
    // As with a stash, a reset that ends in an earlier phase, here RestoreLock, may not be
    // finished.
    preservation("finish_reset_not_complete", 40, std::nullopt, reset(std::nullopt, RP::RestoreLock), std::nullopt, "");
    // A no-op has nothing pending before or after, so the cursor is not in its footprint. It only
    // records a result, on the participant here and on the publication in the root's row below.
    preservation("artifact_noop", 41, "mem_app", std::nullopt, std::nullopt, "{" + owner_rows + "}");
    preservation("reset_noop", 42, std::nullopt, std::nullopt, std::nullopt, "{Publication(Preservation)}");
    // Nothing changes between these records, but a pending action exists, and that alone makes the
    // no-op invalid.
    preservation("reset_noop_with_pending", 42, "mem_app", reset("mem_app", RP::Complete),
                 reset("mem_app", RP::Complete), "");

    // Every kind with a subject its table row does not name.
    const std::vector<std::pair<std::string, EffectSubject>> subjects = {
        {"record", record_subject()},       {"participant", participant("mem_app")},
        {"failure", failure("mem_app", {})}, {"preservation", owner("mem_app")},
        {"participant_drift", participant_drift("mem_app")}, {"operation_drift", operation_drift()}};
    // Returns the index into subjects of the one type each kind accepts. The numbers follow the
    // order of that list, so reordering it means changing them too. Within 0 to 54, the kinds that
    // reach the last return are 53 and 54.
    const auto subject_of_kind = [](std::uint8_t kind) -> std::size_t {
        if (kind <= 7 || kind == 19 || (kind >= 20 && kind <= 32) || (kind >= 45 && kind <= 50)) return 0;
        if ((kind >= 8 && kind <= 14) || kind == 18 || kind == 43 || kind == 44) return 1;
        if (kind >= 15 && kind <= 17) return 2;
        if (kind >= 33 && kind <= 42) return 3;
        if (kind == 51 || kind == 52) return 4;
        return 5;
    };
    // The 55 kinds with five wrong subjects each add 275 rows. Source and next are equal
    // throughout, so the subject is the only possible reason for the refusal.
    for (std::uint8_t kind = 0; kind <= 54; ++kind) {
        for (std::size_t s = 0; s < subjects.size(); ++s) {
            if (s == subject_of_kind(kind)) continue;
            cases.push_back({"kind_" + std::to_string(kind) + "_with_" + subjects[s].first, kind, subjects[s].second,
                             executing, executing, "", wrong_subject});
        }
    }
    return cases;
}

TEST(Footprint, ExpectedByKindAndSubject) {
    for (const auto& c : expected_cases()) {
        SCOPED_TRACE(c.name);
        // Both records are passed because the kind and subject are not enough: errors, state
        // changes and pending phases also take part in the answer.
        const auto got = footprint::expected(TransitionEffect{c.kind, c.subject}, c.source, c.next);
        if (c.refusal.empty()) {
            // An ASSERT ends the whole test at that row, while a differing footprint or message is
            // only noted and the loop goes on. The trace names the row in either case.
            ASSERT_TRUE(got.has_value()) << got.error().debug();
            EXPECT_EQ(debug_string(*got), c.footprint);
        } else {
            ASSERT_FALSE(got.has_value());
            // All refusals share this code, so the message is what tells the reasons apart.
            EXPECT_EQ(got.error().code, ErrorCode::MergeRecoveryRequired);
            EXPECT_EQ(got.error().message, c.refusal);
        }
    }
}

// The counterpart of the expected footprint: this one is computed from the two records alone,
// without an effect kind.
TEST(Footprint, ActualNamesEveryDifferingGroup) {
    Record source = fx::valid_record("completed");
    source.writer_version = "1.0.9";
    Record next = source;
    // next is a copy that carries the old version too, so the records are equal and WriterVersion
    // is still reported. The group stands for a source whose writer version is not the current
    // one.
    EXPECT_EQ(debug_string(footprint::actual(source, next)), "{WriterVersion}") << "a record of an older writer";
    // With the current version in the source, the same comparison of equal records gives an empty
    // footprint.
    source.writer_version = std::string(merge::model::version::current_writer_version);
    next = source;
    EXPECT_EQ(debug_string(footprint::actual(source, next)), "{}");

    // Four changes lead to four groups: the flag gives EvidenceRollback, the root merge commit
    // gives Evidence, and each added row gives a drift group. The output follows the order of the
    // groups, not that of these lines.
    next.publication->evidence_rolled_back = true;
    next.publication->root_merge_commit = std::string(40, 'f');
    next.participants.at("mem_app").drift.push_back({});
    next.operation_drift.push_back({});
    EXPECT_EQ(debug_string(footprint::actual(source, next)),
              R"({Participant { member_id: "mem_app", field: Drift }, Publication(Evidence), Publication(EvidenceRollback), OperationDrift})");

    // A publication that appears or disappears is its decision alone, whatever it holds.
    Record none = source;
    none.publication.reset();
    // Both directions are checked, and neither lists the step, candidate or evidence that the
    // publication holds.
    EXPECT_EQ(debug_string(footprint::actual(none, source)), "{Publication(Decision)}");
    EXPECT_EQ(debug_string(footprint::actual(source, none)), "{Publication(Decision)}");

    // The hand-off differs by presence, by variant and by a candidate's prefix.
    using H = journal::PreservationPublicationHandoffV1;
    Record a = source, b = source;
    a.preservation_publication_handoff = H::candidate(journal::PublicationPrefixV1::Marker, journal::PublicationIndexFormV1::Pre);
    // Both sides are candidates with the same index form, so the prefix, Marker against Lock, is
    // the only difference.
    b.preservation_publication_handoff = H::candidate(journal::PublicationPrefixV1::Lock, journal::PublicationIndexFormV1::Pre);
    EXPECT_EQ(debug_string(footprint::actual(a, b)), "{PreservationPublicationHandoff}");
    b.preservation_publication_handoff = H{H::NoCandidate{}};
    EXPECT_EQ(debug_string(footprint::actual(a, b)), "{PreservationPublicationHandoff}");
    b.preservation_publication_handoff.reset();
    EXPECT_EQ(debug_string(footprint::actual(a, b)), "{PreservationPublicationHandoff}");
}

// What an effect retires follows from its kind and subject, without looking at a record. The first
// part checks the exact containers, the loop at the end checks the kinds that retire nothing and
// the refusals.
TEST(Footprint, RetiredContainersByKind) {
    using R = RetiredContainer;
    const auto drift_subject = participant_drift("mem_app");
    const auto retired = [](std::uint8_t kind, EffectSubject subject) {
        return TransitionEffect{kind, std::move(subject)}.retired();
    };
    // The vectors are compared element by element, so the order of the containers is pinned too.
    const std::vector<R> outcome = {{R::ParticipantPendingAction{"mem_app"}},
                                    {R::ParticipantConflictSnapshot{"mem_app"}},
                                    {R::ParticipantError{"mem_app"}}};
    for (std::uint8_t kind : {9, 10, 11, 12}) EXPECT_EQ(retired(kind, participant("mem_app")).value(), outcome);
    EXPECT_EQ(retired(32, record_subject()).value(), std::vector<R>{{R::RecoveryContext{}}});
    for (std::uint8_t kind : {47, 50}) EXPECT_EQ(retired(kind, record_subject()).value(), std::vector<R>{{R::PendingRollback{}}});
    for (std::uint8_t kind : {34, 37, 40}) {
        // No owner is given and no phase is checked: retiring the cursor depends on the kind
        // alone, unlike the footprint of the same kinds.
        EXPECT_EQ(retired(kind, owner(std::nullopt)).value(), std::vector<R>{{R::PendingPreservation{}}});
    }
    // A participant rollback retires the rollback cursor where an outcome retires the member's
    // pending action. The conflict snapshot and the error go in both cases.
    EXPECT_EQ(retired(44, participant("mem_app")).value(),
              (std::vector<R>{{R::PendingRollback{}}, {R::ParticipantConflictSnapshot{"mem_app"}}, {R::ParticipantError{"mem_app"}}}));
    for (std::uint8_t kind : {13, 14}) {
        EXPECT_EQ(retired(kind, participant("mem_app")).value(), std::vector<R>{{R::ParticipantPendingAction{"mem_app"}}});
    }
    for (std::uint8_t kind : {15, 16, 17}) {
        // @root is listed as a later member but gets no entry; only the error container of the
        // failed member is retired.
        EXPECT_EQ(retired(kind, failure("mem_app", {"@root"})).value(), std::vector<R>{{R::ParticipantError{"mem_app"}}});
    }
    const std::vector<R> drift_row = {{R::ParticipantDriftRow{"mem_app", {}}}};
    EXPECT_EQ(retired(52, drift_subject).value(), drift_row);
    EXPECT_EQ(retired(54, operation_drift()).value(),
              std::vector<R>{{R::OperationDriftRow{merge::model::common::OperationDriftKind::BaselineLockChanged}}});

    // Must name exactly the kinds checked above. A kind missing here would be expected to retire
    // nothing in the loop below.
    const std::vector<std::uint8_t> retiring = {9, 10, 11, 12, 13, 14, 15, 16, 17, 32, 34, 37, 40, 44, 47, 50, 52, 54};
    for (std::uint8_t kind = 0; kind <= 54; ++kind) {
        // Converted to int because an 8-bit value would be printed as a character.
        SCOPED_TRACE(static_cast<int>(kind));
        if (std::ranges::find(retiring, kind) == retiring.end()) {
            // Whatever the subject, a kind that retires nothing names nothing.
            EXPECT_TRUE(retired(kind, record_subject()).value().empty());
            EXPECT_TRUE(retired(kind, participant("mem_app")).value().empty());
            continue;
        }
        // A retiring kind with a subject of another type is refused.
        const bool takes_record = kind == 32 || kind == 47 || kind == 50;
        const auto result = retired(kind, takes_record ? operation_drift() : record_subject());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, wrong_subject);
        EXPECT_EQ(result.error().code, ErrorCode::MergeRecoveryRequired);
    }
}

}  // namespace footprint_test
