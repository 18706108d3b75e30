/*
 * Brings paths into one spelling so that they can be compared. normalize_path asks the disk for
 * the canonical form and passes that, or the original path if this fails, to lexical_normalize,
 * which works on the text alone.
 */
#include "workspace/normalize_path.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "filesystem/names.hpp"

namespace qov_core::workspace_ops::normalize_path {

using filesystem::PathComponent;

std::filesystem::path lexical_normalize(const std::filesystem::path& path) {
    bool absolute = false;
    std::vector<std::string_view> names;
    for (const PathComponent& part : filesystem::path_components(path.native())) {
        switch (part.kind) {
            case PathComponent::Kind::Root: absolute = true; break;
            case PathComponent::Kind::CurrentDir: break;
            case PathComponent::Kind::ParentDir:
                // "a/b/../c" drops "b" and gives "a/c".
                if (!names.empty()) names.pop_back();
                break;
            case PathComponent::Kind::Normal: names.push_back(part.text); break;
        }
    }
    // When no name is left, the result is "/" for an absolute path and the empty path for a
    // relative one such as "a/..".
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += '/';
        out += names[i];
    }
    return std::filesystem::path(std::move(out));
}

std::filesystem::path normalize_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    // Links must be resolved before ".." is removed: if "link" leads to "/x/y", "link/.." is "/x",
    // which the text alone cannot tell.
    return lexical_normalize(ec ? path : canonical);
}

std::pair<std::filesystem::path, std::filesystem::path> normalize_routing_bases(const std::filesystem::path& root,
                                                                                const std::filesystem::path& caller_dir) {
    return {normalize_path(root), normalize_path(caller_dir)};
}

}  // namespace qov_core::workspace_ops::normalize_path
