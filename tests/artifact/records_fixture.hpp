#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "artifact/marker.hpp"
#include "artifact/snapshot.hpp"
#include "support/git_fixture.hpp"
#include "support/source_tree.hpp"
#include "support/model_error_print.hpp"

namespace qov_artifact_test {

using namespace qov_core::artifact;

// The text of a file under tests/artifact/golden.
inline std::string golden(std::string_view name) {
    return qov_test::read_file(qov_test::source_file("tests/artifact/golden") / name);
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// golden/manifest_full.yml: a private member with a desired branch and two remotes, and a
// detached local-only member without remotes.
inline ManifestArtifact full_manifest() {
    ManifestMember app;
    app.private_ = true;
    app.id = "mem_app";
    app.path = "apps/web";
    app.type = ArtifactSourceKind::Git;
    app.source_id = "src_app";
    app.active = true;
    app.desired = DesiredRefArtifact{.branch = "main", .commit = {}, .git_tag = {}, .local_only = {}};
    app.remotes = {RemoteArtifact{"origin", "git@github.com:acme/web.git", true, true},
                   RemoteArtifact{"upstream", "https://github.com/upstream/web.git", true, false}};
    ManifestMember lib;
    lib.id = "mem_lib";
    lib.path = "libs/core";
    lib.type = ArtifactSourceKind::Local;
    lib.source_id = "src_lib";
    lib.active = false;
    lib.desired = DesiredRefArtifact{.branch = {}, .commit = {}, .git_tag = {}, .local_only = true};
    return ManifestArtifact{"qov.workspace/v0", WorkspaceHeader{"ws_demo"}, {app, lib}};
}

// golden/manifest_empty.yml
inline ManifestArtifact empty_manifest() { return ManifestArtifact{"qov.workspace/v0", WorkspaceHeader{"ws_empty"}, {}}; }

// golden/lock_empty.yml
inline LockArtifact empty_lock() { return LockArtifact{"qov.lock/v0", "ws_empty", "qov.workspace/v0", {}}; }

// golden/lock_rows.yml: one row with every key, one with only the required ones and its source.
inline LockArtifact rows_lock() {
    LockArtifact lock{"qov.lock/v0", "ws_demo", "qov.workspace/v0", {}};
    ResolvedMemberArtifact lib;
    lib.path = "libs/core";
    lib.source_id = "src_lib";
    lib.source_kind = ArtifactSourceKind::Local;
    lock.members["mem_lib"] = lib;
    lock.members["mem_app"] = ResolvedMemberArtifact{.path = "apps/web",
                                                     .source_id = "src_app",
                                                     .source_kind = ArtifactSourceKind::Git,
                                                     .commit = "4b825dc642cb6eb9a060e54bf8d69288fbee4904",
                                                     .branch = "main",
                                                     .detached = true,
                                                     .upstream = "origin/main",
                                                     .dirty = false,
                                                     .materialized = true};
    return lock;
}

// A member row as snapshots and markers record it, without a source id.
inline ResolvedMemberArtifact bare_row(std::string path) {
    ResolvedMemberArtifact row;
    row.path = std::move(path);
    return row;
}

// golden/snapshot_full.yaml: two selected members, one row with a source id and a commit, one
// bare row for a member that was not selected.
inline SnapshotArtifact full_snapshot() {
    SnapshotArtifact snapshot{"qov.snapshot/v0", "ws_demo", "release-1.0", "unix-ms:1700000000000",
                              CreatedByArtifact{"alice"}, {"mem_lib", "mem_app"}, {}};
    ResolvedMemberArtifact app = bare_row("apps/web");
    app.source_id = "src_app";
    app.commit = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    app.branch = "main";
    snapshot.members["mem_app"] = app;
    snapshot.members["mem_doc"] = bare_row("docs");
    return snapshot;
}

// A valid snapshot with the given id and nothing selected.
inline SnapshotArtifact empty_snapshot(std::string id) {
    return SnapshotArtifact{"qov.snapshot/v0", "ws_demo", std::move(id), "unix-ms:1", CreatedByArtifact{"bob"}, {}, {}};
}

inline constexpr std::string_view commit_id_a = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view commit_id_b = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";

// A plain workspace commit marker: nothing selected, no optional key.
inline MarkerArtifact plain_marker(std::string_view commit_id = commit_id_a) {
    MarkerArtifact marker;
    marker.schema = "qov.marker/v0";
    marker.qov_commit_id = commit_id;
    marker.workspace_id = "ws_demo";
    marker.created_at = "unix-ms:1700000000000";
    marker.created_by = CreatedByArtifact{"unknown"};
    marker.root = MarkerRootArtifact{".", {}, {}};
    return marker;
}

// golden/marker_merge.yaml: a merge publication into the root and one member, with every
// optional key present.
inline MarkerArtifact merge_marker() {
    MarkerArtifact marker = plain_marker();
    marker.origin_url_hash = "sha256:" + std::string(64, 'a');
    marker.root = MarkerRootArtifact{".", "1111111111111111111111111111111111111111", "main"};
    marker.selected_targets = {"@root", "mem_app"};
    marker.committed_targets = {"mem_app", "@root"};
    ResolvedMemberArtifact app = bare_row("apps/web");
    app.commit = "3333333333333333333333333333333333333333";
    marker.members["mem_app"] = app;
    MarkerMergeArtifact merge;
    merge.merge_id = "merge_1";
    merge.operation_id = "op_1";
    merge.source_ref = "feature";
    merge.selected_targets = marker.selected_targets;
    merge.participants["mem_app"] = {MarkerMergeTargetKind::Member, "main", "2222", "4444", "3333"};
    merge.participants["@root"] = {MarkerMergeTargetKind::Root, "main", "1111", "5555", "6666"};
    merge.root_merge_commit = "6666";
    marker.merge = merge;
    return marker;
}

}  // namespace qov_artifact_test
