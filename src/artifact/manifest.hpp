#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "artifact/source_kind.hpp"
#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "yaml/bind.hpp"

namespace qov_core::artifact {

// The manifest qov.conf/qov.yml: the workspace and its declared members. Keys are read and
// written in declaration order; keys the records do not name are ignored on read and dropped
// at the next write.

inline constexpr std::string_view manifest_schema = "qov.workspace/v0";

// The three lines every written manifest starts with.
inline constexpr std::string_view manifest_header =
    "# Machine-managed by qov. Hand edits to qov.conf/ are detected and refused.\n"
    "# Structural changes: `qov repo <add|clone|create|detach|attach|sync>`.\n"
    "# Already edited? Revert it, or `qov init --update --force` to accept this state.\n";

struct WorkspaceHeader {
    std::string id;

    static constexpr std::string_view yaml_name = "struct WorkspaceHeader";
    static constexpr auto yaml_fields() { return std::tuple(yaml::field("id", &WorkspaceHeader::id)); }
    friend bool operator==(const WorkspaceHeader&, const WorkspaceHeader&) = default;
};

struct RemoteArtifact {
    std::string name;
    std::string url;
    bool fetch = false;
    bool push = false;

    static constexpr std::string_view yaml_name = "struct RemoteArtifact";
    static constexpr auto yaml_fields() {
        using R = RemoteArtifact;
        return std::tuple(yaml::field("name", &R::name), yaml::field("url", &R::url), yaml::field("fetch", &R::fetch),
                          yaml::field("push", &R::push));
    }
    friend bool operator==(const RemoteArtifact&, const RemoteArtifact&) = default;
};

// The one target a member follows. `local_only` keeps absent and false apart, although only
// true is valid.
struct DesiredRefArtifact {
    std::optional<std::string> branch;
    std::optional<std::string> commit;
    std::optional<std::string> git_tag;
    std::optional<bool> local_only;

    static constexpr std::string_view yaml_name = "struct DesiredRefArtifact";
    static constexpr auto yaml_fields() {
        using R = DesiredRefArtifact;
        return std::tuple(yaml::field("branch", &R::branch), yaml::field("commit", &R::commit),
                          yaml::field("git_tag", &R::git_tag), yaml::field("local_only", &R::local_only));
    }
    friend bool operator==(const DesiredRefArtifact&, const DesiredRefArtifact&) = default;
};

struct ManifestMember {
    bool private_ = false;  // read when given, written only when true
    std::string id;
    std::string path;
    ArtifactSourceKind type = ArtifactSourceKind::Git;
    std::string source_id;
    bool active = false;  // false once detached; the entry stays
    std::optional<DesiredRefArtifact> desired;
    std::vector<RemoteArtifact> remotes;

    static constexpr std::string_view yaml_name = "struct ManifestMember";
    static constexpr auto yaml_fields() {
        using R = ManifestMember;
        return std::tuple(yaml::field_or_default("private", &R::private_), yaml::field("id", &R::id),
                          yaml::field("path", &R::path), yaml::field("type", &R::type),
                          yaml::field("source_id", &R::source_id), yaml::field("active", &R::active),
                          yaml::field("desired", &R::desired), yaml::field("remotes", &R::remotes));
    }
    friend bool operator==(const ManifestMember&, const ManifestMember&) = default;
};

struct ManifestArtifact {
    std::string schema;
    WorkspaceHeader workspace;
    std::vector<ManifestMember> members;

    static constexpr std::string_view yaml_name = "struct ManifestArtifact";
    static constexpr auto yaml_fields() {
        using R = ManifestArtifact;
        return std::tuple(yaml::field("schema", &R::schema), yaml::field("workspace", &R::workspace),
                          yaml::field("members", &R::members));
    }
    friend bool operator==(const ManifestArtifact&, const ManifestArtifact&) = default;

    // Reads and validates a manifest text.
    static Result<ManifestArtifact> from_yaml(std::string_view text);
    // Validates, then gives the header followed by the record.
    Result<std::string> to_yaml() const;
    // The first broken rule, with no member named.
    Result<void> validate() const;
};

// The validated manifest of the workspace at root; any failure carries the root-path hint.
Result<ManifestArtifact> read_manifest_in(const filesystem::FileSystem& fs, const std::filesystem::path& root);
Result<ManifestArtifact> read_manifest(const std::filesystem::path& root);

// Writes the manifest durably and then rewrites the configuration-integrity marker.
Result<void> write_manifest_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                               const ManifestArtifact& manifest);

// A failure to read the manifest: ManifestNotFound, PermissionDenied or ManifestInvalid by the
// failure's kind, with the failure's text.
ModelError manifest_io_error(const filesystem::IoError& error);

// The error with its message extended when the root path's last component is a target token
// ("@all", "@root") rather than a directory.
ModelError workspace_path_hint(const std::filesystem::path& root, ModelError error);

}  // namespace qov_core::artifact
