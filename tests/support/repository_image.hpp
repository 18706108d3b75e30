#pragma once

// What a checked step must leave untouched when it finds its own work already done: every
// reference with its reflog, HEAD, the index file and every worktree file, as bytes. Two images
// compare equal exactly when none of these changed.

#include <filesystem>
#include <map>
#include <string>

namespace qov_test {

struct RepositoryImage {
    std::map<std::string, std::string> files;  // "git:<path>" or "worktree:<path>" -> bytes (links: their target)

    friend bool operator==(const RepositoryImage&, const RepositoryImage&) = default;
};

// The image of the repository whose worktree is `repo` and whose Git directory is `repo/.git`:
// HEAD, packed-refs, everything under refs/ and logs/, the index, and the worktree outside .git.
RepositoryImage repository_image(const std::filesystem::path& repo);

// The paths whose bytes differ between two images, one per line, for a failure message.
std::string image_difference(const RepositoryImage& before, const RepositoryImage& after);

}  // namespace qov_test
