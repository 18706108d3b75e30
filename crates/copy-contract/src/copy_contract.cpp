/*
 * Decides which source entries a copy leaves out and supplies the fixed and formatted texts of its
 * warnings and errors. The exclusion test runs from the request through its list to each
 * exclusion, which walks its own path and the candidate side by side, one component at a time. The
 * walk compares text only and never touches the file system. The overloads taking a filesystem
 * path only view its native string and hand over to the string versions, so both give the same
 * answer.
 */
#include "copy_contract.hpp"

#include <fmt/format.h>

#include "family_store_contract.hpp"

namespace qov_copy_contract {

namespace {

// The next component of a relative path at or after `at`, skipping empty and "." ones; empty at
// the end.
std::string_view next_component(std::string_view path, std::size_t& at) {
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view component = path.substr(at, end - at);
        // Steps over the slash; after the last component this leaves `at` beyond the end, so a
        // further call returns empty again. For "a//b" the calls give "a" (at becomes 2), then
        // skip the empty part at 2 and give "b" (at becomes 5).
        at = end + 1;
        if (!component.empty() && component != ".") return component;
    }
    return {};
}

}  // namespace

// A const at namespace scope is private to its file unless declared extern first, so the
// declaration in the header is what lets other files link to this text.
const std::string_view cross_device_warning =
    "the source and the destination are on different devices, which no copy-on-write mechanism can clone "
    "across; every regular file was copied by ordinary read/write";

const std::string_view ancillary_metadata_warning =
    "this copier does not itself copy ancillary metadata (ACLs, extended attributes, alternate data streams, "
    "timestamps); contents, entry type, symlink target and permission bits it does copy, and a natively cloned "
    "file may carry more of the source's metadata than an ordinarily copied one, so ancillary metadata is not "
    "guaranteed either way";

std::string native_rejected_warning(std::string_view rejection) {
    return fmt::format("{}; this entry and any later one the mechanism rejects were copied by ordinary read/write "
                       "and are counted in ordinary_files",
                       rejection);
}

bool Exclusion::matches(const std::filesystem::path& relative) const {
    return matches(std::string_view(relative.native()));
}

bool Exclusion::matches(std::string_view candidate) const {
    const std::string_view prefix = path.native();
    std::size_t at_prefix = 0;
    std::size_t at_candidate = 0;
    for (;;) {
        const std::string_view wanted = next_component(prefix, at_prefix);
        // The whole exclusion has been matched, so whatever is left of the candidate lies below
        // it. An exclusion that is empty or "." gets here at once and matches every entry.
        if (wanted.empty()) return true;
        // A candidate that runs out first yields an empty component, which differs from `wanted`:
        // exclusion a/b does not match a.
        if (next_component(candidate, at_candidate) != wanted) return false;
    }
}

bool CopyRequest::is_excluded(const std::filesystem::path& relative) const {
    return is_excluded(std::string_view(relative.native()));
}

bool CopyRequest::is_excluded(std::string_view relative) const {
    for (const Exclusion& exclusion : exclusions) {
        if (exclusion.matches(relative)) return true;
    }
    return false;
}

std::string_view name_of(CopyErrorCategory category) {
    switch (category) {
        case CopyErrorCategory::Cancelled: return "Cancelled";
        case CopyErrorCategory::SourceMissing: return "SourceMissing";
        case CopyErrorCategory::SourceUnreadable: return "SourceUnreadable";
        case CopyErrorCategory::DestinationNotEmpty: return "DestinationNotEmpty";
        case CopyErrorCategory::DestinationUnwritable: return "DestinationUnwritable";
        case CopyErrorCategory::UnsupportedEntry: return "UnsupportedEntry";
        case CopyErrorCategory::ShortWrite: return "ShortWrite";
        case CopyErrorCategory::MetadataFailed: return "MetadataFailed";
        case CopyErrorCategory::Io: return "Io";
        case CopyErrorCategory::Unimplemented: return "Unimplemented";
    }
    // Reached only by a value outside the enumeration, such as one cast from a number.
    return "Io";
}

CopyError CopyError::refused_with(const std::filesystem::path& path, CopyErrorCategory category,
                                  std::string_view message, CopyReport report) {
    // The braces fill the fields in their declared order, so the category goes last although it is
    // the second parameter.
    return CopyError{path, std::string(message), std::move(report), category};
}

std::string CopyError::display() const {
    return fmt::format("copy failed at {}: {}: {}", qov_family_store_contract::path_text(path), name_of(category),
                       message);
}

}  // namespace qov_copy_contract
