/*
 * Runs history readers against real repositories in temporary directories and checks the events
 * they yield. A history without pathspecs walks revisions through libgit2, while one with
 * pathspecs starts a git child and reads commit ids from its output. The tests for the child put a
 * logging shell script named git first on PATH, so they can inspect its arguments and make it fail
 * in chosen ways. Failures are expected as a degradation event at the end of the stream, after the
 * entries already read. PATH is shared by the whole process, so guards must live as long as the
 * walk they affect.
 */
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git/libgit2_init.hpp"
#include "git/repository_support.hpp"
#include "operation/commit_log/history.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::operation::commit_log;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;
using qov_test::write_file;
using ::testing::ElementsAre;

const CommitLogTarget target_a{"mem_a", "libs/a", qov_core::artifact::ArtifactSourceKind::Git};

git_oid oid(const std::string& hex) {
    git_oid id;
    EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0);
    return id;
}

// Each call asks for a new reader and drains it until next returns nothing, so one history can be
// read again after its filters change.
std::vector<CommitLogEvent> read_all(const RepositoryHistory& history) {
    std::vector<CommitLogEvent> events;
    auto messages = history.messages();
    while (auto event = messages.next()) events.push_back(std::move(*event));
    return events;
}

// Degradations are left out, so comparing the size of the result with the number of events tells
// how many degradations there were.
std::vector<std::string> ids(const std::vector<CommitLogEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (const auto* entry = std::get_if<CommitLogEntry>(&e)) out.push_back(entry->commit_id);
    }
    return out;
}

// Puts a directory first on PATH for one test and restores PATH afterwards.
class PathGuard {
public:
    // With only set, the old directories are left out altogether and programs outside first cannot
    // be found by name.
    explicit PathGuard(const std::filesystem::path& first, bool only = false) {
        saved_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        const std::string value = only ? first.string() : first.string() + ":" + saved_;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~PathGuard() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

class CommitLogHistory : public qov_test::GitTest {
protected:
    // libgit2 must be initialised before open_repo is used, and a failure here stops the test
    // before its body runs.
    void SetUp() override { ASSERT_TRUE(qov_core::git::ensure_libgit2_initialized().has_value()); }

    // The pathspecs decide which walk is used: left empty, the history is read by revision walk.
    // Filters start out at their defaults, and tests set them on the returned object before
    // reading. The open result is dereferenced unchecked, so repo must be an existing repository.
    RepositoryHistory open_history(const std::filesystem::path& repo, std::vector<std::string> start,
                                   std::vector<std::string> hidden = {}, std::vector<std::string> pathspecs = {}) {
        RepositoryHistory::Open open{*qov_core::git::open_repo(repo), {}, {}};
        for (const auto& s : start) open.start.push_back(oid(s));
        for (const auto& h : hidden) open.hidden.push_back(oid(h));
        return RepositoryHistory{{}, target_a, std::move(pathspecs), std::move(open)};
    }

    // A `git` first on the search path that appends its arguments, the two variables and its
    // standard input to a log, then runs `tail` (the real git by default) with the same arguments.
    PathGuard fake_git(const std::string& tail = "exec \"$REAL_GIT\" \"$@\"") {
        const auto bin = dir("fake-bin");
        std::filesystem::create_directories(bin);
        // Doubled braces are fmt escapes for the shell's own braces. The cat reads until end of
        // input, so the script would hang if the child's standard input were left open. The noise
        // line goes to standard error to show that such output does not mix with the ids. As $$ is
        // the shell's process id and exec keeps it, the logged id stays that of the child the
        // reader started.
        const std::string script = fmt::format(
            "#!/bin/sh\n"
            "REAL_GIT={}\n"
            "{{ echo \"run $$\"; for a in \"$@\"; do echo \"arg $a\"; done;"
            " echo \"env GIT_OPTIONAL_LOCKS=$GIT_OPTIONAL_LOCKS GIT_NO_LAZY_FETCH=$GIT_NO_LAZY_FETCH\";"
            " echo \"stdin [$(cat)]\"; }} >> {}\n"
            "echo noise >&2\n"
            "{}\n",
            real_git(), (bin / "log").string(), tail);
        write_file(bin / "git", script);
        ::chmod((bin / "git").c_str(), 0755);
        // The guard comes last, after real_git has searched the unchanged PATH; otherwise the
        // script could find itself and call itself without end. It is returned as a temporary
        // built directly in the caller's variable, so no copy is destroyed early and PATH stays
        // changed.
        return PathGuard(bin);
    }

    static std::string real_git() {
        const auto found = qov_core::git::run_program("sh", {"-c", "command -v git"});
        EXPECT_TRUE(found.has_value());
        // The shell prints the path with a newline, which has to go before the path is placed in
        // the script.
        std::string path = found->standard_output;
        while (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    }

    // Splits the log at newlines. Stepping past end relies on each line being terminated, as echo
    // does.
    std::vector<std::string> fake_log() {
        std::vector<std::string> lines;
        std::string text = qov_test::read_file(dir("fake-bin") / "log");
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }
};

TEST_F(CommitLogHistory, RevisionWalkYieldsEntriesNewestFirstWithRawFields) {
    const auto repo = dir("repo");
    qov_test::init_repo(repo);
    const std::string first = commit_file(repo, "a", "1", "first");
    const std::string second = commit_file(repo, "b", "2", "second\n\nbody line");
    // The author is given apart from the committer, with a two-byte UTF-8 letter in the name.
    // Nothing is staged, hence the flag for an empty commit.
    git_ok(repo, {"commit", "-q", "--allow-empty", "--author=R\xc3\xa9mi <r@example.com>", "-m", "third"});
    const std::string third = rev_parse(repo, "HEAD");

    const auto events = read_all(open_history(repo, {third}));
    EXPECT_THAT(ids(events), ElementsAre(third, second, first));
    const auto& top = std::get<CommitLogEntry>(events[0]);
    EXPECT_EQ(top.target, target_a);
    EXPECT_THAT(top.parents, ElementsAre(second));
    EXPECT_EQ(top.author.name, "R\xc3\xa9mi");  // raw bytes, not decoded
    // Git ends the message with a newline, and the reader must keep it.
    EXPECT_EQ(top.message, "third\n");
    EXPECT_EQ(std::get<CommitLogEntry>(events[1]).message, "second\n\nbody line\n");
    EXPECT_TRUE(std::get<CommitLogEntry>(events[2]).parents.empty());
    const std::string committer_time = git_ok(repo, {"log", "-1", "--format=%ct", third});
    EXPECT_EQ(top.committer.time, std::stoll(committer_time));

    // Hiding a commit removes it and its ancestors, so with the first one hidden two of the three
    // remain.
    EXPECT_THAT(ids(read_all(open_history(repo, {third}, {first}))), ElementsAre(third, second));
}

TEST_F(CommitLogHistory, FirstParentAndFiltersShapeTheRevisionWalk) {
    const auto repo = dir("repo");
    qov_test::init_repo(repo);
    const std::string base = commit_file(repo, "a", "1", "base");
    git_ok(repo, {"checkout", "-q", "-b", "side"});
    const std::string side = commit_file(repo, "s", "1", "side");
    git_ok(repo, {"checkout", "-q", "main"});
    const std::string ours = commit_file(repo, "o", "1", "ours");
    git_ok(repo, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
    const std::string merge = rev_parse(repo, "HEAD");

    auto history = open_history(repo, {merge});
    history.filters.first_parent = true;
    // The merge was made on main, so its first parent is "ours"; the commit on the side branch is
    // reached through the second parent alone and drops out.
    EXPECT_THAT(ids(read_all(history)), ElementsAre(merge, ours, base));

    history.filters.first_parent = false;
    history.filters.exclude_merges = true;
    // The merge is refused as an entry but still walked through, or none of its ancestors would
    // appear. The commits on the two branches have no fixed order between them, so the order is
    // not checked.
    const auto events = read_all(history);
    EXPECT_EQ(events.size(), 3u);
    EXPECT_THAT(ids(events), ::testing::UnorderedElementsAre(ours, side, base));
}

TEST_F(CommitLogHistory, DegradedHistoryYieldsExactlyItsDegradation) {
    RepositoryHistory history;
    history.target = target_a;
    // Filters apply to commits alone, so the degradation must come through despite this bound.
    history.filters.since = INT64_MAX;  // would refuse every commit
    const CommitLogDegradation degraded{target_a, "repository HEAD is unborn", std::string("HEAD"),
                                        DegradationReason::UnbornHead};
    history.source = degraded;
    const auto events = read_all(history);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<CommitLogDegradation>(events[0]), degraded);
}

TEST_F(CommitLogHistory, UnreadableCommitEndsTheWalkWithOneDegradation) {
    const auto repo = dir("repo");
    qov_test::init_repo(repo);
    std::vector<std::string> commits;
    for (int i = 0; i < 6; ++i) commits.push_back(commit_file(repo, "a", std::to_string(i), "commit " + std::to_string(i)));
    const std::string lost = commits[2];
    // A fresh commit is a loose object, stored under a directory named by the first two hex digits
    // of its id with the other 38 as the file name. Removing that file breaks the chain between
    // commits 3 and 1.
    std::filesystem::remove(repo / ".git/objects" / lost.substr(0, 2) / lost.substr(2));

    const auto events = read_all(open_history(repo, {commits[5]}));
    // How many commits come out before the failure is not fixed, since the walk may look ahead.
    // The test asks for at least the newest one, followed by a single degradation.
    ASSERT_GE(events.size(), 2u);
    const auto read = ids(events);
    EXPECT_EQ(read.size(), events.size() - 1);
    EXPECT_THAT(read, ::testing::Not(::testing::Contains(lost)));
    EXPECT_EQ(read.front(), commits[5]);
    const auto& failure = std::get<CommitLogDegradation>(events.back());
    EXPECT_EQ(failure.reason, DegradationReason::GitFailure);
    EXPECT_EQ(failure.revision, std::nullopt);
    // The gap may be met while the walk follows parents or when the commit itself is loaded, so
    // either message will do.
    EXPECT_THAT(failure.message, ::testing::AnyOf(::testing::StartsWith("history walk failed: "),
                                                  ::testing::StartsWith("could not read commit " + lost + ": ")));
}

// A repository where "a" changes in three of five commits, on main.
struct PathRepo {
    std::string base, c1, c2, c3, c4, c5;
};

// The commits form one line, oldest first. Those touching "a" are c1, c3 and c4; base, c2 and c5
// change "other", so a walk limited to "a" must skip them even when it starts at c5.
PathRepo make_path_repo(const std::filesystem::path& repo) {
    qov_test::init_repo(repo);
    PathRepo r;
    r.base = commit_file(repo, "other", "0", "base");
    r.c1 = commit_file(repo, "a", "1", "a one");
    r.c2 = commit_file(repo, "other", "1", "other");
    r.c3 = commit_file(repo, "a", "2", "a two");
    r.c4 = commit_file(repo, "a", "3", "a three");
    r.c5 = commit_file(repo, "other", "2", "other again");
    return r;
}

TEST_F(CommitLogHistory, PathWalkRunsOneChildPerHistoryWithTheGivenArgvAndEnvironment) {
    const auto repo = dir("repo");
    const PathRepo r = make_path_repo(repo);
    auto guard = fake_git();

    auto history = open_history(repo, {r.c5}, {r.base}, {"a"});
    EXPECT_THAT(ids(read_all(history)), ElementsAre(r.c4, r.c3, r.c1));

    const auto log = fake_log();
    // The directory handed to the child has its symbolic links resolved and ends in a slash, so
    // the expected text is built the same way.
    const std::string git_dir = (std::filesystem::canonical(repo) / ".git/").string();
    // An exact match on the whole log also proves that one child ran for three commits. Hidden ids
    // carry a leading ^, and the pathspecs follow -- so that they cannot be taken for revisions or
    // options.
    EXPECT_THAT(log, ElementsAre(::testing::StartsWith("run "), "arg --git-dir", "arg " + git_dir, "arg rev-list",
                                 "arg " + r.c5, "arg ^" + r.base, "arg --", "arg a",
                                 "env GIT_OPTIONAL_LOCKS=0 GIT_NO_LAZY_FETCH=1", "stdin []"));
}

TEST_F(CommitLogHistory, PathWalkPassesFirstParentAndEveryStartAndHiddenIdInOrder) {
    const auto repo = dir("repo");
    const PathRepo r = make_path_repo(repo);
    git_ok(repo, {"branch", "old", r.c3});
    auto guard = fake_git();

    auto history = open_history(repo, {r.c5, r.c3}, {r.base, r.c1}, {"a", ":!b"});
    history.filters.first_parent = true;
    // The message filter is applied to the entries by the reader: the arguments checked below hold
    // no trace of it. It accepts "a two" and "a three", which are c3 and c4.
    history.filters.message = *filter::compile("--grep", std::string("two|three"));
    // Every commit has the same time, so the order among them is Git's choice.
    EXPECT_THAT(ids(read_all(history)), ::testing::UnorderedElementsAre(r.c4, r.c3));

    const auto log = fake_log();
    ASSERT_GE(log.size(), 11u);
    // The first three lines are the run line, --git-dir and its value, so the subcommand is at
    // index 3.
    EXPECT_THAT(std::vector<std::string>(log.begin() + 3, log.begin() + 11),
                ElementsAre("arg rev-list", "arg --first-parent", "arg " + r.c5, "arg " + r.c3, "arg ^" + r.base,
                            "arg ^" + r.c1, "arg --", "arg a"));
    EXPECT_EQ(log[11], "arg :!b");
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("run "); }), 1);
}

TEST_F(CommitLogHistory, ReaderDroppedEarlyKillsAndReapsTheChild) {
    const auto repo = dir("repo");
    const PathRepo r = make_path_repo(repo);
    // Once git has printed its ids, the shell turns into a sleep under the same process id, so the
    // output stays open and the child would not end by itself for a minute.
    auto guard = fake_git("\"$REAL_GIT\" \"$@\"; exec sleep 60");

    const auto history = open_history(repo, {r.c5}, {}, {"a"});
    const auto started = std::chrono::steady_clock::now();
    {
        // The inner block destroys the reader after one entry, with the child still running.
        auto messages = history.messages();
        const auto first = messages.next();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(std::get<CommitLogEntry>(*first).commit_id, r.c4);
    }
    // Well under the 60 seconds of sleep, so passing means the child was stopped and not waited
    // for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    const auto log = fake_log();
    ASSERT_FALSE(log.empty());
    // Skips the four characters of "run " to get the process id.
    const int pid = std::stoi(log[0].substr(4));
    EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped: no zombie keeps the id
    EXPECT_EQ(errno, ESRCH);
}

struct ChildFailureCase {
    const char* name;
    const char* tail;  // what the fake git does after logging
    // Three where the real git runs to its end, since c4, c3 and c1 touch "a"; zero where the
    // first line is already bad.
    std::size_t entries_before;
    const char* message;  // "{id}" stands for an id that is not in the repository
};

TEST_F(CommitLogHistory, ChildFailuresBecomeOneDegradationAfterTheEntriesRead) {
    const std::string unknown(40, 'e');
    // The exit status is looked at after the output, so three good ids are delivered before status
    // 3 or signal 15 (SIGTERM) is reported. An id cut to 12 characters is refused as malformed,
    // while 40 times "e" is well formed and fails later, when the commit is looked up.
    const ChildFailureCase cases[] = {
        {"exit status", "\"$REAL_GIT\" \"$@\"; exit 3", 3, "local path history cursor exited with 3"},
        {"killed by a signal", "\"$REAL_GIT\" \"$@\"; kill -TERM $$", 3, "local path history cursor exited with signal 15"},
        {"not an id", "echo nonsense", 0, "local path history cursor returned an invalid object id"},
        {"short id", "\"$REAL_GIT\" \"$@\" | cut -c1-12", 0, "local path history cursor returned an invalid object id"},
        {"unknown commit", "\"$REAL_GIT\" \"$@\"; echo eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", 3,
         "could not read path history commit {id}: "},
    };
    const auto repo = dir("repo");
    const PathRepo r = make_path_repo(repo);
    for (const ChildFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The script appends to its log and the directory is shared by all cases, so the old log
        // is dropped first. On the first round there is nothing to remove, which is not an error.
        std::filesystem::remove(dir("fake-bin") / "log");
        // Declared inside the loop so that PATH is restored before the next case searches for the
        // real git.
        auto guard = fake_git(c.tail);
        const auto events = read_all(open_history(repo, {r.c5}, {}, {"a"}));
        ASSERT_EQ(events.size(), c.entries_before + 1);
        EXPECT_EQ(ids(events).size(), c.entries_before);
        const auto& failure = std::get<CommitLogDegradation>(events.back());
        EXPECT_EQ(failure.reason, DegradationReason::GitFailure);
        EXPECT_EQ(failure.target, target_a);
        EXPECT_EQ(failure.revision, std::nullopt);
        std::string expected = c.message;
        // For a missing commit the text after the id comes from elsewhere, so just the beginning
        // is compared; the other messages must match in full.
        if (const auto at = expected.find("{id}"); at != std::string::npos) {
            expected.replace(at, 4, unknown);
            EXPECT_THAT(failure.message, ::testing::StartsWith(expected));
        } else {
            EXPECT_EQ(failure.message, expected);
        }
    }
}

TEST_F(CommitLogHistory, MissingGitProgramIsADegradation) {
    const auto repo = dir("repo");
    const PathRepo r = make_path_repo(repo);
    const auto empty = dir("empty-bin");
    std::filesystem::create_directories(empty);
    const auto history = open_history(repo, {r.c5}, {}, {"a"});
    // Set after the repository and history exist, so that the walk alone runs without git on PATH.
    // The failed start is then reported as an event, not thrown or returned to the caller.
    PathGuard guard(empty, true);
    const auto events = read_all(history);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<CommitLogDegradation>(events[0]).message,
              "could not run local path history cursor: No such file or directory (os error 2)");
}

}  // namespace
