/*
 * Turns a repository into a map from prefixed paths to contents and compares two such maps key by
 * key. A single function decides what an entry holds, for the named Git files and the walked trees
 * alike. It records links and regular files and passes over the rest, so an empty directory leaves
 * no trace in an image.
 */
#include "support/repository_image.hpp"

#include <set>

#include "support/git_fixture.hpp"

namespace qov_test {

namespace {

// symlink_status does not follow links, so a dangling link or one to a directory is kept by its
// target. A missing path, such as MERGE_HEAD outside a merge, adds no key.
void add_entry(RepositoryImage& image, const std::string& key, const std::filesystem::path& path) {
    const auto status = std::filesystem::symlink_status(path);
    if (std::filesystem::is_symlink(status)) {
        image.files[key] = "link:" + std::filesystem::read_symlink(path).string();
    } else if (std::filesystem::is_regular_file(status)) {
        image.files[key] = read_file(path);
    }
}

void add_tree(RepositoryImage& image, const std::string& prefix, const std::filesystem::path& root,
              const std::filesystem::path& skip) {
    if (!std::filesystem::exists(root)) return;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
        // Without disable_recursion_pending the walk would still descend into the skipped
        // directory.
        if (!skip.empty() && it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        add_entry(image, prefix + std::filesystem::relative(it->path(), root).generic_string(), it->path());
    }
}

}  // namespace

RepositoryImage repository_image(const std::filesystem::path& repo) {
    RepositoryImage image;
    const std::filesystem::path git_dir = repo / ".git";
    for (const char* name : {"HEAD", "packed-refs", "index", "MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "ORIG_HEAD"}) {
        add_entry(image, std::string("git:") + name, git_dir / name);
    }
    add_tree(image, "git:refs/", git_dir / "refs", {});
    add_tree(image, "git:logs/", git_dir / "logs", {});
    add_tree(image, "worktree:", repo, git_dir);
    return image;
}

std::string image_difference(const RepositoryImage& before, const RepositoryImage& after) {
    std::set<std::string> keys;
    for (const auto& [key, _] : before.files) keys.insert(key);
    for (const auto& [key, _] : after.files) keys.insert(key);
    std::string out;
    for (const std::string& key : keys) {
        const auto a = before.files.find(key);
        const auto b = after.files.find(key);
        // A key in only one image counts as a difference, and testing for end first keeps the
        // dereferences valid.
        if (a == before.files.end() || b == after.files.end() || a->second != b->second) out += key + "\n";
    }
    return out;
}

}  // namespace qov_test
