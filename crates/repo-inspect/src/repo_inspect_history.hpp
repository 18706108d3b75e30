#pragma once

// The history a repository keeps alive: every object that a reference, HEAD, a stash entry, a
// reflog entry or one of the system's own coordination records names. Evidence that cannot be
// read is never skipped: the inventory then answers Unknown, and the strict form fails, so that
// no caller deletes on a partial list.

#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <git2.h>

#include "repo_contract.hpp"

namespace qov_repo_inspect {

struct CoordinationRoot;

// The sort key of a root's source: rank, text, index.
struct SourceKey {
    int rank = 0;
    std::string text;
    std::uint64_t index = 0;
};
SourceKey source_key(const qov_repo_contract::RootSource& source);

// Sorts stably by source rank, text (bytewise), index and object id, then drops each root equal to
// the one before it. The order: HEAD, references by name, annotated tags, stash entries, reflog
// entries, coordination roots, others.
void normalise_roots(std::vector<qov_repo_contract::ProtectedRoot>& roots);

}  // namespace qov_repo_inspect

namespace qov_repo_inspect::history {

// Refs the merge engine keeps for its own preservation; the strict roots leave them out.
inline constexpr std::string_view merge_preservation_prefix = "refs/qov/merge/";

// The working state of one inventory.
struct Collected {
    std::vector<qov_repo_contract::ProtectedRoot> roots;  // in the order found
    std::vector<qov_repo_contract::UnknownReason> unknown;  // in the order met
    std::set<qov_repo_contract::ObjectId> seen;
    bool store_unreadable = false;

    void gather(git_repository* repository, qov_repo_contract::ObjectFormat format, bool skip_merge_refs);
    void push(qov_repo_contract::RootSource source, qov_repo_contract::ObjectId id);
    std::optional<qov_repo_contract::ObjectId> target_of(git_reference* reference,
                                                         qov_repo_contract::ObjectFormat format);
    // Appends {Unreadable, no path, "{message}: {error}"}.
    void unreadable(std::string_view message, std::string_view error);
};

namespace loose_reference_names {
// Appends "refs/" and the path below `refs_dir` of every regular file under `dir`.
void walk(const std::filesystem::path& refs_dir, const std::filesystem::path& dir, std::vector<std::string>& out);
}  // namespace loose_reference_names

qov_repo_contract::Observation<qov_repo_contract::ProtectedRoots> inventory_history(
    const qov_repo_contract::RepositoryInfo& info, const std::vector<CoordinationRoot>& coordination_roots);

// The strict roots of an open repository: without the merge preservation refs and without
// coordination roots; the detail of the first unreadable piece of evidence on failure.
std::expected<std::vector<qov_repo_contract::ProtectedRoot>, std::string> retained_roots(
    git_repository* repository, qov_repo_contract::ObjectFormat format);

}  // namespace qov_repo_inspect::history
