#pragma once

// The engine loop: drives the one open merge record from whatever state it is in until the
// dispatcher says to stop, one step at a time. Each step is either a record transition (prepared,
// verified and atomically committed) or an exact observation of the workspace followed by what the
// resolver makes of it: a transition, one authorised physical action, a response, or a refusal.
// Forward and reverse are the same loop over a runtime that observes (`ExactObserver`) and acts
// (`PhysicalExecutor`). An error ends the command with nothing further committed; the record keeps
// its last committed state, and the next command's exact observation decides.
//
// The loop has no pass limit: each pass commits a transition (which changes the record), runs an
// action at most once per kind, or stops.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "checked_artifact/artifact/entry.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/v1_lifecycle/resolve/invocation.hpp"
#include "workspace_ops/merge/v1_lifecycle/resolve/resolve.hpp"
#include "workspace_ops/merge/v1_lifecycle/lease.hpp"
#include "workspace_ops/merge/v1_lifecycle/service/events.hpp"
#include "workspace_ops/merge/v1_lifecycle/store/checked_store.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::service {

// The runtime's eyes: one exact observation of what the request asks, bound to the record.
class ExactObserver {
  public:
    virtual ~ExactObserver() = default;
    virtual Result<resolve::BoundExactObservation> observe(const StoredV1Record& stored,
                                                             const authority::BoundObservationRequest& request) = 0;
};

// The runtime's hands: runs one authorised action. A failure is a diagnostic, not an error: the
// next observation and resolution decide what it means.
class PhysicalExecutor {
  public:
    virtual ~PhysicalExecutor() = default;
    virtual authority::ExecutionDiagnostic execute(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                                   const authority::PhysicalActionKind& action) = 0;
};

// A forward or reverse runtime: both interfaces, usually one object.
struct Runtime {
    ExactObserver& observer;
    PhysicalExecutor& executor;

    template <class Both>
    static Runtime of(Both& both) {
        return Runtime{both, both};
    }
};

// How a command ended: the first byte is the disposition (0 and 1 leave the merge open, 2 a
// terminal record still open, 3 archived in this run), the second the record's state byte (0 for
// a status report).
using Outcome = std::array<std::uint8_t, 2>;

Outcome outcome_of(resolve::ResponsePair response);

struct RunResult {
    StoredV1Record record;  // the last stored record
    Outcome outcome{};
};

Result<RunResult> run(const store::CheckedV1Store& store, const std::filesystem::path& root, std::string_view merge_id,
                      authority::V1LifecycleRequest request,
                      const std::optional<checked_artifact::entry::CrashRecoveryDecision>& decision, Runtime runtime,
                      LifecycleEvents& events);

// Archives the record when the disposition is Archived (and reports the archive artifact);
// nothing for any other disposition.
Result<void> complete_response(const store::V1MutationLease& lease, const store::CheckedV1Store& store,
                               const StoredV1Record& stored, authority::ResponseDisposition disposition,
                               model::lifecycle::OperationState state, LifecycleEvents& events);

namespace execution {

// The action ended the command (the archive move), or it ran and its attempt goes to the next
// resolution.
struct Executed {
    struct Stop {
        Outcome outcome{};
    };
    struct Continue {
        resolve::BoundExecutionAttempt attempt;
    };
    std::variant<Stop, Continue> value;
};

Result<Executed> execute_owned(const store::V1MutationLease& lease, const store::CheckedV1Store& store,
                               const StoredV1Record& stored, resolve::BoundPhysicalAction action,
                               resolve::V1Invocation& invocation, Runtime runtime, LifecycleEvents& events);

// The member a physical action belongs to, for the started event: a participant's action, a
// participant owner's preservation step, a participant's rollback.
std::optional<std::string> member_owner(const authority::PhysicalActionKind& action);

}  // namespace execution

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::service
