// The coordinated merge through its front door, on live workspaces with the real `git`: a start to
// completion and to a conflict, the commands on an open merge and without one, a dry run, the
// order of the front door's checks and the events that frame every answer.

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "front_door_support.hpp"
#include "operation/operation_context.hpp"
#include "support/faulty_file_system.hpp"
#include "support/run_command.hpp"
#include "support/scratch_mount.hpp"
#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "workspace_runtime/workspace_mutator_lock.hpp"

namespace merge_start_test {
namespace {

using State = msg::MergeOperationState;

std::string blocked(const std::string& merge_id) {
    return fmt::format(
        "merge '{}' is open; this command is blocked until it is recovered; use merge status, merge continue, or "
        "merge abort",
        merge_id);
}

std::string frozen_message(const std::string& merge_id, const std::string& operation_id) {
    return *qov_core::workspace_ops::merge::acceptance::final_member_commit_message(std::nullopt, "feature", "main",
                                                                                     merge_id, operation_id);
}

// What both an archived merge's status and its terminal answer say of the record, without the
// envelope of the call that asked (status leaves out the rows).
struct Projection {
    std::optional<std::string> merge_id;
    State state;
    bool open;
    std::optional<msg::MergeRecordProjection> record;
    friend bool operator==(const Projection&, const Projection&) = default;
};
Projection projection(const msg::MergeResponse& r) { return {r.merge_id, r.state, r.open, r.record}; }

std::vector<std::string> row_ids(const msg::MergeResponse& r) {
    std::vector<std::string> out;
    for (const auto& row : r.repos) out.push_back(row.member_id);
    return out;
}

TEST_F(FrontDoorTest, AStartRunsToCompletionAndAnswersTheArchivedRecord) {
    workspace({{"a", SourceShape::FastForward}, {"b", SourceShape::CleanMerge}});
    const auto& b = ws_->member("mem_b");
    const auto expected = decision();
    const auto asked = start();
    const std::string merge_id = merge_id_of(asked);
    const std::string operation_id = operation_id_of(asked);

    const auto began = std::chrono::steady_clock::now();
    const Answer answer = call(asked);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(answer.result.has_value()) << answer.result.error().debug();
    const msg::MergeResponse& done = *answer.result;
    std::cout << "two-member start: " << answer.events.size() << " events, " << took.count() << " ms\n";

    EXPECT_EQ(done.envelope.meta.operation_id, operation_id);
    EXPECT_EQ(done.merge_id, merge_id);
    EXPECT_EQ(done.state, State::Completed);
    EXPECT_FALSE(done.open);
    EXPECT_EQ(row_ids(done), (std::vector<std::string>{"mem_a", "mem_b", "@root"}));
    ASSERT_TRUE(done.record.has_value());
    EXPECT_TRUE(done.record->archived);
    EXPECT_EQ(done.crash_recovery, expected.crash_recovery_protocol());

    // The record left the open place for the archive; the members hold the merge's commits.
    EXPECT_FALSE(fs::exists(open_path(merge_id)));
    EXPECT_TRUE(fs::exists(archived_path(merge_id)));
    EXPECT_EQ(head("mem_a"), ws_->member("mem_a").source);
    EXPECT_EQ(parents("mem_b"), b.before + " " + b.source);
    EXPECT_EQ(message("mem_b"), frozen_message(merge_id, operation_id));
    // The root published its evidence commit on top of the head the merge started from.
    EXPECT_EQ(qov_test::rev_parse(root(), "HEAD~1"), ws_->root_head());

    // Framed once; one warning when the volume cannot recover from a crash, the record's creation
    // announced as an artifact.
    EXPECT_TRUE(answer.framed()) << ::testing::PrintToString(answer.kinds());
    EXPECT_EQ(answer.count(8), expected.supported() ? 0 : 1);
    const auto created = std::ranges::find_if(answer.events, [&](const msg::OperationEvent& e) {
        return e.kind == 4 && e.message && e.message->find(merge_id + ".yaml") != std::string::npos;
    });
    EXPECT_NE(created, answer.events.end()) << "no artifact event names the created record";

    // Status of the archived merge answers the same projection, and no crash-recovery record.
    const Answer status = call(command(msg::MergeOp::status, merge_id));
    ASSERT_TRUE(status.result.has_value()) << status.result.error().debug();
    EXPECT_EQ(projection(*status.result), projection(done));
    EXPECT_FALSE(status.result->crash_recovery.has_value());
    EXPECT_TRUE(status.framed());
}

// The same start run again once its merge reached the archive (a stop right after the archive's
// rename looks exactly like this): it answers the archived merge and writes nothing but the
// archive's flushes, never a second merge under the same id. Another operation whose id
// sanitises to the same merge id is refused: the id is taken.
TEST_F(FrontDoorTest, TheSameStartAfterItsMergeWasArchivedAnswersThatMerge) {
    workspace({{"a", SourceShape::FastForward}, {"b", SourceShape::CleanMerge}});
    const auto asked = in_root(request(msg::MergeOp::start, "again_1"));
    const std::string merge_id = merge_id_of(asked);
    const Answer first = call(asked);
    ASSERT_TRUE(first.result.has_value()) << first.result.error().debug();
    ASSERT_EQ(first.result->state, State::Completed);
    const auto before = tree_of(root() / ".qov");
    const std::string root_head = qov_test::rev_parse(root(), "HEAD");
    const std::string b_head = head("mem_b");

    const auto watched = qov_test::FaultyFileSystem::make();
    const Answer again = call(asked, qov_core::git::Git2Repository::make_over(watched, watched));
    ASSERT_TRUE(again.result.has_value()) << again.result.error().debug();
    EXPECT_EQ(again.result->merge_id, merge_id);
    EXPECT_EQ(again.result->state, State::Completed);
    EXPECT_FALSE(again.result->open);
    ASSERT_TRUE(again.result->record.has_value());
    EXPECT_TRUE(again.result->record->archived);
    EXPECT_EQ(projection(*again.result), projection(*first.result));
    EXPECT_EQ(again.result->crash_recovery, decision().crash_recovery_protocol());
    EXPECT_TRUE(again.framed());
    EXPECT_EQ(tree_of(root() / ".qov"), before);
    EXPECT_EQ(qov_test::rev_parse(root(), "HEAD"), root_head);
    EXPECT_EQ(head("mem_b"), b_head);
    EXPECT_EQ(watched->change_names(), std::vector<std::string>{});
    EXPECT_EQ(watched->mutating_names(), (std::vector<std::string>{"sync_directory", "sync_directory"}));

    // An id that would share the archived merge's id is refused before it is looked up.
    const auto colliding = in_root(request(msg::MergeOp::start, "again/1"));
    const Answer refused = call(colliding);
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.result.error().code, ErrorCode::MergeValidationFailed);
    EXPECT_EQ(refused.result.error().message,
              "request id 'again/1' cannot name a merge: use only ASCII letters, digits, '-', '.' and '_'");
}

TEST_F(FrontDoorTest, AConflictStopsTheStartAndContinueFinishesItOnceResolved) {
    workspace({{"a", SourceShape::FastForward}, {"c", SourceShape::Conflict}});
    const auto& c = ws_->member("mem_c");
    const auto expected = decision();
    const auto asked = start();
    const std::string merge_id = merge_id_of(asked);
    const std::string operation_id = operation_id_of(asked);

    const Answer stopped = call(asked);
    ASSERT_TRUE(stopped.result.has_value()) << stopped.result.error().debug();
    EXPECT_EQ(stopped.result->state, State::AwaitingResolution);
    EXPECT_TRUE(stopped.result->open);
    EXPECT_EQ(stopped.result->merge_id, merge_id);
    EXPECT_EQ(stopped.result->crash_recovery, expected.crash_recovery_protocol());
    EXPECT_EQ(head("mem_a"), ws_->member("mem_a").source);
    ASSERT_TRUE(fs::exists(open_path(merge_id)));
    const std::string record = qov_test::read_file(open_path(merge_id));

    // While it is open: every command but status and an abort of this merge is refused, and none changes the record.
    struct Refused {
        std::string name;
        msg::MergeRequest request;
        ErrorCode code;
        std::string message;
    };
    auto dry = start();
    dry.meta.dry_run = true;
    auto preserve = command(msg::MergeOp::abort, "merge_other");
    preserve.preserve = true;
    const std::vector<Refused> refusals{
        {"second start", start(), ErrorCode::OpenOperation, blocked(merge_id)},
        {"dry start", dry, ErrorCode::OpenOperation, blocked(merge_id)},
        {"gc", command(msg::MergeOp::gc), ErrorCode::OpenOperation,
         fmt::format("cannot collect archived merge records while merge '{}' is open", merge_id)},
        {"gc of another id", command(msg::MergeOp::gc, "merge_other"), ErrorCode::MergeIdMismatch,
         fmt::format("requested merge does not match the open merge '{}'", merge_id)},
        {"continue of another id", command(msg::MergeOp::continue_, "merge_other"), ErrorCode::MergeIdMismatch,
         fmt::format("requested merge does not match the open merge '{}'", merge_id)},
        {"abort preserving another id", preserve, ErrorCode::MergeIdMismatch,
         fmt::format("requested merge does not match the open merge '{}'", merge_id)},
    };
    for (const auto& refused : refusals) {
        SCOPED_TRACE(refused.name);
        const Answer answer = call(refused.request);
        ASSERT_FALSE(answer.result.has_value());
        EXPECT_EQ(answer.result.error().code, refused.code) << answer.result.error().debug();
        EXPECT_EQ(answer.result.error().message, refused.message);
        EXPECT_TRUE(answer.framed()) << ::testing::PrintToString(answer.kinds());
        EXPECT_EQ(qov_test::read_file(open_path(merge_id)), record);
    }

    // Continue before the conflict is staged leaves the record as it was.
    const Answer early = call(command(msg::MergeOp::continue_));
    ASSERT_FALSE(early.result.has_value());
    EXPECT_EQ(early.result.error().code, ErrorCode::MergeValidationFailed) << early.result.error().debug();
    EXPECT_EQ(early.result.error().message,
              "member 'mem_c' at 'c': conflict resolution is not ready; resolve and stage every conflict before "
              "continuing");
    EXPECT_EQ(qov_test::read_file(open_path(merge_id)), record);
    EXPECT_TRUE(early.framed());

    // Status answers the live rows of the open merge, without a crash-recovery record.
    const Answer status = call(command(msg::MergeOp::status));
    ASSERT_TRUE(status.result.has_value()) << status.result.error().debug();
    EXPECT_EQ(status.result->state, State::AwaitingResolution);
    EXPECT_TRUE(status.result->open);
    EXPECT_EQ(status.result->merge_id, merge_id);
    EXPECT_FALSE(status.result->crash_recovery.has_value());
    EXPECT_EQ(qov_test::read_file(open_path(merge_id)), record);

    // Resolved and staged with plain `git add`, continue commits the frozen message and completes.
    qov_test::write_file(c.repo / "conflict.txt", "resolved\n");
    qov_test::write_file(c.repo / "nested/conflict.txt", "resolved\n");
    qov_test::git_ok(c.repo, {"add", "-A"});
    const Answer finished = call(command(msg::MergeOp::continue_, merge_id));
    ASSERT_TRUE(finished.result.has_value()) << finished.result.error().debug();
    EXPECT_EQ(finished.result->state, State::Completed);
    EXPECT_FALSE(finished.result->open);
    EXPECT_EQ(finished.result->crash_recovery, expected.crash_recovery_protocol());
    EXPECT_TRUE(finished.framed());
    EXPECT_EQ(finished.count(8), expected.supported() ? 0 : 1);
    EXPECT_EQ(parents("mem_c"), c.before + " " + c.source);
    EXPECT_EQ(message("mem_c"), frozen_message(merge_id, operation_id));
    EXPECT_FALSE(fs::exists(open_path(merge_id)));
    EXPECT_TRUE(fs::exists(archived_path(merge_id)));

    // The workspace starts merges again.
    const Answer again = call(start());
    ASSERT_TRUE(again.result.has_value()) << again.result.error().debug();
}

TEST_F(FrontDoorTest, ADryRunPredictsEveryParticipantAndWritesNothing) {
    workspace({{"a", SourceShape::FastForward}, {"c", SourceShape::Conflict}});
    const auto before = tree_of(root() / ".qov");
    auto dry = start();
    dry.meta.dry_run = true;

    const Answer answer = call(dry);
    ASSERT_TRUE(answer.result.has_value()) << answer.result.error().debug();
    const msg::MergeResponse& predicted = *answer.result;
    EXPECT_EQ(predicted.envelope.meta.aggregate_status, msg::AggregateStatus::Conflicted);
    EXPECT_EQ(predicted.state, State::AwaitingResolution);
    EXPECT_FALSE(predicted.merge_id.has_value());
    EXPECT_FALSE(predicted.crash_recovery.has_value());
    EXPECT_EQ(row_ids(predicted), (std::vector<std::string>{"mem_a", "mem_c", "@root"}));
    EXPECT_EQ(predicted.repos[1].conflict_paths, (std::vector<std::string>{"conflict.txt", "nested/conflict.txt"}));
    EXPECT_TRUE(predicted.repos[0].conflict_paths.empty());
    EXPECT_TRUE(answer.framed());
    EXPECT_EQ(answer.count(8), 0);

    EXPECT_EQ(tree_of(root() / ".qov"), before);
    EXPECT_EQ(head("mem_a"), ws_->member("mem_a").before);
    EXPECT_EQ(head("mem_c"), ws_->member("mem_c").before);
}

// Without an open merge: each command's own answer or refusal, every one framed, and the merge
// directory never made.
TEST_F(FrontDoorTest, CommandsWithoutAnOpenMergeAnswerTheirOwnWords) {
    workspace({{"a", SourceShape::FastForward}});
    struct Case {
        std::string name;
        msg::MergeRequest request;
        std::optional<ErrorCode> code;  // none: answered
        std::string message;
    };
    auto empty_message = start();
    empty_message.message = "\r\n";
    auto no_source = start();
    no_source.source_ref.reset();
    auto continue_with_source = command(msg::MergeOp::continue_);
    continue_with_source.source_ref = "feature";
    auto status_strict = command(msg::MergeOp::status);
    status_strict.filesystem_strict = true;
    const std::vector<Case> cases{
        {"continue", command(msg::MergeOp::continue_), ErrorCode::OperationNotFound,
         "there is no open merge to continue"},
        {"continue of an id", command(msg::MergeOp::continue_, "merge_gone"), ErrorCode::OperationNotFound,
         "there is no open merge to continue; merge 'merge_gone' is not open. Use `qov merge --status merge_gone` "
         "to read it if it is archived"},
        {"abort", command(msg::MergeOp::abort), ErrorCode::OperationNotFound, "no coordinated merge is open"},
        {"abort of an id", command(msg::MergeOp::abort, "merge_gone"), ErrorCode::OperationNotFound,
         "no coordinated merge is open; merge 'merge_gone' is not open. Use `qov merge --status merge_gone` to "
         "read it if it is archived"},
        {"status of an unknown id", command(msg::MergeOp::status, "merge_gone"), ErrorCode::OperationNotFound,
         "merge record 'merge_gone' was not found"},
        {"start with a blank message", empty_message, ErrorCode::MergeValidationFailed,
         "merge commit message must not be empty"},
        {"start without a source", no_source, ErrorCode::MergeValidationFailed,
         "source_ref is required for merge start"},
        {"continue with a source", continue_with_source, ErrorCode::MergeValidationFailed,
         "source_ref is not accepted for this merge operation"},
        {"status with --filesystem-strict", status_strict, ErrorCode::InvalidRequest,
         "--filesystem-strict is accepted only when starting a merge"},
        {"status", command(msg::MergeOp::status), std::nullopt, ""},
        {"gc", command(msg::MergeOp::gc), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = call(c.request);
        if (c.code) {
            ASSERT_FALSE(answer.result.has_value());
            EXPECT_EQ(answer.result.error().code, *c.code) << answer.result.error().debug();
            EXPECT_EQ(answer.result.error().message, c.message);
        } else {
            ASSERT_TRUE(answer.result.has_value()) << answer.result.error().debug();
            EXPECT_EQ(answer.result->state, State::Idle);
            EXPECT_FALSE(answer.result->crash_recovery.has_value());
        }
        EXPECT_TRUE(answer.framed()) << ::testing::PrintToString(answer.kinds());
        EXPECT_FALSE(fs::exists(root() / ".qov/merge"));
    }
}

TEST_F(FrontDoorTest, ARelativeInvocationIsRefusedBeforeAnyEvent) {
    workspace({{"a", SourceShape::FastForward}});
    for (const auto op : {msg::MergeOp::start, msg::MergeOp::status}) {
        auto asked = request(op);
        asked.meta.invocation = msg::InvocationContext{"ws"};
        const Answer answer = call(asked);
        ASSERT_FALSE(answer.result.has_value());
        EXPECT_EQ(answer.result.error().code, ErrorCode::InvalidRequest) << answer.result.error().debug();
        EXPECT_TRUE(answer.events.empty());
    }
}

// A context the merge cannot have (SSH identity options on a command that uses no network) is
// refused inside the started and finished events, after a start's custom message was judged and
// before anything of the workspace is read or written.
TEST_F(FrontDoorTest, AContextRefusalIsFramedAndComesAfterTheMessage) {
    workspace({{"a", SourceShape::FastForward}});
    auto with_identity = [](msg::MergeRequest r) {
        r.meta.transport = msg::TransportOptions{};
        r.meta.transport->ssh_identity = "id_test";
        return r;
    };
    auto blank = with_identity(start());
    blank.message = "\r\n";
    const struct {
        std::string name;
        msg::MergeRequest request;
        ErrorCode code;
    } cases[] = {
        {"start", with_identity(start()), ErrorCode::UnsupportedOperation},
        {"status", with_identity(command(msg::MergeOp::status)), ErrorCode::UnsupportedOperation},
        {"start with a blank message", blank, ErrorCode::MergeValidationFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = call(c.request);
        ASSERT_FALSE(answer.result.has_value());
        EXPECT_EQ(answer.result.error().code, c.code) << answer.result.error().debug();
        EXPECT_TRUE(answer.framed()) << ::testing::PrintToString(answer.kinds());
        EXPECT_FALSE(fs::exists(root() / ".qov/merge"));
    }
}

// The guard comes before the request's fields: a busy workspace answers as busy whatever else is
// wrong with the start, a blank message excepted; a dry run takes no lease and runs.
TEST_F(FrontDoorTest, ABusyWorkspaceRefusesAStartBeforeItsFieldsAreJudged) {
    workspace({{"a", SourceShape::FastForward}});
    const auto held =
        qov_core::operation::workspace_mutator_lock::WorkspaceMutatorLock::acquire_in(qov_test::services_of(backend_),
                                                                                      root());
    ASSERT_TRUE(held.has_value()) << held.error().debug();

    auto with_preserve = start();
    with_preserve.preserve = true;
    const Answer busy = call(with_preserve);
    ASSERT_FALSE(busy.result.has_value());
    EXPECT_EQ(busy.result.error().code, ErrorCode::UnsupportedOperation) << busy.result.error().debug();
    EXPECT_NE(busy.result.error().message.find("workspace mutator lock is already held"), std::string::npos)
        << busy.result.error().debug();
    EXPECT_TRUE(busy.framed());

    auto blank = start();
    blank.message = "";
    const Answer refused = call(blank);
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.result.error().code, ErrorCode::MergeValidationFailed) << refused.result.error().debug();

    auto dry = start();
    dry.meta.dry_run = true;
    const Answer predicted = call(dry);
    ASSERT_TRUE(predicted.result.has_value()) << predicted.result.error().debug();
    EXPECT_EQ(predicted.result->state, State::Completed);
    EXPECT_FALSE(fs::exists(root() / ".qov/merge"));
}

// With --filesystem-strict a start on a volume without crash recovery is refused before the merge
// directory exists, and it does not warn.
TEST_F(FrontDoorTest, AStrictStartOnAnUnprovenVolumeIsRefusedBeforeAnyFile) {
    workspace({{"a", SourceShape::FastForward}});
    const auto expected = decision();
    if (expected.supported()) GTEST_SKIP() << "the tests' own disk supports crash recovery";
    auto strict = start();
    strict.filesystem_strict = true;

    const Answer answer = call(strict);
    ASSERT_FALSE(answer.result.has_value());
    const auto refusal = *expected.crash_recovery_strict_refusal();
    EXPECT_EQ(answer.result.error().code, refusal.code);
    EXPECT_EQ(answer.result.error().message, refusal.message);
    EXPECT_EQ(answer.count(8), 0);
    EXPECT_TRUE(answer.framed());
    EXPECT_FALSE(fs::exists(root() / ".qov/merge"));
    EXPECT_EQ(head("mem_a"), ws_->member("mem_a").before);
}

// A request id that makes the merge id unfit for a reference name: refused at start, attached to
// the first participant, before anything is written.
TEST_F(FrontDoorTest, AMergeIdThatCannotNameItsPreservationRefsIsRefusedAtStart) {
    workspace({{"a", SourceShape::FastForward}});
    auto asked = in_root(request(msg::MergeOp::start, "dots..in-id"));
    const Answer answer = call(asked);
    ASSERT_FALSE(answer.result.has_value());
    const auto& error = answer.result.error();
    EXPECT_EQ(error.code, ErrorCode::MergeValidationFailed) << error.debug();
    EXPECT_EQ(error.message,
              "member 'mem_a' at 'a': merge 'merge_op_dots..in-id_0001' cannot name its preservation refs: "
              "'refs/qov/merge/merge_op_dots..in-id_0001/mem_a/head' is not a valid reference name");
    EXPECT_EQ(error.member_id, "mem_a");
    EXPECT_EQ(error.member_path, "a");
    EXPECT_TRUE(answer.framed());
    EXPECT_FALSE(fs::exists(root() / ".qov/merge"));
    EXPECT_EQ(head("mem_a"), ws_->member("mem_a").before);
}

// Two starts race: the second takes the lease in the gap after the first dropped its guard and
// before it took the record's lease, and opens its merge. The first, classifying the open record
// again under its lease, is refused, so the workspace holds one open merge.
TEST_F(FrontDoorTest, TwoRacingStartsLeaveOneOpenMerge) {
    workspace({{"a", SourceShape::FastForward}, {"c", SourceShape::Conflict}});
    const auto faulty = qov_test::FaultyFileSystem::make();
    const auto racing = qov_core::git::Git2Repository::make_over(faulty, faulty);
    int opened = 0;
    std::optional<Answer> winner;
    std::optional<std::string> winner_id;
    // The lease is taken under the runtime's bootstrap lock: its first opening is the first start's
    // guard, the second its record's lease, before anything is locked.
    faulty->after_lock_file_open = [&](const qov_core::filesystem::FsDirectory&, std::string_view name) {
        if (name != "qov-runtime-bootstrap-v1.lock" || ++opened != 2) return;
        auto second = start();
        winner_id = merge_id_of(second);
        winner = call(second);
    };

    const Answer loser = call(start(), racing);
    ASSERT_TRUE(winner.has_value()) << "the race hook never ran";
    ASSERT_TRUE(winner->result.has_value()) << winner->result.error().debug();
    EXPECT_EQ(winner->result->state, State::AwaitingResolution);
    ASSERT_FALSE(loser.result.has_value());
    EXPECT_EQ(loser.result.error().code, ErrorCode::OpenOperation) << loser.result.error().debug();
    EXPECT_EQ(loser.result.error().message,
              fmt::format("merge '{}' is open; use merge status, merge continue, or merge abort", *winner_id));
    EXPECT_TRUE(loser.framed());

    std::vector<std::string> records;
    for (const auto& entry : fs::directory_iterator(root() / ".qov/merge"))
        if (entry.is_regular_file()) records.push_back(entry.path().filename().string());
    EXPECT_EQ(records, std::vector<std::string>{*winner_id + ".yaml"});
}

// A created record that its own reader then refuses is withdrawn: the start fails with the
// reader's reason, and the workspace has no open merge that no command could read or leave.
TEST_F(FrontDoorTest, ACreatedRecordThatDoesNotReadBackIsWithdrawn) {
    workspace({{"a", SourceShape::FastForward}, {"c", SourceShape::Conflict}});
    const auto faulty = qov_test::FaultyFileSystem::make();
    const auto backend = qov_core::git::Git2Repository::make_over(faulty, faulty);
    const auto asked = start();
    const fs::path record = root() / ".qov/merge" / (merge_id_of(asked) + ".yaml");
    bool torn = false;
    // The start's own read of the record it made finds it cut short.
    faulty->on_call = [&](const qov_test::FileSystemCall& call) {
        if (torn || call.name != "kind" || call.paths.empty() || call.paths[0] != record) return;
        torn = true;
        const std::string text = qov_test::read_file(record);
        qov_test::write_file(record, text.substr(0, text.size() / 2));
    };

    const Answer answer = call(asked, backend);
    ASSERT_TRUE(torn) << "the record was never created";
    ASSERT_FALSE(answer.result.has_value());
    EXPECT_EQ(answer.result.error().code, ErrorCode::MergeRecordUnreadable) << answer.result.error().debug();
    EXPECT_TRUE(answer.framed());
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(head("mem_a"), ws_->member("mem_a").before);

    // Nothing is left open: status answers that no merge is open and a new start runs.
    const Answer idle = call(command(msg::MergeOp::status));
    ASSERT_TRUE(idle.result.has_value()) << idle.result.error().debug();
    EXPECT_FALSE(idle.result->open);
    const Answer again = call(start());
    ASSERT_TRUE(again.result.has_value()) << again.result.error().debug();
    EXPECT_EQ(again.result->state, State::AwaitingResolution);
}

// A merge command in another process that archives the open record between status finding it and
// reading it leaves no record to read: status reads again, as after a record seen to change,
// instead of answering that the record is unreadable.
TEST_F(FrontDoorTest, StatusReadsAgainWhenTheOpenRecordItFoundIsGoneAtItsRead) {
    workspace({{"a", SourceShape::FastForward}, {"c", SourceShape::Conflict}});
    const auto asked = start();
    const std::string merge_id = merge_id_of(asked);
    const Answer stopped = call(asked);
    ASSERT_TRUE(stopped.result.has_value()) << stopped.result.error().debug();
    ASSERT_EQ(stopped.result->state, State::AwaitingResolution);

    const auto faulty = qov_test::FaultyFileSystem::make();
    const auto backend = qov_core::git::Git2Repository::make_over(faulty, faulty);
    const fs::path record = open_path(merge_id);
    const fs::path aside = record.parent_path() / "aside";
    // A status attempt reads the record where it finds the merge open, then the record itself. The
    // record is gone at the second and the third of those reads (the first attempt's read of the
    // record, then the next attempt's first read), and back right after each.
    int reads = 0;
    bool hidden = false;
    faulty->on_call = [&](const qov_test::FileSystemCall& call) {
        if (hidden) {
            fs::rename(aside, record);
            hidden = false;
        }
        if (call.name != "read" || call.paths.empty() || call.paths[0] != record) return;
        if (++reads == 2 || reads == 3) {
            fs::rename(record, aside);
            hidden = true;
        }
    };
    const Answer answer = call(command(msg::MergeOp::status), backend);
    EXPECT_GE(reads, 4) << "status did not read the record again";
    ASSERT_TRUE(answer.result.has_value()) << answer.result.error().debug();
    EXPECT_EQ(answer.result->state, State::AwaitingResolution);
    EXPECT_EQ(answer.result->merge_id, merge_id);
    EXPECT_TRUE(answer.result->open);
    EXPECT_TRUE(fs::exists(record));
}

// A start on a fresh ext4 volume, where the native file system is admitted: the catalog is made
// and the answer says crash recovery is supported, without a warning.
std::vector<std::string> start_on(const fs::path& mount) {
    ::setenv("TMPDIR", mount.c_str(), 1);
    MergeWorkspace ws({{"a", SourceShape::FastForward}});
    qov_test::git_ok(ws.root(), {"branch", "feature"});
    msg::MergeRequest asked;
    asked.meta.request_id = "on-ext4";
    asked.meta.schema_version = "qov.protocol/v0";
    asked.meta.invocation = msg::InvocationContext{ws.root().native()};
    asked.op = msg::MergeOp::start;
    asked.source_ref = "feature";
    EventList sink;
    const auto answer =
        qov_test::merge_front_door(qov_core::git::Git2Repository::make(), ws.root(), asked, "op_on-ext4", sink);
    if (!answer) return {answer.error().debug()};
    int warnings = 0;
    for (const auto& event : sink.events()) warnings += event.kind == 8 ? 1 : 0;
    return {fmt::format("state {}", static_cast<int>(answer->state)),
            fmt::format("supported {}", answer->crash_recovery && answer->crash_recovery->supported),
            fmt::format("warnings {}", warnings),
            fmt::format("catalog {}", fs::exists(ws.root() / ".qov/catalog-final"))};
}

TEST(FrontDoorOnVolume, AStartOnAFreshExt4VolumeIsCrashSafe) {
    qov_test::isolate_git_environment();
    qov_test::TempDir tmp;
    const auto run = qov_test::run_on_scratch_mount(qov_test::ScratchMountKind::LoopExt4, tmp.path(), start_on);
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    EXPECT_EQ(run.lines, (std::vector<std::string>{"state 6", "supported true", "warnings 0", "catalog true"}));
}

}  // namespace
}  // namespace merge_start_test
