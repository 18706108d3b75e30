#pragma once

// The root publication's physical actions: the evidence commit, the marker, the lock, the
// boundary and the staged index, one per call. Each first proves again, from the live root and the
// record, that it is still exactly the next action of the publication, then writes one thing;
// whether it took effect is for the next publication observation to read back. Which actions run
// and in what order (an unchanged lock or boundary is skipped) is decided by that observation,
// never here, and nothing done before a failure is undone here.

#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatch_keys.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::finalization::execute {

// The proof made right before the action: MergeRecordUnreadable "publication progress is
// missing", the errors of the live checks, or MergeDrift "workspace root changed after
// publication action authorization" (member "@root") when the root no longer asks for `action`.
Result<void> verify_action(const operation::OperationServices& services, const StoredV1Record& stored,
                           authority::PublicationPhysicalAction action);

// verify_action, then the one write of `action`.
Result<void> publication(const operation::OperationServices& services, const StoredV1Record& stored,
                         authority::PublicationPhysicalAction action);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::finalization::execute
