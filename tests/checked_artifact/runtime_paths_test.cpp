/*
 * Exercises the steps a lease is built from, one at a time: finding the root and its Git
 * directory, checking that the two still belong together, opening or creating entries below a kept
 * directory, and turning failures into model errors. A directory is retained as an open handle
 * with its identity; children are reached by name through that handle, and revalidation looks the
 * path or name up again and compares identities. Entries that are links or of the wrong type are
 * rejected, not followed. Hooked and counting services stand in where a test needs a race or has
 * to know how often a repository was opened.
 */
#include <cerrno>
#include <cstring>
#include <thread>
#include <functional>
#include <chrono>

#include <fmt/format.h>

#include "filesystem/native/native_file_system.hpp"
#include "counting_openings.hpp"
#include "lease_fixture.hpp"

namespace qov_lease_test {
namespace {

using native::NativeFileSystem;
using qov_test::git_ok;
using qov_test::write_file;
using Error = rpaths::RuntimeBootstrapError;

// Handed to the calls below and expected back in their rejections, which shows that the caller's
// name for the object reaches the error.
constexpr std::string_view subject = "test subject";

class RuntimePaths : public LeaseTest {
protected:
    // ASSERT macros work only in functions that return void, so a failure is recorded with EXPECT
    // for its message, and value() then stops the test by throwing.
    rpaths::RetainedDirectory retain(const fsys::path& path) {
        auto retained = rpaths::retain_ambient_directory_in(*NativeFileSystem::shared(), path, subject);
        EXPECT_TRUE(retained) << runtime::runtime_error(retained.error()).message;
        return std::move(retained).value();
    }
};

TEST_F(RuntimePaths, ResolveGivesTheCanonicalRootAndGitDirectory) {
    fsys::create_directory_symlink(tmp_.path(), dir("alias"));
    auto paths = rpaths::resolve_workspace_paths_in(native_services(), dir("alias") / "ws");
    ASSERT_TRUE(paths) << runtime::runtime_error(paths.error()).message;
    EXPECT_EQ(paths->root, fsys::canonical(ws_));
    EXPECT_EQ(paths->git_dir, fsys::canonical(ws_ / ".git"));
}

TEST_F(RuntimePaths, TheRepositoryBindingIsCheckedAgainstBothPaths) {
    const fsys::path root = fsys::canonical(ws_);
    const fsys::path git_dir = fsys::canonical(ws_ / ".git");
    const fsys::path other = repo_with_commit("other");
    EXPECT_TRUE(rpaths::revalidate_workspace_repository_in(native_services(), root, git_dir));

    // Both paths are valid in themselves; only their pairing is wrong. That is a rejection, while
    // a root with no repository, below, is a failed step.
    auto moved = rpaths::revalidate_workspace_repository_in(native_services(), root, fsys::canonical(other / ".git"));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), Error::rejected("workspace Git relationship", "worktree or Git-directory binding changed"));

    auto gone = rpaths::revalidate_workspace_repository_in(native_services(), tmp_.path() / "missing", git_dir);
    ASSERT_FALSE(gone);
    const auto* io = std::get_if<Error::Io>(&gone.error().value);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->step, "reopen workspace Git repository");
    // The rest of the text comes from the Git layer, so only its prefix is fixed here.
    EXPECT_TRUE(io->source.text().starts_with("GitCommandFailed: ")) << io->source.text();
}

// With a lease's witness the repository is opened again only when something it was found through
// changed (a commit changes none of it), and then the answer is the one a fresh opening gives,
// also for a configuration rewritten by hand to the same size and modification time.
TEST_F(RuntimePaths, TheBindingIsOpenedAgainOnlyWhenWhatItWasFoundThroughChanged) {
    const fsys::path other = fsys::canonical(repo_with_commit("other"));
    const auto same_size_bare = [](const fsys::path& ws) {
        const fsys::path config = ws / ".git/config";
        // Taken before the rewrite and put back after it, so that neither size nor modification
        // time gives the change away.
        const auto modified = fsys::last_write_time(config);
        std::string text = qov_test::read_file(config);
        const std::size_t at = text.find("bare = false");
        ASSERT_NE(at, std::string::npos) << text;
        // "bare = false" has 12 characters, and so does "bare = true " with its trailing space,
        // which Git ignores. The file keeps its size while its meaning changes.
        text.replace(at, 12, "bare = true ");
        write_file(config, text);
        fsys::last_write_time(config, modified);
    };
    const struct {
        const char* name;
        std::function<void(const fsys::path& ws)> change;
    } cases[] = {
        {"a working tree named in the configuration",
         [&](const fsys::path& ws) { git_ok(ws, {"config", "core.worktree", other.native()}); }},
        {"the configuration rewritten to the same size and time", same_size_bare},
        {"the Git directory swapped for a file naming another one",
         [&](const fsys::path& ws) {
             // .git becomes a file that sends Git to the other repository. The root still opens,
             // but with a different Git directory from the one it was bound to.
             fsys::rename(ws / ".git", ws.parent_path() / (ws.filename().native() + ".moved"));
             write_file(ws / ".git", "gitdir: " + (other / ".git").native() + "\n");
         }},
        {"HEAD removed", [](const fsys::path& ws) { fsys::remove(ws / ".git/HEAD"); }},
    };
    std::vector<fsys::path> workspaces;
    // All workspaces are made before the pause below, so its cost is paid once and not for each
    // case.
    for (const auto& c : cases) workspaces.push_back(fsys::canonical(repo_with_commit(std::string("ws-") + c.name)));
    // The files a fixture just wrote are too recent for their stat data to vouch for them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const fsys::path& root = workspaces[i];
        const fsys::path git_dir = root / ".git";
        const auto counting = std::make_shared<qov_checked_test::CountingOpenings>(OperationServices::native().git);
        OperationServices services = native_services();
        services.git = counting;
        // Starts empty and is filled by the first check through the pointer. A new one for each
        // case keeps what one workspace taught it out of the next.
        const rpaths::RepositoryBindingWitness witness;
        ASSERT_TRUE(rpaths::revalidate_workspace_repository_in(services, root, git_dir, &witness));
        qov_test::commit_file(root, "later.txt", "later\n", "later");
        ASSERT_TRUE(rpaths::revalidate_workspace_repository_in(services, root, git_dir, &witness));
        // Two checks but one opening: the first filled the witness, and the second was answered
        // from it although a commit was made in between.
        EXPECT_EQ(counting->openings, 1);

        cases[i].change(root);
        const auto seen = rpaths::revalidate_workspace_repository_in(services, root, git_dir, &witness);
        EXPECT_EQ(counting->openings, 2);
        // Asked without a witness and through the uncounted services, this gives the reference
        // answer. A check with a witness may save work but must not report a different error.
        const auto fresh = rpaths::revalidate_workspace_repository_in(native_services(), root, git_dir);
        ASSERT_FALSE(fresh);
        ASSERT_FALSE(seen);
        EXPECT_EQ(seen.error(), fresh.error());
    }
}

TEST_F(RuntimePaths, EnsureChildDirectoryCreatesOrOpensButNeverFollowsALink) {
    const fsys::path base = dir("base");
    fsys::create_directories(base / "existing");
    fsys::create_directories(dir("elsewhere"));
    write_file(base / "file", "");
    fsys::create_directory_symlink(dir("elsewhere"), base / "link");
    const rpaths::RetainedDirectory parent = retain(base);

    auto created = rpaths::ensure_child_directory(parent, "fresh", subject);
    ASSERT_TRUE(created);
    EXPECT_TRUE(fsys::is_directory(base / "fresh"));
    // The handle returned has to be the directory now at that name, not merely some directory that
    // could be opened.
    EXPECT_EQ(created->identity.inode, inode_of(base / "fresh"));

    auto existing = rpaths::ensure_child_directory(parent, "existing", subject);
    ASSERT_TRUE(existing);
    EXPECT_EQ(existing->identity.inode, inode_of(base / "existing"));

    // The link leads to a real directory, yet it gets the same refusal as a plain file, because
    // the entry itself is judged and not its target.
    for (const char* name : {"file", "link"}) {
        SCOPED_TRACE(name);
        auto refused = rpaths::ensure_child_directory(parent, name, subject);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error::rejected(subject, "expected a no-follow directory"));
    }
    EXPECT_TRUE(fsys::is_empty(dir("elsewhere")));
}

TEST_F(RuntimePaths, OpenOrCreateFileMakesOrReusesARegularFile) {
    const fsys::path base = dir("base");
    fsys::create_directories(base / "a-directory");
    const rpaths::RetainedDirectory parent = retain(base);

    auto created = rpaths::open_or_create_file(parent, "made.lock", subject);
    ASSERT_TRUE(created);
    EXPECT_TRUE(fsys::is_regular_file(base / "made.lock"));
    EXPECT_EQ(fsys::file_size(base / "made.lock"), 0u);
    const ino_t inode = inode_of(base / "made.lock");

    auto reopened = rpaths::open_or_create_file(parent, "made.lock", subject);
    ASSERT_TRUE(reopened);
    // The same inode shows that the second call opened the existing file. Replacing it would leave
    // earlier holders locking a file that no longer has the name.
    EXPECT_EQ(reopened->file_system()->file_identity(*reopened)->inode, inode);

    auto refused = rpaths::open_or_create_file(parent, "a-directory", subject);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::rejected(subject, "expected a no-follow regular file"));
}

TEST_F(RuntimePaths, AFileCreatedByAnotherProcessFirstIsOpenedOnTheNextRound) {
    const fsys::path base = dir("base");
    fsys::create_directories(base);
    const auto hooked = HookedFileSystem::make();
    int creations = 0;
    // Runs when the first look has found no file and creation is about to start. Returning nullopt
    // lets the real creation go on, which then finds the name taken.
    hooked->before_create = [&](const FsDirectory&, std::string_view name) -> std::optional<IoResult<FsFile>> {
        ++creations;
        write_file(base / std::string(name), "");  // the other process wins the race
        return std::nullopt;
    };
    // The directory is retained through the hooked filesystem, so that creations below it pass the
    // hook.
    auto parent = rpaths::retain_ambient_directory_in(*hooked, base, subject);
    ASSERT_TRUE(parent);

    auto file = rpaths::open_or_create_file(*parent, "raced.lock", subject);
    ASSERT_TRUE(file) << runtime::runtime_error(file.error()).message;
    // One creation only: the second round found the other process's file and opened it.
    EXPECT_EQ(creations, 1);
    EXPECT_EQ(file->file_system()->file_identity(*file)->inode, inode_of(base / "raced.lock"));
}

TEST_F(RuntimePaths, CreationRacesGiveUpAfterSixteenAttempts) {
    const fsys::path base = dir("base");
    fsys::create_directories(base);
    // Both answers can come from a lost race: the name appeared before it could be created, or
    // something vanished during the attempt. So both are tried again, up to the limit.
    for (const IoErrorKind kind : {IoErrorKind::AlreadyExists, IoErrorKind::NotFound}) {
        const int error_number = kind == IoErrorKind::AlreadyExists ? EEXIST : ENOENT;
        SCOPED_TRACE(error_number);
        const auto hooked = HookedFileSystem::make();
        int creations = 0;
        // Every creation loses to a process that creates (or removes) the name in between.
        hooked->before_create = [&](const FsDirectory&, std::string_view) -> std::optional<IoResult<FsFile>> {
            ++creations;
            // The error replaces the real creation, so the name never comes into being and each
            // round arrives at creation again.
            return IoResult<FsFile>(std::unexpected(IoError::from_errno(error_number)));
        };
        auto parent = rpaths::retain_ambient_directory_in(*hooked, base, subject);
        ASSERT_TRUE(parent);

        auto file = rpaths::open_or_create_file(*parent, "never.lock", subject);
        ASSERT_FALSE(file);
        // When the attempts run out, the caller gets the underlying error with the step's name,
        // not a special one for giving up. The count of 16 shows that the loop ends.
        EXPECT_EQ(file.error(), Error::io("open or create runtime file no-follow", IoError::from_errno(error_number)));
        EXPECT_EQ(creations, 16);
    }
}

TEST_F(RuntimePaths, ARetainedDirectoryNoticesWhatReplacedItsPath) {
    struct Case {
        const char* name;
        std::function<void(const fsys::path& path)> replace;
        Error expected;
    };
    const std::vector<Case> cases{
        {"another directory",
         [](const fsys::path& path) {
             fsys::rename(path, fsys::path(path).concat(".old"));
             fsys::create_directory(path);
         },
         Error::rejected(subject, "directory identity changed")},
        {"a symbolic link to the retained directory",
         [](const fsys::path& path) {
             // The link leads back to the very directory that was retained, so following it would
             // find a matching identity. It is refused for being a link.
             fsys::rename(path, fsys::path(path).concat(".old"));
             fsys::create_directory_symlink(fsys::path(path).concat(".old"), path);
         },
         Error::rejected(subject, "expected a no-follow directory")},
        {"nothing", [](const fsys::path& path) { fsys::rename(path, fsys::path(path).concat(".old")); },
         Error::io("observe ambient runtime directory", IoError::from_errno(ENOENT))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qov_test::TempDir tmp;
        const fsys::path path = tmp / "kept";
        fsys::create_directories(path / "child");
        const rpaths::RetainedDirectory retained = retain(path);
        const rpaths::RetainedDirectory child = rpaths::open_child_directory(retained, "child", subject).value();
        // Both checks have to pass before the change, or the failure afterwards would prove
        // nothing.
        EXPECT_TRUE(rpaths::revalidate_ambient_directory(path, retained, subject));
        EXPECT_TRUE(rpaths::revalidate_child_directory(retained, "child", child.identity, subject));

        c.replace(path);
        // The retained handle still refers to the directory that was moved to ".old". The path is
        // looked up afresh, and that is how the replacement shows.
        auto ambient = rpaths::revalidate_ambient_directory(path, retained, subject);
        ASSERT_FALSE(ambient);
        EXPECT_EQ(ambient.error(), c.expected);
    }
}

TEST_F(RuntimePaths, ARetainedChildNoticesItsReplacement) {
    const fsys::path base = dir("base");
    fsys::create_directories(base / "child");
    const rpaths::RetainedDirectory parent = retain(base);
    const rpaths::RetainedDirectory child = rpaths::open_child_directory(parent, "child", subject).value();

    // Moved aside and not removed, so that its inode stays in use and the new directory cannot be
    // given the same number.
    fsys::rename(base / "child", base / "child.old");
    fsys::create_directory(base / "child");
    auto replaced = rpaths::revalidate_child_directory(parent, "child", child.identity, subject);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), Error::rejected(subject, "directory identity changed"));

    // Now an entry of the wrong type stands at the name. Its identity differs as well, but the
    // answer is about the type, so that is checked first.
    fsys::remove(base / "child");
    write_file(base / "child", "");
    auto file = rpaths::revalidate_child_directory(parent, "child", child.identity, subject);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), Error::rejected(subject, "expected a no-follow directory"));
}

TEST(RuntimeError, EachCaseBecomesItsModelError) {
    const std::string enoent = fmt::format("{} (os error {})", std::strerror(ENOENT), ENOENT);
    // A failed step becomes prefix, step and source text, and a rejection becomes prefix,
    // "rejected", subject and reason; both are I/O errors. An unsupported lock keeps its text as
    // given, without a prefix, under a code of its own. The lease tests expect these same forms.
    const std::vector<std::pair<Error, ModelError>> cases{
        {Error::io("observe runtime file", IoError::from_errno(ENOENT)),
         ModelError(ErrorCode::IoError, "workspace runtime bootstrap observe runtime file: " + enoent)},
        {Error::io("open workspace Git repository",
                   IoError::with_message(IoErrorKind::Other, "GitCommandFailed: no repository")),
         ModelError(ErrorCode::IoError,
                    "workspace runtime bootstrap open workspace Git repository: GitCommandFailed: no repository")},
        {Error::rejected("workspace root", "path is not the Git worktree root"),
         ModelError(ErrorCode::IoError,
                    "workspace runtime bootstrap rejected workspace root: path is not the Git worktree root")},
        {Error::lock_unsupported("Operation not supported (os error 95)"),
         ModelError(ErrorCode::UnsupportedOperation, "Operation not supported (os error 95)")},
    };
    for (const auto& [error, expected] : cases) EXPECT_EQ(runtime::runtime_error(error), expected);
}

}  // namespace
}  // namespace qov_lease_test
