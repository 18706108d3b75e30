#pragma once

// Whether a member clone of a local family may be disposed of, and the exact order of the steps
// that do it. Keeping detaches the member (its pointer, then its row) and leaves every file where
// it is; deleting observes the member's tree first and removes it only when none of its
// repositories holds uncommitted work, an open operation or history that no surviving family
// repository keeps, unless the request names that kind of loss as accepted. Evidence that cannot
// be read or interpreted is never waived.
//
// The component changes nothing by itself: the family files change through the locked session
// the caller holds for the whole call, the tree is observed and removed through DisposalPorts.
// Every failure is a value carrying the durable steps already taken; nothing is retried or rolled
// back. A store failure after which its write stands (PartiallyApplied) counts the step it made.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "family_model.hpp"
#include "family_model_transition.hpp"
#include "family_store_contract.hpp"
#include "repo_contract.hpp"
#include "work_detector.hpp"

namespace qov_local_disposal {

using qov_family_model::MemberName;
using qov_family_model::TargetObservation;
using qov_family_model::transition::Refusal;
using qov_family_store_contract::FamilySession;
using qov_family_store_contract::StoreError;
using qov_repo_contract::Observation;
using qov_repo_contract::ProtectedRoots;
using qov_repo_contract::RepoKey;
using qov_repo_contract::RepositoryInfo;
using qov_repo_contract::UnknownReason;
using qov_repo_contract::WorkObservation;
using qov_work_detector::Hazard;
using qov_work_detector::QovEvidence;

// A waiver name that is not one of the three, or one given twice ("{name} (repeated)").
struct UnknownHazard {
    std::string name;

    // "unknown hazard `{}`; known hazards: open-merge, dirty, unpreserved-history".
    std::string display() const;
    friend bool operator==(const UnknownHazard&, const UnknownHazard&) = default;
};

// A kind of loss a deletion may accept. The order of the kinds is the order of the findings of
// one repository.
class HazardWaiver {
  public:
    enum Kind : std::uint8_t { OpenMerge = 0, Dirty = 1, UnpreservedHistory = 2 };

    constexpr HazardWaiver(Kind kind) : kind_(kind) {}  // NOLINT: a waiver is its kind

    constexpr Kind kind() const { return kind_; }
    // "open-merge", "dirty", "unpreserved-history": the names on the command line.
    std::string_view name() const;
    // "OpenMerge", "Dirty", "UnpreservedHistory".
    std::string_view variant_name() const;

    // The names in the order given: exact texts only (no trimming, case matters); the first unknown
    // or repeated name fails.
    static std::expected<std::vector<HazardWaiver>, UnknownHazard> parse_all(const std::vector<std::string>& names);

    friend constexpr bool operator==(HazardWaiver, HazardWaiver) = default;
    friend constexpr auto operator<=>(HazardWaiver, HazardWaiver) = default;

  private:
    Kind kind_;
};

// The waiver that accepts a hazard of this kind; none for uninterpretable evidence, which becomes
// unknown evidence.
std::optional<HazardWaiver> waiver_of(const qov_work_detector::HazardKind& kind);

// One durable step performed, in the order performed.
enum class DisposeEffect : std::uint8_t {
    PointerRemoved = 0,    // the store removed the member's family pointer
    RowDetached = 1,       // the row was removed while the tree is kept
    RowDisposing = 2,      // the row was marked disposing
    DirectoryRemoved = 3,  // the member's tree was removed
    RowRemoved = 4,        // the row was removed after its tree, or because nothing stood at its path
};
std::string_view name_of(DisposeEffect effect);

namespace port_error {
struct Evidence {
    std::string text;
    friend bool operator==(const Evidence&, const Evidence&) = default;
};
struct AtPath {
    std::filesystem::path path;
    std::string message;
    friend bool operator==(const AtPath&, const AtPath&) = default;
};
struct NotImplemented {
    std::string_view what;
    friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};
}  // namespace port_error

// A port operation's failure: "evidence: {}", "{path}: {message}", "{what} is not implemented".
using PortError = std::variant<port_error::Evidence, port_error::AtPath, port_error::NotImplemented>;
std::string display(const PortError& error);

// One kind of loss found in one repository. An unpreserved history has no hazards and a detail;
// every other finding has hazards and no detail.
struct HazardFinding {
    HazardWaiver waiver = HazardWaiver::Dirty;
    RepoKey repository = RepoKey::root();
    std::vector<Hazard> hazards;
    std::optional<std::string> detail;
    friend bool operator==(const HazardFinding&, const HazardFinding&) = default;
};

// One repository found inside the target.
struct RepositoryEvidence {
    QovEvidence qov_evidence;  // the system's own records that count for this repository
    RepositoryInfo info;
    RepoKey key = RepoKey::root();
    Observation<WorkObservation> work = Observation<WorkObservation>::unknown({});
    Observation<ProtectedRoots> history = Observation<ProtectedRoots>::unknown({});
    friend bool operator==(const RepositoryEvidence&, const RepositoryEvidence&) = default;
};

// What was seen at the member's directory.
struct TargetEvidence {
    std::vector<RepositoryEvidence> repositories;
    std::vector<UnknownReason> unknown;  // about the target as a whole
    TargetObservation observation;
};

struct HistoryQuery {
    ProtectedRoots roots;
    RepoKey repository = RepoKey::root();
};

namespace verdict {
struct Preserved {
    friend bool operator==(const Preserved&, const Preserved&) = default;
};
struct Unpreserved {
    std::string text;  // what is preserved nowhere
    friend bool operator==(const Unpreserved&, const Unpreserved&) = default;
};
struct Unknown {
    std::vector<UnknownReason> reasons;
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace verdict

using HistoryVerdict = std::variant<verdict::Preserved, verdict::Unpreserved, verdict::Unknown>;

// The paths that still stand after a removal stopped, and why it stopped.
struct RemovalFailure {
    std::vector<std::filesystem::path> remaining;
    PortError error;
    friend bool operator==(const RemovalFailure&, const RemovalFailure&) = default;
};

// The member's tree and repositories, as the procedure reaches them.
class DisposalPorts {
  public:
    virtual ~DisposalPorts() = default;

    // Observes, without changing anything, every repository inside the target and the family
    // metadata at it; what cannot be observed is an unknown reason. A directory that does not
    // exist is the observation Missing.
    virtual std::expected<TargetEvidence, PortError> observe_target(const std::filesystem::path& target) = 0;
    // Preserved when every protected root is reached in some surviving repository of the family.
    virtual HistoryVerdict check_history(const HistoryQuery& query) = 0;
    // Removes the tree; on failure names the paths that still stand.
    virtual std::expected<void, RemovalFailure> remove_directory(const std::filesystem::path& target) = 0;
};

namespace dispose_error {
struct Refused {
    Refusal refusal;
    friend bool operator==(const Refused&, const Refused&) = default;
};
struct RootNeverDisposed {
    friend bool operator==(const RootNeverDisposed&, const RootNeverDisposed&) = default;
};
struct WorkingDirectoryInside {
    std::filesystem::path path;
    friend bool operator==(const WorkingDirectoryInside&, const WorkingDirectoryInside&) = default;
};
struct NotRecordedTarget {
    std::filesystem::path path;
    std::string detail;
    friend bool operator==(const NotRecordedTarget&, const NotRecordedTarget&) = default;
};
struct UnwaivedHazards {
    std::vector<HazardFinding> findings;
    friend bool operator==(const UnwaivedHazards&, const UnwaivedHazards&) = default;
};
struct UnknownEvidence {
    std::vector<UnknownReason> reasons;
    friend bool operator==(const UnknownEvidence&, const UnknownEvidence&) = default;
};
struct Store {
    StoreError error;
    friend bool operator==(const Store&, const Store&) = default;
};
struct Port {
    PortError error;
    friend bool operator==(const Port&, const Port&) = default;
};
struct RemovalStopped {
    std::vector<std::filesystem::path> remaining;
    std::string reason;
    friend bool operator==(const RemovalStopped&, const RemovalStopped&) = default;
};
struct NotImplemented {
    friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};
}  // namespace dispose_error

using DisposeError =
    std::variant<dispose_error::Refused, dispose_error::RootNeverDisposed, dispose_error::WorkingDirectoryInside,
                 dispose_error::NotRecordedTarget, dispose_error::UnwaivedHazards, dispose_error::UnknownEvidence,
                 dispose_error::Store, dispose_error::Port, dispose_error::RemovalStopped,
                 dispose_error::NotImplemented>;
// The error's fixed text; findings and reasons in their structural (debug) form.
std::string display(const DisposeError& error);

// The debug form of a finding, as the UnwaivedHazards text lists it.
std::string diagnostic(const HazardFinding& finding);

struct DisposeFailure {
    std::vector<DisposeEffect> effects;  // performed before the failure, in order
    DisposeError error;
};

struct DisposeRequest {
    MemberName member;
    std::filesystem::path root;               // the family root the caller opened
    std::filesystem::path working_directory;  // the caller's
    // Absent: keep (detach only; nothing is observed or removed). Present, also empty: delete,
    // accepting exactly these losses.
    std::optional<std::vector<HazardWaiver>> waivers;
};

using DisposeResult = std::expected<std::vector<DisposeEffect>, DisposeFailure>;

// The caller holds `session` (and with it the family lock of `request.root`) for the whole call.
DisposeResult dispose(const DisposeRequest& request, FamilySession& session, DisposalPorts& ports);

// The path rebuilt component by component without the file system: "." dropped, ".." taking back
// the normal component before it (dropped after a root, kept at the front of a relative path).
std::filesystem::path resolve(const std::filesystem::path& path);

// Whether `path` lies under `base` (equality included), component by component.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace qov_local_disposal
