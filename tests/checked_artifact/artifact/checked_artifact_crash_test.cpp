// Checked artifacts killed at every durable step: a replacement, a creation and a removal are
// stopped (SIGKILL) right before and right after each of their mutating calls in a forked child.
// Whatever the child left must be a stage the next call can explain; that call completes it to
// exactly the goal with no family file left, and a third call finds it completed and changes
// nothing on disk.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact_fixture.hpp"
#include "checked_artifact/artifact/checked_artifact.hpp"
#include "support/crash_driver.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::Result;
using qov_core::checked_artifact::ArtifactRootKind;
using qov_core::checked_artifact::CheckedArtifact;
using qov_core::checked_artifact::CheckedArtifactFact;
using qov_core::checked_artifact::CheckedArtifactProgress;
using qov_core::checked_artifact::CheckedArtifactStage;
using qov_test::CallFault;
using qov_test::FaultRun;
using qov_test::FaultyFileSystem;
using qov_artifact_test::bytes_of;
using qov_artifact_test::read_file;

const char* stage_name(CheckedArtifactStage stage) {
    switch (stage) {
        case CheckedArtifactStage::AlreadyExact: return "AlreadyExact";
        case CheckedArtifactStage::NotStarted: return "NotStarted";
        case CheckedArtifactStage::AuthorityPublished: return "AuthorityPublished";
        case CheckedArtifactStage::GoalStaged: return "GoalStaged";
        case CheckedArtifactStage::SourceDetached: return "SourceDetached";
        case CheckedArtifactStage::GoalPublished: return "GoalPublished";
        case CheckedArtifactStage::SourceAliased: return "SourceAliased";
        case CheckedArtifactStage::GoalAliased: return "GoalAliased";
        case CheckedArtifactStage::AuthorityOnly: return "AuthorityOnly";
        case CheckedArtifactStage::Completed: return "Completed";
        case CheckedArtifactStage::Ambiguous: return "Ambiguous";
    }
    return "?";
}

// One kind of change: the file it starts from (none to create) and its goal (none to remove).
struct KilledChange {
    const char* name;
    std::optional<std::string> source;
    std::optional<std::string> goal;

    CheckedArtifactFact source_fact() const {
        return source ? CheckedArtifactFact::bytes(bytes_of(*source)) : CheckedArtifactFact::missing();
    }
    Result<void> run(const CheckedArtifact& artifact) const {
        if (!goal) return artifact.remove_exact(source_fact());
        const auto g = bytes_of(*goal);
        return artifact.replace_exact(source_fact(), g);
    }
    Result<CheckedArtifactProgress> classify(const CheckedArtifact& artifact) const {
        if (!goal) return artifact.classify_remove(source_fact());
        const auto g = bytes_of(*goal);
        return artifact.classify_replace(source_fact(), g);
    }
    Result<CheckedArtifactStage> stage(const CheckedArtifact& artifact) const {
        if (!goal) return artifact.classify_exact(source_fact(), std::nullopt);
        const auto g = bytes_of(*goal);
        return artifact.classify_replace_exact(source_fact(), g);
    }
};

void PrintTo(const KilledChange& c, std::ostream* os) { *os << c.name; }

const KilledChange killed_changes[] = {
    {"replace", "old record\n", "new record\n"},
    {"create", std::nullopt, "new record\n"},
    {"remove", "old record\n", std::nullopt},
};

class CheckedArtifactCrash : public testing::TestWithParam<KilledChange> {
protected:
    stdfs::path root() const { return tmp_.path(); }
    stdfs::path target() const { return tmp_ / "a/record.yaml"; }

    // The workspace before the change: the parent directory, the source when there is one, and
    // no family directory.
    void prepare() const {
        stdfs::remove_all(tmp_ / "a");
        stdfs::remove_all(tmp_ / ".qov");
        stdfs::create_directories(tmp_ / "a");
        if (GetParam().source) std::ofstream(target(), std::ios::binary) << *GetParam().source;
    }

    Result<CheckedArtifact> acquire(const qov_core::filesystem::FileSystem& fs) const {
        return CheckedArtifact::acquire_with_escape_in(fs, root(), ArtifactRootKind::WorkspaceRoot, "a/record.yaml",
                                                       ErrorCode::MergeRecoveryRequired,
                                                       "merge record 'a/record.yaml'", false);
    }

    // Every entry of the family directory that belongs to a change, a scratch file included.
    std::vector<std::string> family_entries() const {
        std::vector<std::string> out;
        const stdfs::path family = tmp_ / ".qov/checked-artifacts";
        if (!stdfs::exists(family)) return out;
        for (const auto& entry : stdfs::directory_iterator(family)) {
            const std::string name = entry.path().filename().string();
            if (name.find("ca1-") != std::string::npos) out.push_back(name);
        }
        return out;
    }

    qov_test::TempDir tmp_;
};

TEST_P(CheckedArtifactCrash, StoppedAtEveryStepTheNextCallCompletesAndTheOneAfterChangesNothing) {
    const KilledChange& change = GetParam();
    const auto faulty = FaultyFileSystem::make();
    // The recovering calls run over their own numbering file system, so the third call's
    // mutating calls can be counted.
    const auto recovery = FaultyFileSystem::make();

    for (const CallFault fault : {CallFault::StopBefore, CallFault::StopAfter}) {
        SCOPED_TRACE(std::string(qov_test::fault_name(fault)));
        std::map<std::string, int> stages;
        std::string stage_by_call;  // "n:stage" for each stop, in order
        const auto enumeration = qov_test::enumerate_faults(
            *faulty, fault,
            {.prepare = [&] { prepare(); },
             .operation = [&]() -> std::optional<std::string> {
                 const auto artifact = acquire(*faulty);
                 if (!artifact) return artifact.error().message;
                 const auto done = change.run(*artifact);
                 if (!done) return done.error().message;
                 return std::nullopt;
             },
             .check =
                 [&](const FaultRun& run) {
                     SCOPED_TRACE(testing::Message() << "stopped at call " << run.n << " " << run.call->operation
                                                     << " " << run.call->places);
                     ASSERT_TRUE(run.killed);
                     const auto interrupted = acquire(*recovery);
                     ASSERT_TRUE(interrupted) << interrupted.error().message;
                     const auto stage = change.stage(*interrupted);
                     ASSERT_TRUE(stage) << stage.error().message;
                     ++stages[stage_name(*stage)];
                     stage_by_call += " " + std::to_string(run.n) + ":" + stage_name(*stage);
                     const auto progress = change.classify(*interrupted);
                     ASSERT_TRUE(progress) << progress.error().message;
                     EXPECT_NE(*progress, CheckedArtifactProgress::Ambiguous) << stage_name(*stage);

                     const auto resumed = change.run(*interrupted);
                     ASSERT_TRUE(resumed) << resumed.error().message;
                     EXPECT_EQ(read_file(target()), change.goal);
                     EXPECT_EQ(family_entries(), std::vector<std::string>{});

                     // Settled: completed, and a further call only flushes to prove the
                     // destination durable; it creates, writes, renames and removes nothing.
                     recovery->restart_numbering();
                     const auto settled = acquire(*recovery);
                     ASSERT_TRUE(settled) << settled.error().message;
                     EXPECT_EQ(change.classify(*settled).value(), CheckedArtifactProgress::Completed);
                     const auto again = change.run(*settled);
                     ASSERT_TRUE(again) << again.error().message;
                     for (const auto& call : recovery->mutating_log()) {
                         EXPECT_TRUE(call.operation.starts_with("sync_directory"))
                             << call.operation << " " << call.places;
                     }
                     EXPECT_EQ(read_file(target()), change.goal);
                     EXPECT_EQ(family_entries(), std::vector<std::string>{});
                 },
             .limit = 200});
        EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
        // Every durable step of the change was met: at least the authority, the move(s) and
        // their flushes.
        EXPECT_GT(enumeration.steps, 10u);
        std::cout << "[ matrix   ] " << change.name << ", " << qov_test::fault_name(fault) << ": "
                  << enumeration.steps << " steps; stages after the stop:";
        for (const auto& [stage, count] : stages) std::cout << " " << stage << " " << count << ";";
        std::cout << "\n[ matrix   ]  " << stage_by_call << "\n";
    }

    // The steps themselves, for the reader of the matrix.
    prepare();
    faulty->restart_numbering();
    ASSERT_TRUE(change.run(acquire(*faulty).value()));
    for (const auto& call : faulty->mutating_log()) {
        std::string places = call.places;
        for (std::size_t at; (at = places.find(root().native() + "/")) != std::string::npos;) {
            places.erase(at, root().native().size() + 1);
        }
        std::cout << "[ matrix   ]   " << call.number << " " << call.operation << " " << places << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, CheckedArtifactCrash, testing::ValuesIn(killed_changes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
