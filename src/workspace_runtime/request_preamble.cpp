/*
 * Turns a request's metadata and a given path into the absolute, normalised paths a command works
 * with, and refuses requests whose paths or workspace id do not fit. invocation_start settles the
 * starting directory, and resolve_request_workspace_root hands it on to
 * resolve_workspace_root_from_caller, which picks or discovers the root. Operands are joined by
 * resolve_invocation_path or resolve_input_path, where a base that names a file stands for its
 * parent.
 */
#include "workspace_runtime/request_preamble.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "workspace/discovery.hpp"
#include "workspace/normalize_path.hpp"

namespace qov_core::workspace_ops::request_preamble {

namespace msg = protocol::messages;
using normalize_path::lexical_normalize;

namespace {

constexpr std::string_view root_must_be_absolute = "workspace root must be an absolute path";
constexpr std::string_view caller_must_be_absolute = "invocation caller_cwd must be an absolute path";

// Whether the path names an existing regular file (links followed).
bool names_file(const std::filesystem::path& path) {
    // c_str() ends at the first NUL, so a path with one inside would be checked under its shorter
    // prefix.
    if (path.native().find('\0') != std::string::npos) return false;
    struct stat st{};
    // Every stat failure, a missing path included, counts as "not a file", so operand_base then
    // keeps the path as a directory.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where relative operands are taken from: the directory itself, or the parent of a file.
std::filesystem::path operand_base(const std::filesystem::path& base) {
    return names_file(base) ? base.parent_path() : base;
}

// Returns a reference, so the empty case needs an optional that outlives the call, and meta must
// outlive the result.
const std::optional<std::string>& explicit_root_of(const msg::RequestMeta& meta) {
    static const std::optional<std::string> none;
    return meta.workspace ? meta.workspace->root : none;
}

}  // namespace

Result<std::filesystem::path> invocation_start(const std::filesystem::path& given, const msg::RequestMeta& meta) {
    const auto& root = explicit_root_of(meta);
    // Tested before the caller directory, so a request with both paths relative is told about the
    // root.
    if (meta.invocation && root && !std::filesystem::path(*root).is_absolute()) {
        return fail(ErrorCode::InvalidRequest, std::string(root_must_be_absolute));
    }
    const std::filesystem::path start = meta.invocation ? std::filesystem::path(meta.invocation->caller_cwd) : given;
    if (!start.is_absolute()) return fail(ErrorCode::InvalidRequest, std::string(caller_must_be_absolute));
    return lexical_normalize(start);
}

Result<std::filesystem::path> resolve_request_workspace_root(const std::filesystem::path& given,
                                                             const msg::RequestMeta& meta) {
    // The start is checked even when an absolute explicit root makes it unneeded, so a relative
    // caller_cwd still fails the request.
    const auto start = QOV_TRY(invocation_start(given, meta));
    return resolve_workspace_root_from_caller(start, explicit_root_of(meta), meta.invocation.has_value());
}

Result<std::filesystem::path> resolve_workspace_root_from_caller(const std::filesystem::path& start,
                                                                 const std::optional<std::string>& explicit_root,
                                                                 bool has_invocation_context) {
    if (!explicit_root) return workspace::discover_workspace_root(start);
    const std::filesystem::path root(*explicit_root);
    if (root.is_absolute()) return lexical_normalize(root);
    if (has_invocation_context) return fail(ErrorCode::InvalidRequest, std::string(root_must_be_absolute));
    // With start /w/sub, a directory, and root "../x" this gives /w/x.
    return resolve_invocation_path(start, *explicit_root);
}

Result<void> assert_workspace_id(const artifact::ManifestArtifact& manifest,
                                 const std::optional<msg::WorkspaceRef>& workspace) {
    // Passes when the request names no workspace or no id.
    if (workspace && workspace->workspace_id && *workspace->workspace_id != manifest.workspace.id) {
        return fail(ErrorCode::WorkspaceNotFound, "workspace id does not match manifest");
    }
    return {};
}

Result<std::filesystem::path> resolve_invocation_path(const std::filesystem::path& caller_dir,
                                                      std::string_view operand) {
    if (!caller_dir.is_absolute()) return fail(ErrorCode::InvalidRequest, std::string(caller_must_be_absolute));
    const auto caller = lexical_normalize(caller_dir);
    const std::filesystem::path given(operand);
    // For operand b, caller /w/a.txt gives /w/b when a.txt is an existing file, and caller /w/src
    // gives /w/src/b.
    const auto joined = given.is_absolute() ? given : operand_base(caller) / given;
    if (!joined.is_absolute()) return fail(ErrorCode::InvalidRequest, "resolved path must be an absolute path");
    return lexical_normalize(joined);
}

Result<std::filesystem::path> normalize_absolute_path(const std::filesystem::path& path, std::string_view label) {
    if (!path.is_absolute()) return fail(ErrorCode::InvalidRequest, fmt::format("{} must be an absolute path", label));
    return lexical_normalize(path);
}

// A relative base is looked up from the process working directory when operand_base checks it.
std::filesystem::path resolve_input_path(const std::filesystem::path& base, const std::filesystem::path& input) {
    if (input.is_absolute()) return normalize_path::normalize_path(input);
    return normalize_path::normalize_path(operand_base(base) / input);
}

}  // namespace qov_core::workspace_ops::request_preamble
