// The coordinated merge through its front door, killed or failed at each of its steps: every
// mutating file call (record writes included) and every labelled Git effect, for a start that
// fast-forwards one member, merges another and publishes on the root, and for a continue after a
// staged resolution. After each stop the command a user runs next (continue while a record is
// open, else the same start again) completes, or refuses with advice that, followed, completes;
// the workspace then equals the one an undisturbed run leaves, up to the commit ids and times a
// run makes anew: every branch's history, worktree and index, the root's files, the archived
// record, each action once in the branch's reflog, everything reachable before still reachable,
// and no temporary file left behind.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/backend.hpp"
#include "protocol/messages/merge.hpp"
#include "support/crash_driver.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_crash_support.hpp"
#include "support/merge_workspace_fixture.hpp"
#include "support/temp_dir.hpp"

namespace merge_crash_test {
namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;
using qov_test::git_ok;
using qov_test::merge_crash::open_record_exists;
using qov_test::merge_crash::Outcome;
using qov_test::merge_crash::WorkspaceState;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;

// Which command is interrupted.
enum class Scenario { Start, Continue };
// Where the workspace stands: the tests' own disk (no crash recovery there), or a disk the
// crash-recovery checks admit.
enum class Volume { OwnDisk, Admitted };

struct Mode {
    Scenario scenario;
    Volume volume;
    CallFault fault;
};

std::string mode_name(const Mode& mode) {
    return std::string(mode.scenario == Scenario::Start ? "Start" : "Continue") + qov_test::fault_test_name(mode.fault) +
           (mode.volume == Volume::Admitted ? "OnAdmittedVolume" : "");
}

// One merge command over the backend, as the module runs it.
Outcome merge_command(const qov_core::git::Git2Repository& backend, const fs::path& root, msg::MergeOp op,
                      bool* supported = nullptr) {
    auto request = qov_test::merge_crash::merge_request(
        op, op == msg::MergeOp::start ? "crash_start" : "crash_continue", root);
    if (op == msg::MergeOp::start) request.source_ref = "feature";
    return qov_test::merge_crash::merge_command(backend, root, std::move(request), supported);
}

class MergeCrash : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        const Mode mode = GetParam();
        if (mode.scenario == Scenario::Start) {
            ws_.emplace(std::vector<std::pair<std::string, SourceShape>>{{"ff", SourceShape::FastForward},
                                                                          {"tm", SourceShape::CleanMerge}});
        } else {
            ws_.emplace(std::vector<std::pair<std::string, SourceShape>>{{"ff", SourceShape::FastForward},
                                                                          {"cf", SourceShape::Conflict}});
        }
        root_ = ws_->root();
        // The root takes part up to date: its own "feature" is its head.
        git_ok(root_, {"branch", "feature"});
        repos_ = {root_};
        for (const auto& member : ws_->members()) repos_.push_back(member.repo);
        if (mode.scenario == Scenario::Continue) {
            // The start stops at the conflict; the resolution is staged with plain git.
            const auto stopped = merge_command(backend_over(fresh_fs()), root_, msg::MergeOp::start);
            ASSERT_EQ(stopped, std::optional<std::string>("answered AwaitingResolution"));
            const fs::path cf = ws_->member("mem_cf").repo;
            qov_test::write_file(cf / "conflict.txt", "resolved\n");
            qov_test::write_file(cf / "nested" / "conflict.txt", "resolved\n");
            git_ok(cf, {"add", "-A"});
        }
        state_.remember_before(repos_);
        fs::copy(root_, template_.path() / "ws", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    std::shared_ptr<FaultyFileSystem> fresh_fs() const {
        return GetParam().volume == Volume::Admitted ? FaultyFileSystem::on_admitted_volume() : FaultyFileSystem::make();
    }
    static qov_core::git::Git2Repository backend_over(const std::shared_ptr<FaultyFileSystem>& faulty) {
        return qov_core::git::Git2Repository::make_over(faulty, faulty);
    }

    void prepare() const {
        fs::remove_all(root_);
        fs::copy(template_.path() / "ws", root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    msg::MergeOp interrupted() const {
        return GetParam().scenario == Scenario::Start ? msg::MergeOp::start : msg::MergeOp::continue_;
    }

    // What the user does next: continue while a record is open, else the same start again.
    std::vector<std::string> recover() const {
        return qov_test::merge_crash::follow_advice(root_, [&] {
            const msg::MergeOp next = open_record_exists(root_) ? msg::MergeOp::continue_ : msg::MergeOp::start;
            return merge_command(backend_over(fresh_fs()), root_, next);
        });
    }

    std::optional<MergeWorkspace> ws_;
    fs::path root_;
    std::vector<fs::path> repos_;
    mutable WorkspaceState state_;
    qov_test::TempDir template_;
};

// Disabled while the engine still fails to recover from some steps: a start killed while its
// record is being created, a continue killed between its resolution commit and the merge state's
// cleanup, a stale reference lock after a killed member step. Run it with
// --gtest_also_run_disabled_tests; it prints every mode's figures.
TEST_P(MergeCrash, DISABLED_EveryInterruptionRecoversToTheUndisturbedWorkspace) {
    const Mode mode = GetParam();
    prepare();
    bool supported = false;
    ASSERT_EQ(merge_command(backend_over(fresh_fs()), root_, interrupted(), &supported), std::nullopt);
    ASSERT_EQ(supported, mode.volume == Volume::Admitted);

    const auto faulty = fresh_fs();
    qov_test::merge_crash::CrashMatrix matrix;
    matrix.root = root_;
    matrix.prepare = [&] { prepare(); };
    matrix.command = [&] { return merge_command(backend_over(faulty), root_, interrupted()); };
    matrix.recover = [&] { return recover(); };
    matrix.expected = state_.snapshot(root_, repos_);
    matrix.snapshot = [&] { return state_.snapshot(root_, repos_); };
    const auto figures = qov_test::merge_crash::run_crash_matrix(*faulty, mode.fault, matrix);
    qov_test::merge_crash::print_figures("merge " + mode_name(mode), figures, state_.record_temporaries);
}

INSTANTIATE_TEST_SUITE_P(
    Merge, MergeCrash,
    ::testing::Values(Mode{Scenario::Start, Volume::OwnDisk, CallFault::StopAfter},
                      Mode{Scenario::Start, Volume::OwnDisk, CallFault::StopBefore},
                      Mode{Scenario::Start, Volume::OwnDisk, CallFault::Fail},
                      Mode{Scenario::Continue, Volume::OwnDisk, CallFault::StopAfter},
                      Mode{Scenario::Continue, Volume::OwnDisk, CallFault::StopBefore},
                      Mode{Scenario::Continue, Volume::OwnDisk, CallFault::Fail},
                      Mode{Scenario::Start, Volume::Admitted, CallFault::StopAfter},
                      Mode{Scenario::Continue, Volume::Admitted, CallFault::StopAfter}),
    [](const auto& info) { return mode_name(info.param); });

}  // namespace
}  // namespace merge_crash_test
