#pragma once

// The rollback executor: runs the one physical action the engine authorised for the record's
// pending journal entry, after re-checking that it may act at all (the lease covers the record,
// the record is rolling back, the action is the journalled one, the rolled-back prefix has not
// moved). Each lane executor then re-observes its step and acts only from its exact before state.
// Never an error and never a record change: every refusal is a Failed diagnostic, and the engine's
// next observation proves the step done.

#include "git/repository_support.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatch_keys.hpp"
#include "workspace_ops/merge/v1_lifecycle/lease.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback {

// The checks before the step read through `kept` when given; the step itself opens its own.
authority::ExecutionDiagnostic execute(const operation::OperationServices& services,
                                       const store::V1MutationLease& lease, const StoredV1Record& stored,
                                       const authority::PhysicalActionKind& action,
                                       git::KeptRepositories* kept = nullptr);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse::rollback
