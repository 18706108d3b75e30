#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "yaml/bind.hpp"

namespace qov_core::artifact {

// The manifest and the lock are written only by the system. The marker records the SHA-256 of
// each exactly as the system last wrote it, so that an edit by anyone else is noticed before a
// structural command builds on it.

inline constexpr std::string_view conf_integrity_schema = "qov.conf-integrity/v0";

struct ConfIntegrityMarker {
    std::string schema;
    // Configuration file (relative to the root) -> "sha256:" and 64 lower-case hex digits,
    // ordered by key bytes, so the lock's entry comes before the manifest's.
    std::map<std::string, std::string> files;

    static constexpr std::string_view yaml_name = "struct ConfIntegrityMarker";
    static constexpr auto yaml_fields() {
        using R = ConfIntegrityMarker;
        return std::tuple(yaml::field("schema", &R::schema), yaml::field("files", &R::files));
    }
    friend bool operator==(const ConfIntegrityMarker&, const ConfIntegrityMarker&) = default;
};

// What an inspection of the marker against the configuration files found.
struct ConfIntegrityVerdict {
    // At least one recorded file was compared, and all compared files match.
    struct Matches {
        friend bool operator==(const Matches&, const Matches&) = default;
    };
    // No marker, or it records no file that exists now.
    struct NothingRecorded {
        friend bool operator==(const NothingRecorded&, const NothingRecorded&) = default;
    };
    // The marker exists but cannot be used.
    struct Unreadable {
        std::string reason;
        friend bool operator==(const Unreadable&, const Unreadable&) = default;
    };
    // These files (manifest before lock) differ from their recorded digests.
    struct HandEdited {
        std::vector<std::string> files;
        friend bool operator==(const HandEdited&, const HandEdited&) = default;
    };

    std::variant<Matches, NothingRecorded, Unreadable, HandEdited> value;

    // The warning for an unreadable marker, which leaves hand edits undetected; none otherwise.
    std::optional<std::string> warning() const;

    friend bool operator==(const ConfIntegrityVerdict&, const ConfIntegrityVerdict&) = default;
};

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The marker file's text: the fixed two-line header, then the record.
Result<std::string> render_marker(const std::map<std::string, std::string>& files);

// The marker text for a manifest and a lock given as bytes (always both entries).
Result<std::string> conf_integrity_for_bytes(std::span<const std::uint8_t> manifest,
                                             std::span<const std::uint8_t> lock);

// "sha256:" and the digest of the file; none when the file does not exist.
Result<std::optional<std::string>> file_digest_in(const filesystem::FileSystem& fs, const std::filesystem::path& path);

// The marker text for the configuration files as they are now; none when neither exists.
Result<std::optional<std::string>> canonical_conf_integrity_marker_in(const filesystem::FileSystem& fs,
                                                                      const std::filesystem::path& root);

// Rewrites the marker from the configuration files on disk. When neither exists, an existing
// marker is left as it is.
Result<void> refresh_conf_integrity_marker_in(const filesystem::FileSystem& fs, const std::filesystem::path& root);
Result<void> refresh_conf_integrity_marker(const std::filesystem::path& root);

// Compares the marker with the configuration files. Never fails: a marker that cannot be used
// is Unreadable, and a configuration file that cannot be read is not compared. A file that
// differs from the marker but matches the marker a killed publication had staged
// (publish_conf_files) is the system's own write and counts as matching.
ConfIntegrityVerdict inspect_conf_integrity_in(const filesystem::FileSystem& fs, const std::filesystem::path& root);
ConfIntegrityVerdict inspect_conf_integrity(const std::filesystem::path& root);

// The refusal for hand-edited configuration files, with the ways back.
ModelError conf_hand_edit_error(std::span<const std::string> files);

}  // namespace qov_core::artifact
