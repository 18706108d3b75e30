#pragma once

// The shared vocabulary of repository inspection: what the inspector observes about a local
// repository (its layout, its uncommitted work, the history it keeps alive), the objects the
// history check reads, and the two narrow interfaces through which policy code reaches
// repositories without knowing how they are read. Data, constructors, comparisons and texts
// only: this component reads nothing and calls no other component.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "repo_contract_ids.hpp"

namespace qov_repo_contract {

// ------------------------------------------------------------------ evidence that failed

enum class UnknownKind : std::uint8_t {
    Unreadable = 0,
    UnsupportedIndexFlag = 1,
    UnsupportedLayout = 2,
    UnsupportedEvidence = 3,
    LimitExceeded = 4,
    Unimplemented = 5,
    Cancelled = 6,
};
std::string_view name_of(UnknownKind kind);

// One piece of evidence that could not be interpreted. `detail` says, as a rule, what was being
// read, ": " and the underlying error.
struct UnknownReason {
    UnknownKind kind = UnknownKind::Unreadable;
    std::optional<std::string> path;  // the file or repository-relative path, when the evidence is one
    std::string detail;
    friend bool operator==(const UnknownReason&, const UnknownReason&) = default;
};

// A value as observed, or why it cannot be given. An unknown observation never carries a
// partial value, so no caller can act on one.
template <class T>
class Observation {
  public:
    static Observation known(T value) { return Observation(std::move(value)); }
    static Observation unknown(std::vector<UnknownReason> reasons) { return Observation(std::move(reasons)); }

    bool is_known() const { return value_.index() == 0; }
    const T& value() const { return std::get<0>(value_); }
    const std::vector<UnknownReason>& reasons() const { return std::get<1>(value_); }

    friend bool operator==(const Observation&, const Observation&) = default;

  private:
    explicit Observation(T value) : value_(std::in_place_index<0>, std::move(value)) {}
    explicit Observation(std::vector<UnknownReason> reasons) : value_(std::in_place_index<1>, std::move(reasons)) {}
    std::variant<T, std::vector<UnknownReason>> value_;
};

// ------------------------------------------------------------------ uncommitted work

enum class WorkKind : std::uint8_t {
    Staged = 0,
    Unstaged = 1,
    Untracked = 2,
    Ignored = 3,
    Conflict = 4,
    ModeChange = 5,
    LinkChange = 6,
    Renamed = 7,
    Deleted = 8,
};

struct WorkEntry {
    std::string path;  // repository-relative bytes
    std::optional<bool> binary;
    WorkKind kind = WorkKind::Staged;
    friend bool operator==(const WorkEntry&, const WorkEntry&) = default;
};

enum class SuppressionFlag : std::uint8_t { AssumeUnchanged = 0, SkipWorktree = 1, Other = 2 };
enum class WorktreeState : std::uint8_t { Matches = 0, Differs = 1, Absent = 2, Unobserved = 3 };

struct SuppressedEntry {
    std::string path;
    SuppressionFlag flag = SuppressionFlag::AssumeUnchanged;
    WorktreeState worktree = WorktreeState::Unobserved;
    friend bool operator==(const SuppressedEntry&, const SuppressedEntry&) = default;
};

enum class NativeOperation : std::uint8_t {
    Merge = 0,
    Rebase = 1,
    CherryPick = 2,
    Revert = 3,
    Bisect = 4,
    MailboxApplication = 5,
    Other = 6,
};

struct WorkObservation {
    std::vector<WorkEntry> entries;
    std::vector<SuppressedEntry> suppressed;
    std::vector<std::string> sparse_absent;
    std::vector<UnknownReason> unknown;
    std::uint64_t native_stash_entries = 0;
    std::optional<NativeOperation> native_operation;
    friend bool operator==(const WorkObservation&, const WorkObservation&) = default;
};

// ------------------------------------------------------------------ layout

// Each way a repository's layout reaches outside the tree being copied or deleted. The variants
// keep their order: it is their number.
namespace hazard {
struct GitFile {
    std::filesystem::path path;
    friend bool operator==(const GitFile&, const GitFile&) = default;
};
struct ExternalCommonDir {
    std::filesystem::path path;
    friend bool operator==(const ExternalCommonDir&, const ExternalCommonDir&) = default;
};
struct Alternates {
    std::filesystem::path path;
    friend bool operator==(const Alternates&, const Alternates&) = default;
};
struct EscapingMetadataLink {
    std::filesystem::path path;
    std::filesystem::path target;
    friend bool operator==(const EscapingMetadataLink&, const EscapingMetadataLink&) = default;
};
struct EscapingConfig {
    std::string key;
    std::string value;
    friend bool operator==(const EscapingConfig&, const EscapingConfig&) = default;
};
struct UnresolvableConfig {
    std::string key;
    std::string detail;
    friend bool operator==(const UnresolvableConfig&, const UnresolvableConfig&) = default;
};
struct PartialClone {
    std::string detail;
    friend bool operator==(const PartialClone&, const PartialClone&) = default;
};
struct EnvironmentOverride {
    std::string variable;
    friend bool operator==(const EnvironmentOverride&, const EnvironmentOverride&) = default;
};
}  // namespace hazard

using LayoutHazard =
    std::variant<hazard::GitFile, hazard::ExternalCommonDir, hazard::Alternates, hazard::EscapingMetadataLink,
                 hazard::EscapingConfig, hazard::UnresolvableConfig, hazard::PartialClone,
                 hazard::EnvironmentOverride>;

// Removes each hazard equal to the one before it.
void drop_consecutive_duplicates(std::vector<LayoutHazard>& hazards);

namespace head {
struct Branch {
    std::string name;  // the full ref name HEAD points to
    ObjectId commit;
    friend bool operator==(const Branch&, const Branch&) = default;
};
struct Detached {
    ObjectId commit;
    friend bool operator==(const Detached&, const Detached&) = default;
};
struct Unborn {
    std::string name;  // the full ref name HEAD points to, which does not exist yet
    friend bool operator==(const Unborn&, const Unborn&) = default;
};
}  // namespace head

using HeadState = std::variant<head::Branch, head::Detached, head::Unborn>;

// A repository that passed layout inspection. Every path is canonical: absolute, with every
// symbolic link resolved.
struct RepositoryInfo {
    std::filesystem::path root;
    std::filesystem::path git_dir;
    std::filesystem::path common_dir;  // equal to git_dir except for linked worktrees
    HeadState head;
    bool bare = false;  // bare, or without a worktree
    ObjectFormat object_format = ObjectFormat::Sha1;
    friend bool operator==(const RepositoryInfo&, const RepositoryInfo&) = default;
};

// Why inspect_layout gave no RepositoryInfo. `path` is the path as the caller gave it.
namespace layout_error {
struct NotRepository {
    std::filesystem::path path;
    friend bool operator==(const NotRepository&, const NotRepository&) = default;
};
struct Unsupported {
    std::filesystem::path path;
    std::vector<LayoutHazard> hazards;  // never empty, in the order found
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct ReadFailed {
    std::filesystem::path path;
    std::string detail;
    friend bool operator==(const ReadFailed&, const ReadFailed&) = default;
};
struct Unimplemented {
    std::string what;
    friend bool operator==(const Unimplemented&, const Unimplemented&) = default;
};
}  // namespace layout_error

using LayoutError = std::variant<layout_error::NotRepository, layout_error::Unsupported, layout_error::ReadFailed,
                                 layout_error::Unimplemented>;
std::string display(const LayoutError& error);

// ------------------------------------------------------------------ history roots

namespace source {
struct Ref {
    std::string name;
    friend bool operator==(const Ref&, const Ref&) = default;
};
struct Head {
    friend bool operator==(const Head&, const Head&) = default;
};
struct Reflog {
    std::string reference;  // "HEAD" or a ref name
    std::uint64_t index = 0;  // 0 is the newest entry
    friend bool operator==(const Reflog&, const Reflog&) = default;
};
struct Stash {
    std::uint64_t index = 0;
    friend bool operator==(const Stash&, const Stash&) = default;
};
struct AnnotatedTag {
    std::string name;  // the root is the tag object itself
    friend bool operator==(const AnnotatedTag&, const AnnotatedTag&) = default;
};
struct CoordinationRecord {
    std::string record;
    std::string object;
    friend bool operator==(const CoordinationRecord&, const CoordinationRecord&) = default;
};
struct Other {
    std::string detail;
    friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace source

// Where a history root was found.
using RootSource = std::variant<source::Ref, source::Head, source::Reflog, source::Stash, source::AnnotatedTag,
                                source::CoordinationRecord, source::Other>;

// One object whose whole history must survive.
struct ProtectedRoot {
    ObjectId object;
    RootSource source;
    friend bool operator==(const ProtectedRoot&, const ProtectedRoot&) = default;
};

struct ProtectedRoots {
    std::vector<ProtectedRoot> roots;  // normalised: sorted, without duplicates
    std::vector<UnknownReason> unknown;
    friend bool operator==(const ProtectedRoots&, const ProtectedRoots&) = default;
};

// ------------------------------------------------------------------ objects

enum class ObjectKind : std::uint8_t { Commit = 0, Tree = 1, Blob = 2, Tag = 3 };

struct ObjectRecord {
    ObjectId id;
    std::vector<ObjectId> edges;  // a commit: its tree, then its parents; a tree: its entries; a tag: its target
    std::uint64_t size = 0;
    ObjectKind kind = ObjectKind::Blob;
    friend bool operator==(const ObjectRecord&, const ObjectRecord&) = default;
};

namespace read_error {
struct Missing {
    ObjectId object;
    friend bool operator==(const Missing&, const Missing&) = default;
};
struct TooLarge {
    ObjectId object;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
};
struct Corrupt {
    ObjectId object;
    std::string detail;
    friend bool operator==(const Corrupt&, const Corrupt&) = default;
};
struct Failed {
    std::string detail;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Unimplemented {
    std::string what;
    friend bool operator==(const Unimplemented&, const Unimplemented&) = default;
};
}  // namespace read_error

using ReadError = std::variant<read_error::Missing, read_error::TooLarge, read_error::Corrupt, read_error::Failed,
                               read_error::Unimplemented>;
std::string display(const ReadError& error);

// ------------------------------------------------------------------ interfaces

// Inspects local repositories. Operations only read.
class RepoInspector {
  public:
    virtual ~RepoInspector() = default;

    // A RepositoryInfo only when no hazard applies; otherwise Unsupported with every hazard found.
    virtual std::expected<RepositoryInfo, LayoutError> inspect_layout(const std::filesystem::path& path) const = 0;
    virtual Observation<WorkObservation> observe_work(const RepositoryInfo& info) const = 0;
    // Known with every protected root, sorted and without duplicates; Unknown whenever any
    // evidence of history could not be interpreted.
    virtual Observation<ProtectedRoots> inventory_history(const RepositoryInfo& info) const = 0;
};

// Reads the objects of one repository for the history check. An implementation may keep state
// between calls (an open repository); calls on one reader never overlap.
class ObjectReader {
  public:
    virtual ~ObjectReader() = default;

    // The repository's protected roots, sorted and without duplicates; it fails rather than give
    // a list that may be incomplete.
    virtual std::expected<std::vector<ProtectedRoot>, ReadError> retained_roots() const = 0;
    // Missing, TooLarge (size above `limit`), Corrupt, or Failed for every other failure.
    virtual std::expected<ObjectRecord, ReadError> read_object(const ObjectId& id, std::uint64_t limit) const = 0;
};

}  // namespace qov_repo_contract
