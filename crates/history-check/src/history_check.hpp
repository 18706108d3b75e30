#pragma once

// Answers, by walking the object graph through an ObjectReader, whether history survives: whether
// every protected root of a repository about to be deleted is reached, with its whole history,
// from a retained root of a surviving repository (check_history), and whether a repository's own
// object store holds the whole history below each of its protected roots (check_connectivity).
// Knows nothing of paths or libgit2; every answer, failures included, is a value. The walk's
// memory is bounded by an explicit bookkeeping figure checked after every charge, never by the
// size of the history, and it keeps its own stack so that no depth of history can exhaust the
// call stack.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "repo_contract.hpp"

namespace qov_history_check {

using qov_repo_contract::ObjectId;
using qov_repo_contract::ObjectReader;
using qov_repo_contract::ProtectedRoot;
using qov_repo_contract::ProtectedRoots;
using qov_repo_contract::RepoKey;
using qov_repo_contract::UnknownReason;

struct HistoryLimits {
    std::uint64_t max_roots = 0;
    std::uint64_t max_bytes = 0;        // in the bookkeeping figures of the walk, not measured memory
    std::uint64_t max_object_size = 0;  // handed to read_object; larger objects are never loaded
    friend bool operator==(const HistoryLimits&, const HistoryLimits&) = default;
};

// A surviving repository offered as proof that history is kept. The label is carried, never read.
struct Witness {
    std::string label;
    RepoKey key = RepoKey::root();
    friend bool operator==(const Witness&, const Witness&) = default;
};

class Cancellation {
  public:
    virtual ~Cancellation() = default;
    virtual bool is_cancelled() const = 0;
};

class NeverCancelled final : public Cancellation {
  public:
    bool is_cancelled() const override { return false; }
};

struct RootCoverage {
    ProtectedRoot root;
    ProtectedRoot witness_root;      // the eligible retained root whose walk reached `root` first
    std::optional<RepoKey> witness;  // only when exactly one witness was offered
    friend bool operator==(const RootCoverage&, const RootCoverage&) = default;
};

struct UnpreservedItem {
    ProtectedRoot root;
    std::string detail;
    std::optional<ObjectId> missing;  // the first missing object found below the root, when known
    friend bool operator==(const UnpreservedItem&, const UnpreservedItem&) = default;
};

namespace history_outcome {
struct Preserved {
    std::vector<RepoKey> witnesses;
    std::vector<RootCoverage> coverage;
    std::uint64_t roots_checked = 0;
    std::uint64_t objects_read = 0;
    std::uint64_t peak_bytes = 0;
    friend bool operator==(const Preserved&, const Preserved&) = default;
};
struct Unpreserved {
    std::vector<UnpreservedItem> items;
    friend bool operator==(const Unpreserved&, const Unpreserved&) = default;
};
struct Unknown {
    std::vector<UnknownReason> reasons;
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace history_outcome

using HistoryOutcome =
    std::variant<history_outcome::Preserved, history_outcome::Unpreserved, history_outcome::Unknown>;

struct MissingObject {
    ProtectedRoot root;
    ObjectId object;  // the first missing object below the root, or the root's own when it is missing
    friend bool operator==(const MissingObject&, const MissingObject&) = default;
};

namespace connectivity_outcome {
struct Connected {
    std::uint64_t roots_checked = 0;
    std::uint64_t objects_read = 0;
    std::uint64_t peak_bytes = 0;
    friend bool operator==(const Connected&, const Connected&) = default;
};
struct MissingObjects {
    std::vector<MissingObject> missing;
    friend bool operator==(const MissingObjects&, const MissingObjects&) = default;
};
struct Unknown {
    std::vector<UnknownReason> reasons;
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace connectivity_outcome

using ConnectivityOutcome = std::variant<connectivity_outcome::Connected, connectivity_outcome::MissingObjects,
                                         connectivity_outcome::Unknown>;

// Whether a retained root may stand as proof that history survives. Operation state refs
// (MERGE_HEAD, refs/bisect/..., refs/rewritten/...) and this system's own scratch refs vanish on
// their own, so they prove nothing; import refs are never deleted and do.
bool is_eligible_witness_root(const ProtectedRoot& root);

// `reader` reads the surviving repository. Protected roots' `unknown` list is the caller's to
// answer before calling.
HistoryOutcome check_history(const ProtectedRoots& protected_roots, const std::vector<Witness>& witnesses,
                             const ObjectReader& reader, const HistoryLimits& limits,
                             const Cancellation& cancellation);

// `reader` reads the repository the protected roots come from.
ConnectivityOutcome check_connectivity(const ProtectedRoots& protected_roots, const ObjectReader& reader,
                                       const HistoryLimits& limits, const Cancellation& cancellation);

}  // namespace qov_history_check
