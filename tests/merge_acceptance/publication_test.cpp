// Candidate semantics, finalization actions and publication prefixes of a version 1 merge.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/marker.hpp"
#include "support/merge_record_fixture.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/acceptance/publication.hpp"

namespace {

namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace pub = merge::acceptance::publication;
using merge::acceptance::digest;
using merge::model::v1::acceptance::MemberAcceptanceV1;
using merge::model::v1::journal::RecoveryOriginStateV1;
using pub::Prefix;
using qov_core::ErrorCode;
using qov_core::artifact::MarkerArtifact;
namespace lifecycle = merge::model::lifecycle;

// The whole text is shared by the candidate checks and by accepted_result, so neither tells the
// caller which comparison failed. It contains the fixture's merge id and therefore depends on it.
const std::string integrity =
    "merge record 'mrg_01' candidate integrity check failed: candidate bytes or digest do not match accepted "
    "workspace";

// Re-renders the candidate's marker after a change, keeping its digest consistent.
void change_marker(fx::MergeFixture& f, const std::function<void(MarkerArtifact&)>& change) {
    // A reference into the fixture, so the assignments below change the record itself. The record
    // must still have both its publication and its candidate when this is called.
    auto& candidate = *f.record.publication->candidate;
    MarkerArtifact marker = *MarkerArtifact::from_yaml(candidate.marker_yaml);
    change(marker);
    auto text = marker.to_yaml();
    // In a helper that returns void, a failed ASSERT leaves only the helper. The calling test goes
    // on with the marker unchanged, but is still reported as failed.
    ASSERT_TRUE(text.has_value()) << text.error().message;
    candidate.marker_yaml = *text;
    // Without this the edited marker would be refused for its stale digest, and the case would
    // prove nothing about the field it changed.
    candidate.marker_sha256 = digest(candidate.marker_yaml);
}

// The root publication's evidence commit recorded, as the engine records it.
void commit_evidence(fx::MergeFixture& f) {
    // Leaves root_merge_commit alone, because whether it must be set at this point depends on the
    // root being selected. Callers that need it set it themselves.
    auto& progress = *f.record.publication;
    progress.composition_commit = std::string(40, 'e');
    progress.composition_tree = std::string(40, 'd');
    // The lock's digest is recorded under its path as part of the evidence. It is read from the
    // progress block, so a case that removes that digest cannot call this helper afterwards.
    progress.candidate_hashes.push_back({"qov.conf/qov.lock.yml", *progress.candidate_lock_sha256});
}

// The accepting side of the check, run on unedited builder output. Without it the refusal table
// below could pass with a validator that refuses everything.
TEST(CandidateSemantics, AcceptsWhatTheCandidateBuilderProduced) {
    for (bool with_root : {false, true}) {
        SCOPED_TRACE(with_root ? "with_root" : "members_only");
        fx::MergeFixture f = fx::candidate_record(with_root);
        EXPECT_TRUE(pub::validate_candidate_semantics_for_v1(f.record).has_value());
        if (with_root) {
            // With the root selected, the evidence commit and the root's merge commit belong
            // together. The table below shows both halves being refused: the merge commit before
            // the evidence, and the evidence without the merge commit.
            commit_evidence(f);
            f.record.publication->root_merge_commit = fx::root_result;
            auto valid = pub::validate_candidate_semantics_for_v1(f.record);
            EXPECT_TRUE(valid.has_value()) << valid.error().message;
        }
        // The integrity block may be missing altogether. In the second round this is checked on a
        // record whose evidence is already committed, so both stages are covered.
        f.record.publication->candidate->conf_integrity.reset();
        EXPECT_TRUE(pub::validate_candidate_semantics_for_v1(f.record).has_value());
    }
}

// Each row spoils one aspect of a valid candidate. Where a digest covers the edited text, the row
// updates that digest too, except where the mismatch itself is the point, so the deeper comparison
// is the one exercised.
TEST(CandidateSemantics, EveryMismatchIsTheOneIntegrityRefusal) {
    struct Case {
        std::string name;
        bool with_root;
        std::function<void(fx::MergeFixture&)> change;
    };
    // The reference return type has to be written out. A deduced one would give back a copy, and
    // the edits made through it would never reach the record.
    const auto candidate = [](fx::MergeFixture& f) -> merge::model::common::PublicationCandidate& {
        return *f.record.publication->candidate;
    };
    const std::vector<Case> cases = {
        {"no_candidate", false, [](auto& f) { f.record.publication->candidate.reset(); }},
        {"no_publication", false, [](auto& f) { f.record.publication.reset(); }},
        {"lock_digest_missing", false, [](auto& f) { f.record.publication->candidate_lock_sha256.reset(); }},
        {"lock_digest_upper_case", false,
         [](auto& f) {
             // Only the letter case changes, so the digest is still the same number, yet it is
             // refused: digests are compared as exact text.
             for (char& c : *f.record.publication->candidate_lock_sha256) c = static_cast<char>(std::toupper(c));
         }},
        {"marker_path_of_other_id", false,
         [](auto& f) { f.record.publication->candidate_marker_path = "qov.conf/markers/other.yaml"; }},
        {"root_merge_commit_before_evidence", true,
         [](auto& f) { f.record.publication->root_merge_commit = fx::root_result; }},
        {"root_merge_commit_missing_after_evidence", true, [](auto& f) { commit_evidence(f); }},
        {"root_merge_commit_differs", true,
         [](auto& f) {
             // The evidence is committed and the field is set, so the stage is right and only the
             // value is wrong: the root's commit from before the merge in place of its result.
             commit_evidence(f);
             f.record.publication->root_merge_commit = fx::root_before;
         }},
        {"root_merge_commit_without_root", false,
         [](auto& f) {
             // Here the stage is right but no root was selected, so there is no root merge for the
             // field to name, and its mere presence is refused.
             commit_evidence(f);
             f.record.publication->root_merge_commit = fx::root_result;
         }},
        {"baseline_lock_not_the_operation_baseline", false,
         [](auto& f) { f.record.baseline.lock_sha256 = digest("other"); }},
        {"boundary_digest", false, [=](auto& f) { candidate(f).boundary_sha256 = digest("x"); }},
        {"baseline_boundary_digest", false, [=](auto& f) { candidate(f).baseline_boundary_sha256 = digest("x"); }},
        {"marker_digest", false, [=](auto& f) { candidate(f).marker_sha256 = digest("x"); }},
        {"accepted_missing", false, [](auto& f) { f.record.accepted_workspace.reset(); }},
        {"root_branch_differs", false, [=](auto& f) { candidate(f).root_branch = "dev"; }},
        {"marker_unreadable", false,
         [=](auto& f) {
             // An opened bracket that is never closed is not valid YAML. The digest is made to
             // match the broken text so that parsing, not hashing, is what fails.
             candidate(f).marker_yaml = "schema: [";
             candidate(f).marker_sha256 = digest("schema: [");
         }},
        {"conf_integrity_text", false, [=](auto& f) { candidate(f).conf_integrity->yaml += "#"; }},
        {"lock_not_the_accepted_lock", false,
         [=](auto& f) {
             // One extra newline keeps the YAML meaning but changes the bytes, which shows that
             // the lock is compared as text. The digest follows the new text, and the optional
             // integrity block is dropped so that it cannot be the reason for the refusal.
             candidate(f).lock_yaml += "\n";
             f.record.publication->candidate_lock_sha256 = digest(candidate(f).lock_yaml);
             candidate(f).conf_integrity.reset();
         }},
        {"marker_of_other_id", false, [](auto& f) { change_marker(f, [](auto& m) { m.qov_commit_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c"; }); }},
        {"marker_actor", false, [](auto& f) { change_marker(f, [](auto& m) { m.created_by.actor_id = "usr_1"; }); }},
        {"marker_created_at", false, [](auto& f) { change_marker(f, [](auto& m) { m.created_at = "1"; }); }},
        {"marker_origin_hash", false,
         [](auto& f) { change_marker(f, [](auto& m) { m.origin_url_hash = "sha256:" + std::string(64, 'a'); }); }},
        {"marker_before_commit", false,
         [](auto& f) { change_marker(f, [](auto& m) { m.root.before_commit = fx::root_result; }); }},
        {"marker_without_branch", false, [](auto& f) { change_marker(f, [](auto& m) { m.root.branch.reset(); }); }},
        {"marker_committed_targets", false,
         [](auto& f) { change_marker(f, [](auto& m) { m.committed_targets = {"@root"}; }); }},
        {"marker_members", false, [](auto& f) { change_marker(f, [](auto& m) { m.members.erase("mem_lib"); }); }},
        {"marker_merge_source", false, [](auto& f) { change_marker(f, [](auto& m) { m.merge->source_ref = "x"; }); }},
        {"audit_no_longer_selected", false,
         [](auto& f) { f.record.accepted_workspace->member_audit.at("mem_app").value = MemberAcceptanceV1::Absent{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row is essential here, since several edits remove whole blocks
        // that later rows dereference.
        fx::MergeFixture f = fx::candidate_record(c.with_root);
        c.change(f);
        auto valid = pub::validate_candidate_semantics_for_v1(f.record);
        ASSERT_FALSE(valid.has_value());
        EXPECT_EQ(valid.error().code, ErrorCode::CandidateIntegrityMismatch);
        EXPECT_EQ(valid.error().message, integrity);
        // No member id is attached, even when the spoiled part belongs to one member, as in
        // audit_no_longer_selected.
        EXPECT_FALSE(valid.error().member_id.has_value());
    }
}

// Covers two helpers directly, because the validator reports their failures with the same text as
// the others and cannot show which of them refused.
TEST(CandidateSemantics, AcceptedResultAndMarkerMergeExactness) {
    const fx::MergeFixture f = fx::candidate_record(true);
    EXPECT_EQ(*pub::accepted_result(f.record, "@root"), fx::root_result);
    EXPECT_EQ(*pub::accepted_result(f.record, "mem_app"), fx::app_result);
    EXPECT_EQ(pub::accepted_result(f.record, "mem_lib").error().message, integrity);  // unselected_present
    // An id the record does not know gets the same refusal as mem_lib, which is known but was not
    // selected.
    EXPECT_EQ(pub::accepted_result(f.record, "mem_zzz").error().message, integrity);
    const fx::MergeFixture members_only = fx::candidate_record(false);
    // Asking for the root is an error, not an empty answer, when only members were selected.
    EXPECT_FALSE(pub::accepted_result(members_only.record, "@root").has_value());

    const MarkerArtifact marker = *MarkerArtifact::from_yaml(f.record.publication->candidate->marker_yaml);
    // Establishes that the unedited marker matches, so each false below is owed to its one edit.
    EXPECT_TRUE(pub::marker_merge_is_exact(f.record, marker));
    // The comparison is strict in both directions: missing parts and surplus ones are refused.
    // Order counts as well. The record lists mem_app before "@root", so the same two ids the other
    // way round are no match.
    const std::vector<std::pair<std::string, std::function<void(MarkerArtifact&)>>> cases = {
        {"no_section", [](auto& m) { m.merge.reset(); }},
        {"operation_id", [](auto& m) { m.merge->operation_id = "op_other"; }},
        {"selected_order", [](auto& m) { m.merge->selected_targets = {"@root", "mem_app"}; }},
        {"extra_participant", [](auto& m) { m.merge->participants.emplace("mem_lib", m.merge->participants.at("mem_app")); }},
        {"root_kind", [](auto& m) { m.merge->participants.at("@root").target_kind = qov_core::artifact::MarkerMergeTargetKind::Member; }},
        {"resulting_commit", [](auto& m) { m.merge->participants.at("mem_app").resulting_commit = fx::app_before; }},
        {"source_commit", [](auto& m) { m.merge->participants.at("mem_app").source_commit = fx::app_before; }},
        {"root_merge_commit_missing", [](auto& m) { m.merge->root_merge_commit.reset(); }},
        {"root_merge_commit_differs", [](auto& m) { m.merge->root_merge_commit = fx::root_before; }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        // Each change works on its own copy of the parsed marker. No rendering or digest is
        // involved, because the helper takes the marker object and not the candidate's text.
        MarkerArtifact changed = marker;
        change(changed);
        EXPECT_FALSE(pub::marker_merge_is_exact(f.record, changed));
    }
}

// Runs both rules on the same participant, so that the places where they part are visible side by
// side.
TEST(PublicationRequired, V1AndLegacyRules) {
    using S = lifecycle::ParticipantState;
    struct Case {
        std::string name;
        S state;
        std::optional<std::string> result;
        bool v1;
        bool legacy;
    };
    // Equal to the participant's commit from before the merge, so a result with this value means
    // the branch did not move.
    const std::string before = fx::app_before;
    // The version 1 rule needs a result that is present and differs from the commit before. The
    // legacy rule takes a missing result as movement for Merged and Continued. So Merged without a
    // result gives false and true, while Merged with the unchanged commit gives false under both.
    const std::vector<Case> cases = {
        {"merged_moved", S::Merged, fx::app_result, true, true},
        {"merged_unmoved", S::Merged, before, false, false},
        {"merged_without_result", S::Merged, std::nullopt, false, true},
        {"continued_without_result", S::Continued, std::nullopt, false, true},
        {"up_to_date_without_result", S::UpToDate, std::nullopt, false, false},
        // The version 1 rule looks at every state; the legacy one only at the three that move.
        {"failed_moved", S::Failed, fx::app_result, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx::MergeFixture f = fx::merge_record(false);
        auto& p = f.record.participants.at("mem_app");
        p.state = c.state;
        p.resulting_commit = c.result;
        // The version 1 rule reads the whole record, the legacy one only its participants, so the
        // same edit feeds both calls.
        EXPECT_EQ(pub::publication_required_for_v1(f.record), c.v1);
        EXPECT_EQ(merge::acceptance::workspace::publication_required(f.record.participants), c.legacy);
    }
}

// The next action follows from the operation state, the publication step and which pieces already
// exist, so an interrupted finalization can be picked up from the record alone.
TEST(FinalizationNextAction, FollowsStateAndStep) {
    using Step = lifecycle::PublicationStep;
    using State = lifecycle::OperationState;
    struct Case {
        std::string name;
        State state;
        std::optional<RecoveryOriginStateV1> origin;
        std::optional<Step> step;  // absent: no publication block
        bool candidate;
        bool composition;
        std::string action;  // empty: refused
    };
    // Some steps give different actions depending on what is already stored. PreparingCandidate
    // asks for the candidate until there is one, then moves on to the evidence; CommittingEvidence
    // moves on to publishing once a composition commit is recorded; Complete is verified when
    // there is a candidate and otherwise ends without publication.
    const std::vector<Case> cases = {
        {"completed", State::Completed, {}, Step::Complete, false, false, "archive_completed"},
        {"no_publication", State::Finalizing, {}, std::nullopt, false, false, "validate_results"},
        {"not_started", State::Finalizing, {}, Step::NotStarted, false, false, "validate_results"},
        {"validating", State::Finalizing, {}, Step::ValidatingResults, false, false, "validate_results"},
        {"preparing", State::Finalizing, {}, Step::PreparingCandidate, false, false, "prepare_candidate"},
        {"prepared", State::Finalizing, {}, Step::PreparingCandidate, true, false, "create_or_adopt_evidence"},
        {"committing", State::Finalizing, {}, Step::CommittingEvidence, true, false, "create_or_adopt_evidence"},
        {"committed", State::Finalizing, {}, Step::CommittingEvidence, true, true, "publish_candidate"},
        {"publishing", State::Finalizing, {}, Step::PublishingCandidate, true, true, "publish_candidate"},
        {"verifying", State::Finalizing, {}, Step::VerifyingPublication, true, true, "verify_publication"},
        {"complete_with_candidate", State::Finalizing, {}, Step::Complete, true, true, "verify_publication"},
        {"complete_without_candidate", State::Finalizing, {}, Step::Complete, false, false, "complete_no_publication"},
        {"recovery_from_finalizing", State::RecoveryRequired, RecoveryOriginStateV1::Finalizing,
         Step::PreparingCandidate, true, false, "create_or_adopt_evidence"},
        {"recovery_from_executing", State::RecoveryRequired, RecoveryOriginStateV1::Executing, Step::NotStarted,
         false, false, ""},
        {"recovery_without_context", State::RecoveryRequired, std::nullopt, Step::NotStarted, false, false, ""},
        {"executing", State::Executing, {}, std::nullopt, false, false, ""},
        {"aborted", State::Aborted, {}, std::nullopt, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx::MergeFixture f = fx::merge_record(false);
        f.record.state = c.state;
        // RecoveryRequired is accepted only when the recorded origin is Finalizing. A record that
        // came from Executing, or one with no context, is refused like any other state that is not
        // ready.
        if (c.origin) f.record.recovery_context = merge::model::v1::journal::RecoveryContextV1{*c.origin};
        // Cleared first so that a row without a step really has no publication block, whatever the
        // fixture came with.
        f.record.publication.reset();
        if (c.step) {
            f.record.publication.emplace();
            f.record.publication->step = *c.step;
            // A default-constructed candidate is enough, because the choice of action depends on
            // its presence and not on its contents.
            if (c.candidate) f.record.publication->candidate.emplace();
            if (c.composition) f.record.publication->composition_commit = std::string(40, 'e');
        }
        auto action = pub::finalization_next_action_for_v1(f.record);
        // The refusal has one code and one text for all states, so a caller cannot tell from it
        // whether the merge is still executing or was aborted.
        if (c.action.empty()) {
            ASSERT_FALSE(action.has_value());
            EXPECT_EQ(action.error().code, ErrorCode::MergeRecoveryRequired);
            EXPECT_EQ(action.error().message, "merge 'mrg_01' is not ready for finalization");
        } else {
            ASSERT_TRUE(action.has_value()) << action.error().message;
            EXPECT_EQ(*action, c.action);
        }
    }
}

// Digests of a publication whose lock, marker and boundary all change.
struct Live {
    // The field order matters: live_of fills them by position, and since all five are strings, a
    // swapped pair would compile and quietly mislabel the digests.
    std::string baseline_lock, candidate_lock, marker, baseline_boundary, boundary;
};

// The baseline lock is hashed here from its text, while the other four digests are taken as
// stored. The candidate and its lock digest must both be present.
Live live_of(const fx::MergeFixture& f) {
    const auto& c = *f.record.publication->candidate;
    return {digest(c.baseline_lock_yaml), *f.record.publication->candidate_lock_sha256, c.marker_sha256,
            c.baseline_boundary_sha256, c.boundary_sha256};
}

// Files are published in a fixed order, marker, then lock, then boundary, and the classifier tells
// from the live digests how far that has come.
TEST(CandidatePublicationPrefix, ClassifiesTheLiveFiles) {
    const fx::MergeFixture f = fx::candidate_record(false);
    const Live l = live_of(f);
    const std::string other = digest("other");
    // An unset prefix is an ordinary answer, meaning that the files fit no stage of this
    // publication. It is different from the error returned when the record lacks the blocks needed
    // to compare.
    struct Case {
        std::string name;
        pub::CandidatePublicationObservation observed;
        std::optional<Prefix> prefix;
    };
    // The first four rows add one published file at a time: with the new marker and lock but the
    // old boundary, the stage is Lock. The others fit no stage, for instance a new lock without
    // its marker, which the publication order cannot produce.
    const std::vector<Case> cases = {
        {"baseline", {l.baseline_lock, std::nullopt, l.baseline_boundary}, Prefix::Baseline},
        {"marker", {l.baseline_lock, l.marker, l.baseline_boundary}, Prefix::Marker},
        {"lock", {l.candidate_lock, l.marker, l.baseline_boundary}, Prefix::Lock},
        {"boundary", {l.candidate_lock, l.marker, l.boundary}, Prefix::Boundary},
        {"lock_matches_neither", {other, l.marker, l.boundary}, std::nullopt},
        {"lock_missing", {std::nullopt, std::nullopt, l.baseline_boundary}, std::nullopt},
        {"foreign_marker", {l.baseline_lock, other, l.baseline_boundary}, std::nullopt},
        {"boundary_missing_with_text", {l.baseline_lock, std::nullopt, std::nullopt}, std::nullopt},
        {"candidate_lock_without_marker", {l.candidate_lock, std::nullopt, l.boundary}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto prefix = pub::classify_candidate_publication_for_v1(f.record, c.observed);
        // Two layers are checked: first that classification ran at all, then the optional it
        // returned.
        ASSERT_TRUE(prefix.has_value()) << prefix.error().message;
        EXPECT_EQ(*prefix, c.prefix);
    }

    // A missing boundary file is the baseline boundary exactly when that text was empty.
    fx::MergeFixture empty_boundary = fx::candidate_record(false);
    auto& candidate = *empty_boundary.record.publication->candidate;
    // Text and digest are emptied together to stay consistent. The same observation with no
    // boundary file was unclassified above, where the baseline text was not empty.
    candidate.baseline_boundary_text.clear();
    candidate.baseline_boundary_sha256 = digest("");
    EXPECT_EQ(*pub::classify_candidate_publication_for_v1(empty_boundary.record,
                                                          {l.baseline_lock, std::nullopt, std::nullopt}),
              Prefix::Baseline);

    // Changing neither lock nor boundary: the finished publication still reads as the marker.
    fx::MergeFixture marker_only = fx::candidate_record(false);
    // With the candidate digests set to the baseline ones, the observation after the marker is
    // written fits Marker, Lock and Boundary alike, and the earliest of these is reported.
    auto& progress = *marker_only.record.publication;
    progress.candidate_lock_sha256 = digest(progress.candidate->baseline_lock_yaml);
    progress.candidate->boundary_sha256 = progress.candidate->baseline_boundary_sha256;
    EXPECT_EQ(*pub::classify_candidate_publication_for_v1(marker_only.record, {l.baseline_lock, l.marker, l.baseline_boundary}),
              Prefix::Marker);
    // The verifying steps normally demand Boundary. Here Marker has to be allowed as well, or a
    // publication that changes only the marker could never be seen as finished. Setting the step
    // through the reference alters the record that the view is then taken from.
    for (auto step : {lifecycle::PublicationStep::VerifyingPublication, lifecycle::PublicationStep::Complete}) {
        progress.step = step;
        EXPECT_TRUE(*pub::publication_prefix_allowed_view(pub::PublicationView::of(marker_only.record), Prefix::Marker));
    }
}

// Tries all four prefixes at each of the seven steps, so the combinations that must be rejected
// are checked as firmly as the permitted ones.
TEST(CandidatePublicationPrefix, AllowedPrefixesByStep) {
    using Step = lifecycle::PublicationStep;
    const std::vector<Prefix> all = {Prefix::Baseline, Prefix::Marker, Prefix::Lock, Prefix::Boundary};
    struct Case {
        Step step;
        std::vector<Prefix> allowed;
    };
    // Before publishing no file may have changed, and afterwards all of them must have. Only
    // during PublishingCandidate is any stage acceptable, since an interruption can leave the
    // files between two writes. The fixture changes lock and boundary, so the marker-only
    // exception does not apply.
    const std::vector<Case> cases = {
        {Step::NotStarted, {Prefix::Baseline}},
        {Step::ValidatingResults, {Prefix::Baseline}},
        {Step::PreparingCandidate, {Prefix::Baseline}},
        {Step::CommittingEvidence, {Prefix::Baseline}},
        {Step::PublishingCandidate, all},
        {Step::VerifyingPublication, {Prefix::Boundary}},
        {Step::Complete, {Prefix::Boundary}},
    };
    for (const auto& c : cases) {
        fx::MergeFixture f = fx::candidate_record(false);
        f.record.publication->step = c.step;
        for (Prefix prefix : all) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.step)) + "/" + std::to_string(static_cast<int>(prefix)));
            auto allowed = pub::publication_prefix_allowed_view(pub::PublicationView::of(f.record), prefix);
            ASSERT_TRUE(allowed.has_value());
            // A disallowed prefix is a successful call that answers false, so the outer result is
            // checked first and the answer compared with the table.
            EXPECT_EQ(*allowed, std::find(c.allowed.begin(), c.allowed.end(), prefix) != c.allowed.end());
        }
    }
}

// Removes the blocks from the inside out, first the candidate and then the whole progress, to show
// that each absence has its own message.
TEST(CandidatePublicationPrefix, RefusesWithoutThePublicationBlocks) {
    fx::MergeFixture f = fx::candidate_record(false);
    f.record.publication->candidate.reset();
    // The observation is left empty because the missing candidate is reported whatever the live
    // files look like.
    auto no_candidate = pub::classify_candidate_publication_for_v1(f.record, {});
    ASSERT_FALSE(no_candidate.has_value());
    EXPECT_EQ(no_candidate.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(no_candidate.error().message, "publication candidate is missing");
    // Only the marker question at the verifying steps needs the candidate.
    f.record.publication->step = lifecycle::PublicationStep::Complete;
    // Whether Marker is enough at this step depends on the candidate's lock and boundary being
    // unchanged, so the question cannot be answered without the candidate.
    EXPECT_EQ(pub::publication_prefix_allowed_view(pub::PublicationView::of(f.record), Prefix::Marker).error().message,
              "publication candidate is missing");
    // Boundary is permitted at this step without looking at the candidate, so the same incomplete
    // record still gives an answer.
    EXPECT_TRUE(*pub::publication_prefix_allowed_view(pub::PublicationView::of(f.record), Prefix::Boundary));

    f.record.publication.reset();
    // A view can be taken of a record that has no publication; it is the question put to the view
    // that fails. Both functions must give the same code and text, so their errors share one set
    // of checks.
    for (auto result : {pub::classify_candidate_publication_for_v1(f.record, {}).error(),
                        pub::publication_prefix_allowed_view(pub::PublicationView::of(f.record), Prefix::Baseline).error()}) {
        EXPECT_EQ(result.code, ErrorCode::MergeRecordUnreadable);
        EXPECT_EQ(result.message, "publication progress is missing");
    }
}

}  // namespace
