// Rollback of a root publication's evidence on a live workspace published by the engine: the
// classification of every step over the root put at each point of the rollback, each step's
// execution from its before state to its after state, the root states that are neither (a HEAD
// detached, on another branch or in a native merge; a marker removed ahead of the integrity
// marker; a file edited by hand), the entry preflight, the residue test, and the record's missing
// evidence.

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "merge_publication/publication_support.hpp"
#include "operation/operation_services.hpp"
#include "support/crash_driver.hpp"
#include "support/faulty_file_system.hpp"
#include "workspace/discovery.hpp"
#include "workspace_ops/merge/rollback/evidence.hpp"

namespace evidence_rollback_test {
namespace {

using namespace merge_publication_test;
namespace rollback = merge::rollback;
using rollback::EvidenceFileState;
using rollback::EvidenceIndexState;
using rollback::StepObservation;
using Step = rollback::EvidenceStep;
using qov_test::CallFault;
using qov_test::read_file;
using qov_test::write_file;

// One-letter names keep the expected rows readable as tables. A row such as {A, B, X, X, X, X}
// says the first step is done, the second is the one to run, and the other four are neither.
constexpr StepObservation B = StepObservation::Before;
constexpr StepObservation A = StepObservation::After;
constexpr StepObservation X = StepObservation::Ambiguous;
// The order here is the order of the columns in every Row and the order in which the walk runs the
// steps. Reordering it would shift the meaning of each expected row. Complete stays last because
// it has no mutation of its own to run.
constexpr Step steps[] = {Step::EvidenceCommit, Step::Boundary, Step::Lock, Step::Marker, Step::Index, Step::Complete};

using Row = std::vector<StepObservation>;

// The tests compare whole messages, so the prefix that names the root and its path is spelled out
// once here.
std::string root_prefixed(std::string_view message) { return "workspace root '@root' at '.': " + std::string(message); }

// Observing and executing both take `record_` together with the live root, and neither helper
// writes the record back. Between two steps only the root changes, so each classification comes
// from what is on disk and in Git, measured against the same candidate.
class EvidenceRollback : public PublicationTest {
protected:
    // A merge of one fast-forwarded member (and the root, with `with_root`), published on the
    // root to the end by the engine; `record_` is the completed record with its evidence.
    void publish(bool with_root = false) {
        // The boundary must differ from its baseline for its step to have something to undo.
        // `finalizing` is called with its default `boundary_changes`, which gives such a
        // candidate.
        workspace({{"ff", SourceShape::FastForward}});
        use(finalizing(with_root));
        const auto ran = run(Q::ResumeStart);
        ASSERT_TRUE(ran.has_value()) << ran.error().message;
        // The engine stores its progress in the record on disk. Without reading it back, `record_`
        // would still be the one handed to `use`, without what the run added, such as the evidence
        // commit that `evidence_parent` needs.
        reload();
        ASSERT_TRUE(rollback::has_standing_evidence(record_));
    }

    // A failed observation is thrown rather than returned, so it ends the test and cannot pass for
    // one of the three states.
    StepObservation observe(Step step) const {
        const auto seen = rollback::observe_v1_evidence_rollback(services_, root(), record_, step);
        if (!seen) throw std::logic_error(seen.error().message);
        return *seen;
    }
    // Observes all six steps over one unchanged root, Complete included, so that a test sees at
    // once which step is at hand and how the others read beside it.
    Row observe_all() const {
        Row row;
        for (const Step step : steps) row.push_back(observe(step));
        return row;
    }
    // Runs one step without first checking its state, so that tests can also ask for a step that
    // must be refused.
    qov_core::Result<void> execute(Step step) const {
        return rollback::execute_v1_evidence_rollback(services_, root(), record_, step);
    }

    fs::path boundary_file() const { return qov_core::workspace::workspace_exclude_path(root()); }
    // The parent is taken from the recorded commit, not from HEAD, so the result is the same
    // before and after the branch has moved back. The record must hold a composition commit.
    std::string evidence_parent() const { return root_git({"rev-parse", *record_.publication->composition_commit + "^"}); }
    // The baseline is kept as optional bytes and turned into text for comparison. Both the
    // integrity entry and its baseline must be present, as they are dereferenced unchecked.
    std::string integrity_baseline() const {
        const auto& bytes = *candidate().conf_integrity->baseline;
        return std::string(bytes.begin(), bytes.end());
    }
    // Reads the message of the newest reflog entry of main, which tells a branch move made by the
    // rollback from one made by hand.
    std::string rollback_reflog() const { return root_git({"reflog", "show", "-1", "--format=%gs", "main"}); }
};

// ------------------------------------------------------------------ the classification table

TEST(EvidenceClassification, EachStepIsBeforeOrAfterOnlyOnItsOwnRows) {
    using F = EvidenceFileState;
    using I = EvidenceIndexState;
    // `e` and `p` say whether HEAD is at the evidence commit and at its parent. They are separate
    // flags, so the table can also hold the impossible pairs, neither and both.
    struct Case {
        const char* name;
        bool e, p;
        rollback::EvidenceFileStates files;
        I index;
        Row expected;  // evidence_commit, boundary, lock, marker, index, complete
    };
    // The two unchanged flags come first in the aggregate but last here, with defaults, so that
    // most rows need to name just the three file states in the order boundary, lock, marker.
    const auto files = [](F b, F l, F m, bool boundary_unchanged = false, bool lock_unchanged = false) {
        return rollback::EvidenceFileStates{boundary_unchanged, lock_unchanged, b, l, m};
    };
    const F c = F::AtCandidate, s = F::AtBaseline, o = F::Other;
    // A row depends on the files together, not on each file alone. With all three files at
    // baseline and the index still staged, the marker step is after and the index step before, but
    // the first three read as neither. Once the index is back as well, all six are after. With the
    // lock at baseline ahead of the boundary, the boundary is still the step at hand and the lock
    // step does not yet count as done.
    const Case cases[] = {
        {"published", true, false, files(c, c, c), I::Staged, {B, X, X, X, X, X}},
        {"published up to the marker, index pre", true, false, files(s, s, c), I::Pre, {B, X, X, X, X, X}},
        {"evidence commit rolled back", false, true, files(c, c, c), I::Staged, {A, B, X, X, X, X}},
        {"boundary back", false, true, files(s, c, c), I::Staged, {A, A, B, X, X, X}},
        {"lock back", false, true, files(s, s, c), I::Staged, {A, A, A, B, X, X}},
        {"marker gone", false, true, files(s, s, s), I::Staged, {X, X, X, A, B, X}},
        {"index back", false, true, files(s, s, s), I::Pre, {A, A, A, A, A, A}},
        {"unchanged boundary is never before", false, true, files(c, c, c, true), I::Staged, {A, X, X, X, X, X}},
        {"unchanged lock is never before", false, true, files(s, c, c, false, true), I::Staged, {A, A, X, X, X, X}},
        {"head at neither", false, false, files(c, c, c), I::Staged, {X, X, X, X, X, X}},
        {"head at both", true, true, files(c, c, c), I::Staged, {X, B, X, X, X, X}},
        {"index neither", true, false, files(c, c, c), I::Neither, {X, X, X, X, X, X}},
        {"boundary other", false, true, files(o, c, c), I::Staged, {X, X, X, X, X, X}},
        {"lock ahead of the boundary", false, true, files(c, s, c), I::Staged, {A, B, X, X, X, X}},
        {"marker gone before the boundary", false, true, files(c, c, s), I::Pre, {X, X, X, X, X, X}},
        {"marker other", false, true, files(s, s, o), I::Staged, {X, X, X, X, X, X}},
    };
    // From here on `c` is the case and hides the file state of the same name used in the table
    // above.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Row row;
        // The classification takes plain values, so combinations that a real root would hardly
        // reach can be tested without a workspace.
        for (const Step step : steps) row.push_back(rollback::classify_v1_evidence_rollback(step, c.e, c.p, c.files, c.index));
        EXPECT_EQ(row, c.expected);
    }
}

// The arguments after the observed fact are the candidate text, the baseline text, and whether a
// missing file counts as the baseline.
TEST(EvidenceClassification, AFileIsComparedWithItsBaselineFirst) {
    using F = EvidenceFileState;
    using Fact = qov_core::checked_artifact::CheckedArtifactFact;
    const auto bytes = [](std::string_view text) { return Fact::bytes(qov_core::filesystem::Bytes(text.begin(), text.end())); };
    // When candidate and baseline are equal, both would match and the baseline wins. That makes a
    // file the publication did not change read as already back.
    EXPECT_EQ(rollback::classify_file(bytes("same"), "same", "same", false), F::AtBaseline);
    EXPECT_EQ(rollback::classify_file(bytes("cand"), "cand", "base", false), F::AtCandidate);
    EXPECT_EQ(rollback::classify_file(bytes("base"), "cand", "base", false), F::AtBaseline);
    EXPECT_EQ(rollback::classify_file(bytes("else"), "cand", "base", false), F::Other);
    // The last argument covers a missing file and nothing else: an invalid one is Other even when
    // it is true.
    EXPECT_EQ(rollback::classify_file(Fact::invalid(), "cand", "base", true), F::Other);
    EXPECT_EQ(rollback::classify_file(Fact::missing(), "cand", "base", false), F::Other);
    EXPECT_EQ(rollback::classify_file(Fact::missing(), "cand", "base", true), F::AtBaseline);
}

// ------------------------------------------------------------------ the live walk

TEST_F(EvidenceRollback, EachStepRunsFromItsBeforeStateToItsAfterStateUntilTheRootIsBack) {
    publish();
    const std::string parent = evidence_parent();
    // HEAD has to be read before the walk, since the first step moves it. It is used at the end to
    // show that the branch really changed place.
    const std::string evidence = root_git({"rev-parse", "HEAD"});
    const std::string baseline_lock = candidate().baseline_lock_yaml;
    // Precondition of the table below. If the lock or the boundary equalled its baseline, its step
    // would be after as soon as the evidence commit is gone, and the expected rows would not hold.
    ASSERT_NE(candidate().lock_yaml, baseline_lock);
    ASSERT_NE(candidate().boundary_text, candidate().baseline_boundary_text);
    const std::string integrity_before = integrity_baseline();

    // What every step observes with the root at each point of the rollback: the step at hand is
    // before, those done are after (as long as the state they left still stands), the rest are
    // neither.
    const Row at[] = {
        {B, X, X, X, X, X},  // published
        {A, B, X, X, X, X},  // evidence commit rolled back
        {A, A, B, X, X, X},  // boundary back
        {A, A, A, B, X, X},  // lock back
        {X, X, X, A, B, X},  // markers back, the index still staged
        {A, A, A, A, A, A},  // index back
    };
    // Five rounds, one for each step that changes something. Round k expects row k first and then
    // runs step k, so the row for the finished rollback, the sixth, is left for after the loop.
    for (std::size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(testing::Message() << "rolled back up to step " << k);
        ASSERT_EQ(observe_all(), at[k]);
        const auto done = execute(steps[k]);
        ASSERT_TRUE(done.has_value()) << done.error().message;
        EXPECT_EQ(observe(steps[k]), A);

        // Done once, the step is no longer before: it is refused and changes nothing.
        const std::string status = root_git({"status", "--porcelain"});
        const auto again = execute(steps[k]);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(again.error().message, root_prefixed("publication-evidence rollback is not at the exact before state"));
        EXPECT_EQ(root_git({"status", "--porcelain"}), status);

        switch (steps[k]) {
            case Step::EvidenceCommit:
                EXPECT_EQ(root_git({"rev-parse", "HEAD"}), parent);
                // HEAD must still be attached to main. A detached HEAD at the parent would have
                // the right commit, but the later steps would all read as neither.
                EXPECT_EQ(root_git({"symbolic-ref", "--short", "HEAD"}), "main");
                EXPECT_EQ(rollback_reflog(), "qov checked composition evidence rollback");
                // Undoing the commit leaves the worktree alone: the marker file still holds the
                // candidate's text and is left for its own step.
                EXPECT_EQ(text(marker_path()), candidate().marker_yaml);
                break;
            case Step::Boundary: EXPECT_EQ(read_file(boundary_file()), candidate().baseline_boundary_text); break;
            case Step::Lock: EXPECT_EQ(text(lock_path), baseline_lock); break;
            case Step::Marker:
                // The two markers go back in different ways: the candidate marker is removed,
                // while the integrity marker gets its earlier text again.
                EXPECT_FALSE(fs::exists(root() / marker_path()));
                EXPECT_EQ(text(integrity_path), integrity_before);
                break;
            // The index step has no file to look at. Its effect is checked after the loop by the
            // last row and the empty status.
            default: break;
        }
    }
    EXPECT_EQ(observe_all(), at[5]);
    // Complete is observed as after at this point, yet executing it is still an error, as it
    // stands for a state and not for a change.
    const auto complete = execute(Step::Complete);
    ASSERT_FALSE(complete.has_value());
    EXPECT_EQ(complete.error().message, root_prefixed("complete evidence rollback has no physical mutation"));

    // The root is exactly as before the publication: HEAD, index and worktree.
    EXPECT_EQ(root_git({"status", "--porcelain"}), "");
    EXPECT_EQ(root_git({"rev-parse", "HEAD"}), parent);
    // Guards the comparison above: had the two commits been the same, HEAD at the parent would
    // prove nothing.
    EXPECT_NE(parent, evidence);
    const auto residue = rollback::v1_evidence_residue_after_selected_root_is_exact(services_, root(), record_);
    ASSERT_TRUE(residue.has_value()) << residue.error().message;
    EXPECT_TRUE(*residue);
}

TEST_F(EvidenceRollback, AnUnchangedBoundaryAndLockAreNeverWritten) {
    workspace({});
    // This candidate comes from a merge of the root alone over a commit to notes.txt, so neither
    // the lock nor the boundary has anything to take back.
    use(unchanged_candidate(/*boundary_changes=*/false));
    const auto ran = run(Q::ResumeStart);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    reload();
    ASSERT_EQ(candidate().boundary_text, candidate().baseline_boundary_text);
    ASSERT_EQ(candidate().lock_yaml, candidate().baseline_lock_yaml);

    ASSERT_TRUE(execute(Step::EvidenceCommit).has_value());
    // Both files read as back already: their steps are after at once, and neither is executed.
    EXPECT_EQ(observe_all(), (Row{A, A, A, B, X, X}));
    const auto faulty = qov_test::FaultyFileSystem::make();
    // A copy of the services with another file system records the calls of the refused steps. The
    // fixture's own helpers go on using `services_` and add nothing to that log.
    auto counting = services_;
    counting.fs = faulty;
    for (const Step step : {Step::Boundary, Step::Lock}) {
        const auto refused = rollback::execute_v1_evidence_rollback(counting, root(), record_, step);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, root_prefixed("publication-evidence rollback is not at the exact before state"));
    }
    // Looking at a checked write flushes directories; nothing is changed.
    EXPECT_EQ(faulty->change_names(), std::vector<std::string>{});
    // With the boundary and lock steps skipped, the marker is next in line, and the index follows
    // once the markers are back.
    ASSERT_TRUE(execute(Step::Marker).has_value());
    ASSERT_TRUE(execute(Step::Index).has_value());
    EXPECT_EQ(observe(Step::Complete), A);
    EXPECT_EQ(root_git({"status", "--porcelain"}), "");
}

TEST_F(EvidenceRollback, APublicationStoppedAfterItsMarkerIsRolledBackFromItsFirstStep) {
    workspace({{"ff", SourceShape::FastForward}});
    write(ws().record());
    // The runtime fails the command when it is handed the lock write, without running it. The
    // marker is then written and the evidence commit made, but the lock still has its baseline
    // text.
    const auto stopped = run_until(Q::ResumeStart, Action::WriteLock);
    ASSERT_FALSE(stopped.has_value());
    reload();
    ASSERT_TRUE(rollback::has_standing_evidence(record_));
    ASSERT_EQ(text(marker_path()), candidate().marker_yaml);
    ASSERT_EQ(text(lock_path), candidate().baseline_lock_yaml);

    EXPECT_TRUE(rollback::preflight_v1_evidence(services_, root(), record_).has_value());
    EXPECT_EQ(observe_all(), (Row{B, X, X, X, X, X}));
    ASSERT_TRUE(execute(Step::EvidenceCommit).has_value());
    // The boundary and the lock were never written: only the marker is left to take back, and
    // the index never held the candidate.
    EXPECT_EQ(observe_all(), (Row{A, A, A, B, X, X}));
    // Because the index never held the candidate, it already matches the state before the
    // publication. Removing the marker therefore turns the whole row to after at once, without
    // running the index step.
    ASSERT_TRUE(execute(Step::Marker).has_value());
    EXPECT_EQ(observe_all(), (Row{A, A, A, A, A, A}));
    EXPECT_FALSE(fs::exists(root() / marker_path()));
    EXPECT_EQ(root_git({"status", "--porcelain"}), "");
}

// ------------------------------------------------------------------ roots that are neither

TEST_F(EvidenceRollback, ARootMovedOrChangedByHandIsNeitherBeforeNorAfterAtAnyStep) {
    // All cases share this one published root, so each `undo` must restore exactly what its
    // `change` touched, or the next case would start from the wrong state.
    publish();
    const Row neither{X, X, X, X, X, X};
    const std::string merge_head = root() / ".git" / "MERGE_HEAD";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
    };
    // The first two cases leave HEAD at the very same commit. They are told apart by the branch
    // HEAD is attached to, so comparing commit ids alone would let them through.
    const std::vector<Case> cases = {
        {"detached HEAD", [&] { root_git({"checkout", "-q", "--detach"}); }, [&] { root_git({"checkout", "-q", "main"}); }},
        {"another branch", [&] { root_git({"checkout", "-q", "-b", "other"}); },
         [&] {
             root_git({"checkout", "-q", "main"});
             root_git({"branch", "-q", "-D", "other"});
         }},
        {"a native merge", [&] { write_file(merge_head, root_git({"rev-parse", "HEAD"}) + "\n"); },
         [&] { fs::remove(merge_head); }},
        {"the boundary edited", [&] { write_file(boundary_file(), candidate().boundary_text + "# by hand\n"); },
         [&] { write_file(boundary_file(), candidate().boundary_text); }},
        {"the lock replaced by a link",
         [&] {
             // The file has to go first, since a symlink cannot be created over an existing path.
             fs::remove(root() / lock_path);
             fs::create_symlink("qov.yml", root() / lock_path);
         },
         [&] {
             // The link is removed before the text is written, because a write through it could
             // land in the file it points to.
             fs::remove(root() / lock_path);
             write_file(root() / lock_path, candidate().lock_yaml);
         }},
        {"the integrity marker edited", [&] { write_file(root() / integrity_path, "edited\n"); },
         [&] { write_file(root() / integrity_path, candidate().conf_integrity->yaml); }},
    };
    // The order of the two passes matters: the second one starts by rolling back the evidence
    // commit, and the published state of the first cannot be had again afterwards.
    for (const bool rolled_back_commit : {false, true}) {
        if (rolled_back_commit) {
            ASSERT_TRUE(execute(Step::EvidenceCommit).has_value());
        }
        const Row exact = rolled_back_commit ? Row{A, B, X, X, X, X} : Row{B, X, X, X, X, X};
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (rolled_back_commit ? ", evidence commit rolled back" : ""));
            c.change();
            EXPECT_EQ(observe_all(), neither);
            const auto preflight = rollback::preflight_v1_evidence(services_, root(), record_);
            ASSERT_FALSE(preflight.has_value());
            EXPECT_EQ(preflight.error().code, ErrorCode::MergeRecoveryRequired);
            EXPECT_EQ(preflight.error().message,
                      root_prefixed("publication evidence is not at an exact rollback-representable state"));
            const std::string head = root_git({"rev-parse", "HEAD"});
            // Asks for the step that would be before on the untouched root, so the refusal comes
            // from the change made by hand and not from a step out of turn.
            const auto refused = execute(rolled_back_commit ? Step::Boundary : Step::EvidenceCommit);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(root_git({"rev-parse", "HEAD"}), head);
            c.undo();
            // Shows that the refused attempt left nothing behind: with the change undone, the row
            // is exactly the one it was.
            EXPECT_EQ(observe_all(), exact);
        }
    }
}

TEST_F(EvidenceRollback, AMarkerRemovedWhileTheIntegrityMarkerStaysAtTheCandidateIsAmbiguous) {
    publish();
    // Leaves the marker step as the one at hand, with the boundary and the lock at their baselines
    // and the index still staged.
    for (const Step step : {Step::EvidenceCommit, Step::Boundary, Step::Lock}) ASSERT_TRUE(execute(step).has_value());
    ASSERT_EQ(observe(Step::Marker), B);
    fs::remove(root() / marker_path());
    EXPECT_EQ(observe_all(), (Row{X, X, X, X, X, X}));
    // The refused step must not go on to restore the integrity marker either, which the next check
    // confirms.
    const auto refused = execute(Step::Marker);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(text(integrity_path), candidate().conf_integrity->yaml);

    // The integrity marker restored first, as the step itself does, makes the removal count.
    write_file(root() / marker_path(), candidate().marker_yaml);
    ASSERT_EQ(observe(Step::Marker), B);
    // One extra newline is enough to make the text neither the candidate's nor the baseline's.
    write_file(root() / integrity_path, integrity_baseline() + "\n");
    EXPECT_EQ(observe(Step::Marker), X) << "an integrity marker at neither side";
    write_file(root() / integrity_path, integrity_baseline());
    // Put back by hand, the marker step half done is before and completes.
    EXPECT_EQ(observe(Step::Marker), B);
    // Starts with the integrity marker at its baseline and the candidate marker still present, the
    // state of a marker step interrupted between its two files.
    ASSERT_TRUE(execute(Step::Marker).has_value());
    EXPECT_EQ(observe(Step::Marker), A);
}

// ------------------------------------------------------------------ steps done by hand, interrupted steps

TEST_F(EvidenceRollback, AStepDoneByHandIsAfterAndIsNotDoneAgain) {
    publish();
    const std::string parent = evidence_parent();
    // The evidence commit taken back by hand: the same branch move.
    root_git({"update-ref", "refs/heads/main", parent});
    // `update-ref` moves the branch without touching index or worktree, so the files still hold
    // the candidate and the state is the one the step itself leaves.
    EXPECT_EQ(observe(Step::EvidenceCommit), A);
    EXPECT_FALSE(execute(Step::EvidenceCommit).has_value());
    write_file(boundary_file(), candidate().baseline_boundary_text);
    EXPECT_EQ(observe(Step::Boundary), A);
    write_file(root() / lock_path, candidate().baseline_lock_yaml);
    EXPECT_EQ(observe(Step::Lock), A);
    // The integrity marker goes back before the candidate marker is removed. The reverse order
    // would pass through a state in which every step is neither.
    write_file(root() / integrity_path, integrity_baseline());
    fs::remove(root() / marker_path());
    EXPECT_EQ(observe(Step::Marker), A);
    root_git({"add", "--", lock_path, marker_path(), integrity_path});
    // The `add` above staged the baseline texts and the removal of the marker, which brings the
    // index to the same content as the step would.
    EXPECT_EQ(observe(Step::Index), A);
    EXPECT_EQ(observe(Step::Complete), A);
    EXPECT_FALSE(execute(Step::Index).has_value());
}

// Each file step cut short at each of its file system calls leaves the step before (the next
// run completes it) or after, never anything else.
class EvidenceRollbackCrash : public EvidenceRollback, public ::testing::WithParamInterface<CallFault> {};

TEST_P(EvidenceRollbackCrash, AnInterruptedFileStepIsBeforeOrAfterAndCompletes) {
    publish();
    // The file steps can be before only with HEAD at the parent, so the commit is rolled back
    // first, without faults.
    ASSERT_TRUE(execute(Step::EvidenceCommit).has_value());
    const auto faulty = qov_test::FaultyFileSystem::make();
    // Faults reach the step just through this copy. The observation and the second run in the
    // check use `services_`, as a later command on a healthy file system would.
    auto over_faults = services_;
    over_faults.fs = faulty;
    // The steps keep their rollback order because each one needs those ahead of it to be done.
    for (const Step step : {Step::Boundary, Step::Lock, Step::Marker}) {
        SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(step));
        const std::string marker_text = candidate().marker_yaml;
        const std::string integrity_text = candidate().conf_integrity->yaml;
        const auto prepare = [&] {
            // Drops what an interrupted run may have left there, so that every run starts from the
            // same state and its file system calls can be counted alike.
            fs::remove_all(root() / ".qov" / "checked-artifacts");
            if (step == Step::Boundary) write_file(boundary_file(), candidate().boundary_text);
            if (step == Step::Lock) write_file(root() / lock_path, candidate().lock_yaml);
            if (step == Step::Marker) {
                // Both files are put back, as an interrupted run may have changed the first, or
                // the first and the second.
                write_file(root() / marker_path(), marker_text);
                write_file(root() / integrity_path, integrity_text);
            }
        };
        // Counts the runs that were cut short with the step still before. Were it to stay at zero,
        // the completing run below would never have been tried and the test would pass without
        // showing it.
        int resumed = 0;
        const auto enumeration = qov_test::enumerate_faults(
            *faulty, GetParam(),
            {.prepare = prepare,
             .operation = [&]() -> std::optional<std::string> {
                 const auto done = rollback::execute_v1_evidence_rollback(over_faults, root(), record_, step);
                 if (done) return std::nullopt;
                 return done.error().message;
             },
             .check =
                 [&](const qov_test::FaultRun& run) {
                     SCOPED_TRACE(testing::Message() << qov_test::fault_name(run.fault) << " at " << run.n);
                     const StepObservation seen = observe(step);
                     // The central promise: an interruption never leaves a state that a later
                     // command cannot classify.
                     ASSERT_NE(seen, X);
                     if (seen == B) {
                         ++resumed;
                         const auto again = execute(step);
                         ASSERT_TRUE(again.has_value()) << again.error().message;
                     }
                     EXPECT_EQ(observe(step), A);
                 },
             .limit = 400});
        EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
        EXPECT_GT(resumed, 0);
        prepare();
        // The enumeration and the `prepare` above leave the step before. It is run once more here
        // because the next step in the loop needs it done.
        ASSERT_TRUE(execute(step).has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, EvidenceRollbackCrash,
                         ::testing::Values(CallFault::Fail, CallFault::StopBefore, CallFault::StopAfter),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

// The rollback's Git effects each end at a fixed crash point.
TEST_F(EvidenceRollback, EachGitEffectOfTheRollbackIsAFixedCrashPoint) {
    publish();
    const auto faulty = qov_test::FaultyFileSystem::make();
    // The recorder is passed for both arguments, so that Git effects are logged too. Replacing
    // just `fs`, as the other tests do, is meant for file steps.
    const auto services = qov_core::operation::OperationServices::over(faulty, faulty);
    ASSERT_TRUE(rollback::execute_v1_evidence_rollback(services, root(), record_, Step::EvidenceCommit).has_value());
    // A single effect, since this step moves the branch and checks nothing out.
    EXPECT_EQ(faulty->mutating_names(), std::vector<std::string>{"git evidence rollback"});

    // Starts the log afresh, so that the next list holds the effects of the member's reset alone.
    faulty->restart_numbering();
    const auto& ff = ws().member("mem_ff");
    ASSERT_EQ(qov_test::rev_parse(ff.repo, "HEAD"), ff.source);
    // The branch is moved from the commit it is expected at to the target, here from the member's
    // source back to its head before the merge.
    ASSERT_TRUE(services.git->set_branch_target_checked(ff.repo, "main", ff.source, ff.before).has_value());
    EXPECT_EQ(qov_test::rev_parse(ff.repo, "HEAD"), ff.before);
    // Inside its checkout too: once the branch's lock is taken, after the one file it removes, once
    // it is checked out, and once the branch moved.
    EXPECT_EQ(faulty->mutating_names(), (std::vector<std::string>{"git branch rollback lock", "git rollback checkout file",
                                                                  "git rollback checkout", "git branch rollback"}));

    faulty->restart_numbering();
    // The published workspace has no conflicted member, so aborting a merge needs a workspace of
    // its own.
    const MergeWorkspace conflicted({{"c", SourceShape::Conflict}});
    const auto& c = conflicted.member("mem_c");
    conflicted.start_conflict("mem_c");
    ASSERT_TRUE(services.git->abort_merge(c.repo, c.before, c.source).has_value());
    EXPECT_EQ(qov_test::git_ok(c.repo, {"status", "--porcelain"}), "");
    // Inside its reset too: after each conflicted file, once it is checked out, once the index is
    // back, and once the merge state is gone.
    EXPECT_EQ(faulty->mutating_names(),
              (std::vector<std::string>{"git merge abort checkout file", "git merge abort checkout file",
                                        "git merge abort checkout", "git merge abort index", "git merge abort"}));
}

// ------------------------------------------------------------------ record refusals

TEST_F(EvidenceRollback, ARecordWithoutItsEvidenceIsRefusedNamingTheRoot) {
    publish();
    struct Case {
        const char* name;
        std::function<void(Record&)> edit;
        std::string message;
    };
    // Each edit takes away one thing, and the message must name that one.
    const std::vector<Case> cases = {
        {"no publication", [](Record& r) { r.publication.reset(); }, "publication progress is missing"},
        {"no candidate", [](Record& r) { r.publication->candidate.reset(); },
         "publication-evidence rollback has no immutable candidate"},
        {"no marker path", [](Record& r) { r.publication->candidate_marker_path.reset(); },
         "publication evidence has no marker path"},
        {"no composition commit", [](Record& r) { r.publication->composition_commit.reset(); },
         "publication evidence has no composition commit"},
        {"no accepted workspace", [](Record& r) { r.accepted_workspace.reset(); },
         "publication evidence has no accepted-workspace root base"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case edits a fresh copy of the complete record, so that the edits do not add up
        // and hide a later check behind an earlier one.
        Record edited = record_;
        c.edit(edited);
        const auto seen = rollback::observe_v1_evidence_rollback(services_, root(), edited, Step::EvidenceCommit);
        ASSERT_FALSE(seen.has_value());
        EXPECT_EQ(seen.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(seen.error().message, root_prefixed(c.message));
        EXPECT_EQ(seen.error().member_id, "@root");
        EXPECT_EQ(seen.error().member_path, ".");
    }

    // The residue test reads the candidate for itself and words its refusal differently from the
    // step observation above.
    Record no_candidate = record_;
    no_candidate.publication->candidate.reset();
    const auto residue = rollback::v1_evidence_residue_after_selected_root_is_exact(services_, root(), no_candidate);
    ASSERT_FALSE(residue.has_value());
    EXPECT_EQ(residue.error().message, root_prefixed("publication evidence has no immutable candidate"));
    // Without standing evidence there is nothing to preflight.
    Record rolled_back = record_;
    rolled_back.publication->evidence_rolled_back = true;
    EXPECT_TRUE(rollback::preflight_v1_evidence(services_, root(), rolled_back).has_value());
    // A record without a candidate passes the preflight although observing a step on it is
    // refused: it has no standing evidence, so the root is not judged at all.
    EXPECT_TRUE(rollback::preflight_v1_evidence(services_, root(), no_candidate).has_value());
    // The root is still published here, so the residue test answers false. That is a valid answer
    // and not an error, which is why the result can be dereferenced.
    EXPECT_FALSE(*rollback::v1_evidence_residue_after_selected_root_is_exact(services_, root(), record_));
}

}  // namespace
}  // namespace evidence_rollback_test
