#pragma once

// What the rollback lane's tests share beyond the forward tests' live workspace: the reverse
// runtime, a runtime that remembers every action the engine had it run, and a forward runtime that
// stops a start once the root publication is fully written, just before the merge completes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "merge_forward/forward_support.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_observe.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_prefix.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/runtime.hpp"

namespace merge_rollback_lane_test {

using namespace merge_forward_test;
namespace journal = merge::model::v1::journal;
namespace lane = merge::v1_lifecycle::reverse::rollback;
using merge::v1_lifecycle::reverse::ReverseRuntime;
using Pending = journal::PendingRollbackActionV1;
using EvidenceStep = journal::EvidenceRollbackStepV1;
using RootStep = journal::RootMetadataRollbackStepV1;
using RollbackKind = journal::ParticipantRollbackKindV1;
using Position = a::RollbackAggregatePosition;
using K = a::ObservationKindName;

inline const std::string manifest = "qov.conf/qov.yml";
inline const std::string lock = "qov.conf/qov.lock.yml";
inline const std::string integrity_marker = "qov.conf/markers/conf-integrity.yml";
inline const std::string exclude = ".git/info/exclude";

// The reverse runtime, keeping the actions it was given in order.
class RecordingRuntime final : public service::ExactObserver, public service::PhysicalExecutor {
  public:
    explicit RecordingRuntime(ReverseRuntime inner) : inner_(std::move(inner)) {}
    qov_core::Result<r::BoundExactObservation> observe(const StoredV1Record& stored,
                                                       const a::BoundObservationRequest& request) override {
        return inner_.observe(stored, request);
    }
    a::ExecutionDiagnostic execute(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                   const a::PhysicalActionKind& action) override {
        actions.push_back(action);
        return inner_.execute(lease, stored, action);
    }
    std::vector<a::PhysicalActionKind> actions;

  private:
    ReverseRuntime inner_;
};

// A runtime that stops its command at the first observation `stop` picks, before anything of that
// observation runs: the record stays as the last commit left it.
template <class Inner>
class StopWhen final : public service::ExactObserver, public service::PhysicalExecutor {
  public:
    using Predicate = std::function<bool(const StoredV1Record&, const a::BoundObservationRequest&)>;
    StopWhen(Inner inner, Predicate stop) : inner_(std::move(inner)), stop_(std::move(stop)) {}
    qov_core::Result<r::BoundExactObservation> observe(const StoredV1Record& stored,
                                                       const a::BoundObservationRequest& request) override {
        if (stop_(stored, request)) return qov_core::fail(ErrorCode::InternalError, "stopped");
        return inner_.observe(stored, request);
    }
    a::ExecutionDiagnostic execute(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                   const a::PhysicalActionKind& action) override {
        return inner_.execute(lease, stored, action);
    }

  private:
    Inner inner_;
    Predicate stop_;
};

class LaneTest : public ForwardTest {
  protected:
    ReverseRuntime reverse() const { return ReverseRuntime(services_, context()); }
    const qov_core::operation::OperationServices& services() const { return services_; }
    store::V1MutationLease lease() const { return store::V1MutationLease::acquire_in(services_, root()).value(); }

    template <class Both>
    qov_core::Result<service::RunResult> run_with(Q request, Both& runtime) const {
        service::LifecycleEvents events(nullptr);
        const std::optional<qov_core::checked_artifact::entry::CrashRecoveryDecision> unsupported{
            qov_core::checked_artifact::entry::CrashRecoveryDecision{
                qov_core::checked_artifact::entry::CrashRecoveryDecision::Unsupported{}}};
        return service::run(store::CheckedV1Store(services_), root(), qov_test::merge_fixture::merge_id, request,
                            unsupported, service::Runtime::of(runtime), events);
    }
    qov_core::Result<service::RunResult> abort() const {
        auto runtime = reverse();
        return run_with(Q::Abort, runtime);
    }

    // A start that publishes the whole result on the root and stops right before completing.
    void publish_fully() const {
        StopWhen<ForwardRuntime> stop(runtime(), [](const StoredV1Record& at, const a::BoundObservationRequest& asked) {
            const auto& publication = at.record.publication;
            return asked.key().kind.name == K::Publication && publication &&
                   publication->step == lifecycle::PublicationStep::Complete;
        });
        const auto ran = run_with(Q::ResumeStart, stop);
        ASSERT_FALSE(ran.has_value());
        ASSERT_EQ(ran.error().message, "stopped");
        const Record record = on_disk();
        ASSERT_EQ(record.state, OState::Finalizing);
        ASSERT_EQ(record.publication->step, lifecycle::PublicationStep::Complete);
    }

    // An abort stopped at the first record `at` picks, before that record is observed.
    void abort_until(std::function<bool(const Record&)> at) const {
        StopWhen<ReverseRuntime> stop(reverse(), [&](const StoredV1Record& stored, const a::BoundObservationRequest&) {
            return at(stored.record);
        });
        const auto ran = run_with(Q::Abort, stop);
        ASSERT_FALSE(ran.has_value()) << "the abort never reached the record it should stop at";
        ASSERT_EQ(ran.error().message, "stopped");
    }
    void abort_until_pending(const Pending& pending) const {
        abort_until([pending](const Record& record) { return record.pending_rollback == pending; });
    }

    // One observation of the rollback lane, asked as the dispatcher would.
    qov_core::Result<r::BoundExactObservation> observe(Q asked, a::ObservationKind kind) const {
        const auto at = stored();
        return lane::observe(services_, context(), at, request(at, asked, std::move(kind)));
    }
    qov_core::Result<r::BoundExactObservation> observe_cursor() const {
        return observe(Q::Abort, a::ObservationKind::of(K::RollbackCursor));
    }

    // The file below the root, or nothing when it does not exist.
    std::optional<std::string> file(const std::string& relative) const {
        const auto path = root() / relative;
        if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
        return qov_test::read_file(path);
    }
    std::string root_git(const std::vector<std::string>& args) const { return qov_test::git_ok(root(), args); }
};

// The rollback fact a completed cursor observation carries.
inline const r::RollbackFact& rollback_fact(const r::BoundExactObservation& observed) {
    return std::get<r::RollbackFact>(std::get<r::CompletedObservation>(observed.fact().value).value);
}

inline bool ambiguous(const r::BoundExactObservation& observed) {
    return std::holds_alternative<a::BoundAmbiguityEvidence>(observed.fact().value);
}

inline const Pending* not_started(const r::BoundExactObservation& observed) {
    const auto* fact = std::get_if<r::NotStartedObservation>(&observed.fact().value);
    if (fact == nullptr) return nullptr;
    const auto* rollback = std::get_if<r::NotStartedObservation::Rollback>(&fact->value);
    return rollback == nullptr ? nullptr : &rollback->action;
}

}  // namespace merge_rollback_lane_test
