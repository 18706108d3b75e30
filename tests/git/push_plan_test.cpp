#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;

constexpr const char* unresolvable = "push refspec cannot resolve to concrete source objects and destination refs";

// A working repository and a bare remote "origin" that has some of its branches and a few
// names of its own:
//   local:  main (ahead of the remote), both, topic, a/b; annotated tag v1, lightweight tag light
//   remote: refs/heads/main, refs/heads/both, refs/tags/both, refs/heads/other, refs/heads/old
class PushPlan : public qov_test::GitTest {
protected:
    void SetUp() override {
        work = repo_with_commit("work");
        first = rev_parse(work, "HEAD");
        git_ok(work, {"branch", "a/b"});
        git_ok(work, {"tag", "-a", "-m", "release", "v1"});
        v1 = rev_parse(work, "refs/tags/v1");
        git_ok(work, {"switch", "-q", "-c", "topic"});
        topic = commit_file(work, "topic.txt", "topic\n", "topic");
        git_ok(work, {"switch", "-q", "main"});
        second = commit_file(work, "second.txt", "2\n", "second");
        git_ok(work, {"branch", "both"});
        git_ok(work, {"tag", "light"});

        remote = dir("upstream.git");
        git_ok(tmp_.path(), {"init", "-q", "--bare", remote.string()});
        git_ok(work, {"push", "-q", remote.string(), "main:refs/heads/main", "main:refs/heads/both",
                      "main:refs/tags/both", "topic:refs/heads/other", "a/b:refs/heads/old"});
        git_ok(work, {"remote", "add", "origin", remote.string()});
        main = commit_file(work, "third.txt", "3\n", "third");
    }

    std::size_t attempt_count() const { return git.transport_observations()->snapshot().size(); }

    Git2Repository git = Git2Repository::make();
    std::filesystem::path work;
    std::filesystem::path remote;
    std::string first, second, topic, main, v1;
};

TEST_F(PushPlan, RefspecsBecomeConcreteSourceAndDestinationPairs) {
    struct Row {
        std::string refspec;
        std::optional<std::vector<std::string>> refspecs;  // none: refused as unresolvable
        bool reads_advertisement;
    };
    const std::vector<Row> rows{
        // short names, completed from the advertisement
        {"main", {{main + ":refs/heads/main"}}, true},
        {"+main", {{"+" + main + ":refs/heads/main"}}, true},
        {"main:other", {{main + ":refs/heads/other"}}, true},
        // unknown to the remote: the kind of the local source decides; annotated tags go as tag objects
        {"main:feature", {{main + ":refs/heads/feature"}}, true},
        {"v1:feature", {{v1 + ":refs/tags/feature"}}, true},
        {"light:feature", {{second + ":refs/tags/feature"}}, true},
        {"main~1:feature", std::nullopt, true},
        {first + ":feature", std::nullopt, true},
        // the remote has both a branch and a tag of that name
        {"main:both", std::nullopt, true},
        // full destinations are taken as they are
        {"topic:refs/heads/exact", {{topic + ":refs/heads/exact"}}, false},
        {"+v1:refs/tags/v1", {{"+" + v1 + ":refs/tags/v1"}}, false},
        {"main:refs/heads/bad..name", std::nullopt, false},
        {"main:bad..name", std::nullopt, true},
        // deletions
        {":refs/heads/old", {{":refs/heads/old"}}, false},
        {":old", {{":refs/heads/old"}}, true},
        {":nowhere", std::nullopt, true},
        // more than one colon
        {"a:b:c", std::nullopt, false},
        {"+main:refs/heads/x:y", std::nullopt, false},
        // patterns map every matching local reference; the remote is not asked
        {"refs/heads/*:refs/remotes/mirror/*",
         {{first + ":refs/remotes/mirror/a/b", second + ":refs/remotes/mirror/both", main + ":refs/remotes/mirror/main",
           topic + ":refs/remotes/mirror/topic"}},
         false},
        {"+refs/heads/a/*:refs/heads/copy-*", {{"+" + first + ":refs/heads/copy-b"}}, false},
        {"refs/tags/*", {{second + ":refs/tags/light", v1 + ":refs/tags/v1"}}, false},
        {"refs/heads/*:refs/remotes/mirror", std::nullopt, false},
        {"refs/heads/**:refs/x/*", std::nullopt, false},
        {"refs/heads/*:refs/x/*/*", std::nullopt, false},
        {"heads/*:refs/x/*", std::nullopt, false},
        {"refs/heads/*:x/*", std::nullopt, false},
        // matching: the local branches the remote also has, each under its own name
        {":", {{second + ":refs/heads/both", main + ":refs/heads/main"}}, true},
        {"+:", {{"+" + second + ":refs/heads/both", "+" + main + ":refs/heads/main"}}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refspec);
        const std::size_t before = attempt_count();
        auto plan = git.prepare_push(work, "origin", row.refspec);
        EXPECT_EQ(attempt_count() - before, row.reads_advertisement ? 1u : 0u);
        if (!row.refspecs) {
            ASSERT_FALSE(plan.has_value()) << plan->refspecs.size();
            EXPECT_EQ(plan.error().code, ErrorCode::InvalidRequest);
            EXPECT_EQ(plan.error().message, unresolvable);
            continue;
        }
        ASSERT_TRUE(plan.has_value()) << plan.error().message;
        std::vector<std::string> expected = *row.refspecs;
        std::ranges::sort(expected);
        EXPECT_EQ(*plan, (GitPreparedPush{"origin", remote.string(), expected}));
    }
}

TEST_F(PushPlan, TheAdvertisementIsReadOnceFromThePlanUrlAndRecorded) {
    auto plan = git.prepare_push(work, "origin", "main");
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    const auto attempts = git.transport_observations()->snapshot();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].repository_path, work.string());
    EXPECT_EQ(attempts[0].remote, "origin");
    EXPECT_EQ(attempts[0].operation, TransportOperation::ReadAdvertisement);
    EXPECT_EQ(attempts[0].selection_source, TransportSelectionSource::Ambient);
    EXPECT_FALSE(attempts[0].credential_offered);
}

TEST_F(PushPlan, APushUrlIsWhereThePlanGoesAndWhatItAsks) {
    // The push URL's repository has "main" only as a tag, so the short name becomes that tag.
    const auto push_target = dir("push-target.git");
    git_ok(tmp_.path(), {"init", "-q", "--bare", push_target.string()});
    git_ok(work, {"push", "-q", push_target.string(), "main:refs/tags/main"});
    git_ok(work, {"remote", "set-url", "--push", "origin", push_target.string()});
    auto plan = git.prepare_push(work, "origin", "main");
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(*plan, (GitPreparedPush{"origin", push_target.string(), {main + ":refs/tags/main"}}));
}

TEST_F(PushPlan, UnknownRemotesAndRevisionsAreErrorsOfTheirOwn) {
    auto missing = git.prepare_push(work, "nosuch", "main");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::MissingRemote);

    auto unknown = git.prepare_push(work, "origin", "nosuch:refs/heads/x");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, ErrorCode::GitCommandFailed);
    EXPECT_NE(unknown.error().message.find("nosuch"), std::string::npos) << unknown.error().message;
    EXPECT_EQ(attempt_count(), 0u);
}

TEST_F(PushPlan, MatchingWithNothingInCommonIsAnEmptyPlanPushedWithoutContact) {
    const auto empty = dir("empty.git");
    git_ok(tmp_.path(), {"init", "-q", "--bare", empty.string()});
    git_ok(work, {"remote", "add", "bare", empty.string()});
    auto plan = git.prepare_push(work, "bare", ":");
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(*plan, (GitPreparedPush{"bare", empty.string(), {}}));
    ASSERT_EQ(attempt_count(), 1u) << "reading the advertisement";

    // Gone now: pushing the empty plan must not even try to reach it.
    std::filesystem::remove_all(empty);
    auto pushed = git.push_prepared(work, *plan);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
    EXPECT_EQ(*pushed, (GitPushResult{"bare", ""}));
    EXPECT_EQ(attempt_count(), 1u) << "no push attempt";
}

}  // namespace
