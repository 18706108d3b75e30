#pragma once

// What the preservation lane's tests share: a live merge workspace whose selected members were
// integrated with the real `git` (tests/merge_preserve's helpers), the record written as the open
// one in the state a test needs, the backend the request road builds (with the checked root
// preservation files) counting the calls an observation makes, one observation of the cursor or of
// a pending step, and readers that say in a word what a fact is.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "merge_forward/forward_support.hpp"
#include "merge_rollback/lane_support.hpp"
#include "merge_preserve/preserve_support.hpp"
#include "support/forwarding_git.hpp"
#include "workspace_ops/merge/preserve/artifacts.hpp"
#include "workspace_ops/merge/preserve/checked_bundle.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_cursor.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_phases.hpp"

namespace merge_preservation_test {

using namespace preserve_test;
using merge_rollback_lane_test::LaneTest;
namespace a = merge::v1_lifecycle::authority;
namespace r = merge::v1_lifecycle::resolve;
namespace store = merge::v1_lifecycle::store;
namespace service = merge::v1_lifecycle::service;
namespace preservation = merge::v1_lifecycle::reverse::preservation;
namespace bundle = merge::preserve::checked_bundle;
using merge::v1_lifecycle::StoredV1Record;
using SP = journal::PreservationStashPhaseV1;
using RP = journal::PreservationRefResetPhaseV1;
using Position = a::PreservationCursorPosition;
using Q = a::V1LifecycleRequest;
using OState = lifecycle::OperationState;

// The request road's backend, counting the calls whose number an observation must keep small.
class CountingGit final : public qov_test::ForwardingGit {
  public:
    CountingGit() : ForwardingGit(backend()) {}
    using Path = qov_core::git::Path;

    mutable std::map<std::string, int> calls;
    int count(const std::string& name) const {
        const auto found = calls.find(name);
        return found == calls.end() ? 0 : found->second;
    }
    void reset() const { calls.clear(); }

    Result<std::vector<qov_core::git::GitPreservationStashEvidence>> preservation_stashes(
        const Path& repo, const std::string& merge_id) const override {
        ++calls["preservation_stashes " + repo.filename().string()];
        return ForwardingGit::preservation_stashes(repo, merge_id);
    }
    Result<qov_core::git::GitPreimageDigest> preservation_image(const Path& repo, bool untracked) const override {
        ++calls["image " + repo.filename().string()];
        return ForwardingGit::preservation_image(repo, untracked);
    }
    Result<qov_core::git::GitPreimageDigest> prepare_root_preservation_stash(
        const Path& repo, const qov_core::git::GitRootPreservationSpec& spec) const override {
        ++calls["image " + repo.filename().string()];
        return ForwardingGit::prepare_root_preservation_stash(repo, spec);
    }
};

// A fact in a few words: "<step word> <lane>" for a preservation step, "not_started <lane>",
// "durability <step word>", "ambiguous", "rollback_entry", or the arm's number otherwise.
inline std::string describe(const r::ExactObservationFact& fact) {
    if (const auto* completed = std::get_if<r::CompletedObservation>(&fact.value)) {
        if (const auto* step = std::get_if<r::PreservationStepFact>(&completed->value)) {
            if (std::holds_alternative<a::PreparedRollbackEntry>(step->value)) return "rollback_entry";
            return std::visit(
                [](const auto& token) -> std::string {
                    if constexpr (requires { token.payload().step(); }) {
                        return fmt::format("{} {}", token.payload().step(), token.payload().lane());
                    } else {
                        return "?";
                    }
                },
                step->value);
        }
    }
    if (const auto* not_started = std::get_if<r::NotStartedObservation>(&fact.value)) {
        if (const auto* p = std::get_if<r::NotStartedObservation::Preservation>(&not_started->value)) {
            return fmt::format("not_started {}", p->prefix.bound().lane());
        }
    }
    if (const auto* durable = std::get_if<r::PreservationObservation>(&fact.value)) {
        return std::visit(
            [](const auto& token) -> std::string {
                if constexpr (requires { token.payload().step(); }) {
                    return fmt::format("durability {}", token.payload().step());
                } else {
                    return "durability ?";
                }
            },
            durable->step.value);
    }
    if (std::holds_alternative<r::ExactObservationFact::PreservationAmbiguous>(fact.value)) return "ambiguous";
    return fmt::format("arm {}", fact.value.index());
}

// The payload of a preservation step fact (a step token's, not the rollback entry's).
inline const a::PreservationPayload& payload(const r::ExactObservationFact& fact) {
    const auto& step = std::get<r::PreservationStepFact>(std::get<r::CompletedObservation>(fact.value).value);
    return std::visit(
        [](const auto& token) -> const a::PreservationPayload& {
            if constexpr (requires { token.payload().value().observed_position; }) {
                return token.payload().value();
            } else {
                throw std::logic_error("not a preservation step token");
            }
        },
        step.value);
}

inline std::string fact_outcome(const Result<r::ExactObservationFact>& fact) {
    return fact ? describe(*fact) : refusal_text(fact.error());
}

// A phase as the journal writes it.
template <class Phase>
std::string word(Phase phase) {
    return std::string(yaml_enum_words(phase).words[static_cast<std::size_t>(phase)].word);
}

// The reverse runtime with this lane's cursor in front of it: a preservation cursor observation is
// the cursor's (its fact also written, in words, to `facts`), and a preservation action runs its
// one checked Git or bundle step as the lane's executor does; everything else goes to the
// reverse runtime.
class CursorRuntime final : public service::ExactObserver, public service::PhysicalExecutor {
  public:
    CursorRuntime(qov_core::operation::OperationServices services, merge::v1_lifecycle::reverse::ReverseRuntime inner)
        : services_(std::move(services)), inner_(std::move(inner)) {}

    Result<r::BoundExactObservation> observe(const StoredV1Record& stored,
                                             const a::BoundObservationRequest& request) override {
        if (request.key().kind.name != a::ObservationKindName::PreservationCursor) return inner_.observe(stored, request);
        if (counted) counted->reset();
        auto fact = preservation::observe_cursor(services_, merge_forward_test::context(), stored);
        facts.push_back(fact_outcome(fact));
        if (counted) {
            for (const auto& [what, times] : counted->calls) {
                if (times <= most_asked) continue;
                most_asked = times;
                most_asked_what = what + " at " + facts.back();
            }
        }
        if (!fact) return std::unexpected(std::move(fact).error());
        return r::BoundExactObservation::issue(stored, request, std::move(*fact));
    }

    a::ExecutionDiagnostic execute(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                   const a::PhysicalActionKind& action) override {
        const auto* step = std::get_if<a::PhysicalActionKind::Preservation>(&action.value);
        if (step == nullptr) return inner_.execute(lease, stored, action);
        steps.push_back(step_words(step->action));
        auto ran = run(stored, step->action);
        if (ran) return a::ExecutionDiagnostic{a::ExecutionDiagnostic::Success{}};
        return a::ExecutionDiagnostic{a::ExecutionDiagnostic::Failed{ran.error().code, ran.error().message, std::nullopt}};
    }

    // A step in words: "backup <owner id>", "stash <phase> <owner id>", "reset <phase> <owner id>".
    static std::string step_words(const Pending& action) {
        const std::string owner = plan::owner_id(action.owner());
        if (std::holds_alternative<Pending::BackupRef>(action.value)) return "backup " + owner;
        if (const auto* stash = std::get_if<Pending::Stash>(&action.value)) {
            return fmt::format("stash {} {}", word(stash->phase), owner);
        }
        return fmt::format("reset {} {}", word(std::get<Pending::ResetAttachedRef>(action.value).phase), owner);
    }

    std::vector<std::string> facts;
    std::vector<std::string> steps;
    // With a counting backend: the most times one observation asked one counted question.
    std::shared_ptr<const CountingGit> counted;
    int most_asked = 0;
    std::string most_asked_what;

  private:
    Result<void> run(const StoredV1Record& stored, const Pending& action) const {
        const auto& git = *services_.git;
        const auto& record = stored.record;
        QOV_TRY(preservation::execution_prefix_is_exact(services_, stored, action));
        const auto owners = QOV_TRY(plan::v1_preservation_owners(*services_.fs, git, stored.root, record));
        const Plan& owner = *QOV_TRY(preservation::plan_for_action(owners, action));
        const auto& repo = owner.repository_path;
        if (const auto* backup = std::get_if<Pending::BackupRef>(&action.value)) {
            return git.create_backup_ref_checked(repo, owner.recorded_branch, backup->target_commit, backup->name,
                                                 backup->target_commit);
        }
        if (const auto* stash = std::get_if<Pending::Stash>(&action.value)) {
            if (stash->phase == SP::WriteBundle) {
                return bundle::v1_write_bundle_checked(*services_.fs, git, stored.root, record, owners, owner.owner);
            }
            const auto spec = QOV_TRY(merge::preserve::artifacts::v1_root_preservation_spec(git, record, owner,
                                                                                            stash->head_commit));
            if (spec) {
                const auto root_step = QOV_TRY(preservation::stash_step(stash->phase, record.merge_id));
                QOV_TRY(git.execute_root_preservation_step_checked(repo, *spec, root_step,
                                                                   preservation::stash_guard(stash->phase, stash->preimage_sha256)));
                return {};
            }
            QOV_TRY(git.stash_for_merge_preservation_checked(repo, record.merge_id, owner.recorded_branch,
                                                             stash->head_commit, stash->preimage_sha256, true));
            return {};
        }
        const auto& reset = std::get<Pending::ResetAttachedRef>(action.value);
        const auto spec =
            QOV_TRY(merge::preserve::artifacts::v1_root_preservation_spec(git, record, owner, reset.expected_commit));
        if (spec) {
            QOV_TRY(git.execute_root_preservation_step_checked(repo, *spec, QOV_TRY(preservation::reset_step(reset.phase)),
                                                               std::nullopt));
            return {};
        }
        QOV_TRY(git.set_branch_target_checked(repo, reset.branch, reset.expected_commit, reset.restore_commit));
        return {};
    }

    qov_core::operation::OperationServices services_;
    merge::v1_lifecycle::reverse::ReverseRuntime inner_;
};

// The selected members integrated as their shapes say and the record preserving, as an entry with
// no root publication leaves it.
inline Record preserving(const MergeWorkspace& ws, const std::vector<std::string>& selected) {
    Record record = integrated(ws, selected);
    record.preservation_publication_handoff =
        journal::PreservationPublicationHandoffV1{journal::PreservationPublicationHandoffV1::NoCandidate{}};
    return record;
}

// The stash step over the repository's current work at its HEAD, as the cursor journals it: the
// stash id comes with the stash, once the step leaves create_stash.
inline Pending stash_action(const fs::path& repo, const Owner& owner, SP phase, const std::string& digest) {
    Pending step = stash_step(repo, owner, phase, digest);
    if (static_cast<int>(phase) <= static_cast<int>(SP::CreateStash)) std::get<Pending::Stash>(step.value).stash_id.reset();
    return step;
}

// The rollback lane's fixture (a live workspace, the record store, the engine loop, a start that
// publishes the whole result on the root) over the request road's backend, which the root's
// preservation steps need, counting.
class PreservationTest : public merge_rollback_lane_test::LaneTest {
  protected:
    MergeWorkspace& workspace(const std::vector<std::pair<std::string, SourceShape>>& members) {
        auto& made = LaneTest::workspace(members);
        services_.git = counting_;
        // The bundles' parent, as the merge start prepares it.
        fs::create_directories(made.root() / ".qov/stash/bundles");
        return made;
    }

    CursorRuntime lane() const { return CursorRuntime(services_, reverse()); }

    // The owners of the record on disk, as the plan derives them now.
    std::vector<Plan> owners() const {
        const auto at = stored();
        auto plans = plan::v1_preservation_owners(native_fs(), *counting_, root(), at.record);
        if (!plans) throw std::logic_error("owners: " + plans.error().message);
        return std::move(*plans);
    }

    // One cursor observation of the record on disk.
    Result<r::ExactObservationFact> cursor() const {
        const auto at = stored();
        return preservation::observe_cursor(services_, merge_forward_test::context(), at);
    }

    // The record's pending step observed over owners planned earlier (before a hand edit the plan
    // itself would refuse); `edit` changes the record as loaded, for a journal no valid record holds.
    Result<r::ExactObservationFact> pending_over(std::vector<Plan> plans,
                                                 const std::function<void(Record&)>& edit = {}) const {
        auto at = stored();
        if (edit) edit(at.record);
        const auto& action = *at.record.pending_preservation;
        preservation::LiveOwners live(services_, at, std::move(plans));
        const auto* plan = QOV_TRY(preservation::plan_for_action(live.owners(), action));
        auto prefix = QOV_TRY(preservation::issue_prefix(at, *plan, preservation::position_of(action)));
        return preservation::observe_pending(live, *plan, action, prefix);
    }
    Result<r::ExactObservationFact> pending() const { return pending_over(owners()); }

    // A new commit on the member's branch after the merge; gives it.
    std::string commit_after_merge(const std::string& id, const std::string& file = "later.txt") const {
        write_file(repo(id) / file, "later\n");
        git_ok(repo(id), {"add", file});
        git_ok(repo(id), {"commit", "-q", "-m", "later"});
        return rev_parse(repo(id), "HEAD");
    }
    // Untracked work in the member, which its stash must take.
    void dirty(const std::string& id, const std::string& file = "work.txt") const {
        write_file(repo(id) / file, "work\n");
    }

    std::shared_ptr<CountingGit> counting_ = std::make_shared<CountingGit>();
};

}  // namespace merge_preservation_test
