#include "repo_inspect_work.hpp"

namespace qov_repo_inspect::work {

std::expected<support::Repository, std::string> open(const std::filesystem::path& git_dir) {
    git_repository* raw = nullptr;
    const unsigned flags = GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_NO_DOTGIT;
    if (git_repository_open_ext(&raw, git_dir.c_str(), flags, nullptr) != 0) {
        return std::unexpected(support::libgit2_message());
    }
    return support::Repository(raw);
}

}  // namespace qov_repo_inspect::work
