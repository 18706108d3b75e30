#include "repo_inspect_paths.hpp"

#include <cerrno>
#include <deque>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "repo_inspect_support.hpp"

namespace qov_repo_inspect::paths {

namespace fs = std::filesystem;

namespace {

// The components below the filesystem root, without empty ones (a trailing separator).
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const fs::path& part : path.relative_path()) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

std::string system_error_text(const fs::path& path, int error_number) {
    return fmt::format("{}: {}", path.native(), support::os_error_text(error_number));
}

// Where Q really leads: the longest prefix that can be made canonical, with the stripped
// components joined back in their order; Q itself when no prefix can be.
fs::path real_prefix(const fs::path& q) {
    std::vector<fs::path> stripped;
    fs::path current = q;
    while (true) {
        std::error_code error;
        fs::path canonical = fs::canonical(current, error);
        if (!error) {
            for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) canonical /= *it;
            return canonical;
        }
        if (!current.has_relative_path() || current.filename().empty()) return q;
        stripped.push_back(current.filename());
        current = current.parent_path();
    }
}

}  // namespace

fs::path normalise(const fs::path& path) {
    std::vector<fs::path> kept;
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else {
            // A ".." with nothing left to remove (directly below the filesystem root) stays.
            kept.push_back(part);
        }
    }
    fs::path out = path.root_path();
    for (const fs::path& part : kept) out /= part;
    return out;
}

bool contains(const fs::path& root, const fs::path& path) {
    if (root.root_path() != path.root_path()) return false;
    const std::vector<fs::path> outer = components(root);
    const std::vector<fs::path> inner = components(path);
    if (inner.size() < outer.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i) {
        if (outer[i].native() != inner[i].native()) return false;
    }
    return true;
}

Resolution resolve_within(const fs::path& root, const fs::path& base, std::string_view configured) {
    const fs::path text{std::string(configured)};
    const fs::path joined = text.is_absolute() ? text : base / text;
    return resolve_walk(root, joined, 0);
}

Resolution resolve_normalised(const fs::path& root, const fs::path& normalised, int depth) {
    return resolve_walk(root, normalised, depth);
}

// Component by component, as the kernel resolves a path: a ".." climbs from where the walk really
// stands, so one that follows a symbolic link climbs from the link's target, never textually over
// the link. Components are looked at only while the walk is inside the root.
Resolution resolve_walk(const fs::path& root, const fs::path& path, int depth) {
    if (depth > max_link_depth) {
        return resolution::Unresolvable{
            fmt::format("{} passes through more than {} symlinks", normalise(path).native(), max_link_depth)};
    }
    std::vector<fs::path> parts;
    for (const fs::path& part : path.relative_path()) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    fs::path current = path.root_path();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const fs::path& part = parts[i];
        if (part == "..") {
            // `current` holds no link, so its parent is where ".." leads.
            current = current.has_relative_path() ? current.parent_path() : current / part;
            continue;
        }
        current /= part;
        if (!contains(root, current)) continue;
        struct stat metadata {};
        if (::lstat(current.c_str(), &metadata) != 0) {
            const int error_number = errno;
            // A missing component is no link: the rest is read as written.
            if (error_number == ENOENT) continue;
            return resolution::Unresolvable{system_error_text(current, error_number)};
        }
        if (!S_ISLNK(metadata.st_mode)) continue;

        std::error_code error;
        const fs::path target = fs::read_symlink(current, error);
        if (error) return resolution::Unresolvable{system_error_text(current, error.value())};
        const fs::path q = target.is_absolute() ? target : current.parent_path() / target;
        // The kernel's reading of the target where it exists; its longest existing prefix otherwise.
        std::error_code unresolved;
        fs::path real = fs::canonical(q, unresolved);
        if (unresolved) real = real_prefix(normalise(q));
        if (!contains(root, real)) return resolution::Escapes{current, real};
        fs::path next = real;
        for (std::size_t j = i + 1; j < parts.size(); ++j) next /= parts[j];
        return resolve_walk(root, next, depth + 1);
    }
    if (!contains(root, current)) return resolution::Outside{current};
    return resolution::Inside{current};
}

}  // namespace qov_repo_inspect::paths
