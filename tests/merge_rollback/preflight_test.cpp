// The one check before an abort enters the rollback, on live workspaces: the refusals in their
// order (operation drift, the operation baseline, missing rows, then each target first to last),
// and a selected root whose publication evidence still stands judged as it will be once the
// evidence is rolled back.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "merge_publication/publication_support.hpp"
#include "operation/par_map.hpp"
#include "rollback_support.hpp"
#include "support/way_out.hpp"
#include "workspace/discovery.hpp"
#include "workspace_ops/merge/rollback/evidence.hpp"
#include "workspace_ops/merge/rollback/preflight.hpp"

namespace rollback_preflight_test {
namespace {

namespace fs = std::filesystem;
namespace merge = qov_core::workspace_ops::merge;
namespace rollback = merge::rollback;
using merge::model::common::OperationDrift;
using merge::model::common::OperationDriftKind;
using merge_rollback_test::MergeWorkspace;
using merge_rollback_test::Record;
using merge_rollback_test::SourceShape;
using merge_rollback_test::State;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::write_file;

// What a failing check is expected to give back: the exact error code, and the message as it reads
// once without_way_out has been applied to it.
struct Refusal {
    ErrorCode code;
    std::string message;
};

// An empty `expected` means the check must succeed; otherwise both code and message must match.
// The streamed done.error() is evaluated only when the expectation fails, so a successful result
// is never asked for its error.
void expect_outcome(const qov_core::Result<void>& done, const std::optional<Refusal>& expected) {
    if (!expected) {
        EXPECT_TRUE(done.has_value()) << done.error().message;
        return;
    }
    // ASSERT leaves this helper alone, not the test that called it. A table loop therefore goes on
    // to its next case, and to any undo step, after a failure here.
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code, expected->code);
    EXPECT_EQ(qov_test::without_way_out(done.error().message), expected->message);
}

// Three members as the merge left them: "mem_a" fast-forwarded, "mem_b" stopped in its native
// conflict, "mem_c" planned and untouched.
struct Live {
    // Declared before `record`, whose initializer calls workspace.record(); members are
    // initialized in declaration order, so swapping the two would use an unbuilt workspace. A
    // shape named "a" becomes the member id "mem_a" at path "a", which is how the expected
    // messages spell it.
    MergeWorkspace workspace{{{"a", SourceShape::FastForward}, {"b", SourceShape::Conflict}, {"c", SourceShape::UpToDate}}};
    Record record = workspace.record();

    // Each repository is changed first and its row written after, so that the row describes the
    // state the repository is now in. "mem_c" gets neither step and keeps the row that
    // workspace.record() gave it.
    Live() {
        workspace.fast_forward("mem_a");
        record.participants.at("mem_a") =
            merge_rollback_test::integrated(workspace, record, "mem_a", State::FastForwarded);
        workspace.start_conflict("mem_b");
        record.participants.at("mem_b") = merge_rollback_test::conflicted(workspace, record, "mem_b");
    }
    fs::path repo(const std::string& id) const { return workspace.member(id).repo; }
    // The member moved off wherever it stood by one more commit.
    void move(const std::string& id) const { commit_file(repo(id), "by-hand.txt", "by hand\n", "by hand"); }
    // The member put back at its before commit by hand, its row in `state`.
    void put_back(const std::string& id, State state) {
        // The constructor left "mem_b" in the middle of a merge, so that merge has to be ended
        // before the reset. Git refuses `merge --abort` when no merge is in progress, hence the
        // test on the id, and hence this cannot follow a commit that concluded the merge.
        if (id == "mem_b") git_ok(repo(id), {"merge", "--abort"});
        git_ok(repo(id), {"reset", "-q", "--hard", workspace.member(id).before});
        // Just the state changes; the other fields of the row stay as the constructor left them,
        // so the check still has the recorded before commit to compare with.
        record.participants.at(id).state = state;
    }
};

// Builds the prefix that a refusal about one member carries. For example, member("mem_a", "a",
// moved) gives "member 'mem_a' at 'a': completed rollback participant no longer matches its before
// commit".
std::string member(const std::string& id, const std::string& path, const std::string& message) {
    return "member '" + id + "' at '" + path + "': " + message;
}

// Table test in which a case spoils the record, the repositories or both, then names the one
// refusal expected. Cases with two faults at once pin the order of the checks, because the code or
// message shows which fault was met first.
TEST(RollbackPreflight, RefusesInItsOrderAndTheFirstFaultyTargetWins) {
    const auto services = merge_rollback_test::services();
    const std::string neither = "participant is neither at the exact rollback before nor after state";
    const std::string moved = "completed rollback participant no longer matches its before commit";
    // The detail text is the same for every kind and does not appear in the expected message, so a
    // case depends on the kind alone.
    const auto drift = [](OperationDriftKind kind) { return OperationDrift{kind, "seen by the test"}; };
    const Refusal drifted{ErrorCode::MergeDrift, "operation drift prevents coordinated rollback entry"};
    // The digest cases append a line to the text held in the record and leave the recorded digest
    // as it was, so the two disagree. No file in the workspace is touched.
    const Refusal manifest_digest{ErrorCode::MergeRecordUnreadable,
                                  "operation-baseline 'qov.conf/qov.yml' bytes do not match their digest"};
    const Refusal lock_digest{ErrorCode::MergeRecordUnreadable,
                              "operation-baseline 'qov.conf/qov.lock.yml' bytes do not match their digest"};
    struct Case {
        const char* name;
        std::function<void(Live&)> change;
        std::optional<Refusal> expected;
    };
    const std::vector<Case> cases = {
        {"each member at a state the rollback represents", [](Live&) {}, std::nullopt},
        {"members already rolled back and aborted, clean",
         [](Live& live) {
             // Both members stand clean at their before commits, on their branches, with rows that
             // say so. The later rolled-back and aborted cases each break one part of this.
             live.put_back("mem_a", State::RolledBack);
             live.put_back("mem_b", State::Aborted);
         },
         std::nullopt},
        {"drift about the root candidate alone",
         [&](Live& live) {
             // The drift list is not empty here and the check still passes, so it is the kind of
             // drift that decides, not its mere presence.
             live.record.operation_drift = {drift(OperationDriftKind::RootCandidateStateChanged),
                                            drift(OperationDriftKind::RootCandidateMetadataInvalid)};
         },
         std::nullopt},
        {"a changed baseline lock, ahead of a moved member",
         [&](Live& live) {
             // The tolerated kind comes first and the refusing one second, so a check that looked
             // at the first entry alone would let this through. The moved "mem_a" would give
             // MergeRecoveryRequired; getting MergeDrift shows that drift is judged before the
             // members.
             live.record.operation_drift = {drift(OperationDriftKind::RootCandidateStateChanged),
                                            drift(OperationDriftKind::BaselineLockChanged)};
             live.move("mem_a");
         },
         drifted},
        {"a changed baseline manifest",
         [&](Live& live) { live.record.operation_drift = {drift(OperationDriftKind::BaselineManifestChanged)}; }, drifted},
        {"an unreadable record", [&](Live& live) { live.record.operation_drift = {drift(OperationDriftKind::RecordUnreadable)}; },
         drifted},
        {"a baseline manifest edited, the root not selected",
         [](Live& live) { *live.record.baseline.manifest_yaml += "# edited\n"; }, manifest_digest},
        {"a baseline lock edited", [](Live& live) { *live.record.baseline.lock_yaml += "# edited\n"; }, lock_digest},
        {"both edited: the manifest first",
         [](Live& live) {
             *live.record.baseline.lock_yaml += "# edited\n";
             *live.record.baseline.manifest_yaml += "# edited\n";
         },
         manifest_digest},
        {"the root selected without baseline lock bytes",
         [](Live& live) {
             // The manifest text is still present, so this shows that one absent text is enough to
             // refuse once "@root" is selected. Without the root, an absent text is accepted, as
             // TheBaselineCheckStandsAlone shows for the manifest.
             live.record.selected_targets.push_back("@root");
             live.record.baseline.lock_yaml.reset();
         },
         Refusal{ErrorCode::MergeRecordUnreadable,
                 "selected-root rollback requires exact operation-baseline manifest and lock bytes"}},
        {"a selected target without its row, ahead of a moved member",
         [](Live& live) {
             // "mem_a" is selected before "mem_c", yet the absent row of "mem_c" is what gets
             // reported. Rows must therefore be looked up for the whole selection before the first
             // repository is judged.
             live.move("mem_a");
             live.record.participants.erase("mem_c");
         },
         Refusal{ErrorCode::MergeRecordUnreadable, "selected rollback participant 'mem_c' is missing"}},
        {"an integrated member moved by hand", [](Live& live) { live.move("mem_a"); },
         Refusal{ErrorCode::MergeRecoveryRequired, member("mem_a", "a", neither)}},
        {"a conflict committed by hand",
         [](Live& live) {
             // `add -A` marks the conflicted files as resolved, whatever they contain, and the
             // commit concludes the merge. The member is then neither at its before commit nor in
             // the recorded conflict.
             git_ok(live.repo("mem_b"), {"add", "-A"});
             git_ok(live.repo("mem_b"), {"commit", "-q", "--no-edit"});
         },
         Refusal{ErrorCode::MergeRecoveryRequired, member("mem_b", "b", neither)}},
        {"an untouched member edited",
         [](Live& live) { write_file(live.repo("mem_c") / "README", "edited\n"); },
         Refusal{ErrorCode::MergeRecoveryRequired,
                 member("mem_c", "c", "no-mutation rollback participant does not exactly match its recorded checkout")}},
        {"two faulty members: the first selected is reported",
         [](Live& live) {
             // The later target is spoiled first, so the expected "mem_a" can come from selection
             // order but not from the order in which the faults were made.
             write_file(live.repo("mem_c") / "README", "edited\n");
             live.move("mem_a");
         },
         Refusal{ErrorCode::MergeRecoveryRequired, member("mem_a", "a", neither)}},
        {"a rolled-back member with an untracked file",
         [](Live& live) {
             // HEAD is back at the before commit and no tracked file differs; the untracked file
             // alone makes the member count as not restored.
             live.put_back("mem_a", State::RolledBack);
             write_file(live.repo("mem_a") / "untracked.txt", "new\n");
         },
         Refusal{ErrorCode::MergeRecoveryRequired, member("mem_a", "a", moved)}},
        {"an aborted member moved on",
         [](Live& live) {
             // put_back must come first: it ends the merge and resets the branch, and the new
             // commit then leaves the member one commit past its before commit.
             live.put_back("mem_b", State::Aborted);
             live.move("mem_b");
         },
         Refusal{ErrorCode::MergeRecoveryRequired, member("mem_b", "b", moved)}},
        {"a rolled-back member detached at its before commit",
         [](Live& live) {
             // The commit and the files are the right ones and only the branch attachment is lost,
             // so comparing HEAD's commit id would not be enough to catch this.
             live.put_back("mem_a", State::RolledBack);
             git_ok(live.repo("mem_a"), {"checkout", "-q", "--detach"});
         },
         Refusal{ErrorCode::MergeRecoveryRequired, member("mem_a", "a", moved)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new workspace for each case, since a change alters repositories and record and this
        // table has no undo steps. Cases can thus be added or reordered freely.
        Live live;
        c.change(live);
        expect_outcome(rollback::preflight_v1_rollback(services, live.workspace.root(), live.record), c.expected);
    }
}

// With more targets than one thread checks, they are checked side by side, yet the refusal given
// is still the first faulty target's in selection order, whichever thread met it, and whether the
// later fault is a refusal or an unreadable repository.
TEST(RollbackPreflight, ManyTargetsCheckedSideBySideStillGiveTheFirstFaultyTargetInOrder) {
    // Twelve one-letter names, kept in a vector because the same list both builds the workspace
    // and drives the loop that fast-forwards each member.
    std::vector<std::pair<std::string, SourceShape>> shapes;
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}) {
        shapes.emplace_back(name, SourceShape::FastForward);
    }
    MergeWorkspace workspace(shapes);
    Record record = workspace.record();
    for (const auto& [name, shape] : shapes) {
        const std::string id = std::string("mem_") + name;
        workspace.fast_forward(id);
        record.participants.at(id) = merge_rollback_test::integrated(workspace, record, id, State::FastForwarded);
    }
    const auto services = merge_rollback_test::services();
    const auto repo = [&](const std::string& id) { return workspace.member(id).repo; };
    // All twelve pass before anything is spoiled, so a refusal further down comes from a fault the
    // loop made and not from the setup.
    ASSERT_TRUE(rollback::preflight_v1_rollback(services, workspace.root(), record).has_value());

    const std::string neither = "participant is neither at the exact rollback before nor after state";
    // Makes the fault at once and returns the function that takes it back. `id` is captured by
    // value because the caller's string is a temporary that is gone by the time the undo runs;
    // `repo` is a local of the test and outlives it.
    const auto moved = [&](const std::string& id) {
        commit_file(repo(id), "by-hand.txt", "by hand\n", "by hand");
        // The fault is exactly one commit, so going back to HEAD~1 removes it, and by-hand.txt
        // with it.
        return std::function<void()>([&, id] { git_ok(repo(id), {"reset", "-q", "--hard", "HEAD~1"}); });
    };
    const auto unreadable = [&](const std::string& id) {
        // Renaming keeps the repository's contents whole, so the reverse rename brings it back as
        // it was, while in between Git finds no `.git` in the member's directory.
        fs::rename(repo(id) / ".git", repo(id) / "hidden.git");
        return std::function<void()>([&, id] { fs::rename(repo(id) / "hidden.git", repo(id) / ".git"); });
    };
    // Calling `earlier` or `later` makes the fault and yields its undo. The calls are wrapped in
    // lambdas so that filling the table does not spoil any repository yet.
    struct Case {
        const char* name;
        std::function<std::function<void()>()> earlier;
        std::function<std::function<void()>()> later;
        std::string expected;  // the earlier member's refusal
    };
    // The two faults sit far apart in the list, third and eleventh, then second and twelfth, so
    // that the later one can well be met while the earlier is still being checked.
    const std::vector<Case> cases{
        {"two moved members", [&] { return moved("mem_c"); }, [&] { return moved("mem_k"); },
         member("mem_c", "c", neither)},
        {"a moved member before an unreadable one", [&] { return moved("mem_b"); }, [&] { return unreadable("mem_l"); },
         member("mem_b", "b", neither)},
    };
    // On threads of its own, and on the threads a command keeps, which take the targets one by one.
    qov_core::operation::KeptThreads kept;
    // The cast gives both entries of the braced list one type; a bare nullptr beside &kept would
    // not compile. `kept` is declared outside the loop and so outlives each Use that points to it.
    for (qov_core::operation::KeptThreads* threads : {static_cast<qov_core::operation::KeptThreads*>(nullptr), &kept}) {
        SCOPED_TRACE(threads == nullptr ? "threads of its own" : "kept threads");
        // Needs a name: an unnamed temporary would be destroyed at the end of this statement,
        // before the cases run. As a local it covers both cases and ends with the round.
        const qov_core::operation::KeptThreads::Use use(threads);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto undo_earlier = c.earlier();
            const auto undo_later = c.later();
            const auto refused = rollback::preflight_v1_rollback(services, workspace.root(), record);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
            EXPECT_EQ(qov_test::without_way_out(refused.error().message), c.expected);
            // Both faults must be gone before the next case, and before the second round of
            // threads repeats the same cases on the same workspace.
            undo_later();
            undo_earlier();
        }
    }
    // Passing again shows that the undo steps really restored the members, so no case was refused
    // for a fault left by an earlier one.
    EXPECT_TRUE(rollback::preflight_v1_rollback(services, workspace.root(), record).has_value());
}

// Calls the baseline check with the record alone, without services or a workspace root. The steps
// share one record and build on each other, so their order matters.
TEST(RollbackPreflight, TheBaselineCheckStandsAlone) {
    Live live;
    EXPECT_TRUE(rollback::validate_v1_baseline(live.record).has_value());
    live.record.baseline.manifest_yaml.reset();
    EXPECT_TRUE(rollback::validate_v1_baseline(live.record).has_value()) << "no text, nothing to hash, root not selected";
    // The manifest text is still absent from the step above. Selecting the root is the one thing
    // that changed, and it turns the same record from accepted to refused.
    live.record.selected_targets.push_back("@root");
    expect_outcome(rollback::validate_v1_baseline(live.record),
                   Refusal{ErrorCode::MergeRecordUnreadable,
                           "selected-root rollback requires exact operation-baseline manifest and lock bytes"});

    using rollback::StepObservation;
    // Either end of a step can be rolled back from, so Before and After both pass; an observation
    // that fits neither is refused.
    EXPECT_TRUE(rollback::require_rollback_form(StepObservation::Before, "mem_a", "a").has_value());
    EXPECT_TRUE(rollback::require_rollback_form(StepObservation::After, "mem_a", "a").has_value());
    const auto ambiguous = rollback::require_rollback_form(StepObservation::Ambiguous, "mem_a", "a");
    ASSERT_FALSE(ambiguous.has_value());
    // The id and path given by the caller must also come back as fields of the error, not just
    // inside its text.
    EXPECT_EQ(ambiguous.error().member_id, "mem_a");
    EXPECT_EQ(ambiguous.error().member_path, "a");
}

// ------------------------------------------------------------------ a selected root with standing evidence

class PublishedRootPreflight : public merge_publication_test::PublicationTest {};

// Publishes one workspace with a selected root, then judges altered copies of its record. A case
// may also edit files on disk, and it must put them back, because the workspace is shared by all
// cases.
TEST_F(PublishedRootPreflight, TheRootIsJudgedAsTheEvidenceRollbackWillLeaveIt) {
    workspace({{"ff", SourceShape::FastForward}});
    use(finalizing(/*with_root=*/true));
    const auto ran = run(merge_publication_test::Q::ResumeStart);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    reload();
    // A precondition for the table: with the evidence rolled back, the root is judged by its own
    // row instead, as the end of the test shows.
    ASSERT_TRUE(rollback::has_standing_evidence(record_));
    // The commit the root's HEAD stands on after the publication. One case uses it as a wrong
    // participant result, since the result has to be the parent of this commit and not the commit
    // itself.
    const std::string evidence = root_git({"rev-parse", "HEAD"});
    const auto root_refusal = [](const std::string& message) {
        return Refusal{ErrorCode::MergeRecoveryRequired, "workspace root '@root' at '.': " + message};
    };
    const fs::path manifest = root() / "qov.conf" / "qov.yml";
    // Read after the publication and before the first case, so the undo writes back the published
    // text and not an edited one.
    const std::string manifest_text = text("qov.conf/qov.yml");
    const fs::path boundary = qov_core::workspace::workspace_exclude_path(root());
    struct Case {
        const char* name;
        std::function<void(Record&)> change;
        std::function<void()> undo;
        std::optional<Refusal> expected;
    };
    const std::vector<Case> cases = {
        // HEAD on the evidence commit, the candidate's files changed: none of that is dirt.
        {"the published root", [](Record&) {}, [] {}, std::nullopt},
        {"one more change outside the publication's files",
         [&](Record&) { write_file(manifest, manifest_text + "# by hand\n"); }, [&] { write_file(manifest, manifest_text); },
         root_refusal("selected-root checkout has unrelated dirt outside publication-owned paths")},
        {"the evidence at no exact state", [&](Record&) { write_file(boundary, candidate().boundary_text + "# x\n"); },
         [&] { write_file(boundary, candidate().boundary_text); },
         root_refusal("publication evidence is not at an exact rollback-representable state")},
        {"a root row without its result commit", [](Record& r) { r.participants.at("@root").resulting_commit.reset(); },
         [] {}, root_refusal("selected-root publication handoff has no participant result commit")},
        {"a root result other than the evidence parent",
         [&](Record& r) { r.participants.at("@root").resulting_commit = evidence; }, [] {},
         root_refusal("publication evidence does not retire to the selected-root participant result")},
        {"a record without its accepted workspace", [](Record& r) { r.accepted_workspace.reset(); }, [] {},
         root_refusal("publication evidence has no accepted-workspace root base")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case, so changes to the record need no undo; the undo functions deal
        // with the files alone.
        Record anticipated = record_;
        c.change(anticipated);
        expect_outcome(rollback::preflight_v1_rollback(services_, root(), anticipated), c.expected);
        // Reached even when the expectation above failed, because the helper's ASSERT returns from
        // the helper only. Otherwise one failure would leave its edit behind for the cases after
        // it.
        c.undo();
    }
    // The evidence rolled back, the root is judged by its own row again.
    Record rolled_back = record_;
    // Nothing on disk changes here: HEAD is still on the evidence commit. The flag alone makes the
    // check stop allowing for the evidence, and the same checkout that passed as "the published
    // root" no longer matches the root's row.
    rolled_back.publication->evidence_rolled_back = true;
    expect_outcome(rollback::preflight_v1_rollback(services_, root(), rolled_back),
                   Refusal{ErrorCode::MergeRecoveryRequired,
                           "workspace root '@root' at '.': no-mutation rollback participant does not exactly match its "
                           "recorded checkout"});
}

}  // namespace
}  // namespace rollback_preflight_test
