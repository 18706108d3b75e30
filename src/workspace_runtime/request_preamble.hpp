#pragma once

// How every workspace command starts: the directory the user ran it from, the workspace root it
// acts on, and the refusal of a request that names another workspace.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "artifact/manifest.hpp"
#include "model/result.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::workspace_ops::request_preamble {

// The absolute, lexically normalised directory the command starts from: the request's caller
// directory when it carries an invocation context, else the given path (the process working
// directory, or the root operand of a command that has no working directory).
Result<std::filesystem::path> invocation_start(const std::filesystem::path& given,
                                               const protocol::messages::RequestMeta& meta);

// invocation_start, then resolve_workspace_root_from_caller with what the request says of the root.
Result<std::filesystem::path> resolve_request_workspace_root(const std::filesystem::path& given,
                                                             const protocol::messages::RequestMeta& meta);

// Without an explicit root the workspace is discovered upward from the starting directory. An
// absolute explicit root is taken as it is (a missing manifest is reported when it is read). A
// relative one is taken against the starting directory only when no invocation context says
// where the user is, since then the starting directory is the process working directory.
Result<std::filesystem::path> resolve_workspace_root_from_caller(const std::filesystem::path& start,
                                                                 const std::optional<std::string>& explicit_root,
                                                                 bool has_invocation_context);

// WorkspaceNotFound when the request expects a workspace id other than the manifest's.
Result<void> assert_workspace_id(const artifact::ManifestArtifact& manifest,
                                 const std::optional<protocol::messages::WorkspaceRef>& workspace);

// An operand taken relative to the caller directory (its parent when it names a file); absolute
// and lexically normalised, with symbolic links kept.
Result<std::filesystem::path> resolve_invocation_path(const std::filesystem::path& caller_dir,
                                                      std::string_view operand);

// The path lexically normalised; InvalidRequest "{label} must be an absolute path" for a
// relative one.
Result<std::filesystem::path> normalize_absolute_path(const std::filesystem::path& path, std::string_view label);

// The input taken relative to the base (its parent when it names a file), with symbolic links
// resolved where the path exists. Unlike resolve_invocation_path it accepts a relative base.
std::filesystem::path resolve_input_path(const std::filesystem::path& base, const std::filesystem::path& input);

}  // namespace qov_core::workspace_ops::request_preamble
