/*
 * Exercises the steps that bring an inactive member back into a workspace, using real Git
 * repositories and artifacts written under temporary roots. prepare_attach looks at a member's
 * checkout and returns the updated member, its lock row, the number of verified commits and an
 * optional warning. apply_prepared_attach then puts that member into a manifest held in memory.
 * Both prepare_attach and verify_source_identity_reuse judge a repository by the commits that
 * snapshots and markers recorded for the member ids. The tests therefore write this evidence first
 * and expect a count, a warning or a refusal depending on what the repository holds.
 */
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/marker.hpp"
#include "artifact/snapshot.hpp"
#include "git/backend.hpp"
#include "workspace_ops/member_reactivation.hpp"
#include "workspace_ops/workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::ModelError;
using namespace qov_core::artifact;
using namespace qov_core::workspace_ops::member_reactivation;
using qov_workspace_ops_test::member;
using qov_workspace_ops_test::native_file_system;

const std::string marker_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// Has the 40 hex digits of a real commit id but is in none of the test repositories, so it stands
// for recorded history that the checkout lacks.
const std::string absent_commit = "1111111111111111111111111111111111111111";
// Common tail of both warnings: reuse puts "accepted source identity src_x; " before it, attach
// puts "attached mem_old; ".
const std::string no_evidence = "no snapshot or marker commit evidence was available to verify repository identity";

using Rows = std::map<std::string, ResolvedMemberArtifact>;
using Reuse = std::pair<std::size_t, std::optional<std::string>>;

// Only path and commit are filled in; the other fields keep their defaults, as the evidence checks
// here turn on the commit alone.
ResolvedMemberArtifact reuse_row(const std::string& path, const std::string& commit) {
    ResolvedMemberArtifact r;
    r.path = path;
    r.commit = commit;
    return r;
}

// Rows are keyed by member id, and the snapshot id comes back in refusals as "snapshot:<id>".
void reuse_snapshot(const fs::path& root, const std::string& id, Rows rows) {
    qov_workspace_ops_test::write_history_snapshot(root, "ws_ws", id, std::move(rows));
}

// The id is fixed, so a workspace in these tests has at most one distinct marker, reported as
// "marker:" plus marker_id.
void reuse_marker(const fs::path& root, Rows rows) {
    qov_workspace_ops_test::write_history_marker(root, "ws_ws", marker_id, std::move(rows));
}

class MemberReactivation : public qov_workspace_ops_test::WorkspaceTest {
protected:
    const qov_core::git::Git2Repository git = qov_core::git::Git2Repository::make();
};

TEST_F(MemberReactivation, SourceReuseWithoutMembersReadsNothing) {
    // An empty id list gives zero and no warning, unlike ids that merely have no evidence, which
    // give zero with a warning.
    EXPECT_EQ(verify_source_identity_reuse(native_file_system(), git, dir("nowhere"), dir("missing"), "src_x", {}),
              (Reuse{0, std::nullopt}));
}

TEST_F(MemberReactivation, SourceReuseMergesTheEvidenceOfAllMembers) {
    const fs::path root = workspace("ws");
    const fs::path repo = repo_with_commit("repo");
    const std::string head = qov_test::rev_parse(repo, "HEAD");
    // mem_b is listed first on purpose: the refusal below still names mem_a's source first, so its
    // order does not follow the argument.
    const std::vector<std::string> ids = {"mem_b", "mem_a"};

    // Nothing recorded yet: accepted, with a warning.
    EXPECT_EQ(verify_source_identity_reuse(native_file_system(), git, root, repo, "src_x", ids),
              (Reuse{0, "accepted source identity src_x; " + no_evidence}));

    // Each snapshot records one present and one absent commit. For absent_commit, mem_a
    // contributes s2, while mem_b contributes the marker and then s1, which gives the order s2,
    // marker, s1.
    reuse_snapshot(root, "s1", {{"mem_a", reuse_row("a", head)}, {"mem_b", reuse_row("b", absent_commit)}});
    reuse_snapshot(root, "s2", {{"mem_a", reuse_row("a", absent_commit)}, {"mem_b", reuse_row("b", head)}});
    reuse_snapshot(root, "s3", {{"mem_c", reuse_row("c", head)}});
    reuse_marker(root, {{"mem_b", reuse_row("b", absent_commit)}});
    // mem_a's sources of a commit come first; mem_b adds only the sources mem_a lacks, at the end.
    const auto refused = verify_source_identity_reuse(native_file_system(), git, root, repo, "src_x", ids);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ModelError(ErrorCode::SourceIdentityMismatch,
                                          "repository is missing historical commit(s): " + absent_commit +
                                              " (snapshot:s2, marker:" + marker_id +
                                              ", snapshot:s1); fetch the required history before retrying (QOV does not "
                                              "fetch automatically)"));

    // mem_c appears only in s3 with the present head, so one commit is verified and the absent
    // commit recorded for the other members does not matter.
    const std::vector<std::string> only_c = {"mem_c"};
    EXPECT_EQ(verify_source_identity_reuse(native_file_system(), git, root, repo, "src_x", only_c), (Reuse{1, std::nullopt}));
}

TEST_F(MemberReactivation, PrepareRefusals) {
    auto old = member("mem_old", "libs/old", false);
    auto archive = member("mem_arch", "libs/arch", false);
    archive.type = ArtifactSourceKind::Archive;
    // Lies below the active apps/web. Being inactive it can stay in the manifest, and the
    // collision only shows once attaching would make it active.
    auto shadowed = member("mem_shadow", "apps/web/inner", false);
    auto gone = member("mem_gone", "libs/gone", false);
    const fs::path root = workspace("ws", {member("mem_web", "apps/web"), old, archive, shadowed, gone});
    const auto manifest = *read_manifest(root);

    struct Case {
        std::string id;
        ModelError error;
    };
    // No checkout is made for the archive or the shadowed member either, yet they get their own
    // errors, so kind and path collision are decided before the checkout is inspected.
    const std::vector<Case> cases = {
        {"mem_none", qov_core::model::member_not_found("mem_none", "member id not found")},
        {"mem_arch", {ErrorCode::UnsupportedSourceKind, "repo attach supports Git members only"}},
        {"mem_shadow", {ErrorCode::PathCollision, "member paths 'apps/web' and 'apps/web/inner' collide"}},
        // A missing checkout is no I/O failure, it is a member to restore first.
        {"mem_gone",
         {ErrorCode::MemberNotFound,
          "checkout for mem_gone is not a Git repository; restore it at libs/gone before attaching"}},
    };
    for (const auto& c : cases) {
        const auto prepared = prepare_attach(native_file_system(), git, root, manifest, c.id);
        ASSERT_FALSE(prepared) << c.id;
        EXPECT_EQ(prepared.error(), c.error) << c.id;
    }

    // A plain directory in place of the checkout is the same.
    fs::create_directories(root / "libs/gone");
    // Relies on mem_gone being the last row of the table; add new cases above it.
    EXPECT_EQ(prepare_attach(native_file_system(), git, root, manifest, "mem_gone").error(), cases.back().error);
}

TEST_F(MemberReactivation, PrepareObservesTheCheckoutAndVerifiesItsHistory) {
    auto old = member("mem_old", "libs/old", false);
    // Must survive the attach, unlike the desired ref and the remotes below, which are
    // deliberately out of date so that the test can see them replaced.
    old.private_ = true;
    old.desired = DesiredRefArtifact{.branch = {}, .commit = absent_commit, .git_tag = {}, .local_only = {}};
    old.remotes = {RemoteArtifact{"stale", "https://example.com/stale.git", true, false}};
    const fs::path root = workspace("ws", {old});
    const fs::path checkout = root / "libs/old";
    qov_test::init_repo(checkout);
    const std::string head = qov_test::commit_file(checkout, "a.txt", "a\n", "first");
    qov_test::git_ok(checkout, {"remote", "add", "origin", "https://example.com/old.git"});
    // An uncommitted file does not block attaching; it only makes the lock row dirty.
    qov_test::write_file(checkout / "dirty.txt", "x");
    const auto manifest = *read_manifest(root);

    // No evidence: prepared, with the warning.
    auto prepared = prepare_attach(native_file_system(), git, root, manifest, "mem_old");
    ASSERT_TRUE(prepared) << prepared.error().debug();
    EXPECT_EQ(prepared->verified, 0u);
    EXPECT_EQ(prepared->warning, "attached mem_old; " + no_evidence);

    // Starting from a copy of the old member means every field not reassigned here has to come
    // through prepare_attach unchanged.
    auto expected = old;
    expected.active = true;
    // HEAD is on a branch, so the branch becomes the desired ref and the commit stays empty; the
    // observed commit goes into the lock row instead.
    expected.desired = DesiredRefArtifact{.branch = "main", .commit = {}, .git_tag = {}, .local_only = {}};
    expected.remotes = {RemoteArtifact{"origin", "https://example.com/old.git", true, true}};
    EXPECT_EQ(prepared->member, expected);
    ResolvedMemberArtifact lock_row;
    lock_row.path = "libs/old";
    lock_row.source_id = "src_old";
    lock_row.commit = head;
    lock_row.branch = "main";
    lock_row.detached = false;
    lock_row.dirty = true;
    lock_row.materialized = true;
    EXPECT_EQ(prepared->lock_row, lock_row);

    // Recorded history present: verified, no warning.
    reuse_snapshot(root, "s1", {{"mem_old", reuse_row("libs/old", head)}});
    // The same manifest can be used again because preparing leaves it alone; only the evidence on
    // disk differs between the calls.
    prepared = prepare_attach(native_file_system(), git, root, manifest, "mem_old");
    ASSERT_TRUE(prepared) << prepared.error().debug();
    EXPECT_EQ(prepared->verified, 1u);
    EXPECT_EQ(prepared->warning, std::nullopt);

    // Recorded history missing: refused.
    reuse_marker(root, {{"mem_old", reuse_row("libs/old", absent_commit)}});
    // Snapshot s1 with its present commit is still there, so one verified commit does not make up
    // for a missing one.
    EXPECT_EQ(prepare_attach(native_file_system(), git, root, manifest, "mem_old").error().code, ErrorCode::SourceIdentityMismatch);
}

TEST_F(MemberReactivation, ApplyReplacesTheMemberInPlace) {
    ManifestArtifact manifest{"qov.workspace/v0",
                              {"ws_ws"},
                              {member("mem_a", "a"), member("mem_old", "old", false), member("mem_c", "c")}};
    auto prepared = member("mem_old", "old");
    // Makes the prepared member differ from the old entry in more than its active flag, so the
    // comparison shows that the whole entry is replaced.
    prepared.desired = DesiredRefArtifact{.branch = {}, .commit = {}, .git_tag = {}, .local_only = true};
    ASSERT_TRUE(apply_prepared_attach(manifest, prepared));
    // The entry keeps index 1 between its neighbours, and the size check rules out an appended
    // duplicate.
    EXPECT_EQ(manifest.members.at(1), prepared);
    EXPECT_EQ(manifest.members.size(), 3u);

    // An unknown id is an error; the member is not added instead.
    EXPECT_EQ(apply_prepared_attach(manifest, member("mem_none", "x")).error(),
              qov_core::model::member_not_found("mem_none", "member id not found"));
    // The whole manifest is validated: an active member at an overlapping path is refused.
    EXPECT_EQ(apply_prepared_attach(manifest, member("mem_old", "a/inner")).error().code, ErrorCode::PathCollision);
}

}  // namespace
