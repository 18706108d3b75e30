#include "git/native_merge.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/merge_support.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"

namespace qov_core::git {

namespace {

std::filesystem::path merge_head_path(git_repository* repo) {
    return std::filesystem::path(git_repository_path(repo)) / "MERGE_HEAD";
}

}  // namespace

std::expected<std::string, std::string> read_merge_head_file(git_repository* repo) {
    const std::filesystem::path path = merge_head_path(repo);
    auto content = read_small_file(path);
    if (!content) return std::unexpected(os_error_text(content.error()));
    return std::move(*content);
}

std::vector<std::string_view> merge_head_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim_white_space(text.substr(0, end));
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

Result<void> write_merge_head(const filesystem::FileSystem& fs, git_repository* repo, const std::string& id_hex) {
    const std::filesystem::path path = merge_head_path(repo);
    const std::string content = id_hex + "\n";
    // The merge has just written these very bytes, whole. Writing them again in place would leave
    // a window in which a killed process leaves MERGE_HEAD empty or cut, with the conflicted index
    // already written: a state no recovery can tell from somebody else's merge.
    if (const auto held = read_small_file(path); held && *held == content) return {};

    // Otherwise it is replaced whole, as Git replaces it: written under its lock name (created
    // exclusively, so another process's lock stays theirs), then renamed over it.
    const auto failed = [](const filesystem::IoError& e) { return fail(ErrorCode::GitCommandFailed, e.text()); };
    std::filesystem::path lock = path;
    lock += ".lock";
    {
        auto file = fs.create_file(lock);
        if (!file) return failed(file.error());
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
        if (auto written = fs.write_all(*file, {bytes, content.size()}); !written) {
            (void)fs.remove_file(lock);
            return failed(written.error());
        }
    }
    if (auto renamed = fs.rename(lock, path, false); !renamed) {
        (void)fs.remove_file(lock);
        return failed(renamed.error());
    }
    return {};
}

Result<std::optional<GitNativeMergeState>> read_native_merge_state(const std::filesystem::path& path) {
    RepoPtr repo = QOV_TRY(open_repo(path));
    if (git_repository_state(repo.get()) != GIT_REPOSITORY_STATE_MERGE) return std::nullopt;
    auto text = read_merge_head_file(repo.get());
    if (!text) return fail(ErrorCode::GitCommandFailed, fmt::format("failed to read MERGE_HEAD: {}", text.error()));
    // Read in the repository's own object format, so that a SHA-256 repository's MERGE_HEAD is
    // read exactly like a SHA-1 one and nothing but a full id is taken for one.
    const git_oid merge_head = QOV_TRY(object_id_in_repo(repo.get(), trim_white_space(*text)));
    QOV_TRY(lookup_commit(repo.get(), merge_head));
    IndexPtr index = QOV_TRY(open_index(repo.get()));
    std::vector<std::string> conflicts = QOV_TRY(merge_support::conflict_paths(index.get()));
    return GitNativeMergeState{oid_hex(merge_head), std::move(conflicts)};
}

Result<std::optional<GitNativeMergeState>> Git2Repository::merge_state(const Path& path) const {
    return read_native_merge_state(path);
}

}  // namespace qov_core::git
