/*
 * Checks member paths first as text and then against the disk. MemberPath::parse splits the text,
 * refuses what could leave the workspace or touch reserved names, and joins the rest into one
 * spelling; parse_new adds a stricter rule for paths about to be recorded.
 * validate_member_path_set compares parsed paths with one another. member_directory comes last: it
 * looks for Git directory names in the text, then has link_on_the_way inspect the prefixes that
 * exist. Refusals and read errors come back as failed results.
 */
#include "workspace/member_path.hpp"

#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cbor/cbor.hpp"
#include "filesystem/file_system.hpp"
#include "model/text.hpp"

namespace qov_core::workspace {

namespace {

// Current and Parent are kept apart from Normal only so that parse can refuse each with its own
// message; no accepted path contains them.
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
    // Split as the platform's path parser does for a relative path: a "." piece vanishes unless
    // it opens the text. An empty piece (a doubled or trailing "/") is dropped here, so that records
    // written that way stay readable; a new member is refused it (parse_new).
    std::vector<std::pair<Component, std::string_view>> components;
    std::size_t start = 0;
    bool first = true;
    // When no "/" is left, `slash` becomes the text's size and `start` one more than that, which
    // ends the loop.
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        const std::string_view piece = text.substr(start, slash - start);
        if (piece == ".") {
            // Only a leading "." is recorded, and so refused below: "./a" fails, while "a/./b//c/"
            // comes out as "a/b/c".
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
        // Any ".." is refused, even one that would stay inside, such as "a/../b"; nothing is
        // resolved here.
        if (kind == Component::Parent) return fail(ErrorCode::PathEscape, "member path escapes the workspace");
    }
    // Only a whole first component is reserved: "qov.conf/x" is refused, "libs/qov.conf" and
    // "qov.confx" are not.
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

Result<MemberPath> MemberPath::parse_new(std::string_view text) {
    auto path = QOV_TRY(parse(text));
    // The test must look at the original text, because parse has already dropped the empty
    // components from its result.
    if (text.find("//") != std::string_view::npos || text.ends_with('/')) {
        return fail(ErrorCode::PathEscape, "member path contains an empty component");
    }
    return path;
}

namespace {

// Equal, or one is the other followed by "/" and more.
bool collide(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    // The "/" test keeps "lib" and "library" apart, while "lib" and "lib/a" collide. The index is
    // in range: equal texts have returned already, so a text that starts with the other is longer
    // than it.
    return longer.starts_with(shorter) && longer[shorter.size()] == '/';
}

}  // namespace

Result<void> validate_member_path_set(std::span<const MemberPath> paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Starting at i + 1 compares each pair once and never a path with itself; an empty or
        // single-entry list passes.
        for (std::size_t j = i + 1; j < paths.size(); ++j) {
            if (collide(paths[i].str(), paths[j].str())) {
                return fail(ErrorCode::PathCollision,
                            fmt::format("member paths '{}' and '{}' collide", paths[i].str(), paths[j].str()));
            }
        }
    }
    return {};
}

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, which a plain char
               // above 127 can be, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool is_git_directory_name(std::string_view component) {
    if (equal_ignoring_case(component, "git~1")) return true;
    if (component.size() < 4 || !equal_ignoring_case(component.substr(0, 4), ".git")) return false;
    // Only dots and spaces may follow the first four characters: ".GIT. ." matches, ".gitignore"
    // does not because of its "i".
    return component.find_first_not_of(". ", 4) == std::string_view::npos;
}

namespace {

// Drops empty pieces but, unlike parse, keeps "." and ".." as ordinary components. The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) components.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return components;
}

}  // namespace

Result<std::optional<std::string>> link_on_the_way(const filesystem::FileSystem& fs, const std::filesystem::path& top,
                                                   std::string_view relative, bool including_last) {
    const auto components = split_components(relative);
    std::filesystem::path directory = top;
    std::string walked;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i + 1 == components.size() && !including_last) break;
        directory /= components[i];
        if (!walked.empty()) walked += '/';
        walked += components[i];
        auto found = fs.metadata(directory);
        if (!found) {
            // Below a missing prefix nothing can exist, so no link can follow. Any other error
            // leaves the question open and fails the call instead of reporting "no link".
            if (found.error().kind == filesystem::IoErrorKind::NotFound) break;
            return fail(ErrorCode::IoError, fmt::format("{}: {}", directory.native(), found.error().text()));
        }
        // The answer is relative to `top` and ends at the link: for "a/b/c" with "b" a link it is
        // "a/b".
        if (found->kind == filesystem::FsKind::Symlink) return walked;
        if (found->kind != filesystem::FsKind::Directory) break;
    }
    return std::nullopt;
}

Result<std::filesystem::path> member_directory(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view member_path) {
    // The names are checked before the disk is read, so a Git directory name is refused even where
    // nothing exists yet.
    for (const std::string_view component : split_components(member_path)) {
        if (is_git_directory_name(component)) {
            return fail(ErrorCode::PathEscape,
                        fmt::format("member path '{}' lies inside a Git directory ('{}'); choose a path outside it",
                                    member_path, component));
        }
    }
    // The last component is included because the member's own directory must not be a link either.
    if (const auto link = QOV_TRY(link_on_the_way(fs, root, member_path, true))) {
        return fail(ErrorCode::PathEscape,
                    fmt::format("member path '{}' runs through the symbolic link '{}', which can lead outside the "
                                "workspace; replace the link with a directory",
                                member_path, *link));
    }
    return root / std::string(member_path);
}

}  // namespace qov_core::workspace
