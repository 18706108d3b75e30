/*
 * Turns a pathspec typed in some directory into the owning repository and a path relative to that
 * repository. route_pathspec normalises root and caller directory, root_relative_location anchors
 * the text and refuses what leaves the root, owning_member picks the deepest member, and the
 * member's own components are then stripped. Comparison is by whole components throughout, so
 * "libs" does not own "libs2/a". Git magic is split by a separate function, and routing does not
 * look for it.
 */
#include "workspace_ops/pathspec_routing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cbor/cbor.hpp"
#include "model/text.hpp"
#include "workspace/normalize_path.hpp"

namespace qov_core::workspace_ops::pathspec_routing {

namespace {

using std::filesystem::path;
using normalize_path::lexical_normalize;

// The path's components without the empty one a trailing separator leaves.
std::vector<path> components(const path& p) {
    // Dropping the empty parts makes "libs/" and "libs" compare equal.
    std::vector<path> out;
    for (const auto& part : p) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

// The rest of `p` after the component-wise prefix, or none when it is not a prefix.
std::optional<path> strip_components(const path& p, const path& prefix) {
    const auto whole = components(p);
    const auto head = components(prefix);
    // The size test must come first: the three-iterator std::equal would otherwise read past the
    // end of a shorter path.
    if (head.size() > whole.size() || !std::equal(head.begin(), head.end(), whole.begin())) return std::nullopt;
    // Stays empty when both paths are equal, which is a match and differs from no result;
    // pathspec_str later writes it as ".".
    path rest;
    for (auto it = whole.begin() + static_cast<std::ptrdiff_t>(head.size()); it != whole.end(); ++it) rest /= *it;
    return rest;
}

std::string display(const path& p) { return model::lossy_utf8(p.native()); }

}  // namespace

std::string pathspec_str(const path& relative) {
    if (relative.empty()) return ".";
    std::string text = model::lossy_utf8(relative.native());
    std::ranges::replace(text, '\\', '/');
    return text;
}

bool starts_with_components(const path& p, const path& prefix) { return strip_components(p, prefix).has_value(); }

std::optional<std::string> owning_member(std::span<const std::string> member_paths, const path& relative) {
    std::optional<std::string> owner;
    std::size_t best = 0;
    for (const auto& member_path : member_paths) {
        const path member(member_path);
        if (!starts_with_components(relative, member)) continue;
        const std::size_t count = components(member).size();
        // With members "libs" and "libs/core", the path "libs/core/a.c" matches both with 1 and 2
        // components, so "libs/core" wins in either order. The first match is taken through the
        // !owner test, even with a count of 0.
        if (!owner || count >= best) {
            owner = member_path;
            best = count;
        }
    }
    return owner;
}

Result<path> root_relative_location(const path& normal_root, const path& normal_caller, std::string_view pathspec) {
    const path given(pathspec);
    // Normalising before the prefix test is what makes ".." count: "../../etc" from "/ws/libs"
    // becomes "/etc" and is refused under the root "/ws", while "../a" becomes "/ws/a" and is
    // kept.
    const path absolute = lexical_normalize(given.is_absolute() ? given : normal_caller / given);
    auto relative = strip_components(absolute, normal_root);
    if (!relative) {
        return fail(ErrorCode::PathEscape,
                    fmt::format("pathspec {} resolved to {} from caller directory {}, outside the allowed workspace "
                                "root {}. --root selects the workspace; it does not change the base of relative "
                                "operands.",
                                cbor::debug_quote(pathspec), display(absolute), display(normal_caller),
                                display(normal_root)));
    }
    return std::move(*relative);
}

// Splits without checking the words: ":(top,icase)src" gives the prefix ":(top,icase)", the
// pattern "src" and top set, and the unknown word survives only in the prefix. An opening ":("
// with no ")" is treated as plain pattern text.
PathspecMagic split_pathspec_magic(const std::string& text) {
    PathspecMagic out;
    if (text.starts_with(":(")) {
        if (const std::size_t close = text.find(')', 2); close != std::string::npos) {
            out.prefix = text.substr(0, close + 1);
            out.pattern = text.substr(close + 1);
            const std::string words = text.substr(2, close - 2);
            std::size_t start = 0;
            // The bound is inclusive so that an empty last word is still a valid substr; the final
            // pass sets start to size + 1 and ends the loop.
            while (start <= words.size()) {
                const std::size_t comma = std::min(words.find(',', start), words.size());
                const std::string word = words.substr(start, comma - start);
                if (word == "/" || word == "top") out.top = true;
                if (word == "^" || word == "!" || word == "exclude") out.exclude = true;
                start = comma + 1;
            }
            return out;
        }
    } else if (text.starts_with(":!") || text.starts_with(":^")) {
        return {text.substr(0, 2), text.substr(2), false, true};
    } else if (text.starts_with(":/")) {
        return {text.substr(0, 2), text.substr(2), true, false};
    }
    out.pattern = text;
    return out;
}

path top_of_invocation(const path& root, std::span<const std::string> member_paths, const path& invocation_dir) {
    // A caller directory outside the root is used unchanged, and an absolute one matches no
    // relative member path, so the answer is then the root.
    const path relative =
        starts_with_components(invocation_dir, root) ? invocation_dir.lexically_relative(root) : invocation_dir;
    // lexically_relative yields "." for the root itself, which would count as a component; an
    // empty path has none.
    const auto owner = owning_member(member_paths, relative == "." ? path() : relative);
    return owner ? root / *owner : root;
}

Result<RoutedPathspec> route_pathspec(const path& root, std::span<const std::string> member_paths,
                                      const path& caller_dir, std::string_view pathspec) {
    const auto relative =
        QOV_TRY(root_relative_location(lexical_normalize(root), lexical_normalize(caller_dir), pathspec));
    // For root "/ws", caller "/ws/libs" and member "libs/core", the text "core/a.c" becomes
    // "libs/core/a.c" and is routed as "a.c" in "libs/core"; plain "core" is routed as ".".
    auto owner = owning_member(member_paths, relative);
    if (!owner) return RoutedPathspec{std::nullopt, pathspec_str(relative)};
    const auto inside = strip_components(relative, path(*owner));
    // The owner was chosen as a prefix of this path, so the strip succeeds and the fallback is
    // only a formality.
    return RoutedPathspec{std::move(owner), pathspec_str(inside.value_or(relative))};
}

}  // namespace qov_core::workspace_ops::pathspec_routing
