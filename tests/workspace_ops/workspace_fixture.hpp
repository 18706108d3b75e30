#pragma once

// A workspace root for the workspace-command tests: a real Git repository on "main" holding a
// manifest, a lock and their integrity marker as the system writes them, all committed.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"

namespace qov_workspace_ops_test {

using namespace qov_core::artifact;

inline ManifestMember member(std::string id, std::string path, bool active = true) {
    ManifestMember m;
    m.source_id = "src_" + id.substr(4);
    m.id = std::move(id);
    m.path = std::move(path);
    m.active = active;
    m.desired = DesiredRefArtifact{.branch = "main", .commit = {}, .git_tag = {}, .local_only = {}};
    return m;
}

inline ResolvedMemberArtifact lock_row(std::string path, std::string source_id) {
    ResolvedMemberArtifact row;
    row.path = std::move(path);
    row.source_id = std::move(source_id);
    return row;
}

inline const qov_core::filesystem::FileSystem& native_fs() {
    return *qov_core::filesystem::native::NativeFileSystem::shared();
}

class WorkspaceTest : public qov_test::GitTest {
protected:
    // A committed workspace root at dir(name) with these manifest members and lock rows.
    std::filesystem::path workspace(const std::string& name, std::vector<ManifestMember> members = {},
                                    std::map<std::string, ResolvedMemberArtifact> rows = {}) {
        const auto root = dir(name);
        qov_test::init_repo(root);
        const ManifestArtifact manifest{std::string(manifest_schema), WorkspaceHeader{"ws_" + name},
                                        std::move(members)};
        const LockArtifact lock{std::string(lock_schema), "ws_" + name, std::string(manifest_schema),
                                std::move(rows)};
        auto written = write_manifest_and_lock_in(native_fs(), root, manifest, lock);
        EXPECT_TRUE(written.has_value()) << written.error().debug();
        qov_test::git_ok(root, {"add", "-A"});
        qov_test::git_ok(root, {"commit", "-q", "-m", "workspace"});
        return root;
    }
};

}  // namespace qov_workspace_ops_test
