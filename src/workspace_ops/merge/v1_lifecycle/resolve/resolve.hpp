#pragma once

// The resolver: the only place where an exact observation becomes a decision. It reads the stored
// record and the tokens it is handed, touches no file and keeps no state; every refusal is a
// ModelError after which the loop commits nothing. Refusals are MergeRecoveryRequired
// "v1 lifecycle dispatch rejected: {}" with their reason, except the recorded failure of an
// attempt reported again (its own code and message), a failed preservation step (its own code and
// message) and "owned non-participant action made no progress: {}" (the failure's own code).

#include <optional>

#include "model/result.hpp"
#include "workspace_ops/merge/v1_lifecycle/resolve/facts.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve {

// Checks that the request token, the observation and the attempt belong together and to the
// record, then resolves the fact by its arm.
Result<ObservationResolution> resolve_observation(const StoredV1Record& stored, V1LifecycleRequest request,
                                                  BoundObservationRequest observation_request,
                                                  BoundExactObservation observation,
                                                  std::optional<BoundExecutionAttempt> attempt);

// The workspace matches neither side of the expected step: halt an executing merge that has a halt
// cause, enter recovery where the record can name its origin, refuse otherwise.
Result<ObservationResolution> ambiguous(const StoredV1Record& stored, BoundAmbiguityEvidence evidence);

// The prefix is the pending action's owner at the pending action's kind and phase, and matches the
// record in the owner's lane.
bool preservation_prefix_authorizes(const StoredV1Record& stored, const journal::PendingPreservationActionV1& pending,
                                    const VerifiedPreservationCursorPrefix& prefix);

// No attempt passes; a failed one is its own failure; a successful one has no goal to reach.
Result<void> preservation_attempt_without_pending_goal(const std::optional<BoundExecutionAttempt>& attempt);

// ---- completed facts

Result<ObservationResolution> completed(const StoredV1Record& stored, V1LifecycleRequest request,
                                        const ObservationKind& kind, CompletedObservation observation);

// The outcome's row in place of its member's: some participant is then failed, or conflicted with
// a recorded error.
bool outcome_retains_halt(const StoredV1Record& stored, const VerifiedParticipantOutcome& outcome);

// ---- not-started facts and the no-progress guard

Result<ObservationResolution> not_started(const StoredV1Record& stored, V1LifecycleRequest request,
                                          const BoundObservationRequest& observation_request,
                                          NotStartedObservation observation,
                                          std::optional<BoundExecutionAttempt> attempt);

// The action is exactly the one the record's journal expects for the requested kind.
bool physical_matches(const StoredV1Record& stored, const ObservationKind& kind, const PhysicalActionKind& action);

// This command ran the action and the fresh observation still shows it not started.
Result<ObservationResolution> no_progress(const StoredV1Record& stored, const BoundExecutionAttempt& attempt);

// Nothing for a success; the failure's own code and message otherwise.
Result<void> attempt_failure(const BoundExecutionAttempt& attempt);

// A root publication action of this command failed, yet the fresh observation finds its effect
// (a rename whose directory flush then failed): nothing proved the effect durable, so the
// failure is reported rather than dropped, with its own code, and nothing is committed. The
// next command finds the effect in place and goes on. Nothing for any other attempt.
Result<void> publication_failure_after_effect(const BoundExecutionAttempt& attempt);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve
