#include <gtest/gtest.h>

#include <git2.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git/backend.hpp"
#include "git/commits_tags.hpp"
#include "git/spare_threads.hpp"
#include "git/text_support.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::read_file;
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
    EXPECT_EQ(commit_arguments("/r", true), (std::vector<std::string>{"-C", "/r", "commit", "-q", "-a", "-F", "-"}));
    EXPECT_EQ(commit_arguments("/r", false), (std::vector<std::string>{"-C", "/r", "commit", "-q", "-F", "-"}));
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



// Sets an environment variable for the length of a scope.
class ScopedCommitDate {
public:
    ScopedCommitDate(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedCommitDate() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedCommitDate(const ScopedCommitDate&) = delete;
    ScopedCommitDate& operator=(const ScopedCommitDate&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

class CommitInOrder : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();

    // A repository with one commit and a change (the same for the same `change`): staged, or left
    // in the working tree.
    std::filesystem::path changed_repo(const std::string& name, bool staged = true, const std::string& change = "one") {
        const auto repo = repo_with_commit(name);
        write_file(repo / "README", "changed: " + change + "\n");
        write_file(repo / "sub/new.txt", "new\n");
        if (staged) git_ok(repo, {"add", "-A"});
        return repo;
    }

    // What a commit leaves in a repository, besides the index's file stamps.
    static std::string left_behind(const std::filesystem::path& repo) {
        std::string text = rev_parse(repo, "HEAD") + "\n";
        for (const char* file : {"logs/HEAD", "logs/refs/heads/main", "COMMIT_EDITMSG"}) {
            text += std::filesystem::exists(repo / ".git" / file) ? read_file(repo / ".git" / file) : "<none>\n";
        }
        text += git_ok(repo, {"ls-files", "--stage"}) + "\n" + git_ok(repo, {"status", "--porcelain"}) + "\n";
        for (const auto& entry : std::filesystem::directory_iterator(repo / ".git")) text += entry.path().filename().string() + " ";
        return text;
    }
};

// Each repository of the batch is committed as one `git commit` after the other would commit it:
// the same commit ids under a fixed clock, the same reflogs, message file, index and status.
// Repositories with a hook are committed the plain way in their turn, the others start ahead.
TEST_F(CommitInOrder, EveryCommitEqualsThePlainCommitOfTheSameChange) {
    const ScopedCommitDate author_date("GIT_AUTHOR_DATE", "1700000000 +0100");
    const ScopedCommitDate committer_date("GIT_COMMITTER_DATE", "1700000000 +0100");
    const std::string message = "one message\n\nfor every member  \n\n\n";
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "all" : "staged");
        const std::string tag = all ? "all-" : "staged-";
        std::vector<std::filesystem::path> batch, plain;
        for (const std::string name : {"a", "b", "c", "d"}) {
            batch.push_back(changed_repo(tag + name, !all, name));
            plain.push_back(changed_repo(tag + "plain-" + name, !all, name));
        }
        for (const std::vector<std::filesystem::path>* repos : {&batch, &plain}) {
            const std::filesystem::path& hooked = (*repos)[2];
            write_file(hooked / ".git/hooks/post-commit", "#!/bin/sh\necho hooked > ../hook-ran-" +
                                                              hooked.filename().string() + "\n");
            std::filesystem::permissions(hooked / ".git/hooks/post-commit", std::filesystem::perms::owner_all);
        }
        auto heads = git.commit_in_order(batch, message, all);
        ASSERT_TRUE(heads.has_value()) << heads.error().message;
        ASSERT_EQ(heads->size(), batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto head = git.commit(plain[i], message, all);
            ASSERT_TRUE(head.has_value()) << head.error().message;
            EXPECT_EQ((*heads)[i], *head) << batch[i];
            EXPECT_EQ(left_behind(batch[i]), left_behind(plain[i])) << batch[i];
        }
        EXPECT_TRUE(std::filesystem::exists(batch[2].parent_path() / ("hook-ran-" + batch[2].filename().string())));
    }
}

// `git commit` runs the repository's automatic maintenance before it returns; so does the batch,
// before it answers: with gc due (two packs over a limit of one), everything ends in one pack.
TEST_F(CommitInOrder, AutomaticMaintenanceHasRunWhenTheBatchAnswers) {
    std::vector<std::filesystem::path> repos;
    for (const char* name : {"a", "b"}) {
        const auto repo = repo_with_commit(name);
        git_ok(repo, {"repack", "-q"});
        qov_test::commit_file(repo, "second.txt", "second\n", "second");
        git_ok(repo, {"repack", "-q"});
        git_ok(repo, {"config", "gc.autoPackLimit", "1"});
        git_ok(repo, {"config", "gc.autoDetach", "false"});
        write_file(repo / "third.txt", "third\n");
        git_ok(repo, {"add", "third.txt"});
        repos.push_back(repo);
    }
    auto heads = git.commit_in_order(repos, "packed", false);
    ASSERT_TRUE(heads.has_value()) << heads.error().message;
    for (const auto& repo : repos) {
        const std::string counts = git_ok(repo, {"count-objects", "-v"});
        EXPECT_NE(counts.find("count: 0\n"), std::string::npos) << repo << counts;
        EXPECT_NE(counts.find("packs: 1\n"), std::string::npos) << repo << counts;
        EXPECT_FALSE(std::filesystem::exists(repo / ".git/objects/maintenance.lock")) << repo;
    }
}

// The first failure ends the batch with the plain commit's error: the repositories before it keep
// their commits, the ones after it are left as they were, with no lock file behind and no message
// file written, also those that had started ahead.
TEST_F(CommitInOrder, TheFirstFailureEndsTheBatchAndLaterRepositoriesStayUntouched) {
    struct Case {
        std::string name;
        bool all;
    };
    for (const Case& c : {Case{"staged", false}, Case{"all", true}}) {
        SCOPED_TRACE(c.name);
        const auto first = changed_repo(c.name + "-first", !c.all);
        const auto empty = repo_with_commit(c.name + "-empty");
        std::vector<std::filesystem::path> repos{first, empty};
        for (int i = 0; i < 5; ++i) repos.push_back(changed_repo(c.name + "-later" + std::to_string(i), !c.all));
        std::vector<std::string> before;
        for (const auto& repo : repos) before.push_back(left_behind(repo));
        const std::string index_before = read_file(repos.back() / ".git/index");

        auto heads = git.commit_in_order(repos, "x", c.all);
        ASSERT_FALSE(heads.has_value());
        const auto plain = git.commit(empty, "x", c.all);
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(heads.error(), plain.error());
        EXPECT_TRUE(heads.error().message.starts_with("git commit failed: ")) << heads.error().message;
        EXPECT_EQ(git_ok(first, {"rev-list", "--count", "HEAD"}), "2");
        for (std::size_t i = 2; i < repos.size(); ++i) {
            EXPECT_EQ(left_behind(repos[i]), before[i]) << repos[i];
            EXPECT_FALSE(std::filesystem::exists(repos[i] / ".git/index.lock")) << repos[i];
        }
        if (c.all) {
            EXPECT_EQ(read_file(repos.back() / ".git/index"), index_before) << "an -a commit's index stays";
        }
    }
}

// A batch longer than the commits that start ahead at once keeps the order of the plain commits
// throughout: a hooked repository past the first window is committed the plain way only once
// every earlier one is committed and none after it, and a failure near the end still leaves the
// repositories after it untouched.
TEST_F(CommitInOrder, ABatchLongerThanItsWindowKeepsTheOrderOfPlainCommits) {
    const std::size_t count = std::max<std::size_t>(2, qov_core::git::usable_cores()) + 3;
    const std::size_t hooked = count - 3;
    const std::size_t empty = count - 2;
    std::vector<std::filesystem::path> repos;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "r" + std::to_string(i);
        repos.push_back(i == empty ? repo_with_commit(name) : changed_repo(name));
    }
    // Each reflog has one line per commit: the hook records how many every repository holds.
    std::string script = "#!/bin/sh\n";
    for (const auto& repo : repos) script += "wc -l < '" + (repo / ".git/logs/HEAD").native() + "' >> ../seen\n";
    write_file(repos[hooked] / ".git/hooks/pre-commit", script);
    std::filesystem::permissions(repos[hooked] / ".git/hooks/pre-commit", std::filesystem::perms::owner_all);
    const std::string last_before = left_behind(repos.back());

    auto heads = git.commit_in_order(repos, "x", false);
    ASSERT_FALSE(heads.has_value());
    EXPECT_TRUE(heads.error().message.starts_with("git commit failed: ")) << heads.error().message;
    std::string expected;
    for (std::size_t i = 0; i < count; ++i) expected += i < hooked ? "2\n" : "1\n";
    EXPECT_EQ(read_file(repos[hooked].parent_path() / "seen"), expected);
    for (std::size_t i = 0; i < empty; ++i) EXPECT_EQ(git_ok(repos[i], {"rev-list", "--count", "HEAD"}), "2") << repos[i];
    EXPECT_EQ(left_behind(repos.back()), last_before);
    EXPECT_FALSE(std::filesystem::exists(repos.back() / ".git/index.lock"));
}

// A repository on an unborn branch gets its first commit in its turn like any other: the HEAD
// remembered before its commit is the unborn one, so the new HEAD counts as advanced.
TEST_F(CommitInOrder, ARepositoryWithoutCommitsGetsItsFirstCommitInItsTurn) {
    const auto unborn = dir("unborn");
    std::filesystem::create_directories(unborn);
    git_ok(unborn, {"init", "-q", "-b", "main"});
    write_file(unborn / "first.txt", "first\n");
    git_ok(unborn, {"add", "first.txt"});
    const std::vector<std::filesystem::path> repos{changed_repo("before"), unborn, changed_repo("after")};

    auto heads = git.commit_in_order(repos, "x", false);
    ASSERT_TRUE(heads.has_value()) << heads.error().message;
    ASSERT_EQ(heads->size(), repos.size());
    for (std::size_t i = 0; i < repos.size(); ++i) {
        EXPECT_EQ((*heads)[i], rev_parse(repos[i], "HEAD")) << repos[i];
        EXPECT_EQ(git_ok(repos[i], {"rev-list", "--count", "HEAD"}), repos[i] == unborn ? "1" : "2") << repos[i];
    }
}

TEST_F(CommitInOrder, AGitThatCannotStartIsReportedBeforeAnyCommit) {
    const std::vector<std::filesystem::path> repos{changed_repo("a"), changed_repo("b")};
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir("empty-path").c_str(), 1);
    auto heads = git.commit_in_order(repos, "x", false);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(heads.has_value());
    EXPECT_EQ(heads.error().message, "failed to run git commit: No such file or directory (os error 2)");
    for (const auto& repo : repos) EXPECT_EQ(git_ok(repo, {"rev-list", "--count", "HEAD"}), "1");
}

// Hooks never see the setting with which a commit that starts ahead holds its maintenance back:
// a repository with any hook, or whose configuration names hooks, is committed the plain way.
TEST_F(CommitInOrder, HooksSeeTheEnvironmentOfAPlainCommit) {
    const auto hooked = changed_repo("hooked");
    const auto elsewhere = changed_repo("elsewhere");
    const auto hooks = dir("hooks");
    for (const auto& [repo, hook] : {std::pair{hooked, hooked / ".git/hooks/pre-commit"},
                                     std::pair{elsewhere, hooks / "pre-commit"}}) {
        write_file(hook, "#!/bin/sh\nprintf '%s' \"$GIT_CONFIG_PARAMETERS\" > \"$(git rev-parse --git-dir)/seen\"\n");
        std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    }
    git_ok(elsewhere, {"config", "core.hooksPath", hooks.native()});
    auto heads = git.commit_in_order({hooked, elsewhere}, "x", false);
    ASSERT_TRUE(heads.has_value()) << heads.error().message;
    for (const auto& repo : {hooked, elsewhere}) {
        ASSERT_TRUE(std::filesystem::exists(repo / ".git/seen")) << repo;
        EXPECT_EQ(read_file(repo / ".git/seen"), "") << repo;
    }
}

// The library's own listing of the tags, sorted: what the listing read from the tag references
// alone must give.
std::optional<Strings> library_tag_list(const std::filesystem::path& path) {
    git_repository* repo = nullptr;
    if (git_repository_open(&repo, path.c_str()) < 0) return std::nullopt;
    git_strarray names{};
    const int rc = git_tag_list(&names, repo);
    git_repository_free(repo);
    if (rc < 0) return std::nullopt;
    Strings tags(names.strings, names.strings + names.count);
    git_strarray_dispose(&names);
    std::sort(tags.begin(), tags.end());
    return tags;
}

// Wherever a tag reference lives (loose, packed, both, in a folder) it is listed once, and only
// the references under "refs/tags/" are: branches and remote branches whose names look like
// tags are not, nor a file in the tags folder that is no reference. A tag that names nothing
// empties the whole listing, as it empties the library's.
TEST_F(CommitsAndTags, TagListGivesWhatTheLibrarysListingGives) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;  // git commands, in order
        Strings expected;
    };
    const Case cases[] = {
        {"loose", {{"tag", "b"}, {"tag", "a"}}, {"a", "b"}},
        {"packed", {{"tag", "p1"}, {"tag", "-a", "-m", "notes", "p2"}, {"pack-refs", "--all"}}, {"p1", "p2"}},
        {"loose over packed",
         {{"tag", "both"}, {"pack-refs", "--all"}, {"commit", "-q", "--allow-empty", "-m", "next"},
          {"tag", "-f", "both"}, {"tag", "loose"}},
         {"both", "loose"}},
        {"in folders", {{"tag", "rel/1.0"}, {"tag", "rel/sub/2.0"}, {"tag", "top"}}, {"rel/1.0", "rel/sub/2.0", "top"}},
        {"branches that look like tags",
         {{"branch", "tags/x"}, {"update-ref", "refs/remotes/origin/tags/y", "HEAD"},
          {"update-ref", "refs/tagsy/z", "HEAD"}, {"tag", "real"}},
         {"real"}},
        {"a tag that names nothing",
         {{"tag", "a-before"}, {"symbolic-ref", "refs/tags/dangling", "refs/heads/nowhere"}, {"tag", "kept"}},
         {}},
        {"a branch that names nothing", {{"symbolic-ref", "refs/heads/dangling", "refs/heads/nowhere"}, {"tag", "kept"}},
         {"kept"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto repo = repo_with_commit(std::string("list-") + c.name);
        for (const auto& command : c.setup) git_ok(repo, command);
        auto listed = git.tag_list(repo);
        ASSERT_TRUE(listed.has_value()) << listed.error().message;
        EXPECT_EQ(*listed, c.expected);
        EXPECT_EQ(library_tag_list(repo), std::optional<Strings>(c.expected));
    }

    // Files written by hand: one under the tags folder that is no reference is passed over, and a
    // table of packed references that cannot be read empties the listing.
    const struct {
        const char* file;
        Strings expected;
    } written[] = {{"refs/tags/broken", {"good"}}, {"packed-refs", {}}};
    for (const auto& w : written) {
        SCOPED_TRACE(w.file);
        const auto broken = repo_with_commit(std::string("list-broken-") + (w.expected.empty() ? "packed" : "loose"));
        git_ok(broken, {"tag", "good"});
        write_file(broken / ".git" / w.file, "not a reference\n");
        auto listed = git.tag_list(broken);
        ASSERT_TRUE(listed.has_value()) << listed.error().message;
        EXPECT_EQ(*listed, w.expected);
        EXPECT_EQ(library_tag_list(broken), std::optional<Strings>(w.expected));
    }

    // A name that is not UTF-8 fails the listing.
    const auto bytes = repo_with_commit("list-bytes");
    git_ok(bytes, {"update-ref", "refs/tags/caf\xe9", "HEAD"});
    auto refused = git.tag_list(bytes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(refused.error().message, "tag name is not UTF-8");
}

}  // namespace

namespace {

class TagInOrder : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();

    // What a tag can leave in a repository: its references, its objects and its tags folder.
    static std::string left_behind(const std::filesystem::path& repo) {
        std::string text = git_ok(repo, {"for-each-ref"}) + "\n" + git_ok(repo, {"count-objects", "-v"}) + "\n";
        for (const auto& entry : std::filesystem::directory_iterator(repo / ".git/refs/tags")) {
            text += entry.path().filename().string() + " ";
        }
        return text;
    }
};

// Each repository of the batch gets the tag one `git tag` after the other gives it: under a fixed
// clock the same tag object (tagger, date, message) or the same lightweight reference. A
// repository with a hook is tagged the plain way in its turn, the others start ahead.
TEST_F(TagInOrder, EveryTagEqualsThePlainTagOfTheSameName) {
    const ScopedCommitDate author_date("GIT_AUTHOR_DATE", "1700000000 +0100");
    const ScopedCommitDate committer_date("GIT_COMMITTER_DATE", "1700000000 +0100");
    const std::optional<std::string> messages[] = {std::nullopt, "release notes\n\nbody  \n\n", ""};
    for (std::size_t m = 0; m < std::size(messages); ++m) {
        SCOPED_TRACE(messages[m] ? "annotated: " + *messages[m] : "lightweight");
        std::vector<std::filesystem::path> batch, plain;
        for (const std::string name : {"a", "b", "c", "d"}) {
            batch.push_back(repo_with_commit(std::to_string(m) + name));
            plain.push_back(repo_with_commit(std::to_string(m) + "plain-" + name));
        }
        write_file(batch[2] / ".git/hooks/post-commit", "#!/bin/sh\n");
        std::filesystem::permissions(batch[2] / ".git/hooks/post-commit", std::filesystem::perms::owner_all);
        auto made = git.tag_create_in_order(batch, "v1", messages[m], false);
        ASSERT_TRUE(made.has_value()) << made.error().message;
        ASSERT_EQ(made->size(), batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto tag = git.tag_create(plain[i], "v1", messages[m], false);
            ASSERT_TRUE(tag.has_value()) << tag.error().message;
            EXPECT_EQ((*made)[i], *tag) << batch[i];
            EXPECT_EQ(rev_parse(batch[i], "refs/tags/v1"), rev_parse(plain[i], "refs/tags/v1")) << batch[i];
            EXPECT_EQ(left_behind(batch[i]), left_behind(plain[i])) << batch[i];
        }
    }
}

// The first failure ends the batch with the plain tag's error: the repositories before it keep
// their tags, the ones after it are left as they were, with no lock file and no tag object, also
// those whose `git tag` had started ahead and waited for its message (ended with its input closed
// instead, each would make a tag with an empty message).
TEST_F(TagInOrder, TheFirstFailureEndsTheBatchAndLaterRepositoriesStayUntouched) {
    for (const std::optional<std::string>& message : {std::optional<std::string>(), std::optional<std::string>("notes")}) {
        const std::string kind = message ? "annotated" : "lightweight";
        SCOPED_TRACE(kind);
        const auto first = repo_with_commit(kind + "-first");
        // "v1/x" leaves no room for a tag "v1".
        const auto taken = repo_with_commit(kind + "-taken");
        git_ok(taken, {"tag", "v1/x"});
        const auto twin = repo_with_commit(kind + "-twin");
        git_ok(twin, {"tag", "v1/x"});
        std::vector<std::filesystem::path> repos{first, taken};
        for (int i = 0; i < 5; ++i) repos.push_back(repo_with_commit(kind + "-later" + std::to_string(i)));
        std::vector<std::string> before;
        for (const auto& repo : repos) before.push_back(left_behind(repo));
        const std::string taken_refs = git_ok(taken, {"for-each-ref"});

        auto made = git.tag_create_in_order(repos, "v1", message, false);
        ASSERT_FALSE(made.has_value());
        const auto plain = git.tag_create(twin, "v1", message, false);
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(made.error(), plain.error());
        EXPECT_TRUE(made.error().message.starts_with("git tag failed: ")) << made.error().message;
        EXPECT_EQ(rev_parse(first, "refs/tags/v1^{commit}"), rev_parse(first, "HEAD"));
        // The failing `git tag` itself may leave its tag object, as it does when run the plain way.
        EXPECT_EQ(git_ok(taken, {"for-each-ref"}), taken_refs);
        for (std::size_t i = 2; i < repos.size(); ++i) EXPECT_EQ(left_behind(repos[i]), before[i]) << repos[i];
    }
}

// The program `git` found first on the search path.
std::filesystem::path git_on_path() {
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / "git";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "git";
}

// Tags `first`, `changed` and `later` in order with a `git` that, in the first one's turn and
// once it has its message (if any), runs `by_hand` (shell lines, `$GIT` the real `git`) while
// the second one's opening, made ahead, waits for its turn.
qov_core::Result<std::vector<GitTagCreation>> tag_changing_before_the_turn(
    const Git2Repository& git, const std::filesystem::path& first, const std::filesystem::path& changed,
    const std::filesystem::path& later, const std::optional<std::string>& message, const std::filesystem::path& scratch,
    const std::string& by_hand) {
    const std::filesystem::path real_git = git_on_path();
    const auto wrapper = scratch / "bin";
    std::filesystem::create_directories(wrapper);
    const std::string kept_message = (scratch / "message").native();
    write_file(wrapper / "git",
               "#!/bin/sh\n"
               "GIT=" + real_git.native() + "\n"
               "if [ \"$1 $2 $3\" = \"-C " + first.native() + " tag\" ]; then\n"
               "  cat > \"" + kept_message + "\"\n"
               "  sleep 0.3\n"
               "  cd " + changed.native() + "\n" + by_hand +
               "  exec $GIT \"$@\" < \"" + kept_message + "\"\n"
               "fi\n"
               "exec $GIT \"$@\"\n");
    std::filesystem::permissions(wrapper / "git", std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const ScopedCommitDate path("PATH", wrapper.native() + ":" + old_path);
    return git.tag_create_in_order({first, changed, later}, "v1", message, false);
}

// A repository's checks after its tag answer what a fresh opening after the tag sees, although its
// opening was made ahead of its turn: here the `git` of the first repository's turn (once it has
// its message, if any) moves the second one's HEAD to a new commit and repacks its objects and
// references by hand, so that the pack and the references read when it was opened are gone.
TEST_F(TagInOrder, TheChecksAfterATagSeeWhatChangedBeforeItsTurn) {
    for (const std::optional<std::string>& message : {std::optional<std::string>(), std::optional<std::string>("notes")}) {
        const std::string kind = message ? "annotated" : "lightweight";
        SCOPED_TRACE(kind);
        const auto first = repo_with_commit(kind + "-first");
        const auto changed = repo_with_commit(kind + "-changed");
        git_ok(changed, {"repack", "-a", "-d", "-q"});
        const auto later = repo_with_commit(kind + "-later");
        const auto made = tag_changing_before_the_turn(git, first, changed, later, message, dir(kind + "-scratch"),
                                                       "  $GIT commit -q --allow-empty -m moved\n"
                                                       "  $GIT repack -a -d -q\n"
                                                       "  $GIT pack-refs --all\n");
        ASSERT_TRUE(made.has_value()) << made.error().message;
        ASSERT_EQ(made->size(), 3u);
        EXPECT_EQ(git_ok(changed, {"log", "-1", "--format=%s"}), "moved");
        EXPECT_EQ((*made)[1], (GitTagCreation{"v1", rev_parse(changed, "HEAD")}));
        EXPECT_EQ(rev_parse(changed, "v1^{commit}"), rev_parse(changed, "HEAD"));
        EXPECT_EQ((*made)[2], (GitTagCreation{"v1", rev_parse(later, "HEAD")}));
    }
}

// The opening of a repository made ahead of its turn has read the commit its HEAD named then;
// what is changed by hand before the turn is what its tag and the checks after it see. Each row
// changes the second repository while the first one's `git tag` runs.
TEST_F(TagInOrder, WhatChangesBeforeATurnIsWhatItsTagNames) {
    struct Case {
        const char* name;
        const char* by_hand;  // shell lines run in the second repository
        bool tag_fails;       // the second repository's `git tag` then fails
    };
    const Case cases[] = {
        {"HEAD back to its parent", "  $GIT reset -q --hard HEAD~1\n", false},
        {"HEAD on another branch", "  $GIT checkout -q --orphan other && $GIT commit -q -m other\n", false},
        {"a tag of the name made by hand", "  $GIT tag v1 HEAD~1\n", true},
    };
    for (const std::optional<std::string>& message : {std::optional<std::string>(), std::optional<std::string>("notes")}) {
        for (const auto& c : cases) {
            const std::string kind = std::string(message ? "annotated " : "lightweight ") + c.name;
            SCOPED_TRACE(kind);
            const std::string key = std::to_string(&c - cases) + (message ? "a" : "l");
            const auto first = repo_with_commit("changes-first-" + key);
            const auto changed = repo_with_commit("changes-changed-" + key);
            commit_file(changed, "second.txt", "second\n", "second");
            const std::string parent = rev_parse(changed, "HEAD~1");
            const std::string opened_at = rev_parse(changed, "HEAD");
            const auto later = repo_with_commit("changes-later-" + key);
            const auto made = tag_changing_before_the_turn(git, first, changed, later, message,
                                                           dir("changes-scratch-" + key), c.by_hand);
            if (c.tag_fails) {
                ASSERT_FALSE(made.has_value());
                EXPECT_TRUE(made.error().message.starts_with("git tag failed: ")) << made.error().message;
                EXPECT_EQ(rev_parse(changed, "v1^{commit}"), parent);
                EXPECT_EQ(git_ok(later, {"tag", "-l"}), "");
                continue;
            }
            ASSERT_TRUE(made.has_value()) << made.error().message;
            ASSERT_EQ(made->size(), 3u);
            const std::string head = rev_parse(changed, "HEAD");
            EXPECT_NE(head, opened_at);
            EXPECT_EQ((*made)[1], (GitTagCreation{"v1", head}));
            EXPECT_EQ(rev_parse(changed, "v1^{commit}"), head);
            EXPECT_EQ((*made)[2], (GitTagCreation{"v1", rev_parse(later, "HEAD")}));
        }
    }
}

}  // namespace
