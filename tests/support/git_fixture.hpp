#pragma once

// Real repositories for tests: a private HOME and Git configuration for the whole test
// process, a fixed author and committer, temporary directories, and helpers that run the real
// `git` program.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace qov_test {

// Points HOME, GIT_CONFIG_GLOBAL and libgit2's configuration search paths at a private
// directory, sets GIT_CONFIG_NOSYSTEM, gives commits a fixed identity and clears the variables
// that would redirect Git to another repository. Idempotent; call it before any use of Git.
void isolate_git_environment();

// The private home directory of this test process.
const std::filesystem::path& test_home();


struct GitRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the real `git` with "-C dir" before the arguments.
GitRun run_git_in(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The same, failing the test when git does not succeed; gives standard output without its
// trailing new line.
std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The non-empty lines of a text, such as a command's output, in order.
std::vector<std::string> lines_of(const std::string& text);

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// `git init -b main` at the path.
void init_repo(const std::filesystem::path& dir);

// Writes the file, stages it and commits it with the message; gives the new HEAD id.
std::string commit_file(const std::filesystem::path& repo, const std::string& relative, std::string_view content,
                        const std::string& message);

// The id a revision names, through `git rev-parse`.
std::string rev_parse(const std::filesystem::path& repo, const std::string& revision);

// Two lines of history that change one file differently from their common base: "main" (checked
// out) and "theirs", each one commit ahead of the base.
struct ConflictSetup {
    std::string base;    // the common base commit
    std::string ours;    // main's head
    std::string theirs;  // the head of the branch "theirs"
    std::string path;    // the file both sides change
};

// Makes the conflicting histories in a repository that has at least one commit on "main".
ConflictSetup make_conflict(const std::filesystem::path& repo, const std::string& path = "conflict.txt");

// Runs the real `git merge` of "theirs" into "main", leaving the native conflicted merge.
void start_conflicted_merge(const std::filesystem::path& repo);

// Puts the private global Git configuration back as it was when the guard was made.
class GlobalGitConfigGuard {
public:
    GlobalGitConfigGuard();
    ~GlobalGitConfigGuard();
    GlobalGitConfigGuard(const GlobalGitConfigGuard&) = delete;
    GlobalGitConfigGuard& operator=(const GlobalGitConfigGuard&) = delete;

private:
    std::string saved_;
};

// Base fixture: the isolated environment and one temporary directory per test.
class GitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { isolate_git_environment(); }

    std::filesystem::path dir(const std::string& name) const { return tmp_.path() / name; }

    // A repository on "main" with one commit of "README" ("hello\n").
    std::filesystem::path repo_with_commit(const std::string& name = "repo");

    TempDir tmp_;
};

}  // namespace qov_test
