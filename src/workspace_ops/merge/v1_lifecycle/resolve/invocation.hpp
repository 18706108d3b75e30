#pragma once

// The memory of one merge command: which participants it asked to prepare and which physical
// actions it ran with what result. With it a physical action runs at most once per command, a
// participant preparation is not repeated without progress, and after every commit the command
// either goes on or stops with a response. Created empty at the start of each engine loop and
// dropped at its end; across commands the record's journal and exact observation decide.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/result.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatcher.hpp"
#include "workspace_ops/merge/v1_lifecycle/resolve/facts.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve {

// How a command answers: the disposition and the state (Respond of the dispatcher).
struct ResponsePair {
    ResponseDisposition disposition = ResponseDisposition::StatusReport;
    model::lifecycle::OperationState state{};
    friend bool operator==(const ResponsePair&, const ResponsePair&) = default;
};

class V1Invocation {
  public:
    // The dispatcher's decision, with a participant this command prepared that came out conflicted
    // passed over for the next preparable target (or for awaiting resolution).
    Result<V1NextAction> next_action(const StoredV1Record& stored, V1LifecycleRequest request) const;

    // Records a participant preparation request, or refuses one this command already made.
    Result<void> observe(const StoredV1Record& stored, const BoundObservationRequest& request);

    // Refuses an action this command already ran: its recorded failure again, or the no-progress
    // refusal after a success.
    Result<void> before_execute(const PhysicalActionKind& action) const;
    void record_execution(PhysicalActionKind action, ExecutionDiagnostic diagnostic);

    // After a commit: none to go on, or the response that ends the command.
    std::optional<ResponsePair> after_commit(const StoredV1Record& committed) const;

    const std::vector<std::string>& prepared() const { return prepared_; }
    const std::vector<std::pair<PhysicalActionKind, ExecutionDiagnostic>>& executions() const { return executions_; }

  private:
    bool was_prepared(const std::string& member_id) const;

    std::vector<std::string> prepared_;
    std::vector<std::pair<PhysicalActionKind, ExecutionDiagnostic>> executions_;
};

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::resolve
