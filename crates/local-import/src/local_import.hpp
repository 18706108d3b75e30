#pragma once

// Imports commits between two workspaces of one local family without remotes: for every selected
// repository it writes one import ref into the receiving repository, pointing at the commit a ref
// of the paired source repository names when the import starts. Nothing is written before both
// workspaces are shown to hold the same repositories at the same recorded paths, every source is
// resolved, and no import ref of the transfer exists yet; every received commit is verified
// afterwards. Import refs are never deleted: a failure reports, as effects, exactly the import
// refs known to exist and the commits they point at. Repositories are reached only through the
// LocalTransport port, which this component only ever asks to fetch.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "repo_contract.hpp"

namespace qov_local_import {

using qov_repo_contract::ObjectId;
using qov_repo_contract::RepoKey;

inline constexpr std::string_view import_ref_prefix = "refs/qov/local-imports/";

// The id of one transfer: not empty, without "/" and without white space, so that it is one
// component of a ref name.
class TransferId {
  public:
    // The refusal text "invalid transfer id `{}`" otherwise.
    static std::expected<TransferId, std::string> make(std::string text);

    const std::string& text() const { return text_; }
    // The ref this transfer writes in every receiving repository.
    std::string import_ref() const;

    friend bool operator==(const TransferId&, const TransferId&) = default;

  private:
    explicit TransferId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// One repository of one workspace.
struct Participant {
    std::string lock_path;  // the member path in that workspace's lock; "." for the root
    std::filesystem::path path;
    RepoKey key = RepoKey::root();
    friend bool operator==(const Participant&, const Participant&) = default;
};

struct ImportRequest {
    TransferId transfer;
    std::vector<Participant> receiving;
    std::vector<Participant> source;
    std::vector<RepoKey> selected;
    std::optional<std::string> source_ref;  // none: each source's HEAD
};

struct Pairing {
    std::filesystem::path receiving;
    std::filesystem::path source;
    RepoKey key = RepoKey::root();
    friend bool operator==(const Pairing&, const Pairing&) = default;
};

struct MovedMember {
    std::string here;
    std::string there;
    RepoKey key = RepoKey::root();
    friend bool operator==(const MovedMember&, const MovedMember&) = default;
};

struct SourceProblem {
    std::string detail;
    RepoKey key = RepoKey::root();
    friend bool operator==(const SourceProblem&, const SourceProblem&) = default;
};

struct ImportedCommit {
    ObjectId commit;
    RepoKey key = RepoKey::root();
    friend bool operator==(const ImportedCommit&, const ImportedCommit&) = default;
};

struct ImportedSource {
    std::string import_ref;
    std::vector<ImportedCommit> commits;  // one per pairing, in pairing order
    friend bool operator==(const ImportedSource&, const ImportedSource&) = default;
};

// An import ref known to exist in a receiving repository.
struct ImportEffect {
    std::string import_ref;
    ObjectId commit;
    RepoKey key = RepoKey::root();
    friend bool operator==(const ImportEffect&, const ImportEffect&) = default;
};

namespace import_error {
struct InvalidRequest {
    std::string detail;
    friend bool operator==(const InvalidRequest&, const InvalidRequest&) = default;
};
struct IncompletePairing {
    std::vector<RepoKey> unpaired;
    std::vector<MovedMember> moved;
    friend bool operator==(const IncompletePairing&, const IncompletePairing&) = default;
};
struct SourceMissing {
    std::vector<SourceProblem> problems;
    friend bool operator==(const SourceMissing&, const SourceMissing&) = default;
};
struct ImportRefExists {
    std::string import_ref;
    RepoKey key = RepoKey::root();
    friend bool operator==(const ImportRefExists&, const ImportRefExists&) = default;
};
struct TransferFailed {
    std::string detail;
    std::vector<ImportEffect> effects;
    RepoKey key = RepoKey::root();
    friend bool operator==(const TransferFailed&, const TransferFailed&) = default;
};
struct ReceivedDiffers {
    ObjectId captured;
    std::vector<ImportEffect> effects;
    RepoKey key = RepoKey::root();
    std::optional<ObjectId> received;
    friend bool operator==(const ReceivedDiffers&, const ReceivedDiffers&) = default;
};
struct Cancelled {
    std::vector<ImportEffect> effects;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
}  // namespace import_error

using ImportError =
    std::variant<import_error::InvalidRequest, import_error::IncompletePairing, import_error::SourceMissing,
                 import_error::ImportRefExists, import_error::TransferFailed, import_error::ReceivedDiffers,
                 import_error::Cancelled>;
std::string display(const ImportError& error);

namespace transport_error {
struct NotLocal {
    std::string message;
    friend bool operator==(const NotLocal&, const NotLocal&) = default;
};
struct Repository {
    std::filesystem::path path;
    std::string message;
    friend bool operator==(const Repository&, const Repository&) = default;
};
struct Rejected {
    std::string reference;
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Other {
    std::string message;
    friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace transport_error

using TransportError = std::variant<transport_error::NotLocal, transport_error::Repository,
                                    transport_error::Rejected, transport_error::Other>;
std::string display(const TransportError& error);

class Cancellation {
  public:
    virtual ~Cancellation() = default;
    // May be answered from another thread.
    virtual bool is_cancelled() const = 0;
};

class NeverCancelled final : public Cancellation {
  public:
    bool is_cancelled() const override { return false; }
};

// How the import reaches repositories, all of them local directories.
class LocalTransport {
  public:
    virtual ~LocalTransport() = default;
    // The commit `source_ref` names in the repository; none: its HEAD.
    virtual std::expected<ObjectId, TransportError> resolve_source(const std::filesystem::path& repository,
                                                                   const std::optional<std::string>& source_ref) = 0;
    virtual std::expected<bool, TransportError> ref_exists(const std::filesystem::path& repository,
                                                           const std::string& ref) = 0;
    virtual std::expected<void, TransportError> fetch_anonymous(const std::filesystem::path& receiving,
                                                                const std::filesystem::path& source,
                                                                const std::vector<std::string>& refspecs) = 0;
    // Part of the port for its other users; the import never pushes.
    virtual std::expected<void, TransportError> push_anonymous(const std::filesystem::path& repository,
                                                               const std::filesystem::path& peer,
                                                               const std::string& refspec) = 0;
    // None when the ref does not resolve.
    virtual std::expected<std::optional<ObjectId>, TransportError> read_ref(const std::filesystem::path& repository,
                                                                            const std::string& ref) = 0;
};

// The form in which two locks' paths of one member are compared: backslashes count as "/", and
// empty and "." components are dropped ("a/./b//c" and "a\b\c" are both "a/b/c"; ".." stays).
std::string lock_path_key(std::string_view lock_path);

// Writes nothing: only InvalidRequest or IncompletePairing.
std::expected<std::vector<Pairing>, ImportError> pair_participants(const ImportRequest& request);

std::expected<ImportedSource, ImportError> prepare_import(const ImportRequest& request, LocalTransport& transport,
                                                          const Cancellation& cancellation);

// After a verification found `received` (none: nothing) where the effect of `key` says otherwise,
// makes the first effect of `key` name it, or removes that effect when nothing was received.
void correct_effect(std::vector<ImportEffect>& effects, const RepoKey& key, const std::optional<ObjectId>& received);

}  // namespace qov_local_import
