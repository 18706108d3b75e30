/*
 * Leaves a merge record in the archive and returns it as read back. If the open record is present,
 * the engine loop moves it; if not, the archive is read under the mutator lock after a second look
 * for an open record.
 */
#include "workspace_ops/merge/v1_lifecycle/status/archive_terminal.hpp"

#include "workspace_ops/merge/v1_lifecycle/archive.hpp"
#include "workspace_runtime/workspace_mutator_lock.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::archive {

namespace {

// Compared with the first byte of the loop's `Outcome`; it has to match the byte that `outcome_of`
// yields for the Archived disposition.
constexpr std::uint8_t archived_in_this_run = 3;

}  // namespace

Result<archive_result::ValidatedArchivedMerge> archive_terminal(const operation::OperationServices& services,
                                                                const store::CheckedV1Store& store,
                                                                const std::filesystem::path& root,
                                                                std::string_view merge_id, service::Runtime reverse,
                                                                service::LifecycleEvents& events) {
    const filesystem::FileSystem& fs = *services.fs;
    if (QOV_TRY(open_record_present(fs, root, merge_id))) {
        const auto ran = QOV_TRY(service::run(store, root, merge_id, authority::V1LifecycleRequest::Archive, std::nullopt,
                                              reverse, events));
        if (ran.outcome[0] != archived_in_this_run) {
            return fail(ErrorCode::MergePhaseUnsupported, "terminal archive service returned a non-archive disposition");
        }
        return acquire_archived(fs, root, merge_id);
    }
    // Moved before: nothing to run, but a mutating command must not recreate an open record while
    // the archive is read.
    const auto lock = QOV_TRY(operation::workspace_mutator_lock::WorkspaceMutatorLock::acquire_in(services, root));
    // The first check ran without the lock, so an open record may have appeared since. The lock is
    // a local, held until the archive below has been read.
    if (QOV_TRY(open_record_present(fs, root, merge_id))) {
        return fail(ErrorCode::MergeRecoveryRequired, "open merge record appeared during destination-only archive recovery");
    }
    return acquire_archived(fs, root, merge_id);
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::archive
