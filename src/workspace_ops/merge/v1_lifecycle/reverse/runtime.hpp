#pragma once

// The runtime through which the engine loop drives a merge backwards: an abort, an abort that
// preserves post-merge work, the recovery of an interrupted preservation or rollback, and the
// archive step of a terminal record. Like the forward runtime it decides nothing: each
// observation goes to the lane observer that owns it, each physical action to its executor, and
// whatever belongs to the forward half is refused. It decides on no state of its own, so a
// command builds one right before it runs the loop; it only keeps the repositories its
// observations opened open for the next ones, and drops those its actions write, and the threads
// they read on side by side.

#include <cstdint>
#include <optional>
#include <string>

#include "git/repository_support.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "operation/par_map.hpp"
#include "workspace_ops/merge/model/v1/journal/recovery.hpp"
#include "workspace_ops/merge/v1_lifecycle/service/service.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse {

// The lane an observation of the reverse runtime belongs to.
enum class ReverseObservationRoute : std::uint8_t { Preservation = 0, Rollback = 1, ForwardRecovery = 2, Archive = 3 };

// MergePhaseUnsupported with `message` and nothing else: the refusal of every routing step.
ModelError route_error(std::string message);

// The first matching rule wins. A recovery goes back to the lane its recorded origin left: a
// reverse origin to its own lane, a forward one to the forward participant observation; without a
// recorded origin it is refused. A cursor is routed for every request but Status; a participant
// action only under Abort (rollback) or Preserve (preservation); an archive only under Archive.
Result<ReverseObservationRoute> observation_route(authority::V1LifecycleRequest request,
                                                  authority::ObservationKindName kind,
                                                  std::optional<model::v1::journal::RecoveryOriginStateV1> origin);

class ReverseRuntime final : public service::ExactObserver, public service::PhysicalExecutor {
  public:
    ReverseRuntime(operation::OperationServices services, operation::OperationContext context)
        : services_(std::move(services)), context_(std::move(context)) {}

    // The routing refusals, and the lane observers' errors unchanged.
    Result<resolve::BoundExactObservation> observe(const StoredV1Record& stored,
                                                     const authority::BoundObservationRequest& request) override;

    // Never an error: a lease that does not cover the record, and a participant, publication or
    // archive action, are Failed diagnostics, reported before anything is touched.
    authority::ExecutionDiagnostic execute(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                           const authority::PhysicalActionKind& action) override;

  private:
    operation::OperationServices services_;
    operation::OperationContext context_;
    git::KeptRepositories kept_;
    // Dropped first: its threads read under kept_ only while a run lasts.
    operation::KeptThreads threads_;
};

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::reverse
