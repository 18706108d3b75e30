#pragma once

// The lifecycle dispatcher: from the open record and the request of the current command alone, the
// next thing the engine loop must do. It asks for one exact observation bound to the record
// (`Observe`), proposes one of the three operation transitions that depend on record facts alone
// (`Transition`), ends the command with a disposition (`Respond`), or refuses the request
// (`Reject`, or the dispatch error). Pure and reentrant: it reads the stored record only, never
// the workspace, and needs no lease.
//
// Refusals are MergeRecoveryRequired "v1 lifecycle dispatch rejected: {}": "an open merge cannot
// be archived" and "request is not legal while the merge is stopped" come back as `Reject`;
// "awaiting-resolution has no conflicted owner" as the error. A binding refusal of the observation
// key is returned as the error too.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "model/result.hpp"
#include "workspace_ops/merge/model/common/lifecycle.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/binding.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatch_keys.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority {

// The observation the dispatcher asks for, bound to the record with (owner, "observe",
// "requested").
class BoundObservationRequest {
  public:
    static Result<BoundObservationRequest> issue(const StoredV1Record& stored, ObservationKey key);

    // The key asks for `request`, and the binding matches the record in its slot.
    bool matches(const StoredV1Record& stored, V1LifecycleRequest request) const;

    const ObservationKey& key() const { return bound_.value(); }
    const BoundValue<ObservationKey>& bound() const { return bound_; }

  private:
    explicit BoundObservationRequest(BoundValue<ObservationKey> bound) : bound_(std::move(bound)) {}
    BoundValue<ObservationKey> bound_;
};

inline constexpr std::string_view observe_step = "observe";
inline constexpr std::string_view observe_requested = "requested";

// The three operation transitions that carry no authority: they depend on record facts alone.
// The operation reducer's transition family holds them as they are, as its kinds 0 to 2.
struct ResumeExecution {  // awaiting_resolution or halted back to executing
    static constexpr std::uint8_t kind = 0;
    friend bool operator==(ResumeExecution, ResumeExecution) = default;
};
struct AwaitResolution {  // executing to awaiting_resolution
    static constexpr std::uint8_t kind = 1;
    friend bool operator==(AwaitResolution, AwaitResolution) = default;
};
struct Halt {  // executing to halted
    static constexpr std::uint8_t kind = 2;
    friend bool operator==(Halt, Halt) = default;
};
using DispatchedTransition = std::variant<ResumeExecution, AwaitResolution, Halt>;

// How a command ends without observing: 0 report the open record as it is; 1 the merge stopped in
// awaiting_resolution, halted or recovery_required (report it open); 2 completed or aborted and
// still open (the caller archives it, then reports the archived record); 3 this command archived
// the record.
enum class ResponseDisposition : std::uint8_t { StatusReport = 0, Stopped = 1, Terminal = 2, Archived = 3 };

struct V1NextAction {
    struct Observe {
        BoundObservationRequest request;
    };
    struct Transition {
        DispatchedTransition transition;
    };
    struct Respond {
        ResponseDisposition disposition = ResponseDisposition::StatusReport;
        model::lifecycle::OperationState state{};  // the value 0 for a status report
    };
    struct Reject {
        ModelError error;
    };

    std::variant<Observe, Transition, Respond, Reject> value;
};

Result<V1NextAction> next_action(const StoredV1Record& stored, V1LifecycleRequest request);

// Binds an observation of `kind` for `request` to the record: `Observe`, or the binding refusal.
Result<V1NextAction> observe(const StoredV1Record& stored, V1LifecycleRequest request, ObservationKind kind);

// Some participant has failed, or is conflicted with a recorded error: the merge must halt rather
// than wait for a resolution. The one rule the dispatcher, the reducers and forward observation
// share.
bool has_halt_cause(const model::v1::MergeOperationRecordV1& record);

// The first participant, in member-id order, that holds a pending action.
const std::string* pending_participant(const model::v1::MergeOperationRecordV1& record);

// "v1 lifecycle dispatch rejected: {reason}", MergeRecoveryRequired; as `Reject` or as the error.
ModelError dispatch_error(std::string_view reason);
V1NextAction reject(std::string_view reason);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority
