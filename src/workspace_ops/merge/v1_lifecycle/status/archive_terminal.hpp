#pragma once

// Bringing a terminal record into the archive at the end of a lifecycle invocation. While the open
// record is there, the engine loop moves it under its own lease with the reverse runtime, whose
// archive observation proves the move exact; once the record was moved before (earlier in the same
// invocation or by an earlier one), nothing runs and the archive is read under the workspace
// mutator lock, so that no mutating command can bring an open record back meanwhile. Either way
// the answer is the archived record as read back.

#include <filesystem>
#include <string_view>

#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/v1_lifecycle/archive_result.hpp"
#include "workspace_ops/merge/v1_lifecycle/service/events.hpp"
#include "workspace_ops/merge/v1_lifecycle/service/service.hpp"
#include "workspace_ops/merge/v1_lifecycle/store/checked_store.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::archive {

// `reverse` is the reverse runtime over the operation's backend and context: the engine loop routes
// the archive observation through it. Refusals besides those of the loop, the lock and the reads:
// MergePhaseUnsupported "terminal archive service returned a non-archive disposition" when the
// loop stopped without archiving; MergeRecoveryRequired "open merge record appeared during
// destination-only archive recovery" when an open record stands once the lock is held;
// OperationNotFound "archived merge record '{}' was not found" when neither file is there.
Result<archive_result::ValidatedArchivedMerge> archive_terminal(const operation::OperationServices& services,
                                                                const store::CheckedV1Store& store,
                                                                const std::filesystem::path& root,
                                                                std::string_view merge_id, service::Runtime reverse,
                                                                service::LifecycleEvents& events);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::archive
