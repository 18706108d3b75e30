/*
 * Exercises the guard that mutating workspace commands pass: a workspace lease shared between
 * processes, then a gate that judges the command's kind against the open merge record on disk. The
 * gate is first checked on hand-built envelopes and bit masks, without a workspace. The fixture
 * then makes a real workspace, writes records under its .qov/merge directory and sends requests
 * through three guard entries that share one call signature. Order matters throughout: the root is
 * resolved first, then the lease is taken, then records are read, and a dry run skips the lease
 * but not the gate. The last tests cover how a stage finds its root and which targets it may name
 * during a merge.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "git/backend.hpp"
#include "open_merge_fixture.hpp"
#include "operation/operation_services.hpp"
#include "support/faulty_file_system.hpp"
#include "workspace_fixture.hpp"
#include "workspace_ops/merge/open_record/stage_targets.hpp"
#include "workspace_runtime/mutation_guard.hpp"
#include "workspace_runtime/open_gate.hpp"
#include "workspace_runtime/open_record.hpp"
#include "workspace_runtime/workspace_mutator_lock.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace mutation_guard_test {

namespace msg = qov_core::protocol::messages;
namespace fs = std::filesystem;
using namespace qov_core::workspace_ops::merge::runtime::mutation_guard;
using namespace qov_workspace_ops_test;
using qov_core::ErrorCode;
using qov_core::operation::workspace_mutator_lock::WorkspaceMutatorLock;
using qov_core::workspace_ops::merge::open_record::OpenRecordEnvelope;
using qov_core::workspace_ops::merge::open_record::OpenRecordForm;
namespace open_gate = qov_core::workspace_ops::merge::runtime::open_gate;
namespace records = qov_open_merge_test;

// Also the start of the longer message given when the workspace directory is named like a target
// token.
const std::string held = "workspace mutator lock is already held";
// Carries the id m-1, which is the default id of open_merge below, so a test that compares with
// this text must open its record under that id.
const std::string blocked =
    "merge 'm-1' is open; this command is blocked until it is recovered; use merge status, merge continue, or merge "
    "abort";
// Names no merge id, so it fits a legacy record under any id.
const std::string pre_014 =
    "this is a pre-0.14 merge; use qov 0.13.0 (the last release before 0.14) to continue or abort";

// Sets the directory the command was called from and names no workspace, so the root has to be
// found from the caller's path. A test that wants an explicit root fills in meta.workspace itself.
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
    // On success the value is dropped with the parameter, so a guard inside it gives up its lease
    // before the caller sees the outcome. Callers that need the lease held must keep the original
    // result instead.
    if (!result) return std::unexpected(std::move(result).error());
    return {};
}

// Every code a command passes, and whether it runs under an open version 1 record and under a
// legacy one.
struct KindVerdict {
    WorkspaceMutationKind kind;
    bool under_v1;
    bool under_legacy;
};
// The gate test walks only these rows, so a new kind is unchecked until it gets one. Stage is the
// one row whose two verdicts differ.
const std::vector<KindVerdict> kinds_in_use = {
    {WorkspaceMutationKind::remote_identity, true, true},
    {WorkspaceMutationKind::stage, true, false},
    {WorkspaceMutationKind::branch, false, false},
    {WorkspaceMutationKind::capture, false, false},
    {WorkspaceMutationKind::commit, false, false},
    {WorkspaceMutationKind::materialize, false, false},
    {WorkspaceMutationKind::pull, false, false},
    {WorkspaceMutationKind::push, false, false},
    {WorkspaceMutationKind::repository_structure, false, false},
    {WorkspaceMutationKind::snapshot, false, false},
    {WorkspaceMutationKind::stash, false, false},
    {WorkspaceMutationKind::tag, false, false},
    {WorkspaceMutationKind::merge, false, false},
};

TEST(OpenMergeGate, EveryKindAgainstEveryOpenRecord) {
    // Both envelopes differ only in their form, so a difference in verdict for the same kind comes
    // from the form alone.
    const auto v1 = OpenRecordEnvelope{"/ws", "m-1", OpenRecordForm::V1};
    const auto legacy = OpenRecordEnvelope{"/ws", "m-1", OpenRecordForm::Legacy};
    for (const auto& [kind, under_v1, under_legacy] : kinds_in_use) {
        SCOPED_TRACE(static_cast<int>(kind));
        // With no open record every kind in the table passes, also those refused below.
        EXPECT_TRUE(open_gate::enforce_open_merge_gate_for_envelope(std::nullopt, kind).has_value());
        const auto with_v1 = open_gate::enforce_open_merge_gate_for_envelope(v1, kind);
        EXPECT_EQ(with_v1.has_value(), under_v1);
        // error() may be read only when the result holds no value, so the kinds that pass skip
        // these checks.
        if (!with_v1) {
            EXPECT_EQ(with_v1.error().code, ErrorCode::OpenOperation);
            EXPECT_EQ(with_v1.error().message, blocked);
        }
        const auto with_legacy = open_gate::enforce_open_merge_gate_for_envelope(legacy, kind);
        EXPECT_EQ(with_legacy.has_value(), under_legacy);
        if (!with_legacy) {
            EXPECT_EQ(with_legacy.error().code, ErrorCode::OpenOperation);
            EXPECT_EQ(with_legacy.error().message, pre_014);
        }
    }
    // Codes no command passes keep the masks' verdicts, the kind taken modulo 32.
    EXPECT_TRUE(open_gate::enforce_open_merge_gate_for_envelope(v1, WorkspaceMutationKind{2}).has_value());
    // 33 modulo 32 is 1, and bit 1 is set in the version 1 mask but not in the legacy one. The
    // same code therefore passes here and is refused on the next line.
    EXPECT_TRUE(open_gate::enforce_open_merge_gate_for_envelope(v1, WorkspaceMutationKind{33}).has_value());
    EXPECT_FALSE(open_gate::enforce_open_merge_gate_for_envelope(legacy, WorkspaceMutationKind{33}).has_value());
}

TEST(OpenMergeGate, MasksAreTheirBitLists) {
    // Each listed bit is set in an unsigned 32-bit word, so a bit must lie between 0 and 31. For
    // example, {0, 2} gives 1 | 4 = 5.
    const auto mask_of = [](std::initializer_list<int> bits) {
        std::uint32_t mask = 0;
        for (const int bit : bits) mask |= std::uint32_t{1} << bit;
        return mask;
    };
    // The two lists differ only in bit 1, which agrees with the table above, where stage alone
    // passes under version 1 and not under legacy.
    EXPECT_EQ(open_gate::v1_open_mask, mask_of({0, 1, 2, 5, 7, 9, 10, 12, 18, 19, 21, 22, 24, 25, 26}));
    EXPECT_EQ(open_gate::legacy_open_mask, mask_of({0, 2, 5, 7, 9, 10, 12, 18, 19, 21, 22, 24, 25, 26}));

    // The refusal for starting a merge has its own wording: it offers the same three commands but
    // lacks the clause that this command is blocked until recovery.
    const auto start = open_gate::open_merge_start_error("m-1");
    EXPECT_EQ(start.code, ErrorCode::OpenOperation);
    EXPECT_EQ(start.message, "merge 'm-1' is open; use merge status, merge continue, or merge abort");
}

// The workspace mutator lock held by another process for as long as this lives.
class LockHeldElsewhere {
public:
    // Returns only after the child has reported on the lock, so a test can rely on the lease being
    // taken from the next statement on.
    explicit LockHeldElsewhere(const fs::path& root) {
        fs::create_directories(root / ".qov/locks");
        // Made before the fork: the child only makes system calls.
        const std::string lock_file = (root / ".qov/locks/workspace-mutator.lock").native();
        // The child sends one byte through ready once it has tried the lock. The release pipe
        // never carries a byte: closing its write end is the signal to let go.
        int ready[2];
        int release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only this end of each pipe stays open here, so that the parent's close is seen.
            ::close(ready[0]);
            ::close(release[1]);
            // Opened after the fork on purpose. A flock belongs to the open file description, so a
            // descriptor opened earlier would be shared, and the parent would hold the lock too.
            const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            // LOCK_NB makes a lock that is already taken come back as 'n' at once, where a
            // blocking call would leave the parent waiting on the ready pipe.
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            // Blocks until the parent closes its end, when read returns 0. The exit that follows
            // closes fd and so drops the lock, and _exit skips the exit handlers and buffered
            // output copied from the test process.
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Kept open for the life of the object, since closing it ends the child.
        release_ = release[1];
        // Starts as 'n' so that a child that dies before writing counts as a failure.
        char ok = 'n';
        // The parent's own copy of the write end is already closed, so a dead child makes this
        // read return 0 rather than hang.
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(ok, 'y') << "the child could not take the lock";
    }
    // The close must come before the wait, because the child exits only once it sees the pipe
    // closed; the other way round would deadlock. After waitpid the child is gone and its lock
    // with it.
    ~LockHeldElsewhere() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    // The child to reap in the destructor.
    pid_t pid_ = -1;
    // Write end of the release pipe, owned by this object.
    int release_ = -1;
};

// Each test gets its own workspace with one member at "a" and no merge record, and opens the
// records it needs itself.
class MutationGuard : public WorkspaceTest {
protected:
    void SetUp() override { root_ = workspace("guarded", {member("mem_a", "a")}); }

    // The file is named after the id, so a second call with another id leaves two open records
    // side by side, while the same id replaces the first.
    void open_merge(const std::string& id = "m-1") { records::write_record(root_, id + ".yaml", records::v1_text(id)); }
    void open_legacy_merge(const std::string& id = "m-1") {
        records::write_record(root_, id + ".yaml", records::legacy_text(id));
    }
    // Probes by really taking the lease. The temporary result ends with the statement, so a
    // successful probe gives the lease back and leaves it free for the next step.
    bool lease_is_free() const { return WorkspaceMutatorLock::acquire_in(services_, root_).has_value(); }

    // The three entries at the root, as one signature.
    std::vector<std::pair<std::string, std::function<qov_core::Result<void>(const qov_core::operation::OperationServices&,
                                                                            WorkspaceMutationKind, bool)>>>
    entries(const fs::path& root) const {
        // The root is captured by value, so the functions stay valid after this call returns.
        // Since only_error drops the value, a run that succeeds holds no lease afterwards.
        return {
            {"guarded",
             [root](const auto& services, WorkspaceMutationKind kind, bool dry_run) {
                 return only_error(guarded_workspace_root_for_request_in(services, "/", meta_at(root), kind, dry_run));
             }},
            {"for request",
             [root](const auto& services, WorkspaceMutationKind kind, bool dry_run) {
                 return only_error(
                     acquire_workspace_mutation_guard_for_request_in(services, "/", meta_at(root), kind, dry_run));
             }},
            {"at root",
             [root](const auto& services, WorkspaceMutationKind kind, bool dry_run) {
                 return only_error(acquire_workspace_mutation_guard_at_root(services, root, kind, dry_run));
             }},
        };
    }

    // Set anew for each test; a test that renames the directory must use the new path from then
    // on.
    fs::path root_;
    // Tests that watch file system calls copy this and replace fs in the copy, so that
    // lease_is_free keeps using the native services.
    qov_core::operation::OperationServices services_ =
        qov_core::operation::OperationServices::native();
};

TEST_F(MutationGuard, SecondGuardIsRefusedWhileTheFirstIsHeld) {
    {
        // The caller stands in the member directory, yet the root and the guard must both name the
        // workspace above it.
        auto first = guarded_workspace_root_for_request_in(services_, "/", meta_at(root_ / "a"),
                                                           WorkspaceMutationKind::repository_structure, false);
        // The streamed error() is evaluated only when the assertion fails, so it is never read
        // from a result that holds a value.
        ASSERT_TRUE(first.has_value()) << first.error().debug();
        EXPECT_EQ(first->root, root_);
        ASSERT_TRUE(first->guard.has_value());
        EXPECT_EQ(first->guard->root, root_);

        // Remote identity passes the gate under either form of open record, but the lease exempts
        // no kind, so it is refused here just like a commit.
        for (const auto kind : {WorkspaceMutationKind::commit, WorkspaceMutationKind::remote_identity}) {
            auto second = acquire_workspace_mutation_guard_for_request_in(services_, "/", meta_at(root_), kind, false);
            ASSERT_FALSE(second.has_value());
            EXPECT_EQ(second.error().code, ErrorCode::UnsupportedOperation);
            EXPECT_EQ(second.error().message, held);
            EXPECT_FALSE(second.error().member_id.has_value());
        }
        EXPECT_FALSE(lease_is_free());
    }
    // The end of the block destroyed the first result and the guard inside it, which is what
    // releases the lease.
    EXPECT_TRUE(lease_is_free());

    auto access = acquire_workspace_mutation_guard_for_request_in(services_, "/", meta_at(root_),
                                                                  WorkspaceMutationKind::commit, false);
    ASSERT_TRUE(access.has_value()) << access.error().debug();
    EXPECT_TRUE(access->is_mutating());
    EXPECT_EQ(access->root(), root_);
    ASSERT_NE(access->guard(), nullptr);
    // Moves the guard out of the access, so the lease now follows this variable, and only the
    // reset below frees it while access is still in scope.
    auto guard = std::move(*access).take_guard();
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(lease_is_free());
    guard.reset();
    EXPECT_TRUE(lease_is_free());
}

TEST_F(MutationGuard, OpenRecordsBlockEveryEntryAndReleaseTheLease) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "version 1");
        // Each pass starts without a merge directory, so the record written next is the only one.
        fs::remove_all(root_ / ".qov/merge");
        legacy ? open_legacy_merge() : open_merge();
        for (const auto& [name, run] : entries(root_)) {
            for (const bool dry_run : {false, true}) {
                SCOPED_TRACE(name + (dry_run ? " dry run" : ""));
                // Push is refused under both forms, so one kind serves both passes.
                auto refused = run(services_, WorkspaceMutationKind::push, dry_run);
                ASSERT_FALSE(refused.has_value());
                EXPECT_EQ(refused.error().code, ErrorCode::OpenOperation);
                EXPECT_EQ(refused.error().message, legacy ? pre_014 : blocked);
                // In a real run the lease is already taken when the gate refuses, so the refusal
                // must hand it back; otherwise the next entry would fail as busy instead of as
                // blocked.
                EXPECT_TRUE(lease_is_free());
            }
            // Remote identity runs, and holds the lease while it does.
            auto access = acquire_workspace_mutation_guard_at_root(services_, root_,
                                                                   WorkspaceMutationKind::remote_identity, false);
            ASSERT_TRUE(access.has_value()) << access.error().debug();
            EXPECT_FALSE(lease_is_free());
        }
    }

    // Two open records: no command can tell which merge it is in, remote identity included.
    open_merge("m-2");
    for (const auto& [name, run] : entries(root_)) {
        SCOPED_TRACE(name);
        // Remote identity passes with a single record of either form, so this refusal comes from
        // the number of records. The legacy m-1 left by the last pass stands beside the new
        // version 1 m-2.
        auto ambiguous = run(services_, WorkspaceMutationKind::remote_identity, false);
        ASSERT_FALSE(ambiguous.has_value());
        EXPECT_EQ(ambiguous.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(ambiguous.error().message,
                  "multiple merge records exist under '" + (root_ / ".qov/merge").native() + "'");
        EXPECT_TRUE(lease_is_free());
    }
}

// The lease comes before the record files: a busy workspace is refused as busy, whatever its
// records hold, and none of them is read.
TEST_F(MutationGuard, ABusyWorkspaceIsRefusedBeforeAnyRecordIsRead) {
    for (const std::string name : {"plain", "@all", "@root"}) {
        SCOPED_TRACE(name);
        // A workspace id cannot hold "@": the root is renamed after it is made.
        const fs::path root = dir(name == "plain" ? "busy" : name);
        // The temporary id ends in the length of the name: busy_5, busy_4 and busy_5 again. The
        // repeat does not collide, because the first busy_5 has been renamed by then.
        fs::rename(workspace("busy_" + std::to_string(name.size())), root);
        // Two files, neither a usable record, so a gate that looked at them first would answer
        // with something other than the busy error expected below.
        records::write_record(root, "m.yaml", "{ not a record");
        records::write_record(root, "n.yaml", "");
        LockHeldElsewhere holder(root);
        const auto faulty = qov_test::FaultyFileSystem::make();
        std::vector<std::string> merge_calls;
        // Notes the name of each file system call that touches a path under the merge directory,
        // directory listings included.
        faulty->on_call = [&](const qov_test::FileSystemCall& call) {
            for (const auto& place : call.places) {
                if (place.find(".qov/merge") != std::string::npos) merge_calls.push_back(std::string(call.name));
            }
        };
        auto services = services_;
        services.fs = faulty;
        const std::string expected =
            name == "plain" ? held
                            : held + "; workspace directory is " + root.native() +
                                  ". --root expects a directory path; to select repositories use --target " + name;
        for (const auto& [entry, run] : entries(root)) {
            SCOPED_TRACE(entry);
            auto busy = run(services, WorkspaceMutationKind::commit, false);
            ASSERT_FALSE(busy.has_value());
            EXPECT_EQ(busy.error().code, ErrorCode::UnsupportedOperation);
            EXPECT_EQ(busy.error().message, expected);
        }
        // Checked after all three entries have run, so it covers each of them.
        EXPECT_EQ(merge_calls, std::vector<std::string>{});
    }
}

// No entry takes the lease in a dry run: the gate alone, the lock files left as they were, also
// while another process holds the lease; an open record still refuses.
TEST_F(MutationGuard, DryRunsTakeNoLease) {
    const fs::path locks = root_ / ".qov/locks";
    const fs::path guard_file = root_ / ".git" / "qov-runtime-bootstrap-v1.lock";
    for (const auto& [name, run] : entries(root_)) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(run(services_, WorkspaceMutationKind::materialize, true).has_value());
        EXPECT_FALSE(fs::exists(locks));  // absent stays absent
        EXPECT_FALSE(fs::exists(guard_file));
    }
    // A dry run still reports the root, found from the member directory, but has no guard to hand
    // out.
    auto dry = guarded_workspace_root_for_request_in(services_, "/", meta_at(root_ / "a"),
                                                     WorkspaceMutationKind::materialize, true);
    ASSERT_TRUE(dry.has_value()) << dry.error().debug();
    EXPECT_EQ(dry->root, root_);
    EXPECT_FALSE(dry->guard.has_value());
    auto read_only = acquire_workspace_mutation_guard_for_request_in(services_, "/", meta_at(root_),
                                                                     WorkspaceMutationKind::capture, true);
    ASSERT_TRUE(read_only.has_value());
    EXPECT_FALSE(read_only->is_mutating());
    EXPECT_EQ(read_only->guard(), nullptr);
    EXPECT_EQ(read_only->root(), root_);
    // Taking the guard from a read-only access gives an empty optional, so callers must check it
    // before use.
    EXPECT_FALSE(std::move(*read_only).take_guard().has_value());

    // With no merge directory the gate is one listing, and nothing is read.
    const auto faulty = qov_test::FaultyFileSystem::make();
    auto services = services_;
    services.fs = faulty;
    // This entry is handed its root, so no search for the workspace adds calls to the list
    // compared below.
    ASSERT_TRUE(acquire_workspace_mutation_guard_at_root(services, root_, WorkspaceMutationKind::tag, true));
    EXPECT_EQ(faulty->call_names(), std::vector<std::string>{"read_directory"});

    {
        LockHeldElsewhere holder(root_);
        const auto before = fs::directory_iterator(locks)->path();
        for (const auto& [name, run] : entries(root_)) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(run(services_, WorkspaceMutationKind::branch, true).has_value());
            // The same kind as the dry run above, now refused because the other process holds the
            // lease.
            EXPECT_FALSE(run(services_, WorkspaceMutationKind::branch, false).has_value());
        }
        EXPECT_EQ(before, locks / "workspace-mutator.lock");
        // Opened while the lease is still held elsewhere. The dry runs below must report the open
        // merge and not the busy lock, which shows that they go straight to the gate.
        open_merge();
        for (const auto& [name, run] : entries(root_)) {
            SCOPED_TRACE(name);
            const auto refused = run(services_, WorkspaceMutationKind::tag, true);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().message, blocked);
        }
    }
}

TEST_F(MutationGuard, RootResolutionFailsBeforeAnyLock) {
    // The temporary directory around the workspaces is no workspace itself, so there is no root to
    // lock.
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

// A stage looks for an open merge before any manifest; an explicit root and every other kind go
// by the manifest.
TEST_F(MutationGuard, StageRootComesFromAnOpenRecord) {
    open_merge();
    fs::create_directories(root_ / "a/src");
    // Without the manifest only the open record marks this directory as a workspace, so the stage
    // and the commit below must come to different answers.
    fs::remove(root_ / "qov.conf/qov.yml");
    const auto& native = *qov_core::filesystem::native::NativeFileSystem::shared();

    EXPECT_EQ(resolve_guard_root_from_request(native, "/", meta_at(root_ / "a/src"), WorkspaceMutationKind::stage).value(),
              root_);
    const auto commit = resolve_guard_root_from_request(native, "/", meta_at(root_ / "a/src"), WorkspaceMutationKind::commit);
    ASSERT_FALSE(commit.has_value());
    EXPECT_EQ(commit.error().code, ErrorCode::WorkspaceNotFound);

    auto explicit_root = meta_at(root_ / "a/src");
    // This workspace has no open merge, while the caller still stands inside one that has. The
    // named root wins even for a stage.
    const fs::path other = workspace("other");
    explicit_root.workspace = msg::WorkspaceRef{other.native(), std::nullopt};
    EXPECT_EQ(resolve_guard_root_from_request(native, "/", explicit_root, WorkspaceMutationKind::stage).value(), other);

    // A nested workspace's manifest stops the search before the outer merge.
    const fs::path nested = dir("outer") / "inner";
    fs::create_directories(dir("outer"));
    fs::rename(workspace("inner"), nested);
    // The outer directory has a merge record but no manifest, so a search that went on past the
    // inner workspace would stop there.
    records::write_record(dir("outer"), "m-9.yaml", records::v1_text("m-9"));
    EXPECT_EQ(resolve_guard_root_from_request(native, "/", meta_at(nested), WorkspaceMutationKind::stage).value(), nested);
}

TEST_F(MutationGuard, StageLimiterAllowsOnlyConflictedParticipants) {
    using qov_core::workspace_ops::merge::model::lifecycle::ParticipantState;
    const auto& native = *qov_core::filesystem::native::NativeFileSystem::shared();
    using Targets = std::vector<std::optional<std::string>>;
    // An empty optional stands for the workspace root, a string for a repository path.
    const auto limit = [&](const Targets& targets) {
        return open_gate::enforce_open_merge_stage_targets(native, root_, targets);
    };
    const std::string outside =
        "merge 'mrg_01' is open; add may target only its conflicted participants; use merge status to inspect the "
        "allowed repositories";
    // A failed ASSERT leaves only this lambda, so the calls after it in the test still run.
    const auto expect_outside = [&](const Targets& targets) {
        const auto refused = limit(targets);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::OpenOperation);
        EXPECT_EQ(refused.error().message, outside);
    };

    EXPECT_TRUE(limit({std::nullopt, "a"}).has_value());  // nothing open

    // mem_app (apps/web) conflicted; the root not a participant.
    const auto record = records::write_record(root_, "mrg_01.yaml", records::v1_text("mrg_01", "awaiting_resolution"));
    EXPECT_TRUE(limit({}).has_value());
    EXPECT_TRUE(limit({"apps/web"}).has_value());
    // A participant named twice is accepted; targets need not be unique.
    EXPECT_TRUE(limit({"apps/web", "apps/web"}).has_value());
    expect_outside({std::nullopt});
    expect_outside({"apps/other"});
    // One target outside the set refuses the whole list, even next to an allowed one.
    expect_outside({"apps/web", std::nullopt});
    // Paths are compared whole: the parent directory of apps/web does not count as the
    // participant.
    expect_outside({"apps"});

    // No conflicted participant: only an empty list passes.
    records::write_record(root_, "mrg_01.yaml", records::v1_text("mrg_01", "executing"));
    EXPECT_TRUE(limit({}).has_value());
    expect_outside({"apps/web"});

    // A conflicted root participant lets the root through.
    auto with_root = qov_test::merge_fixture::valid_record("awaiting_resolution");
    // Borrowed from a fixture that has a root participant, then reshaped into a conflict: no
    // resulting commit, the source commit as expected merge head, and one conflicted path.
    auto root_participant = qov_test::merge_fixture::valid_record("executing_with_root").participants.at("@root");
    root_participant.state = ParticipantState::Conflicted;
    root_participant.resulting_commit.reset();
    root_participant.expected_merge_head = root_participant.source_commit;
    root_participant.conflict_paths = {"qov.conf/qov.yml"};
    with_root.participants.emplace("@root", root_participant);
    // The root is added to the selected targets as well as to the participants, so the two lists
    // agree.
    with_root.selected_targets.push_back("@root");
    records::write_record(root_, "mrg_01.yaml", records::record_text(with_root));
    const auto both = limit({std::nullopt, "apps/web"});
    EXPECT_TRUE(both.has_value()) << both.error().debug();
    // Being allowed the root does not widen the rest: libs/core is still refused.
    expect_outside({std::nullopt, "libs/core"});

    // A legacy record is refused, whatever the targets.
    fs::remove(record);
    open_legacy_merge();
    // The empty list passed under both version 1 records above, so the refusal here depends on the
    // form alone.
    const auto legacy = limit({});
    ASSERT_FALSE(legacy.has_value());
    EXPECT_EQ(legacy.error().message, pre_014);
}

}  // namespace mutation_guard_test
