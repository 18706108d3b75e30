/*
 * Checks how the managed block of a repository's exclude file is composed, placed, refreshed and
 * published. The first test works on strings alone; the others build a root on disk, derive the
 * block from its manifest, lock and checkouts, and read the file back. Two of them also ask git
 * itself whether member paths have dropped out of its sight. The fixture's helpers take every path
 * from root_, so a test must assign it before calling them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "git/backend.hpp"
#include "workspace_fixture.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_core::workspace_ops::sync_workspace_boundary;
using namespace qov_workspace_ops_test;
using qov_core::ErrorCode;

// The marker text is repeated here as a literal, so these tests fail if the text that the code
// under test writes should change.
const std::string begin_line = "# BEGIN QOV managed member repositories";
const std::string end_line = "# END QOV managed member repositories";

// Gives the expected block without a line feed after the END marker; callers add it, because what
// follows END differs from case to case. Member lines are kept in the order given, so they must be
// passed in the order the real output has. With no members the result is four lines: BEGIN, the
// two fixed entries and END.
std::string block_of(const std::vector<std::string>& member_lines) {
    std::string out = begin_line + "\n/.qov/\n/qov.conf/.tmp/\n";
    for (const auto& line : member_lines) out += line + "\n";
    return out + end_line;
}

// A block runs from a BEGIN to the END after it, with no other BEGIN between them. Where no such
// pair exists, the block is appended and the lone markers stay as ordinary text.
TEST(ReplaceManagedBlock, OwnsOnlyTheFirstCompleteBlock) {
    const std::string block = block_of({"/a/", "/b/"});
    const std::string old = block_of({"/old/"});
    const std::string other = block_of({"/second/"});
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // A text of nothing but whitespace is dropped, while other text gets a line feed before an
    // appended block if it lacks one: "user" becomes "user\n" plus the block. After a replaced
    // block a line feed is added only if none follows, so " tail" moves to its own line while two
    // line feeds stay two.
    const std::vector<Case> cases = {
        {"empty file", "", block + "\n"},
        {"one line without a final line feed", "user", "user\n" + block + "\n"},
        {"one line with a final line feed", "user\n", "user\n" + block + "\n"},
        {"whitespace only", "  \n\n\t \n", block + "\n"},
        {"unicode whitespace only", "\xe3\x80\x80\n\xc2\xa0", block + "\n"},
        {"user lines around a block", "pre\n" + old + "\npost\n", "pre\n" + block + "\npost\n"},
        {"block at the end without a line feed", "pre\n" + old, "pre\n" + block + "\n"},
        {"block at the end with two line feeds", "pre\n" + old + "\n\n", "pre\n" + block + "\n\n"},
        {"missing END", "pre\n" + begin_line + "\n/x/\n", "pre\n" + begin_line + "\n/x/\n" + block + "\n"},
        {"END before BEGIN", end_line + "\n" + begin_line + "\n", end_line + "\n" + begin_line + "\n" + block + "\n"},
        {"stray BEGIN before a block", "pre\n" + begin_line + "\n/x/\n" + old + "\n",
         "pre\n" + begin_line + "\n/x/\n" + block + "\n"},
        {"two blocks", "x\n" + old + "\nmid\n" + other + "\n", "x\n" + block + "\nmid\n" + other + "\n"},
        {"markers inside lines", "keep " + old + " tail\n", "keep " + block + "\n tail\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_managed_block(c.text, block), c.expected) << c.name;
        // A second replacement leaves the result as it is: user lines are never swallowed.
        EXPECT_EQ(replace_managed_block(c.expected, block), c.expected) << c.name;
    }
}

class ExcludeBlock : public WorkspaceTest {
protected:
    std::string exclude_text() const { return qov_test::read_file(workspace_exclude_path(root_)); }
    // Uses EXPECT because ASSERT needs a function that returns void. If stat fails, the failure is
    // recorded and the zeroed struct gives 0.
    ino_t exclude_inode() const {
        struct stat st{};
        EXPECT_EQ(::stat(workspace_exclude_path(root_).c_str(), &st), 0);
        return st.st_ino;
    }
    // Reads manifest and lock again on each call, so changes a test made on disk take effect. Both
    // results are dereferenced unchecked: root_ must hold a readable manifest and lock.
    qov_core::Result<void> ensure() {
        return ensure_workspace_exclude_in(native_file_system(), git_, root_, *read_manifest(root_), *read_lock(root_));
    }

    fs::path root_;
    qov_core::git::Git2Repository git_ = qov_core::git::Git2Repository::make();
};

TEST_F(ExcludeBlock, MemberPathsComeFromTheLockActiveMembersAndLeftoverRepositories) {
    // mem_core stands in manifest and lock but must give one line; mem_web is known from the lock
    // alone. mem_tools and mem_old are both detached, and only the one with a checkout on disk
    // gets a line.
    root_ = workspace("paths",
                      {member("mem_core", "libs/core"), member("mem_tools", "tools", false),
                       member("mem_old", "old", false)},
                      {{"mem_core", lock_row("libs/core", "src_core")}, {"mem_web", lock_row("apps/web", "src_web")}});
    qov_test::init_repo(root_ / "old");  // detached, but its checkout is still there
    // Without .git/info the call has to create the directory as well as the file.
    fs::remove_all(root_ / ".git/info");

    ASSERT_TRUE(ensure().has_value());
    EXPECT_EQ(exclude_text(), block_of({"/apps/web/", "/libs/core/", "/old/"}) + "\n");

    // Nothing changed: the file is not rewritten.
    const auto inode = exclude_inode();
    // The time is compared besides the inode because a rewrite in place would keep the inode.
    const auto written_at = fs::last_write_time(workspace_exclude_path(root_));
    ASSERT_TRUE(ensure().has_value());
    EXPECT_EQ(exclude_inode(), inode);
    EXPECT_EQ(fs::last_write_time(workspace_exclude_path(root_)), written_at);

    // The user's lines stay; only the member lines follow the workspace.
    qov_test::write_file(workspace_exclude_path(root_), "# mine\n*.log\n" + exclude_text() + "build/\n");
    // The leftover checkout was the only ground for the /old/ line, so removing it must remove the
    // line.
    fs::remove_all(root_ / "old");
    ASSERT_TRUE(ensure().has_value());
    EXPECT_EQ(exclude_text(), "# mine\n*.log\n" + block_of({"/apps/web/", "/libs/core/"}) + "\nbuild/\n");
    EXPECT_NE(exclude_inode(), inode);
}

TEST_F(ExcludeBlock, SyncStagesTheConfigurationAndTheRootStopsSeeingMembers) {
    root_ = workspace("sync", {member("mem_app", "app")}, {{"mem_app", lock_row("app", "src_app")}});
    qov_test::init_repo(root_ / "app");
    qov_test::commit_file(root_ / "app", "README", "member\n", "member commit");
    qov_test::write_file(root_ / "qov.conf/notes.yml", "note: 1\n");
    // Shows that git lists the member as untracked beforehand; otherwise its absence after the
    // sync would prove nothing.
    ASSERT_NE(qov_test::git_ok(root_, {"status", "--porcelain"}).find("?? app/"), std::string::npos);

    auto synced = sync_workspace_boundary(git_, root_, *read_manifest(root_), *read_lock(root_));
    ASSERT_TRUE(synced.has_value()) << synced.error().debug();
    // The whole output is compared: the new configuration file is staged, and neither app/ nor
    // anything else is listed.
    EXPECT_EQ(qov_test::git_ok(root_, {"status", "--porcelain"}), "A  qov.conf/notes.yml");
}

TEST_F(ExcludeBlock, NonUtf8ExcludeFileIsRefusedAndLeftUntouched) {
    root_ = workspace("bytes", {member("mem_a", "a")});
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
    const std::string bytes = "keep\n\xff\xfe broken\n";
    qov_test::write_file(workspace_exclude_path(root_), bytes);
    auto refused = ensure();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::IoError);
    EXPECT_NE(refused.error().message.find("invalid utf-8"), std::string::npos) << refused.error().message;
    EXPECT_EQ(exclude_text(), bytes);

    auto not_synced = sync_workspace_boundary(git_, root_, *read_manifest(root_), *read_lock(root_));
    ASSERT_FALSE(not_synced.has_value());
    EXPECT_EQ(exclude_text(), bytes);
}

TEST_F(ExcludeBlock, PublishWritesTheObservedCandidate) {
    root_ = workspace("publish");
    fs::remove_all(root_ / ".git/info");
    // The pair is held by value, so it outlives the temporary result. A missing exclude file reads
    // as empty text, not as an error.
    const auto [current, candidate] =
        workspace_exclude_candidate_in(native_file_system(), git_, root_, *read_manifest(root_), *read_lock(root_)).value();
    EXPECT_EQ(current, "");
    EXPECT_EQ(candidate, block_of({}) + "\n");
    // The span only views the memory of candidate, which therefore has to live until the publish
    // call returns.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(candidate.data()),
                                              candidate.size());
    ASSERT_TRUE(publish_workspace_exclude_candidate_in(native_file_system(), root_, bytes).has_value());
    EXPECT_EQ(exclude_text(), candidate);
}

// Git itself decides: every member directory is ignored, and none of the paths that the
// member's unescaped pattern would also have matched.
TEST_F(ExcludeBlock, SpecialCharactersInMemberPathsAreExcludedExactly) {
    struct Case {
        std::string member;
        std::string decoy;  // matched by the pattern if the member path were written unescaped
        std::string line;
    };
    // Only the star, the question mark, the opening bracket and the backslash need escaping. Once
    // "[" is escaped, "]" is literal too. The leading slash keeps "!" and "#" from standing first,
    // where git would read a negation or a comment, and the closing slash keeps the blank of
    // "trail " from being stripped as trailing space.
    const std::vector<Case> cases = {
        {"a*b", "aXXb", "/a\\*b/"},
        {"q?x", "qZx", "/q\\?x/"},
        {"br[ck]et", "brcet", "/br\\[ck]et/"},
        {"back\\slash", "backslash", "/back\\\\slash/"},
        {"!bang", "bang", "/!bang/"},
        {"#hash", "hash", "/#hash/"},
        {"trail ", "trail", "/trail /"},
        {"deep/x*y", "deep/xzy", "/deep/x\\*y/"},
    };
    const auto root = dir("special");
    qov_test::init_repo(root);
    qov_core::artifact::LockArtifact lock{"qov.lock/v0", "ws_special", "qov.workspace/v0", {}};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        lock.members["mem_" + std::to_string(i)] = lock_row(cases[i].member, "src_x");
        qov_test::write_file(root / cases[i].member / "f", "member\n");
        qov_test::write_file(root / cases[i].decoy / "f", "decoy\n");
    }
    const qov_core::artifact::ManifestArtifact manifest{"qov.workspace/v0", WorkspaceHeader{"ws_special"}, {}};
    ASSERT_TRUE(ensure_workspace_exclude_in(native_file_system(), git_, root, manifest, lock).has_value());

    const std::string text = qov_test::read_file(workspace_exclude_path(root));
    for (const auto& c : cases) {
        // The line feeds on both sides demand a whole line, not a part of a longer one.
        EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << c.member;
        const auto member_check = qov_test::run_git_in(root, {"check-ignore", "-q", c.member + "/f"});
        EXPECT_EQ(member_check.exit_code, 0) << c.member << " is not ignored: " << member_check.err;
        // git check-ignore exits with 0 for an ignored path, 1 for one that is not, and 128 on a
        // fatal error. Comparing with 1 therefore keeps an error from passing as "not ignored".
        const auto decoy_check = qov_test::run_git_in(root, {"check-ignore", "-q", c.decoy + "/f"});
        EXPECT_EQ(decoy_check.exit_code, 1) << c.decoy << " is ignored by " << c.member << "'s line";
    }
}

}  // namespace
