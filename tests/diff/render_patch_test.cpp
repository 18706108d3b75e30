/*
 * Checks the rendering of diff entries as patch text and as raw records, from the small path and
 * prefix helpers up to whole diffs of temporary repositories. The fixture opens a repository,
 * resolves a comparison, lists the changed entries and renders them one after another. Where
 * possible the result is compared with the output of the git command itself; otherwise exact
 * header, prefix and terminator bytes are expected. The last tests build entries by hand to reach
 * pattern-like names and failures.
 */
#include <gtest/gtest.h>

#include <regex>

#include "diff/render/options.hpp"
#include "diff/render/patch.hpp"
#include "git/repo_diff.hpp"
#include "git/repository_support.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::diff::render::options;
using namespace qov_core::diff::render::patch;
using qov_core::ErrorCode;
using qov_core::Result;
using qov_core::diff::git_diff::ComparisonSpec;
using qov_core::diff::model::RepoDiffComparison;
using qov_core::diff::model::RepoDiffEntry;
using qov_core::diff::model::RepoDiffManifest;
using qov_core::diff::model::RepoDiffOptions;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::write_file;

const std::string patch_body = "line one\nline two\nline three\nline four\nline five\nline six\nline seven\n";

TEST(RenderOptions, PrefixesAndPathHelpers) {
    struct Case {
        ScopeRender scope;
        std::string old_prefix;
        std::string new_prefix;
    };
    // A prefix is the policy's text with outer slashes trimmed, joined to the scope path by one
    // slash if both are non-empty. For example "//old//" becomes "old" and with scope "m" gives
    // "old/m", while "/" trims to nothing and leaves an empty prefix. The default policy supplies
    // "a" and "b".
    const std::vector<Case> cases{
        {{"sub/m", {}}, "a/sub/m", "b/sub/m"},
        {{"", {}}, "a", "b"},
        {{"", {PrefixPolicy::Kind::NoPrefix, "", ""}}, "", ""},
        {{"m", {PrefixPolicy::Kind::NoPrefix, "", ""}}, "m", "m"},
        {{"m", {PrefixPolicy::Kind::Custom, "//old//", "new/"}}, "old/m", "new/m"},
        {{"", {PrefixPolicy::Kind::Custom, "/", "x"}}, "", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.scope.old_prefix(), c.old_prefix) << c.scope.path;
        EXPECT_EQ(c.scope.new_prefix(), c.new_prefix) << c.scope.path;
    }
    EXPECT_EQ(trim_slashes("//a/b///"), "a/b");
    EXPECT_EQ(trim_slashes("///"), "");
    EXPECT_EQ(join_nonempty("a", "b"), "a/b");
    EXPECT_EQ(join_nonempty("", "b"), "b");
    EXPECT_EQ(join_nonempty("a", ""), "a");
    EXPECT_EQ(join_nonempty("", ""), "");

    // Pieces keep their newline, so joining them restores the input; a last piece without a
    // newline is kept as it is, and empty text gives no pieces at all.
    EXPECT_EQ(split_inclusive_nl("a\nb\nc"), (std::vector<std::string_view>{"a\n", "b\n", "c"}));
    EXPECT_EQ(split_inclusive_nl("\n\n"), (std::vector<std::string_view>{"\n", "\n"}));
    EXPECT_TRUE(split_inclusive_nl("").empty());

    RepoDiffEntry same;
    same.old_path = same.new_path = "x";
    // Equal old and new paths collapse to one pathspec. A move needs both, old first, and an
    // addition has no old path to give.
    EXPECT_EQ(entry_pathspecs(same), std::vector<std::string>{"x"});
    RepoDiffEntry moved;
    moved.old_path = "o";
    moved.new_path = "n";
    EXPECT_EQ(entry_pathspecs(moved), (std::vector<std::string>{"o", "n"}));
    RepoDiffEntry added;
    added.new_path = "n";
    EXPECT_EQ(entry_pathspecs(added), std::vector<std::string>{"n"});
}

TEST(RenderLines, RawLinesWithScopesPrefixesAndNul) {
    const std::string status = ":100644 100644 abc1234 def5678 R087";
    struct Case {
        std::string scope;
        std::optional<std::string> prefix;
        bool nul;
        std::string expected;
    };
    using namespace std::string_literals;
    // With nul set, the tabs between fields and the final newline all become NUL bytes. The s
    // suffix is needed because a plain literal would end at its first NUL when turned into a
    // string. An empty scope must leave the paths without a leading slash.
    const std::vector<Case> cases{
        {"m", std::nullopt, false, status + "\tm/old\tm/new\n"},
        {"m", std::nullopt, true, status + "\0m/old\0m/new\0"s},
        {"", std::nullopt, false, status + "\told\tnew\n"},
        {"m", "> ", false, "> " + status + "\tm/old\tm/new\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        emit_raw_line(out, status + "\told\tnew\n", c.scope, c.prefix, c.nul);
        EXPECT_EQ(out, c.expected);
    }
    std::string bare;
    emit_raw_line(bare, "no tab here\n", "m", "|", true);
    // Without a tab there is no path field to find, so scope "m" is not inserted; the line prefix
    // and the changed terminator still apply.
    EXPECT_EQ(bare, "|no tab here\0"s);
}

// Fixture that runs the whole path from repository to rendered bytes, so a test states just its
// spec, diff options and render options.
class RenderPatch : public qov_test::GitTest {
protected:
    // Renders every entry of the repository's diff and concatenates the bytes.
    std::string render_all(const std::filesystem::path& path, const ComparisonSpec& spec, const RepoDiffOptions& opts,
                           const RenderOptions& render, bool raw = false) {
        auto repo = qov_core::git::open_repo(path);
        EXPECT_TRUE(repo.has_value());
        // The resolved comparison is used both for listing the entries and for rendering them; the
        // two steps must look at the same sides, or an entry might have no matching patch.
        auto comparison = qov_core::diff::git_diff::resolve_comparison(repo->get(), spec);
        EXPECT_TRUE(comparison.has_value());
        auto manifest = qov_core::diff::git_diff::diff_repo(repo->get(), *comparison, opts);
        EXPECT_TRUE(manifest.has_value());
        std::string out;
        for (const RepoDiffEntry& entry : manifest->entries) {
            Result<std::string> bytes = raw ? render_raw_entry(repo->get(), *comparison, opts, entry, render)
                                            : render_entry(repo->get(), *comparison, opts, entry, render);
            EXPECT_TRUE(bytes.has_value()) << bytes.error().message;
            // A failed entry is reported by the check above and adds no bytes, so the remaining
            // entries are still rendered.
            out += bytes.value_or("");
        }
        return out;
    }
    // Cuts index lines down to the bare word, so "index abc..def 100644" becomes "index". Texts
    // can then be compared even if the object ids are abbreviated to different lengths.
    static std::string without_index_lines(const std::string& text) {
        return std::regex_replace(text, std::regex("(^|\n)index [^\n]*"), "$1index");
    }
    // Turns on rename and type change detection. Without find_renames a moved file would be listed
    // as a deletion and an addition, and the rename headers tested below would not appear.
    static RepoDiffOptions renames() {
        RepoDiffOptions o;
        o.find_renames = true;
        o.include_typechange = true;
        return o;
    }
};

TEST_F(RenderPatch, ModificationsMatchGitWithTheMemberPrefixes) {
    const auto repo = repo_with_commit();
    commit_file(repo, "a.txt", patch_body, "a");
    commit_file(repo, "gone.txt", "bye\n", "gone");
    // One line is added at the top and one at the end without a newline, which forces the "No
    // newline" marker into the patch.
    write_file(repo / "a.txt", "line zero\n" + patch_body + "tail");
    write_file(repo / "new.txt", "fresh\n");
    git_ok(repo, {"add", "new.txt"});
    std::filesystem::remove(repo / "gone.txt");
    // Stages the edit and the deletion as well, because the expected text comes from git diff
    // --cached, which reads the index and not the working tree.
    git_ok(repo, {"add", "-A"});

    RenderOptions render{{"sub/m", {}}, std::nullopt, false, false};
    const std::string ours = render_all(repo, {std::nullopt, std::nullopt, false, 1}, renames(), render);
    // The text from git_ok is expected without its final newline, so one is added back before
    // comparing with the rendered bytes.
    const std::string git = git_ok(repo, {"diff", "--cached", "--src-prefix=a/sub/m/", "--dst-prefix=b/sub/m/"}) + "\n";
    EXPECT_EQ(without_index_lines(ours), without_index_lines(git));
    EXPECT_NE(ours.find("\n+tail\n\\ No newline at end of file\n"), std::string::npos) << ours;

    // The same staged changes are rendered again with an empty scope and no prefixes, where paths
    // must appear without any leading slash.
    render.scope = {"", {PrefixPolicy::Kind::NoPrefix, "", ""}};
    const std::string bare = render_all(repo, {std::nullopt, std::nullopt, false, 1}, renames(), render);
    EXPECT_EQ(without_index_lines(bare), without_index_lines(git_ok(repo, {"diff", "--cached", "--no-prefix"}) + "\n"));
}

TEST_F(RenderPatch, RenamesNameTheMemberPathInEveryHeaderLine) {
    const auto repo = repo_with_commit();
    commit_file(repo, "old", patch_body, "old");
    git_ok(repo, {"mv", "old", "new"});
    // Adding one line to seven keeps the files similar enough to count as a rename, yet leaves a
    // content change. That is why the patch has "---" and "+++" lines besides the rename lines.
    write_file(repo / "new", patch_body + "more\n");
    git_ok(repo, {"add", "new"});
    const ComparisonSpec cached{std::nullopt, std::nullopt, false, 1};

    const std::string member = render_all(repo, cached, renames(), {{"sub/m", {}}, std::nullopt, false, false});
    EXPECT_TRUE(member.starts_with("diff --git a/sub/m/old b/sub/m/new\n")) << member;
    // Rename lines carry the scope path but not the a/ and b/ prefixes, unlike the header lines
    // around them.
    EXPECT_NE(member.find("\nrename from sub/m/old\nrename to sub/m/new\n"), std::string::npos) << member;
    EXPECT_NE(member.find("\n--- a/sub/m/old\n+++ b/sub/m/new\n"), std::string::npos) << member;

    const std::string root = render_all(repo, cached, renames(), {{"", {}}, std::nullopt, false, false});
    EXPECT_TRUE(root.starts_with("diff --git a/old b/new\n")) << root;
    EXPECT_NE(root.find("\nrename from old\nrename to new\n"), std::string::npos) << root;

    using namespace std::string_literals;
    const std::string raw = render_all(repo, cached, renames(), {{"m", {}}, std::nullopt, false, false}, true);
    EXPECT_TRUE(raw.ends_with("\tm/old\tm/new\n")) << raw;
    EXPECT_TRUE(raw.starts_with(":100644 100644 ")) << raw;
    const std::string nul = render_all(repo, cached, renames(), {{"m", {}}, std::nullopt, true, false}, true);
    // The status field ends at the first tab, so the expected NUL form is that field from the
    // tabbed output followed by both paths, each ended by NUL.
    EXPECT_EQ(nul, raw.substr(0, raw.find('\t')) + "\0m/old\0m/new\0"s);
}

// The library separates a rename's raw paths with a space; the paths stay separate fields even when
// they hold spaces themselves.
TEST_F(RenderPatch, RawRenamesKeepEachPathOneField) {
    // Splitting "old name new name" at spaces would give four pieces and no way to tell where the
    // first path ends. The file is moved without edits, hence the similarity score R100.
    const auto repo = repo_with_commit();
    commit_file(repo, "old name", patch_body, "old");
    git_ok(repo, {"mv", "old name", "new name"});
    const ComparisonSpec cached{std::nullopt, std::nullopt, false, 1};
    using namespace std::string_literals;
    const std::string raw = render_all(repo, cached, renames(), {{"m", {}}, "# ", false, false}, true);
    EXPECT_TRUE(raw.starts_with("# :100644 100644 ")) << raw;
    EXPECT_TRUE(raw.ends_with(" R100\tm/old name\tm/new name\n")) << raw;
    const std::string nul = render_all(repo, cached, renames(), {{"", {}}, std::nullopt, true, false}, true);
    EXPECT_TRUE(nul.ends_with(" R100\0old name\0new name\0"s)) << nul;
}

// A prefix opens each line, but the marker is special. The file's last line has no newline, so the
// output is "> +three", then a second "> ", then a newline, and the marker follows with no prefix
// of its own.
TEST_F(RenderPatch, LinePrefixStartsEveryLineAndEndsTheLineBeforeTheMarker) {
    const auto repo = repo_with_commit();
    commit_file(repo, "f.txt", "one\ntwo\n", "f");
    write_file(repo / "f.txt", "one\ntwo\nthree");
    // The edit is not staged, and the default spec picks it up from the working tree.
    const std::string out = render_all(repo, {}, renames(), {{"m", {}}, "> ", false, false});
    const std::string expected_tail = "> @@ -1,2 +1,3 @@\n>  one\n>  two\n> +three> \n\\ No newline at end of file\n";
    EXPECT_TRUE(out.ends_with(expected_tail)) << out;
    std::size_t lines_before_marker = 0;
    // Cuts off the hunk and marker checked above, so the loop sees header lines alone and can
    // require the prefix on each.
    const std::string head = out.substr(0, out.size() - expected_tail.size());
    for (std::string_view line : split_inclusive_nl(head)) {
        EXPECT_TRUE(line.starts_with("> ")) << line;
        ++lines_before_marker;
    }
    EXPECT_EQ(lines_before_marker, 4u) << "diff, index, --- and +++ lines";
}

TEST_F(RenderPatch, BinaryFilesPrintTheNoticeOrTheBinaryPatch) {
    const auto repo = repo_with_commit();
    // The explicit length keeps the leading NUL byte, which a plain literal would treat as its
    // end; NUL bytes are what make git take content as binary.
    commit_file(repo, "blob.bin", std::string("\0\1\2", 3), "bin");
    write_file(repo / "blob.bin", std::string("\0\1\2\3", 4));
    const std::string notice = render_all(repo, {}, renames(), {{"m", {}}, std::nullopt, false, false});
    EXPECT_NE(notice.find("Binary files a/m/blob.bin and b/m/blob.bin differ\n"), std::string::npos) << notice;
    // The last render flag swaps the one-line notice for a full binary patch; the two forms must
    // not appear together.
    const std::string patch = render_all(repo, {}, renames(), {{"m", {}}, std::nullopt, false, true});
    EXPECT_NE(patch.find("GIT binary patch\n"), std::string::npos) << patch;
    EXPECT_EQ(patch.find("Binary files"), std::string::npos);
}

// A file whose name reads as a pattern gets only its own patch.
TEST_F(RenderPatch, ExactPathsAreNeverMatchedAsPatterns) {
    const auto repo = repo_with_commit();
    // Read as a pattern, "*.txt" would match all four files and "a[1].txt" would match a1.txt. All
    // four are changed below, so any pattern matching would show up as extra patches.
    for (const char* name : {"*.txt", "a[1].txt", "a1.txt", "b.txt"}) commit_file(repo, name, "one\n", name);
    for (const char* name : {"*.txt", "a[1].txt", "a1.txt", "b.txt"}) write_file(repo / name, "two\n");

    auto opened = qov_core::git::open_repo(repo);
    ASSERT_TRUE(opened.has_value());
    const RepoDiffComparison comparison;
    const RepoDiffOptions opts = renames();
    for (const std::string name : {"*.txt", "a[1].txt"}) {
        // The entry is built by hand, so its path is the sole thing that selects what gets
        // rendered.
        RepoDiffEntry entry;
        entry.status = 1;
        entry.old_path = entry.new_path = name;
        const RenderOptions render{{"", {}}, std::nullopt, false, false};
        auto patch = render_entry(opened->get(), comparison, opts, entry, render);
        ASSERT_TRUE(patch.has_value());
        // The ":(literal)" marker stops git from expanding the name, so the expected text covers
        // exactly one file.
        EXPECT_EQ(*patch, git_ok(repo, {"diff", "--", ":(literal)" + name}) + "\n");
        auto raw = render_raw_entry(opened->get(), comparison, opts, entry, render);
        ASSERT_TRUE(raw.has_value());
        // A raw record takes one line per file, so a second line would mean another file was
        // matched.
        EXPECT_EQ(split_inclusive_nl(*raw).size(), 1u) << *raw;
    }
}

TEST_F(RenderPatch, FailuresGiveNoBytes) {
    const auto repo = repo_with_commit();
    write_file(repo / "README", "changed\n");
    auto opened = qov_core::git::open_repo(repo);
    ASSERT_TRUE(opened.has_value());
    RepoDiffEntry entry;
    entry.status = 1;
    entry.old_path = entry.new_path = "README";

    // The explicit length keeps the NUL inside the prefix. Such a value must be refused with an
    // error that names the option, as a C string would be cut to "a".
    const RenderOptions nul_prefix{{"", {PrefixPolicy::Kind::Custom, std::string("a\0b", 3), "b/"}}, {}, false, false};
    auto refused = render_entry(opened->get(), {}, {}, entry, nul_prefix);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(refused.error().message, "invalid diff option 'src_prefix': value must not contain a NUL byte");

    RepoDiffComparison missing;
    missing.mode = 3;
    // Forty digits make a well-formed object id, but the repository holds no such tree. The
    // failure therefore comes from git and not from checking the request.
    missing.old_tree = std::string(40, '2');
    auto failed = render_entry(opened->get(), missing, {}, entry, {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, ErrorCode::GitCommandFailed);
}

}  // namespace
