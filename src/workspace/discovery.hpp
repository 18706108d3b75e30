#pragma once

#include <filesystem>

#include "model/result.hpp"

namespace qov_core::workspace {

// The manifest below a workspace root; its presence makes a directory a workspace root.
inline constexpr std::string_view manifest_relative_path = "qov.conf/qov.yml";

// The workspace boundary: `<root>/.git/info/exclude`, the literal `.git` of the root whatever Git
// directory it uses. Its managed block keeps the member repositories out of the root's index.
inline std::filesystem::path workspace_exclude_path(const std::filesystem::path& root) {
    return root / ".git" / "info" / "exclude";
}

// The nearest directory at or above the start path (the directory of a start path that names
// a file) that holds the manifest as a regular file, exactly as reached by removing trailing
// components of the start path (never made absolute or canonical). A relative start path is
// walked down to the empty path, the working directory. WorkspaceNotFound when there is none.
// Errors of the queries count as "no manifest here".
Result<std::filesystem::path> discover_workspace_root(const std::filesystem::path& start);

// The target, when a workspace may be created there: nothing of the manifest's name may exist
// at the target (WorkspaceAlreadyExists) or at any ancestor of it (NestedWorkspace).
Result<std::filesystem::path> preflight_create_workspace(const std::filesystem::path& target);

}  // namespace qov_core::workspace
