/*
 * Builds real repositories with the git program, compares two of their states through the
 * library-backed repository and holds the result against `git diff --numstat` or fixed
 * expectations. A request takes two steps: resolve_comparison turns revisions and a mode into tree
 * ids, and diff_manifest turns those into entries with line counts. The fixture's manifest() joins
 * both steps where success is expected, while refusals are tested on the steps themselves. As the
 * cases show, mode 0 compares the index with the worktree, 1 a commit with the index, 2 a commit
 * with the worktree and 3 two commits.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "git/backend.hpp"
#include "git/repo_diff.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_core::diff::git_diff::ComparisonSpec;
using qov_core::diff::git_diff::similarity_from_patch_text;
using qov_core::diff::model::RepoDiffComparison;
using qov_core::diff::model::RepoDiffEntry;
using qov_core::diff::model::RepoDiffManifest;
using qov_core::diff::model::RepoDiffOptions;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;
using qov_test::write_file;

// Long enough for rename detection to pair the old and the new path.
const std::string body = "line one\nline two\nline three\nline four\nline five\nline six\nline seven\n";

// Sets nothing but the mode. This is the expected answer for an unborn HEAD in mode 1, and a blank
// that the failure test fills in by hand.
RepoDiffComparison no_trees(std::uint8_t mode) {
    RepoDiffComparison out;
    out.mode = mode;
    return out;
}

// Both sides of a comparison with git are reduced to maps keyed by path, so the order in which
// entries are listed plays no part in equality.
class RepoDiff : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make();

    RepoDiffManifest manifest(const std::filesystem::path& repo, const ComparisonSpec& spec,
                              const RepoDiffOptions& options = {}) {
        auto comparison = git.resolve_comparison(repo, spec);
        EXPECT_TRUE(comparison.has_value()) << comparison.error().message;
        // The expectation above records a failure without leaving the method, so this return keeps
        // *comparison from being read when it holds an error. The caller gets an empty manifest in
        // a test already marked as failed.
        if (!comparison) return {};
        auto out = git.diff_manifest(repo, *comparison, options);
        EXPECT_TRUE(out.has_value()) << out.error().message;
        return out.value_or(RepoDiffManifest{});
    }

    // path -> "added\tdeleted" as `git diff --numstat` prints it (binary files as "-\t-").
    static std::map<std::string, std::string> numstat_of(const RepoDiffManifest& m) {
        std::map<std::string, std::string> out;
        for (const RepoDiffEntry& e : m.entries) {
            // Binary entries carry no counts, so the flag has to be tested before the two
            // optionals are read.
            const std::string counts = e.binary ? "-\t-" : std::to_string(*e.additions) + "\t" +
                                                               std::to_string(*e.deletions);
            out.emplace(e.new_path.value_or(*e.old_path), counts);
        }
        return out;
    }
    static std::map<std::string, std::string> git_numstat(const std::filesystem::path& repo,
                                                          std::vector<std::string> args) {
        // The options go in front because the caller's arguments may end in revisions:
        // {"--cached", first} becomes `diff --no-renames --numstat --cached <first>`. Renames are
        // switched off since git may pair paths by default, while a manifest with default options
        // lists a move as a deletion and an addition.
        args.insert(args.begin(), {"diff", "--no-renames", "--numstat"});
        std::istringstream lines(git_ok(repo, args));
        std::map<std::string, std::string> out;
        for (std::string line; std::getline(lines, line);) {
            // Finds the second tab, which ends the counts. In "1\t0\tkept.txt" the tabs are at 1
            // and 3, so the counts are "1\t0" and the path starts at 4.
            const auto tab = line.find('\t', line.find('\t') + 1);
            out.emplace(line.substr(tab + 1), line.substr(0, tab));
        }
        return out;
    }
};

TEST_F(RepoDiff, EveryModeCountsLinesLikeGit) {
    const auto repo = repo_with_commit();
    commit_file(repo, "kept.txt", body, "kept");
    commit_file(repo, "gone.txt", body, "gone");
    const std::string first = rev_parse(repo, "HEAD");
    commit_file(repo, "kept.txt", body + "committed\n", "second");
    // kept.txt differs at every layer, so a mode that reads the wrong side gets a wrong count.
    // Against the first commit, HEAD adds 1 line, the index 3 and the worktree 4; index to
    // worktree is therefore 1 and HEAD to index 2.
    write_file(repo / "kept.txt", "line zero\n" + body + "committed\nstaged\n");
    git_ok(repo, {"add", "kept.txt"});
    write_file(repo / "kept.txt", "line zero\n" + body + "committed\nstaged\nworktree\n");
    git_ok(repo, {"rm", "-q", "gone.txt"});
    write_file(repo / "new.txt", "a\nb\n");
    git_ok(repo, {"add", "new.txt"});
    // This change is not staged, so it must show up in the worktree modes and stay out of the
    // index ones.
    write_file(repo / "README", "hello\nmore\n");
    write_file(repo / "untracked.txt", "never listed\n");

    struct Case {
        const char* name;
        ComparisonSpec spec;
        std::vector<std::string> git_args;
    };
    // Each row pairs a request with the git arguments that mean the same. A missing revision
    // stands for HEAD in modes 1 to 3.
    const std::vector<Case> cases{
        {"index to worktree", {std::nullopt, std::nullopt, false, 0}, {}},
        {"head to index", {std::nullopt, std::nullopt, false, 1}, {"--cached"}},
        {"revision to index", {first, std::nullopt, false, 1}, {"--cached", first}},
        {"head to worktree", {std::nullopt, std::nullopt, false, 2}, {"HEAD"}},
        {"revision to worktree", {first, std::nullopt, false, 2}, {first}},
        {"revision to revision", {first, "HEAD", false, 3}, {first, "HEAD"}},
        {"head to head", {std::nullopt, std::nullopt, false, 3}, {"HEAD", "HEAD"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RepoDiffManifest m = manifest(repo, c.spec);
        EXPECT_EQ(numstat_of(m), git_numstat(repo, c.git_args));
        std::uint64_t additions = 0;
        std::uint64_t deletions = 0;
        // The totals are recomputed from the entries. Reading the counts without a check for
        // binary entries works because this repository's changed files are all text.
        for (const RepoDiffEntry& e : m.entries) {
            additions += *e.additions;
            deletions += *e.deletions;
            EXPECT_NE(e.new_path, "untracked.txt");
        }
        EXPECT_EQ(m.total_additions, additions);
        EXPECT_EQ(m.total_deletions, deletions);
    }
    EXPECT_TRUE(manifest(repo, {std::nullopt, std::nullopt, false, 3}).entries.empty());
}

TEST_F(RepoDiff, StatusesPathsAndModes) {
    const auto repo = repo_with_commit();
    commit_file(repo, "mod.txt", "one\n", "mod");
    commit_file(repo, "del.txt", "one\n", "del");
    commit_file(repo, "kind.txt", "one\n", "kind");
    write_file(repo / "mod.txt", "two\n");
    std::filesystem::remove(repo / "del.txt");
    std::filesystem::remove(repo / "kind.txt");
    // The same path goes from a regular file to a symbolic link, which is a change of kind rather
    // than of content.
    std::filesystem::create_symlink("mod.txt", repo / "kind.txt");
    write_file(repo / "add.sh", "#!/bin/sh\n");
    std::filesystem::permissions(repo / "add.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    git_ok(repo, {"add", "-A"});

    RepoDiffOptions options;
    options.include_typechange = true;
    std::map<std::string, RepoDiffEntry> by_path;
    for (const RepoDiffEntry& e : manifest(repo, {std::nullopt, std::nullopt, false, 1}, options).entries) {
        // Entries without a new path would share the empty key and collapse into one, which the
        // size check below would expose. The lookup of del.txt also shows that a deletion still
        // carries its path on the new side, though it has no new mode.
        by_path.emplace(e.new_path.value_or(""), e);
    }
    ASSERT_EQ(by_path.size(), 4u);
    EXPECT_EQ(by_path["add.sh"].status, 0);
    EXPECT_EQ(by_path["add.sh"].old_mode, std::nullopt);
    EXPECT_EQ(by_path["add.sh"].new_mode, 0100755u);
    EXPECT_EQ(by_path["mod.txt"].status, 1);
    EXPECT_EQ(by_path["mod.txt"].old_mode, 0100644u);
    EXPECT_EQ(by_path["del.txt"].status, 2);
    EXPECT_EQ(by_path["del.txt"].new_mode, std::nullopt);
    EXPECT_EQ(by_path["kind.txt"].status, 4);
    EXPECT_EQ(by_path["kind.txt"].new_mode, 0120000u);
    EXPECT_EQ(by_path["mod.txt"].similarity, std::nullopt);

    options.include_typechange = false;
    // Rows are counted instead of mapped, because both carry the same path and a map would keep
    // just one of them.
    int kind_rows = 0;
    for (const RepoDiffEntry& e : manifest(repo, {std::nullopt, std::nullopt, false, 1}, options).entries) {
        if (e.new_path == "kind.txt") ++kind_rows;
    }
    EXPECT_EQ(kind_rows, 2) << "without typechange a change of kind is a deletion and an addition";

    options.pathspecs = {"m*"};
    const auto only = manifest(repo, {std::nullopt, std::nullopt, false, 1}, options);
    ASSERT_EQ(only.entries.size(), 1u);
    EXPECT_EQ(only.entries[0].new_path, "mod.txt");

    options.pathspecs = {};
    // With the sides swapped the index is the old state, so the file that was added reads as
    // deleted and the deleted one as added.
    options.reverse = true;
    for (const RepoDiffEntry& e : manifest(repo, {std::nullopt, std::nullopt, false, 1}, options).entries) {
        if (e.old_path == "add.sh") {
            EXPECT_EQ(e.status, 2);
        }
        if (e.old_path == "del.txt") {
            EXPECT_EQ(e.status, 0);
        }
    }
}

TEST_F(RepoDiff, RenamesTakeTheSimilarityOfThePatchHeader) {
    const auto repo = repo_with_commit();
    commit_file(repo, "old.txt", body, "old");
    // The length is passed explicitly because the text starts with a NUL byte, where a plain C
    // string would end. The 10 bytes plus the 50 appended below give 60, and the NULs make Git
    // treat the file as binary.
    std::string binary("\0\1\2binary\0", 10);
    for (int i = 0; i < 50; ++i) binary += static_cast<char>(i);
    commit_file(repo, "old.bin", binary, "bin");
    git_ok(repo, {"mv", "old.txt", "new.txt"});
    git_ok(repo, {"mv", "old.bin", "new.bin"});
    // The text file is moved and edited, the binary one just moved, so one pair is similar and the
    // other identical.
    write_file(repo / "new.txt", body + "one more\n");
    git_ok(repo, {"add", "new.txt"});
    const ComparisonSpec cached{std::nullopt, std::nullopt, false, 1};

    // Without rename detection each of the two moves is a deletion plus an addition, hence four
    // entries.
    const auto plain = manifest(repo, cached);
    ASSERT_EQ(plain.entries.size(), 4u);
    for (const RepoDiffEntry& e : plain.entries) EXPECT_TRUE(e.status == 0 || e.status == 2);

    RepoDiffOptions options;
    options.find_renames = true;
    const auto renamed = manifest(repo, cached, options);
    ASSERT_EQ(renamed.entries.size(), 2u);
    std::map<std::string, RepoDiffEntry> by_path;
    for (const RepoDiffEntry& e : renamed.entries) by_path.emplace(*e.new_path, e);

    const RepoDiffEntry& text = by_path.at("new.txt");
    EXPECT_EQ(text.status, 3);
    EXPECT_EQ(text.old_path, "old.txt");
    // The library scores similarity its own way (not as `git diff -M` does); a changed file
    // scores below 100.
    ASSERT_TRUE(text.similarity.has_value());
    EXPECT_GT(*text.similarity, 50);
    EXPECT_LT(*text.similarity, 100);
    EXPECT_EQ(text.additions, 1u);

    const RepoDiffEntry& bin = by_path.at("new.bin");
    EXPECT_EQ(bin.status, 3);
    EXPECT_TRUE(bin.binary);
    EXPECT_EQ(bin.similarity, 100);
    EXPECT_EQ(bin.additions, std::nullopt);
    EXPECT_EQ(bin.deletions, std::nullopt);
    // The binary rename has no counts and adds nothing to the totals, which leaves the one line
    // appended to the text file.
    EXPECT_EQ(renamed.total_additions, 1u);

    // The edited text file no longer pairs and falls back to a deletion and an addition; with the
    // binary rename that makes three entries.
    options.rename_threshold = 100;
    const auto strict = manifest(repo, cached, options);
    EXPECT_EQ(strict.entries.size(), 3u) << "only the unchanged binary file pairs at a threshold of 100";
}

TEST_F(RepoDiff, SimilarityLineParsing) {
    // A value above 100 is capped, so 250 gives 100. A line without digits, or with 99999, which
    // does not fit 16 bits, is passed over and the next line decides. "dissimilarity index" must
    // not match, and where no line matches the answer is 100. The percent sign may be missing at
    // the end of the text.
    const std::vector<std::pair<std::string, std::uint16_t>> cases{
        {"diff --git a/x b/y\nsimilarity index 87%\nrename from x\n", 87},
        {"similarity index 087%\r\n", 87},
        {"similarity index 250%\n", 100},
        {"similarity index %\nsimilarity index 99999%\nsimilarity index 42%\n", 42},
        {"dissimilarity index 12%\n", 100},
        {"", 100},
        {"similarity index 5", 5},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(similarity_from_patch_text(text), expected) << text;
}

TEST_F(RepoDiff, UnbornHeadAndMergeBases) {
    const auto empty = dir("empty");
    qov_test::init_repo(empty);
    write_file(empty / "a.txt", "a\n");
    write_file(empty / "b.txt", "b\n");
    git_ok(empty, {"add", "-A"});
    // With no commit to compare against, everything in the index counts as added. Mode 2 has no
    // such fallback and is refused below.
    const auto staged = manifest(empty, {std::nullopt, std::nullopt, false, 1});
    ASSERT_EQ(staged.entries.size(), 2u);
    for (const RepoDiffEntry& e : staged.entries) EXPECT_EQ(e.status, 0);
    EXPECT_EQ(git.resolve_comparison(empty, {std::nullopt, std::nullopt, false, 1}), no_trees(1));
    auto refused = git.resolve_comparison(empty, {std::nullopt, std::nullopt, false, 2});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(refused.error().message, "cannot diff against HEAD in a repository with no commits");

    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    // main and side each gain one commit after this point, which makes the commit in base their
    // merge base.
    git_ok(repo, {"branch", "side"});
    commit_file(repo, "main.txt", "main\n", "on main");
    git_ok(repo, {"checkout", "-q", "side"});
    commit_file(repo, "side.txt", "side\n", "on side");
    git_ok(repo, {"checkout", "-q", "main"});
    const std::string base_tree = rev_parse(repo, base + "^{tree}");

    // The third field asks for the merge base, so the old side becomes the tree of base while the
    // tree of side is still reported separately. A direct comparison with side would also list
    // side.txt as deleted; from the merge base, main.txt is the one change.
    auto range = git.resolve_comparison(repo, {"side", std::nullopt, true, 3});
    ASSERT_TRUE(range.has_value()) << range.error().message;
    EXPECT_EQ(range->old_tree, base_tree);
    EXPECT_EQ(range->merge_base_tree, base_tree);
    EXPECT_EQ(range->old_revision_tree, rev_parse(repo, "side^{tree}"));
    EXPECT_EQ(range->new_tree, rev_parse(repo, "HEAD^{tree}"));
    EXPECT_EQ(range->new_revision_tree, range->new_tree);
    EXPECT_EQ(range->mode, 3);
    const auto since_base = git.diff_manifest(repo, *range, {});
    ASSERT_TRUE(since_base.has_value());
    ASSERT_EQ(since_base->entries.size(), 1u);
    EXPECT_EQ(since_base->entries[0].new_path, "main.txt");

    auto worktree = git.resolve_comparison(repo, {"side", std::nullopt, true, 2});
    ASSERT_TRUE(worktree.has_value());
    EXPECT_EQ(worktree->old_tree, base_tree);
    EXPECT_EQ(worktree->old_revision_tree, rev_parse(repo, "side^{tree}"));
    // The new side is the worktree, which has no tree id.
    EXPECT_EQ(worktree->new_tree, std::nullopt);

    // An orphan branch keeps the index but starts a new root commit, so it shares files with main
    // and no ancestor.
    git_ok(repo, {"checkout", "-q", "--orphan", "alone"});
    git_ok(repo, {"commit", "-q", "-m", "unrelated"});
    git_ok(repo, {"checkout", "-q", "main"});
    // The message names HEAD when no new revision was given, even in mode 1, where the new side is
    // the index.
    for (const auto& [spec, message] : std::vector<std::pair<ComparisonSpec, std::string>>{
             {{"alone", std::nullopt, true, 3}, "no merge base between 'alone' and 'HEAD'"},
             {{"main", "alone", true, 3}, "no merge base between 'main' and 'alone'"},
             {{"alone", std::nullopt, true, 1}, "no merge base between 'alone' and 'HEAD'"}}) {
        auto out = git.resolve_comparison(repo, spec);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().code, ErrorCode::GitCommandFailed);
        EXPECT_EQ(out.error().message, message);
    }
}

TEST_F(RepoDiff, LibraryFailuresCarryTheLibraryMessage) {
    const auto repo = repo_with_commit();
    auto bad = git.resolve_comparison(repo, {"no-such-rev", std::nullopt, false, 3});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, ErrorCode::GitCommandFailed);
    EXPECT_NE(bad.error().message.find("no-such-rev"), std::string::npos) << bad.error().message;

    RepoDiffComparison missing_tree = no_trees(2);
    // A well-formed id that names no object gets past any check of its form, so the failure comes
    // from looking up the tree.
    missing_tree.old_tree = std::string(40, '1');
    auto diff = git.diff_manifest(repo, missing_tree, {});
    ASSERT_FALSE(diff.has_value());
    EXPECT_EQ(diff.error().code, ErrorCode::GitCommandFailed);

    auto not_repo = git.resolve_comparison(dir("nowhere"), {});
    ASSERT_FALSE(not_repo.has_value());
    EXPECT_EQ(not_repo.error().code, ErrorCode::GitCommandFailed);
}

}  // namespace
