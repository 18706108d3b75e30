#pragma once

// The preservation executor: runs the one physical step of the record's pending preservation action
// that the engine journalled, observed not started and authorised: a backup ref, one phase of a
// stash (the stash itself, a root owner's managed-file phase, or the bundle write), or one phase of
// a branch reset. It first re-checks that it may act at all (the lease covers the record, the
// record is preserving, the action is the journalled one, the durable prefix before it is exact,
// the owner is in the frozen owner order), then makes exactly one checked mutation through the Git
// backend or the checked stash bundle. Never an error and never a record change: every refusal is a
// Failed diagnostic, and the engine's next observation proves the step done or sends the record to
// recovery.

#include "git/repository_support.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatch_keys.hpp"
#include "workspace_ops/merge/v1_lifecycle/lease.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation {

// The checks before the step read through `kept` when given; the step itself opens its own.
authority::ExecutionDiagnostic execute(const operation::OperationServices& services,
                                       const store::V1MutationLease& lease, const StoredV1Record& stored,
                                       const authority::PhysicalActionKind& action,
                                       git::KeptRepositories* kept = nullptr);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::preservation
