/*
 * Checks how a log request becomes one history per target, run against real git repositories in a
 * temporary workspace. Each history holds either an open walk, with its start and hidden commits,
 * or a degradation that says why this target cannot be walked. The fixture builds the
 * repositories, a snapshot and a lock; most tests then pass a request to open_request_histories
 * and look the results up by target id. The tests also separate the two ways of failing: a problem
 * of one target degrades that history alone, while a bad request is refused as a whole.
 */
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifact/conf_paths.hpp"
#include "commit_log/request.hpp"
#include "git/libgit2_init.hpp"
#include "workspace_ops/workspace_fixture.hpp"

namespace {

using namespace qov_core::commit_log::request;
using qov_core::ErrorCode;
using qov_core::operation::commit_log::CommitLogDegradation;
using qov_core::operation::commit_log::DegradationReason;
using qov_core::operation::commit_log::RepositoryHistory;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;
namespace msg = qov_core::protocol::messages;
namespace fx = qov_workspace_ops_test;

// Turns binary object ids into the hex form that the git helpers return, keeping their order, so
// that a failed comparison also prints readable ids.
std::vector<std::string> hex(const std::vector<git_oid>& ids) {
    std::vector<std::string> out;
    for (const git_oid& id : ids) out.push_back(qov_core::git::oid_hex(id));
    return out;
}

// Null means the history opened. The pointer leads into the given history and is valid only as
// long as that history is.
const CommitLogDegradation* degradation_of(const RepositoryHistory& h) {
    return std::get_if<CommitLogDegradation>(&h.source);
}

// Throws std::bad_variant_access on a degraded history, so an unexpected degradation ends the test
// with an exception.
const RepositoryHistory::Open& open_of(const RepositoryHistory& h) {
    return std::get<RepositoryHistory::Open>(h.source);
}

// A workspace whose root is committed, with member "a" (three commits on main, the first of
// them in the lock and in snapshot "s1") and member "b" (an empty repository).
class CommitLogRequest : public fx::WorkspaceTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(qov_core::git::ensure_libgit2_initialized().has_value());
        std::map<std::string, fx::ResolvedMemberArtifact> rows;
        root_ = workspace("ws", {fx::member("mem_a", "libs/a"), fx::member("mem_b", "libs/b")});
        const auto a = root_ / "libs/a";
        qov_test::init_repo(a);
        // first_ is the oldest commit and head_ the newest, two commits later. A range from the
        // recorded commit to HEAD therefore hides first_ and starts at head_.
        first_ = commit_file(a, "f", "1", "one");
        commit_file(a, "f", "2", "two");
        head_ = commit_file(a, "g", "3", "three");
        // Without a commit the branch that HEAD names does not exist yet, which makes this
        // member's HEAD unborn.
        qov_test::init_repo(root_ / "libs/b");
        // Only mem_a gets a row, and the snapshot and the lock share these rows. That leaves mem_b
        // unrecorded in both, which the endpoint test relies on.
        fx::HistoryRows recorded;
        recorded["mem_a"] = fx::lock_row("libs/a", "src_a");
        recorded["mem_a"].commit = first_;
        fx::write_history_snapshot(root_, "ws_ws", "s1", recorded);
        const qov_core::artifact::LockArtifact lock{std::string(qov_core::artifact::lock_schema), "ws_ws",
                                                   std::string(qov_core::artifact::manifest_schema), recorded};
        ASSERT_TRUE(qov_core::artifact::write_lock(root_, lock).has_value());
    }

    // Leaves the selection, the options and the policy alone; a test that needs them sets them on
    // the returned request.
    msg::LogRequest request(std::vector<std::string> revisions = {}, std::vector<std::string> paths = {}) const {
        msg::LogRequest r;
        r.meta.request_id = "req_1";
        r.meta.workspace = msg::WorkspaceRef{root_.string(), std::nullopt};
        r.revisions = std::move(revisions);
        r.paths = std::move(paths);
        return r;
    }

    // The map points into the given histories, so they must outlive it. Two histories with the
    // same id would collapse into one entry, which a check of the map's size can reveal.
    std::map<std::string, const RepositoryHistory*> by_id(const CommitLogHistories& h) const {
        std::map<std::string, const RepositoryHistory*> out;
        for (const auto& history : h.histories) out[history.target.id] = &history;
        return out;
    }

    std::filesystem::path root_;
    std::string first_, head_;
};

TEST_F(CommitLogRequest, WithoutOperandsEveryTargetWalksFromHeadAndAnEmptyRepositoryIsUnborn) {
    const auto opened = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, request());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_FALSE(opened->has_ranges);
    EXPECT_FALSE(opened->strict);
    const auto h = by_id(*opened);
    // The root counts as a target beside the two members, and the member that cannot be walked is
    // kept as well.
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(hex(open_of(*h.at("mem_a")).start), std::vector<std::string>{head_});
    EXPECT_TRUE(open_of(*h.at("mem_a")).hidden.empty());
    EXPECT_EQ(hex(open_of(*h.at("@root")).start), std::vector<std::string>{rev_parse(root_, "HEAD")});
    const auto* unborn = degradation_of(*h.at("mem_b"));
    ASSERT_NE(unborn, nullptr);
    EXPECT_EQ(unborn->reason, DegradationReason::UnbornHead);
    EXPECT_EQ(unborn->message, "repository HEAD is unborn");
    // No operand was written, so there is no revision to blame for the failure.
    EXPECT_EQ(unborn->revision, std::nullopt);
    EXPECT_FALSE(h.at("mem_a")->filters.since.has_value());
    EXPECT_EQ(h.at("mem_a")->filters.message, nullptr);
}

// The histories are opened side by side, and still come back one per plan, in plan order, each
// with its own repository's answer, however many workers open them.
TEST_F(CommitLogRequest, HistoriesComeBackInPlanOrderHoweverManyOpenThemAtOnce) {
    enum class Kind { Walks, Unborn, Unavailable };
    std::vector<TargetPlan> plans;
    std::vector<Kind> expected;
    // The kinds take turns, giving 6 that walk, 6 unborn and 5 unavailable. Neighbours always
    // differ in kind, so a result that landed one slot off would show. Plans of one kind share a
    // repository path, so the same repository is opened several times.
    for (int i = 0; i < 17; ++i) {
        const Kind kind = static_cast<Kind>(i % 3);
        // The fixture never creates libs/missing, so opening it has to fail.
        const char* path = kind == Kind::Walks ? "libs/a" : kind == Kind::Unborn ? "libs/b" : "libs/missing";
        plans.push_back({{"mem_" + std::to_string(i), path, qov_core::artifact::ArtifactSourceKind::Git},
                         root_ / path, {}, {}});
        expected.push_back(kind);
    }
    // One worker at a time, fewer workers than the 17 plans, and a limit above the number of
    // plans.
    for (const std::int64_t workers : {1, 3, 50}) {
        SCOPED_TRACE(workers);
        msg::OperationPolicy policy;
        policy.concurrency = workers;
        const auto histories = open_histories(plans, {}, {}, std::nullopt, {}, policy);
        ASSERT_EQ(histories.size(), plans.size());
        for (std::size_t i = 0; i < plans.size(); ++i) {
            SCOPED_TRACE(i);
            // The ids are unique, so comparing targets proves the order even between plans that
            // share a repository.
            EXPECT_EQ(histories[i].target, plans[i].target);
            const CommitLogDegradation* degraded = degradation_of(histories[i]);
            switch (expected[i]) {
                case Kind::Walks:
                    // Must stop the test here on a degraded history, since open_of would throw on
                    // it.
                    ASSERT_EQ(degraded, nullptr);
                    EXPECT_EQ(hex(open_of(histories[i]).start), std::vector<std::string>{head_});
                    break;
                case Kind::Unborn:
                    ASSERT_NE(degraded, nullptr);
                    EXPECT_EQ(degraded->reason, DegradationReason::UnbornHead);
                    break;
                case Kind::Unavailable:
                    ASSERT_NE(degraded, nullptr);
                    EXPECT_EQ(degraded->reason, DegradationReason::RepositoryUnavailable);
                    break;
            }
        }
    }
}

TEST_F(CommitLogRequest, SnapshotAndLockEndpointsResolvePerTarget) {
    // A snapshot range: the root is degraded, the member hides the recorded commit.
    const auto snap = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, request({"+s1..HEAD"}));
    ASSERT_TRUE(snap.has_value()) << snap.error().message;
    EXPECT_TRUE(snap->has_ranges);
    auto h = by_id(*snap);
    const auto* root_failure = degradation_of(*h.at("@root"));
    ASSERT_NE(root_failure, nullptr);
    // Compares the whole degradation: its revision is the failing endpoint "+s1", not the range
    // "+s1..HEAD" that was asked for.
    EXPECT_EQ(*root_failure, (CommitLogDegradation{h.at("@root")->target, "snapshots do not record the workspace root",
                                                   std::string("+s1"), DegradationReason::SnapshotUnresolved}));
    EXPECT_EQ(hex(open_of(*h.at("mem_a")).start), std::vector<std::string>{head_});
    EXPECT_EQ(hex(open_of(*h.at("mem_a")).hidden), std::vector<std::string>{first_});
    // mem_b has an unborn HEAD too, but the endpoint missing from the snapshot is what gets
    // reported.
    EXPECT_EQ(degradation_of(*h.at("mem_b"))->message, "member 'mem_b' is not recorded in snapshot 's1'");

    // The lock in a range reads the lock file.
    const auto locked = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, request({"+lock..HEAD"}));
    ASSERT_TRUE(locked.has_value()) << locked.error().message;
    // From here the map points into the histories of the lock request instead of the snapshot
    // request.
    h = by_id(*locked);
    EXPECT_EQ(hex(open_of(*h.at("mem_a")).hidden), std::vector<std::string>{first_});
    EXPECT_EQ(degradation_of(*h.at("@root"))->message, "the workspace lock does not record the workspace root");
    EXPECT_EQ(degradation_of(*h.at("@root"))->revision, "+lock");
    EXPECT_EQ(degradation_of(*h.at("mem_b"))->reason, DegradationReason::LockUnresolved);

    // A single "+lock" is a snapshot id, and there is no such snapshot.
    const auto single = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, request({"+lock"}));
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().code, ErrorCode::SnapshotNotFound);

    // A range naming the lock needs the lock file.
    ASSERT_TRUE(std::filesystem::remove(root_ / qov_core::artifact::lock_file));
    const auto missing = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, request({"+lock..HEAD"}));
    ASSERT_FALSE(missing.has_value());
}

TEST_F(CommitLogRequest, RevisionsRangesAndFiltersShapeEachHistory) {
    const auto a = root_ / "libs/a";
    // An orphan branch starts without a parent, so its commit shares no ancestor with main.
    git_ok(a, {"checkout", "-q", "--orphan", "island"});
    const std::string island = commit_file(a, "i", "1", "island");
    git_ok(a, {"checkout", "-q", "main"});

    // A three-dot range walks from both tips and hides their common ancestors. The start list
    // below has the right side, island, before the left side, main.
    auto r = request({"main...island"});
    r.meta.selection = msg::Selection{};
    r.meta.selection->members = {"mem_a"};
    r.options = msg::LogOptions{};
    r.options->strict = true;
    r.options->first_parent = true;
    r.options->grep = "two";
    auto opened = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, r);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_TRUE(opened->strict);
    ASSERT_EQ(opened->histories.size(), 1u);
    const auto& history = opened->histories[0];
    EXPECT_EQ(hex(open_of(history).start), (std::vector<std::string>{island, head_}));
    EXPECT_TRUE(open_of(history).hidden.empty());  // no common ancestor
    EXPECT_TRUE(history.filters.first_parent);
    EXPECT_NE(history.filters.message, nullptr);

    // The first operand this target cannot resolve ends it with that operand as written.
    r.revisions = {"main~1..main", "nosuchrev..main"};
    opened = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, r);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    const auto* unresolved = degradation_of(opened->histories[0]);
    ASSERT_NE(unresolved, nullptr);
    EXPECT_EQ(unresolved->reason, DegradationReason::RevisionUnresolved);
    EXPECT_EQ(unresolved->revision, "nosuchrev");
    EXPECT_THAT(unresolved->message, ::testing::StartsWith("revision 'nosuchrev' does not resolve locally: "));

    // Clearing the operands leaves the time as the only thing wrong. It concerns no single target,
    // so the whole request is refused.
    r.revisions = {};
    r.options->since = "yesterday";
    opened = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, r);
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(opened.error().message, ::testing::StartsWith("invalid log time 'yesterday'"));

    auto foreign = request();
    // The root directory passed in exists, but the id named in the request is not that of the
    // workspace there, and this alone refuses the request.
    foreign.meta.workspace->workspace_id = "ws_other";
    opened = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, foreign);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, ErrorCode::WorkspaceNotFound);
}

TEST_F(CommitLogRequest, PathspecsDropTargetsWithoutOne) {
    // The path lies inside mem_a, so it is rewritten relative to that member as "f". The root and
    // mem_b are left out entirely; mem_b does not even appear as unborn.
    const auto opened = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, request({}, {"libs/a/f"}));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    ASSERT_EQ(opened->histories.size(), 1u);
    EXPECT_EQ(opened->histories[0].target.id, "mem_a");
    EXPECT_EQ(opened->histories[0].pathspecs, std::vector<std::string>{"f"});
}

TEST_F(CommitLogRequest, TaggedModeShowsInspectionFailuresInsteadOfATagRefusal) {
    // With both directories gone, neither member can be asked for its tags. That is different from
    // a repository that answers and lacks the tag.
    std::filesystem::remove_all(root_ / "libs/a");
    std::filesystem::remove_all(root_ / "libs/b");
    auto r = request({"v1"});
    r.tagged = true;
    const auto opened = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, r);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    ASSERT_EQ(opened->histories.size(), 2u);  // the root lacks the tag and is dropped
    for (const auto& history : opened->histories) {
        SCOPED_TRACE(history.target.id);
        const auto* failure = degradation_of(history);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->reason, DegradationReason::RepositoryUnavailable);
        EXPECT_THAT(failure->message, ::testing::StartsWith("could not inspect local tags: "));
    }

    // With a repository that can be inspected and lacks the tag, the refusal stands.
    qov_test::init_repo(root_ / "libs/a");
    // The same request now finds three repositories that can be inspected, none of them with the
    // tag "v1", so no target is left to show and the call fails as a whole.
    qov_test::init_repo(root_ / "libs/b");
    const auto refused = open_request_histories(qov_workspace_ops_test::native_file_system(), root_, r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::TagNotFound);
}

}  // namespace
