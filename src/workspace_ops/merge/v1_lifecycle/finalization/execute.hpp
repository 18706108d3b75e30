#pragma once

// The root publication's physical actions: the evidence commit, the marker, the lock, the
// boundary and the staged index, one per call, each re-proved against the live root first.
//
// Not built yet: every action refuses with MergePhaseUnsupported and says so, and touches nothing.

#include "git/operation_services.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatch_keys.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::finalization::execute {

Result<void> publication(const operation_context::OperationServices& services, const StoredV1Record& stored,
                         authority::PublicationPhysicalAction action);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::finalization::execute
