// The merge's own Git effects as crash points: the true-merge commit, the conflict stop, the
// resolution commit and the root's evidence commit each report a fixed label right after every
// physical effect, in the order they happen, and a process stopped at a label leaves exactly
// that effect behind. MERGE_HEAD, once the merge wrote it, is never cut by a stop.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "git/native_merge.hpp"
#include "git/repository_support.hpp"
#include "support/crash_driver.hpp"
#include "support/git_fixture.hpp"

namespace merge_crash_labels_test {
namespace {

namespace fs = std::filesystem;
using namespace qov_core::git;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;
using qov_test::git_ok;
using qov_test::rev_parse;
using qov_test::write_file;

// What a repository holds where a stop can tell one effect from the next.
struct Seen {
    std::string main;        // the branch's commit
    std::string main_parents;
    bool merge_head = false; // a native merge is in progress
    bool theirs_file = false;
    bool conflict_markers = false;
    friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{main " << s.main << " (" << s.main_parents << "), merge head " << s.merge_head << ", theirs.txt "
               << s.theirs_file << ", markers " << s.conflict_markers << "}";
}

Seen seen(const fs::path& repo) {
    Seen s;
    s.main = rev_parse(repo, "main");
    s.main_parents = git_ok(repo, {"show", "-s", "--format=%P", "main"});
    s.merge_head = fs::exists(repo / ".git/MERGE_HEAD");
    s.theirs_file = fs::exists(repo / "theirs.txt");
    s.conflict_markers = fs::exists(repo / "conflict.txt") &&
                         qov_test::read_file(repo / "conflict.txt").find("<<<<<<<") != std::string::npos;
    return s;
}

struct Effect {
    std::string label;
    // The repository right after the effect: what a stop there leaves.
    std::function<Seen()> after;
};

struct Case {
    std::string name;
    // Runs the step; none on success.
    std::function<std::optional<std::string>(const Git2Repository& git)> run;
    std::vector<Effect> effects;
};

template <class T>
std::optional<std::string> failure_of(const qov_core::Result<T>& done) {
    if (done) return std::nullopt;
    return done.error().message;
}

class MergeCrashLabels : public qov_test::GitTest {
protected:
    // The repository every run starts from, kept aside and copied back before each run.
    void keep(const fs::path& repo) {
        template_ = dir("template");
        fs::copy(repo, template_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        repo_ = repo;
    }
    void restore() const {
        fs::remove_all(repo_);
        fs::copy(template_, repo_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // The step run once undisturbed reports exactly the labels, in order; stopped right after each
    // label, the repository holds the effects up to it and none after.
    void expect_labels(const Case& c) {
        SCOPED_TRACE(c.name);
        const auto faulty = FaultyFileSystem::make();
        const Git2Repository git = Git2Repository::make_over(faulty, faulty);
        restore();
        ASSERT_EQ(c.run(git), std::nullopt);
        std::vector<std::string> labels;
        std::vector<std::uint64_t> numbers;
        for (const auto& call : faulty->mutating_log()) {
            if (call.operation == "git checkout file") continue;
            labels.push_back(call.operation);
            numbers.push_back(call.number);
        }
        std::vector<std::string> expected;
        for (const Effect& effect : c.effects) expected.push_back(effect.label);
        ASSERT_EQ(labels, expected);

        for (std::size_t k = 0; k < numbers.size(); ++k) {
            SCOPED_TRACE(expected[k]);
            restore();
            const auto stop = qov_test::run_with_fault(*faulty, numbers[k], CallFault::StopAfter,
                                                       [&] { return c.run(git); });
            ASSERT_TRUE(stop.killed);
            ASSERT_EQ(stop.call->operation, expected[k]);
            EXPECT_EQ(seen(repo_), c.effects[k].after());
        }
    }

    fs::path template_, repo_;
};

TEST_F(MergeCrashLabels, TheTrueMergeCommitAndTheConflictStopReportEachEffect) {
    const fs::path repo = repo_with_commit();
    git_ok(repo, {"checkout", "-q", "-b", "theirs"});
    const std::string theirs = qov_test::commit_file(repo, "theirs.txt", "t\n", "theirs");
    git_ok(repo, {"checkout", "-q", "-b", "clashing", "main"});
    const std::string clashing = qov_test::commit_file(repo, "conflict.txt", "clashing\n", "clashing");
    git_ok(repo, {"checkout", "-q", "main"});
    const std::string ours = qov_test::commit_file(repo, "conflict.txt", "ours\n", "ours");

    const Git2Repository plain = Git2Repository::make();
    const auto merge_plan = plain.prepare_merge_upstream_checked(repo, "main", ours, theirs, std::nullopt);
    ASSERT_TRUE(merge_plan) << merge_plan.error().message;
    ASSERT_TRUE(std::holds_alternative<GitPreparedCommit>(merge_plan->plan));
    const auto conflict_plan = plain.prepare_merge_upstream_checked(repo, "main", ours, clashing, std::nullopt);
    ASSERT_TRUE(conflict_plan) << conflict_plan.error().message;
    ASSERT_TRUE(std::holds_alternative<GitPreparedMerge::Conflict>(conflict_plan->plan));
    // Planning wrote the merged tree: every run starts after it.
    keep(repo);

    const Seen before{ours, qov_test::git_ok(repo, {"show", "-s", "--format=%P", "main"}), false, false, false};
    const auto merged = [&] {
        Seen s{rev_parse(repo, "main"), ours + " " + theirs, false, true, false};
        return s;
    };
    expect_labels({"a clean true merge",
                   [&](const Git2Repository& git) {
                       return failure_of(git.execute_prepared_merge_upstream_checked(repo, "main", ours, theirs,
                                                                                  "Merge theirs\n", *merge_plan));
                   },
                   {{"git merge commit write", [&] { return before; }},
                    {"git merge checkout", [&] { return Seen{before.main, before.main_parents, false, true, false}; }},
                    {"git merge branch write", merged}}});
    expect_labels({"a conflicting merge",
                   [&](const Git2Repository& git) {
                       return failure_of(git.execute_prepared_merge_upstream_checked(repo, "main", ours, clashing,
                                                                                  "Merge clashing\n", *conflict_plan));
                   },
                   {{"git merge conflict stop",
                     [&] { return Seen{before.main, before.main_parents, true, false, true}; }}}});
}

TEST_F(MergeCrashLabels, TheResolutionCommitReportsTheCommitTheBranchAndTheCleanup) {
    const fs::path repo = repo_with_commit();
    const auto c = qov_test::make_conflict(repo);
    qov_test::start_conflicted_merge(repo);
    write_file(repo / "conflict.txt", "resolved\n");
    git_ok(repo, {"add", "conflict.txt"});

    const Git2Repository plain = Git2Repository::make();
    const auto prepared = plain.prepare_merge_resolution_checked(repo, "main", c.ours, c.theirs, std::nullopt);
    ASSERT_TRUE(prepared) << prepared.error().message;
    keep(repo);
    const std::string base_parents = git_ok(repo, {"show", "-s", "--format=%P", "main"});
    const auto committed = [&](bool merge_head) {
        return [&, merge_head] { return Seen{rev_parse(repo, "main"), c.ours + " " + c.theirs, merge_head, false, false}; };
    };
    expect_labels({"a staged resolution",
                   [&](const Git2Repository& git) {
                       return failure_of(git.commit_prepared_merge_resolution_checked(repo, "main", c.ours, c.theirs,
                                                                                   "Merge theirs\n", *prepared));
                   },
                   {{"git merge resolution commit write", [&] { return Seen{c.ours, base_parents, true, false, false}; }},
                    {"git merge resolution branch write", committed(true)},
                    {"git merge state cleanup", committed(false)}}});
}

TEST_F(MergeCrashLabels, TheEvidenceCommitReportsTheObjectAndTheBranch) {
    const fs::path repo = repo_with_commit();
    git_ok(repo, {"config", "user.name", "Root Keeper"});
    git_ok(repo, {"config", "user.email", "root@example.invalid"});
    const std::string head = rev_parse(repo, "HEAD");
    keep(repo);

    const std::string lock = "lock: 1\n";
    const std::vector<GitCandidateFile> candidates{{"qov.conf/qov.lock.yml", Bytes(lock.begin(), lock.end())}};
    expect_labels({"a composition commit",
                   [&](const Git2Repository& git) {
                       return failure_of(git.commit_qov_paths_checked(repo, head, candidates, "qov merge: m1\n"));
                   },
                   {{"git evidence commit write", [&] { return Seen{head, "", false, false, false}; }},
                    {"git evidence branch write", [&] { return Seen{rev_parse(repo, "main"), head, false, false, false}; }}}});
    EXPECT_EQ(git_ok(repo, {"show", "main:qov.conf/qov.lock.yml"}), "lock: 1");
}

// The conflict stop leaves MERGE_HEAD as the merge wrote it when it holds the source already (the
// labels above show no file call); otherwise it is replaced whole. Stopped or failed at any call
// of that replacement, MERGE_HEAD holds the old bytes or the new ones, never an empty or cut id.
TEST_F(MergeCrashLabels, MergeHeadIsLeftAloneOrReplacedWholeNeverCut) {
    const fs::path repo = repo_with_commit();
    const std::string id = rev_parse(repo, "main");
    const std::string wanted = id + "\n";
    const fs::path merge_head = repo / ".git" / "MERGE_HEAD";
    const fs::path lock = repo / ".git" / "MERGE_HEAD.lock";
    const auto write = [&](const qov_core::filesystem::FileSystem& fs) -> std::optional<std::string> {
        auto opened = open_repo(repo);
        if (!opened) return opened.error().message;
        return failure_of(write_merge_head(fs, opened->get(), id));
    };

    write_file(merge_head, wanted);
    const auto untouched = FaultyFileSystem::make();
    ASSERT_EQ(write(*untouched), std::nullopt);
    EXPECT_EQ(untouched->mutating_names(), std::vector<std::string>{});
    EXPECT_EQ(read_file(merge_head), wanted);

    const std::string other = std::string(40, '0') + "\n";
    for (const std::string& held : {std::string(), id.substr(0, 17), other}) {
        for (const CallFault fault : {CallFault::Fail, CallFault::StopBefore, CallFault::StopAfter}) {
            SCOPED_TRACE(::testing::Message() << "held '" << held << "', " << qov_test::fault_name(fault));
            const auto faulty = FaultyFileSystem::make();
            qov_test::FaultMatrix matrix;
            matrix.prepare = [&] {
                fs::remove(lock);
                write_file(merge_head, held);
            };
            matrix.operation = [&] { return write(*faulty); };
            matrix.check = [&](const qov_test::FaultRun& run) {
                const std::string now = read_file(merge_head);
                EXPECT_TRUE(now == held || now == wanted) << "at " << run.call->operation << ": '" << now << "'";
                if (!run.killed) {
                    EXPECT_FALSE(fs::exists(lock)) << "a failed replacement keeps its lock file";
                }
            };
            const auto enumeration = qov_test::enumerate_faults(*faulty, fault, matrix);
            ASSERT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
            EXPECT_EQ(read_file(merge_head), wanted);
            EXPECT_FALSE(fs::exists(lock));
        }
    }

    // Somebody else's lock is theirs: the replacement refuses and touches neither file.
    write_file(merge_head, other);
    write_file(lock, "theirs\n");
    EXPECT_NE(write(*FaultyFileSystem::make()), std::nullopt);
    EXPECT_EQ(read_file(merge_head), other);
    EXPECT_EQ(read_file(lock), "theirs\n");
}

}  // namespace
}  // namespace merge_crash_labels_test
