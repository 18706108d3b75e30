// The root publication observed step by step on a live root, with the record moved on by hand the
// way the publication reducer moves it: whether a publication is needed, the candidate frozen from
// the live root, the evidence commit to make or to adopt, each candidate file in its order, and the
// verification. A root the user changed meanwhile is an ambiguity, never an action.

#include "finalization_support.hpp"

#include <gmock/gmock.h>

#include "workspace/discovery.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "workspace_ops/merge/integrity.hpp"

namespace merge_finalization_test {
namespace {

namespace pub = fin::publication;
namespace candidate_build = merge::acceptance::v1_candidate;
using Step = lifecycle::PublicationStep;
using Action = a::PublicationPhysicalAction;

// The record and the root move separately here. A test sets the journalled step by editing a
// record, and changes the root's files or commits itself, so it can pair any step with any state
// of the root and look at the one fact that comes out.
class Publication : public FinalizationTest {
  protected:
    void SetUp() override {
        // One member moves and one does not. That makes the candidate's lock differ from its
        // baseline, and lets a test reach the opposite decision by selecting mem_up alone.
        workspace({{"ff", SourceShape::FastForward}, {"up", SourceShape::UpToDate}});
        // base_ stays as the in-memory copy of what is written here. candidate() and
        // commit_evidence() read this copy, not the disk, so they still describe this candidate
        // after a test writes another record.
        base_ = ws().with_candidate(settled(ws().record()));
        write(base_);
    }

    // The edit sets up a journal state that the reducer would otherwise have to reach through all
    // the earlier steps.
    qov_core::Result<r::ExactObservationFact> observe_at(const std::function<void(Record&)>& edit) const {
        return observe(edited(edit), K::Publication);
    }
    // The action a not-started fact authorises.
    static std::optional<Action> action_of(const r::ExactObservationFact& fact) {
        // The action sits two variants deep. A fact of another kind, or a not-started one that is
        // not about the publication, gives nullopt, so a comparison with an expected action fails
        // cleanly instead of reading through a null pointer.
        const auto* not_started = std::get_if<r::NotStartedObservation>(&fact.value);
        if (not_started == nullptr) return std::nullopt;
        const auto* publication = std::get_if<r::NotStartedObservation::Publication>(&not_started->value);
        if (publication == nullptr) return std::nullopt;
        return publication->authority.payload();
    }

    // Precondition: base_ must still hold both its publication and its candidate, as neither
    // optional is checked. A test that needs a record without a candidate therefore resets it in a
    // copy.
    const merge::model::common::PublicationCandidate& candidate() const { return *base_.publication->candidate; }
    fs::path exclude() const { return qov_core::workspace::workspace_exclude_path(root()); }

    // This overload hides the inherited one of the same name, hence the qualified call. The
    // evidence is made from base_ as it stands, so a test that alters the candidate must do so
    // before calling it.
    git::GitScopedCommitResult commit_evidence() const { return FinalizationTest::commit_evidence(base_); }

    Record base_;
};

TEST_F(Publication, TheDecisionFollowsWhetherAnyParticipantMoved) {
    struct Case {
        std::string name;
        std::vector<std::string> selected;
        bool required;
    };
    // With no selection the record includes the member ff, which moves, so a publication is
    // required. With mem_up alone nothing has moved, and the answer is a valid decision of false,
    // not an error or a missing fact.
    for (const auto& c : {Case{"a member fast-forwarded", {}, true}, Case{"every member up to date", {"mem_up"}, false}}) {
        SCOPED_TRACE(c.name);
        write(accepted(settled(ws().record(c.selected))));
        const auto decided = observe(K::Publication);
        ASSERT_TRUE(decided.has_value()) << decided.error().debug();
        const auto* decision = publication_fact<r::PublicationFact::Decision>(*decided);
        ASSERT_NE(decision, nullptr);
        // The answer is checked twice, as the payload and as the word the token is bound to: true
        // goes with "required" and false with "none". A token whose two halves disagree would fail
        // one of the checks.
        EXPECT_EQ(decision->token.payload(), c.required);
        EXPECT_TRUE(decision->token.matches(stored(), "@publication", "classify_publication", c.required ? "required" : "none"));

        // A progress block of an older writer first validates the results, then decides the same.
        const auto begins = observe_at([](Record& r) { r.publication.emplace(); });
        ASSERT_TRUE(begins.has_value()) << begins.error().debug();
        EXPECT_NE(publication_fact<r::PublicationFact::ValidationBegins>(*begins), nullptr);
        // The emplaced block alone only led to the start of validation. It takes the step
        // ValidatingResults as well to get the decision, and it then arrives as MigratedResults
        // instead of Decision, with the same boolean.
        const auto migrated = observe_at([](Record& r) {
            r.publication.emplace();
            r.publication->step = Step::ValidatingResults;
        });
        ASSERT_TRUE(migrated.has_value()) << migrated.error().debug();
        const auto* results = publication_fact<r::PublicationFact::MigratedResults>(*migrated);
        ASSERT_NE(results, nullptr);
        EXPECT_EQ(results->token.payload(), c.required);
    }
}

TEST_F(Publication, WithoutACandidateVerificationRepeatsThePreEvidenceChecks) {
    // Every member up to date: no publication was needed, and none was prepared.
    write(accepted(settled(ws().record({"mem_up"}))));
    // Each call starts a new progress block holding just the step, so no candidate and no evidence
    // is recorded that the verification could compare with the root.
    const auto at = [&](Step step) {
        return observe_at([step](Record& r) {
            r.publication.emplace();
            r.publication->step = step;
        });
    };
    // Both steps are first observed on the untouched root. This shows that the ambiguity further
    // down comes from the edited lock and not from the missing candidate.
    const auto verified = at(Step::VerifyingPublication);
    ASSERT_TRUE(verified.has_value()) << verified.error().debug();
    EXPECT_NE(publication_fact<r::PublicationFact::Verified>(*verified), nullptr);
    const auto complete = at(Step::Complete);
    ASSERT_TRUE(complete.has_value()) << complete.error().debug();
    EXPECT_NE(publication_fact<r::PublicationFact::OperationComplete>(*complete), nullptr);

    // Only a YAML comment is added, so the lock still parses to the same data. It must be refused
    // all the same: what counts is the text of the file, not its meaning.
    qov_test::write_file(conf() / "qov.lock.yml", qov_test::read_file(conf() / "qov.lock.yml") + "# edited\n");
    for (const auto step : {Step::VerifyingPublication, Step::Complete}) {
        const auto seen = at(step);
        // An ambiguity is a successful observation with its own kind of fact. The result has a
        // value, and a caller that looks only for errors would miss it.
        ASSERT_TRUE(seen.has_value()) << seen.error().debug();
        EXPECT_TRUE(ambiguous(*seen));
    }
}

TEST_F(Publication, TheCandidateIsFrozenFromTheLiveRootWithAFreshMarkerId) {
    // Observes the step with a context of the caller's choice, which the fixture's helper does not
    // offer. It throws where other tests assert, because a gtest ASSERT cannot be used in a
    // function that returns a value.
    const auto prepare = [&](const qov_core::operation::OperationContext& with) {
        // Only the candidate is dropped and the progress block stays. That combination is what
        // asks for a candidate to be prepared.
        const auto at = edited([](Record& r) { r.publication->candidate.reset(); });
        auto bound = fin::observe_finalization(services_, with, at, request(at, Q::ResumeStart, a::ObservationKind::of(K::Publication)));
        if (!bound) throw std::logic_error(bound.error().message);
        const auto* prepared = publication_fact<r::PublicationFact::Candidate>(bound->fact());
        if (prepared == nullptr) throw std::logic_error("no candidate prepared");
        return prepared->token.payload();
    };
    const auto first = prepare(context());
    EXPECT_EQ(first.candidate.actor_id, "unknown");
    EXPECT_EQ(first.marker_path, candidate_build::candidate_marker_path(first.candidate.marker_id));
    // The baselines are the exact texts found on the root at this moment. The root has not been
    // published to yet, so reading the files again here must give the same bytes.
    EXPECT_EQ(first.candidate.baseline_boundary_text, qov_test::read_file(exclude()));
    EXPECT_EQ(first.candidate.baseline_lock_yaml, qov_test::read_file(conf() / "qov.lock.yml"));

    // Everything but the marker id (and what embeds it) is what the engine's builder makes of the
    // same live inputs.
    candidate_build::CandidateInputs inputs;
    // The id is taken over because it is new for each preparation. Without this the two candidates
    // would differ in the id and in everything that embeds it.
    inputs.marker_id = first.candidate.marker_id;
    inputs.actor_id = "unknown";
    inputs.root_head = services_.git->head(root()).value();
    inputs.baseline_boundary_text = first.candidate.baseline_boundary_text;
    // The boundary text is an input of the builder, not something it works out, so the comparison
    // below covers how it is carried into the candidate and not how it was derived.
    inputs.boundary_text = first.candidate.boundary_text;
    const fs::path marker = conf() / "markers" / "conf-integrity.yml";
    // The integrity marker may not exist on the root. The input then stays empty, which tells the
    // builder that there was no earlier file, as opposed to an empty one.
    if (fs::exists(marker)) inputs.conf_integrity_baseline = qov_test::read_file(marker);
    // The builder gets a copy without the old candidate, so nothing of the one made in SetUp can
    // leak into the result, and base_ keeps its own.
    Record accepted_only = base_;
    accepted_only.publication->candidate.reset();
    const auto rebuilt = candidate_build::build_v1_candidate(accepted_only, inputs).value();
    EXPECT_EQ(first.candidate, rebuilt.candidate);
    EXPECT_EQ(first.lock_sha256, rebuilt.lock_sha256);

    auto attributed = context();
    attributed.attribution.emplace();
    attributed.attribution->actor = qov_core::model::OperationActor{"act_tester", std::nullopt, std::nullopt, std::nullopt};
    // The same record is prepared a second time with only the actor added. The id must still
    // change, since the marker's path is derived from it and two preparations must not share a
    // file.
    const auto second = prepare(attributed);
    EXPECT_EQ(second.candidate.actor_id, "act_tester");
    EXPECT_NE(second.candidate.marker_id, first.candidate.marker_id);

    // A root that is no longer the accepted input gets no candidate.
    qov_test::write_file(conf() / "qov.lock.yml", first.candidate.baseline_lock_yaml + "# edited\n");
    const auto moved = observe_at([](Record& r) { r.publication->candidate.reset(); });
    ASSERT_TRUE(moved.has_value()) << moved.error().debug();
    EXPECT_TRUE(ambiguous(*moved));
}

// The order of this test matters. The changes to the root build on each other, from the evidence
// commit over the file writes to the staging, while the record is edited anew for each
// observation. The damage at the end comes last because the moved HEAD is not put back.
TEST_F(Publication, EachStepAnswersTheOneFactOrActionThatMovesItOn) {
    const auto at_step = [&](Step step, const std::function<void(Record&)>& more = nullptr) {
        return observe_at([&](Record& r) {
            r.publication->step = step;
            if (more) more(r);
        });
    };
    // Asks a second reader about the same record and root. It must say exact wherever the
    // observation finds a fact or an action, and not exact wherever it finds an ambiguity. Taking
    // the value means that an error cannot pass for a false answer.
    const auto expect_exact_origin = [&](const std::function<void(Record&)>& edit, bool exact) {
        EXPECT_EQ(pub::recovery_origin_is_exact(services_, edited(edit)).value(), exact);
    };

    const auto intent = at_step(Step::PreparingCandidate);
    ASSERT_TRUE(intent.has_value()) << intent.error().debug();
    EXPECT_NE(publication_fact<r::PublicationFact::EvidenceIntent>(*intent), nullptr);

    // CommittingEvidence has three answers in this test, told apart by the root and the record: no
    // commit yet asks for the commit, a commit not in the record is reported as a result, and a
    // recorded one leads on to the publication intent.
    const auto commit = at_step(Step::CommittingEvidence);
    ASSERT_TRUE(commit.has_value()) << commit.error().debug();
    EXPECT_EQ(action_of(*commit), Action::EvidenceCommit);
    expect_exact_origin([](Record& r) { r.publication->step = Step::CommittingEvidence; }, true);

    // Made but not journalled: the evidence is adopted, not committed again.
    const auto evidence = commit_evidence();
    // The edit is the same as for the observation before. Only the new commit on the root changes
    // the answer from an action to a result.
    const auto adopted = at_step(Step::CommittingEvidence);
    ASSERT_TRUE(adopted.has_value()) << adopted.error().debug();
    const auto* result = publication_fact<r::PublicationFact::EvidenceResult>(*adopted);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->token.payload(), pub::evidence_payload(base_, evidence));
    EXPECT_EQ(result->token.payload().composition_commit, evidence.commit);
    EXPECT_FALSE(result->token.payload().root_merge_commit);
    // There is one digest for each candidate file. A shorter list would leave a file that later
    // checks could not compare.
    EXPECT_EQ(result->token.payload().candidate_hashes.size(), candidate_build::candidate_files(base_).value().size());

    const auto recorded = [&](Step step) {
        // The step is captured by value because it is a parameter of the outer lambda and is gone
        // once the edit has been returned. The evidence belongs to the test body and outlives
        // every use, so a reference is enough.
        return [&, step](Record& r) {
            r.publication->step = step;
            record_evidence(r, evidence);
        };
    };
    const auto begin = observe_at(recorded(Step::CommittingEvidence));
    ASSERT_TRUE(begin.has_value()) << begin.error().debug();
    EXPECT_NE(publication_fact<r::PublicationFact::PublicationIntent>(*begin), nullptr);
    expect_exact_origin(recorded(Step::CommittingEvidence), true);

    // The files in their order; the lock changed (a member moved), and so did the boundary.
    ASSERT_NE(candidate().lock_yaml, candidate().baseline_lock_yaml);
    // Both differences are needed for the list below. If the lock or the boundary were equal to
    // its baseline, its write would be skipped and the next expected action would be wrong.
    ASSERT_NE(candidate().boundary_text, candidate().baseline_boundary_text);
    const fs::path marker = root() / *base_.publication->candidate_marker_path;
    struct Write {
        Action next;
        std::function<void()> write;
    };
    // The journalled step stays at PublishingCandidate for all four actions. Which one is next
    // follows from what already stands on the root, so after an interruption the publication goes
    // on from the files and needs no finer journal.
    const std::vector<Write> writes{
        {Action::WriteMarker, [&] { qov_test::write_file(marker, candidate().marker_yaml); }},
        {Action::WriteLock, [&] { qov_test::write_file(conf() / "qov.lock.yml", candidate().lock_yaml); }},
        {Action::WriteBoundary, [&] { qov_test::write_file(exclude(), candidate().boundary_text); }},
        {Action::StageIndex,
         [&] {
             // Publishing the integrity part comes before the staging, so that the index takes the
             // files in their final form. A failed ASSERT in here leaves only this lambda, and the
             // loop carries on.
             ASSERT_TRUE(merge::integrity::publish(*services_.fs, root(), candidate()).has_value());
             std::vector<std::string> paths;
             const auto files = candidate_build::candidate_files(base_).value();
             for (const auto& file : files) paths.push_back(file.path);
             ASSERT_TRUE(services_.git->stage_paths(root(), paths).has_value());
         }},
    };
    // Each entry names the action expected before its own write. Observing first and writing after
    // makes every write the cause of the next entry's action.
    for (const auto& w : writes) {
        SCOPED_TRACE(static_cast<int>(w.next));
        const auto next = observe_at(recorded(Step::PublishingCandidate));
        ASSERT_TRUE(next.has_value()) << next.error().debug();
        EXPECT_EQ(action_of(*next), w.next);
        expect_exact_origin(recorded(Step::PublishingCandidate), true);
        w.write();
    }
    // With all files written and staged, the same step and record give a fact instead of a fifth
    // action.
    const auto published = observe_at(recorded(Step::PublishingCandidate));
    ASSERT_TRUE(published.has_value()) << published.error().debug();
    EXPECT_NE(publication_fact<r::PublicationFact::CandidatePublished>(*published), nullptr);

    const auto verified = observe_at(recorded(Step::VerifyingPublication));
    ASSERT_TRUE(verified.has_value()) << verified.error().debug();
    const auto* publication_use = publication_fact<r::PublicationFact::Verified>(*verified);
    ASSERT_NE(publication_use, nullptr);
    EXPECT_TRUE(publication_use->token.matches(stored(), "@publication", "publication", "verified"));
    const auto complete = observe_at(recorded(Step::Complete));
    ASSERT_TRUE(complete.has_value()) << complete.error().debug();
    // Both last steps find the same intact root, but their tokens are bound to different subjects,
    // "@publication" before and "@operation" here, so one cannot stand in for the other.
    const auto* operation_use = publication_fact<r::PublicationFact::OperationComplete>(*complete);
    ASSERT_NE(operation_use, nullptr);
    EXPECT_TRUE(operation_use->token.matches(stored(), "@operation", "publication_complete", "verified"));
    expect_exact_origin(recorded(Step::Complete), true);

    // A hand-edited manifest, or a root HEAD moved by the user, makes every later step ambiguous.
    const std::string manifest = qov_test::read_file(conf() / "qov.yml");
    // The four steps are tried on one damaged root, with the evidence recorded in each. Neither an
    // earlier step nor a finished publication may hide the damage.
    const auto every_step_ambiguous = [&](const std::string& name) {
        for (const auto step : {Step::CommittingEvidence, Step::PublishingCandidate, Step::VerifyingPublication, Step::Complete}) {
            SCOPED_TRACE(name + " at step " + std::to_string(static_cast<int>(step)));
            const auto seen = observe_at(recorded(step));
            ASSERT_TRUE(seen.has_value()) << seen.error().debug();
            EXPECT_TRUE(ambiguous(*seen));
            expect_exact_origin(recorded(step), false);
        }
    };
    qov_test::write_file(conf() / "qov.yml", manifest + "# edited\n");
    every_step_ambiguous("manifest edited");
    // The manifest is restored first so that the moved HEAD is the only damage left, and the
    // second round cannot pass because of the first.
    qov_test::write_file(conf() / "qov.yml", manifest);
    qov_test::commit_file(root(), "notes.txt", "notes\n", "user work");
    every_step_ambiguous("HEAD moved");
}

TEST_F(Publication, AfterTheMarkerAnUnchangedLockAndBoundaryAreSkipped) {
    // A candidate whose lock, boundary and integrity marker are those of the baseline.
    auto& c = *base_.publication->candidate;
    c.lock_yaml = c.baseline_lock_yaml;
    c.boundary_text = c.baseline_boundary_text;
    // The digest has to follow the text. A candidate whose boundary text and digest disagree would
    // not describe any one file.
    c.boundary_sha256 = c.baseline_boundary_sha256;
    if (c.conf_integrity && c.conf_integrity->baseline) {
        c.conf_integrity->yaml.assign(c.conf_integrity->baseline->begin(), c.conf_integrity->baseline->end());
    }
    const auto evidence = commit_evidence();
    const Record unchanged = base_;
    const auto at = edited([&](Record& r) {
        // The record written in SetUp still has the original candidate, so it is replaced as a
        // whole before the step and the evidence are set.
        r = unchanged;
        r.publication->step = Step::PublishingCandidate;
        record_evidence(r, evidence);
    });
    const auto first = observe(at, K::Publication);
    ASSERT_TRUE(first.has_value()) << first.error().debug();
    EXPECT_EQ(action_of(*first), Action::WriteMarker);
    qov_test::write_file(root() / *unchanged.publication->candidate_marker_path, c.marker_yaml);
    // The same record is observed again and only the marker is new. The lock and the boundary
    // already hold the candidate's text, so two of the four actions fall away and staging is next.
    const auto next = observe(at, K::Publication);
    ASSERT_TRUE(next.has_value()) << next.error().debug();
    EXPECT_EQ(action_of(*next), Action::StageIndex);
}

TEST_F(Publication, EvidenceChecksAnswerForTheRecordedProgress) {
    // A record without a progress block is an error, not a false answer: there is nothing recorded
    // that could be live or not.
    const auto no_progress = pub::recorded_evidence_is_live(services_, edited([](Record& r) { r.publication.reset(); }));
    ASSERT_FALSE(no_progress.has_value());
    EXPECT_EQ(no_progress.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(no_progress.error().message, "recorded evidence verification requires publication progress");
    const auto unverifiable = pub::verify_publication(services_, edited([](Record& r) { r.publication.reset(); }), true);
    ASSERT_FALSE(unverifiable.has_value());
    EXPECT_EQ(unverifiable.error().message, "publication verification requires publication progress");

    // Before the commit the base is live and no evidence is seen, and after it both answers turn
    // round. So a commit to make and a commit to adopt are never reported together.
    EXPECT_TRUE(pub::evidence_base_is_live(services_, stored()).value());
    EXPECT_FALSE(pub::observed_evidence(services_, stored()).value());
    const auto evidence = commit_evidence();
    EXPECT_FALSE(pub::evidence_base_is_live(services_, stored()).value());
    EXPECT_EQ(pub::observed_evidence(services_, stored()).value(), evidence);

    // The recorded evidence is live only with the commit, the tree and every digest in order.
    struct Case {
        std::string name;
        std::function<void(Record&)> edit;
        bool live;
    };
    // The last two edits keep valid digests but change their order or number. Neither the same set
    // in another order nor a shorter list counts as the recorded evidence.
    const std::vector<Case> cases{
        {"as made", [](Record&) {}, true},
        {"no commit recorded", [](Record& r) { r.publication->composition_commit.reset(); }, false},
        {"another tree", [](Record& r) { r.publication->composition_tree = std::string(40, '0'); }, false},
        {"no tree", [](Record& r) { r.publication->composition_tree.reset(); }, false},
        {"digests reordered",
         [](Record& r) { std::swap(r.publication->candidate_hashes.front(), r.publication->candidate_hashes.back()); }, false},
        {"a digest missing", [](Record& r) { r.publication->candidate_hashes.pop_back(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = edited([&](Record& r) {
            // The full evidence is recorded first and then spoiled in one place, so each case
            // fails for its own reason alone.
            record_evidence(r, evidence);
            c.edit(r);
        });
        EXPECT_EQ(pub::recorded_evidence_is_live(services_, at).value(), c.live);
    }

    // Another error than a drift is not an inexact root.
    EXPECT_FALSE(pub::verification_is_exact(qov_core::fail(ErrorCode::MergeDrift, "moved")).value());
    EXPECT_FALSE(pub::verification_is_exact(qov_core::fail(ErrorCode::AcceptanceInputDrift, "moved")).value());
    // A failed read says nothing about the root, so it is passed on with its code. Turning it into
    // false would report an unreadable root as a changed one.
    const auto io = pub::verification_is_exact(qov_core::fail(ErrorCode::IoError, "disk"));
    ASSERT_FALSE(io.has_value());
    EXPECT_EQ(io.error().code, ErrorCode::IoError);
}

}  // namespace
}  // namespace merge_finalization_test
