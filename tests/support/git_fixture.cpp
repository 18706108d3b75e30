/*
 * Sets up one private Git environment per process and builds real repositories by running the
 * `git` program. isolate_git_environment does the setup once; test_home, GitTest and the
 * configuration guard go through it, but free helpers such as init_repo and commit_file do not, so
 * their caller must have isolated first. A failed git command is recorded as a gtest failure and
 * does not throw, so later steps still run, on an empty or partial result.
 */
#include "support/git_fixture.hpp"

#include <git2.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "git/git_command.hpp"

namespace qov_test {

namespace {

std::filesystem::path make_temp_dir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in place, so the pattern must
    // be a writable string and holds the real name afterwards.
    std::string pattern = (std::filesystem::path(base && *base ? base : "/tmp") / prefix).string() + "XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "cannot create a temporary directory";
        return {};
    }
    // Canonical, so that paths reported by Git compare equal to ours.
    return std::filesystem::canonical(pattern);
}

std::filesystem::path home_dir;

void remove_home() {
    std::error_code ignored;
    // The error_code overload matters here: an exception leaving an exit handler would terminate
    // the process.
    std::filesystem::remove_all(home_dir, ignored);
}

}  // namespace

void isolate_git_environment() {
    static std::once_flag once;
    std::call_once(once, [] {
        home_dir = make_temp_dir("qov-test-home-");
        // Exit handlers and static destructors run in reverse order of registration, so a handler
        // registered while tests run still finds `home_dir` alive.
        std::atexit(remove_home);
        std::filesystem::create_directories(home_dir / ".config");
        std::filesystem::create_directories(home_dir / "system");
        // No fixture index may carry the untracked cache or a split index: the program's own index
        // reader refuses both.
        write_file(home_dir / ".gitconfig", "[core]\n\tuntrackedCache = false\n\tsplitIndex = false\n");
        ::setenv("HOME", home_dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_dir / ".config").c_str(), 1);
        ::setenv("GIT_CONFIG_GLOBAL", (home_dir / ".gitconfig").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_AUTHOR_NAME", "Qov Test", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "test@qov.invalid", 1);
        ::setenv("GIT_COMMITTER_NAME", "Qov Test", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "test@qov.invalid", 1);
        ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
        // Git sets some of these for the hooks it runs, so tests started from a hook would
        // otherwise work on the outer repository in spite of "-C".
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                                 "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE",
                                 "GIT_CEILING_DIRECTORIES"}) {
            ::unsetenv(name);
        }
        // libgit2 reads its configuration through its own search paths, not these variables.
        git_libgit2_init();
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home_dir.c_str());
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, (home_dir / ".config").c_str());
        // Both machine-wide levels point at a directory left empty, the counterpart of
        // GIT_CONFIG_NOSYSTEM for libgit2.
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, (home_dir / "system").c_str());
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_PROGRAMDATA, (home_dir / "system").c_str());
        // libgit2 takes the home directory (where ssh's known_hosts is found) from HOME when it is
        // first initialised, which a test may have done before any fixture isolated the environment.
        git_libgit2_opts(GIT_OPT_SET_HOMEDIR, home_dir.c_str());
    });
}

// Isolates first, so it also works before any fixture has run.
const std::filesystem::path& test_home() {
    isolate_git_environment();
    return home_dir;
}

// Passes the exit code on unjudged, which suits commands expected to fail. Only a git that cannot
// be run fails the test, and exit_code then keeps its default of -1, which matches neither success
// nor a merge conflict.
GitRun run_git_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> full{"-C", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    auto output = qov_core::git::run_git(full);
    if (!output) {
        ADD_FAILURE() << "cannot run git: " << output.error();
        return {};
    }
    return GitRun{output->exit_code, std::move(output->standard_output), std::move(output->standard_error)};
}

// ADD_FAILURE does not leave the function, so after a failure the caller still gets whatever was
// printed. All trailing new lines go: "a\n\n" gives "a".
std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    GitRun run = run_git_in(dir, args);
    if (run.exit_code != 0) {
        std::string joined;
        for (const auto& a : args) joined += " " + a;
        ADD_FAILURE() << "git" << joined << " failed in " << dir << ": " << run.err;
    }
    while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened gives "" just as an empty one does, without failing the test.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void init_repo(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    git_ok(dir, {"init", "-q", "-b", "main"});
}

// The content must differ from what HEAD holds: Git refuses an empty commit, git_ok reports that,
// and the id returned is the old HEAD. Anything else already staged goes into the commit too.
std::string commit_file(const std::filesystem::path& repo, const std::string& relative, std::string_view content,
                        const std::string& message) {
    write_file(repo / relative, content);
    git_ok(repo, {"add", "--", relative});
    git_ok(repo, {"commit", "-q", "-m", message});
    return rev_parse(repo, "HEAD");
}

// An annotated tag gives the id of the tag object; add "^{commit}" to the revision to get the
// commit.
std::string rev_parse(const std::filesystem::path& repo, const std::string& revision) {
    return git_ok(repo, {"rev-parse", "--verify", "-q", revision});
}

// The order makes the fork: "theirs" branches off after the base commit, and main moves on only
// once it is checked out again. All three versions differ in the same single line, so Git cannot
// merge them by itself. Works once per repository, since "checkout -b" fails when the branch
// exists.
ConflictSetup make_conflict(const std::filesystem::path& repo, const std::string& path) {
    ConflictSetup setup;
    setup.path = path;
    setup.base = commit_file(repo, path, "base\n", "conflict base");
    git_ok(repo, {"checkout", "-q", "-b", "theirs"});
    setup.theirs = commit_file(repo, path, "theirs\n", "their change");
    git_ok(repo, {"checkout", "-q", "main"});
    setup.ours = commit_file(repo, path, "ours\n", "our change");
    return setup;
}

void start_conflicted_merge(const std::filesystem::path& repo) {
    const GitRun run = run_git_in(repo, {"merge", "--no-edit", "-q", "theirs"});
    // Git exits with 1 when a merge stops at conflicts; 0 would mean that it merged cleanly.
    if (run.exit_code != 1) ADD_FAILURE() << "git merge did not stop at conflicts: " << run.out << run.err;
}

GlobalGitConfigGuard::GlobalGitConfigGuard() : saved_(read_file(test_home() / ".gitconfig")) {}

// Rewrites the whole file, so settings a test added disappear as well.
GlobalGitConfigGuard::~GlobalGitConfigGuard() { write_file(test_home() / ".gitconfig", saved_); }

// Use a different name for each repository in a test: a second call with the same one finds README
// unchanged and its commit fails.
std::filesystem::path GitTest::repo_with_commit(const std::string& name) {
    const std::filesystem::path repo = dir(name);
    init_repo(repo);
    commit_file(repo, "README", "hello\n", "initial");
    return repo;
}

}  // namespace qov_test
