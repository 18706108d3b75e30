#include "workspace/member_path.hpp"

#include <vector>

#include <fmt/format.h>

#include "cbor/cbor.hpp"
#include "model/text.hpp"

namespace qov_core::workspace {

namespace {

enum class Component { Current, Parent, Normal };

}  // namespace

Result<MemberPath> MemberPath::parse(std::string_view text) {
    if (model::is_blank(text) || text.starts_with('/')) {
        return fail(ErrorCode::PathEscape, "member path must be relative");
    }
    // A gitignore pattern cannot escape a line break, so such a path would split a line of the
    // managed exclude block (and of every line-based record that lists it).
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        return fail(ErrorCode::PathEscape,
                    fmt::format("member path {} contains a line break", cbor::debug_quote(text)));
    }
    // Split as the platform's path parser does for a relative path: empty pieces vanish, and a
    // "." piece vanishes too unless it opens the text.
    std::vector<std::pair<Component, std::string_view>> components;
    std::size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        const std::string_view piece = text.substr(start, slash - start);
        if (piece == ".") {
            if (first) components.emplace_back(Component::Current, piece);
        } else if (piece == "..") {
            components.emplace_back(Component::Parent, piece);
        } else if (!piece.empty()) {
            components.emplace_back(Component::Normal, piece);
        }
        first = false;
        start = slash + 1;
    }
    for (const auto& [kind, piece] : components) {
        if (kind == Component::Current) {
            return fail(ErrorCode::PathEscape, "member path must not contain '.' components");
        }
        if (kind == Component::Parent) return fail(ErrorCode::PathEscape, "member path escapes the workspace");
    }
    if (!components.empty() && (components.front().second == ".qov" || components.front().second == "qov.conf")) {
        return fail(ErrorCode::PathReserved, "member path uses a reserved QOV prefix");
    }
    std::string joined;
    for (const auto& [kind, piece] : components) {
        if (!joined.empty()) joined += '/';
        joined += piece;
    }
    return MemberPath(std::move(joined));
}

namespace {

// Equal, or one is the other followed by "/" and more.
bool collide(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    return longer.starts_with(shorter) && longer[shorter.size()] == '/';
}

}  // namespace

Result<void> validate_member_path_set(std::span<const MemberPath> paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        for (std::size_t j = i + 1; j < paths.size(); ++j) {
            if (collide(paths[i].str(), paths[j].str())) {
                return fail(ErrorCode::PathCollision,
                            fmt::format("member paths '{}' and '{}' collide", paths[i].str(), paths[j].str()));
            }
        }
    }
    return {};
}

}  // namespace qov_core::workspace
