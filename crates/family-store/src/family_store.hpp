#pragma once

// The family store: the only code that reads and writes a local family's metadata files, and the
// family lock under which they change. See family_store_contract.hpp for the operations' promises
// and family_store_format.hpp for the files' text.
//
// Reading: a metadata path is taken by its status without following a final link; anything but
// a regular file there is refused as malformed and never followed or replaced; a file over
// 1 MiB is refused before it is read. Finding the root: a workspace holding the index is its own
// root; one holding a pointer is a member of the root the pointer records, which must hold the
// pointer's family's index (a malformed or oversized index there is left for its next reader to
// report). Writing: each file is replaced whole by rename; a failure after the rename is
// PartiallyApplied with the write's effect, since the new file stands.

#include <filesystem>
#include <optional>
#include <string_view>

#include "family_store_contract.hpp"
#include "family_store_lock.hpp"

namespace qov_family_store {

using qov_family_store_contract::AppliedChange;
using qov_family_store_contract::FamilyChange;
using qov_family_store_contract::FamilyObservation;
using qov_family_store_contract::FamilySession;
using qov_family_store_contract::FamilyStore;
using qov_family_store_contract::FamilyView;
using qov_family_store_contract::LocatedView;
using qov_family_store_contract::MemberName;
using qov_family_store_contract::MemberRow;
using qov_family_store_contract::StoreResult;
using qov_family_store_contract::TargetObservation;

// The fixed paths, joined to a workspace directory exactly as given.
std::filesystem::path metadata_directory(const std::filesystem::path& workspace);
std::filesystem::path index_path(const std::filesystem::path& workspace);
std::filesystem::path pointer_path(const std::filesystem::path& workspace);
std::filesystem::path marker_path(const std::filesystem::path& workspace);
std::filesystem::path lock_path(const std::filesystem::path& workspace);

// The root's index, validated; none when the root holds none.
StoreResult<std::optional<FamilyView>> read_index(const std::filesystem::path& root);
// The view the bytes of an index at `path` hold, decoded and validated as read_index does;
// Malformed with the decoder's or the change rules' text.
StoreResult<FamilyView> index_from_bytes(const std::filesystem::path& path, std::string_view bytes);

class LockedFamilySession final : public FamilySession {
  public:
    LockedFamilySession(std::filesystem::path root, lock::FamilyLock lock)
        : root_(std::move(root)), lock_(std::move(lock)) {}

    const std::filesystem::path& root() const override { return root_; }
    StoreResult<std::optional<FamilyView>> reread() override;
    StoreResult<AppliedChange> found(std::string_view family_id, std::string_view root_allocation_id) override;
    StoreResult<AppliedChange> apply(const FamilyChange& change) override;
    StoreResult<AppliedChange> install_pointer(const MemberName& member,
                                               const std::filesystem::path& destination) override;
    StoreResult<AppliedChange> remove_pointer(const MemberName& member) override;

  private:
    std::filesystem::path root_;  // as located, not made canonical
    lock::FamilyLock lock_;
};

struct YamlFamilyStore {
    using Session = LockedFamilySession;

    static StoreResult<LockedFamilySession> try_lock(const std::filesystem::path& workspace);
    static StoreResult<std::optional<LocatedView>> read_view(const std::filesystem::path& workspace);

    // Without the lock; every failure to read travels inside the answer.
    static FamilyObservation observe_workspace(const std::filesystem::path& directory, std::string_view family_id,
                                               const std::filesystem::path& root, std::string_view allocation_id);
    static TargetObservation observe_member_target(const std::filesystem::path& root, std::string_view family_id,
                                                   const MemberRow& row);
};

static_assert(FamilyStore<YamlFamilyStore>);

}  // namespace qov_family_store
