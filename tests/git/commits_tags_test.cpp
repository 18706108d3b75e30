#include <gtest/gtest.h>

#include <stdlib.h>

#include "git/backend.hpp"
#include "git/commits_tags.hpp"
#include "git/text_support.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;
using qov_test::write_file;

class CommitsAndTags : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();
};

TEST_F(CommitsAndTags, TheFirstCommitOfAnUnbornBranch) {
    const auto repo = dir("fresh");
    ASSERT_TRUE(git.create_repo(repo).has_value());
    write_file(repo / "a.txt", "a\n");
    ASSERT_EQ(*git.stage_paths(repo, {"a.txt"}), 1u);
    auto id = git.commit(repo, "first", false);
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(*id, rev_parse(repo, "refs/heads/main"));
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%s|%an"}), "first|Qov Test");
}

TEST_F(CommitsAndTags, TheMessageIsOneArgumentAndAllCommitsTrackedChanges) {
    const auto repo = repo_with_commit();
    write_file(repo / "README", "changed\n");
    const std::string message = "--amend\n\nsecond paragraph; $(touch x) `y`";
    auto id = git.commit(repo, message, true);
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%B"}), message);
    EXPECT_EQ(git_ok(repo, {"rev-list", "--count", "HEAD"}), "2") << "nothing was amended";
    EXPECT_EQ(git_ok(repo, {"show", "HEAD:README"}), "changed");
    EXPECT_FALSE(std::filesystem::exists(repo / "x"));
}

TEST_F(CommitsAndTags, MessagesBeyondTheArgumentLimitAreKeptWhole) {
    const auto repo = repo_with_commit();
    write_file(repo / "README", "changed\n");
    // Over the kernel's 128 KiB limit on one argument, and over a pipe's buffer.
    std::string message = "long\n\n";
    while (message.size() < 300 * 1024) message += "a line of a long commit message body\n";
    message.pop_back();
    auto id = git.commit(repo, message, true);
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%B"}), message);

    auto tag = git.tag_create(repo, "long", message, false);
    ASSERT_TRUE(tag.has_value()) << tag.error().message;
    EXPECT_EQ(git_ok(repo, {"tag", "-l", "--format=%(contents)", "long"}), message);
}

TEST_F(CommitsAndTags, NothingToCommitIsRefusedAndHeadStays) {
    const auto repo = repo_with_commit();
    const std::string before = rev_parse(repo, "HEAD");
    write_file(repo / "untracked", "not staged\n");
    const auto plain = qov_test::run_git_in(repo, {"commit", "-m", "x"});
    ASSERT_NE(plain.exit_code, 0);

    auto r = git.commit(repo, "x", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(r.error().message, "git commit failed: " + std::string(trim_white_space(plain.err)));
    EXPECT_EQ(rev_parse(repo, "HEAD"), before);
}

TEST_F(CommitsAndTags, AGitThatCannotStartIsReported) {
    const auto repo = repo_with_commit();
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir("empty-path").c_str(), 1);
    auto commit = git.commit(repo, "x", true);
    auto tag = git.tag_create(repo, "v1", std::nullopt, false);
    auto untag = git.tag_delete(repo, "v1");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(commit.error().message, "failed to run git commit: No such file or directory (os error 2)");
    EXPECT_EQ(tag.error().message, "failed to run git tag: No such file or directory (os error 2)");
    EXPECT_EQ(untag.error().message, "failed to run git tag -d: No such file or directory (os error 2)");
}

TEST(TagArguments, SignAndMessageChooseTheKindOfTag) {
    struct Case {
        bool message;
        bool sign;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {false, true, {"-C", "/r", "tag", "-s", "--", "-n"}},
        {true, true, {"-C", "/r", "tag", "-s", "-F", "-", "--", "-n"}},
        {true, false, {"-C", "/r", "tag", "-a", "-F", "-", "--", "-n"}},
        {false, false, {"-C", "/r", "tag", "--", "-n"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tag_create_arguments("/r", "-n", c.message, c.sign), c.expected);
    }
    EXPECT_EQ(tag_delete_arguments("/r", "-n"), (std::vector<std::string>{"-C", "/r", "tag", "-d", "--", "-n"}));
    EXPECT_EQ(commit_arguments("/r", true), (std::vector<std::string>{"-C", "/r", "commit", "-a", "-F", "-"}));
    EXPECT_EQ(commit_arguments("/r", false), (std::vector<std::string>{"-C", "/r", "commit", "-F", "-"}));
}

TEST_F(CommitsAndTags, LightweightAndAnnotatedTagsResolveToTheirCommit) {
    const auto repo = repo_with_commit();
    const std::string head = rev_parse(repo, "HEAD");

    auto light = git.tag_create(repo, "v1", std::nullopt, false);
    ASSERT_TRUE(light.has_value()) << light.error().message;
    EXPECT_EQ(*light, (GitTagCreation{"v1", head}));
    EXPECT_EQ(git_ok(repo, {"cat-file", "-t", "refs/tags/v1"}), "commit");

    auto annotated = git.tag_create(repo, "v2", "release two", false);
    ASSERT_TRUE(annotated.has_value()) << annotated.error().message;
    EXPECT_EQ(*annotated, (GitTagCreation{"v2", head}));
    EXPECT_EQ(git_ok(repo, {"cat-file", "-t", "refs/tags/v2"}), "tag");
    EXPECT_EQ(git_ok(repo, {"tag", "-l", "--format=%(contents)", "v2"}), "release two");

    auto twice = git.tag_create(repo, "v1", std::nullopt, false);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().code, ErrorCode::GitCommandFailed);
    EXPECT_TRUE(twice.error().message.starts_with("git tag failed: ")) << twice.error().message;
    EXPECT_NE(twice.error().message.find("already exists"), std::string::npos) << twice.error().message;
}

TEST_F(CommitsAndTags, ANameThatLooksLikeAnOptionIsOnlyEverAName) {
    const auto repo = repo_with_commit();
    git_ok(repo, {"tag", "keep"});
    for (const char* name : {"-d", "--list", "-f"}) {
        auto r = git.tag_create(repo, name, std::nullopt, false);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_TRUE(r.error().message.starts_with("git tag failed: ")) << r.error().message;
        auto d = git.tag_delete(repo, name);
        ASSERT_FALSE(d.has_value()) << name;
        EXPECT_TRUE(d.error().message.starts_with("git tag -d failed: ")) << d.error().message;
    }
    EXPECT_EQ(*git.tag_list(repo), (Strings{"keep"}));
}

TEST_F(CommitsAndTags, TagListIsInByteOrderAndDeleteRemovesATag) {
    const auto repo = repo_with_commit();
    EXPECT_TRUE(git.tag_list(repo)->empty());
    for (const char* name : {"rel10", "rel2", "Rel1"}) git_ok(repo, {"tag", name});
    EXPECT_EQ(*git.tag_list(repo), (Strings{"Rel1", "rel10", "rel2"}));

    ASSERT_TRUE(git.tag_delete(repo, "rel2").has_value());
    EXPECT_EQ(*git.tag_list(repo), (Strings{"Rel1", "rel10"}));
    auto missing = git.tag_delete(repo, "rel2");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::GitCommandFailed);
    EXPECT_NE(missing.error().message.find("not found"), std::string::npos) << missing.error().message;
}

}  // namespace
