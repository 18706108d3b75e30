/*
 * Takes file locks through separately opened descriptors, first within one process and then across
 * a fork, and checks who is refused and when the lock becomes free. A lock is represented by a
 * guard: resetting the guard, or the end of the process that holds it, releases the lock. The
 * cross-process cases pass the child's outcome back through its exit status, as a failed
 * expectation in the child would not reach the parent's results.
 */
#include <sys/wait.h>
#include <unistd.h>

#include "native_fixture.hpp"

namespace qov_fs_test {
namespace {

using LocksTest = NativeFsTest;

TEST_F(LocksTest, ASecondDescriptorOfALockedFileIsRefusedUntilTheGuardGoes) {
    write_text("mutator.lock", "");
    const FsDirectory dir = root();
    auto first = fs_->open_lock_file_at(dir, "mutator.lock");
    auto second = fs_->open_lock_file_at(dir, "mutator.lock");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);

    auto guard = fs_->try_lock_file(*first);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->has_value());

    // Being refused is not an error: the call succeeds and the optional inside is empty. Hence the
    // two checks, the outer for the call and the inner for the lock.
    auto refused = fs_->try_lock_file(*second);
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_FALSE(refused->has_value());

    guard->reset();
    auto taken = fs_->try_lock_file(*second);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->has_value());
}

TEST_F(LocksTest, TheGuardKeepsTheDescriptorAndItsLockAfterTheFileHandleIsGone) {
    write_text("held.lock", "");
    const FsDirectory dir = root();
    std::optional<FsLockGuard> guard;
    {
        // The file handle ends with this block while the guard outside lives on, so the refusal
        // below can come from nothing but the guard.
        auto file = fs_->open_lock_file_at(dir, "held.lock");
        ASSERT_TRUE(file);
        guard = std::move(fs_->try_lock_file(*file).value());
        ASSERT_TRUE(guard);
    }
    auto other = fs_->open_lock_file_at(dir, "held.lock");
    ASSERT_TRUE(other);
    EXPECT_FALSE(fs_->try_lock_file(*other).value().has_value());
    guard.reset();
    EXPECT_TRUE(fs_->try_lock_file(*other).value().has_value());
}

TEST_F(LocksTest, AnotherProcessIsRefusedWhileTheLockIsHeld) {
    write_text("shared.lock", "");
    auto file = fs_->open_lock_file_at(root(), "shared.lock");
    ASSERT_TRUE(file);
    auto guard = fs_->try_lock_file(*file).value();
    ASSERT_TRUE(guard);

    // Exit codes: 0 lock taken, 1 refused, 3 open failed, 4 lock call failed; -1 means the child
    // did not exit normally. _exit skips destructors, so the child does not remove the temporary
    // directory that the parent still uses.
    auto child_attempt = [this]() -> int {
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto mine = fs_->open_lock_file_at(root(), "shared.lock");
            if (!mine) ::_exit(3);
            auto lock = fs_->try_lock_file(*mine);
            if (!lock) ::_exit(4);
            ::_exit(lock->has_value() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(child_attempt(), 1);  // refused
    guard.reset();
    EXPECT_EQ(child_attempt(), 0);  // taken
}

// The probe answers a holder in another process and none once it is gone, and never takes the lock
// from under a holder or keeps one itself: the holder's lock still refuses, and once it is gone
// the lock is free to take.
TEST_F(LocksTest, TheHolderProbeSeesAnotherProcessesLockWithoutTakingOrKeepingIt) {
    write_text("probe.lock", "");
    // ready carries a byte from the child once it holds the lock; release carries one back when it
    // may exit.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto mine = fs_->open_lock_file_at(root(), "probe.lock");
        if (!mine) ::_exit(3);
        auto lock = fs_->try_lock_file(*mine);
        if (!lock || !lock->has_value()) ::_exit(4);
        char byte = 1;
        // The read blocks, which keeps the lock held while the parent makes its checks.
        if (::write(ready[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) != 1) ::_exit(5);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    auto probe = fs_->open_file_at(root(), "probe.lock");
    ASSERT_TRUE(probe);
    EXPECT_EQ(fs_->lock_held_elsewhere(*probe), true);
    auto other = fs_->open_lock_file_at(root(), "probe.lock");
    ASSERT_TRUE(other);
    EXPECT_FALSE(fs_->try_lock_file(*other).value().has_value());

    ASSERT_EQ(::write(release[1], &byte, 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child has to be reaped first, because its lock goes when the process ends. Probing
    // earlier would race with its exit.
    EXPECT_EQ(fs_->lock_held_elsewhere(*probe), false);
    EXPECT_TRUE(fs_->try_lock_file(*other).value().has_value());
    for (const int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace qov_fs_test
