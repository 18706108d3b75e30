#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commit_log/history_fixture.hpp"
#include "commit_log/merge.hpp"
#include "commit_log/request.hpp"

namespace {

using namespace qov_commit_log_test;
using qov_core::commit_log::merge::CommitLogMergedEvent;
using qov_core::commit_log::merge::CommitLogStreamResult;
using qov_core::commit_log::merge::stream_request_histories;
using qov_core::commit_log::request::open_request_histories;
using qov_core::operation::commit_log::CommitLogDegradation;
using qov_core::operation::commit_log::coalesce::CommitLogGroup;

struct Streamed {
    CommitLogStreamResult result;
    std::vector<CommitLogGroup> groups;
    std::size_t degradations = 0;
};

class CommitLogMerge : public HistoryTest {
protected:
    Streamed stream(const msg::LogRequest& r) const {
        Streamed out;
        auto histories = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, r);
        EXPECT_TRUE(histories.has_value()) << histories.error().message;
        if (!histories) return out;
        out.result = stream_request_histories(std::move(*histories), r, [&](const CommitLogMergedEvent& event) {
            if (const auto* group = std::get_if<CommitLogGroup>(&event)) out.groups.push_back(*group);
            else ++out.degradations;
        });
        return out;
    }

    // Every event in output order: "<member>@<seconds after t0>" for a commit (grouping off),
    // "<member> degraded" for a degradation.
    std::vector<std::string> events(const msg::LogRequest& r) const {
        std::vector<std::string> out;
        auto histories = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, r);
        EXPECT_TRUE(histories.has_value()) << histories.error().message;
        if (!histories) return out;
        stream_request_histories(std::move(*histories), r, [&](const CommitLogMergedEvent& event) {
            if (const auto* d = std::get_if<CommitLogDegradation>(&event)) {
                out.push_back(d->target.id + " degraded");
                return;
            }
            for (const auto& e : std::get<CommitLogGroup>(event).entries) {
                out.push_back(fmt::format("{}@{}", e.target.id, e.committer.time - t0));
            }
        });
        return out;
    }

    // Repository `r` of `count` commits one of every `count` global seconds, interleaved with the
    // others: the merged history holds one commit per second.
    static std::vector<std::vector<MadeCommit>> interleaved(std::size_t repositories, std::size_t commits) {
        std::vector<std::vector<MadeCommit>> out(repositories);
        for (std::size_t r = 0; r < repositories; ++r) {
            for (std::size_t i = 0; i < commits; ++i) {
                const auto time = t0 + static_cast<std::int64_t>(i * repositories + r);
                out[r].push_back({time, fmt::format("commit {} of {}", i, r)});
            }
        }
        return out;
    }
};

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

bool newest_first(const std::vector<CommitLogGroup>& groups) {
    return std::is_sorted(groups.begin(), groups.end(),
                          [](const CommitLogGroup& a, const CommitLogGroup& b) { return a.time > b.time; });
}

// Every commit came out once, and each repository's commits in that repository's own order.
bool each_repository_in_order(const std::vector<CommitLogGroup>& groups, std::size_t commits) {
    std::map<std::string, std::vector<std::int64_t>> seen;
    for (const auto& g : groups) {
        for (const auto& e : g.entries) seen[e.target.id].push_back(e.committer.time);
    }
    return std::all_of(seen.begin(), seen.end(), [&](const auto& repo) {
        return repo.second.size() == commits && std::is_sorted(repo.second.rbegin(), repo.second.rend());
    });
}

TEST_F(CommitLogMerge, TheReadBudgetBoundsHowManyRepositoriesReadAtOnce) {
    make_workspace(interleaved(8, 25));
    for (std::int64_t budget : {1, 3}) {
        // Without grouping the next commit out is always the latest head, so the order is exact.
        msg::LogRequest r = request(limit(0));
        r.options->coalesce = false;
        r.meta.policy = msg::OperationPolicy{};
        r.meta.policy->concurrency = budget;
        const Streamed s = stream(r);
        if (budget == 1) EXPECT_EQ(s.result.peak_active, 1u);
        else EXPECT_LE(s.result.peak_active, 3u);
        EXPECT_EQ(s.result.emitted, 200u);
        EXPECT_EQ(s.groups.size(), 200u);
        EXPECT_TRUE(newest_first(s.groups));
        EXPECT_EQ(s.result.aggregate.status, msg::AggregateStatus::Ok);
    }
}

// Readers of path-limited histories each run a `git rev-list` child, which a reader kills and
// reaps when it ends. Once the call returns no child may be left: every reader has ended.
TEST_F(CommitLogMerge, ReachingTheLimitEndsEveryReaderBeforeTheCallReturns) {
    make_workspace(interleaved(6, 40));
    msg::LogRequest r = request(limit(3));
    for (std::size_t i = 0; i < count_; ++i) r.paths.push_back(path(i) + "/f");
    const Streamed s = stream(r);
    EXPECT_EQ(s.result.emitted, 3u);
    ASSERT_EQ(s.groups.size(), 3u);
    EXPECT_EQ(s.groups[0].time, t0 + 239);
    EXPECT_EQ(s.groups[2].time, t0 + 237);
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a reader's child outlived the call";
    EXPECT_EQ(errno, ECHILD);
}

// A group waits for a repository only until it delivered 64 more commits or moved more than 60
// seconds past the group, so what is held at once stays near what those windows can hold.
TEST_F(CommitLogMerge, BufferedEntriesStayWithinTheGroupingWindows) {
    constexpr std::size_t repositories = 20, commits = 100;
    make_workspace(interleaved(repositories, commits));
    const Streamed s = stream(request(limit(0)));
    EXPECT_EQ(s.result.emitted, repositories * commits);
    EXPECT_TRUE(each_repository_in_order(s.groups, commits));
    // Sane clocks: nothing overtakes a newer group, not even at the end of a repository.
    EXPECT_TRUE(newest_first(s.groups));
    // One commit a second: 61 of them lie within any 60-second window, and each repository may
    // hold one more that is already read.
    std::printf("peak buffered entries: %llu\n", static_cast<unsigned long long>(s.result.peak_buffered));
    EXPECT_LE(s.result.peak_buffered, 61u + repositories);
    EXPECT_GE(s.result.peak_buffered, 1u);
}

// Heads of one committer time go out by target id, then commit id, in whatever order the
// selection names the repositories: a merge that broke the tie by the selection's order would
// put mem_05 first.
TEST_F(CommitLogMerge, HeadsOfOneTimeGoOutByTargetIdWhateverTheSelectionOrder) {
    constexpr std::size_t repositories = 6, commits = 4;
    std::vector<std::vector<MadeCommit>> histories(repositories);
    for (std::size_t r = 0; r < repositories; ++r) {
        for (std::size_t i = 0; i < commits; ++i) {
            histories[r].push_back({t0 + static_cast<std::int64_t>(10 * i), fmt::format("commit {} of {}", i, r)});
        }
    }
    make_workspace(histories);
    std::vector<std::string> expected;
    for (std::size_t i = commits; i-- > 0;) {
        for (std::size_t r = 0; r < repositories; ++r) expected.push_back(fmt::format("{}@{}", id(r), 10 * i));
    }
    for (const bool grouping : {false, true}) {
        SCOPED_TRACE(grouping ? "grouping" : "no grouping");
        msg::LogRequest r = request(limit(0));
        r.options->coalesce = grouping;
        std::reverse(r.meta.selection->members.begin(), r.meta.selection->members.end());
        EXPECT_EQ(events(r), expected);
    }
}

TEST_F(CommitLogMerge, ASkewedClockNeverReordersARepository) {
    // mem_00's newer commit carries the older time; mem_01 lies between the two.
    make_workspace({{{t0 + 100, "first"}, {t0, "second, with the clock gone back"}}, {{t0 + 50, "between"}}});
    const Streamed s = stream(request(limit(0)));
    std::vector<std::string> order;
    for (const auto& g : s.groups) order.push_back(g.entries.front().message);
    const auto at = [&](const std::string& m) { return std::find(order.begin(), order.end(), m) - order.begin(); };
    ASSERT_EQ(order.size(), 3u);
    EXPECT_LT(at("second, with the clock gone back"), at("first"));
}

TEST_F(CommitLogMerge, ALimitOfGroupsCompletesTheGroupsItHolds) {
    // Three workspace commits across both members, far apart in time: with a limit of 2 the two
    // newest come out whole, each with the commits of both members.
    const std::string trailer = "\n\nQOV-Commit-ID: 018f4e2a-7b3c-7d4e-8f5a-0123456789a{}\nQOV-Workspace-ID: ws_ws\n";
    std::vector<std::vector<MadeCommit>> histories(2);
    for (int n = 0; n < 3; ++n) {
        for (int r = 0; r < 2; ++r) {
            histories[r].push_back({t0 + n * 1000 + r, "work" + fmt::format(fmt::runtime(trailer), n)});
        }
    }
    make_workspace(histories);
    const Streamed s = stream(request(limit(2)));
    ASSERT_EQ(s.groups.size(), 2u);
    for (const auto& g : s.groups) {
        EXPECT_EQ(g.kind, CommitLogGroup::Kind::Marker);
        EXPECT_EQ(g.entries.size(), 2u);
    }
    EXPECT_EQ(s.groups[0].marker_id, "018f4e2a-7b3c-7d4e-8f5a-0123456789a2");
    EXPECT_EQ(s.groups[1].marker_id, "018f4e2a-7b3c-7d4e-8f5a-0123456789a1");
}

// A workspace commit waits for a sibling in another repository only until that repository has
// delivered 64 commits since the group began: a sibling that comes later stays a group of its own.
// Each case is a pair of repositories of its own, far from the others in time.
TEST_F(CommitLogMerge, AWorkspaceCommitWaitsForASiblingOnlyWithinTheArrivalWindow) {
    struct Case {
        int between;  // the second repository's commits newer than the sibling, within 50 seconds
        std::vector<std::size_t> marker_groups;  // entries of each group of the workspace commit
    };
    const Case cases[] = {{10, {2}}, {70, {1, 1}}};
    std::vector<std::vector<MadeCommit>> histories;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const std::string message = fmt::format(
            "work\n\nQOV-Commit-ID: 018f4e2a-7b3c-7d4e-8f5a-0123456789a{}\nQOV-Workspace-ID: ws_ws\n", n);
        const std::int64_t when = t0 + 1000 * static_cast<std::int64_t>(n + 1);
        histories.push_back({{when, message}});
        histories.push_back({{when - 50, message}});
        for (int i = 0; i < cases[n].between; ++i) {
            histories.back().push_back({when - 49 + i * 48 / cases[n].between, fmt::format("b {} {}", n, i)});
        }
    }
    make_workspace(histories);
    const Streamed s = stream(request(limit(0)));
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].between);
        std::vector<std::size_t> sizes;
        std::size_t singles = 0;
        for (const auto& g : s.groups) {
            if (g.kind == CommitLogGroup::Kind::Marker && g.marker_id.back() == static_cast<char>('0' + n)) {
                sizes.push_back(g.entries.size());
            } else if (g.kind == CommitLogGroup::Kind::Single && g.entries.front().target.id == id(2 * n + 1)) {
                ++singles;
            }
        }
        EXPECT_EQ(sizes, cases[n].marker_groups);
        EXPECT_EQ(singles, static_cast<std::size_t>(cases[n].between));
    }
}

// A reader reads ahead of the merge, so it meets a broken commit before the merge would have
// asked for it; the failure still comes out right after the last commit the repository gave,
// where reading on demand puts it, whatever the read budget lets the readers do at once.
TEST_F(CommitLogMerge, AReadFailureComesOutWhereReadingOnDemandPutsIt) {
    // mem_00 commits on even seconds, mem_01 on odd ones; mem_00's sixth newest commit is lost.
    std::vector<std::vector<MadeCommit>> histories(2);
    for (int i = 0; i < 20; ++i) {
        histories[0].push_back({t0 + 2 * i, fmt::format("even {}", i)});
        histories[1].push_back({t0 + 2 * i + 1, fmt::format("odd {}", i)});
    }
    make_workspace(histories);
    const std::filesystem::path broken = root_ / path(0);
    const std::string lost = qov_test::rev_parse(broken, "main~5");
    // Loose objects, so that one commit can go missing from an otherwise whole repository.
    const std::filesystem::path packs = broken / ".git/objects/pack";
    for (const auto& file : std::filesystem::directory_iterator(packs)) {
        if (file.path().extension() != ".pack") continue;
        const std::filesystem::path moved = broken / "history.pack";
        std::filesystem::rename(file.path(), moved);
        ASSERT_EQ(std::system(fmt::format("git -C '{}' unpack-objects -q < '{}'", broken.string(), moved.string()).c_str()), 0);
        std::filesystem::remove(moved);
    }
    for (const auto& file : std::filesystem::directory_iterator(packs)) std::filesystem::remove(file.path());
    ASSERT_TRUE(std::filesystem::remove(broken / ".git/objects" / lost.substr(0, 2) / lost.substr(2)));

    // What mem_00 gives alone: its commits down to the failure, then the failure.
    msg::LogRequest alone = request(limit(0));
    alone.options->coalesce = false;
    alone.meta.selection->members = {id(0)};
    const std::vector<std::string> own = events(alone);
    ASSERT_FALSE(own.empty());
    ASSERT_EQ(own.back(), "mem_00 degraded");
    ASSERT_LE(own.size(), 6u) << "commits past the lost one came out";
    ASSERT_GE(own.size(), 2u) << "the fixture should fail between commits";

    // Both members: every commit newest first, and the failure right after mem_00's last commit
    // (or first of all when it gave none).
    std::vector<std::string> expected;
    const std::size_t given = own.size() - 1;
    if (given == 0) expected.push_back("mem_00 degraded");
    for (int second = 39; second >= 0; --second) {
        if (second % 2 == 1) {
            expected.push_back(fmt::format("mem_01@{}", second));
        } else if (static_cast<std::size_t>((39 - second) / 2) < given) {
            expected.push_back(fmt::format("mem_00@{}", second));
            if (static_cast<std::size_t>((39 - second) / 2) + 1 == given) expected.push_back("mem_00 degraded");
        }
    }
    for (std::int64_t budget : {1, 2, 50}) {
        SCOPED_TRACE(fmt::format("read budget {}", budget));
        msg::LogRequest both = request(limit(0));
        both.options->coalesce = false;
        both.meta.policy = msg::OperationPolicy{};
        both.meta.policy->concurrency = budget;
        EXPECT_EQ(events(both), expected);
    }
}

// Readers that have read ahead, or wait for room to read further, when the limit is met are all
// ended before the call returns.
TEST_F(CommitLogMerge, ReachingTheLimitEndsEveryReaderThreadBeforeTheCallReturns) {
    make_workspace(interleaved(8, 400));
    const std::size_t before = thread_count();
    for (std::int64_t n : {1, 50, 700}) {
        const Streamed s = stream(request(limit(n)));
        EXPECT_EQ(s.result.emitted, static_cast<std::uint64_t>(n));
        EXPECT_EQ(thread_count(), before) << "a reader thread outlived the call";
    }
}

}  // namespace
