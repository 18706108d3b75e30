#pragma once

// The workspace installer: turns a source workspace, captured beforehand, into a new member of a
// local family at a destination directory, in thirteen steps in a fixed order. It touches no file
// itself: every effect goes through the ports, the locked family session and the tree copier it
// is handed, and the caller holds the family lock for the whole run.
//
// Before anything is written it gathers every reason to refuse (the source's layout, a destination
// that is not empty or already a workspace, the family's rules for the name, path and allocation,
// a remote named like the clone, an open merge or a branch the mode cannot take) and refuses them
// together. After the reservation it keeps the list of effects it caused; a stop records the
// step's name and the error as the row's last error, when the row was reserved and is not ready,
// and returns every effect made. Nothing is rolled back: the caller decides what to do with a
// failed member. A store failure after which the write stands on disk (PartiallyApplied with the
// index written) counts as the effect it made, so the report and the recorded error follow the disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "copy_contract.hpp"
#include "family_model.hpp"
#include "family_model_name.hpp"
#include "family_store_contract.hpp"
#include "repo_contract.hpp"

namespace qov_workspace_install {

using qov_copy_contract::Cancellation;
using qov_copy_contract::CopyError;
using qov_copy_contract::CopyReport;
using qov_copy_contract::CopyRequest;
using qov_copy_contract::Exclusion;
using qov_copy_contract::TreeCopier;
using qov_family_model::CloneMode;
using qov_family_model::MemberName;
using qov_family_model::PointerObservation;
using qov_family_model::name::RemoteNameCollision;
using qov_family_model::transition::Refusal;
using qov_family_store_contract::FamilySession;
using qov_family_store_contract::StoreError;
using qov_repo_contract::LayoutError;
using qov_repo_contract::ObjectId;
using qov_repo_contract::RepoKey;
using qov_repo_contract::RepositoryInfo;

struct InstallRequest {
    MemberName name;
    std::filesystem::path family_root;  // for the caller; never read here
    std::filesystem::path source;
    std::filesystem::path destination;
    std::string row_path;
    std::string allocation_id;
    std::vector<Exclusion> exclusions;
    std::optional<std::string> source_path;  // "." when absent
    std::optional<std::string> branch;       // asked for with -b
    std::uint8_t copy_strategy = 0;          // passed to the copier unchanged
    CloneMode mode = CloneMode::Verbatim;
    std::vector<std::filesystem::path> object_stores{};  // passed to the copier unchanged
};

struct CapturedRepository {
    RepositoryInfo info;
    std::vector<std::string> branches;  // local branch names, sorted
    std::vector<std::string> remotes;   // sorted
    RepoKey key = RepoKey::root();
    std::optional<ObjectId> head;       // absent when HEAD is unborn
    friend bool operator==(const CapturedRepository&, const CapturedRepository&) = default;
};

struct SourceSnapshot {
    std::vector<CapturedRepository> repositories;  // in capture order
    std::string configuration_digest;
    std::optional<std::string> open_merge;
    friend bool operator==(const SourceSnapshot&, const SourceSnapshot&) = default;
};

struct DestinationObservation {
    bool exists = false;
    bool non_empty = false;  // anything but an empty directory
    bool is_workspace = false;
    bool holds_index = false;
    bool holds_merge_store = false;
    PointerObservation pointer = PointerObservation::Absent;
    std::vector<std::filesystem::path> residual;  // destination-relative, must be absent at ready
    std::vector<std::string> problems;            // one per repository not complete and independent
    bool symbolic_link = false;                   // not empty for being a link, which is never followed
    friend bool operator==(const DestinationObservation&, const DestinationObservation&) = default;
};

struct ConstructionRequest {
    SourceSnapshot snapshot;
    std::filesystem::path destination;
    std::optional<std::string> branch;
    CloneMode mode = CloneMode::Verbatim;
};

struct ConfigurationPlan {
    std::filesystem::path destination;
    SourceSnapshot snapshot;
    std::optional<std::string> branch;
    CloneMode mode = CloneMode::Verbatim;
};

struct ConfigurationReport {
    std::vector<std::string> rewritten;
    bool lock_recaptured = false;
    friend bool operator==(const ConfigurationReport&, const ConfigurationReport&) = default;
};

struct GitInstallReport {
    std::vector<std::string> removed_remotes;
    friend bool operator==(const GitInstallReport&, const GitInstallReport&) = default;
};

enum class InstallStep : std::uint8_t {
    InventorySource = 0,
    ObserveDestination = 1,
    Reserve = 2,
    AllocateDestination = 3,
    CopyTree = 4,
    ConstructRepositories = 5,
    InstallDestinationGitConfiguration = 6,
    InstallPointer = 7,
    CheckDestination = 8,
    RecheckSource = 9,
    RecaptureConfiguration = 10,
    PublishManifest = 11,
    MarkReady = 12,
};
std::string_view name_of(InstallStep step);

enum class InstallEffect : std::uint8_t {
    RowAllocated = 0,
    DestinationAllocated = 1,
    TreeCopied = 2,
    RepositoriesConstructed = 3,
    DestinationGitInstalled = 4,
    PointerInstalled = 5,
    ConfigurationInstalled = 6,
    ManifestPublished = 7,
    ErrorRecorded = 8,
    RowReady = 9,
};
std::string_view name_of(InstallEffect effect);

// ------------------------------------------------------------------ errors

namespace port_error {
struct Layout {
    LayoutError error;
    friend bool operator==(const Layout&, const Layout&) = default;
};
struct SourceDrift {
    std::string detail;
    friend bool operator==(const SourceDrift&, const SourceDrift&) = default;
};
struct Construction {
    std::string detail;
    friend bool operator==(const Construction&, const Construction&) = default;
};
struct Configuration {
    std::string detail;
    friend bool operator==(const Configuration&, const Configuration&) = default;
};
struct AtPath {
    std::filesystem::path path;
    std::string detail;
    friend bool operator==(const AtPath&, const AtPath&) = default;
};
struct NotImplemented {
    std::string operation;
    friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};
}  // namespace port_error

using InstallPortError = std::variant<port_error::Layout, port_error::SourceDrift, port_error::Construction,
                                      port_error::Configuration, port_error::AtPath, port_error::NotImplemented>;
std::string display(const InstallPortError& error);

namespace refusal {
struct Family {
    Refusal refusal;
    friend bool operator==(const Family&, const Family&) = default;
};
struct Layout {
    LayoutError error;
    friend bool operator==(const Layout&, const Layout&) = default;
};
struct RemoteName {
    RemoteNameCollision collision;
    friend bool operator==(const RemoteName&, const RemoteName&) = default;
};
struct DestinationNotEmpty {
    std::filesystem::path destination;
    bool symbolic_link = false;
    friend bool operator==(const DestinationNotEmpty&, const DestinationNotEmpty&) = default;
};
struct DestinationIsWorkspace {
    std::filesystem::path destination;
    friend bool operator==(const DestinationIsWorkspace&, const DestinationIsWorkspace&) = default;
};
struct OpenMerge {
    std::string merge_id;
    friend bool operator==(const OpenMerge&, const OpenMerge&) = default;
};
struct RootNotCaptured {
    friend bool operator==(const RootNotCaptured&, const RootNotCaptured&) = default;
};
struct BranchExists {
    std::string branch;
    RepoKey key = RepoKey::root();
    friend bool operator==(const BranchExists&, const BranchExists&) = default;
};
struct BranchUnsupported {
    std::string branch;
    CloneMode mode = CloneMode::Verbatim;
    friend bool operator==(const BranchUnsupported&, const BranchUnsupported&) = default;
};
}  // namespace refusal

using InstallRefusal =
    std::variant<refusal::Family, refusal::Layout, refusal::RemoteName, refusal::DestinationNotEmpty,
                 refusal::DestinationIsWorkspace, refusal::OpenMerge, refusal::RootNotCaptured, refusal::BranchExists,
                 refusal::BranchUnsupported>;
std::string display(const InstallRefusal& refusal);

namespace fault {
struct HoldsIndex {
    friend bool operator==(const HoldsIndex&, const HoldsIndex&) = default;
};
struct HoldsIndexAndPointer {
    friend bool operator==(const HoldsIndexAndPointer&, const HoldsIndexAndPointer&) = default;
};
struct NoPointer {
    friend bool operator==(const NoPointer&, const NoPointer&) = default;
};
struct PointerMismatch {
    PointerObservation observation = PointerObservation::Malformed;
    friend bool operator==(const PointerMismatch&, const PointerMismatch&) = default;
};
struct HoldsMergeStore {
    friend bool operator==(const HoldsMergeStore&, const HoldsMergeStore&) = default;
};
struct MustBeAbsent {
    std::filesystem::path path;
    friend bool operator==(const MustBeAbsent&, const MustBeAbsent&) = default;
};
struct NotIndependent {
    std::string detail;
    friend bool operator==(const NotIndependent&, const NotIndependent&) = default;
};
struct LockNotRecaptured {
    friend bool operator==(const LockNotRecaptured&, const LockNotRecaptured&) = default;
};
struct MarkerNotRegenerated {
    friend bool operator==(const MarkerNotRegenerated&, const MarkerNotRegenerated&) = default;
};
}  // namespace fault

using CompletionFault =
    std::variant<fault::HoldsIndex, fault::HoldsIndexAndPointer, fault::NoPointer, fault::PointerMismatch,
                 fault::HoldsMergeStore, fault::MustBeAbsent, fault::NotIndependent, fault::LockNotRecaptured,
                 fault::MarkerNotRegenerated>;
std::string display(const CompletionFault& fault);

namespace install_error {
struct Refused {
    std::vector<InstallRefusal> refusals;
    friend bool operator==(const Refused&, const Refused&) = default;
};
struct Source {
    InstallPortError error;
    friend bool operator==(const Source&, const Source&) = default;
};
struct Copy {
    CopyError error;
    friend bool operator==(const Copy&, const Copy&) = default;
};
struct Store {
    StoreError error;
    friend bool operator==(const Store&, const Store&) = default;
};
struct Port {
    InstallPortError error;
    friend bool operator==(const Port&, const Port&) = default;
};
struct Incomplete {
    std::vector<CompletionFault> faults;
    friend bool operator==(const Incomplete&, const Incomplete&) = default;
};
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
}  // namespace install_error

using InstallError = std::variant<install_error::Refused, install_error::Source, install_error::Copy,
                                  install_error::Store, install_error::Port, install_error::Incomplete,
                                  install_error::Cancelled>;
std::string display(const InstallError& error);

// ------------------------------------------------------------------ results

struct InstallReport {
    std::vector<InstallEffect> effects;
    std::optional<CopyReport> copy;
    std::optional<GitInstallReport> git;
    std::optional<ConfigurationReport> configuration;
};

struct InstallFailure {
    InstallError error;
    std::vector<InstallEffect> effects;  // every effect made, ErrorRecorded last when recorded
    InstallStep step = InstallStep::InventorySource;

    // "{step} failed: {error}".
    std::string display() const;
};

// The install as it runs: the effects so far and the reports of the steps done.
struct Progress {
    std::vector<InstallEffect> effects;
    std::optional<CopyReport> copy;
    std::optional<GitInstallReport> git;
    std::optional<ConfigurationReport> configuration;

    bool has(InstallEffect effect) const;
    // Ends the run at `step` with `error`: when the row was reserved and is not ready, "{step}:
    // {error}" is stored as its last error (ErrorRecorded appended when that stands; a failure to
    // record it is dropped); the reports gathered are discarded.
    InstallFailure stop(InstallStep step, InstallError error, FamilySession& session, const MemberName& name) &&;
};

// ------------------------------------------------------------------ what the installer is handed

template <class T>
using PortResult = std::expected<T, InstallPortError>;

// The filesystem and Git work of an install, in the order the installer calls them.
class InstallPorts {
  public:
    virtual ~InstallPorts() = default;

    // A Layout error means the source's layout forbids the clone (a refusal); any other stops.
    virtual PortResult<SourceSnapshot> snapshot_source(const std::filesystem::path& source) = 0;
    // Changes nothing; called before the reservation and again to check the result.
    virtual PortResult<DestinationObservation> observe_destination(const std::filesystem::path& destination) = 0;
    virtual PortResult<void> allocate_destination(const std::filesystem::path& destination) = 0;
    virtual PortResult<void> construct_repositories(const ConstructionRequest& request) = 0;
    virtual PortResult<GitInstallReport> install_destination_git(const std::filesystem::path& destination) = 0;
    // Fails when the source is no longer the snapshot.
    virtual PortResult<void> recheck_source(const SourceSnapshot& snapshot) = 0;
    // A clean or bare clone goes on only when the lock was recaptured.
    virtual PortResult<ConfigurationReport> recapture_configuration(const ConfigurationPlan& plan) = 0;
    // Yes when the destination's conf-integrity marker matches the final manifest and lock bytes.
    virtual PortResult<bool> publish_manifest(const ConfigurationPlan& plan) = 0;
};

using InstallResult = std::expected<InstallReport, InstallFailure>;

InstallResult install(const InstallRequest& request, FamilySession& session, const TreeCopier& copier,
                      InstallPorts& ports, const Cancellation& cancellation);

// The copier's request: the request's source, destination, exclusions and copy strategy.
CopyRequest copy_request(const InstallRequest& request);

// Why an observed destination is not ready, in order: index and pointer, merge store, residual
// paths, repositories that are not independent.
std::vector<CompletionFault> completion_faults(const DestinationObservation& observation);

// The refusals the captured source gives, in order: a remote named like the clone; then for a
// clean or bare clone an uncaptured root and each repository that has the asked branch, for a
// verbatim one an open merge and any asked branch.
std::vector<InstallRefusal> source_refusals(const InstallRequest& request, const SourceSnapshot& snapshot);

}  // namespace qov_workspace_install
