#pragma once

// The one writer of the open merge record. Every durable change of `.qov/merge/<merge id>.yaml` is
// one checked rewrite: the lease must cover the record, the file must still hold exactly the bytes
// the transition was prepared from, the new text goes through a temporary file that is read back
// and decoded before a replacing rename, the directory is flushed and the published file read back
// once more. A failure leaves the old record or the complete new one, never a partial file. The
// archive move of a finished record is here too: repeatable after a crash at any point, and the
// open record is removed only once an identical copy stands in the archive.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "checked_artifact/artifact/entry.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/v1_lifecycle/lease.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/prepare.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::store {

// Where a commit stops with an injected fault; the engine always runs with None.
enum class CheckedStoreFault : std::uint8_t { AfterTemporarySync = 0, AfterPublication = 1, None = 2 };

// How an archive call found the move: done by it, done before, or interrupted after the rename.
enum class ArchiveOutcome : std::uint8_t { Moved = 0, AlreadyArchived = 1, InterruptedMoveCompleted = 2 };

// The numbers of the stores' temporary record names, shared by every store of the process and
// never reset: a store's numbers do not depend on what other writers of the process did.
inline std::atomic<std::uint64_t> TEMP_SEQUENCE{0};

// When set (by tests only), called with every record a commit's read-back took from what the
// commit serialized instead of decoding the bytes read, and with those bytes.
inline std::atomic<void (*)(const StoredV1Record& reused, std::string_view bytes)> READ_BACK_REUSED{nullptr};

class CheckedV1Store {
  public:
    explicit CheckedV1Store(operation::OperationServices services, CheckedStoreFault fault = CheckedStoreFault::None)
        : services_(std::move(services)), fault_(fault) {}

    // Creates the record file once, under the lease of merge start.
    Result<StoredV1Record> create_open(const V1MutationLease& lease, const std::filesystem::path& root,
                                       const model::v1::MergeOperationRecordV1& record,
                                       const std::optional<checked_artifact::entry::CrashRecoveryDecision>& decision) const;
    // Reads the open record of the id; takes no lease.
    Result<StoredV1Record> load_open(const std::filesystem::path& root, std::string_view merge_id) const;
    // Reads the record again and requires the same source as `stored`; answers `stored` itself
    // (with this store's services) when the bytes are the very same.
    Result<StoredV1Record> reload_unchanged(StoredV1Record stored) const;
    // The checked rewrite; answers the newly published stored record.
    Result<StoredV1Record> commit(const V1MutationLease& lease, const StoredV1Record& stored,
                                  transition::PreparedV1Rewrite prepared) const;
    // Moves a terminal record to `.qov/merge/done/`, or finishes an interrupted move.
    Result<ArchiveOutcome> archive(const V1MutationLease& lease, const StoredV1Record& stored) const;

  private:
    operation::OperationServices services_;
    CheckedStoreFault fault_ = CheckedStoreFault::None;
};

namespace rewrite {

// MergeRecoveryRequired with the message; every refusal of the store.
qov_core::model::ModelError recovery(std::string message);
// InternalError with the record writer's text.
qov_core::model::ModelError encode_error(const yaml::Error& error);

// The bytes of a regular file reached without a symbolic link (MergeRecordUnreadable otherwise).
Result<filesystem::Bytes> read_regular_bytes(const filesystem::FileSystem& fs, const std::filesystem::path& path);
Result<std::string> read_regular(const filesystem::FileSystem& fs, const std::filesystem::path& path);
// Whether anything stands at the path, a final link not followed.
Result<bool> path_exists(const filesystem::FileSystem& fs, const std::filesystem::path& path);

}  // namespace rewrite

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::store
