// The publication, preservation and rollback journal transitions, each reached through
// transition::prepare so that its footprint is proven too: every step succeeds from a valid
// record and is refused, in its family's own words, when exactly one precondition or token part is
// broken.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "transition_records.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/prepare.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_journal.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_preservation.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reduce_publication.hpp"
#include "yaml/bind.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace journal_reducers_test {

using namespace transition_records;
namespace fs = std::filesystem;
namespace transition = merge::v1_lifecycle::transition;
namespace common = merge::model::common;
using merge::model::lifecycle::PublicationStep;
using qov_core::ErrorCode;
using transition::V1Transition;

// run() compares the whole message, so these three texts must match the reducers' wording exactly.
// There is one for each family, and a refusal that comes from another family or from the validator
// does not pass for the expected one.
const std::string publication_mismatch = "v1 publication transition predecessor or authority mismatch";
const std::string preservation_mismatch = "v1 preservation transition predecessor or authority mismatch";
const std::string journal_mismatch = "v1 journal transition predecessor or authority mismatch";

// One row of a table. make is a function and not a finished transition because its tokens have to
// be issued against the stored record, which exists only once run() has built it from source.
// check is called for accepted rows that supply one; the empty default lets refused rows leave it
// out.
struct Case {
    std::string name;
    Record source;
    std::function<V1Transition(const StoredV1Record&)> make;
    std::string refusal;  // empty: the transition succeeds
    std::function<void(const Record& next)> check = {};
};

// Gives the tests a real repository, native services and a mutation lease, which
// transition::prepare takes as an argument. Tests describe their rows as data and hand them to
// run(), which picks the route through the reducers and judges the outcome.
class JournalReducers : public qov_test::GitTest {
  protected:
    void SetUp() override {
        // canonical resolves symbolic links, so the leased root and the record path that stored()
        // builds from it share one spelling. The repository must exist first, because canonical
        // fails on a missing path.
        ws_ = fs::canonical(repo_with_commit("ws"));
        services_ = qov_core::operation::OperationServices::native();
        // The lease covers the same root that stored() writes into each record, so lease and
        // record agree when both reach prepare.
        lease_.emplace(merge::v1_lifecycle::store::V1MutationLease::acquire_in(services_, ws_).value());
    }

    // The record as read from its open location below the leased root; prepare reads no file.
    StoredV1Record stored(const Record& record) const {
        // The in-memory record gets the services, root and path it would have on disk. The file
        // name comes from the merge id, so a record with the id "m" would be placed at
        // .qov/merge/m.yaml below the root.
        StoredV1Record s = merge_lifecycle_test::in_memory(record);
        s.services = services_;
        s.root = ws_;
        s.record_path = ws_ / ".qov" / "merge" / (record.merge_id + ".yaml");
        return s;
    }

    // The cases named in `unvalidated` lead to records whose other parts the record validator
    // would not accept (a journal step the rollback cursor does not name, a preservation row the
    // owner's Git state does not back): they run the family's reducer and the footprint proof
    // without the validator.
    void run(const std::vector<Case>& cases, const std::set<std::string>& unvalidated = {}) const {
        // Rows are independent: a wrong outcome is reported under the row's name and the loop goes
        // on, so one run shows all the rows that fail.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The same stored record serves make and the reduction. Tokens are therefore issued
            // against the record they are applied to, and a refusal can only be put down to what
            // the row itself breaks.
            const auto s = stored(c.source);
            // The route is chosen by the row's name alone. A name in unvalidated that matches no
            // row has no effect, so a renamed row must be renamed in that set too, or it goes back
            // through prepare and its validator.
            const auto result =
                unvalidated.contains(c.name) ? reduce_and_prove(s, c.make(s)) : prepared_record(s, c.make(s));
            if (c.refusal.empty()) {
                // The result holds no record after a refusal, so the loop moves on before check
                // can dereference it.
                if (!result.has_value()) {
                    ADD_FAILURE() << result.error().debug();
                    continue;
                }
                if (c.check) c.check(*result);
            } else {
                if (result.has_value()) {
                    ADD_FAILURE() << "accepted";
                    continue;
                }
                // Code and message are both compared: the code is the same for all three families,
                // and only the text tells which one refused.
                EXPECT_EQ(result.error().code, ErrorCode::MergeRecoveryRequired);
                EXPECT_EQ(result.error().message, c.refusal);
            }
        }
    }

    // Takes the full route through prepare and then keeps only the resulting record, so that run()
    // can treat both routes alike. The transition is moved in and cannot be used again afterwards.
    qov_core::Result<Record> prepared_record(const StoredV1Record& s, V1Transition transition) const {
        auto prepared = transition::prepare(*lease_, s, std::move(transition));
        if (!prepared) return std::unexpected(std::move(prepared).error());
        return prepared->record.record();
    }

    // The route without the record validator. It copies the stored record, lets the family's
    // reducer change the copy and then has the returned effect compare old and new record, so a
    // change outside the declared footprint is still caught.
    static qov_core::Result<Record> reduce_and_prove(const StoredV1Record& s, V1Transition transition) {
        namespace reduce = transition::reduce;
        // The reducer works on this copy; s.record has to stay as it was, because it is the
        // "before" side of the comparison below.
        Record next = s.record;
        // Read before the visit, since the visit moves the family out of the transition.
        const auto kind = transition.kind();
        auto effect = std::visit(
            [&](auto& family) -> qov_core::Result<transition::TransitionEffect> {
                using F = std::decay_t<decltype(family)>;
                // std::visit compiles this lambda for every family in the variant. The branches
                // must be chosen with if constexpr because each reducer accepts only its own
                // family's type, and a plain if would not compile.
                if constexpr (std::is_same_v<F, transition::PublicationTransition>) {
                    return reduce::publication::apply(s, next, std::move(family), kind);
                } else if constexpr (std::is_same_v<F, transition::PreservationTransition>) {
                    return reduce::preservation::apply(s, next, std::move(family), kind);
                } else if constexpr (std::is_same_v<F, transition::RollbackTransition>) {
                    return reduce::journal::rollback(s, next, std::move(family), kind);
                } else {
                    // A row of another family is a mistake in the table. The lambda returns a
                    // Result, so the failure is added without a fatal assertion, which can only be
                    // used in functions returning void, and a refusal is returned to end the row.
                    ADD_FAILURE() << "not a journal family";
                    return std::unexpected(reduce::rejected());
                }
            },
            transition.family);
        if (!effect) return std::unexpected(std::move(effect).error());
        // Set before the proof, so that the comparison sees the next record with its new writer
        // version and not only with the reducer's own changes.
        next.writer_version = "1.0.12";
        QOV_TRY(effect->verify_known_diff(s.record, next));
        return next;
    }

    fs::path ws_;
    qov_core::operation::OperationServices services_;
    // Optional because a lease exists only once SetUp has acquired it. Being declared last, it is
    // destroyed first, while the services and the path it was acquired with are still there.
    std::optional<merge::v1_lifecycle::store::V1MutationLease> lease_;
};

// ------------------------------------------------------------------ publication

template <class T, class Token>
auto publication_step(std::string step, std::string status, typename Token::payload_type payload = {}) {
    // The lambda copies its captures because run() calls it long after the arguments of this
    // function are gone. The lane is fixed to "@publication"; step, status and payload stay open
    // so that a row can spoil one of them. A step whose token needs no particular content, such as
    // BeginEvidence, leaves the payload at its default.
    return [=](const StoredV1Record& s) {
        return V1Transition{transition::PublicationTransition{T{token<Token>(s, "@publication", step, status, payload)}}};
    };
}

// Walks the publication block from its absence to Complete. Classification opens the block at
// PreparingCandidate or closes it at once as Complete; a block at NotStarted goes through
// ValidatingResults to the same two outcomes. From the prepared candidate the path runs through
// CommittingEvidence, PublishingCandidate and VerifyingPublication. Each source record is built to
// stand just before its step.
TEST_F(JournalReducers, PublicationPathStepByStep) {
    const Record completed = fx::valid_record("completed");
    const Record candidate = fx::valid_record("candidate");
    const auto& done = *completed.publication;
    // Winds the completed record back to an earlier step while finalizing. With evidence false the
    // two composition ids, the root merge commit and the candidate hashes are removed, which is
    // the state before RecordEvidence; with true they stay, as the steps after it require.
    const auto at = [&](PublicationStep step, bool evidence) {
        return with(completed, [&](Record& r) {
            r.state = OperationState::Finalizing;
            r.publication->step = step;
            if (!evidence) {
                r.publication->composition_commit.reset();
                r.publication->composition_tree.reset();
                r.publication->root_merge_commit.reset();
                r.publication->candidate_hashes.clear();
            }
        });
    };
    // No publication block at all is what marks a record as not yet classified. A block at
    // NotStarted already counts as present, which is why classify_required_twice is refused on it.
    const Record unclassified = with(candidate, [](Record& r) { r.publication.reset(); });
    // This record and the next differ from the accepted fixture in the step alone, so the
    // validation rows depend on the step and not on other contents of the block.
    const Record not_started = with(fx::valid_record("accepted"), [](Record& r) { r.publication->step = PublicationStep::NotStarted; });
    const Record validating = with(not_started, [](Record& r) { r.publication->step = PublicationStep::ValidatingResults; });
    const Record accepted = fx::valid_record("accepted");
    // Built from the candidate fixture's own block, so that applying it to the accepted record
    // must give back exactly that block. The optionals are dereferenced and must be filled in the
    // fixture.
    const authority::CandidatePayload candidate_payload{*candidate.publication->candidate,
                                                        *candidate.publication->candidate_marker_path,
                                                        *candidate.publication->candidate_lock_sha256};
    // Taken from the completed fixture, whose values the record_evidence row expects to find
    // again. The root merge commit is passed on as an optional, unlike the two composition ids, so
    // the payload can also carry its absence.
    const authority::EvidencePayload evidence{*done.composition_commit, *done.composition_tree, done.root_merge_commit,
                                              done.candidate_hashes};
    // Copies the step into the returned check, which runs later from inside run().
    const auto step_is = [](PublicationStep step) {
        return [step](const Record& next) { EXPECT_EQ(next.publication->step, step); };
    };
    using namespace transition;
    using namespace authority;
    // Refused rows sit next to the accepted row they vary. classify_required, for example, is
    // accepted with status "required" and the flag true; it is refused if a block is already
    // there, if the flag is false or if the record is still executing. When adding a row, change
    // one thing only, since all refusals of this family carry the same message and would not show
    // which condition was met.
    run({
        {"classify_required", unclassified,
         publication_step<ClassifyRequired, BoundPublicationDecision>("classify_publication", "required", true), "",
         [](const Record& next) {
             // The whole block is compared with a fresh one that has only its step set, so
             // classification may not fill in any other field.
             common::PublicationProgress fresh;
             fresh.step = PublicationStep::PreparingCandidate;
             EXPECT_EQ(next.publication, fresh);
         }},
        {"classify_required_twice", not_started,
         publication_step<ClassifyRequired, BoundPublicationDecision>("classify_publication", "required", true),
         publication_mismatch},
        {"classify_required_flag_clear", unclassified,
         publication_step<ClassifyRequired, BoundPublicationDecision>("classify_publication", "required", false),
         publication_mismatch},
        {"classify_required_while_executing", with(unclassified, [](Record& r) { r.state = OperationState::Executing; }),
         publication_step<ClassifyRequired, BoundPublicationDecision>("classify_publication", "required", true),
         publication_mismatch},
        {"classify_none", unclassified,
         publication_step<ClassifyNone, BoundPublicationDecision>("classify_publication", "none", false), "",
         [](const Record& next) {
             // Without a publication the block is still created and goes straight to Complete; a
             // missing block would read as unclassified.
             common::PublicationProgress fresh;
             fresh.step = PublicationStep::Complete;
             EXPECT_EQ(next.publication, fresh);
         }},
        {"classify_none_token_status", unclassified,
         publication_step<ClassifyNone, BoundPublicationDecision>("classify_publication", "required", false),
         publication_mismatch},
        {"begin_result_validation", not_started,
         [](const StoredV1Record&) { return V1Transition{PublicationTransition{BeginResultValidation{}}}; }, "",
         step_is(PublicationStep::ValidatingResults)},
        {"begin_result_validation_without_block", unclassified,
         [](const StoredV1Record&) { return V1Transition{PublicationTransition{BeginResultValidation{}}}; },
         publication_mismatch},
        {"validated_required", validating,
         publication_step<ValidatedPublicationRequired, VerifiedResults>("validate_migrated_results",
                                                                         "publication_required", true),
         "", step_is(PublicationStep::PreparingCandidate)},
        {"validated_required_flag_clear", validating,
         publication_step<ValidatedPublicationRequired, VerifiedResults>("validate_migrated_results",
                                                                         "publication_required", false),
         publication_mismatch},
        {"validated_none", validating,
         publication_step<ValidatedNoPublication, VerifiedResults>("validate_migrated_results", "no_publication", false),
         "", step_is(PublicationStep::Complete)},
        {"validated_none_not_validating", not_started,
         publication_step<ValidatedNoPublication, VerifiedResults>("validate_migrated_results", "no_publication", false),
         publication_mismatch},
        {"prepare_candidate", accepted,
         publication_step<PrepareCandidate, PreparedCandidate>("prepare_candidate", "prepared", candidate_payload), "",
         [&](const Record& next) { EXPECT_EQ(next.publication, candidate.publication); }},
        {"prepare_candidate_twice", candidate,
         publication_step<PrepareCandidate, PreparedCandidate>("prepare_candidate", "prepared", candidate_payload),
         publication_mismatch},
        {"begin_evidence", candidate, publication_step<BeginEvidence, PreparedEvidenceIntent>("begin_evidence", "preflight"),
         "", step_is(PublicationStep::CommittingEvidence)},
        {"begin_evidence_without_candidate", accepted,
         publication_step<BeginEvidence, PreparedEvidenceIntent>("begin_evidence", "preflight"), publication_mismatch},
        {"begin_evidence_token_status", candidate,
         publication_step<BeginEvidence, PreparedEvidenceIntent>("begin_evidence", "prepared"), publication_mismatch},
        {"record_evidence", at(PublicationStep::CommittingEvidence, false),
         publication_step<RecordEvidence, VerifiedEvidenceResult>("record_evidence", "completed", evidence), "",
         [&](const Record& next) {
             // The expected values come from the completed record and not from the payload object,
             // which ties the row to the fixture that the later steps start from.
             EXPECT_EQ(next.publication->composition_commit, done.composition_commit);
             EXPECT_EQ(next.publication->candidate_hashes, done.candidate_hashes);
         }},
        {"record_evidence_twice", at(PublicationStep::CommittingEvidence, true),
         publication_step<RecordEvidence, VerifiedEvidenceResult>("record_evidence", "completed", evidence),
         publication_mismatch},
        {"begin_candidate_publication", at(PublicationStep::CommittingEvidence, true),
         publication_step<BeginCandidatePublication, PreparedPublicationIntent>("begin_candidate_publication", "preflight"),
         "", step_is(PublicationStep::PublishingCandidate)},
        {"begin_candidate_publication_without_hashes",
         with(at(PublicationStep::CommittingEvidence, true), [](Record& r) { r.publication->candidate_hashes.clear(); }),
         publication_step<BeginCandidatePublication, PreparedPublicationIntent>("begin_candidate_publication", "preflight"),
         publication_mismatch},
        {"candidate_published", at(PublicationStep::PublishingCandidate, true),
         publication_step<CandidatePublished, VerifiedCandidatePublicationCompletion>("candidate_publication", "completed"),
         "", step_is(PublicationStep::VerifyingPublication)},
        {"candidate_published_early", at(PublicationStep::CommittingEvidence, true),
         publication_step<CandidatePublished, VerifiedCandidatePublicationCompletion>("candidate_publication", "completed"),
         publication_mismatch},
        {"publication_verified", at(PublicationStep::VerifyingPublication, true),
         publication_step<PublicationVerified, VerifiedPublicationCompletion>("publication", "verified"), "",
         step_is(PublicationStep::Complete)},
        {"publication_verified_operation_slot", at(PublicationStep::VerifyingPublication, true),
         publication_step<PublicationVerified, VerifiedPublicationCompletion>("publication_complete", "verified"),
         publication_mismatch},
        {"publication_without_acceptance", with(unclassified, [](Record& r) { r.accepted_workspace.reset(); }),
         publication_step<ClassifyNone, BoundPublicationDecision>("classify_publication", "none", false),
         publication_mismatch},
    },
        // The fixture's acceptance asks for a publication: closing it without one is the
        // validator's refusal.
        {"classify_none", "validated_none"});
}

// ------------------------------------------------------------------ rollback journal

template <class T, class Token>
auto rollback_step(std::string lane, std::string step, std::string status, typename Token::payload_type payload = {}) {
    // The lane is a parameter here, because rollback tokens are issued for a member, for "@root"
    // or for "@publication", depending on the journal. The captures are copied, as the lambda
    // outlives this call.
    return [=](const StoredV1Record& s) {
        return V1Transition{transition::RollbackTransition{T{token<Token>(s, lane, step, status, payload)}}};
    };
}

// Covers the three kinds of rollback journal: a participant, the publication evidence and the root
// metadata. At most one is open, held in pending_rollback; a begin needs it empty, an advance
// replaces it with the following step, and a finish clears it. The evidence journal starts at
// EvidenceCommit and the root metadata journal at Manifest, and both can be finished only at
// Complete.
TEST_F(JournalReducers, RollbackJournalsStepByStep) {
    using journal::EvidenceRollbackStepV1;
    using journal::PendingRollbackActionV1;
    using journal::RootMetadataRollbackStepV1;
    using namespace transition;
    using namespace authority;
    // The fixture has the rollback of "@root" open, which makes it the source for the finish rows.
    // The begin rows need the journal closed and start from idle.
    const Record rolling_back = fx::valid_record("rolling_back");
    const Record idle = with(rolling_back, [](Record& r) { r.pending_rollback.reset(); });
    // Gives a whole record whose evidence journal stands at the step, for use as a source; the
    // helper evidence below gives only the journal action, for use as a payload or an expected
    // value.
    const auto evidence_at = [&](EvidenceRollbackStepV1 step) {
        return with(idle, [&](Record& r) { r.pending_rollback = PendingRollbackActionV1{PendingRollbackActionV1::PublicationEvidence{step}}; });
    };
    // The same pair for the root metadata journal: root_at builds the source record, root the bare
    // action.
    const auto root_at = [&](RootMetadataRollbackStepV1 step) {
        return with(idle, [&](Record& r) { r.pending_rollback = PendingRollbackActionV1{PendingRollbackActionV1::SelectedRootMetadata{step}}; });
    };
    const auto evidence = [](EvidenceRollbackStepV1 step) {
        return PendingRollbackActionV1{PendingRollbackActionV1::PublicationEvidence{step}};
    };
    const auto root = [](RootMetadataRollbackStepV1 step) {
        return PendingRollbackActionV1{PendingRollbackActionV1::SelectedRootMetadata{step}};
    };
    // An empty optional is a valid expectation and means that the journal has been closed.
    const auto pending_is = [](std::optional<PendingRollbackActionV1> expected) {
        return [expected](const Record& next) { EXPECT_EQ(next.pending_rollback, expected); };
    };
    // The row as it should look after the rollback: state changed and resulting commit gone,
    // everything else as in the fixture. The finish token carries this whole row, and the record
    // must take it over unchanged.
    ParticipantRow rolled_back = rolling_back.participants.at("@root");
    rolled_back.state = ParticipantState::RolledBack;
    rolled_back.resulting_commit.reset();
    // Copied out of the fixture, so the begin row must reproduce exactly the journal entry that
    // the finish row starts from.
    const auto participant_action = *rolling_back.pending_rollback;
    using E = EvidenceRollbackStepV1;
    // An advance token names the step being left in its status and carries the step being entered.
    // Leaving EvidenceCommit has the status "evidence_commit" and the payload Boundary. At Lock,
    // the status "marker" with the payload Marker is refused because the status already names the
    // next step. Boundary to Marker is refused as a skip, and Complete has no step after it.
    run({
        {"begin_participant", idle,
         rollback_step<BeginParticipantRollback, PreparedParticipantRollback>("@root", "begin_participant_rollback",
                                                                             "prepared", participant_action),
         "", pending_is(participant_action)},
        {"begin_participant_other_lane", idle,
         rollback_step<BeginParticipantRollback, PreparedParticipantRollback>("mem_app", "begin_participant_rollback",
                                                                             "prepared", participant_action),
         journal_mismatch},
        {"begin_participant_while_open", rolling_back,
         rollback_step<BeginParticipantRollback, PreparedParticipantRollback>("@root", "begin_participant_rollback",
                                                                             "prepared", participant_action),
         journal_mismatch},
        {"finish_participant", rolling_back,
         rollback_step<FinishParticipantRollback, VerifiedParticipantRollback>("@root", "finish_participant_rollback",
                                                                              "completed", {"@root", rolled_back}),
         "", [&](const Record& next) {
             // Both effects belong to one transition: closing the journal without the row, or the
             // row without closing the journal, would leave a record that says two things about
             // the same participant.
             EXPECT_FALSE(next.pending_rollback.has_value());
             EXPECT_EQ(next.participants.at("@root"), rolled_back);
         }},
        {"finish_other_participant", rolling_back,
         rollback_step<FinishParticipantRollback, VerifiedParticipantRollback>(
             "mem_app", "finish_participant_rollback", "completed", {"mem_app", rolling_back.participants.at("mem_app")}),
         journal_mismatch},
        {"begin_evidence", idle,
         rollback_step<BeginEvidenceRollback, PreparedEvidenceRollback>("@publication", "begin_evidence_rollback",
                                                                       "prepared", evidence(E::EvidenceCommit)),
         "", pending_is(evidence(E::EvidenceCommit))},
        {"begin_evidence_at_boundary", idle,
         rollback_step<BeginEvidenceRollback, PreparedEvidenceRollback>("@publication", "begin_evidence_rollback",
                                                                       "prepared", evidence(E::Boundary)),
         journal_mismatch},
        {"advance_evidence", evidence_at(E::EvidenceCommit),
         rollback_step<AdvanceEvidenceRollback, VerifiedEvidenceRollbackStep>("@publication", "advance_evidence_rollback",
                                                                             "evidence_commit", evidence(E::Boundary)),
         "", pending_is(evidence(E::Boundary))},
        {"advance_evidence_index_to_complete", evidence_at(E::Index),
         rollback_step<AdvanceEvidenceRollback, VerifiedEvidenceRollbackStep>("@publication", "advance_evidence_rollback",
                                                                             "index", evidence(E::Complete)),
         "", pending_is(evidence(E::Complete))},
        {"advance_evidence_skips", evidence_at(E::Boundary),
         rollback_step<AdvanceEvidenceRollback, VerifiedEvidenceRollbackStep>("@publication", "advance_evidence_rollback",
                                                                             "boundary", evidence(E::Marker)),
         journal_mismatch},
        {"advance_evidence_from_complete", evidence_at(E::Complete),
         rollback_step<AdvanceEvidenceRollback, VerifiedEvidenceRollbackStep>("@publication", "advance_evidence_rollback",
                                                                             "complete", evidence(E::Complete)),
         journal_mismatch},
        {"advance_evidence_status_of_next", evidence_at(E::Lock),
         rollback_step<AdvanceEvidenceRollback, VerifiedEvidenceRollbackStep>("@publication", "advance_evidence_rollback",
                                                                             "marker", evidence(E::Marker)),
         journal_mismatch},
        {"finish_evidence", evidence_at(E::Complete),
         rollback_step<FinishEvidenceRollback, VerifiedEvidenceRollbackCompletion>("@publication", "finish_evidence_rollback",
                                                                                  "complete"),
         "", [](const Record& next) {
             // Finishing also sets a flag inside the publication block, which later reveals that
             // the evidence is gone. That flag needs the block to exist, hence the refused row
             // without a publication.
             EXPECT_FALSE(next.pending_rollback.has_value());
             EXPECT_TRUE(next.publication->evidence_rolled_back);
         }},
        {"finish_evidence_early", evidence_at(E::Index),
         rollback_step<FinishEvidenceRollback, VerifiedEvidenceRollbackCompletion>("@publication", "finish_evidence_rollback",
                                                                                  "complete"),
         journal_mismatch},
        {"finish_evidence_without_publication",
         with(evidence_at(E::Complete), [](Record& r) { r.publication.reset(); }),
         rollback_step<FinishEvidenceRollback, VerifiedEvidenceRollbackCompletion>("@publication", "finish_evidence_rollback",
                                                                                  "complete"),
         journal_mismatch},
        {"begin_root_metadata", idle,
         rollback_step<BeginRootMetadataRollback, PreparedRootMetadataRollback>(
             "@root", "begin_root_metadata_rollback", "prepared", root(RootMetadataRollbackStepV1::Manifest)),
         "", pending_is(root(RootMetadataRollbackStepV1::Manifest))},
        {"begin_root_metadata_at_lock", idle,
         rollback_step<BeginRootMetadataRollback, PreparedRootMetadataRollback>(
             "@root", "begin_root_metadata_rollback", "prepared", root(RootMetadataRollbackStepV1::Lock)),
         journal_mismatch},
        {"advance_root_metadata", root_at(RootMetadataRollbackStepV1::Manifest),
         rollback_step<AdvanceRootMetadataRollback, VerifiedRootMetadataRollbackStep>(
             "@root", "advance_root_metadata_rollback", "manifest", root(RootMetadataRollbackStepV1::Lock)),
         "", pending_is(root(RootMetadataRollbackStepV1::Lock))},
        {"advance_root_metadata_to_complete", root_at(RootMetadataRollbackStepV1::Lock),
         rollback_step<AdvanceRootMetadataRollback, VerifiedRootMetadataRollbackStep>(
             "@root", "advance_root_metadata_rollback", "lock", root(RootMetadataRollbackStepV1::Complete)),
         "", pending_is(root(RootMetadataRollbackStepV1::Complete))},
        {"advance_root_metadata_wrong_status", root_at(RootMetadataRollbackStepV1::Lock),
         rollback_step<AdvanceRootMetadataRollback, VerifiedRootMetadataRollbackStep>(
             "@root", "advance_root_metadata_rollback", "manifest", root(RootMetadataRollbackStepV1::Complete)),
         journal_mismatch},
        {"finish_root_metadata", root_at(RootMetadataRollbackStepV1::Complete),
         rollback_step<FinishRootMetadataRollback, VerifiedRootMetadataRollbackCompletion>(
             "@root", "finish_root_metadata_rollback", "complete"),
         "", pending_is(std::nullopt)},
        {"finish_root_metadata_on_evidence", evidence_at(E::Complete),
         rollback_step<FinishRootMetadataRollback, VerifiedRootMetadataRollbackCompletion>(
             "@root", "finish_root_metadata_rollback", "complete"),
         journal_mismatch},
        {"rollback_while_preserving", with(idle, [](Record& r) { r.state = OperationState::Preserving; }),
         rollback_step<BeginEvidenceRollback, PreparedEvidenceRollback>("@publication", "begin_evidence_rollback",
                                                                       "prepared", evidence(E::EvidenceCommit)),
         journal_mismatch},
    },
        {"finish_participant", "begin_evidence", "advance_evidence", "advance_evidence_index_to_complete",
         "finish_evidence", "begin_root_metadata", "advance_root_metadata", "advance_root_metadata_to_complete"});
}

// ------------------------------------------------------------------ preservation

template <class T>
auto preservation_step(std::string step, std::string status, authority::PreservationPayload payload,
                       std::optional<std::string> lane = std::nullopt) {
    // Unlike the two helpers above, this one builds two tokens, the second of which owns the
    // first. Copies are captured because run() calls the lambda later, and the payload is copied
    // again into the token.
    return [=](const StoredV1Record& s) {
        // The lane normally follows from the payload's owner. A row may pass another one to break
        // only this link, as begin_backup_ref_other_lane does with "@publication-root".
        const auto owner_lane = lane.value_or(authority::preservation_owner_lane(payload.owner));
        const authority::AuthorityIssuer issuer(s);
        // The prefix token vouches for the owner and the position observed in the cursor. It must
        // exist before the step's token, which takes it over by move, and it uses the same record,
        // lane and position, so that the two cannot disagree in a row by accident.
        auto prefix = token<authority::VerifiedPreservationCursorPrefix>(
            s, owner_lane, "preservation_cursor", "prefix_verified", {payload.owner, payload.observed_position});
        // The token type is read from the step's own token member, so rows name only the step and
        // cannot pair it with a token of another type.
        auto bound = decltype(T::token)::issue(issuer, owner_lane, step, status, payload, std::move(prefix)).value();
        return V1Transition{transition::PreservationTransition{T{std::move(bound)}}};
    };
}

// Follows one owner, mem_app, through its preservation: a backup ref, then a stash, then the reset
// of its attached branch. The open action lives in pending_preservation, while what has been
// achieved is collected in the participant's preservation rows. The rows below check both sides.
TEST_F(JournalReducers, PreservationStepsOfAParticipantAndTheRoot) {
    using journal::PendingPreservationActionV1;
    using journal::PreservationOwnerV1;
    using SP = journal::PreservationStashPhaseV1;
    using RP = journal::PreservationRefResetPhaseV1;
    using Position = authority::PreservationCursorPosition;
    using namespace transition;
    const Record preserving = fx::valid_record("preserving");  // mem_app's stash at create_stash
    // The same record without its open action, as the begin steps need it.
    const Record idle = with(preserving, [](Record& r) { r.pending_preservation.reset(); });
    const auto app = PreservationOwnerV1::participant("mem_app");
    // Takes the fixture's stash action and moves it to another phase. From WriteBundle on the
    // stash has been created, so the action must also carry its id and object id; at CreateStash
    // neither is known yet. The object id repeats the one in stash_row, so that action and
    // evidence speak of the same stash.
    const auto stash_at = [&](SP phase) {
        auto action = *preserving.pending_preservation;
        // std::get throws if the fixture's open action is not a stash, so a changed fixture shows
        // up here and not as a puzzling refusal.
        std::get<PendingPreservationActionV1::Stash>(action.value).phase = phase;
        if (phase != SP::CreateStash) {
            std::get<PendingPreservationActionV1::Stash>(action.value).stash_id = "stash_" + fx::merge_id;
            std::get<PendingPreservationActionV1::Stash>(action.value).stash_object_id = journal::GitObjectIdV1{journal::GitObjectAlgorithmV1::Sha1, std::string(40, '7')};
        }
        return action;
    };
    // Starts from idle, which leaves the participant's preservation rows as the fixture has them.
    // Rows that need earlier evidence start from backed_up or stashed instead.
    const auto with_pending = [&](std::optional<PendingPreservationActionV1> action) {
        return with(idle, [&](Record& r) { r.pending_preservation = action; });
    };
    // The ref name is made of the merge id and the member, and the commit is the member's result.
    // The evidence row below repeats both, since finishing the backup has to record what the
    // action announced.
    const PendingPreservationActionV1 backup{PendingPreservationActionV1::BackupRef{
        app, "refs/qov/merge/" + fx::merge_id + "/mem_app/head", fx::app_result}};
    common::PreservationEvidence backup_row;
    backup_row.backup_ref = "refs/qov/merge/" + fx::merge_id + "/mem_app/head";
    backup_row.backup_commit = fx::app_result;
    // Evidence grows within one row: the stash row keeps the backup ref and commit and adds the
    // stash's ids to them. A stash row without the backup fields would lose what the step before
    // had recorded.
    common::PreservationEvidence stash_row = backup_row;
    stash_row.stash_id = "stash_" + fx::merge_id;
    stash_row.stash_object_id = std::string(40, '7');
    // The state between the finished backup and the stash: evidence present, no action open.
    const Record backed_up = with(idle, [&](Record& r) { r.participants.at("mem_app").preservation = {backup_row}; });
    // position is where the cursor stands now, pending the action that will be open afterwards,
    // and evidence the row to be written. For advance_stash_create these are CreateStash, a stash
    // action at WriteBundle, and stash_row. The last field is empty in all rows of this test.
    const auto payload = [&](Position position, std::optional<PendingPreservationActionV1> pending,
                             std::optional<common::PreservationEvidence> evidence) {
        return authority::PreservationPayload{app, position, std::move(pending), std::move(evidence), std::nullopt};
    };
    const Position at_backup{Position::BackupRef{}};
    // Positions are a separate type from the pending actions, although they use the same phases; a
    // payload needs both, one for where the step starts and one for where it leads.
    const auto at_stash = [](SP phase) { return Position{Position::Stash{phase}}; };
    const auto at_reset = [](RP phase) { return Position{Position::ResetAttachedRef{phase}}; };
    // Describes moving the branch from the member's result back to the commit it had before the
    // merge. These two commits also appear in the evidence, the first as the backup commit and the
    // second as the reset commit.
    PendingPreservationActionV1::ResetAttachedRef reset_action;
    reset_action.owner = app;
    reset_action.branch = "main";
    reset_action.expected_commit = fx::app_result;
    reset_action.restore_commit = fx::app_before;
    reset_action.phase = RP::ResetRef;
    const auto reset_at = [&](RP phase) {
        // Works on a copy, so each call changes only the phase and the shared description stays as
        // it was.
        auto action = reset_action;
        action.phase = phase;
        return PendingPreservationActionV1{action};
    };
    // The finished evidence: backup, stash and reset in a single row. Its reset commit equals the
    // action's restore commit.
    common::PreservationEvidence reset_row = stash_row;
    reset_row.reset_commit = fx::app_before;
    // Equal to reset_row except for the missing backup ref, so its refusal shows that a finishing
    // step may not drop evidence recorded earlier.
    common::PreservationEvidence dropped_backup = reset_row;
    dropped_backup.backup_ref.reset();
    // The state between the finished stash and the reset, again with no action open.
    const Record stashed = with(idle, [&](Record& r) { r.participants.at("mem_app").preservation = {stash_row}; });
    const auto pending_is = [](std::optional<PendingPreservationActionV1> expected) {
        return [expected](const Record& next) { EXPECT_EQ(next.pending_preservation, expected); };
    };
    // Compares the full list, so a step that appended a second row instead of replacing the
    // existing one would fail here.
    const auto rows_are = [](std::vector<common::PreservationEvidence> rows) {
        return [rows](const Record& next) { EXPECT_EQ(next.participants.at("mem_app").preservation, rows); };
    };
    // The phase is the correct one after CreateStash and only the message differs, so the refusal
    // shows that an advance may change the phase but not the description of the stash.
    PendingPreservationActionV1 other_message = stash_at(SP::WriteBundle);
    std::get<PendingPreservationActionV1::Stash>(other_message.value).message = "other";
    // Whether a step brings evidence is part of its contract. Finishing the backup, leaving
    // CreateStash and finishing the reset need a row; the begin steps and leaving WriteBundle go
    // without one, and an unexpected row is refused just like a missing one. RecordResetNoop
    // writes the reset evidence with no action open, so it is refused while one is pending. The
    // reset rows named at the end run without the record validator.
    run({
        {"begin_backup_ref", idle,
         preservation_step<BeginBackupRef>("begin_backup_ref", "cursor_checked", payload(at_backup, backup, std::nullopt)),
         "", pending_is(backup)},
        {"begin_backup_ref_with_evidence", idle,
         preservation_step<BeginBackupRef>("begin_backup_ref", "cursor_checked", payload(at_backup, backup, backup_row)),
         preservation_mismatch},
        {"begin_backup_ref_other_lane", idle,
         preservation_step<BeginBackupRef>("begin_backup_ref", "cursor_checked", payload(at_backup, backup, std::nullopt),
                                           "@publication-root"),
         preservation_mismatch},
        {"finish_backup_ref", with_pending(backup),
         preservation_step<FinishBackupRef>("finish_backup_ref", "completed", payload(at_backup, std::nullopt, backup_row)),
         "", rows_are({backup_row})},
        {"finish_backup_ref_without_evidence", with_pending(backup),
         preservation_step<FinishBackupRef>("finish_backup_ref", "completed", payload(at_backup, std::nullopt, std::nullopt)),
         preservation_mismatch},
        {"begin_stash", backed_up,
         preservation_step<BeginStash>("begin_stash", "cursor_checked",
                                       payload(at_stash(SP::CreateStash), stash_at(SP::CreateStash), std::nullopt)),
         "", pending_is(stash_at(SP::CreateStash))},
        {"begin_stash_at_normalize_without_handoff", backed_up,
         preservation_step<BeginStash>("begin_stash", "cursor_checked",
                                       payload(at_stash(SP::NormalizeParent), stash_at(SP::NormalizeParent), std::nullopt)),
         preservation_mismatch},
        {"advance_stash_create", with(preserving, [&](Record& r) { r.participants.at("mem_app").preservation = {backup_row}; }),
         preservation_step<AdvanceStash>("advance_stash", "completed",
                                         payload(at_stash(SP::CreateStash), stash_at(SP::WriteBundle), stash_row)),
         "", [&](const Record& next) {
             // Leaving CreateStash changes two places at once: the action moves to WriteBundle and
             // the backup row is replaced by the stash row. Both are checked, because a record
             // with only one of them would not match its own journal.
             EXPECT_EQ(next.pending_preservation, stash_at(SP::WriteBundle));
             EXPECT_EQ(next.participants.at("mem_app").preservation, std::vector{stash_row});
         }},
        {"advance_stash_create_without_evidence", preserving,
         preservation_step<AdvanceStash>("advance_stash", "completed",
                                         payload(at_stash(SP::CreateStash), stash_at(SP::WriteBundle), std::nullopt)),
         preservation_mismatch},
        {"advance_stash_bundle", with(stashed, [&](Record& r) { r.pending_preservation = stash_at(SP::WriteBundle); }),
         preservation_step<AdvanceStash>("advance_stash", "completed",
                                         payload(at_stash(SP::WriteBundle), stash_at(SP::Complete), std::nullopt)),
         "", pending_is(stash_at(SP::Complete))},
        {"advance_stash_bundle_with_evidence", with(stashed, [&](Record& r) { r.pending_preservation = stash_at(SP::WriteBundle); }),
         preservation_step<AdvanceStash>("advance_stash", "completed",
                                         payload(at_stash(SP::WriteBundle), stash_at(SP::Complete), stash_row)),
         preservation_mismatch},
        {"advance_stash_skips", preserving,
         preservation_step<AdvanceStash>("advance_stash", "completed",
                                         payload(at_stash(SP::CreateStash), stash_at(SP::Complete), stash_row)),
         preservation_mismatch},
        {"advance_stash_other_message", with(stashed, [&](Record& r) { r.pending_preservation = stash_at(SP::CreateStash); }),
         preservation_step<AdvanceStash>("advance_stash", "completed",
                                         payload(at_stash(SP::CreateStash), other_message, stash_row)),
         preservation_mismatch},
        {"finish_stash", with(stashed, [&](Record& r) { r.pending_preservation = stash_at(SP::Complete); }),
         preservation_step<FinishStash>("finish_stash", "completed", payload(at_stash(SP::Complete), std::nullopt, std::nullopt)),
         "", pending_is(std::nullopt)},
        {"finish_stash_not_complete", with(stashed, [&](Record& r) { r.pending_preservation = stash_at(SP::WriteBundle); }),
         preservation_step<FinishStash>("finish_stash", "completed", payload(at_stash(SP::WriteBundle), std::nullopt, std::nullopt)),
         preservation_mismatch},
        {"begin_reset", stashed,
         preservation_step<BeginResetAttachedRef>("begin_reset_attached_ref", "cursor_checked",
                                                  payload(at_reset(RP::ResetRef), reset_at(RP::ResetRef), std::nullopt)),
         "", pending_is(reset_at(RP::ResetRef))},
        {"advance_reset", with(stashed, [&](Record& r) { r.pending_preservation = reset_at(RP::ResetRef); }),
         preservation_step<AdvanceResetAttachedRef>("advance_reset_attached_ref", "completed",
                                                    payload(at_reset(RP::ResetRef), reset_at(RP::Complete), std::nullopt)),
         "", pending_is(reset_at(RP::Complete))},
        {"finish_reset", with(stashed, [&](Record& r) { r.pending_preservation = reset_at(RP::Complete); }),
         preservation_step<FinishResetAttachedRef>("finish_reset_attached_ref", "completed",
                                                   payload(at_reset(RP::Complete), std::nullopt, reset_row)),
         "", rows_are({reset_row})},
        {"finish_reset_drops_backup", with(stashed, [&](Record& r) { r.pending_preservation = reset_at(RP::Complete); }),
         preservation_step<FinishResetAttachedRef>("finish_reset_attached_ref", "completed",
                                                   payload(at_reset(RP::Complete), std::nullopt, dropped_backup)),
         preservation_mismatch},
        {"reset_noop", stashed,
         preservation_step<RecordResetNoop>("record_reset_noop", "recorded",
                                            payload(at_reset(RP::Complete), std::nullopt, reset_row)),
         "", rows_are({reset_row})},
        {"reset_noop_with_pending", with(stashed, [&](Record& r) { r.pending_preservation = reset_at(RP::Complete); }),
         preservation_step<RecordResetNoop>("record_reset_noop", "recorded",
                                            payload(at_reset(RP::Complete), std::nullopt, reset_row)),
         preservation_mismatch},
        {"preservation_while_rolling_back", with(idle, [](Record& r) { r.state = OperationState::RollingBack; }),
         preservation_step<BeginBackupRef>("begin_backup_ref", "cursor_checked", payload(at_backup, backup, std::nullopt)),
         preservation_mismatch},
    },
        {"begin_reset", "advance_reset", "finish_reset", "reset_noop"});
}

// Calls the predicate directly, without a repository, a lease or tokens. It answers whether a new
// evidence row may take the place of the prior one: fields may be added, but what is already
// recorded has to stay.
TEST(PreservationRules, PhasesRowsAndProgress) {
    namespace preservation = merge::v1_lifecycle::transition::reduce::preservation;
    // A prior row with a backup and a no-op commit, so that there is something to lose in both
    // respects. The ids are made-up strings of forty equal digits.
    common::PreservationEvidence prior;
    prior.backup_ref = "refs/qov/merge/m/mem_app/head";
    prior.backup_commit = std::string(40, '1');
    prior.noop_commit = std::string(40, '2');
    common::PreservationEvidence row = prior;
    EXPECT_TRUE(preservation::marker_write_preserves_prior_row(prior, row));
    // The only difference from the prior row is the lost no-op commit, which is enough for a
    // refusal.
    row.noop_commit.reset();
    EXPECT_FALSE(preservation::marker_write_preserves_prior_row(prior, row)) << "a recorded no-op commit is kept";
    // Starts again from the prior row, so that the reset commit added next is the only difference.
    row = prior;
    row.reset_commit = std::string(40, '3');
    EXPECT_TRUE(preservation::marker_write_preserves_prior_row(prior, row));
    // The row just accepted is refused once there is no prior row: its backup ref then has no
    // earlier record to come from.
    EXPECT_FALSE(preservation::marker_write_preserves_prior_row(std::nullopt, row)) << "no prior row, no backup ref";
    // The counterpart without a backup ref: a row holding nothing but a no-op commit may be the
    // first one written.
    common::PreservationEvidence bare;
    bare.noop_commit = std::string(40, '2');
    EXPECT_TRUE(preservation::marker_write_preserves_prior_row(std::nullopt, bare));
}

}  // namespace journal_reducers_test
