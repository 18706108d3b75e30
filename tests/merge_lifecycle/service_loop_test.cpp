// The engine loop over the file runtime on real records: the lease-free pre-dispatch, a forward
// run with its events in order, the no-progress and failure paths, recovery, a drift that commits
// and fails, the archive in both its routes, and the lease an unsupported volume takes.

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "event_log.hpp"
#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "resolve_fixtures.hpp"
#include "support/git_fixture.hpp"
#include "test_runtime.hpp"

namespace service_loop_test {

using namespace resolve_fixtures;
namespace fs = std::filesystem;
namespace store = merge::v1_lifecycle::store;
namespace service = merge::v1_lifecycle::service;
using merge_lifecycle_test::EventLog;
using merge_lifecycle_test::FileRuntime;
using qov_core::checked_artifact::entry::CrashRecoveryDecision;
using Lines = std::vector<std::string>;

// The optional is engaged, so a decision is handed over explicitly both when a record is created
// and on every run that keeps the default argument.
const std::optional<CrashRecoveryDecision> unsupported{CrashRecoveryDecision{CrashRecoveryDecision::Unsupported{}}};

// Each test writes a record with create(), sends one or more commands through run(), then compares
// the runtime's lists, the event log and the record on disk. Nothing is cached between commands:
// every run builds its own store, so one command hands over to the next through the files under
// ws_, and through a FileRuntime only where a test reuses it.
class ServiceLoop : public qov_test::GitTest {
  protected:
    // The root is canonical from the start because a record's path is compared with the canonical
    // root when it is loaded; a temporary directory reached through a symbolic link would
    // otherwise not compare equal.
    void SetUp() override {
        ws_ = fs::canonical(repo_with_commit("ws"));
        services_ = qov_core::operation::OperationServices::native();
        started_ = std::chrono::steady_clock::now();
    }
    void TearDown() override {
        // Every loop runs under a time budget: a loop that never stops is a failure, not a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - started_, std::chrono::seconds(60));
    }

    // The lease is a local of this helper and ends with it, so the command that follows can take
    // its own. ASSERT_TRUE returns from the helper only: after a failed creation the test is
    // marked failed, but its body goes on.
    void create(const Record& record) const {
        const auto lease = store::V1MutationLease::acquire_for_merge_start_uncatalogued_in(services_, ws_).value();
        ASSERT_TRUE(store::CheckedV1Store(services_).create_open(lease, ws_, record, unsupported).has_value());
    }
    // Without a log the events get a null emitter, so a test passes one only when it checks event
    // lines. The Result is returned unopened because many tests expect an error here.
    qov_core::Result<service::RunResult> run(Q request, FileRuntime& runtime, EventLog* log = nullptr,
                                             std::optional<CrashRecoveryDecision> decision = unsupported) const {
        service::LifecycleEvents events(log ? &log->emitter() : nullptr);
        return service::run(store::CheckedV1Store(services_), ws_, fx::merge_id, request, decision,
                            service::Runtime::of(runtime), events);
    }
    // Loads the record afresh through the store, so the assertions see what was persisted and not
    // a copy held by the loop.
    Record on_disk() const {
        return store::CheckedV1Store(services_).load_open(ws_, fx::merge_id).value().record;
    }
    // The open location only. Archiving moves the record to a file of the same name under done/,
    // after which this path no longer exists.
    fs::path record_path() const { return ws_ / ".qov" / "merge" / (fx::merge_id + ".yaml"); }

    fs::path ws_;
    qov_core::operation::OperationServices services_;
    std::chrono::steady_clock::time_point started_;
};

TEST_F(ServiceLoop, APreDispatchStopTakesNoLease) {
    create(fx::valid_record("awaiting_resolution"));
    // Held until the end of the test, so a command that tries to take the lease must fail. That
    // ResumeStart and Status succeed below shows that neither took it.
    const auto held = store::V1MutationLease::acquire_in(services_, ws_).value();
    FileRuntime runtime;
    const auto stopped = run(Q::ResumeStart, runtime);
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    // The second number of an outcome is the state of the record, here AwaitingResolution; Status
    // below answers zero in both places for the same record.
    EXPECT_EQ(stopped->outcome, (service::Outcome{1, static_cast<std::uint8_t>(OperationState::AwaitingResolution)}));
    const auto status = run(Q::Status, runtime);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->outcome, (service::Outcome{0, 0}));
    // A command that needs the lease meets the holder.
    const auto blocked = run(Q::Continue, runtime);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().message, "workspace mutator lock is already held");
    // One runtime serves all three commands, so the empty list covers them together: the two early
    // answers needed no observation, and the blocked command failed before making one.
    EXPECT_TRUE(runtime.observed.empty());
}

// The record is still executing, so the request is refused with an error instead of an outcome;
// the archive tests further down start from a completed record.
TEST_F(ServiceLoop, ARejectionEndsBeforeTheLease) {
    create(executing());
    FileRuntime runtime;
    expect_dispatch_refusal(run(Q::Archive, runtime), "an open merge cannot be archived");
}

// One command carries the record through both participants to Finalizing. It still ends in an
// error, because the runtime refuses the acceptance observation; what was committed before that
// stays on disk, which is why the record is read back after a refusal.
TEST_F(ServiceLoop, AForwardRunExecutesAndCommitsInOrder) {
    create(fx::valid_record("executing_with_root"));
    FileRuntime runtime;
    EventLog log;
    const auto ended = run(Q::ResumeStart, runtime, &log);
    expect_refusal(ended, ErrorCode::MergePhaseUnsupported, merge_lifecycle_test::acceptance_stop);
    // A participant is observed twice: the first time its file is absent, so the action is
    // executed, and the second time the file is there, so the outcome is committed. The root has
    // no prepared action yet and needs a preparation first. That gives two observations for
    // mem_app, three for @root, one for completion and one for acceptance.
    EXPECT_EQ(runtime.observed, (Lines{"ParticipantAction mem_app", "ParticipantAction mem_app", "ParticipantPreparation @root",
                                       "ParticipantAction @root", "ParticipantAction @root", "ParticipantsComplete", "Acceptance"}));
    EXPECT_EQ(runtime.executed, (Lines{"mem_app", "@root"}));
    const Record record = on_disk();
    EXPECT_EQ(record.state, OperationState::Finalizing);
    EXPECT_EQ(record.participants.at("mem_app").state, ParticipantState::FastForwarded);
    EXPECT_EQ(record.participants.at("@root").state, ParticipantState::FastForwarded);
    // The record's claim is compared with the real effect: the action file must hold exactly the
    // text the executor writes.
    EXPECT_EQ(qov_test::read_file(FileRuntime::action_path(ws_, "mem_app")), FileRuntime::action_text("mem_app"));
    // mem_app starts at its action; the root at the commit that prepares it.
    EXPECT_EQ(log.lines(), (Lines{"started mem_app", "artifact .qov/merge/mrg_01.yaml", "finished mem_app",
                                  "started @root", "artifact .qov/merge/mrg_01.yaml", "artifact .qov/merge/mrg_01.yaml",
                                  "finished @root", "artifact .qov/merge/mrg_01.yaml",
                                  "state merge operation state changed to Finalizing"}));
    // Run again: nothing is executed twice, the finalizing record goes straight to acceptance.
    FileRuntime again;
    // The second runtime starts with empty lists, so they describe this command alone.
    expect_refusal(run(Q::Continue, again), ErrorCode::MergePhaseUnsupported, merge_lifecycle_test::acceptance_stop);
    EXPECT_TRUE(again.executed.empty());
    EXPECT_EQ(again.observed, Lines{"Acceptance"});
}

// The executor's word is not enough. After the claimed success the loop observes again, still
// finds no file, and refuses instead of repeating the action without end.
TEST_F(ServiceLoop, SuccessWithoutProgressIsRefusedThenALaterCommandRunsItAgain) {
    create(executing());
    FileRuntime liar;
    liar.mode = FileRuntime::Mode::ClaimWithoutWriting;
    expect_dispatch_refusal(run(Q::Continue, liar), "owned action reported success without progress");
    // One entry shows that the action was not retried within the same command.
    EXPECT_EQ(liar.executed, Lines{"mem_app"});
    // The whole record is compared, so the pending action must have survived; the honest runtime
    // depends on it to run the same action afterwards.
    EXPECT_EQ(on_disk(), executing());
    FileRuntime honest;
    expect_refusal(run(Q::Continue, honest), ErrorCode::MergePhaseUnsupported, merge_lifecycle_test::acceptance_stop);
    EXPECT_EQ(honest.executed, Lines{"mem_app"});
    EXPECT_EQ(on_disk().state, OperationState::Finalizing);
}

// A failed action is a result, not an error of the command: the run returns an outcome and the
// failure is kept in the participant's row.
TEST_F(ServiceLoop, AFailedActionIsRecordedAndHaltsTheMerge) {
    create(fx::valid_record("executing_with_root"));
    FileRuntime failing;
    failing.mode = FileRuntime::Mode::Fail;
    const auto halted = run(Q::Continue, failing);
    ASSERT_TRUE(halted.has_value()) << halted.error().message;
    EXPECT_EQ(halted->outcome, (service::Outcome{1, static_cast<std::uint8_t>(OperationState::Halted)}));
    const Record record = on_disk();
    EXPECT_EQ(record.state, OperationState::Halted);
    const auto& app = record.participants.at("mem_app");
    EXPECT_EQ(app.state, ParticipantState::Failed);
    ASSERT_TRUE(app.error);
    EXPECT_EQ(app.error->code, ErrorCode::IoError);
    EXPECT_EQ(app.error->message, "injected action failure");
    // The failure of mem_app stops the run before the root is prepared, so the root keeps its
    // first state.
    EXPECT_EQ(record.participants.at("@root").state, ParticipantState::Unattempted);
}

// The runtime reports the action file as neither absent nor complete. The action is then not
// executed, since repeating it could do work twice, and the record moves to RecoveryRequired.
TEST_F(ServiceLoop, AmbiguityEntersRecoveryAndTheNextCommandStops) {
    create(executing());
    FileRuntime confused;
    confused.mode = FileRuntime::Mode::Ambiguous;
    const auto recovery = run(Q::Continue, confused);
    ASSERT_TRUE(recovery.has_value()) << recovery.error().message;
    EXPECT_EQ(recovery->outcome, (service::Outcome{1, static_cast<std::uint8_t>(OperationState::RecoveryRequired)}));
    EXPECT_EQ(on_disk().state, OperationState::RecoveryRequired);
    EXPECT_TRUE(confused.executed.empty());
    // The next command observes recovery, which this runtime cannot verify: it refuses, nothing written.
    const auto bytes = qov_test::read_file(record_path());
    // A fresh runtime in Honest mode. It has no answer for a Recovery observation and returns an
    // error, so the refusal comes from the observation and not from the mode used before.
    FileRuntime next;
    EXPECT_FALSE(run(Q::Continue, next).has_value());
    EXPECT_EQ(next.observed, Lines{"Recovery"});
    // Comparing bytes is stricter than comparing records: it also catches a rewrite that decodes
    // to the same record from different text.
    EXPECT_EQ(qov_test::read_file(record_path()), bytes);
}

// The observation carries the drift twice, as a token with the entry to record and as the error to
// return. The test looks for both: the error from the command and exactly one entry in the record.
TEST_F(ServiceLoop, ADriftIsCommittedThenTheCommandFails) {
    create(executing());
    FileRuntime drifting;
    drifting.mode = FileRuntime::Mode::Drift;
    expect_refusal(run(Q::Continue, drifting), ErrorCode::MergeDrift, "the lock moved");
    const Record record = on_disk();
    ASSERT_EQ(record.operation_drift.size(), 1u);
    EXPECT_EQ(record.operation_drift[0].message, "the lock moved");
}

// The record leaves the open location and appears under done/, and the single event names the new
// path, not the one it left.
TEST_F(ServiceLoop, TheArchiveMoveAnswersOutcomeThree) {
    create(fx::valid_record("completed"));
    FileRuntime runtime;
    EventLog log;
    const auto archived = run(Q::Archive, runtime, &log);
    ASSERT_TRUE(archived.has_value()) << archived.error().message;
    EXPECT_EQ(archived->outcome, (service::Outcome{3, static_cast<std::uint8_t>(OperationState::Completed)}));
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_TRUE(fs::exists(ws_ / ".qov" / "merge" / "done" / (fx::merge_id + ".yaml")));
    EXPECT_EQ(log.lines(), Lines{"artifact .qov/merge/done/mrg_01.yaml"});
}

TEST_F(ServiceLoop, AnInterruptedMoveIsCompletedByTheResponse) {
    create(fx::valid_record("completed"));
    fs::create_directories(ws_ / ".qov" / "merge" / "done");
    // Reproduces a move that stopped halfway: the archived copy exists and the open record has not
    // been removed yet. The command must finish this state instead of failing on the existing
    // target.
    fs::copy_file(record_path(), ws_ / ".qov" / "merge" / "done" / (fx::merge_id + ".yaml"));
    FileRuntime runtime;
    EventLog log;
    const auto archived = run(Q::Archive, runtime, &log);
    ASSERT_TRUE(archived.has_value()) << archived.error().message;
    EXPECT_EQ(archived->outcome[0], 3);
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_EQ(log.lines(), Lines{"artifact .qov/merge/done/mrg_01.yaml"});
    // A terminal record under any other request is answered without the lease or a move.
    create(fx::valid_record("aborted"));
    // The first record has left the open location, so another could be created there. Continue
    // answers at once with the state Aborted as the second number.
    const auto terminal = run(Q::Continue, runtime);
    ASSERT_TRUE(terminal.has_value());
    EXPECT_EQ(terminal->outcome, (service::Outcome{2, static_cast<std::uint8_t>(OperationState::Aborted)}));
}

TEST_F(ServiceLoop, AnUnsupportedVolumeTakesThePlainLease) {
    create(executing());
    FileRuntime runtime;
    expect_refusal(run(Q::Continue, runtime), ErrorCode::MergePhaseUnsupported, merge_lifecycle_test::acceptance_stop);
    // A run that gets as far as acceptance has taken the lease; that neither directory was created
    // is how the test tells which kind of lease it was.
    EXPECT_FALSE(fs::exists(ws_ / ".qov" / "catalog-final"));
    EXPECT_FALSE(fs::exists(ws_ / ".qov" / "checked-artifacts"));
}

}  // namespace service_loop_test
