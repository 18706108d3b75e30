// Checked artifacts on a real disk: the stage table, whole replacements, creations and removals,
// every failed step of them resumed by the next call, the aliased stages, foreign families and
// writers racing the call.

#include <gtest/gtest.h>

#include <unistd.h>

#include "artifact_fixture.hpp"

namespace {

using namespace qov_artifact_test;
using namespace qov_core::checked_artifact;
using Stage = CheckedArtifactStage;
using Form = ManagedForm;
using Kind = ArtifactRequestKind;
using Progress = CheckedArtifactProgress;

// Walks through each combination of request kind, family files present and destination form, and
// compares the classifier with the rows below. A combination without a row must be Ambiguous, so a
// new stage in the classifier needs a new row here.
TEST(CheckedArtifactStageTable, EachRowGivesItsStageAndEverythingElseIsAmbiguous) {
    const struct {
        Kind kind;
        // Which files the family holds: the authority, the quarantined source and the staged goal.
        bool authority, source_file, goal_file;
        // What the destination holds, seen against this change. QuarantinedSource and StagedGoal
        // mean that it is the same object as that family file, not merely a file with equal bytes.
        Form form;
        Stage stage;
    } rows[] = {
        {Kind::Replace, false, false, false, Form::Source, Stage::NotStarted},
        {Kind::Replace, false, false, false, Form::Goal, Stage::Completed},
        {Kind::Replace, true, false, false, Form::Source, Stage::AuthorityPublished},
        {Kind::Replace, true, false, false, Form::Goal, Stage::AuthorityOnly},
        {Kind::Replace, true, false, true, Form::Source, Stage::AuthorityPublished},
        {Kind::Replace, true, true, false, Form::Goal, Stage::GoalPublished},
        {Kind::Replace, true, true, false, Form::QuarantinedSource, Stage::SourceAliased},
        {Kind::Replace, true, true, true, Form::Missing, Stage::SourceDetached},
        {Kind::Replace, true, true, true, Form::QuarantinedSource, Stage::SourceAliased},
        {Kind::Replace, true, true, true, Form::StagedGoal, Stage::GoalAliased},
        {Kind::Create, false, false, false, Form::Missing, Stage::NotStarted},
        {Kind::Create, false, false, false, Form::Goal, Stage::Completed},
        {Kind::Create, true, false, false, Form::Missing, Stage::AuthorityPublished},
        {Kind::Create, true, false, false, Form::Goal, Stage::AuthorityOnly},
        {Kind::Create, true, false, true, Form::Missing, Stage::GoalStaged},
        {Kind::Create, true, false, true, Form::StagedGoal, Stage::GoalAliased},
        {Kind::Remove, false, false, false, Form::Missing, Stage::Completed},
        {Kind::Remove, false, false, false, Form::Source, Stage::NotStarted},
        {Kind::Remove, true, false, false, Form::Missing, Stage::AuthorityOnly},
        {Kind::Remove, true, false, false, Form::Source, Stage::AuthorityPublished},
        {Kind::Remove, true, true, false, Form::Missing, Stage::SourceDetached},
        {Kind::Remove, true, true, false, Form::QuarantinedSource, Stage::SourceAliased},
    };
    // Counts matches between combinations and rows. The total would fall short if a row named a
    // form outside the range of the loop, as such a row would never be compared.
    int listed = 0;
    for (const Kind kind : {Kind::Replace, Kind::Create, Kind::Remove}) {
        for (int present = 0; present < 8; ++present) {
            // Each bit stands for one family file. For example, present 5 is 1 + 4: authority and
            // staged goal without a quarantined source, which for Create with a Missing
            // destination gives GoalStaged.
            const bool authority = present & 1, source_file = present & 2, goal_file = present & 4;
            // Relies on the enumerators being numbered from 0 without gaps and on Foreign being
            // the last; a form added after it would go untested.
            for (int f = 0; f <= static_cast<int>(Form::Foreign); ++f) {
                const Form form = static_cast<Form>(f);
                Stage expected = Stage::Ambiguous;
                for (const auto& row : rows) {
                    if (row.kind == kind && row.authority == authority && row.source_file == source_file &&
                        row.goal_file == goal_file && row.form == form) {
                        expected = row.stage;
                        ++listed;
                    }
                }
                SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " present " << present << " form " << f);
                EXPECT_EQ(classify_table(kind, authority, source_file, goal_file, form), expected);
            }
        }
    }
    EXPECT_EQ(listed, static_cast<int>(std::size(rows)));  // every row met exactly once

    // The flag says whether there is a goal. A source of zero bytes is still an existing file, so
    // this is a replacement and not a creation.
    EXPECT_EQ(request_kind(CheckedArtifactFact::bytes({}), true), Kind::Replace);
    EXPECT_EQ(request_kind(CheckedArtifactFact::missing(), true), Kind::Create);
    EXPECT_EQ(request_kind(CheckedArtifactFact::bytes({}), false), Kind::Remove);
    // From nothing to nothing there is no change to make, so there is no kind; an invalid source
    // has none either, even with a goal.
    EXPECT_EQ(request_kind(CheckedArtifactFact::missing(), false), std::nullopt);
    EXPECT_EQ(request_kind(CheckedArtifactFact::invalid(), true), std::nullopt);

    // AuthorityOnly counts as Interrupted although the destination is already final, because the
    // authority file still has to be removed.
    const std::pair<Stage, Progress> progress[] = {
        {Stage::AlreadyExact, Progress::Completed}, {Stage::NotStarted, Progress::NotStarted},
        {Stage::AuthorityPublished, Progress::Interrupted}, {Stage::GoalStaged, Progress::Interrupted},
        {Stage::SourceDetached, Progress::Interrupted}, {Stage::GoalPublished, Progress::Interrupted},
        {Stage::SourceAliased, Progress::Interrupted}, {Stage::GoalAliased, Progress::Interrupted},
        {Stage::AuthorityOnly, Progress::Interrupted}, {Stage::Completed, Progress::Completed},
        {Stage::Ambiguous, Progress::Ambiguous},
    };
    for (const auto& [stage, answer] : progress) EXPECT_EQ(progress_of(stage), answer) << int(stage);
}

// The final state of a change: the goal's bytes (or nothing), and no file of the family left.
void expect_final(const ArtifactWorkspace& w, const Change& change) {
    // Both sides are optional: after a removal the goal is empty and the missing file reads as
    // empty too, so one comparison serves all three kinds.
    EXPECT_EQ(read_file(w.target()), change.goal);
    EXPECT_EQ(w.family_files(), std::vector<std::string>{});
}

// A finished change classifies Completed, and running it again changes nothing: the only
// mutating calls left are the flushes that prove the destination durable.
void expect_settled(const ArtifactWorkspace& w, const Change& change) {
    // Forgets the calls of the earlier run, so that the lists checked below hold only what this
    // second run does.
    w.fs->restart_numbering();
    const auto artifact = w.acquire();
    ASSERT_TRUE(artifact) << artifact.error().message;
    const auto progress = change.classify(*artifact);
    ASSERT_TRUE(progress) << progress.error().message;
    EXPECT_EQ(*progress, Progress::Completed);
    const auto again = change.run(*artifact);
    ASSERT_TRUE(again) << again.error().message;
    // Two lists are checked because a directory flush counts as a mutating call but not as a
    // change: the first must be empty, and the second may hold flushes only.
    EXPECT_EQ(w.fs->change_names(), std::vector<std::string>{});
    for (const std::string& call : w.fs->mutating_names()) EXPECT_EQ(call, "sync_directory_at");
    expect_final(w, change);
}

TEST(CheckedArtifactChange, EachKindRunsToItsGoalAndLeavesNoFamilyFile) {
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        ArtifactWorkspace w;
        change.set_up(w);
        const auto artifact = w.acquire();
        ASSERT_TRUE(artifact) << artifact.error().message;
        EXPECT_EQ(change.classify(*artifact).value(), Progress::NotStarted);

        const auto done = change.run(*artifact);
        ASSERT_TRUE(done) << done.error().message;
        expect_final(w, change);
        expect_settled(w, change);
    }
}

// Counts the mutating calls of an undisturbed run, then repeats the change once for each of them
// with that call failing. Each time the next call must find a state it can classify and finish the
// work.
TEST(CheckedArtifactChange, EveryFailedStepLeavesAClassifiedStateTheNextCallCompletes) {
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        std::size_t steps = 0;
        {
            ArtifactWorkspace w;
            change.set_up(w);
            ASSERT_TRUE(change.run(w.acquire().value()));
            steps = w.fs->mutating_calls();
        }
        // Keeps the loop below from passing with nothing to do, should the calls stop being
        // counted.
        ASSERT_GT(steps, 10u);
        for (std::size_t n = 1; n <= steps; ++n) {
            SCOPED_TRACE(testing::Message() << "EIO at mutating call " << n);
            // Each failure gets its own workspace, so nothing left by the one before can help or
            // hinder the resumption.
            ArtifactWorkspace w;
            change.set_up(w);
            // Armed after set_up and before acquire, at the same point from which the counting run
            // went on, so that n means the same call in both. Acquisition must still succeed, even
            // for n = 1.
            w.fs->at_call(n, qov_test::CallFault::Fail);
            const auto artifact = w.acquire();
            ASSERT_TRUE(artifact);
            const auto failed = change.run(*artifact);
            // Holds for the late steps too: when a flush or a cleanup fails after the goal is in
            // place, the caller must still hear of it.
            ASSERT_FALSE(failed) << "a failed step was reported as success";
            // This is the system's text for EIO, so the error reported is the injected one and not
            // some later refusal caused by it.
            EXPECT_NE(failed.error().message.find("Input/output error"), std::string::npos) << failed.error().message;
            w.fs->at_call(0, qov_test::CallFault::Fail);

            const auto resumed_artifact = w.acquire();
            ASSERT_TRUE(resumed_artifact);
            const auto progress = change.classify(*resumed_artifact);
            ASSERT_TRUE(progress) << progress.error().message;
            // Which stage it is depends on n, so only Ambiguous is ruled out: that answer would
            // make the next call refuse instead of resume.
            EXPECT_NE(*progress, Progress::Ambiguous);
            const auto resumed = change.run(*resumed_artifact);
            ASSERT_TRUE(resumed) << resumed.error().message;
            expect_final(w, change);
            expect_settled(w, change);
        }
    }
}

TEST(CheckedArtifactChange, AGoalAlreadyInPlaceIsExactAndAStrayFamilyFileMakesItAmbiguous) {
    ArtifactWorkspace w;
    write_file(w.target(), "same");
    const auto artifact = w.acquire().value();
    const auto same = bytes_of("same");
    // Source and goal are the same bytes and the family is empty, which gives AlreadyExact rather
    // than Completed.
    EXPECT_EQ(artifact.classify_replace_exact(CheckedArtifactFact::bytes(same), same).value(), Stage::AlreadyExact);
    w.fs->restart_numbering();
    ASSERT_TRUE(artifact.replace_exact(CheckedArtifactFact::bytes(same), same));
    EXPECT_EQ(w.fs->change_names(), std::vector<std::string>{});

    // The name carries the family's prefix but fits no role, so the file counts as evidence that
    // cannot be explained. The same request that was AlreadyExact a moment ago is now Ambiguous.
    write_file(w.family_dir() / ("ca1-" + artifact.family_key() + "-stray"), "x");
    EXPECT_EQ(artifact.classify_replace_exact(CheckedArtifactFact::bytes(same), same).value(), Stage::Ambiguous);
    const auto refused = artifact.replace_exact(CheckedArtifactFact::bytes(same), bytes_of("other"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(refused.error().message, "checked merge record 'a/record.yaml': replacement evidence is ambiguous");
}

TEST(CheckedArtifactChange, ClassificationWithoutParentOrFamily) {
    ArtifactWorkspace w;
    // Moves the destination under a directory that does not exist. The label stays as it was,
    // which is why the messages below still name a/record.yaml.
    w.relative = "missing/record.yaml";
    const auto orphan = w.acquire().value();
    EXPECT_TRUE(std::holds_alternative<ParentState::Missing>(orphan.parent().value));
    const auto goal = bytes_of("g");
    // The destination is missing, as the request expects, but without a parent directory the
    // answer is Ambiguous and not NotStarted.
    EXPECT_EQ(orphan.classify_replace_exact(CheckedArtifactFact::missing(), goal).value(), Stage::Ambiguous);
    const auto refused = orphan.replace_exact(CheckedArtifactFact::missing(), goal);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "checked merge record 'a/record.yaml': replacement evidence is ambiguous");
    // The refusal comes before any preparation, so not even the family directory is made.
    EXPECT_FALSE(stdfs::exists(w.family_dir()));

    // A file in the parent's place is an invalid parent.
    write_file(w.tmp / "missing", "not a directory");
    EXPECT_TRUE(std::holds_alternative<ParentState::Invalid>(w.acquire().value().parent().value));

    // Here the parent exists but neither destination nor family does.
    ArtifactWorkspace gone;
    const auto artifact = gone.acquire().value();
    // A file that is already gone completes its removal, whatever source bytes the request names,
    // since there is nothing left to compare them with.
    EXPECT_EQ(artifact.classify_remove(CheckedArtifactFact::bytes(bytes_of("x"))).value(), Progress::Completed);
    EXPECT_EQ(artifact.classify_exact(CheckedArtifactFact::missing(), goal).value(), Stage::NotStarted);
    // An invalid source is an error and not a stage: classification itself fails, so the caller
    // gets no answer to act on.
    const auto invalid = artifact.classify_replace_exact(CheckedArtifactFact::invalid(), goal);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, "checked merge record 'a/record.yaml': invalid source cannot authorize mutation");
    for (const auto& source : {CheckedArtifactFact::missing(), CheckedArtifactFact::invalid()}) {
        const auto removal = artifact.remove_exact(source);
        ASSERT_FALSE(removal);
        EXPECT_EQ(removal.error().message,
                  "checked merge record 'a/record.yaml': checked removal requires exact existing source bytes");
    }
}

// Runs `change` on `w` with its `occurrence`th call of `call` failing, as found on a clean run
// of a twin workspace, and gives the artifact for the next call.
CheckedArtifact stopped_at(const ArtifactWorkspace& w, const Change& change, std::string_view call, int occurrence) {
    // Becomes the 1-based position of the wanted call among all mutating calls. If the twin made
    // sync_directory_at, publish_source, sync_directory_at, publish_source, then the second
    // publish_source gives n = 4.
    std::size_t n = 0;
    {
        ArtifactWorkspace twin;
        change.set_up(twin);
        EXPECT_TRUE(change.run(twin.acquire().value()));
        int seen = 0;
        for (const std::string& made : twin.fs->mutating_names()) {
            ++n;
            if (made == call && ++seen == occurrence) break;
        }
    }
    // The change is set up here, so the caller must pass a workspace that is still fresh; the
    // position found on the twin only holds if both start alike.
    change.set_up(w);
    w.fs->at_call(n, qov_test::CallFault::Fail);
    EXPECT_FALSE(change.run(w.acquire().value()));
    w.fs->at_call(0, qov_test::CallFault::Fail);
    // Acquired anew with the fault disarmed, so the artifact returned can be classified and run to
    // the end.
    return w.acquire().value();
}

Stage stage_of(const CheckedArtifact& artifact, const Change& change) {
    // A removal has no goal and goes through classify_exact. A creation goes the same way as a
    // replacement, with a missing source fact.
    if (!change.goal) return artifact.classify_exact(change.source_fact(), std::nullopt).value();
    const auto goal = bytes_of(*change.goal);
    return artifact.classify_replace_exact(change.source_fact(), goal).value();
}

TEST(CheckedArtifactChange, EachStopOnDiskClassifiesAsItsStage) {
    const Change &replace = changes[0], &create = changes[1], &remove = changes[2];
    // The named call is the one that fails, so the stage is what the steps before it left. In a
    // replacement, failing the first remove_file_at leaves the goal in place beside the
    // quarantined source, and failing the second leaves the authority alone. The authority is thus
    // the last file to go, which keeps each earlier stop explainable.
    const struct {
        const Change& change;
        const char* call;
        int occurrence;
        Stage stage;
    } cases[] = {
        // Publications: the authority, the staged goal, the detached source, the goal.
        {replace, "publish_source", 1, Stage::NotStarted},
        {replace, "publish_source", 2, Stage::AuthorityPublished},
        {replace, "publish_source", 3, Stage::AuthorityPublished},
        {replace, "publish_source", 4, Stage::SourceDetached},
        {replace, "remove_file_at", 1, Stage::GoalPublished},
        {replace, "remove_file_at", 2, Stage::AuthorityOnly},
        {create, "publish_source", 2, Stage::AuthorityPublished},
        {create, "publish_source", 3, Stage::GoalStaged},
        {create, "remove_file_at", 1, Stage::AuthorityOnly},
        {remove, "publish_source", 2, Stage::AuthorityPublished},
        {remove, "remove_file_at", 1, Stage::SourceDetached},
        {remove, "remove_file_at", 2, Stage::AuthorityOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.change.name << " stopped at " << c.call << " #" << c.occurrence);
        ArtifactWorkspace w;
        const CheckedArtifact artifact = stopped_at(w, c.change, c.call, c.occurrence);
        // A replacement stopped at its second or third publication gives the same stage: a staged
        // goal alone does not advance it while the source is in place. For a creation the staged
        // goal is a stage of its own.
        EXPECT_EQ(stage_of(artifact, c.change), c.stage);
        ASSERT_TRUE(c.change.run(artifact));
        expect_final(w, c.change);
    }
}

TEST(CheckedArtifactChange, AliasedStagesDropTheRedundantName) {
    // One object under two names, as a rename that is not atomic could leave it: the destination
    // and a family file are hard links of each other.
    const Change &replace = changes[0], &create = changes[1], &remove = changes[2];
    const struct {
        const Change& change;
        int occurrence;  // the publication stopped
        // Says which family file shares the destination's object: the staged goal if true, the
        // quarantined source if false.
        bool goal_alias;
        Stage stage;
    } cases[] = {
        {replace, 3, false, Stage::SourceAliased},
        {remove, 2, false, Stage::SourceAliased},
        {create, 3, true, Stage::GoalAliased},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change.name);
        ArtifactWorkspace w;
        const CheckedArtifact artifact = stopped_at(w, c.change, "publish_source", c.occurrence);
        const auto source = c.change.source_fact();
        // The span does not own its bytes; it points into the string held by the change, which
        // outlives this loop. A removal passes no goal at all.
        const GoalBytes goal = c.change.goal ? GoalBytes(std::span(reinterpret_cast<const std::uint8_t*>(c.change.goal->data()),
                                                                    c.change.goal->size()))
                                             : std::nullopt;
        if (c.goal_alias) {
            const auto staged = w.family_files();
            ASSERT_EQ(staged.size(), 2u);  // the authority and the staged goal
            const std::string goal_file = staged[0].ends_with(".goal") ? staged[0] : staged[1];
            // link does not overwrite, so a result of 0 also shows that the destination was still
            // missing at this stop.
            ASSERT_EQ(::link((w.family_dir() / goal_file).c_str(), w.target().c_str()), 0);
        } else {
            const auto destination = artifact.observe_leaf_exact_current().value();
            // The name of a quarantined source includes a digest of the object's identity, so it
            // has to be computed from the file now at the destination. Under another name the link
            // would not be recognised as this change's source.
            const std::string quarantined = authority::source_name(
                artifact.family_key(), artifact.action_key(source, goal), destination.identity->name_digest());
            ASSERT_EQ(::link(w.target().c_str(), (w.family_dir() / quarantined).c_str()), 0);
        }
        // In the replacement the family now holds the authority, the staged goal and the link; in
        // the removal, only the authority and the link. Both give SourceAliased, as the
        // destination is the quarantined object itself.
        EXPECT_EQ(stage_of(artifact, c.change), c.stage);
        // Resuming must drop one of the two names without losing the object's remaining role: the
        // creation keeps its goal at the destination, while the other two go on to detach the
        // source.
        const auto resumed = c.change.run(artifact);
        ASSERT_TRUE(resumed) << resumed.error().message;
        expect_final(w, c.change);
        expect_settled(w, c.change);
    }
}

}  // namespace
