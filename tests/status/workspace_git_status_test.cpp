/*
 * Checks how member reports and an optional root report are combined into the workspace part of a
 * status answer, and how rows reduce to one aggregate status. Reports come from observed(), which
 * mimics a member that was read, or from member_not_materialized and member_error for those that
 * were not. workspace_git_status takes two switches after the reports: the first asks for the file
 * lists, the second for the branch lists. The clean flag and the root summary do not depend on
 * either.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/manifest.hpp"
#include "status/member_rows.hpp"
#include "status/workspace_git_status.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::artifact::ManifestMember;
using qov_core::git::GitFileStatus;
using qov_core::git::GitHeadState;
using qov_core::git::GitStatus;
using qov_core::status::aggregate_status;
using qov_core::status::member_error;
using qov_core::status::member_not_materialized;
using qov_core::status::PathStyle;
using qov_core::status::protocol_git_status;
using qov_core::status::workspace_git_status;
using qov_core::status::status_member::RootStatusReport;
using qov_core::status::status_member::StatusMemberReport;

const std::string oid = "0123456789abcdef0123456789abcdef01234567";

ManifestMember manifest_member(const std::string& id, const std::string& path) {
    ManifestMember m;
    m.id = id;
    m.path = path;
    m.source_id = "src_" + id;
    m.active = true;
    return m;
}

// The counts are given by the caller and not worked out from the entries, so both have to be kept
// in step by hand. The dirty flag follows from the counts: any of the three above zero sets it.
GitStatus status_of(std::vector<GitFileStatus> entries, std::size_t staged, std::size_t unstaged,
                    std::size_t untracked) {
    GitStatus s;
    s.entries = std::move(entries);
    s.staged = staged;
    s.unstaged = unstaged;
    s.untracked = untracked;
    s.dirty = staged + unstaged + untracked != 0;
    return s;
}

// Builds the report of a member that was read successfully: status ok, a Git part in the row, and
// the raw head and status beside it.
StatusMemberReport observed(const ManifestMember& m, GitHeadState head, GitStatus status) {
    StatusMemberReport r;
    r.row.member_id = m.id;
    r.row.member_path = m.path;
    r.row.status = msg::MemberStatus::ok;
    // Must run before the two moves below, which leave head and status without their contents.
    r.row.git_status = protocol_git_status(m, head, status);
    r.head = std::move(head);
    r.status = std::move(status);
    return r;
}

// These constants are built by status_of in the order written here. An entry lists path, index
// status, worktree status and the former name of a renamed file.
const GitStatus clean = status_of({}, 0, 0, 0);
// One staged change and one untracked file, hence the counts 1, 0, 1.
const GitStatus dirty_a = status_of({{"src/x.c", "M", " ", std::nullopt}, {"new", " ", "?", std::nullopt}}, 1, 0, 1);
// The entry's path is the new name, b.txt; the old one, a.txt, is expected back as rename_from.
const GitStatus renamed = status_of({{"b.txt", "R", " ", std::string("a.txt")}}, 1, 0, 0);

TEST(WorkspaceGitStatus, FilesCarryMemberPathsInTheChosenStyle) {
    const ManifestMember a = manifest_member("mem_a", "libs/a");
    const ManifestMember b = manifest_member("mem_b", "b");
    const RootStatusReport root{status_of({{"notes.md", " ", "M", std::nullopt}}, 0, 1, 0), {"main", oid, false}};
    const std::vector<StatusMemberReport> reports = {observed(a, {"main", oid, false}, dirty_a),
                                                     observed(b, {"main", oid, false}, renamed)};

    // Files are asked for and branches are not, so the branch lists must stay empty even though
    // both members have a head.
    const auto ws = workspace_git_status(root, reports, true, false, PathStyle::Workspace);
    ASSERT_EQ(ws.files.size(), 3u);
    EXPECT_EQ(ws.files[0].member_id, "mem_a");
    EXPECT_EQ(ws.files[0].member_path, "libs/a");
    EXPECT_EQ(ws.files[0].path, "src/x.c");
    // The path stays relative to the member's repository, and only display_path gets the prefix:
    // libs/a plus src/x.c gives libs/a/src/x.c.
    EXPECT_EQ(ws.files[0].display_path, "libs/a/src/x.c");
    EXPECT_EQ(ws.files[0].index_status, "M");
    EXPECT_EQ(ws.files[0].worktree_status, " ");
    EXPECT_EQ(ws.files[1].display_path, "libs/a/new");
    EXPECT_EQ(ws.files[1].worktree_status, "?");
    EXPECT_EQ(ws.files[2].display_path, "b/b.txt");
    EXPECT_EQ(ws.files[2].rename_from, "a.txt");
    EXPECT_FALSE(ws.files[0].rename_from.has_value());
    // The root's entries never take the member path style.
    ASSERT_EQ(ws.root_files.size(), 1u);
    EXPECT_EQ(ws.root_files[0].path, "notes.md");
    EXPECT_EQ(ws.root_files[0].display_path, "notes.md");
    EXPECT_EQ(ws.root_files[0].worktree_status, "M");
    EXPECT_TRUE(ws.member_branches.empty());
    EXPECT_TRUE(ws.branch_groups.empty());

    // In repository style the prefix is dropped, so the same file in two members would show the
    // same display path; member_id still tells them apart.
    const auto repo_style = workspace_git_status(root, reports, true, false, PathStyle::Repository);
    for (const auto& f : repo_style.files) EXPECT_EQ(f.display_path, f.path);

    // An empty entry path shows the member path alone.
    const auto whole = workspace_git_status(
        std::nullopt, {observed(a, {"main", oid, false}, status_of({{"", " ", "?", std::nullopt}}, 0, 0, 1))}, true,
        false, PathStyle::Workspace);
    ASSERT_EQ(whole.files.size(), 1u);
    EXPECT_EQ(whole.files[0].display_path, "libs/a");
}

// The clean flag is true only when each given member was observed and is clean, and the root, if
// given, is clean too. A member that is missing or failed counts as not clean, because its state
// is unknown. With no reports and no root nothing speaks against it, so the result is clean.
TEST(WorkspaceGitStatus, CleanFlagAndWhatIsLeftOutWhenNotAskedFor) {
    const ManifestMember a = manifest_member("mem_a", "a");
    const ManifestMember b = manifest_member("mem_b", "b");
    const RootStatusReport clean_root{clean, {"main", oid, false}};
    const RootStatusReport dirty_root{status_of({{"x", " ", "?", std::nullopt}}, 0, 0, 1), {"main", oid, false}};
    const StatusMemberReport clean_a = observed(a, {"main", oid, false}, clean);
    const StatusMemberReport dirty_b = observed(b, {"main", oid, false}, dirty_a);
    const StatusMemberReport missing_b = member_not_materialized(b, msg::SourceKind::git, nullptr);
    const StatusMemberReport failed_b =
        member_error(b, msg::SourceKind::git, ModelError(ErrorCode::GitCommandFailed, "boom"), msg::MemberStatus::failed);

    const struct {
        const char* name;
        std::optional<RootStatusReport> root;
        std::vector<StatusMemberReport> reports;
        bool clean;
    } cases[] = {
        {"nothing at all", std::nullopt, {}, true},
        {"clean members, clean root", clean_root, {clean_a}, true},
        {"clean members, no root", std::nullopt, {clean_a}, true},
        {"dirty root", dirty_root, {clean_a}, false},
        {"dirty member", clean_root, {clean_a, dirty_b}, false},
        {"member not there", clean_root, {clean_a, missing_b}, false},
        {"member failed", std::nullopt, {failed_b}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both switches are off: the lists stay empty even for dirty input, while the clean flag
        // still reflects it.
        const auto ws = workspace_git_status(c.root, c.reports, false, false, PathStyle::Workspace);
        EXPECT_EQ(ws.clean, c.clean);
        EXPECT_TRUE(ws.files.empty());
        EXPECT_TRUE(ws.root_files.empty());
        EXPECT_TRUE(ws.member_branches.empty());
        EXPECT_TRUE(ws.branch_groups.empty());
        EXPECT_TRUE(ws.branch_differences.empty());
        // The root summary depends only on whether a root report was passed in.
        EXPECT_EQ(ws.root.has_value(), c.root.has_value());
    }
}

TEST(WorkspaceGitStatus, RootAndBranchStatusesWithUnbornAndDetachedHeads) {
    const ManifestMember a = manifest_member("mem_a", "a");
    const ManifestMember b = manifest_member("mem_b", "b");
    const ManifestMember c = manifest_member("mem_c", "c");
    const ManifestMember d = manifest_member("mem_d", "d");
    // The root is on branch main without a commit, which makes it unborn while it still has a
    // branch name. Its counts, one staged and one unstaged, must be carried over all the same.
    const RootStatusReport root{status_of({{"x", "A", " ", std::nullopt}, {"y", " ", "M", std::nullopt}}, 1, 1, 0),
                                {"main", std::nullopt, false}};
    const std::vector<StatusMemberReport> reports = {
        observed(a, {"main", std::nullopt, false}, clean),  // unborn branch main
        observed(b, {std::nullopt, oid, true}, clean),
        member_not_materialized(c, msg::SourceKind::git, nullptr),
        observed(d, {"main", oid, false}, clean),
    };
    // The switches are the reverse of the first test: branches without files.
    const auto ws = workspace_git_status(root, reports, false, true, PathStyle::Workspace);

    ASSERT_TRUE(ws.root.has_value());
    EXPECT_EQ(ws.root->branch, "main");
    EXPECT_FALSE(ws.root->detached);
    EXPECT_FALSE(ws.root->commit.has_value());
    EXPECT_EQ(ws.root->staged, 1);
    EXPECT_EQ(ws.root->unstaged, 1);
    EXPECT_EQ(ws.root->untracked, 0);
    EXPECT_TRUE(ws.root->dirty);
    EXPECT_TRUE(ws.root->unborn);

    // Only observed members have a branch status.
    ASSERT_EQ(ws.member_branches.size(), 3u);
    const auto& unborn = ws.member_branches[0];
    EXPECT_EQ(unborn.member_id, "mem_a");
    // An unborn branch that has a name is labelled with that name, and the missing commit shows
    // only in the unborn flag. This is why mem_a ends up in one group with mem_d, which does have
    // a commit.
    EXPECT_EQ(unborn.label, "main");
    EXPECT_TRUE(unborn.unborn);
    EXPECT_FALSE(unborn.commit.has_value());
    const auto& detached = ws.member_branches[1];
    EXPECT_EQ(detached.member_path, "b");
    EXPECT_EQ(detached.label, "detached@0123456789ab");
    EXPECT_TRUE(detached.detached);
    EXPECT_FALSE(detached.unborn);
    EXPECT_FALSE(detached.branch.has_value());
    EXPECT_EQ(detached.commit, oid);
    // mem_c is not on disk and is skipped, so the third entry is already mem_d.
    EXPECT_EQ(ws.member_branches[2].member_id, "mem_d");
    EXPECT_FALSE(ws.member_branches[2].unborn);
    for (const auto& s : ws.member_branches) {
        EXPECT_FALSE(s.upstream.has_value());
        EXPECT_FALSE(s.ahead.has_value());
        EXPECT_FALSE(s.behind.has_value());
    }

    // "detached@0123456789ab" sorts before "main", which puts main at index 1. It has two members
    // against one and is the majority, so the single difference is about member b.
    ASSERT_EQ(ws.branch_groups.size(), 2u);
    EXPECT_EQ(ws.branch_groups[1].label, "main");
    EXPECT_EQ(ws.branch_groups[1].member_ids, (std::vector<std::string>{"mem_a", "mem_d"}));
    ASSERT_EQ(ws.branch_differences.size(), 1u);
    EXPECT_EQ(ws.branch_differences[0].message, "b differs from majority branch main");
}

// The worst outcome decides, in the order failed, rejected, dirty, ok, wherever the row stands in
// the list. A row that is not materialized leaves the aggregate at Ok, although the same member
// would clear the clean flag of the workspace part.
TEST(AggregateStatus, FailedThenRefusedThenDirty) {
    // Without a dirty value the row gets no Git status at all, as for members that were never
    // read; aggregate_status has to cope with its absence.
    auto row = [](msg::MemberStatus status, std::optional<bool> dirty) {
        msg::MemberResponse r;
        r.status = status;
        if (dirty) {
            r.git_status.emplace();
            r.git_status->dirty = *dirty;
        }
        return r;
    };
    using S = msg::MemberStatus;
    using A = msg::AggregateStatus;
    const struct {
        const char* name;
        std::vector<msg::MemberResponse> rows;
        A expected;
    } cases[] = {
        {"no rows", {}, A::Ok},
        {"clean", {row(S::ok, false)}, A::Ok},
        {"not materialized", {row(S::noop, std::nullopt), row(S::ok, false)}, A::Ok},
        {"dirty", {row(S::ok, false), row(S::ok, true)}, A::Dirty},
        {"refused beats dirty", {row(S::ok, true), row(S::rejected, std::nullopt)}, A::Rejected},
        {"failed beats refused", {row(S::rejected, std::nullopt), row(S::failed, std::nullopt), row(S::ok, true)},
         A::Failed},
    };
    for (const auto& c : cases) EXPECT_EQ(aggregate_status(c.rows), c.expected) << c.name;
}

}  // namespace
