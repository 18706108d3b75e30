// The checked store killed (or failed with EIO) at each of its mutating calls, over a commit and
// over the archive move, for a record the store created and for one a newer writer left with
// unknown keys: the open record is always its old or its new bytes whole, the archive always
// leaves the record in one place at least, only the killed process's one temporary may remain
// (none after an EIO) until the next commit removes it, and the recovery a user would run ends
// where an undisturbed run ends and changes nothing when run once more.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "support/crash_driver.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "transition_records.hpp"
#include "workspace_ops/merge/v1_lifecycle/store/checked_store.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace checked_store_crash_test {

using namespace transition_records;
namespace fs = std::filesystem;
namespace transition = merge::v1_lifecycle::transition;
namespace store = merge::v1_lifecycle::store;
using qov_test::CallFault;
using qov_test::FaultRun;
using qov_test::FaultyFileSystem;
using store::CheckedV1Store;

const std::optional<qov_core::checked_artifact::entry::CrashRecoveryDecision> plain{
    qov_core::checked_artifact::entry::CrashRecoveryDecision{
        qov_core::checked_artifact::entry::CrashRecoveryDecision::Unsupported{}}};

// One starting record: laid down by the store itself or written as a newer writer left it, and
// the transition a commit makes of it.
struct StartingRecord {
    std::string name;
    Record record;
    bool created;            // by create_open; otherwise the text below with keys of a newer writer
    std::string (*text)();   // when not created
    std::function<transition::V1Transition(const StoredV1Record&)> transition;
    bool archived_copy = false;  // an identical copy in the archive already: a move interrupted before the removal
};

std::string with_newer_keys(const Record& record) {
    auto text = merge_lifecycle_test::OpenRecordFiles::text_of(record);
    const auto at = text.find("    pending_action:\n");
    if (at != std::string::npos) {
        const auto end = text.find('\n', at + 20) + 1;
        text = text.substr(0, end) + "      zz_newer: retired\n" + text.substr(end);
    }
    return text + "zz_top: kept\n";
}

std::string executing_with_keys() { return with_newer_keys(executing()); }
std::string completed_with_keys() { return with_newer_keys(fx::valid_record("completed")); }

transition::V1Transition resume(const StoredV1Record&) {
    return {transition::OperationTransition{transition::ResumeExecution{}}};
}
transition::V1Transition record_outcome(const StoredV1Record& stored) {
    return {transition::ParticipantTransition{transition::RecordOutcome{token<authority::VerifiedParticipantOutcome>(
        stored, "mem_app", "participant_outcome", "completed", {"mem_app", app_fast_forwarded()})}}};
}

// The files of `.qov/merge` that are temporaries of the store.
std::vector<std::string> temporaries_in(const fs::path& directory) {
    std::vector<std::string> out;
    if (!fs::exists(directory)) return out;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const auto name = entry.path().filename().string();
        if (name.ends_with(".v1.tmp")) out.push_back(name);
    }
    return out;
}

std::optional<std::string> bytes_at(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    return qov_test::read_file(path);
}

// Figures of one enumeration, printed for the closing note.
struct Tally {
    std::uint64_t steps = 0;
    int runs = 0;
    int converged = 0;
};

// The undisturbed run succeeded, every recovery converged; the figures are printed.
void settle(const std::string& what, CallFault fault, const qov_test::FaultEnumeration& enumeration, Tally& tally) {
    EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
    EXPECT_GT(enumeration.steps, 0u);
    EXPECT_EQ(tally.converged, tally.runs);
    tally.steps = enumeration.steps;
    std::cout << "[ matrix   ] " << what << ", " << qov_test::fault_name(fault) << ": " << tally.steps
              << " mutating calls; " << tally.runs << " runs; " << tally.converged << " recoveries converged\n";
}

class CheckedStoreCrash : public qov_test::GitTest {
  protected:
    void SetUp() override {
        ws_ = fs::canonical(repo_with_commit("ws"));
        services_ = qov_core::operation::OperationServices::native();
        lease_.emplace(store::V1MutationLease::acquire_for_merge_start_uncatalogued_in(services_, ws_).value());
        started_ = std::chrono::steady_clock::now();
    }
    void TearDown() override {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
        std::cout << "[ matrix   ] wall time " << ms << " ms\n";
    }

    fs::path merge_dir() const { return ws_ / ".qov" / "merge"; }
    fs::path record_path() const { return merge_dir() / (fx::merge_id + ".yaml"); }
    fs::path done_path() const { return merge_dir() / "done" / (fx::merge_id + ".yaml"); }

    // The store over a file system: the native one, or the fault file system of a run.
    CheckedV1Store over(std::shared_ptr<const qov_core::filesystem::FileSystem> fs) const {
        auto services = services_;
        services.fs = std::move(fs);
        return CheckedV1Store(services);
    }

    void lay_down(const StartingRecord& start) const {
        fs::remove_all(merge_dir());
        if (start.created) {
            ASSERT_TRUE(CheckedV1Store(services_).create_open(*lease_, ws_, start.record, plain).has_value());
        } else {
            fs::create_directories(merge_dir());
            qov_test::write_file(record_path(), start.text());
        }
        if (start.archived_copy) {
            fs::create_directories(done_path().parent_path());
            fs::copy_file(record_path(), done_path());
        }
    }

    // Load, prepare and commit through `checked`: the engine's step, and the user's recovery when
    // the record still holds the old bytes.
    qov_core::Result<void> commit_step(const CheckedV1Store& checked, const StartingRecord& start) const {
        const auto stored = QOV_TRY(checked.load_open(ws_, fx::merge_id));
        auto prepared = QOV_TRY(transition::prepare(*lease_, stored, start.transition(stored)));
        QOV_TRY(checked.commit(*lease_, stored, std::move(prepared)));
        return {};
    }

    fs::path ws_;
    qov_core::operation::OperationServices services_;
    std::optional<store::V1MutationLease> lease_;
    std::chrono::steady_clock::time_point started_;
};

const std::vector<StartingRecord>& commit_records() {
    static const std::vector<StartingRecord> records = {
        {"created", fx::valid_record("awaiting_resolution"), true, nullptr, resume},
        {"unknown_keys", executing(), false, executing_with_keys, record_outcome},
    };
    return records;
}

TEST_F(CheckedStoreCrash, CommitLeavesTheOldOrTheNewRecordAndTheNextCommitConverges) {
    for (const auto& start : commit_records()) {
        SCOPED_TRACE(start.name);
        lay_down(start);
        const auto old_bytes = qov_test::read_file(record_path());
        ASSERT_TRUE(commit_step(over(services_.fs), start).has_value());
        const auto new_bytes = qov_test::read_file(record_path());
        ASSERT_NE(old_bytes, new_bytes);

        const auto faulty = FaultyFileSystem::make();
        for (const CallFault fault : {CallFault::StopBefore, CallFault::StopAfter, CallFault::Fail}) {
            SCOPED_TRACE(qov_test::fault_name(fault));
            Tally tally;
            const auto enumeration = qov_test::enumerate_faults(
                *faulty, fault,
                {.prepare = [&] { lay_down(start); },
                 .operation = [&]() -> std::optional<std::string> {
                     const auto done = commit_step(over(faulty), start);
                     if (done) return std::nullopt;
                     return done.error().message;
                 },
                 .check =
                     [&](const FaultRun& run) {
                         ++tally.runs;
                         const auto now = qov_test::read_file(record_path());
                         EXPECT_TRUE(now == old_bytes || now == new_bytes) << "the record is neither old nor new";
                         const auto left = temporaries_in(merge_dir());
                         if (run.killed) {
                             EXPECT_LE(left.size(), 1u) << "more than the killed process's temporary";
                         } else {
                             EXPECT_TRUE(left.empty()) << "a temporary outlives a failed commit";
                             EXPECT_TRUE(run.failure.has_value());
                         }

                         // The next command: commits again while the old record stands.
                         // A commit removes the temporary the killed process left; a mere load
                         // changes nothing.
                         const auto recovering = FaultyFileSystem::make();
                         if (now == old_bytes) {
                             const auto again = commit_step(over(recovering), start);
                             ASSERT_TRUE(again.has_value()) << again.error().debug();
                             EXPECT_EQ(temporaries_in(merge_dir()), std::vector<std::string>{})
                                 << "the killed writer's temporary outlives the next commit";
                         } else {
                             ASSERT_TRUE(over(recovering).load_open(ws_, fx::merge_id).has_value());
                             EXPECT_EQ(temporaries_in(merge_dir()), left) << "a load changed the directory";
                         }
                         EXPECT_EQ(qov_test::read_file(record_path()), new_bytes);

                         // Once more: the record is new, so the next command only reads it.
                         const auto settled = FaultyFileSystem::make();
                         const auto loaded = over(settled).load_open(ws_, fx::merge_id);
                         ASSERT_TRUE(loaded.has_value());
                         EXPECT_EQ(settled->mutating_calls(), 0u);
                         if (qov_test::read_file(record_path()) == new_bytes && settled->mutating_calls() == 0) {
                             ++tally.converged;
                         }
                     },
                 .limit = 100});
            settle("commit " + start.name, fault, enumeration, tally);
        }
    }
}

TEST_F(CheckedStoreCrash, ArchiveLeavesTheRecordInOnePlaceAtLeastAndArchivingAgainConverges) {
    const std::vector<StartingRecord> records = {
        {"created", fx::valid_record("completed"), true, nullptr, {}},
        {"unknown_keys", fx::valid_record("completed"), false, completed_with_keys, {}},
        {"interrupted_move", fx::valid_record("completed"), false, completed_with_keys, {}, true},
    };
    for (const auto& start : records) {
        SCOPED_TRACE(start.name);
        lay_down(start);
        const auto bytes = qov_test::read_file(record_path());
        // The engine's snapshot of the record, read before the move began.
        const auto stored = CheckedV1Store(services_).load_open(ws_, fx::merge_id);
        ASSERT_TRUE(stored.has_value()) << stored.error().debug();

        const auto faulty = FaultyFileSystem::make();
        for (const CallFault fault : {CallFault::StopBefore, CallFault::StopAfter, CallFault::Fail}) {
            SCOPED_TRACE(qov_test::fault_name(fault));
            Tally tally;
            const auto enumeration = qov_test::enumerate_faults(
                *faulty, fault,
                {.prepare = [&] { lay_down(start); },
                 .operation = [&]() -> std::optional<std::string> {
                     const auto checked = over(faulty);
                     const auto loaded = checked.load_open(ws_, fx::merge_id);
                     if (!loaded) return loaded.error().message;
                     const auto moved = checked.archive(*lease_, *loaded);
                     if (moved) return std::nullopt;
                     return moved.error().message;
                 },
                 .check =
                     [&](const FaultRun& run) {
                         ++tally.runs;
                         const auto open = bytes_at(record_path());
                         const auto archived = bytes_at(done_path());
                         EXPECT_TRUE(open || archived) << "the record is in neither place";
                         EXPECT_EQ(open.value_or(bytes), bytes);
                         EXPECT_EQ(archived.value_or(bytes), bytes);
                         EXPECT_TRUE(temporaries_in(merge_dir()).empty());
                         EXPECT_TRUE(run.killed || run.failure.has_value());

                         // Archiving again finishes the move from whatever was left.
                         const auto recovering = FaultyFileSystem::make();
                         const auto again = over(recovering).archive(*lease_, *stored);
                         ASSERT_TRUE(again.has_value()) << again.error().debug();
                         EXPECT_FALSE(fs::exists(record_path()));
                         EXPECT_EQ(bytes_at(done_path()), bytes);

                         // Once more: already archived, nothing changes.
                         const auto settled = FaultyFileSystem::make();
                         const auto once_more = over(settled).archive(*lease_, *stored);
                         ASSERT_TRUE(once_more.has_value()) << once_more.error().debug();
                         EXPECT_EQ(*once_more, store::ArchiveOutcome::AlreadyArchived);
                         EXPECT_EQ(settled->mutating_calls(), 0u);
                         if (!fs::exists(record_path()) && bytes_at(done_path()) == bytes &&
                             settled->mutating_calls() == 0) {
                             ++tally.converged;
                         }
                     },
                 .limit = 100});
            settle("archive " + start.name, fault, enumeration, tally);
        }
    }
}

}  // namespace checked_store_crash_test
