#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "artifact/conf_paths.hpp"
#include "artifact/member_record.hpp"
#include "artifact/resolved_member.hpp"
#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "yaml/bind.hpp"

namespace qov_core::artifact {

inline constexpr std::string_view snapshot_schema = "qov.snapshot/v0";

// A named record of the resolved state of selected members at one moment. Keys the record does
// not name are ignored on read and dropped at the next write.
struct SnapshotArtifact {
    std::string schema;
    std::string workspace_id;
    std::string snapshot_id;
    std::string created_at;
    CreatedByArtifact created_by;
    std::vector<std::string> selected_members;
    std::map<std::string, ResolvedMemberArtifact> members;

    static constexpr std::string_view yaml_name = "struct SnapshotArtifact";
    static constexpr auto yaml_fields() {
        using R = SnapshotArtifact;
        return std::tuple(yaml::field("schema", &R::schema), yaml::field("workspace_id", &R::workspace_id),
                          yaml::field("snapshot_id", &R::snapshot_id), yaml::field("created_at", &R::created_at),
                          yaml::field("created_by", &R::created_by),
                          yaml::field("selected_members", &R::selected_members), yaml::field("members", &R::members));
    }
    friend bool operator==(const SnapshotArtifact&, const SnapshotArtifact&) = default;

    // Reads and validates a snapshot text; the creation rules of the id are not applied, so an
    // existing file with a reserved spelling stays readable.
    static Result<SnapshotArtifact> from_yaml(std::string_view text);
    // Validates, applies the creation rules to the id, then gives the text.
    Result<std::string> to_yaml() const;
    // The first broken rule.
    Result<void> validate_for_read() const;
};

// An id for a new snapshot: a slug without adjacent dots and without a dot at either end, since
// those spellings name revision ranges.
Result<void> validate_snapshot_id_for_creation(std::string_view id);

// "<root>/qov.conf/snapshots/<id>.yaml"; an id that is not a slug is refused.
Result<std::filesystem::path> snapshot_path(const std::filesystem::path& root, std::string_view id);

// The snapshot stored under the id; its embedded id must be the requested one. A missing file
// is IoError.
Result<SnapshotArtifact> read_snapshot(const std::filesystem::path& root, std::string_view id);
Result<SnapshotArtifact> read_snapshot_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                          std::string_view id);

// Writes the snapshot durably under its own id, replacing a file of that id. Refusing an id
// that exists already is the caller's business.
Result<void> write_snapshot(const std::filesystem::path& root, const SnapshotArtifact& snapshot);
Result<void> write_snapshot_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                               const SnapshotArtifact& snapshot);

// Every snapshot in file-name order. One unreadable or invalid file fails the whole listing.
Result<std::vector<SnapshotArtifact>> list_snapshots(const std::filesystem::path& root);
Result<std::vector<SnapshotArtifact>> list_snapshots_in(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root);

// The ids that name snapshot files, sorted and without repeats, from the file names alone (no
// file is opened); stems that are not slugs are passed over.
Result<std::vector<std::string>> snapshot_ids_for_operand_parsing(const std::filesystem::path& root);

}  // namespace qov_core::artifact
