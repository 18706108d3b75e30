// A merge abort through the front door, killed or failed at each of its steps: every mutating file
// call (record writes included; for the kills, every one that changes something, and for the kills
// before a call, of the record's rewrites only their commits) and every labelled Git effect. The
// merge stands where a start left it once it had published its whole result on the root (evidence
// commit, lock, marker, index) and fast-forwarded one member and merged another, with the record
// still open. After each stop the abort run again (following the advice of any refusal) ends the
// merge aborted and archived, and the workspace equals the one an undisturbed abort leaves: every
// branch's history and reflog (each reset once), worktree and index, the root's files, the archived
// record, nothing lost, no temporary or lock file left. One more abort then finds nothing open and
// changes nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "merge_rollback/lane_support.hpp"
#include "support/crash_driver.hpp"
#include "support/merge_crash_support.hpp"
#include "support/temp_dir.hpp"

namespace merge_abort_crash_test {
namespace {

using namespace merge_rollback_lane_test;
namespace msg = qov_core::protocol::messages;
namespace crash = qov_test::merge_crash;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;

class AbortCrash : public LaneTest, public ::testing::WithParamInterface<CallFault> {
protected:
    void SetUp() override {
        // In memory: every step copies the workspace, runs the abort twice and reads it all.
        workspace({{"ff", SourceShape::FastForward}, {"tm", SourceShape::CleanMerge}}, qov_test::memory_temp_base());
        repos_ = {root()};
        for (const auto& member : ws().members()) repos_.push_back(member.repo);
        // What the merge made is dropped by the abort; everything from before it stays reachable.
        state_.remember_before(repos_);
        write(ws().record({}, /*with_root=*/true));
        ASSERT_NO_FATAL_FAILURE(publish_fully());
        fs::copy(root(), template_ / "ws", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    void prepare() const {
        fs::remove_all(root());
        fs::copy(template_ / "ws", root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    crash::Outcome abort_over(const std::shared_ptr<FaultyFileSystem>& faulty) const {
        return crash::merge_command(git::Git2Repository::make_over(faulty, faulty), root(),
                                    crash::merge_request(msg::MergeOp::abort, "crash_abort", root()));
    }

    crash::Snapshot snapshot() const { return state_.snapshot(root(), repos_); }

    std::vector<fs::path> repos_;
    mutable crash::WorkspaceState state_;
    qov_test::TempDir template_{qov_test::memory_temp_base()};
};

TEST_P(AbortCrash, EveryInterruptionRecoversToTheUndisturbedAbort) {
    prepare();
    ASSERT_EQ(abort_over(FaultyFileSystem::make()), std::nullopt);
    ASSERT_FALSE(crash::open_record_exists(root()));
    ASSERT_TRUE(crash::archived_record_exists(root()));
    for (const auto& member : ws().members()) ASSERT_EQ(qov_test::rev_parse(member.repo, "HEAD"), member.before);
    ASSERT_EQ(qov_test::rev_parse(root(), "HEAD"), ws().root_head());

    const auto faulty = FaultyFileSystem::make();
    crash::CrashMatrix matrix;
    matrix.root = root();
    matrix.prepare = [&] { prepare(); };
    matrix.command = [&] { return abort_over(faulty); };
    matrix.recover = [&] { return crash::follow_advice(root(), [&] { return abort_over(FaultyFileSystem::make()); }); };
    matrix.expected = snapshot();
    matrix.snapshot = [&] { return snapshot(); };
    matrix.after = [&] {
        // The merge is over: a further abort says so and touches nothing.
        const auto idle = FaultyFileSystem::make();
        EXPECT_EQ(abort_over(idle), std::optional<std::string>("no coordinated merge is open"));
        EXPECT_EQ(idle->mutating_calls(), 0u) << testing::PrintToString(idle->mutating_names());
    };
    // A kill at the flush of a directory nothing changed in leaves what a kill at the call before it
    // leaves; a failed flush is a path of its own everywhere. The kills after a call meet every step
    // of the record's rewrites; the kills before one, only their commits.
    if (GetParam() == CallFault::StopAfter) matrix.select = crash::changing_calls();
    if (GetParam() == CallFault::StopBefore) matrix.select = crash::record_commits_and_beside();
    const auto figures = crash::run_crash_matrix(*faulty, GetParam(), matrix);
    crash::print_figures("abort " + qov_test::fault_test_name(GetParam()), figures, state_.record_temporaries);
}

INSTANTIATE_TEST_SUITE_P(AfterRootPublication, AbortCrash,
                         ::testing::Values(CallFault::StopAfter, CallFault::StopBefore, CallFault::Fail),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

}  // namespace
}  // namespace merge_abort_crash_test
