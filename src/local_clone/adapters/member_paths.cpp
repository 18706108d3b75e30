/*
 * Works out a clone's location in three steps and mints random ids. The requested or default
 * destination is chosen first, then its parent is resolved on disk, and the result is expressed as
 * a route from the family root. The last step compares path components as text without touching
 * the disk, so both of its paths must already be in the same canonical form, or a link in one of
 * them would yield a wrong route. The id functions share one template and differ in prefix and
 * validating type.
 */
#include "local_clone/adapters/member_paths.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "model/hex.hpp"
#include "family_model_path.hpp"
#include "filesystem/io_error.hpp"
#include "model/text.hpp"

namespace qov_core::local_clone::adapters::member_paths {

namespace {

using std::filesystem::path;

// For messages only: a path may hold bytes that are not UTF-8, and those are replaced here.
std::string shown(const path& p) { return model::lossy_utf8(p.native()); }

// The path's components without the empty one a trailing separator leaves.
std::vector<path> components(const path& p) {
    std::vector<path> out;
    for (const path& part : p) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

// False for "/", "." and "..", which do not name an entry of their own.
bool plain_name(const path& part) {
    return part != "." && part != ".." && !part.has_root_directory() && !part.has_root_name();
}

// The last component when it is a name, and what lies before it: "a/b/" is "b" after "a". A "."
// or ".." at the end names no component of its own.
struct Split {
    // Empty when the path is a single name; the whole path when there is no name.
    path parent;
    std::optional<path> name;
};
// Trailing "." components are dropped first, so "a/b/." splits like "a/b". For "a/..", "/" and "."
// there is no name.
Split split_last(const path& p) {
    std::vector<path> parts = components(p);
    while (!parts.empty() && parts.back() == "." && parts.size() > 1) parts.pop_back();
    if (parts.empty() || !plain_name(parts.back())) return {p, std::nullopt};
    Split out{path(), parts.back()};
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) out.parent /= parts[k];
    return out;
}

// The two overloads let the template below report either kind of error its factories may return.
std::string error_text(const std::string& text) { return text; }
std::string error_text(const qov_family_model::IdError& error) { return error.display(); }

// Sixteen bytes beginning 0a ff become the prefix followed by "0aff" and 28 more digits. The
// factory validates the text, and a rejection is an internal error because no caller input is
// involved.
template <class Id, class Make>
Result<Id> mint(RandomSource source, std::string_view prefix, Make make) {
    std::array<std::uint8_t, 16> bytes{};
    if (source(bytes.data(), bytes.size()) != 0) {
        return fail(ErrorCode::InternalError, fmt::format("could not mint a local family id: {}",
                                                          filesystem::IoError::from_errno(errno).text()));
    }
    auto id = make(fmt::format("{}{}", prefix, qov_core::hex::lower(bytes)));
    if (!id) return fail(ErrorCode::InternalError, error_text(id.error()));
    return std::move(*id);
}

}  // namespace

Result<path> destination_path(const path& start, const std::optional<std::string>& dest, const path& family_root,
                              const qov_family_model::MemberName& name) {
    if (dest) {
        const path given(*dest);
        if (given.is_absolute()) return given;
        struct stat st {};
        // stat follows links, so a link to a regular file counts as one. With the file
        // "/w/notes.txt" as start, "../b" becomes "/w/../b"; the ".." remains until the parent is
        // resolved. If stat fails, the start is treated as a directory.
        if (::stat(start.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return start.parent_path() / given;
        return start / given;
    }
    const Split root = split_last(family_root);
    if (!root.name || !model::is_valid_utf8(root.name->native())) {
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("the family root {} has no directory name to derive a default destination from; "
                                "pass dest explicitly",
                                shown(family_root)));
    }
    // The family root "/work/proj" and the clone name "a" give "/work/proj-a".
    return root.parent / fmt::format("{}-{}", root.name->native(), name.text());
}

Result<path> intended_destination(const path& destination) {
    const Split split = split_last(destination);
    if (!split.name) {
        return fail(ErrorCode::InvalidRequest,
                    fmt::format("destination {} has no final path component", shown(destination)));
    }
    // A bare name such as "b" has an empty parent, which realpath would reject; "." stands for the
    // current directory.
    const path parent = split.parent.empty() ? path(".") : split.parent;
    // With a null buffer realpath allocates the result, which must be freed once copied. The last
    // component is not resolved, so a destination that is itself a link keeps its own name.
    char* resolved = ::realpath(parent.c_str(), nullptr);
    if (resolved == nullptr) {
        return fail(ErrorCode::InvalidRequest, fmt::format("destination parent {} does not resolve: {}", shown(parent),
                                                           filesystem::IoError::from_errno(errno).text()));
    }
    path out(resolved);
    ::free(resolved);
    return out / *split.name;
}

// From "/work/proj" to "/work/proj-a" the shared components are "/" and "work"; "proj" then costs
// one ".." and "proj-a" is appended, giving "../proj-a". Comparing whole components keeps "proj"
// from counting as a prefix of "proj-a".
Result<std::string> recorded_path(const path& family_root, const path& intended_destination) {
    const std::vector<path> root = components(family_root);
    const std::vector<path> destination = components(intended_destination);
    std::size_t common = 0;
    while (common < root.size() && common < destination.size() && root[common] == destination[common]) ++common;
    const auto no_way = [&] {
        return fail(ErrorCode::InvalidRequest, fmt::format("no root-relative path leads from {} to {}",
                                                           shown(family_root), shown(intended_destination)));
    };
    // Nothing is shared, for example when one path is absolute and the other relative.
    if (common == 0) return no_way();
    std::vector<std::string> parts;
    for (std::size_t k = common; k < root.size(); ++k) {
        // Each remaining root component is undone by one "..", which works only for a real name: a
        // ".." cannot be undone this way.
        if (!plain_name(root[k])) return no_way();
        parts.emplace_back("..");
    }
    for (std::size_t k = common; k < destination.size(); ++k) {
        if (!plain_name(destination[k]) || !model::is_valid_utf8(destination[k].native())) return no_way();
        parts.push_back(destination[k].native());
    }
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "/") + part;
    // Equal paths leave no parts, and that case is handed on as ".".
    auto member_path = qov_family_model::path::normalize(text.empty() ? std::string_view(".") : std::string_view(text));
    if (!member_path) {
        return fail(ErrorCode::InvalidRequest, fmt::format("destination {} is not a usable family member path: {}",
                                                           shown(intended_destination), member_path.error().display()));
    }
    return member_path->text();
}

// getentropy refuses requests above 256 bytes; the ids ask for 16.
int system_random(void* buffer, std::size_t length) { return ::getentropy(buffer, length); }

Result<qov_family_model::FamilyId> mint_family_id(RandomSource source) {
    return mint<qov_family_model::FamilyId>(source, "fam_", [](const std::string& text) {
        return qov_family_model::FamilyId::make(text);
    });
}

Result<qov_family_model::AllocationId> mint_allocation_id(RandomSource source) {
    return mint<qov_family_model::AllocationId>(source, "alloc_", [](const std::string& text) {
        return qov_family_model::AllocationId::make(text);
    });
}

Result<qov_local_import::TransferId> mint_transfer_id(RandomSource source) {
    return mint<qov_local_import::TransferId>(source, "xfer_",
                                              [](const std::string& text) { return qov_local_import::TransferId::make(text); });
}

}  // namespace qov_core::local_clone::adapters::member_paths
