#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::workspace_bootstrap {

// The instruction files for coding agents in a workspace root. The guide is the system's own
// file: its first line records the SHA-256 of the text below it, so that a guide nobody touched
// can be replaced by a newer one while a hand-edited guide is kept unless the user forces it.
// `AGENTS.md` belongs to the user; the system only appends one line that points to the guide.
inline constexpr std::string_view agent_guide_file = "AGENTS_QOV.md";
inline constexpr std::string_view agents_file = "AGENTS.md";
inline constexpr std::string_view agents_reference_line =
    "Read and follow `AGENTS_QOV.md` before doing any work in this workspace.\n";

// What the bootstrap could not do and the user should know: the settings-file warning first,
// then the one about a linked `AGENTS.md`, then the configuration-marker warning.
struct BootstrapOutcome {
    std::vector<std::string> warnings;

    friend bool operator==(const BootstrapOutcome&, const BootstrapOutcome&) = default;
};

// The managed header line ("<!-- qov-managed-file: sha256=" + 64 lower-case hex digits of the
// template + " -->"), "\n\n" and the guide template.
std::string managed_agents_qov_contents();

// The new text of `AGENTS.md` with the reference line appended after one empty line, or none
// when some line already says the same (white space at both ends ignored). `current` is none
// when the file does not exist.
std::optional<std::string> agents_with_qov_reference(const std::optional<std::string>& current);

// The whole file as UTF-8 text; none when it does not exist. Any other read failure and
// contents that are not UTF-8 are IoError.
Result<std::optional<std::string>> read_optional_text_in(const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& path);

// Whether the path exists (its metadata can be read, links not followed); failures other than
// "not found" are IoError.
Result<bool> path_exists_in(const filesystem::FileSystem& fs, const std::filesystem::path& path);

// Checks, before a command writes anything, that the agent files can be read and that the guide
// may be overwritten: it may when it equals the managed contents or when its header records the
// SHA-256 of the text below it, as every untouched guide of an earlier template does. Any other
// guide, and a guide that is a symbolic link, is refused with PermissionDenied unless `force`.
// No agent file is read through a symbolic link: a linked `AGENTS.md` (and a linked settings
// file or `.claude`) is left untouched with a warning instead.
// Unreadable files are refused also with `force`.
Result<void> preflight_workspace_bootstrap_files_in(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& root, bool force);

// Brings the guide, the reference line and the agent settings file up to date and stages what it
// wrote (and the guide always) in the root repository. The first failure ends it; what was
// written before stays.
Result<BootstrapOutcome> ensure_agent_files_in(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                               const std::filesystem::path& root, bool force);

// ensure_agent_files_in, then adopts the configuration marker.
Result<BootstrapOutcome> ensure_workspace_bootstrap_files_in(const filesystem::FileSystem& fs,
                                                             const git::GitRepository& git,
                                                             const std::filesystem::path& root, bool force);

}  // namespace qov_core::workspace_ops::workspace_bootstrap
