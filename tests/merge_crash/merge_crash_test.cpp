// The coordinated merge through its front door, killed or failed at each of its steps: every
// mutating file call (record writes included) and every labelled Git effect, for a start that
// fast-forwards one member, merges another and publishes on the root, and for a continue after a
// staged resolution. After each stop the command a user runs next (continue while a record is
// open, else the same start again) completes, or refuses with advice that, followed, completes;
// the workspace then equals the one an undisturbed run leaves, up to the commit ids and times a
// run makes anew: every branch's history, worktree and index, the root's files, the archived
// record, each action once in the branch's reflog, everything reachable before still reachable,
// and no temporary file left behind.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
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
namespace crash = qov_test::merge_crash;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;
using qov_test::git_ok;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;

// Which command is interrupted: a start that completes, one that stops at a conflict (it merges a
// conflicting member, whose checkout writes the conflicted files), a continue.
enum class Scenario { Start, StartToConflict, Continue };
// Where the workspace stands: the tests' own disk (no crash recovery there), or a disk the
// crash-recovery checks admit.
enum class Volume { OwnDisk, Admitted };

struct Mode {
    Scenario scenario;
    Volume volume;
    CallFault fault;
};

std::string scenario_name(Scenario scenario) {
    switch (scenario) {
        case Scenario::Start: return "Start";
        case Scenario::StartToConflict: return "StartToConflict";
        case Scenario::Continue: return "Continue";
    }
    return "";
}

std::string mode_name(const Mode& mode) {
    return scenario_name(mode.scenario) + qov_test::fault_test_name(mode.fault) +
           (mode.volume == Volume::Admitted ? "OnAdmittedVolume" : "");
}

// One merge command over the backend, as the module runs it: the request id, and so the merge id
// and every id minted from it, is the same in every run of the same command.
crash::Outcome merge_command(const qov_core::git::Git2Repository& backend, const fs::path& root, msg::MergeOp op,
                             bool* supported = nullptr) {
    auto request =
        crash::merge_request(op, op == msg::MergeOp::start ? "crash_start" : "crash_continue", root);
    if (op == msg::MergeOp::start) request.source_ref = "feature";
    return crash::merge_command(backend, root, std::move(request), supported);
}

class MergeCrash : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        const Mode mode = GetParam();
        if (mode.scenario == Scenario::Start) {
            ws_.emplace(std::vector<std::pair<std::string, SourceShape>>{{"ff", SourceShape::FastForward},
                                                                          {"tm", SourceShape::CleanMerge}});
        } else if (mode.scenario == Scenario::StartToConflict) {
            ws_.emplace(std::vector<std::pair<std::string, SourceShape>>{{"cf", SourceShape::Conflict},
                                                                          {"ff", SourceShape::FastForward}});
        } else {
            ws_.emplace(std::vector<std::pair<std::string, SourceShape>>{{"ff", SourceShape::FastForward},
                                                                          {"cf", SourceShape::Conflict}});
        }
        root_ = ws_->root();
        if (mode.scenario == Scenario::StartToConflict) {
            // Files only the source side has, in a directory of their own: the conflicting
            // member's merge adds them, so a stop inside its checkout finds some of them written.
            const fs::path cf = ws_->member("mem_cf").repo;
            git_ok(cf, {"checkout", "-q", "feature"});
            for (const char* name : {"added/one.txt", "added/two.txt", "added/deeper/three.txt"}) {
                qov_test::write_file(cf / name, std::string(name) + "\n");
            }
            git_ok(cf, {"add", "-A"});
            git_ok(cf, {"commit", "-q", "-m", "added files"});
            git_ok(cf, {"checkout", "-q", "main"});
        }
        // The root takes part up to date: its own "feature" is its head.
        git_ok(root_, {"branch", "feature"});
        repos_ = {root_};
        for (const auto& member : ws_->members()) repos_.push_back(member.repo);
        // The workspace each run starts from is kept aside and copied back. A continue starts
        // after the start stopped at the conflict; on an admitted volume that start made a catalog
        // that knows the workspace's directories by their identities, which a copy does not keep,
        // so there the workspace before the start is kept and every run makes its start again.
        if (mode.scenario == Scenario::Continue && !start_each_run()) stop_at_the_conflict();
        if (HasFatalFailure()) return;
        fs::copy(root_, template_.path() / "ws", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (start_each_run()) stop_at_the_conflict();
        if (HasFatalFailure()) return;
        state_.remember_before(repos_);
    }

    bool start_each_run() const {
        return GetParam().scenario == Scenario::Continue && GetParam().volume == Volume::Admitted;
    }

    // The start stops at the conflict; the resolution is staged with plain git.
    void stop_at_the_conflict() const {
        const auto stopped = merge_command(backend_over(fresh_fs()), root_, msg::MergeOp::start);
        ASSERT_EQ(stopped, std::optional<std::string>("answered AwaitingResolution"));
        resolve_the_conflict();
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
        if (start_each_run()) stop_at_the_conflict();
    }

    msg::MergeOp interrupted() const {
        return GetParam().scenario == Scenario::Continue ? msg::MergeOp::continue_ : msg::MergeOp::start;
    }
    // How the undisturbed command answers.
    crash::Outcome undisturbed_answer() const {
        if (GetParam().scenario == Scenario::StartToConflict) return "answered AwaitingResolution";
        return std::nullopt;
    }

    // What the user does next, as the answers advise, until the merge completed: with a record
    // open, continue; with none, the same start again (after a stop past the archive's rename it
    // answers the archived merge), even when the merge is archived already.
    // With a record open, continue; with none, the same start again (after a stop past the
    // archive's rename it answers the archived merge), even when the merge is archived already.
    // A start that stops at a conflict goes on as its user does once the merge waits for the
    // resolution: the conflicts resolved and staged, then continue.
    std::vector<std::string> recover() const {
        return crash::follow_advice(
            root_,
            [&]() -> crash::Outcome {
                const msg::MergeOp next = crash::open_record_exists(root_) ? msg::MergeOp::continue_ : msg::MergeOp::start;
                crash::Outcome answer = merge_command(backend_over(fresh_fs()), root_, next);
                const bool waiting = answer && (*answer == "answered AwaitingResolution" ||
                                                answer->find("conflict resolution is not ready") != std::string::npos);
                if (GetParam().scenario != Scenario::StartToConflict || !waiting) return answer;
                resolve_the_conflict();
                return merge_command(backend_over(fresh_fs()), root_, msg::MergeOp::continue_);
            },
            [] { return false; });
    }

    void resolve_the_conflict() const {
        const fs::path cf = ws_->member("mem_cf").repo;
        qov_test::write_file(cf / "conflict.txt", "resolved\n");
        qov_test::write_file(cf / "nested" / "conflict.txt", "resolved\n");
        git_ok(cf, {"add", "-A"});
    }

    std::optional<MergeWorkspace> ws_;
    fs::path root_;
    std::vector<fs::path> repos_;
    mutable crash::WorkspaceState state_;
    qov_test::TempDir template_;
};

// Each mode prints its figures: the calls of the undisturbed command, the runs made, how many
// converged, and what the commands on the way answered.
TEST_P(MergeCrash, EveryInterruptionRecoversToTheUndisturbedWorkspace) {
    const Mode mode = GetParam();
    const auto began = std::chrono::steady_clock::now();

    prepare();
    bool supported = false;
    const auto undisturbed = fresh_fs();
    ASSERT_EQ(merge_command(backend_over(undisturbed), root_, interrupted(), &supported), undisturbed_answer());
    ASSERT_EQ(supported, mode.volume == Volume::Admitted);
    const std::vector<qov_test::MutatingCall> calls = undisturbed->mutating_log();
    if (mode.scenario == Scenario::StartToConflict) {
        resolve_the_conflict();
        ASSERT_EQ(merge_command(backend_over(fresh_fs()), root_, msg::MergeOp::continue_), std::nullopt);
    }

    // A process stopped before a flush leaves what it left stopped after the file call before it
    // (a flush changes nothing a process's death can lose), and one stopped at a crash point has
    // done that effect: the stop-after run shows both, so the stop-before run leaves them out.
    qov_test::FaultSelect select;
    if (mode.fault == CallFault::StopBefore) {
        // The calls are those of `calls` by number; only this process's log knows which are crash points.
        select = [&calls](const qov_test::MutatingCall& at) {
            const std::uint64_t n = at.number;
            if (n > calls.size()) return true;
            const auto& call = calls[n - 1];
            const bool after_a_file_call = n >= 2 && !calls[n - 2].crash_point;
            return !call.crash_point && !(FaultyFileSystem::flush(call.operation) && after_a_file_call);
        };
    }

    const auto faulty = fresh_fs();
    crash::CrashMatrix matrix;
    matrix.root = root_;
    matrix.prepare = [&] { prepare(); };
    matrix.command = [&]() -> crash::Outcome {
        crash::Outcome answer = merge_command(backend_over(faulty), root_, interrupted());
        return answer == undisturbed_answer() ? std::nullopt : answer;
    };
    matrix.recover = [&] { return recover(); };
    matrix.expected = state_.snapshot(root_, repos_);
    matrix.snapshot = [&] { return state_.snapshot(root_, repos_); };
    matrix.after = [&] {
        // The merge is over: a further continue says so and touches nothing.
        const auto idle = fresh_fs();
        EXPECT_EQ(merge_command(backend_over(idle), root_, msg::MergeOp::continue_),
                  std::optional<std::string>("there is no open merge to continue"));
        EXPECT_EQ(idle->mutating_calls(), 0u) << testing::PrintToString(idle->mutating_names());
    };
    matrix.select = select;
    matrix.undisturbed_calls = calls;
    const crash::MatrixFigures figures = crash::run_crash_matrix(*faulty, mode.fault, matrix);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count() / 1000.0;
    std::cout << fmt::format(
        "[ matrix   ] merge {}: {} calls undisturbed, {} runs, {} killed, {} converged, {} record temporaries left, "
        "{:.1f} s;",
        mode_name(mode), calls.size(), figures.runs, figures.killed, figures.converged, state_.record_temporaries,
        seconds);
    for (const auto& [text, count] : figures.refusals) std::cout << " refused " << count << "x: " << text << ";";
    std::cout << "\n";
}

// A start killed inside the conflicting member's merge while it writes a conflicted file, which it
// writes through a lock file beside it and renames into place: stopped after the files that merge
// adds, with the lock file beside the first conflicted file left holding the start of its
// markers. Status finds the start's retry point there, and the user's next commands end where an
// undisturbed run does.
class MergeKilledWritingAConflictedFile : public MergeCrash {};

TEST_P(MergeKilledWritingAConflictedFile, IsTheStartsRetryPointAndRecoversToTheUndisturbedWorkspace) {
    prepare();
    const auto undisturbed = fresh_fs();
    ASSERT_EQ(merge_command(backend_over(undisturbed), root_, msg::MergeOp::start), undisturbed_answer());
    const fs::path cf = ws_->member("mem_cf").repo;
    const std::string marked = qov_test::read_file(cf / "conflict.txt");
    const std::vector<qov_test::MutatingCall> calls = undisturbed->mutating_log();
    resolve_the_conflict();
    ASSERT_EQ(merge_command(backend_over(fresh_fs()), root_, msg::MergeOp::continue_), std::nullopt);
    const crash::Snapshot expected = state_.snapshot(root_, repos_);

    // The merge's checkout reports each file it wrote, the two conflicted ones last.
    const auto stopped = std::find_if(calls.begin(), calls.end(), [](const qov_test::MutatingCall& call) {
        return call.crash_point && call.operation == "git merge conflict stop";
    });
    ASSERT_NE(stopped, calls.end());
    ASSERT_GE(stopped - calls.begin(), 3);
    const qov_test::MutatingCall& after_the_added_files = *(stopped - 3);
    ASSERT_EQ(after_the_added_files.operation, "git checkout file");

    prepare();
    const auto faulty = fresh_fs();
    const qov_test::FaultRun run =
        qov_test::run_with_fault(*faulty, after_the_added_files.number, CallFault::StopAfter,
                                 [&] { return merge_command(backend_over(faulty), root_, msg::MergeOp::start); });
    ASSERT_TRUE(run.killed);
    ASSERT_EQ(qov_test::read_file(cf / "added" / "one.txt"), "added/one.txt\n");
    ASSERT_FALSE(fs::exists(cf / "conflict.txt")) << "the merge takes the conflicted files away before it writes them";
    qov_test::write_file(cf / "conflict.txt.lock", marked.substr(0, marked.size() / 2));

    auto request = crash::merge_request(msg::MergeOp::status, "crash_status", root_);
    const crash::Outcome status = crash::merge_command(backend_over(fresh_fs()), root_, std::move(request));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("mem_cf pending action retry_point_matched"), std::string::npos) << *status;
    const std::vector<std::string> answers = recover();
    EXPECT_EQ(state_.snapshot(root_, repos_), expected) << testing::PrintToString(answers);
    // The killed merge's own lock files are settled, never sent to the user.
    for (const std::string& answer : answers) EXPECT_EQ(answer.find(".lock"), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(cf / "conflict.txt.lock"));
}

// A start killed inside a member's checkout, which runs while the member's branch lock is held
// and writes the index last: stopped after a file the fast-forward or the merge commit checked out,
// or after the whole checkout, with the branch's lock file left behind (and, as a kill inside the
// index's write leaves it, the index's too). Status finds the start's retry point there, and the
// user's next commands end where an undisturbed run does without ever naming a lock file.
class MergeKilledInsideAMembersCheckout : public MergeCrash {};

TEST_P(MergeKilledInsideAMembersCheckout, IsTheStartsRetryPointAndRecoversWithoutSendingTheUserToALockFile) {
    prepare();
    const auto undisturbed = fresh_fs();
    ASSERT_EQ(merge_command(backend_over(undisturbed), root_, msg::MergeOp::start), undisturbed_answer());
    const std::vector<qov_test::MutatingCall> calls = undisturbed->mutating_log();
    const crash::Snapshot expected = state_.snapshot(root_, repos_);

    struct Case {
        std::string name;
        std::string member;
        std::string label;
        std::size_t occurrence;  // among the calls with that label
        bool index_lock;
    };
    const std::vector<Case> cases{
        {"fast-forward, a file checked out", "mem_ff", "git checkout file", 0, false},
        {"fast-forward, the checkout done but the index's write", "mem_ff", "git checkout", 0, true},
        {"merge commit, a file checked out", "mem_tm", "git checkout file", 1, false},
        {"merge commit, the checkout done", "mem_tm", "git merge checkout", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> numbers;
        for (const qov_test::MutatingCall& call : calls) {
            if (call.crash_point && call.operation == c.label) numbers.push_back(call.number);
        }
        ASSERT_GT(numbers.size(), c.occurrence);

        prepare();
        const auto faulty = fresh_fs();
        const qov_test::FaultRun run =
            qov_test::run_with_fault(*faulty, numbers[c.occurrence], CallFault::StopAfter,
                                     [&] { return merge_command(backend_over(faulty), root_, msg::MergeOp::start); });
        ASSERT_TRUE(run.killed);
        const fs::path repo = ws_->member(c.member).repo;
        ASSERT_TRUE(fs::exists(repo / ".git" / "refs" / "heads" / "main.lock"));
        if (c.index_lock) qov_test::write_file(repo / ".git" / "index.lock", "DIRC");

        auto request = crash::merge_request(msg::MergeOp::status, "crash_status", root_);
        const crash::Outcome status = crash::merge_command(backend_over(fresh_fs()), root_, std::move(request));
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(status->find(c.member + " pending action retry_point_matched"), std::string::npos) << *status;
        const std::vector<std::string> answers = recover();
        EXPECT_EQ(state_.snapshot(root_, repos_), expected) << testing::PrintToString(answers);
        for (const std::string& answer : answers) EXPECT_EQ(answer.find(".lock"), std::string::npos) << answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Merge, MergeKilledInsideAMembersCheckout,
                         ::testing::Values(Mode{Scenario::Start, Volume::OwnDisk, CallFault::StopAfter}),
                         [](const auto& info) { return mode_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Merge, MergeKilledWritingAConflictedFile,
                         ::testing::Values(Mode{Scenario::StartToConflict, Volume::OwnDisk, CallFault::StopAfter}),
                         [](const auto& info) { return mode_name(info.param); });

INSTANTIATE_TEST_SUITE_P(
    Merge, MergeCrash,
    ::testing::Values(Mode{Scenario::Start, Volume::OwnDisk, CallFault::StopAfter},
                      Mode{Scenario::Start, Volume::OwnDisk, CallFault::StopBefore},
                      Mode{Scenario::Start, Volume::OwnDisk, CallFault::Fail},
                      Mode{Scenario::StartToConflict, Volume::OwnDisk, CallFault::StopAfter},
                      Mode{Scenario::Continue, Volume::OwnDisk, CallFault::StopAfter},
                      Mode{Scenario::Continue, Volume::OwnDisk, CallFault::StopBefore},
                      Mode{Scenario::Continue, Volume::OwnDisk, CallFault::Fail},
                      Mode{Scenario::Start, Volume::Admitted, CallFault::StopAfter},
                      Mode{Scenario::Continue, Volume::Admitted, CallFault::StopAfter}),
    [](const auto& info) { return mode_name(info.param); });

}  // namespace
}  // namespace merge_crash_test
