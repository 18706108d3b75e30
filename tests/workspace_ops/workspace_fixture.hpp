/*
 * Builds workspace roots on disk for tests to run against. The fixture's workspace function
 * initialises a repository, writes manifest and lock together from one name, then commits, so a
 * test starts with those files in history. Small helpers make the member and row values it takes.
 * The two history writers add a snapshot or marker file under an existing root afterwards and
 * leave it uncommitted.
 */
#pragma once

// A workspace root for the workspace-command tests: a real Git repository on "main" holding a
// manifest, a lock and their integrity marker as the system writes them, all committed.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "artifact/marker.hpp"
#include "artifact/snapshot.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"

namespace qov_workspace_ops_test {

using namespace qov_core::artifact;

// Derives the source id by swapping the first four characters of the id, so "mem_a" gives "src_a".
// The prefix itself is not checked, and an id shorter than four characters makes substr throw.
inline ManifestMember member(std::string id, std::string path, bool active = true) {
    ManifestMember m;
    // Must run before the id is moved from on the next line.
    m.source_id = "src_" + id.substr(4);
    m.id = std::move(id);
    m.path = std::move(path);
    m.active = active;
    m.desired = DesiredRefArtifact{.branch = "main", .commit = {}, .git_tag = {}, .local_only = {}};
    return m;
}

// Sets just the path and source id; the other columns keep their defaults.
inline ResolvedMemberArtifact lock_row(std::string path, std::string source_id) {
    ResolvedMemberArtifact row;
    row.path = std::move(path);
    row.source_id = std::move(source_id);
    return row;
}

inline const qov_core::filesystem::FileSystem& native_file_system() {
    return *qov_core::filesystem::native::NativeFileSystem::shared();
}

class WorkspaceTest : public qov_test::GitTest {
protected:
    // A committed workspace root at dir(name) with these manifest members and lock rows.
    std::filesystem::path workspace(const std::string& name, std::vector<ManifestMember> members = {},
                                    std::map<std::string, ResolvedMemberArtifact> rows = {}) {
        // The name feeds both the directory and the workspace id: "one" gives the id "ws_one".
        const auto root = dir(name);
        qov_test::init_repo(root);
        const ManifestArtifact manifest{std::string(manifest_schema), WorkspaceHeader{"ws_" + name},
                                        std::move(members)};
        // Repeats the manifest's workspace id and names its schema, so the two files agree with
        // each other.
        const LockArtifact lock{std::string(lock_schema), "ws_" + name, std::string(manifest_schema),
                                std::move(rows)};
        auto written = write_manifest_and_lock_in(native_file_system(), root, manifest, lock);
        // A function that returns a value cannot use ASSERT, so a failed write is recorded and the
        // steps below still run.
        EXPECT_TRUE(written.has_value()) << written.error().debug();
        // Staging comes after the write, so the commit picks up the files just written.
        qov_test::git_ok(root, {"add", "-A"});
        qov_test::git_ok(root, {"commit", "-q", "-m", "workspace"});
        return root;
    }
};

using HistoryRows = std::map<std::string, qov_core::artifact::ResolvedMemberArtifact>;

// A snapshot that selects every member it records, written under the root.
inline void write_history_snapshot(const std::filesystem::path& root, const std::string& workspace_id,
                                   const std::string& id, HistoryRows rows) {
    qov_core::artifact::SnapshotArtifact s;
    s.schema = "qov.snapshot/v0";
    s.workspace_id = workspace_id;
    s.snapshot_id = id;
    s.created_at = "unix-ms:1";
    s.created_by = qov_core::artifact::CreatedByArtifact{"bob"};
    // Ids are collected while rows still holds them; the move below empties it. They come out in
    // ascending order, as the map is sorted.
    for (const auto& [member_id, _] : rows) s.selected_members.push_back(member_id);
    s.members = std::move(rows);
    const auto written = qov_core::artifact::write_snapshot(root, s);
    // A failure here ends this helper alone; the calling test carries on.
    ASSERT_TRUE(written) << written.error().debug();
}

// A commit marker of a root at ".", written under the root.
inline void write_history_marker(const std::filesystem::path& root, const std::string& workspace_id,
                                 const std::string& id, HistoryRows rows) {
    qov_core::artifact::MarkerArtifact m;
    m.schema = "qov.marker/v0";
    m.qov_commit_id = id;
    m.workspace_id = workspace_id;
    // A fixed time and author keep the written content the same from run to run.
    m.created_at = "unix-ms:1";
    m.created_by = qov_core::artifact::CreatedByArtifact{"bob"};
    m.root = qov_core::artifact::MarkerRootArtifact{".", {}, {}};
    m.members = std::move(rows);
    const auto written = qov_core::artifact::write_marker(root, m);
    ASSERT_TRUE(written) << written.error().debug();
}

}  // namespace qov_workspace_ops_test
