/*
 * Takes paths apart purely as text, without touching the disk. path_components does the parsing,
 * and component, split and lexical_parent each decide from the list it returns. Its pieces are
 * views into the caller's text, so that text must outlive them.
 */
#include "filesystem/names.hpp"

#include "model/result.hpp"

namespace qov_core::filesystem {

std::vector<PathComponent> path_components(std::string_view path) {
    std::vector<PathComponent> out;
    std::size_t i = 0;
    if (!path.empty() && path.front() == '/') {
        out.push_back({PathComponent::Kind::Root, path.substr(0, 1)});
        i = 1;
    }
    // True only for a relative path: "./a" keeps its ".", while "/./a" yields just the root and
    // "a".
    bool first = out.empty();
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(i, end - i);
        if (piece == ".") {
            // Only a leading "." of a relative path is kept; elsewhere it names nothing new.
            if (first) out.push_back({PathComponent::Kind::CurrentDir, piece});
        } else if (piece == "..") {
            out.push_back({PathComponent::Kind::ParentDir, piece});
        } else {
            out.push_back({PathComponent::Kind::Normal, piece});
        }
        first = false;
        i = end;
    }
    return out;
}

IoResult<void> component(std::string_view name) {
    const auto parts = path_components(name);
    // Comparing the text with the whole name rejects "a/" and "a/.", which also parse to the
    // single component "a".
    const bool one_normal = parts.size() == 1 && parts[0].kind == PathComponent::Kind::Normal && parts[0].text == name;
    if (!one_normal || name.find('\0') != std::string_view::npos) {
        return io_fail(IoError::with_message(IoErrorKind::InvalidInput, std::string(component_message)));
    }
    return {};
}

IoResult<std::pair<std::filesystem::path, std::string>> split(const std::filesystem::path& path) {
    const auto parts = path_components(path.native());
    if (parts.empty() || parts.back().kind != PathComponent::Kind::Normal) {
        return io_fail(IoError::bare(IoErrorKind::InvalidInput));
    }
    std::string name(parts.back().text);
    // The name is already a Normal piece, so what this can still reject is a NUL byte inside it.
    QOV_TRY(component(name));
    std::string parent = lexical_parent(path.native()).value_or(std::string());
    // "b" splits into "." and "b", whereas "/b" keeps "/" as its parent.
    if (parent.empty()) parent = ".";
    return std::pair{std::filesystem::path(std::move(parent)), std::move(name)};
}

std::optional<std::string> lexical_parent(std::string_view path) {
    const auto parts = path_components(path);
    if (parts.empty() || (parts.size() == 1 && parts[0].kind == PathComponent::Kind::Root)) return std::nullopt;
    std::string parent;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        if (parts[k].kind == PathComponent::Kind::Root) {
            parent = "/";
            continue;
        }
        // The root already ends in a slash, so "/a/b" gives "/a" and not "//a".
        if (!parent.empty() && parent.back() != '/') parent += '/';
        parent += parts[k].text;
    }
    return parent;
}

}  // namespace qov_core::filesystem
