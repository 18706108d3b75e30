/*
 * Checks whether a new member may join a workspace: its path against the active members, its id
 * against every registered one, its target directory on disk, and the Git source it would be
 * cloned from. The manifest tests work on plain values, while the target and source tests build a
 * small tree in a temporary directory of their own and run against the native file system. Tables
 * pair an input with the exact error expected, an empty error text standing for acceptance. Errors
 * are mostly compared whole, code and message together, so a reworded message fails here too.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "artifact/manifest.hpp"
#include "git/backend.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/membership_checks.hpp"
#include "workspace_ops/workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::artifact::ManifestArtifact;
using qov_core::artifact::ManifestMember;
using qov_core::workspace::MemberPath;
using namespace qov_core::workspace_ops::membership_checks;
using qov_workspace_ops_test::member;
using qov_workspace_ops_test::native_file_system;


// Active members at libs/core and apps/web; an inactive one at tools/old.
ManifestArtifact manifest() {
    return ManifestArtifact{"qov.workspace/v0",
                            {"ws_test"},
                            {member("mem_core", "libs/core", true), member("mem_web", "apps/web", true),
                             member("mem_old", "tools/old", false)}};
}

// Dereferences the parse result unchecked, so the text has to be a valid member path. A test of an
// invalid path must call MemberPath::parse itself.
MemberPath overlap_path(const std::string& text) { return *MemberPath::parse(text); }

// Overlap counts in both directions: the same path, a path below a member and a path above one are
// all refused. The message names the registered path first and the candidate second, whichever is
// the parent, hence 'apps/web' before 'apps'.
TEST(MembershipChecks, PathOverlapWithActiveMembersOnly) {
    struct Case {
        std::string path;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"libs/other", ""},
        {"tools/old", ""},  // only an inactive member holds it
        {"tools/old/sub", ""},
        {"libs/core", "member paths 'libs/core' and 'libs/core' collide"},
        {"libs/core/inner", "member paths 'libs/core' and 'libs/core/inner' collide"},
        {"apps", "member paths 'apps/web' and 'apps' collide"},
        {"libs/cor", ""},  // a shared prefix is not a shared directory
    };
    const auto m = manifest();
    for (const auto& c : cases) {
        const auto result = reject_existing_active_member_path_overlap(m, overlap_path(c.path));
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.path;
        } else {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error(), ModelError(ErrorCode::PathCollision, c.error)) << c.path;
        }
    }
}

TEST(MembershipChecks, PathOverlapRefusesAnInvalidActivePath) {
    auto m = manifest();
    // The candidate "new" overlaps nothing, so the refusal can come only from this stored path.
    // The expected error is taken from the parser, which shows that it is passed on unchanged.
    m.members.push_back(member("mem_bad", "../outside", true));
    const auto result = reject_existing_active_member_path_overlap(m, overlap_path("new"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), MemberPath::parse("../outside").error());
}

TEST(MembershipChecks, DuplicateMemberIdActiveOrNot) {
    const auto m = manifest();
    EXPECT_TRUE(reject_duplicate_member_id(m, "mem_new"));
    // A prefix of the registered "mem_core" is still a free id: ids are compared whole.
    EXPECT_TRUE(reject_duplicate_member_id(m, "mem_cor"));
    // An inactive member keeps its id, although its path is free again: "mem_old" is refused here
    // while "tools/old" passes the overlap check.
    for (const char* id : {"mem_core", "mem_old"}) {
        const auto result = reject_duplicate_member_id(m, id);
        ASSERT_FALSE(result) << id;
        EXPECT_EQ(result.error(), ModelError(ErrorCode::InvalidRequest, "member id is already registered"));
    }
}

TEST(MembershipChecks, TargetAvailability) {
    qov_test::TempDir tmp;
    fs::create_directories(tmp / "empty");
    // The dot file is the only entry, so a check that passed over hidden names would take this
    // directory for empty.
    fs::create_directories(tmp / "hidden");
    qov_test::write_file(tmp / "hidden/.keep", "");
    fs::create_directories(tmp / "nested/sub");
    qov_test::write_file(tmp / "file", "x");
    // The link leads to a directory that is accepted under its own name, so the refusal of "link"
    // is due to the link alone.
    fs::create_directory_symlink(tmp / "empty", tmp / "link");
    // The link's target does not exist. A check that followed links would find nothing here and
    // treat the path as absent.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");

    // This pair covers a link in the middle of a path: "real/new/deeper" is accepted with two
    // missing levels, while "through/new" reaches the same directory through a link and is
    // refused.
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "through");

    struct Case {
        std::string name;
        ErrorCode code;
        std::string error;
    };
    // The first argument is the whole member path, the second the part up to and including the
    // link: for "through/new" that is "through".
    const auto link = [](std::string path, std::string at) {
        return fmt::format("member path '{}' runs through the symbolic link '{}', which can lead outside the workspace; "
                           "replace the link with a directory",
                           path, at);
    };
    // The Git directory cases are refused by name alone, since none of those entries exists in the
    // tree. Besides the plain ".git" they cover other case, a trailing dot and space, and the
    // short name GIT~1, which Windows file systems can resolve to the same directory.
    const std::vector<Case> cases = {
        {"absent", ErrorCode::Ok, ""},
        {"empty", ErrorCode::Ok, ""},
        {"real/new/deeper", ErrorCode::Ok, ""},
        {"hidden", ErrorCode::PathCollision, "member path is not empty"},
        {"nested", ErrorCode::PathCollision, "member path is not empty"},
        {"file", ErrorCode::PathCollision, "member path exists and is not a directory"},
        {"link", ErrorCode::PathEscape, link("link", "link")},
        {"dangling", ErrorCode::PathEscape, link("dangling", "dangling")},
        {"through/new", ErrorCode::PathEscape, link("through/new", "through")},
        {"empty/.git/x", ErrorCode::PathEscape,
         "member path 'empty/.git/x' lies inside a Git directory ('.git'); choose a path outside it"},
        {"a/.GIT. ", ErrorCode::PathEscape,
         "member path 'a/.GIT. ' lies inside a Git directory ('.GIT. '); choose a path outside it"},
        {"GIT~1/x", ErrorCode::PathEscape,
         "member path 'GIT~1/x' lies inside a Git directory ('GIT~1'); choose a path outside it"},
    };
    for (const auto& c : cases) {
        const auto path = qov_core::workspace::MemberPath::parse(c.name);
        // Parsing has to succeed for the ".git" spellings and the links as well, which proves that
        // the refusal comes from the target check and not from the path parser.
        ASSERT_TRUE(path) << c.name;
        const auto result = ensure_member_target_available_in(native_file_system(), tmp.path(), *path);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            // Success hands back the workspace root joined with the member path, also when nothing
            // exists there yet.
            EXPECT_EQ(*result, tmp.path() / c.name);
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), ModelError(c.code, c.error)) << c.name;
        }
    }
    // Runs after the loop, because "real/new/deeper" was accepted there and must not have left a
    // "new" directory behind.
    EXPECT_TRUE(fs::is_empty(tmp / "real")) << "nothing is created by the check";
}

// A repository at the target of a new member is what a create or clone cut short leaves; the
// refusal says how to take it up, and any other content keeps the plain refusal.
TEST(MembershipChecks, NewMemberTargetHoldingARepositorySaysHowToTakeItUp) {
    qov_test::TempDir tmp;
    qov_test::init_repo(tmp / "cloned");
    fs::create_directories(tmp / "hidden");
    qov_test::write_file(tmp / "hidden/.keep", "");
    const auto git = qov_core::git::Git2Repository::make();

    const auto at = [](std::string_view text) { return qov_core::workspace::MemberPath::parse(text).value(); };
    // This check also takes the Git backend. The code stays PathCollision as for other content;
    // only the message grows to explain the two ways on.
    const auto repository = ensure_new_member_target_in(native_file_system(), git, tmp.path(), at("cloned"));
    ASSERT_FALSE(repository);
    EXPECT_EQ(repository.error(),
              ModelError(ErrorCode::PathCollision,
                         "member path is not empty: it holds a Git repository that no member names, as a create or "
                         "clone cut short leaves it; add it as an existing repository, or remove it and run the "
                         "command again"));
    EXPECT_TRUE(fs::exists(tmp / "cloned/.git/HEAD")) << "the repository is never touched";

    // The control case: content that is not a repository keeps the short message that
    // ensure_member_target_available_in gives for the same layout.
    const auto other = ensure_new_member_target_in(native_file_system(), git, tmp.path(), at("hidden"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), ModelError(ErrorCode::PathCollision, "member path is not empty"));
    EXPECT_TRUE(ensure_new_member_target_in(native_file_system(), git, tmp.path(), at("absent")));
}

TEST(MembershipChecks, TargetBelowAFileIsAnIoError) {
    qov_test::TempDir tmp;
    qov_test::write_file(tmp / "file", "x");
    // "file" by itself is a PathCollision in the table above, but a path below it cannot be looked
    // up at all, so it surfaces as an I/O error. Just the code and the presence of a message are
    // checked, not the wording.
    const auto result = ensure_member_target_available_in(native_file_system(), tmp.path(),
                                                          qov_core::workspace::MemberPath::parse("file/sub").value());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::IoError);
    EXPECT_FALSE(result.error().message.empty());
}

TEST(MembershipChecks, GitSourceResolution) {
    qov_test::TempDir tmp;
    qov_test::write_file(tmp / "notes.txt", "x");
    // The directory itself comes into being with "work/sub/dir/a:b" in the loop below.
    const fs::path caller = tmp.path() / "work/sub";
    for (const char* made : {"work/up/tool.git", "work/sub/dir/a:b", "abs/tool", "tool.git"}) {
        fs::create_directories(tmp / made);
    }
    struct Case {
        fs::path caller;
        std::string source;
        std::string expected;
    };
    // URLs and host:path sources come back untouched. Local paths are joined to the caller's
    // directory and normalised as text: from work/sub, "../up/tool.git" becomes work/up/tool.git,
    // and "abs/./x/../tool" becomes abs/tool although abs/x was never created. When the caller is
    // a file, as notes.txt, its parent directory is the base.
    const std::vector<Case> cases = {
        {caller, "https://example.com/team/tool.git", "https://example.com/team/tool.git"},
        {caller, "file:///srv/git/tool.git", "file:///srv/git/tool.git"},
        {caller, "git@example.com:team/tool.git", "git@example.com:team/tool.git"},
        {caller, "example.com:team/tool.git", "example.com:team/tool.git"},
        {caller, "../up/tool.git", (tmp.path() / "work/up/tool.git").string()},
        {caller, "./dir/a:b", (caller / "dir/a:b").string()},  // a slash before the colon: a path
        {caller, (tmp.path() / "abs/./x/../tool").string(), (tmp.path() / "abs/tool").string()},
        {tmp.path() / "notes.txt", "tool.git", (tmp.path() / "tool.git").string()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_invocation_git_source(c.caller, c.source), c.expected) << c.source;
    }
    // A missing local source would be cloned as an empty repository, possibly from the new
    // member's own directory; a URL is the remote's business.
    EXPECT_TRUE(resolve_invocation_git_source(caller, "tool")) << "only a member's clone checks";
    // Nothing exists at this address, yet the source passes: the existence check applies to local
    // paths and not to URLs, even those with the file scheme.
    EXPECT_EQ(resolve_member_clone_source(native_file_system(), caller, "file:///nowhere/tool.git"), "file:///nowhere/tool.git");
    // "tool" resolves to work/sub/tool, which the loop did not create; the existing abs/tool and
    // tool.git must not be picked up in its place.
    const auto missing = resolve_member_clone_source(native_file_system(), caller, "tool");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              ModelError(ErrorCode::InvalidRequest,
                         fmt::format("Git source 'tool' resolved to {}, where nothing exists; pass the path of a "
                                     "repository or a URL",
                                     (caller / "tool").string())));
    // An empty source has its own refusal; joined to the caller like any relative path, it would
    // name the caller's directory.
    const auto empty = resolve_invocation_git_source(caller, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), ModelError(ErrorCode::InvalidRequest, "Git source must not be empty"));
    // A relative caller would make the result depend on the working directory of the process, so
    // it is refused even though the source is well formed.
    const auto relative_caller = resolve_invocation_git_source("rel", "tool.git");
    ASSERT_FALSE(relative_caller);
    EXPECT_EQ(relative_caller.error(),
              ModelError(ErrorCode::InvalidRequest, "invocation caller_cwd must be an absolute path"));
}

}  // namespace
