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

}  // namespace
}  // namespace qov_fs_test
