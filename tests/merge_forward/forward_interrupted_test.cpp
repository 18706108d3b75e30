// A merge killed in the middle of a member's Git step, then run again as the user is told: the
// next command finishes what the killed one began. A checkout stopped part way between the
// member's head and the step's frozen tree is where the step starts again (its files hold either
// the old or the new content, nothing else), and a resolution commit whose branch moved before
// the merge state was cleaned up is the engine's own commit, whose cleanup the next command does.

#include "forward_support.hpp"

#include <gmock/gmock.h>

#include "operation/operation_services.hpp"
#include "support/crash_driver.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_dir.hpp"

namespace merge_forward_test {
namespace {

using qov_test::CallFault;
using qov_test::FaultyFileSystem;

class Interrupted : public ForwardTest {
  protected:
    // Keeps the workspace as it stands, for `restore` before each run.
    void keep() {
        for (const auto& member : ws().members()) reflogs_[member.id] = reflog_of(member.id);
        fs::remove_all(template_.path() / "ws");
        fs::copy(root(), template_.path() / "ws", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    void restore() const {
        fs::remove_all(root());
        fs::copy(template_.path() / "ws", root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // One command over a backend whose crash points are the fault file system's.
    std::optional<std::string> run_over(const std::shared_ptr<FaultyFileSystem>& faulty, Q request) const {
        auto services = qov_core::operation::OperationServices::over(faulty, faulty);
        ForwardRuntime forward(services, context());
        service::LifecycleEvents events(nullptr);
        const std::optional<qov_core::checked_artifact::entry::CrashRecoveryDecision> unsupported{
            qov_core::checked_artifact::entry::CrashRecoveryDecision{
                qov_core::checked_artifact::entry::CrashRecoveryDecision::Unsupported{}}};
        const auto ran = service::run(store::CheckedV1Store(services), root(), qov_test::merge_fixture::merge_id,
                                      request, unsupported, service::Runtime::of(forward), events);
        if (!ran) return ran.error().message;
        return std::nullopt;
    }

    // Runs `request` from the kept workspace and kills it right after the `occurrence`-th (from 0)
    // crash point labelled `label`; the workspace is then as the killed process left it.
    void kill_at(Q request, const std::string& label, std::size_t occurrence) {
        const auto faulty = FaultyFileSystem::make();
        restore();
        ASSERT_EQ(run_over(faulty, request), std::nullopt);
        std::vector<std::uint64_t> numbers;
        for (const auto& call : faulty->mutating_log()) {
            if (call.operation == label) numbers.push_back(call.number);
        }
        ASSERT_LT(occurrence, numbers.size()) << label;
        restore();
        const auto stop =
            qov_test::run_with_fault(*faulty, numbers[occurrence], CallFault::StopAfter, [&] { return run_over(faulty, request); });
        ASSERT_TRUE(stop.killed);
    }

    // The next commands a user runs: continue, removing a lock file a refusal names, until the
    // merge completed; gives the refusals on the way.
    std::vector<std::string> continue_as_advised() const {
        std::vector<std::string> refusals;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto ran = run(Q::Continue);
            if (ran && on_disk().state == OState::Completed) return refusals;
            // An answer short of completion says what stopped it in the participants' errors.
            std::string said = ran ? "answered in state " + std::to_string(static_cast<int>(on_disk().state))
                                   : ran.error().message;
            if (ran) {
                for (const auto& [id, row] : on_disk().participants) {
                    if (row.error) said += "; " + id + ": " + row.error->message;
                }
            }
            refusals.push_back(said);
            if (!qov_test::remove_lock_a_killed_git_left(said)) break;
        }
        ADD_FAILURE() << "the merge did not complete: " << testing::PrintToString(refusals);
        return refusals;
    }

    // The member's branch was moved once by the merge, to `head`, and nothing is left over.
    void expect_settled(const std::string& id, const std::string& head_commit, const std::string& reflog_message) const {
        EXPECT_EQ(head(id), head_commit);
        EXPECT_EQ(qov_test::git_ok(repo(id), {"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_FALSE(fs::exists(repo(id) / ".git" / "MERGE_HEAD"));
        EXPECT_FALSE(fs::exists(repo(id) / ".git" / "refs" / "heads" / "main.lock"));
        EXPECT_EQ(reflog_of(id), reflog_message + "\n" + reflogs_.at(id));
    }
    std::string reflog_of(const std::string& id) const {
        return qov_test::git_ok(repo(id), {"reflog", "show", "--format=%gs", "main", "--"});
    }

    qov_test::TempDir template_{qov_test::memory_temp_base()};
    std::map<std::string, std::string> reflogs_;
};

TEST_F(Interrupted, AMemberCheckoutKilledPartWayIsResumedByTheNextContinue) {
    struct Case {
        std::string name;
        std::string label;
        std::size_t occurrence;  // among the labels of the run
        std::string killed;      // the member whose checkout was killed
    };
    // Both members' checkouts add "feature.txt"; the fast-forward's come first. A stop after a
    // file leaves it written and the index as it was; a stop after the checkout leaves the index
    // at the new tree too; either way the branch has not moved and its lock file stays behind,
    // which the next continue settles as its own before it finishes the checkout.
    const std::vector<Case> cases{
        {"fast-forward, a file written", "git checkout file", 0, "mem_ff"},
        {"fast-forward, the checkout done", "git checkout", 0, "mem_ff"},
        {"true merge, a file written", "git checkout file", 1, "mem_tm"},
        {"true merge, the checkout done", "git merge checkout", 0, "mem_tm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        workspace({{"ff", SourceShape::FastForward}, {"tm", SourceShape::CleanMerge}});
        write(ws().record());
        keep();
        kill_at(Q::ResumeStart, c.label, c.occurrence);
        if (HasFatalFailure()) return;

        ASSERT_TRUE(fs::exists(repo(c.killed) / ".git" / "refs" / "heads" / "main.lock"));
        EXPECT_THAT(continue_as_advised(), ::testing::ElementsAre());
        const Record record = on_disk();
        EXPECT_EQ(record.participants.at("mem_ff").state, PState::FastForwarded);
        EXPECT_EQ(record.participants.at("mem_tm").state, PState::Merged);
        expect_settled("mem_ff", ws().member("mem_ff").source, "qov fast-forward");
        expect_settled("mem_tm", *record.participants.at("mem_tm").resulting_commit, "qov merge");
        EXPECT_EQ(parents("mem_tm", head("mem_tm")), ws().member("mem_tm").before + " " + ws().member("mem_tm").source);
    }
}

TEST_F(Interrupted, AHaltedMergeWhoseRetryFailsAgainSaysWhyAndStaysAsItWas) {
    // The retry of the killed fast-forward finds the branch's lock naming a commit the step never
    // writes (someone else's, not the killed run's), fails on it and halts the merge; a continue
    // before the lock is gone fails the same way, and its answer is that failure (a halted merge
    // has no further failure to record), with the record as it was.
    workspace({{"ff", SourceShape::FastForward}, {"tm", SourceShape::CleanMerge}});
    write(ws().record());
    keep();
    kill_at(Q::ResumeStart, "git checkout file", 0);
    if (HasFatalFailure()) return;
    qov_test::write_file(repo("mem_ff") / ".git" / "refs" / "heads" / "main.lock", ws().member("mem_ff").before + "\n");
    const auto halted = run(Q::Continue);
    ASSERT_TRUE(halted.has_value()) << halted.error().message;
    ASSERT_EQ(on_disk().state, OState::Halted);
    const std::string before = record_text();

    const auto again = run(Q::Continue);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, ErrorCode::GitCommandFailed);
    EXPECT_THAT(again.error().message, ::testing::HasSubstr("which a Git process that was killed"));
    EXPECT_EQ(again.error().member_id, "mem_ff");
    EXPECT_EQ(record_text(), before);

    ASSERT_TRUE(qov_test::remove_lock_a_killed_git_left(again.error().message));
    EXPECT_THAT(continue_as_advised(), ::testing::ElementsAre());
    expect_settled("mem_ff", ws().member("mem_ff").source, "qov fast-forward");
}

TEST_F(Interrupted, AContinueKilledAroundItsResolutionCommitIsFinishedByTheNextOne) {
    // Written but not yet on the branch, the commit is just an object beside the branch's lock the
    // killed write held, which the next continue settles as its own; once the branch moved, only
    // Git's merge state is left to clean up, and the commit on the branch is the frozen one.
    for (const std::string label : {"git merge resolution commit write", "git merge resolution branch write"}) {
        SCOPED_TRACE(label);
        workspace({{"cf", SourceShape::Conflict}});
        write(ws().record());
        const auto stopped = run(Q::ResumeStart);
        ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
        ASSERT_EQ(on_disk().state, OState::AwaitingResolution);
        qov_test::write_file(repo("mem_cf") / "conflict.txt", "resolved\n");
        qov_test::write_file(repo("mem_cf") / "nested" / "conflict.txt", "resolved\n");
        qov_test::git_ok(repo("mem_cf"), {"add", "-A"});
        keep();
        kill_at(Q::Continue, label, 0);
        if (HasFatalFailure()) return;

        EXPECT_THAT(continue_as_advised(), ::testing::ElementsAre());
        const Record record = on_disk();
        const auto& row = record.participants.at("mem_cf");
        ASSERT_EQ(row.state, PState::Continued);
        expect_settled("mem_cf", *row.resulting_commit, "qov merge resolution");
        EXPECT_EQ(parents("mem_cf", head("mem_cf")), ws().member("mem_cf").before + " " + ws().member("mem_cf").source);
        EXPECT_EQ(message("mem_cf", head("mem_cf")), row.commit_message);
    }
}

}  // namespace
}  // namespace merge_forward_test
