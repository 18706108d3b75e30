#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace
