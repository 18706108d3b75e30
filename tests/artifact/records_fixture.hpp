#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"

namespace qov_artifact_test {

using namespace qov_core::artifact;

// The text of a file under tests/artifact/golden.
inline std::string golden(std::string_view name) {
    return qov_test::read_file(std::filesystem::path(__FILE__).parent_path() / "golden" / name);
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

}  // namespace qov_artifact_test
