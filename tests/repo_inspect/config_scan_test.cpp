/*
 * Builds small repositories on disk, plants one suspicious setting in each and checks which layout
 * hazards the config scan reports. Most tests set a key, through git or by writing the config text
 * directly, run the whole scan and compare the complete hazard list, so an extra, absent or
 * reordered hazard fails as well. A value that leads out of the root is expected as an escaping
 * hazard, and one that cannot be followed as an unresolvable one with its reason. Relative hook
 * paths are tried from the worktree first and from the Git directory second, and several
 * expectations depend on that order. The remaining tests call the path functions directly, because
 * the scan's verdicts rest on how links and ".." are resolved.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect_fixture.hpp"
#include "repo_inspect_config_scan.hpp"
#include "repo_inspect_paths.hpp"

namespace qov_repo_inspect_test {
namespace {

using namespace qov_repo_contract;
using qov_test::git_ok;
using qov_test::write_file;
namespace config_scan = qov_repo_inspect::config_scan;
namespace paths = qov_repo_inspect::paths;

class ConfigScan : public InspectTest {
  protected:
    // A repository whose worktree is the root and whose Git directory is the root's ".git".
    fs::path root_repo(const std::string& name = "root") {
        const fs::path root = made(name);
        qov_test::init_repo(root);
        return root;
    }

    // The layout made by root_repo lets the root and its ".git" fill all four arguments. A
    // repository whose Git directory lies elsewhere needs a direct call to hazards() instead.
    static std::vector<LayoutHazard> scan(const fs::path& root) {
        return config_scan::hazards(root, root / ".git", root / ".git", root);
    }
};

TEST_F(ConfigScan, HomeRelativeHooksPathEscapesWithoutTouchingTheFileSystem) {
    // Neither the root nor the bases exist: a resolution would have to read them.
    const fs::path nowhere = dir("absent") / "root";
    // Two bases are given but one hazard is expected: a home-relative value escapes whatever the
    // base, so it is not reported once per base. The value is reported as written, with its tilde.
    EXPECT_EQ(config_scan::check("core.hooksPath", "~/h", nowhere, {nowhere / "w", nowhere / ".git"}),
              (std::vector<LayoutHazard>{hazard::EscapingConfig{"core.hooksPath", "~/h"}}));

    const fs::path root = root_repo();
    git_ok(root, {"config", "core.hooksPath", "~/h"});
    EXPECT_EQ(scan(root), (std::vector<LayoutHazard>{hazard::EscapingConfig{"core.hooksPath", "~/h"}}));
}

TEST_F(ConfigScan, ParentOfTheWorktreeEscapesFromOneBaseOnly) {
    const fs::path root = root_repo();
    git_ok(root, {"config", "core.hooksPath", "../name"});
    // From the worktree it leaves the root; from ".git" it is the root's "name".
    EXPECT_EQ(scan(root), (std::vector<LayoutHazard>{hazard::EscapingConfig{"core.hooksPath", "../name"}}));
    // The worktree comes before ".git". The link loop test depends on this order, since there the
    // first base already ends the search.
    EXPECT_EQ(config_scan::hook_bases(root, root / ".git", root), (std::vector<fs::path>{root, root / ".git"}));
}

TEST_F(ConfigScan, SymlinkInsideLeadingOutsideNamesLinkAndTarget) {
    const fs::path root = root_repo();
    const fs::path outside = made("outside-hooks");
    fs::create_directory_symlink(outside, root / "myhooks");
    git_ok(root, {"config", "core.hooksPath", "myhooks"});
    // When a link leads out, the reported value carries the configured text followed by the link
    // and its target in brackets, so the reader of the hazard can see which link is to blame.
    const std::string value = "myhooks (" + (root / "myhooks").native() + " -> " + outside.native() + ")";
    EXPECT_EQ(scan(root), (std::vector<LayoutHazard>{hazard::EscapingConfig{"core.hooksPath", value}}));
}

TEST_F(ConfigScan, LinksInsideTheRootAreFollowed) {
    const fs::path root = root_repo();
    fs::create_directories(root / "real" / "hooks");
    fs::create_directory_symlink(root / "real", root / "via");
    // The link's relative target is read from the link's own directory, so "dangling/more" becomes
    // "missing-inside/more" under the root. Nothing exists there, yet the path counts as inside.
    fs::create_symlink("missing-inside", root / "dangling");
    for (const std::string value : {"via/hooks", "dangling/more", "via/../real/hooks"}) {
        // Setting the key again replaces its value, so each round scans one value only. The third
        // value climbs from "real", the target of "via", back to the root and then down to
        // "real/hooks".
        git_ok(root, {"config", "core.hooksPath", value});
        EXPECT_EQ(scan(root), std::vector<LayoutHazard>{}) << value;
    }
}

TEST_F(ConfigScan, LinkLoopPassesThroughMoreThan32Symlinks) {
    const fs::path root = root_repo();
    // A symlink may be created before its target exists, which is what lets these two point at
    // each other.
    fs::create_symlink("b", root / "a");
    fs::create_symlink("a", root / "b");
    git_ok(root, {"config", "core.hooksPath", "a"});
    // Depth 0 reads "a", each level flips, and depth 33 is refused at "b". The worktree base
    // stops the search; ".git" is not tried after it.
    EXPECT_EQ(scan(root), (std::vector<LayoutHazard>{hazard::UnresolvableConfig{
                              "core.hooksPath", (root / "b").native() + " passes through more than 32 symlinks"}}));
}

TEST_F(ConfigScan, IncludeInsideAnIncludedFileHasNoKnowableBase) {
    const fs::path root = root_repo();
    write_file(root / ".git" / "extra.cfg", "[include]\n\tpath = anything\n");
    // This first include is relative too, but it stands in the repository's own config and so
    // resolves beside it, to the file written above. The hazard comes from the nested include
    // alone, and "anything" need not exist.
    git_ok(root, {"config", "include.path", "extra.cfg"});
    EXPECT_EQ(scan(root), (std::vector<LayoutHazard>{hazard::UnresolvableConfig{
                              "include.path", "a relative include inside an included file has no knowable base"}}));
}

TEST_F(ConfigScan, UrlRewritesToLocalPathsAreChecked) {
    const fs::path root = root_repo();
    const fs::path mirror = made("mirror");
    git_ok(root, {"config", "url.file://" + mirror.native() + ".insteadOf", "https://example.invalid/"});
    // Git splits a dotted key at its first and last dot, so the dots of the host name stay in the
    // subsection. This rewrite leads to a network address and not to a path, so no hazard is
    // expected for it.
    git_ok(root, {"config", "url.https://mirror.invalid/.insteadOf", "https://example.invalid/"});
    git_ok(root, {"config", "url." + mirror.native() + ".pushInsteadOf", "ssh://example.invalid/"});
    // A local target under the root gives no hazard either. Of the four rewrites only the two that
    // lead to the mirror, which lies beside the root, are expected, in the order they were
    // written.
    git_ok(root, {"config", "url.file://" + (root / "inside").native() + ".insteadOf", "x:"});
    EXPECT_EQ(scan(root),
              (std::vector<LayoutHazard>{
                  hazard::EscapingConfig{"url.file://" + mirror.native() + ".insteadOf", mirror.native()},
                  hazard::EscapingConfig{"url." + mirror.native() + ".pushInsteadOf", mirror.native()},
              }));
}

struct ValueCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    std::string name;
    std::string config;  // appended to the repository's config
    std::vector<LayoutHazard> expected;
};

class ConfigScanValues : public ConfigScan, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ConfigScanValues, GiveTheirHazards) {
    const fs::path root = root_repo();
    // The text is appended by hand because git config cannot write some of these forms, such as a
    // key without "=". What the repository's config already holds is kept in front of it.
    const std::string existing = qov_test::read_file(root / ".git" / "config");
    write_file(root / ".git" / "config", existing + GetParam().config);
    EXPECT_EQ(scan(root), GetParam().expected);
}

// A key without a value and a key with an empty one have different reasons. The includeIf path is
// reported although its condition names a directory the repository is not in, so the condition
// does not excuse the path. The last case expects nothing: "git@host:" names a remote host, and
// core.editor is not a scanned key even though its value is an absolute path outside the root.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigScanValues,
    ::testing::Values(
        ValueCase{"no_value", "[core]\n\thooksPath\n",
                  {hazard::UnresolvableConfig{"core.hooksPath", "the key has no value"}}},
        ValueCase{"empty_value", "[core]\n\thooksPath = \"\"\n",
                  {hazard::UnresolvableConfig{"core.hooksPath", "the value is empty"}}},
        ValueCase{"not_utf8", "[core]\n\thooksPath = h\xff\n",
                  {hazard::UnresolvableConfig{"core.hooksPath", "the value is not valid UTF-8"}}},
        ValueCase{"absolute_outside", "[core]\n\tworktree = /\n", {hazard::EscapingConfig{"core.worktree", "/"}}},
        ValueCase{"include_if_label_keeps_its_case", "[includeIf \"gitdir:/Elsewhere/\"]\n\tpath = /x.cfg\n",
                  {hazard::EscapingConfig{"includeIf.gitdir:/Elsewhere/.path", "/x.cfg"}}},
        ValueCase{"url_section_without_subsection", "[url]\n\tinsteadOf = x\n",
                  {hazard::UnresolvableConfig{"url..insteadOf", "the url subsection could not be read"}}},
        ValueCase{"network_url_and_other_keys", "[url \"git@host:\"]\n\tinsteadOf = x\n[core]\n\teditor = /bin/vi\n",
                  {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigScan, MissingCommonConfigIsUnresolvable) {
    const fs::path root = root_repo();
    // The scan must not take an absent config for an empty one, which would look like a repository
    // without hazards. The reason is expected to hold the full path and the system's error text.
    fs::remove(root / ".git" / "config");
    EXPECT_EQ(scan(root), (std::vector<LayoutHazard>{hazard::UnresolvableConfig{
                              "config", (root / ".git" / "config").native() +
                                            ": No such file or directory (os error 2)"}}));
}

TEST_F(ConfigScan, WorktreeConfigIsScannedWhenPresent) {
    const fs::path root = root_repo();
    // The test body does not set extensions.worktreeConfig, without which Git itself ignores this
    // file. Its presence is enough for the scan to read it.
    write_file(root / ".git" / "config.worktree", "[core]\n\thooksPath = /\n");
    EXPECT_EQ(scan(root), (std::vector<LayoutHazard>{hazard::EscapingConfig{"core.hooksPath", "/"}}));
}

TEST(PathsTest, ContainsComparesWholeComponents) {
    struct Case {
        fs::path root;
        fs::path path;
        bool inside;
    };
    // "/w/rootX" begins with the text "/w/root" but differs in its last component, so a plain
    // string prefix test would get it wrong. A trailing slash still means the root itself, and "/"
    // contains every absolute path.
    for (const Case& c : std::vector<Case>{
             {"/w/root", "/w/root", true},
             {"/w/root", "/w/root/a/b", true},
             {"/w/root", "/w/root/", true},
             {"/w/root", "/w/rootX", false},
             {"/w/root", "/w/rootX/a", false},
             {"/w/root", "/w", false},
             {"/", "/anything", true},
         }) {
        EXPECT_EQ(paths::contains(c.root, c.path), c.inside) << c.root << " " << c.path;
    }
}

TEST(PathsTest, NormaliseDropsDotsAndClimbs) {
    // The rules differ from std::filesystem's lexically_normal, which would keep the trailing
    // slash here and drop a ".." at the top. Keeping it shows that a path climbed too far: in
    // "/a/b/../../.." two climbs use up "b" and "a", and the third remains as "/..".
    EXPECT_EQ(paths::normalise("/a/./b/../c/"), fs::path("/a/c"));
    EXPECT_EQ(paths::normalise("/a/b/../../.."), fs::path("/.."));
    EXPECT_EQ(paths::normalise("/../x"), fs::path("/../x"));
}

TEST_F(ConfigScan, SiblingWithALongerNameIsOutside) {
    const fs::path root = made("root");
    made("rootX");
    // The result carries the resolved path even though "h" does not exist.
    EXPECT_EQ(paths::resolve_within(root, root, "../rootX/h"),
              paths::Resolution(paths::resolution::Outside{root.parent_path() / "rootX" / "h"}));
}

// A ".." after a link climbs from the link's target, as the kernel does, never textually over the
// link: a path through a link to outside stays outside whatever follows it.
TEST_F(ConfigScan, ParentAfterALinkClimbsFromTheLinksTarget) {
    const fs::path root = made("root");
    fs::create_directories(root / "a" / "b");
    const fs::path outside = made("elsewhere");
    fs::create_directory(outside / "deep");
    fs::create_directory_symlink(outside / "deep", root / "out");
    fs::create_directory_symlink(root / "a" / "b", root / "in");
    struct Case {
        std::string text;
        paths::Resolution expected;
    };
    // Once a link leaves the root, the result names that link and its target, and the rest of the
    // text no longer matters. "in/../../../c" climbs from "a/b" to "a", to the root and past it;
    // no link led out, so it is Outside and not Escapes. A component that does not exist has no
    // target to climb from, so "missing/.." comes back to the root.
    for (const Case& c : std::vector<Case>{
             {"out/../y", paths::resolution::Escapes{root / "out", outside / "deep"}},
             {"out/../../y", paths::resolution::Escapes{root / "out", outside / "deep"}},
             {"in/../c", paths::resolution::Inside{root / "a" / "c"}},
             {"in/../../c", paths::resolution::Inside{root / "c"}},
             {"in/../../../c", paths::resolution::Outside{root.parent_path() / "c"}},
             {"a/../in/x", paths::resolution::Inside{root / "a" / "b" / "x"}},
             {"missing/../in", paths::resolution::Inside{root / "a" / "b"}},
         }) {
        EXPECT_EQ(paths::resolve_within(root, root, c.text), c.expected) << c.text;
    }
}

TEST_F(ConfigScan, HooksPathThroughALinkToOutsideAndBackIsAHazard) {
    const fs::path root = root_repo();
    const fs::path outside = made("outside-hooks");
    fs::create_directory_symlink(outside, root / "x");
    // With this directory present, a textual reading of "x/../hooks" would arrive at an existing
    // path inside the root and report nothing.
    fs::create_directory(root / "hooks");
    git_ok(root, {"config", "core.hooksPath", "x/../hooks"});
    const std::string value = "x/../hooks (" + (root / "x").native() + " -> " + outside.native() + ")";
    // From ".git" the path stays inside; from the worktree it passes the link.
    EXPECT_EQ(scan(root), (std::vector<LayoutHazard>{hazard::EscapingConfig{"core.hooksPath", value}}));
}

}  // namespace
}  // namespace qov_repo_inspect_test
