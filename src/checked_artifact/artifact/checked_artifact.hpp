#pragma once

// One workspace file that the merge lifecycle changes exactly and crash-safely: a merge record, a
// root artifact of the selected root, a preservation bundle.
//
// A change is announced by an authority record in the private family directory
// (".qov/checked-artifacts", or "qov/checked-artifacts" of a Git directory), staged there, moved
// by verified no-replace renames between the artifact's parent and the family directory, and
// retired only once the destination is proven durable. The authority, the family files and the
// destination are the whole state: every call first reads them back, classifies where an earlier
// call stopped, and resumes from there; a state it cannot explain is refused, never repaired.
//
// An artifact is acquired once per operation and dropped at its end. It keeps the root directory
// (and the parent, when reached) open for its life, so every later check compares against the
// objects seen at acquisition; the family directory is opened afresh by each step. The file
// system passed at acquisition must outlive the artifact.
//
// Refusals are ModelErrors with the artifact's code reading "checked {label}: {detail}", except a
// volume that cannot give identities or one rename domain, which is UnsupportedOperation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "checked_artifact/artifact/artifact_fact.hpp"
#include "checked_artifact/artifact/authority.hpp"
#include "checked_artifact/artifact/observation.hpp"
#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact {

using authority::CheckedArtifactAuthority;
using authority::GoalBytes;
using filesystem::facts::FsLegacyObjectIdentity;
using observation::LeafObservation;

// Where the private family directory lies: below ".qov" of a workspace root or "qov" of a Git
// directory.
enum class ArtifactRootKind : std::uint8_t { WorkspaceRoot, GitDirectory };

// The artifact's parent directory as acquisition found it.
struct ParentState {
    struct Missing {};
    struct Invalid {};
    struct Present {
        FsLegacyObjectIdentity identity;
        filesystem::FsDirectory directory;
    };
    std::variant<Missing, Invalid, Present> value;

    const Present* present() const { return std::get_if<Present>(&value); }
};

// A goal or source file found in the family directory.
struct FamilyFile {
    std::string name;
    FsLegacyObjectIdentity identity;
    friend bool operator==(const FamilyFile&, const FamilyFile&) = default;
};

// What the family directory holds for one requested change. A foreign family (anything that does
// not belong to this change in its expected form) stops every mutation of the artifact.
struct FamilyResidue {
    std::optional<CheckedArtifactAuthority> authority;
    std::optional<FamilyFile> source;  // the quarantined source
    std::optional<FamilyFile> goal;    // the staged goal
    bool foreign = false;

    bool has_files() const { return source.has_value() || goal.has_value(); }
};

// What the destination is, relative to the requested change.
enum class ManagedForm : std::uint8_t { Missing, Source, Goal, QuarantinedSource, StagedGoal, Foreign };

// Replace: an existing source and a goal; Create: no source and a goal; Remove: an existing
// source and no goal.
enum class ArtifactRequestKind : std::uint8_t { Replace, Create, Remove };

enum class CheckedArtifactStage : std::uint8_t {
    AlreadyExact = 0,        // the goal equals the source and is there, with no residue
    NotStarted = 1,          // no residue; the destination holds the source
    AuthorityPublished = 2,  // the destination still holds the source (or is still missing)
    GoalStaged = 3,          // a creation's goal is staged, the destination is missing
    SourceDetached = 4,      // the source is quarantined, the destination is missing
    GoalPublished = 5,       // the destination holds the goal, the quarantined source is left
    SourceAliased = 6,       // the destination and the quarantined source are one object
    GoalAliased = 7,         // the destination and the staged goal are one object
    AuthorityOnly = 8,       // the destination is final; only the authority is left
    Completed = 9,           // no residue; the destination holds the goal (or is gone)
    Ambiguous = 10,          // anything else
};

// The stage as callers see it; numbered as the transition states of the entry points.
enum class CheckedArtifactProgress : std::uint8_t { NotStarted = 0, Completed = 1, Interrupted = 2, Ambiguous = 3 };

// The kind of a source and optional goal; none for a missing source without goal or an invalid
// source.
std::optional<ArtifactRequestKind> request_kind(const CheckedArtifactFact& source, bool has_goal);

// The stage of a change from what is present; every combination the table does not list is
// Ambiguous.
CheckedArtifactStage classify_table(ArtifactRequestKind kind, bool authority, bool source_file, bool goal_file,
                                    ManagedForm form);

CheckedArtifactProgress progress_of(CheckedArtifactStage stage);

// The destination's form; `goal` is the goal's fact (Bytes of the goal, or Missing without one).
ManagedForm managed_form(const LeafObservation& destination, const CheckedArtifactFact& source,
                         const CheckedArtifactFact& goal, const FamilyResidue& residue);

class CheckedArtifact {
public:
    // Binds `relative` below `root`. A missing or invalid parent is no error here: the operations
    // that need the parent refuse later. `escape` makes a volume without identities refuse with
    // the one way out of a merge instead of the short refusal.
    static Result<CheckedArtifact> acquire_with_escape_in(const filesystem::FileSystem& fs,
                                                          const std::filesystem::path& root, ArtifactRootKind root_kind,
                                                          std::string_view relative, ErrorCode code, std::string label,
                                                          bool escape);

    const ParentState& parent() const { return parent_; }
    const std::string& label() const { return label_; }
    ErrorCode error_code() const { return code_; }
    const std::string& private_path() const { return private_path_; }

    std::string family_key() const;
    std::string action_key(const CheckedArtifactFact& source, const GoalBytes& goal) const;

    // A fresh no-follow walk from the retained root reaches a directory with the recorded
    // identity (durable and invocation). False for a parent that was not reached at acquisition.
    Result<bool> parent_is_current() const;
    // The destination's exact observation, after proving the parent current.
    Result<LeafObservation> observe_leaf_exact_current() const;
    // The destination's fact, observed twice around a flush of the parent; Invalid unless both
    // observations agree and the parent stays current.
    Result<CheckedArtifactFact> observe_durable() const;
    // The family directory; none when it does not exist and `create` is false.
    Result<std::optional<filesystem::FsDirectory>> open_private(bool create) const;
    Result<FamilyResidue> inspect_family(const CheckedArtifactFact& source, const GoalBytes& goal) const;

    Result<CheckedArtifactStage> classify_exact(const CheckedArtifactFact& source, const GoalBytes& goal) const;
    Result<CheckedArtifactStage> classify_replace_exact(const CheckedArtifactFact& source,
                                                        std::span<const std::uint8_t> goal) const;
    Result<CheckedArtifactProgress> classify_replace(const CheckedArtifactFact& source,
                                                     std::span<const std::uint8_t> goal) const;
    Result<CheckedArtifactProgress> classify_remove(const CheckedArtifactFact& source) const;

    // Puts exactly `goal` in place of `source` (Bytes of the file the caller last read, or Missing
    // to create it), resuming an interrupted call; done at once when the goal already holds.
    Result<void> replace_exact(const CheckedArtifactFact& source, std::span<const std::uint8_t> goal) const;
    // Removes exactly the file holding `source` (which must be Bytes), resuming an interrupted
    // call; done at once when it is gone with no residue.
    Result<void> remove_exact(const CheckedArtifactFact& source) const;

    // Takes back what earlier creations of this artifact with other goals left when they stopped
    // before publishing: their authorities, staged goals and scratch files. Does nothing unless
    // the destination is durably missing and every family file is exactly such residue; the
    // classification then judges what is left. Only for an artifact that nothing but its own
    // creation writes, called under the lease that excludes every other writer.
    Result<void> withdraw_unpublished_creations(std::span<const std::uint8_t> goal) const;

private:
    CheckedArtifact(const filesystem::FileSystem& fs, filesystem::FsDirectory root, FsLegacyObjectIdentity root_identity)
        : fs_(&fs), root_(std::move(root)), root_identity_(std::move(root_identity)) {}

    ModelError refuse(std::string_view detail) const;
    ModelError step_failed(std::string_view step, const filesystem::IoError& error) const;
    authority::ArtifactAddress address() const;
    CheckedArtifactFact goal_fact(const GoalBytes& goal) const;

    // The steps of a change, in the order a replacement runs them.
    Result<CheckedArtifactAuthority> ensure_authority(const CheckedArtifactFact& source, const GoalBytes& goal,
                                                      const LeafObservation& prior) const;
    Result<void> publish_scratch(const filesystem::FsDirectory& family, std::string_view scratch,
                                 std::string_view final_name, std::span<const std::uint8_t> bytes) const;
    Result<filesystem::FsFile> open_staging(const filesystem::FsDirectory& family, std::string_view scratch) const;
    Result<void> rebarrier_exact(const filesystem::FsDirectory& family, std::string_view name) const;
    Result<FamilyFile> ensure_goal(const CheckedArtifactAuthority& authority, const CheckedArtifactFact& source,
                                   std::span<const std::uint8_t> goal) const;
    Result<void> detach_existing(const CheckedArtifactAuthority& authority, const CheckedArtifactFact& source,
                                 const GoalBytes& goal) const;
    Result<void> publish_goal(const CheckedArtifactAuthority& authority, const CheckedArtifactFact& source,
                              std::span<const std::uint8_t> goal) const;
    Result<void> finish(const CheckedArtifactAuthority& authority, const CheckedArtifactFact& source,
                        const GoalBytes& goal) const;
    Result<void> sync_private(const filesystem::FsDirectory& family) const;
    Result<void> sync_dir() const;
    // The family directory, which must still exist; `gone` is the refusal when it does not.
    Result<filesystem::FsDirectory> existing_private(std::string_view gone) const;

    const filesystem::FileSystem* fs_;
    filesystem::FsDirectory root_;
    FsLegacyObjectIdentity root_identity_;
    filesystem::Bytes path_identity_;
    std::string parent_path_;
    std::string leaf_name_;
    std::filesystem::path root_path_;
    std::string private_path_;
    std::string label_;
    ParentState parent_;
    ErrorCode code_ = ErrorCode::IoError;
};

}  // namespace qov_core::checked_artifact
