#pragma once

// The runtime through which the engine loop drives the forward half of a merge: merge start and
// continue build one right before they run the loop, and it lives exactly as long as that one
// run. It decides nothing itself: each observation kind goes to the observer that owns it, each
// physical action to its executor. It remembers which participants it started (only the run that
// executed a conflicting merge records its conflict evidence) and runs the sibling preflight of
// `continue` once, or again after it failed. Nothing of it is persisted.
//
// The repositories its observations open stay open from one observation to the next (refs, merge
// state, the index and the worktree are still read afresh at every question); an action writes
// through repositories of its own, so the kept ones of what it writes are dropped once it ran.

#include <set>
#include <string>

#include "git/repository_support.hpp"
#include "operation/par_map.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/v1_lifecycle/service/service.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::forward {

// How either runtime reports an action: success, or Failed with the error's code and message and
// no detail.
authority::ExecutionDiagnostic diagnostic_of(const Result<void>& done);

class ForwardRuntime final : public service::ExactObserver, public service::PhysicalExecutor {
  public:
    // `services` carries the operation's Git backend; the context's attribution signs prepared commits.
    // `kept` holds what the reads before the run (the start's planning) opened and left unwritten.
    ForwardRuntime(operation::OperationServices services, operation::OperationContext context,
                   git::KeptRepositories kept = {})
        : services_(std::move(services)), context_(std::move(context)), kept_(std::move(kept)) {}

    // Errors of the observers come back unchanged; a reverse-lifecycle kind is MergePhaseUnsupported.
    Result<resolve::BoundExactObservation> observe(const StoredV1Record& stored,
                                                     const authority::BoundObservationRequest& request) override;

    // Never an error: every failure, including a lease that does not cover the record and a
    // reverse or archive action, is a Failed diagnostic with the error's code and message.
    authority::ExecutionDiagnostic execute(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                           const authority::PhysicalActionKind& action) override;

    const std::set<std::string>& executed_members() const { return executed_; }
    bool continue_preflight_done() const { return continue_preflight_done_; }
    // How many repositories its observations keep open now.
    std::size_t kept_repositories() const { return kept_.size(); }

  private:
    void forget_written(const StoredV1Record& stored, const std::string& member_id);

    operation::OperationServices services_;
    operation::OperationContext context_;
    std::set<std::string> executed_;
    bool continue_preflight_done_ = false;
    git::KeptRepositories kept_;
    // Woken by the worktree scans its observations and actions run on this thread, one per
    // member at several steps; joined when the run ends.
    operation::KeptThreads scan_threads_;
};

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::forward
