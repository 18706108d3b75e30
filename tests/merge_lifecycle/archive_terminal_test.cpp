// The terminal archive at the end of an invocation: a record moved by the engine loop through the
// runtime's archive observation, a move completed after it was interrupted, a record moved before
// answered from the archive under the mutator lock without the loop, and what each road refuses.

#include <filesystem>

#include <gtest/gtest.h>

#include "event_log.hpp"
#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "resolve_fixtures.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/runtime.hpp"
#include "workspace_ops/merge/v1_lifecycle/status/archive_terminal.hpp"
#include "workspace_runtime/workspace_mutator_lock.hpp"

namespace archive_terminal_test {

using namespace resolve_fixtures;
namespace fs = std::filesystem;
namespace store = merge::v1_lifecycle::store;
namespace service = merge::v1_lifecycle::service;
namespace archive = merge::v1_lifecycle::archive;
using merge_lifecycle_test::EventLog;
using qov_core::checked_artifact::entry::CrashRecoveryDecision;
using Lines = std::vector<std::string>;
using merge::v1_lifecycle::reverse::ReverseRuntime;

class ArchiveTerminal : public qov_test::GitTest {
  protected:
    void SetUp() override {
        ws_ = fs::canonical(repo_with_commit("ws"));
        services_ = qov_core::operation::OperationServices::native();
    }
    // The record created as merge start creates it; gives its bytes.
    std::string create(const Record& record) const {
        const std::optional<CrashRecoveryDecision> unsupported{CrashRecoveryDecision{CrashRecoveryDecision::Unsupported{}}};
        const auto lease = store::V1MutationLease::acquire_for_merge_start_uncatalogued_in(services_, ws_).value();
        EXPECT_TRUE(store::CheckedV1Store(services_).create_open(lease, ws_, record, unsupported).has_value());
        return qov_test::read_file(open_path());
    }
    // Through the reverse runtime over the same services, as the command paths build it.
    qov_core::Result<merge::v1_lifecycle::archive_result::ValidatedArchivedMerge> archive_terminal(
        EventLog* log = nullptr, const qov_core::operation::OperationServices* over = nullptr,
        std::string merge_id = fx::merge_id) const {
        const auto& services = over != nullptr ? *over : services_;
        ReverseRuntime reverse(services, fx::merge_context());
        service::LifecycleEvents events(log != nullptr ? &log->emitter() : nullptr);
        return archive::archive_terminal(services, store::CheckedV1Store(services), ws_, merge_id,
                                         service::Runtime::of(reverse), events);
    }
    fs::path open_path() const { return ws_ / ".qov" / "merge" / (fx::merge_id + ".yaml"); }
    fs::path done_path() const { return ws_ / ".qov" / "merge" / "done" / (fx::merge_id + ".yaml"); }

    fs::path ws_;
    qov_core::operation::OperationServices services_;
};

TEST_F(ArchiveTerminal, TheLoopMovesATerminalRecordAndTheArchiveIsReadBack) {
    for (const std::string name : {"completed", "aborted"}) {
        SCOPED_TRACE(name);
        fs::remove_all(ws_ / ".qov");
        const std::string bytes = create(fx::valid_record(name));
        EventLog log;
        const auto archived = archive_terminal(&log);
        ASSERT_TRUE(archived.has_value()) << archived.error().debug();
        EXPECT_EQ(archived->bytes, bytes);
        EXPECT_EQ(qov_test::read_file(done_path()), bytes);
        EXPECT_FALSE(fs::exists(open_path()));
        EXPECT_EQ(log.lines(), Lines{"artifact .qov/merge/done/mrg_01.yaml"});
        EXPECT_EQ(archived->record.projection.outcome, name == "completed" ? 0 : 1);

        // Answered again once moved: from the archive, without the loop or an event.
        EventLog quiet;
        const auto confirmed = archive_terminal(&quiet);
        ASSERT_TRUE(confirmed.has_value()) << confirmed.error().debug();
        EXPECT_EQ(confirmed->bytes, bytes);
        EXPECT_EQ(confirmed->digest, archived->digest);
        EXPECT_TRUE(quiet.lines().empty());
    }
}

TEST_F(ArchiveTerminal, AMoveInterruptedAfterTheCopyIsCompleted) {
    const std::string bytes = create(fx::valid_record("completed"));
    fs::create_directories(done_path().parent_path());
    fs::copy_file(open_path(), done_path());
    const auto archived = archive_terminal();
    ASSERT_TRUE(archived.has_value()) << archived.error().debug();
    EXPECT_EQ(archived->bytes, bytes);
    EXPECT_FALSE(fs::exists(open_path()));
}

TEST_F(ArchiveTerminal, RefusalsOfEachRoad) {
    const auto expect = [](const auto& result, ErrorCode code, const std::string& message) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, code) << result.error().debug();
        EXPECT_EQ(result.error().message, message);
    };
    expect(archive_terminal(nullptr, nullptr, ".."), ErrorCode::MergeRecoveryRequired,
           "invalid merge record id '..'");
    expect(archive_terminal(), ErrorCode::OperationNotFound, "archived merge record 'mrg_01' was not found");
    EXPECT_FALSE(fs::exists(ws_ / ".qov" / "merge")) << "nothing was made to answer";

    // A record still executing is no terminal record: the engine loop asks to observe its pending
    // participant action, which the reverse runtime refuses under an archive request.
    const std::string executing = create(fx::valid_record("executing"));
    expect(archive_terminal(), ErrorCode::MergePhaseUnsupported,
           "reverse runtime received an unsupported forward-lifecycle observation");
    EXPECT_EQ(qov_test::read_file(open_path()), executing);
    EXPECT_FALSE(fs::exists(done_path()));
    fs::remove(open_path());

    // Moved before, but another command holds the workspace.
    create(fx::valid_record("completed"));
    ASSERT_TRUE(archive_terminal().has_value());
    {
        const auto held =
            qov_core::operation::workspace_mutator_lock::WorkspaceMutatorLock::acquire_in(services_, ws_).value();
        expect(archive_terminal(), ErrorCode::UnsupportedOperation, "workspace mutator lock is already held");
    }

    // An open record that appears while the lock is taken is not answered from the archive.
    const auto faulty = qov_test::FaultyFileSystem::make();
    const auto over = qov_core::operation::OperationServices::over(faulty, faulty);
    const std::string reappeared = qov_test::read_file(done_path());
    faulty->after_lock = [&](const qov_core::filesystem::FsFile&) { qov_test::write_file(open_path(), reappeared); };
    expect(archive_terminal(nullptr, &over), ErrorCode::MergeRecoveryRequired,
           "open merge record appeared during destination-only archive recovery");
}

}  // namespace archive_terminal_test
