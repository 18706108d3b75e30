/*
 * Finds a stash by copying the repository's whole stash list through a libgit2 callback and
 * scanning the copy, by commit id first and by message prefix second. The index found is then
 * passed to libgit2's apply or drop on the same repository handle. The remaining helpers word
 * restore errors and vet ids before they become part of a stash message.
 */
#include "git/stash_support.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "git/git2_handles.hpp"
#include "git/repository_support.hpp"

namespace qov_core::git {

namespace {

constexpr std::string_view qov_prefix = "qov:";
constexpr std::string_view branch_separator = ": ";

// Returning 0 keeps libgit2's walk going; a non-zero value would end it early.
int collect_entry(std::size_t index, const char* message, const git_oid* stash_id, void* payload) {
    auto* entries = static_cast<std::vector<GitStashEntry>*>(payload);
    entries->push_back(GitStashEntry{index, oid_hex(*stash_id), message != nullptr ? message : ""});
    return 0;
}

// The prefix ends an id when it holds a ":" after "qov:" (or is "qov:" alone); otherwise the id
// it names is only whole when the text goes on with ":" or ends.
bool begins_with_whole_id(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    // The caller has checked that the prefix starts with "qov:", so this substr cannot throw.
    const std::string_view id_part = prefix.substr(qov_prefix.size());
    if (id_part.empty() || id_part.find(':') != std::string_view::npos) return true;
    // The size test comes first so the index stays in range. For "qov:stash_1" (11 characters),
    // position 11 of "qov:stash_10:" is '0', so there is no match.
    return text.size() == prefix.size() || text[prefix.size()] == ':';
}

}  // namespace

Result<std::vector<GitStashEntry>> stash_entries(git_repository* repo) {
    std::vector<GitStashEntry> entries;
    if (git_stash_foreach(repo, collect_entry, &entries) < 0) return libgit2_failure();
    return entries;
}

bool stash_message_matches(std::string_view message, std::string_view prefix) {
    if (!prefix.starts_with(qov_prefix)) return false;
    if (begins_with_whole_id(message, prefix)) return true;
    // In "On main: qov:a:b" the separator is at 7, so matching resumes at 9.
    const std::size_t separator = message.find(branch_separator);
    return separator != std::string_view::npos &&
           begins_with_whole_id(message.substr(separator + branch_separator.size()), prefix);
}

Result<std::size_t> resolve_stash_index(git_repository* repo, const GitStashTarget& target) {
    const std::vector<GitStashEntry> entries = QOV_TRY(stash_entries(repo));
    // An id that cannot be parsed fails at once, while one that parses but names no stash falls
    // through to the message prefix.
    if (target.object_id) {
        git_oid wanted;
        if (git_oid_fromstrn(&wanted, target.object_id->data(), target.object_id->size()) < 0) return libgit2_failure();
        const std::string wanted_hex = oid_hex(wanted);
        for (const GitStashEntry& entry : entries) {
            if (entry.oid == wanted_hex) return entry.index;
        }
    }
    if (target.message_prefix) {
        const std::string& prefix = *target.message_prefix;
        if (!prefix.starts_with(qov_prefix)) {
            return fail(ErrorCode::InvalidRequest, std::string(stash_prefix_restricted_message));
        }
        for (const GitStashEntry& entry : entries) {
            if (stash_message_matches(entry.message, prefix)) return entry.index;
        }
    }
    return fail(ErrorCode::GitCommandFailed, std::string(stash_not_found_message));
}

ModelError stash_restore_error(int rc) {
    ModelError error = libgit2_error();
    // Gives these failures the same opening words as the conflicts found after an apply that
    // reported success.
    if (rc == GIT_ECONFLICT || rc == GIT_EMERGECONFLICT) {
        error.message = fmt::format("stash restore conflict: {}", error.message);
    }
    return error;
}

Result<void> check_preservation_id(std::string_view id) {
    // A ':' is refused, since prefix matching treats it as the end of an id.
    const auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    };
    if (id.empty() || !std::all_of(id.begin(), id.end(), allowed)) {
        return fail(ErrorCode::InvalidRequest, fmt::format("invalid merge preservation id '{}'", id));
    }
    return {};
}

}  // namespace qov_core::git
