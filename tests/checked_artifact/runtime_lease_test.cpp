/*
 * Takes workspace leases on real Git repositories in temporary directories and checks what ends up
 * locked, what is left on disk and how each refusal is worded. A lease first locks a guard file in
 * the Git directory, then creates or opens .qov/locks and locks the mutator file there, checks
 * that nothing was swapped meanwhile, and lets the guard go. acquire answers on two levels: an
 * error for a refusal, and an empty optional when another holder has a lock. Most tests use the
 * native filesystem; the race and lock-failure tests pass in a hooked one that interferes at a
 * chosen step.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "lease_fixture.hpp"
#include "support/child_process.hpp"

namespace qov_lease_test {
namespace {

using qov_test::git_ok;
using qov_test::write_file;

TEST_F(LeaseTest, FirstLeaseCreatesTheRuntimeTreeAndBothLockFilesEmpty) {
    // Neither file may exist beforehand, or the checks below would not show that the lease created
    // them.
    ASSERT_FALSE(exists_no_follow(ws_ / ".qov"));
    ASSERT_FALSE(exists_no_follow(guard_path()));

    auto lease = acquire(ws_);
    ASSERT_TRUE(lease) << lease.error().display();
    // Both levels have to be checked before `**lease`: a busy workspace is a successful result
    // with nothing in it.
    ASSERT_TRUE(lease->has_value());

    EXPECT_TRUE(fsys::is_directory(fsys::symlink_status(ws_ / ".qov" / "locks")));
    for (const fsys::path& file : {guard_path(), mutator_path()}) {
        EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(file))) << file;
        EXPECT_EQ(fsys::file_size(file), 0u) << file;
    }
    const Lease& held = **lease;
    EXPECT_EQ(held.root, fsys::canonical(ws_));
    EXPECT_EQ(held.git_dir, fsys::canonical(ws_ / ".git"));
    EXPECT_EQ(held.lock_path, mutator_path());
    // The lease keeps open directories, not just paths. Comparing inodes shows that the handles
    // refer to the directories now found at those paths.
    EXPECT_EQ(held.root_directory.identity.inode, inode_of(ws_));
    EXPECT_EQ(held.locks_directory.identity.inode, inode_of(ws_ / ".qov" / "locks"));

    // The guard is let go before the lease is returned; the mutator lock is held.
    EXPECT_TRUE(lockable_elsewhere(guard_path()));
    EXPECT_FALSE(lockable_elsewhere(mutator_path()));
}

TEST_F(LeaseTest, TheLockPathKeepsTheCallersSpellingOfTheRoot) {
    // The link is a parent of the root, not its last component. Such a link is followed, while a
    // root that is itself a link is refused in the table of refusals below.
    fsys::create_directory_symlink(tmp_.path(), dir("alias"));
    const fsys::path spelled = dir("alias") / "ws";

    auto lease = acquire(spelled);
    ASSERT_TRUE(lease) << lease.error().display();
    ASSERT_TRUE(lease->has_value());
    EXPECT_EQ((*lease)->lock_path, spelled / ".qov" / "locks" / "workspace-mutator.lock");
    EXPECT_EQ((*lease)->root, fsys::canonical(ws_));
}

TEST_F(LeaseTest, ASecondLeaseInThisProcessIsRefusedAtOnceUntilTheFirstIsDropped) {
    auto first = acquire(ws_);
    ASSERT_TRUE(first && first->has_value());
    // Kept to show later that the third lease locks the same file. If a lock file were deleted and
    // made again, two holders could each lock a different inode under one name.
    const ino_t lock_inode = inode_of(mutator_path());

    // Another backend and another set of handles in the same process: still busy.
    auto second = acquire(ws_);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_FALSE(second->has_value());
    // A busy answer does not keep the guard.
    EXPECT_TRUE(lockable_elsewhere(guard_path()));

    // Dropping the lease releases the lock but leaves both files in place, ready for the next one.
    first->reset();
    EXPECT_TRUE(exists_no_follow(mutator_path()));
    EXPECT_TRUE(exists_no_follow(guard_path()));

    auto third = acquire(ws_);
    ASSERT_TRUE(third) << third.error().display();
    ASSERT_TRUE(third->has_value());
    EXPECT_EQ(inode_of(mutator_path()), lock_inode);  // the lock file is reused, never recreated
}

TEST_F(LeaseTest, AnotherProcessIsRefusedWhileTheLeaseIsHeld) {
    // The child reports its result as text, so a real error shows up as "error: ..." in the
    // comparison and cannot pass for a busy answer.
    const auto attempt_in_child = [this] {
        return qov_test::run_in_child([this]() -> std::vector<std::string> {
            auto lease = acquire(ws_);
            if (!lease) return {"error: " + lease.error().display()};
            return {lease->has_value() ? "acquired" : "busy"};
        });
    };

    auto held = acquire(ws_);
    ASSERT_TRUE(held && held->has_value());
    EXPECT_EQ(attempt_in_child(), std::vector<std::string>{"busy"});

    held->reset();
    // The same attempt succeeds once the parent has dropped its lease, so the earlier "busy" came
    // from the lock and not from the child's surroundings.
    EXPECT_EQ(attempt_in_child(), std::vector<std::string>{"acquired"});
    EXPECT_TRUE(exists_no_follow(mutator_path()));
}

TEST_F(LeaseTest, ABusyGuardGivesNoLeaseAndCreatesNothingBelowTheRoot) {
    // The guard is made by hand, since no lease has run yet and the test needs a file to lock.
    write_file(guard_path(), "");
    const int fd = ::open(guard_path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An flock belongs to the open file description, so this descriptor conflicts with the one the
    // lease opens even though both are in one process. An fcntl record lock would not conflict
    // with its own process.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    auto busy = acquire(ws_);
    ASSERT_TRUE(busy) << busy.error().display();
    EXPECT_FALSE(busy->has_value());
    // The missing .qov shows the order of steps: the guard is locked before anything is created in
    // the workspace, so a process that finds it busy leaves no trace there.
    EXPECT_FALSE(exists_no_follow(ws_ / ".qov"));

    ::close(fd);
    // Closing the only descriptor released the flock, and the guard file left behind is no
    // obstacle.
    auto lease = acquire(ws_);
    ASSERT_TRUE(lease) << lease.error().display();
    EXPECT_TRUE(lease->has_value());
}

TEST_F(LeaseTest, ALinkedWorktreeKeepsItsGuardInItsOwnGitDirectory) {
    const fsys::path linked = dir("linked");
    // In a linked worktree .git is a file pointing to .git/worktrees/linked of the main
    // repository. The guard goes there, so the two worktrees do not share one, while the mutator
    // lock stays under the worktree's own .qov.
    git_ok(ws_, {"worktree", "add", "-q", linked.string()});

    auto lease = acquire(linked);
    ASSERT_TRUE(lease) << lease.error().display();
    ASSERT_TRUE(lease->has_value());
    const fsys::path own_git_dir = fsys::canonical(ws_ / ".git" / "worktrees" / "linked");
    EXPECT_EQ((*lease)->git_dir, own_git_dir);
    EXPECT_TRUE(fsys::is_regular_file(own_git_dir / "qov-runtime-bootstrap-v1.lock"));
    EXPECT_TRUE(fsys::is_regular_file(linked / ".qov" / "locks" / "workspace-mutator.lock"));
    EXPECT_FALSE(exists_no_follow(guard_path()));
}

struct Refusal {
    const char* name;
    // Arranges the case below the test directory and gives the root to lease.
    std::function<fsys::path(const fsys::path& ws, const fsys::path& tmp)> arrange;
    ErrorCode code;
    std::string message;  // "{root}" stands for the canonical root given
    // Whether a regular guard file exists after the attempt. It is true for refusals below .qov,
    // which come after the guard is taken, and false for refusals of the root or of the guard
    // itself.
    bool guard_created;
};

TEST_F(LeaseTest, RefusalsNameTheStepOrTheRejectedObject) {
    // The system's own wording is built in, so the expected texts follow the platform instead of a
    // fixed message or number.
    const std::string eloop = fmt::format("{} (os error {})", std::strerror(ELOOP), ELOOP);
    const std::string enoent = fmt::format("{} (os error {})", std::strerror(ENOENT), ENOENT);
    const std::vector<Refusal> cases{
        {".qov is a regular file",
         [](const fsys::path& ws, const fsys::path&) {
             write_file(ws / ".qov", "");
             return ws;
         },
         ErrorCode::IoError,
         "workspace runtime bootstrap rejected workspace runtime directory: expected a no-follow directory", true},
        {".qov is a symbolic link to a directory",
         [](const fsys::path& ws, const fsys::path& tmp) {
             fsys::create_directories(tmp / "elsewhere");
             // The target is a real directory and would do if the link were followed. The check on
             // "elsewhere/locks" in the loop makes sure that nothing was created through it.
             fsys::create_directory_symlink(tmp / "elsewhere", ws / ".qov");
             return ws;
         },
         ErrorCode::IoError,
         "workspace runtime bootstrap rejected workspace runtime directory: expected a no-follow directory", true},
        {".qov/locks is a regular file",
         [](const fsys::path& ws, const fsys::path&) {
             fsys::create_directories(ws / ".qov");
             write_file(ws / ".qov" / "locks", "");
             return ws;
         },
         ErrorCode::IoError,
         "workspace runtime bootstrap rejected workspace locks directory: expected a no-follow directory", true},
        {"the mutator lock file is a directory",
         [](const fsys::path& ws, const fsys::path&) {
             fsys::create_directories(ws / ".qov" / "locks" / "workspace-mutator.lock");
             return ws;
         },
         ErrorCode::IoError,
         "workspace runtime bootstrap rejected workspace mutator lease: expected a no-follow regular file", true},
        {"the mutator lock file is a symbolic link",
         [](const fsys::path& ws, const fsys::path& tmp) {
             fsys::create_directories(ws / ".qov" / "locks");
             fsys::create_directories(tmp / "elsewhere");
             // The target does not exist, so an open that followed the link while creating would
             // make target.lock. A no-follow open fails with ELOOP instead, which is why this case
             // reports a failed step and not a rejected object.
             fsys::create_symlink(tmp / "elsewhere" / "target.lock", ws / ".qov" / "locks" / "workspace-mutator.lock");
             return ws;
         },
         ErrorCode::IoError, "workspace runtime bootstrap observe runtime file: " + eloop, true},
        {"the bootstrap guard is a directory",
         [](const fsys::path& ws, const fsys::path&) {
             fsys::create_directories(ws / ".git" / "qov-runtime-bootstrap-v1.lock");
             return ws;
         },
         ErrorCode::IoError,
         "workspace runtime bootstrap rejected runtime bootstrap guard: expected a no-follow regular file", false},
        {"the root is a symbolic link to the worktree",
         [](const fsys::path& ws, const fsys::path& tmp) {
             fsys::create_directory_symlink(ws, tmp / "link");
             return tmp / "link";
         },
         ErrorCode::IoError, "workspace runtime bootstrap rejected workspace root: expected a no-follow directory",
         false},
        {"the root is a regular file", [](const fsys::path& ws, const fsys::path&) { return ws / "README"; },
         ErrorCode::IoError, "workspace runtime bootstrap rejected workspace root: expected a no-follow directory",
         false},
        {"the root is missing", [](const fsys::path&, const fsys::path& tmp) { return tmp / "missing"; },
         ErrorCode::IoError, "workspace runtime bootstrap observe ambient runtime directory: " + enoent, false},
        {"a subdirectory of the worktree",
         [](const fsys::path& ws, const fsys::path&) {
             // The repository has to be found at the root itself. Searching upwards would find the
             // parent worktree and lease the wrong directory.
             fsys::create_directories(ws / "sub");
             return ws / "sub";
         },
         ErrorCode::IoError,
         "workspace runtime bootstrap open workspace Git repository: GitCommandFailed: "
         "could not find repository at '{root}'",
         false},
        {"the Git directory of the worktree", [](const fsys::path& ws, const fsys::path&) { return ws / ".git"; },
         ErrorCode::IoError, "workspace runtime bootstrap rejected workspace root: path is not the Git worktree root",
         false},
        {"a bare repository",
         [](const fsys::path&, const fsys::path& tmp) {
             git_ok(tmp, {"init", "-q", "--bare", "bare.git"});
             return tmp / "bare.git";
         },
         ErrorCode::IoError,
         "workspace runtime bootstrap rejected workspace root: bare Git repositories are not workspaces", false},
    };

    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        qov_test::TempDir tmp;
        const fsys::path ws = tmp / "ws";
        fsys::create_directories(ws);
        git_ok(ws, {"init", "-q", "-b", "main"});
        // README also serves the case that gives a regular file as the root.
        qov_test::commit_file(ws, "README", "hello\n", "initial");
        const fsys::path root = c.arrange(ws, tmp.path());

        auto lease = acquire(root);
        ASSERT_FALSE(lease) << "a lease was granted";
        EXPECT_EQ(lease.error().code, c.code);
        std::error_code ignored;
        // The root may be missing, which plain canonical would report as an error; the weak form
        // resolves as much of the path as exists. The error code overload keeps a failure from
        // throwing.
        const fsys::path canonical_root = fsys::weakly_canonical(root, ignored);
        // The texts are chosen at run time, hence fmt::runtime. Those without "{root}" come out
        // unchanged, but a literal brace in a new case would have to be doubled.
        EXPECT_EQ(lease.error().message, fmt::format(fmt::runtime(c.message), fmt::arg("root", canonical_root.string())));

        const fsys::path guard = ws / ".git" / "qov-runtime-bootstrap-v1.lock";
        // symlink_status does not follow links, so a link or a directory at the guard's path does
        // not count as a created guard.
        EXPECT_EQ(fsys::is_regular_file(fsys::symlink_status(guard)), c.guard_created);
        EXPECT_FALSE(exists_no_follow(tmp / "bare.git" / "qov-runtime-bootstrap-v1.lock"));
        // No mutator lock file is ever made by a refused attempt, nor anything behind a link.
        EXPECT_FALSE(fsys::is_regular_file(fsys::symlink_status(ws / ".qov" / "locks" / "workspace-mutator.lock")));
        EXPECT_FALSE(exists_no_follow(tmp / "elsewhere" / "locks"));
        EXPECT_FALSE(exists_no_follow(tmp / "elsewhere" / "target.lock"));
        EXPECT_FALSE(exists_no_follow(ws / "sub" / ".qov"));
    }
}

// Replaces the named entry of an open directory by a new empty file, as another process could.
void replace_entry_with_new_file(const FsDirectory& dir, std::string_view name) {
    // O_EXCL ensures a new inode. The rename then swaps it in atomically, so the name is never
    // absent and the handle opened before still refers to the old file.
    const int fd = ::openat(dir.descriptor(), "replacement.tmp", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    // A string_view need not end in a null byte, so the name is copied into a string for the C
    // call.
    ASSERT_EQ(::renameat(dir.descriptor(), "replacement.tmp", dir.descriptor(), std::string(name).c_str()), 0)
        << std::strerror(errno);
}

void replace_path_with_new_directory(const fsys::path& path) {
    // The old directory is moved aside, not deleted. While it exists its inode number cannot be
    // given to the new one, which could otherwise look unchanged.
    fsys::rename(path, fsys::path(path).concat(".old"));
    fsys::create_directory(path);
}

// Tells whether the open file is what the path names now. Device and inode are compared together,
// since inode numbers are unique only within one filesystem. lstat keeps a link from matching by
// way of its target, and a missing path gives false.
bool is_file_at(const FsFile& file, const fsys::path& path) {
    auto identity = file.file_system()->file_identity(file);
    struct stat st{};
    return identity && ::lstat(path.c_str(), &st) == 0 && identity->inode == st.st_ino &&
           identity->device == static_cast<std::uint64_t>(st.st_dev);
}

struct Race {
    const char* name;
    // Installs the one-shot interference on the filesystem the lease is taken through.
    std::function<void(HookedFileSystem& fs, const fsys::path& ws)> install;
    std::string message;
};

TEST_F(LeaseTest, ObjectsReplacedWhileTheLeaseIsTakenAreDetected) {
    // Shared by the hooks of all cases and cleared before each one. It makes the interference
    // happen once, and lets the test confirm that it happened at all.
    const auto once = std::make_shared<bool>(false);
    const auto after_open_of = [once](std::string name) {
        return [once, name](HookedFileSystem& fs, const fsys::path&) {
            fs.after_lock_file_open = [once, name](const FsDirectory& dir, std::string_view opened) {
                // The name is compared first, so opening the other lock file does not use up the
                // single shot.
                if (opened != name || std::exchange(*once, true)) return;
                replace_entry_with_new_file(dir, opened);
            };
        };
    };
    const auto after_lock_of = [once](std::string relative, std::function<void(const fsys::path&)> act) {
        return [once, relative, act](HookedFileSystem& fs, const fsys::path& ws) {
            fs.after_lock = [once, relative, act, ws](const FsFile& file) {
                // This hook is given an open file without a name, so the file is recognised by its
                // identity. That has to happen before `act` runs, because afterwards the path may
                // name something else.
                if (!is_file_at(file, ws / relative) || std::exchange(*once, true)) return;
                act(ws);
            };
        };
    };
    const auto replace_file = [](std::string relative) {
        return [relative](const fsys::path& ws) {
            const fsys::path path = ws / relative;
            // The new file is written beside the old one, so both exist at once and cannot share
            // an inode, and is then renamed over it.
            write_file(fsys::path(path).concat(".new"), "");
            fsys::rename(fsys::path(path).concat(".new"), path);
        };
    };
    const std::string mutator = ".qov/locks/workspace-mutator.lock";
    const std::string guard = ".git/qov-runtime-bootstrap-v1.lock";

    // The message names the outermost object that was replaced. Swapping .qov also takes the locks
    // directory off its path, and swapping the root takes everything with it, yet the refusals
    // name .qov and the root.
    const std::vector<Race> cases{
        {"mutator lock file replaced between open and check", after_open_of("workspace-mutator.lock"),
         "workspace runtime bootstrap rejected workspace mutator lease: file changed while opening or locking"},
        {"guard replaced between open and check", after_open_of("qov-runtime-bootstrap-v1.lock"),
         "workspace runtime bootstrap rejected runtime bootstrap guard: file changed while opening or locking"},
        {"mutator lock file replaced after it was locked", after_lock_of(mutator, replace_file(mutator)),
         "workspace runtime bootstrap rejected workspace mutator lease: file changed while opening or locking"},
        {"guard replaced after it was locked", after_lock_of(guard, replace_file(guard)),
         "workspace runtime bootstrap rejected runtime bootstrap guard: file changed while opening or locking"},
        {".qov/locks replaced after the mutator lock was taken",
         after_lock_of(mutator, [](const fsys::path& ws) { replace_path_with_new_directory(ws / ".qov" / "locks"); }),
         "workspace runtime bootstrap rejected workspace locks directory: directory identity changed"},
        {".qov replaced after the mutator lock was taken",
         after_lock_of(mutator, [](const fsys::path& ws) { replace_path_with_new_directory(ws / ".qov"); }),
         "workspace runtime bootstrap rejected workspace runtime directory: directory identity changed"},
        {"the root replaced after the mutator lock was taken",
         after_lock_of(mutator,
                       [](const fsys::path& ws) {
                           fsys::rename(ws, fsys::path(ws).concat(".old"));
                           fsys::create_directory(ws);
                       }),
         "workspace runtime bootstrap rejected workspace root: directory identity changed"},
    };

    for (const Race& c : cases) {
        SCOPED_TRACE(c.name);
        *once = false;
        qov_test::TempDir tmp;
        const fsys::path ws = tmp / "ws";
        fsys::create_directories(ws);
        git_ok(ws, {"init", "-q", "-b", "main"});
        // A lease taken and dropped before, so that both lock files already exist.
        ASSERT_TRUE(acquire(ws).value().has_value());

        // The hooks are set up after the first lease has come and gone through the native
        // services, so that lease cannot set them off.
        const auto hooked = HookedFileSystem::make();
        c.install(*hooked, ws);
        auto lease = acquire(ws, services_with(hooked));
        EXPECT_TRUE(*once) << "the interference did not happen";
        ASSERT_FALSE(lease) << "a lease was granted";
        EXPECT_EQ(lease.error().code, ErrorCode::IoError);
        EXPECT_EQ(lease.error().message, c.message);

        // Everything locked by the failed attempt was let go.
        for (const std::string& lock : {guard, mutator}) {
            // Replacing a directory leaves the lock path empty in some cases, and then there is
            // nothing to test there.
            if (exists_no_follow(ws / lock)) {
                EXPECT_TRUE(lockable_elsewhere(ws / lock)) << lock;
            }
        }
    }
}

TEST_F(LeaseTest, AFilesystemWithoutAdvisoryLocksIsUnsupported) {
    struct Case {
        int error_number;
        ErrorCode code;
        std::string message;
    };
    const auto text = [](int e) { return fmt::format("{} (os error {})", std::strerror(e), e); };
    // Both are failures of the lock call, but only EOPNOTSUPP means that the filesystem has no
    // such locks. It gets its own code and the bare system text; ENOLCK stays an I/O error that
    // names the step.
    const std::vector<Case> cases{
        {EOPNOTSUPP, ErrorCode::UnsupportedOperation, text(EOPNOTSUPP)},
        {ENOLCK, ErrorCode::IoError, "workspace runtime bootstrap acquire runtime advisory lock: " + text(ENOLCK)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto hooked = HookedFileSystem::make();
        // The filled outer optional takes the place of the real lock call. The result inside it
        // would hold a guard or, for a busy lock, nothing; here it holds the error. Capturing `c`
        // by reference is fine because the hook does not outlive the iteration.
        hooked->lock_answer = [&c](const FsFile&) -> std::optional<IoResult<std::optional<FsLockGuard>>> {
            return IoResult<std::optional<FsLockGuard>>(std::unexpected(IoError::from_errno(c.error_number)));
        };
        auto lease = acquire(ws_, services_with(hooked));
        ASSERT_FALSE(lease);
        EXPECT_EQ(lease.error().code, c.code);
        EXPECT_EQ(lease.error().message, c.message);
    }
}

}  // namespace
}  // namespace qov_lease_test
