#pragma once

// What the publication tests share, on top of the forward tests' live workspace, store and engine
// loop: records finalizing with their candidate prepared against the live root, the publication's
// file writes done by hand so that a test can put the root at any point of the publication, and a
// runtime that stops the loop right before a chosen publication action.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "merge_forward/forward_support.hpp"
#include "workspace/discovery.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatch_keys.hpp"

namespace merge_publication_test {

using namespace merge_forward_test;
using Action = a::PublicationPhysicalAction;

inline const std::string lock_path = "qov.conf/qov.lock.yml";
inline const std::string integrity_path = "qov.conf/markers/conf-integrity.yml";

// The forward runtime, except that the first publication action of a chosen kind fails without
// running, which ends the command there; every publication action it is handed is logged.
class StopBefore final : public service::ExactObserver, public service::PhysicalExecutor {
public:
    StopBefore(ForwardRuntime inner, std::optional<Action> stop) : inner_(std::move(inner)), stop_(stop) {}

    qov_core::Result<r::BoundExactObservation> observe(const StoredV1Record& stored,
                                                       const a::BoundObservationRequest& request) override {
        return inner_.observe(stored, request);
    }
    a::ExecutionDiagnostic execute(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                   const a::PhysicalActionKind& action) override {
        if (const auto* publication = std::get_if<a::PhysicalActionKind::Publication>(&action.value)) {
            if (publication->action == stop_) {
                return a::ExecutionDiagnostic::failed(ErrorCode::MergePhaseUnsupported, "stopped by the test");
            }
            actions.push_back(publication->action);
        }
        return inner_.execute(lease, stored, action);
    }

    std::vector<Action> actions;

private:
    ForwardRuntime inner_;
    std::optional<Action> stop_;
};

class PublicationTest : public ForwardTest {
protected:
    // Every selected participant settled as the forward lane settles it: fast-forwarded members
    // moved to their source, the rest (and the root) up to date at their head.
    Record settled(Record r) const {
        for (auto& [id, row] : r.participants) {
            if (id != "@root" && ws().member(id).shape == SourceShape::FastForward) {
                row.state = PState::FastForwarded;
                row.resulting_commit = ws().fast_forward(id);
            } else {
                row.state = PState::UpToDate;
                row.resulting_commit = row.before_commit;
            }
        }
        return r;
    }

    // The settled record finalizing with its candidate prepared; with `boundary_changes` false
    // the candidate keeps the exclude file as it is.
    Record finalizing(bool with_root, bool boundary_changes = true) const {
        return ws().with_candidate(settled(ws().record({}, with_root)), boundary_changes);
    }

    // A merge of the root alone that fast-forwards it over a commit outside qov.conf: the
    // candidate changes neither the lock nor (without `boundary_changes`) the exclude file, and so
    // leaves the integrity marker as it is.
    Record unchanged_candidate(bool boundary_changes = false) {
        workspace({});
        Record r = ws().record({}, /*with_root=*/true);
        const std::string moved = qov_test::commit_file(root(), "notes.txt", "root work\n", "root work");
        auto& row = r.participants.at("@root");
        row.source_commit = moved;
        row.state = PState::FastForwarded;
        row.resulting_commit = moved;
        return ws().with_candidate(std::move(r), boundary_changes);
    }

    // Writes the record as the open one and keeps it for the helpers below.
    void use(const Record& record) {
        record_ = record;
        write(record);
    }
    // The candidate of the kept record, or of the open record after `reload()`.
    const merge::model::common::PublicationCandidate& candidate() const { return *record_.publication->candidate; }
    const std::string& marker_path() const { return *record_.publication->candidate_marker_path; }
    void reload() { record_ = on_disk(); }

    // The publication's writes, done by hand.
    void write_marker() const { qov_test::write_file(root() / marker_path(), candidate().marker_yaml); }
    void write_lock() const { qov_test::write_file(root() / lock_path, candidate().lock_yaml); }
    void write_boundary() const {
        qov_test::write_file(qov_core::workspace::workspace_exclude_path(root()), candidate().boundary_text);
    }
    void write_integrity() const { qov_test::write_file(root() / integrity_path, candidate().conf_integrity->yaml); }
    void stage_candidate() const { qov_test::git_ok(root(), {"add", "--", lock_path, marker_path(), integrity_path}); }

    std::string text(const std::string& relative) const { return qov_test::read_file(root() / relative); }
    std::string root_git(const std::vector<std::string>& args) const { return qov_test::git_ok(root(), args); }

    // One command of the engine loop whose runtime stops right before `stop`.
    qov_core::Result<service::RunResult> run_until(Q request, std::optional<Action> stop, StopBefore** seen = nullptr) {
        stopper_.emplace(runtime(), stop);
        if (seen) *seen = &*stopper_;
        service::LifecycleEvents events(nullptr);
        const std::optional<qov_core::checked_artifact::entry::CrashRecoveryDecision> unsupported{
            qov_core::checked_artifact::entry::CrashRecoveryDecision{
                qov_core::checked_artifact::entry::CrashRecoveryDecision::Unsupported{}}};
        return service::run(store::CheckedV1Store(services_), root(), qov_test::merge_fixture::merge_id, request,
                            unsupported, service::Runtime::of(*stopper_), events);
    }

    Record record_;
    std::optional<StopBefore> stopper_;
};

}  // namespace merge_publication_test
