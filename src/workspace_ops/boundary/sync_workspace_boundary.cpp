#include "workspace_ops/boundary/sync_workspace_boundary.hpp"

#include <set>

#include <fmt/format.h>

#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "model/text.hpp"

namespace qov_core::workspace_ops::sync_workspace_boundary {

namespace {

Result<std::string> read_current_text(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto bytes = fs.read(path);
    if (!bytes) {
        if (bytes.error().kind == filesystem::IoErrorKind::NotFound) return std::string();
        return fail(artifact::io_error(bytes.error(), path));
    }
    auto text = artifact::utf8_text(*bytes);
    if (!text) return fail(artifact::io_error(text.error(), path));
    return std::move(*text);
}

}  // namespace

std::string escape_exclude_path(std::string_view member_path) {
    // Wrapped in "/" on both sides, the path is never at the start or the end of its line, so
    // only the characters that act anywhere in a pattern need escaping.
    std::string out;
    out.reserve(member_path.size());
    for (const char c : member_path) {
        if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
        out += c;
    }
    return out;
}

Result<std::string> managed_block(const git::GitRepository& git, const std::filesystem::path& root,
                                  const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock) {
    std::set<std::string> paths;
    for (const auto& [id, row] : lock.members) paths.insert(row.path);
    for (const auto& member : manifest.members) {
        if (member.active || QOV_TRY(git.is_repository(root / member.path))) paths.insert(member.path);
    }
    std::string block(block_begin);
    block += "\n/.qov/\n/qov.conf/.tmp/\n";
    for (const auto& path : paths) {
        block += '/';
        block += escape_exclude_path(path);
        block += "/\n";
    }
    block += block_end;
    return block;
}

std::string replace_managed_block(std::string_view text, std::string_view block) {
    auto begin = text.find(block_begin);
    const auto end = begin == std::string_view::npos ? std::string_view::npos : text.find(block_end, begin);
    if (end != std::string_view::npos) {
        // A BEGIN left without its END (a hand edit, or a block cut short) is not ours to own: the
        // block is the one that closes at this END, or the user lines after the stray BEGIN would be
        // swallowed the next time the block is replaced.
        begin = text.rfind(block_begin, end);
        std::string_view after = text.substr(end + block_end.size());
        if (after.starts_with('\n')) after.remove_prefix(1);
        std::string out(text.substr(0, begin));
        out += block;
        out += '\n';
        out += after;
        return out;
    }
    if (model::is_blank(text)) return std::string(block) + "\n";
    std::string out(text);
    if (!out.ends_with('\n')) out += '\n';
    out += block;
    out += '\n';
    return out;
}

Result<std::pair<std::string, std::string>> workspace_exclude_candidate_in(const filesystem::FileSystem& fs,
                                                                           const git::GitRepository& git,
                                                                           const std::filesystem::path& root,
                                                                           const artifact::ManifestArtifact& manifest,
                                                                           const artifact::LockArtifact& lock) {
    std::string current = QOV_TRY(read_current_text(fs, workspace_exclude_path(root)));
    const std::string block = QOV_TRY(managed_block(git, root, manifest, lock));
    std::string candidate = replace_managed_block(current, block);
    return std::pair{std::move(current), std::move(candidate)};
}

Result<void> ensure_workspace_exclude_in(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                         const std::filesystem::path& root,
                                         const artifact::ManifestArtifact& manifest,
                                         const artifact::LockArtifact& lock) {
    const auto [current, candidate] = QOV_TRY(workspace_exclude_candidate_in(fs, git, root, manifest, lock));
    if (candidate == current) return {};
    return artifact::write_atomic_in(fs, workspace_exclude_path(root), candidate);
}

Result<void> sync_workspace_boundary_in(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                        const std::filesystem::path& root, const artifact::ManifestArtifact& manifest,
                                        const artifact::LockArtifact& lock) {
    QOV_TRY(ensure_workspace_exclude_in(fs, git, root, manifest, lock));
    // A record writer's temporary file ("{name}.{pid}.{sequence}.tmp", artifact::temporary_name)
    // may lie in the folder while a write is under way or after a writer was killed; it is never
    // part of the configuration. The first pathspec that matches decides, so the exclusion leads.
    QOV_TRY(git.stage_paths(root, {fmt::format("!{}/*.[0-9]*.[0-9]*.tmp", artifact::conf_dir),
                                   std::string(artifact::conf_dir)}));
    return {};
}

Result<void> sync_workspace_boundary(const git::GitRepository& git, const std::filesystem::path& root,
                                     const artifact::ManifestArtifact& manifest, const artifact::LockArtifact& lock) {
    return sync_workspace_boundary_in(*filesystem::native::NativeFileSystem::shared(), git, root, manifest, lock);
}

Result<void> publish_workspace_exclude_candidate_in(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& root,
                                                    std::span<const std::uint8_t> bytes) {
    const auto target = workspace_exclude_path(root);
    const auto staged = QOV_TRY(artifact::stage_durably(fs, target, bytes));
    return artifact::publish_staged(fs, staged, target);
}

}  // namespace qov_core::workspace_ops::sync_workspace_boundary
