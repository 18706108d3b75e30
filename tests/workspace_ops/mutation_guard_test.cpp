#include <gtest/gtest.h>

#include <functional>

#include "git/backend.hpp"
#include "workspace_runtime/workspace_mutator_lock.hpp"
#include "workspace_fixture.hpp"
#include "workspace_runtime/open_record.hpp"
#include "workspace_runtime/mutation_guard.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
namespace fs = std::filesystem;
using namespace qov_core::workspace_ops::merge::runtime::mutation_guard;
using namespace qov_workspace_ops_test;
using qov_core::ErrorCode;
using qov_core::operation::workspace_mutator_lock::WorkspaceMutatorLock;
using qov_core::workspace_ops::merge::open_record::classify_open_record;
using qov_core::workspace_ops::merge::open_record::OpenRecordEnvelope;

const std::string held = "workspace mutator lock is already held";
const std::string blocked =
    "merge 'm-1' is open; this command is blocked until it is recovered; use merge status, merge continue, or merge "
    "abort";

msg::RequestMeta meta_at(const fs::path& caller) {
    msg::RequestMeta meta;
    meta.request_id = "r";
    meta.schema_version = "v0";
    meta.invocation = msg::InvocationContext{caller.native()};
    return meta;
}

// The outcome without the value, so that entries with different results fit one table.
template <class T>
qov_core::Result<void> only_error(qov_core::Result<T> result) {
    if (!result) return std::unexpected(std::move(result).error());
    return {};
}

class MutationGuard : public WorkspaceTest {
protected:
    void SetUp() override { root_ = workspace("guarded", {member("mem_a", "a")}); }

    void open_merge(const std::string& id = "m-1") {
        qov_test::write_file(root_ / ".qov/merge" / (id + ".yaml"), "schema: qov.merge-operation/v1\n");
    }
    bool lease_is_free() const { return WorkspaceMutatorLock::acquire_in(services_, root_).has_value(); }

    fs::path root_;
    qov_core::operation_context::OperationServices services_ =
        qov_core::git::Git2Repository::make().operation_services();
};

TEST_F(MutationGuard, SecondGuardIsRefusedWhileTheFirstIsHeld) {
    {
        auto first = guarded_workspace_root_for_request_in(services_, "/", meta_at(root_ / "a"),
                                                           WorkspaceMutationKind::repository_structure, false);
        ASSERT_TRUE(first.has_value()) << first.error().debug();
        EXPECT_EQ(first->root, root_);
        ASSERT_TRUE(first->guard.has_value());
        EXPECT_EQ(first->guard->root, root_);

        for (const auto kind : {WorkspaceMutationKind::commit, WorkspaceMutationKind::remote_identity}) {
            auto second = acquire_workspace_mutation_guard_for_request_in(services_, "/", meta_at(root_), kind, false);
            ASSERT_FALSE(second.has_value());
            EXPECT_EQ(second.error().code, ErrorCode::UnsupportedOperation);
            EXPECT_EQ(second.error().message, held);
            EXPECT_FALSE(second.error().member_id.has_value());
        }
        EXPECT_FALSE(lease_is_free());
    }
    EXPECT_TRUE(lease_is_free());

    auto access = acquire_workspace_mutation_guard_for_request_in(services_, "/", meta_at(root_),
                                                                  WorkspaceMutationKind::commit, false);
    ASSERT_TRUE(access.has_value()) << access.error().debug();
    EXPECT_TRUE(access->is_mutating());
    EXPECT_EQ(access->root(), root_);
    ASSERT_NE(access->guard(), nullptr);
    auto guard = std::move(*access).take_guard();
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(lease_is_free());
    guard.reset();
    EXPECT_TRUE(lease_is_free());
}

TEST_F(MutationGuard, OpenMergeRecordBlocksEveryEntryAndReleasesTheLease) {
    open_merge();
    struct Entry {
        const char* name;
        std::function<qov_core::Result<void>()> run;
    };
    const auto guarded = [&](WorkspaceMutationKind kind, bool dry_run) {
        return only_error(guarded_workspace_root_for_request_in(services_, "/", meta_at(root_), kind, dry_run));
    };
    const auto access = [&](WorkspaceMutationKind kind, bool read_only) {
        return only_error(
            acquire_workspace_mutation_guard_for_request_in(services_, "/", meta_at(root_), kind, read_only));
    };
    const std::vector<Entry> entries = {
        {"guarded", [&] { return guarded(WorkspaceMutationKind::push, false); }},
        {"guarded dry run", [&] { return guarded(WorkspaceMutationKind::push, true); }},
        {"access", [&] { return access(WorkspaceMutationKind::tag, false); }},
        {"access read-only", [&] { return access(WorkspaceMutationKind::snapshot, true); }},
    };
    for (const auto& entry : entries) {
        auto refused = entry.run();
        ASSERT_FALSE(refused.has_value()) << entry.name;
        EXPECT_EQ(refused.error().code, ErrorCode::OpenOperation) << entry.name;
        EXPECT_EQ(refused.error().message, blocked) << entry.name;
        EXPECT_TRUE(lease_is_free()) << entry.name;
    }

    // Two open records: no command can tell which merge it is in.
    open_merge("m-2");
    auto ambiguous = guarded_workspace_root_for_request_in(services_, "/", meta_at(root_),
                                                           WorkspaceMutationKind::remote_identity, false);
    ASSERT_FALSE(ambiguous.has_value());
    EXPECT_EQ(ambiguous.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(ambiguous.error().message, "multiple merge records exist under '" + (root_ / ".qov/merge").native() + "'");
    EXPECT_TRUE(lease_is_free());
}

TEST_F(MutationGuard, DryRunTakesNoLease) {
    const fs::path lock_file = root_ / ".qov/locks/workspace-mutator.lock";
    auto dry = guarded_workspace_root_for_request_in(services_, "/", meta_at(root_ / "a"),
                                                     WorkspaceMutationKind::materialize, true);
    ASSERT_TRUE(dry.has_value()) << dry.error().debug();
    EXPECT_EQ(dry->root, root_);
    EXPECT_FALSE(dry->guard.has_value());
    EXPECT_FALSE(fs::exists(lock_file));  // never touched

    auto read_only = acquire_workspace_mutation_guard_for_request_in(services_, "/", meta_at(root_),
                                                                     WorkspaceMutationKind::capture, true);
    ASSERT_TRUE(read_only.has_value());
    EXPECT_FALSE(read_only->is_mutating());
    EXPECT_EQ(read_only->guard(), nullptr);
    EXPECT_EQ(read_only->root(), root_);
    EXPECT_FALSE(std::move(*read_only).take_guard().has_value());
    EXPECT_FALSE(fs::exists(lock_file));

    // A dry run passes while another operation holds the lease.
    auto holder = WorkspaceMutatorLock::acquire_in(services_, root_);
    ASSERT_TRUE(holder.has_value());
    EXPECT_TRUE(guarded_workspace_root_for_request_in(services_, "/", meta_at(root_), WorkspaceMutationKind::branch,
                                                      true)
                    .has_value());
    EXPECT_TRUE(acquire_workspace_mutation_guard_for_request_in(services_, "/", meta_at(root_),
                                                                WorkspaceMutationKind::tag, true)
                    .has_value());
}

TEST_F(MutationGuard, RootResolutionFailsBeforeAnyLock) {
    auto outside = guarded_workspace_root_for_request_in(services_, "/", meta_at(tmp_.path()),
                                                         WorkspaceMutationKind::stash, false);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().code, ErrorCode::WorkspaceNotFound);

    // A root named like a target token gets a hint that --root wants a directory.
    const fs::path token_root = dir("@root");
    fs::rename(root_, token_root);
    auto holder = WorkspaceMutatorLock::acquire_in(services_, token_root);
    ASSERT_TRUE(holder.has_value()) << holder.error().debug();
    auto busy = guarded_workspace_root_for_request_in(services_, "/", meta_at(token_root),
                                                      WorkspaceMutationKind::stash, false);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().message,
              held + "; workspace directory is " + token_root.native() +
                  ". --root expects a directory path; to select repositories use --target @root");
}

class OpenRecords : public qov_test::GitTest {};

TEST_F(OpenRecords, OnlyYamlEntriesDirectlyInTheMergeDirectoryCount) {
    const fs::path root = dir("ws");
    fs::create_directories(root);
    EXPECT_EQ(classify_open_record(root).value(), std::nullopt);  // no .qov/merge at all

    qov_test::write_file(root / ".qov/merge/done/old.yaml", "x");
    qov_test::write_file(root / ".qov/merge/notes.txt", "x");
    qov_test::write_file(root / ".qov/merge/.yaml", "x");
    EXPECT_EQ(classify_open_record(root).value(), std::nullopt);

    qov_test::write_file(root / ".qov/merge/m.1_a.yaml", "x");
    EXPECT_EQ(classify_open_record(root).value(), (OpenRecordEnvelope{root, "m.1_a"}));

    qov_test::write_file(root / ".qov/merge/bad\xff.yaml", "x");
    auto not_utf8 = classify_open_record(root);
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_EQ(not_utf8.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(not_utf8.error().message, "merge record at '" + (root / ".qov/merge/bad\xff.yaml").native() +
                                            "' is unreadable: record file name is not valid UTF-8");

    const fs::path odd = dir("odd");
    qov_test::write_file(odd / ".qov/merge", "a file, not a directory");
    auto unlistable = classify_open_record(odd);
    ASSERT_FALSE(unlistable.has_value());
    EXPECT_EQ(unlistable.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(unlistable.error().message.rfind("merge record at '" + (odd / ".qov/merge").native() + "' is unreadable: ", 0),
              0u)
        << unlistable.error().message;
}

}  // namespace
