/*
 * Checks the gathering of commits that snapshots and markers record for members, and the check
 * that a repository still holds those commits. The gathering tests mostly write records below a
 * workspace root and compare the complete evidence, including its order. The verification tests
 * pass evidence built by hand, so they depend on no record files. Missing records are acceptable
 * to the first step, while a missing commit makes the second one fail.
 */
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/marker.hpp"
#include "artifact/snapshot.hpp"
#include "git/backend.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "workspace_ops/historical_identity.hpp"
#include "workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_workspace_ops_test::native_file_system;
using namespace qov_core::artifact;
using namespace qov_core::workspace_ops::historical_identity;

// Well-formed ids that the test repositories do not contain. Gathering treats them as plain data;
// verification uses them as the missing commits.
const std::string commit_x = "1111111111111111111111111111111111111111";
const std::string commit_y = "2222222222222222222222222222222222222222";
// The two ids differ only in their last digit, so marker_a sorts before marker_b.
const std::string marker_a = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string marker_b = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";

// Passing nullopt gives a row that knows the member's path but no commit.
ResolvedMemberArtifact history_row(const std::string& path, std::optional<std::string> commit) {
    ResolvedMemberArtifact r;
    r.path = path;
    r.commit = std::move(commit);
    return r;
}

using Rows = std::map<std::string, ResolvedMemberArtifact>;

void history_snapshot(const fs::path& root, const std::string& id, Rows rows) {
    qov_workspace_ops_test::write_history_snapshot(root, "ws_demo", id, std::move(rows));
}

void history_marker(const fs::path& root, const std::string& id, Rows rows) {
    qov_workspace_ops_test::write_history_marker(root, "ws_demo", id, std::move(rows));
}

class HistoricalIdentity : public qov_test::GitTest {
protected:
    fs::path root() const { return dir("ws"); }
    const qov_core::git::Git2Repository git = qov_core::git::Git2Repository::make();
};

TEST_F(HistoricalIdentity, GathersEachCommitOnceWithItsSourcesInOrder) {
    // Written out of name order; the listing goes by file name and the sources by text.
    history_snapshot(root(), "s2", {{"mem_a", history_row("a", commit_x)}, {"mem_other", history_row("o", commit_y)}});
    history_snapshot(root(), "s1", {{"mem_a", history_row("a", commit_x)}, {"mem_b", history_row("b", std::nullopt)}});
    history_snapshot(root(), "s3", {{"mem_a", history_row("a", commit_y)}});
    history_marker(root(), marker_b, {{"mem_a", history_row("a", commit_x)}, {"mem_b", history_row("b", commit_y)}});
    history_marker(root(), marker_a, {{"mem_b", history_row("b", commit_y)}});

    // The ids come unsorted and mem_b comes twice, yet the result has one entry for each, in id
    // order. mem_other is recorded in s2 but not asked for, so it must not appear; mem_c is asked
    // for but never recorded, and keeps an empty entry.
    const std::vector<std::string> ids = {"mem_c", "mem_b", "mem_a", "mem_b"};
    const auto evidence = historical_member_commits(native_file_system(), root(), ids);
    ASSERT_TRUE(evidence) << evidence.error().debug();
    // For mem_a, commit_x is found in one marker and two snapshots, which merge into one item with
    // three sources. "marker:" sorts before "snapshot:", whatever the order of writing was.
    const MemberEvidence expected = {
        {"mem_a",
         {{commit_x, {"marker:" + marker_b, "snapshot:s1", "snapshot:s2"}}, {commit_y, {"snapshot:s3"}}}},
        // The row of s1 without a commit adds nothing.
        {"mem_b", {{commit_y, {"marker:" + marker_a, "marker:" + marker_b}}}},
        {"mem_c", {}},
    };
    EXPECT_EQ(*evidence, expected);
}

TEST_F(HistoricalIdentity, NoRecordDirectoriesGiveEmptyEvidence) {
    fs::create_directories(root());
    const std::vector<std::string> ids = {"mem_a"};
    // Absent record directories count as no records, not as a failure. The requested id still gets
    // its entry, and with no ids the result has no entries.
    EXPECT_EQ(historical_member_commits(native_file_system(), root(), ids), (MemberEvidence{{"mem_a", {}}}));
    EXPECT_EQ(historical_member_commits(native_file_system(), root(), {}), MemberEvidence{});
}

TEST_F(HistoricalIdentity, AnInvalidRecordEndsTheGathering) {
    history_snapshot(root(), "s1", {{"mem_a", history_row("a", commit_x)}});
    // The opening bracket is never closed, so the YAML cannot be parsed. The valid snapshot beside
    // it must not lead to a partial result.
    qov_test::write_file(root() / "qov.conf/markers/broken.yaml", "schema: [\n");
    const std::vector<std::string> ids = {"mem_a"};
    const auto evidence = historical_member_commits(native_file_system(), root(), ids);
    ASSERT_FALSE(evidence);
    EXPECT_EQ(evidence.error().code, ErrorCode::ManifestInvalid);
}

TEST_F(HistoricalIdentity, CollectIgnoresRowsOfOtherMembersAndRowsWithoutCommit) {
    EvidenceUnderConstruction evidence;
    collect_artifact_members({"mem_a"}, evidence, "snapshot:s1",
                             {{"mem_a", history_row("a", std::nullopt)}, {"mem_b", history_row("b", commit_x)}});
    // A skipped row leaves no empty entry behind at this level; the empty entries for requested
    // ids appear only in the result of historical_member_commits.
    EXPECT_TRUE(evidence.empty());
    collect_artifact_members({"mem_a"}, evidence, "snapshot:s1", {{"mem_a", history_row("a", commit_x)}});
    // The same source is added twice on purpose: evidence accumulates over calls, but a source is
    // listed once per commit.
    collect_artifact_members({"mem_a"}, evidence, "snapshot:s1", {{"mem_a", history_row("a", commit_x)}});
    EXPECT_EQ(evidence, (EvidenceUnderConstruction{{"mem_a", {{commit_x, {"snapshot:s1"}}}}}));
}

TEST_F(HistoricalIdentity, VerifiesEveryCommitAndReportsAllMissingOnes) {
    const fs::path repo = repo_with_commit();
    const std::string first = qov_test::rev_parse(repo, "HEAD");
    const std::string second = qov_test::commit_file(repo, "b.txt", "b\n", "second");

    const std::vector<HistoricalCommitEvidence> present = {{first, {"snapshot:s1"}}, {second, {"marker:m"}}};
    // On success the value is the number of commits checked.
    EXPECT_EQ(verify_historical_identity(git, repo, present), 2u);

    // The present commit stands between two missing ones, so a check that stopped at the first
    // gap, or at the first hit, would not report commit_y. The message keeps the order of the
    // evidence and names the sources of each missing commit.
    const std::vector<HistoricalCommitEvidence> partly = {
        {commit_x, {"marker:m", "snapshot:s1"}}, {first, {"snapshot:s1"}}, {commit_y, {"snapshot:s2"}}};
    const auto refused = verify_historical_identity(git, repo, partly);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ModelError(ErrorCode::SourceIdentityMismatch,
                         "repository is missing historical commit(s): " + commit_x + " (marker:m, snapshot:s1); " +
                             commit_y +
                             " (snapshot:s2); fetch the required history before retrying (QOV does not fetch "
                             "automatically)"));

    // A tree id names an object, but not a commit.
    const std::string tree = qov_test::rev_parse(repo, "HEAD^{tree}");
    // Testing merely that the object exists would accept this id, so its type has to be checked as
    // well.
    const std::vector<HistoricalCommitEvidence> not_commit = {{tree, {"snapshot:s1"}}};
    EXPECT_EQ(verify_historical_identity(git, repo, not_commit).error().code, ErrorCode::SourceIdentityMismatch);
}

TEST_F(HistoricalIdentity, EmptyEvidenceVerifiesWithoutOpeningTheRepository) {
    EXPECT_EQ(verify_historical_identity(git, dir("missing"), {}), 0u);
    // The same path with one commit to check does fail, which shows that the success above came
    // from the empty evidence and not from the path.
    const std::vector<HistoricalCommitEvidence> one = {{commit_x, {"snapshot:s1"}}};
    EXPECT_FALSE(verify_historical_identity(git, dir("missing"), one));
}

}  // namespace
