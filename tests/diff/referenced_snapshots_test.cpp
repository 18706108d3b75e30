/*
 * Checks how a parsed comparison becomes a list of snapshot ids and how those ids are then read
 * from a workspace. The first test is pure: snapshot endpoints give ids and revision endpoints
 * give none. The second writes snapshots to a temporary workspace and reads them back through the
 * native file system, covering request order, a snapshot owned by another workspace, and ids that
 * cannot be read.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diff/referenced_snapshots.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "support/model_error_print.hpp"
#include "workspace_ops/workspace_fixture.hpp"

namespace {

using namespace qov_core::diff::referenced_snapshots;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::diff::operands::Endpoint;
using qov_core::diff::operands::ParsedComparison;
using Strings = std::vector<std::string>;

TEST(ComparisonSnapshotIds, FromBeforeToAndRevisionsContributeNothing) {
    const auto s = [](const char* id) { return Endpoint::snapshot(id); };
    const auto r = [](const char* text) { return Endpoint::revision(text); };
    // The same id on both sides stays twice, so the result lines up with the operands and is not a
    // set.
    EXPECT_EQ(comparison_snapshot_ids(ParsedComparison{s("x"), s("x"), false, 3}), (Strings{"x", "x"}));
    EXPECT_EQ(comparison_snapshot_ids(ParsedComparison{r("main"), s("y"), false, 3}), Strings{"y"});
    // An empty id is still a snapshot endpoint and is passed on; rejecting it is left to the read,
    // which the next test covers.
    EXPECT_EQ(comparison_snapshot_ids(ParsedComparison{s(""), {}, false, 2}), Strings{""});
    EXPECT_EQ(comparison_snapshot_ids(ParsedComparison{r("+"), {}, false, 2}), Strings{});
    EXPECT_EQ(comparison_snapshot_ids(ParsedComparison{}), Strings{});
}

class ReferencedSnapshots : public qov_workspace_ops_test::WorkspaceTest {};

TEST_F(ReferencedSnapshots, ReadsEachInOrderAndRefusesWhatIsNotThisWorkspaces) {
    const auto root = workspace("ws");
    qov_workspace_ops_test::HistoryRows rows;
    rows["mem_app"] = qov_workspace_ops_test::lock_row("app", "src_app");
    rows["mem_app"].commit = std::string(40, 'a');
    qov_workspace_ops_test::write_history_snapshot(root, "ws_ws", "s1", rows);
    qov_workspace_ops_test::write_history_snapshot(root, "ws_ws", "s2", rows);
    // This snapshot sits under the same root, so its file is found; what differs is the workspace
    // id recorded with it.
    qov_workspace_ops_test::write_history_snapshot(root, "ws_other", "foreign", rows);

    // The repeated s2 must come back as a third entry, and s2 must precede s1 although s1 was
    // written first.
    const auto got = read_referenced_snapshots(*qov_core::filesystem::native::NativeFileSystem::shared(), root, "ws_ws", Strings{"s2", "s1", "s2"});
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].snapshot_id, "s2");
    EXPECT_EQ((*got)[1].snapshot_id, "s1");
    EXPECT_EQ((*got)[1].members.at("mem_app").commit, std::string(40, 'a'));

    // s1 is readable and comes first, yet the call returns an error and no partial list.
    const auto foreign = read_referenced_snapshots(*qov_core::filesystem::native::NativeFileSystem::shared(), root, "ws_ws", Strings{"s1", "foreign"});
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(),
              ModelError(ErrorCode::SnapshotNotFound,
                         "snapshot 'foreign' belongs to workspace 'ws_other' instead of current workspace 'ws_ws'"));

    // A file that cannot be read, or an id no file can have, is reported as a missing snapshot
    // with the reader's own reason.
    for (const char* id : {"missing", ""}) {
        const auto unread = read_referenced_snapshots(*qov_core::filesystem::native::NativeFileSystem::shared(), root, "ws_ws", Strings{id});
        ASSERT_FALSE(unread.has_value()) << id;
        EXPECT_EQ(unread.error().code, ErrorCode::SnapshotNotFound);
        // Calling the reader directly gives the expected reason, so the test does not fix its
        // wording.
        const auto own = qov_core::artifact::read_snapshot(root, id);
        ASSERT_FALSE(own.has_value());
        EXPECT_EQ(unread.error().message, "snapshot '" + std::string(id) + "' could not be read: " + own.error().message);
    }
}

}  // namespace
