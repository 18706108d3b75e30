#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "artifact/manifest.hpp"
#include "artifact/resolved_member.hpp"
#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "yaml/bind.hpp"

namespace qov_core::artifact {

inline constexpr std::string_view lock_schema = "qov.lock/v0";

// The lock qov.conf/qov.lock.yml: the state every member was last resolved to, keyed by member
// id in ascending byte order. A member id given twice in the file is refused, naming the id,
// rather than letting one row silently replace the other.
struct LockArtifact {
    std::string schema;
    std::string workspace_id;
    std::string manifest_schema;
    std::map<std::string, ResolvedMemberArtifact> members;

    static constexpr std::string_view yaml_name = "struct LockArtifact";
    static constexpr auto yaml_fields() {
        using R = LockArtifact;
        return std::tuple(yaml::field("schema", &R::schema), yaml::field("workspace_id", &R::workspace_id),
                          yaml::field("manifest_schema", &R::manifest_schema), yaml::field("members", &R::members));
    }
    friend bool operator==(const LockArtifact&, const LockArtifact&) = default;

    // Reads and validates a lock text.
    static Result<LockArtifact> from_yaml(std::string_view text);
    // Validates, then gives the record's text.
    Result<std::string> to_yaml() const;
    // The first broken rule, members in id order, with no member named.
    Result<void> validate() const;
};

// The validated lock of the workspace at root. Reading failures, a missing file included, are
// IoError.
Result<LockArtifact> read_lock_in(const filesystem::FileSystem& fs, const std::filesystem::path& root);
Result<LockArtifact> read_lock(const std::filesystem::path& root);

// Writes the lock durably through the native filesystem, then rewrites the marker.
Result<void> write_lock(const std::filesystem::path& root, const LockArtifact& lock);
Result<void> write_lock_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                           const LockArtifact& lock);

// Renders and stages both files before either is touched, publishes the manifest, then the
// lock, then rewrites the marker. A record that fails validation or a staging that fails
// leaves manifest, lock and marker byte for byte as they were, and no temporary file behind.
Result<void> write_manifest_and_lock_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                        const ManifestArtifact& manifest, const LockArtifact& lock);

// The records of a new workspace: as write_manifest_and_lock_in, but the lock is published before
// the manifest. The manifest is what makes a directory a workspace, so a creation cut short leaves
// either no manifest, and can be run again, or a manifest beside its lock.
Result<void> write_new_workspace_records_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                            const ManifestArtifact& manifest, const LockArtifact& lock);

}  // namespace qov_core::artifact
