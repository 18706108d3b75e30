#pragma once

// What the preservation entry and executor tests share beyond the rollback lane's live workspace:
// a Git backend that counts every call the preservation lane can make (so that a test can prove a
// refusal came before any of them), a merge started until it stops on a conflict, post-merge work
// in an owner, and the preservation lane's observer asked as the dispatcher asks it.

#include <map>
#include <string>

#include "checked_artifact/artifact/merge_entry.hpp"
#include "merge_rollback/lane_support.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_entry.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_execute.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/preservation_observe.hpp"

namespace merge_preservation_entry_test {

using namespace merge_rollback_lane_test;
namespace preservation = merge::v1_lifecycle::reverse::preservation;
using Action = journal::PendingPreservationActionV1;
using Owner = journal::PreservationOwnerV1;
using StashPhase = journal::PreservationStashPhaseV1;
using ResetPhase = journal::PreservationRefResetPhaseV1;
using Origin = journal::RecoveryOriginStateV1;

// Counts, by name, the calls through which the preservation lane reads or changes an owner, on top
// of the forward lane's counting backend.
class PreservationGit final : public qov_test::ForwardingGit {
  public:
    explicit PreservationGit(std::shared_ptr<const git::GitRepository> inner) : ForwardingGit(std::move(inner)) {}

    mutable std::map<std::string, int> calls;
    int total() const {
        int sum = 0;
        for (const auto& [name, count] : calls) sum += count;
        return sum;
    }

    using Path = git::Path;
    qov_core::Result<void> create_backup_ref_checked(const Path& r, const std::string& b, const std::string& h,
                                                     const std::string& n, const std::string& c) const override {
        note("create_backup_ref_checked");
        return ForwardingGit::create_backup_ref_checked(r, b, h, n, c);
    }
    qov_core::Result<git::GitStashEntry> stash_for_merge_preservation_checked(const Path& r, const std::string& id,
                                                                              const std::string& b, const std::string& h,
                                                                              const std::string& d, bool u) const override {
        note("stash_for_merge_preservation_checked");
        return ForwardingGit::stash_for_merge_preservation_checked(r, id, b, h, d, u);
    }
    qov_core::Result<git::GitIntegrateResult> set_branch_target_checked(const Path& r, const std::string& b,
                                                                        const std::string& e,
                                                                        const std::string& t) const override {
        note("set_branch_target_checked");
        return ForwardingGit::set_branch_target_checked(r, b, e, t);
    }
    qov_core::Result<git::GitCheckedPreservationMutation> execute_root_preservation_step_checked(
        const Path& r, const git::GitRootPreservationSpec& s, const git::GitRootPreservationStep& step,
        const std::optional<std::string>& g) const override {
        note("execute_root_preservation_step_checked");
        return ForwardingGit::execute_root_preservation_step_checked(r, s, step, g);
    }
    qov_core::Result<std::vector<git::GitPreservationStashEvidence>> preservation_stashes(
        const Path& r, const std::string& m) const override {
        note("preservation_stashes");
        return ForwardingGit::preservation_stashes(r, m);
    }
    qov_core::Result<git::GitPreimageDigest> preservation_image(const Path& r, bool u) const override {
        note("preservation_image");
        return ForwardingGit::preservation_image(r, u);
    }
    qov_core::Result<git::GitDirectRefObservation> observe_direct_ref(const Path& r, const std::string& n) const override {
        note("observe_direct_ref");
        return ForwardingGit::observe_direct_ref(r, n);
    }
    qov_core::Result<git::GitHeadState> head(const Path& r) const override {
        note("head");
        return ForwardingGit::head(r);
    }
    qov_core::Result<bool> checkout_matches_commit(const Path& r, const std::string& b,
                                                   const std::string& c) const override {
        note("checkout_matches_commit");
        return ForwardingGit::checkout_matches_commit(r, b, c);
    }

  private:
    void note(const std::string& name) const { ++calls[name]; }
};

class PreservationTest : public LaneTest {
  protected:
    // A merge of these members started until it stops (or completes its participants): every
    // member shaped FastForward is then fast-forwarded, every Conflict one stopped in its conflict.
    void started(const std::vector<std::pair<std::string, SourceShape>>& members) {
        counting(members);
        write(ws().record());
        const auto ran = run(Q::ResumeStart);
        ASSERT_TRUE(ran.has_value()) << ran.error().message;
        merged_ = on_disk();
    }

    // The workspace with the counting backend, and the bundle parent a merge start prepares. With
    // `root_files` the backend carries the checked file steps a root owner's phases take (as a
    // request's backend does), and counts only the preservation lane's own calls.
    void counting(const std::vector<std::pair<std::string, SourceShape>>& members, bool root_files = false) {
        workspace(members);
        if (root_files) {
            services_.git = std::make_shared<git::Git2Repository>(git::Git2Repository::make().with_root_preservation_files(
                qov_core::checked_artifact::entry::root_preservation_files()));
        }
        counted_ = std::make_shared<PreservationGit>(services_.git);
        services_.git = counted_;
        fs::create_directories(root() / ".qov" / "stash" / "bundles");
    }

    // Work after the merge in a member: a commit of its own, an edited tracked file and a new file;
    // gives the new commit.
    std::string later_work(const std::string& id) const {
        const auto& repo = ws().member(id).repo;
        const std::string later = qov_test::commit_file(repo, "later.txt", "later\n", "later");
        qov_test::write_file(repo / "README", "edited after the merge\n");
        qov_test::write_file(repo / "notes.txt", "notes\n");
        return later;
    }

    // One observation of the preservation lane, asked as the dispatcher would.
    qov_core::Result<r::BoundExactObservation> observe(Q asked, a::ObservationKind kind) const {
        const auto at = stored();
        return preservation::observe(services_, context(), at, request(at, asked, std::move(kind)));
    }
    qov_core::Result<r::BoundExactObservation> observe_entry() const {
        return observe(Q::Preserve, a::ObservationKind::of(K::PreservationEntry));
    }
    qov_core::Result<service::RunResult> preserve() const {
        auto runtime = reverse();
        return run_with(Q::Preserve, runtime);
    }

    // An abort with preservation stopped at the first record `at` picks, before that record is
    // observed: a pending step found there has not run.
    void preserve_until(std::function<bool(const Record&)> at) const {
        StopWhen<ReverseRuntime> stop(reverse(), [&](const StoredV1Record& stored, const a::BoundObservationRequest&) {
            return at(stored.record);
        });
        const auto ran = run_with(Q::Preserve, stop);
        ASSERT_FALSE(ran.has_value()) << "the abort never reached the record it should stop at";
        ASSERT_EQ(ran.error().message, "stopped");
    }

    std::string bundle_path() const {
        return ".qov/stash/bundles/stash_" + qov_test::merge_fixture::merge_id + ".yaml";
    }
    std::string stash_list(const std::string& id) const {
        return qov_test::git_ok(repo(id), {"stash", "list", "--format=%gs"});
    }
    std::string refs(const std::string& id) const { return qov_test::git_ok(repo(id), {"for-each-ref", "refs/qov"}); }

    std::shared_ptr<PreservationGit> counted_;
    Record merged_;
};

// The fact of a completed observation, by its arm.
template <class Arm>
const Arm* completed_as(const r::BoundExactObservation& observed) {
    const auto* completed = std::get_if<r::CompletedObservation>(&observed.fact().value);
    return completed ? std::get_if<Arm>(&completed->value) : nullptr;
}

}  // namespace merge_preservation_entry_test
