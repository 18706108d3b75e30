#pragma once

// The records of the merge, preservation and recovery support. The backend only forwards them
// between its callers and that support; their meaning is the support's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git/types.hpp"

namespace qov_core::git {

// How a target commit relates to a source commit.
enum class GitMergeClass : std::uint8_t { UpToDate = 0, FastForward = 1, TrueMerge = 2 };

struct GitMergeAnalysis {
    std::string target_branch;
    std::string target_commit;
    std::string source_commit;
    bool requires_merge_commit = false;
    bool can_fast_forward = false;
    GitMergeClass merge_class = GitMergeClass::UpToDate;

    friend bool operator==(const GitMergeAnalysis&, const GitMergeAnalysis&) = default;
};

// A native merge in progress.
struct GitNativeMergeState {
    std::string merge_head;
    std::vector<std::string> conflicts;  // sorted

    friend bool operator==(const GitNativeMergeState&, const GitNativeMergeState&) = default;
};

struct GitConflictFileSnapshot {
    std::string path;
    std::string sha256;

    friend bool operator==(const GitConflictFileSnapshot&, const GitConflictFileSnapshot&) = default;
};

// The digest of a preservation pre-image with the kinds of work it holds.
struct GitPreimageDigest {
    std::string digest;  // 64 lower-case hexadecimal characters
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;

    friend bool operator==(const GitPreimageDigest&, const GitPreimageDigest&) = default;
};

// One decoded preservation stash.
struct GitPreservationStashEvidence {
    std::string stash_oid;
    std::string message;  // the canonical preservation message
    std::string base_oid;
    GitPreimageDigest preimage;

    friend bool operator==(const GitPreservationStashEvidence&, const GitPreservationStashEvidence&) = default;
};

// Paths a checkout comparison ignores; a path covers itself and everything below it.
struct GitCheckoutOverlay {
    std::vector<std::string> worktree_ignored;
    std::vector<std::string> index_ignored;

    friend bool operator==(const GitCheckoutOverlay&, const GitCheckoutOverlay&) = default;
};

// The index state of one managed path of the workspace root.
struct GitRootManagedIndexFact {
    struct Absent {
        std::string path;
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    struct Present {
        std::string path;
        std::string object_id;
        std::uint32_t mode = 0;
        bool assume_valid = false;
        bool skip_worktree = false;
        bool intent_to_add = false;
        std::uint8_t stage = 0;
        friend bool operator==(const Present&, const Present&) = default;
    };
    std::variant<Absent, Present> fact;

    friend bool operator==(const GitRootManagedIndexFact&, const GitRootManagedIndexFact&) = default;
};

// Where the configuration-integrity marker lives. Every write of the lock rewrites it, so a root
// form carries it beside the lock: it moves with the lock file and its index entry with the index.
inline constexpr std::string_view root_integrity_marker_path = "qov.conf/markers/conf-integrity.yml";

// One form of the workspace root's managed files.
struct GitRootManagedForm {
    GitCandidateFile lock;
    std::optional<GitCandidateFile> marker;
    GitRootManagedIndexFact marker_index;
    GitRootManagedIndexFact lock_index;
    // The integrity marker's bytes, none when the form has no such file, and its index state.
    std::optional<GitCandidateFile> integrity;
    GitRootManagedIndexFact integrity_index{GitRootManagedIndexFact::Absent{std::string(root_integrity_marker_path)}};
    // Other bytes the integrity marker may hold on disk in this form. A publication writes the
    // marker just before it stages its index, so until then the old and the new marker stand for
    // the same hand-off; a step into this form writes `integrity`.
    std::optional<GitCandidateFile> integrity_alternative;

    friend bool operator==(const GitRootManagedForm&, const GitRootManagedForm&) = default;
};

// What root preservation starts from: form 0 the head clean form, 1 the restore clean form,
// 2 the full form.
struct GitRootPreservationSpec {
    std::string branch;
    std::string head_commit;
    std::string restore_commit;
    std::string marker_path;
    std::array<GitRootManagedForm, 3> forms;
    Bytes boundary;
    std::vector<std::string> excluded_paths;

    friend bool operator==(const GitRootPreservationSpec&, const GitRootPreservationSpec&) = default;
};

// One root preservation step.
struct GitRootPreservationStep {
    struct ManagedObject {
        std::uint8_t from_form = 0;
        std::uint8_t to_form = 0;
        std::uint8_t object = 0;  // 0 marker, 1 lock (with the integrity marker), 2 index entries, 3 marker parent
        friend bool operator==(const ManagedObject&, const ManagedObject&) = default;
    };
    struct CreateStash {
        std::string preservation_id;
        friend bool operator==(const CreateStash&, const CreateStash&) = default;
    };
    struct ResetRef {
        friend bool operator==(const ResetRef&, const ResetRef&) = default;
    };
    std::variant<ManagedObject, CreateStash, ResetRef> step;

    friend bool operator==(const GitRootPreservationStep&, const GitRootPreservationStep&) = default;
};

// A reference as a backup-ref check sees it: missing, pointing directly at an object, or
// symbolic (never accepted where a backup ref should be).
struct GitDirectRefObservation {
    enum class Kind : std::uint8_t { Absent = 0, Direct = 1, NotDirect = 2 };
    Kind kind = Kind::Absent;
    std::string target;  // lower-case id; empty unless direct

    friend bool operator==(const GitDirectRefObservation&, const GitDirectRefObservation&) = default;
};

// Which state one step was observed in.
enum class GitStepObservation : std::uint8_t { Prior = 0, Completed = 1, Interrupted = 2, Neither = 3 };

// What executing one root preservation step did.
struct GitCheckedPreservationMutation {
    struct ObjectWritten {
        friend bool operator==(const ObjectWritten&, const ObjectWritten&) = default;
    };
    struct Unchanged {
        friend bool operator==(const Unchanged&, const Unchanged&) = default;
    };
    std::variant<ObjectWritten, Unchanged, GitStashEntry, GitIntegrateResult> mutation;

    friend bool operator==(const GitCheckedPreservationMutation&, const GitCheckedPreservationMutation&) = default;
};

// A scoped evidence commit.
struct GitScopedCommitResult {
    std::string commit;
    std::string tree;
    std::vector<GitCandidateHash> candidate_hashes;

    friend bool operator==(const GitScopedCommitResult&, const GitScopedCommitResult&) = default;
};

}  // namespace qov_core::git
