// The Git backend a request's handler gets: every operation of the merge, preservation and
// recovery support answers for itself, none with "not built yet" and none refusing for want of
// something production should have given it.

#include <gtest/gtest.h>

#include "shims.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_core::ModelError;

// Adds nothing to the fixture; it gives these tests a suite name of their own while GitTest
// supplies the repository helpers.
class RequestBackend : public qov_test::GitTest {};

// Calls each operation once, one after another on the same repository, so an earlier call may
// change what a later one meets. Success is not required: many arguments are empty or do not fit
// the repository's state, and an ordinary error counts as an answer. Only the two kinds of refusal
// tested at the end are failures.
TEST_F(RequestBackend, EveryMergeSupportOperationIsBuilt) {
    // Takes the backend from the same request_grounds that handlers use instead of building one
    // here, which is the point of the test. It is held by value because the grounds are a
    // temporary that ends with this statement.
    const Git2Repository git = *qov_core::native::shims::request_grounds(qov_core::native::Carries::backend).git;
    const auto repo = repo_with_commit();
    // The same commit is passed for both sides of most merges below, so there is no difference
    // between them to merge.
    const std::string head = qov_test::rev_parse(repo, "HEAD");
    // Has the length of a SHA-1 object id but is not the commit main points to, so the delete call
    // that gets it is given an id that does not match the branch.
    const std::string missing(40, '0');
    const std::string backup = "refs/qov/merge/m1/root/head";
    // Built on the real head, so an operation that looks the prepared commit up can find it.
    const GitPreparedCommit commit{head, {"N", "n@x", 0, 0}, {"N", "n@x", 0, 0}};
    // The prepared outcome that goes with merging head into itself: nothing to do.
    const GitPreparedMerge up_to_date{GitPreparedMerge::UpToDate{}};
    // One fact is passed for all three index arguments below, so they cannot contradict each
    // other.
    const GitRootManagedIndexFact fact{GitRootManagedIndexFact::Absent{"qov.conf/qov.lock.yml"}};
    const GitRootPreservationStep step{GitRootPreservationStep::ResetRef{}};
    // Answers are gathered first and judged after the last call, so one bad operation does not
    // hide the others.
    std::vector<std::pair<std::string, std::optional<ModelError>>> answers;
    // Generic because the operations return different result types; it needs no more than a test
    // for success and error(). The error is wrapped in std::optional so that both arms of the
    // conditional have a common type, and it is copied because the result is a temporary.
    const auto record = [&](const std::string& name, const auto& result) {
        answers.emplace_back(name, result ? std::nullopt : std::optional(result.error()));
    };

    // The 46 rows of the operation table that the merge support serves, in table order.
    record("preservation_stashes", git.preservation_stashes(repo, "m1"));
    record("commit_matches_merge", git.commit_matches_merge(repo, head, head, head, "m"));
    record("commit_matches_prepared_merge", git.commit_matches_prepared_merge(repo, head, head, head, "m", commit));
    record("merge_upstream", git.merge_upstream(repo, "main", "HEAD"));
    record("merge_upstream_checked", git.merge_upstream_checked(repo, "main", head, head, "m", std::nullopt));
    record("prepare_merge_upstream_checked", git.prepare_merge_upstream_checked(repo, "main", head, head, std::nullopt));
    record("prepare_merge_upstream_mode_checked",
           git.prepare_merge_upstream_mode_checked(repo, "main", head, head, true, std::nullopt));
    record("validate_prepared_merge_upstream_state",
           git.validate_prepared_merge_upstream_state(repo, "main", head, head, up_to_date));
    record("execute_prepared_merge_upstream_checked",
           git.execute_prepared_merge_upstream_checked(repo, "main", head, head, "m", up_to_date));
    record("merge_analysis", git.merge_analysis(repo, "main", "HEAD"));
    record("merge_simulate", git.merge_simulate(repo, head, head));
    record("merge_state", git.merge_state(repo));
    record("validate_merge_recovery_state", git.validate_merge_recovery_state(repo, head, head, false));
    record("merge_conflict_snapshot", git.merge_conflict_snapshot(repo, head, head));
    record("validate_prepared_merge_resolution_state",
           git.validate_prepared_merge_resolution_state(repo, "main", head, head, commit));
    // No merge has been left in progress by a conflict, so an error about the state is a fair
    // answer here.
    record("abort_merge", git.abort_merge(repo, head, head));
    // Both ids are head, so whichever is the old target and whichever the new, the branch stays
    // where it is.
    record("set_branch_target_checked", git.set_branch_target_checked(repo, "main", head, head));
    record("delete_branch_target_checked", git.delete_branch_target_checked(repo, "main", missing));
    // The order matters to what the next two calls meet: once this ref exists, the checked create
    // finds it already there with the same target, and the checked delete has something to remove.
    record("create_backup_ref", git.create_backup_ref(repo, backup, head));
    record("create_backup_ref_checked", git.create_backup_ref_checked(repo, "main", head, backup, head));
    record("delete_backup_ref_checked", git.delete_backup_ref_checked(repo, backup, head));
    record("stash_for_merge_preservation", git.stash_for_merge_preservation(repo, "m1", true));
    record("stash_for_merge_preservation_checked",
           git.stash_for_merge_preservation_checked(repo, "m1", "main", head, std::string(64, '0'), true));
    record("preservation_image", git.preservation_image(repo, true));
    record("observe_direct_ref", git.observe_direct_ref(repo, "refs/heads/main"));
    record("checkout_matches_commit", git.checkout_matches_commit(repo, "main", head));
    record("checkout_matches_commit_except", git.checkout_matches_commit_except(repo, head, {}));
    record("checkout_matches_commit_with_overlay", git.checkout_matches_commit_with_overlay(repo, head, {}));
    record("root_preservation_image", git.root_preservation_image(repo, {}, {}));
    // An empty spec may well be turned down as invalid. That passes, as long as the code is not
    // UnsupportedOperation.
    record("validate_root_preservation_spec", git.validate_root_preservation_spec(repo, {}));
    record("root_managed_index_matches", git.root_managed_index_matches(repo, fact, fact, fact));
    record("rewrite_root_managed_index_checked", git.rewrite_root_managed_index_checked(repo, fact, fact, fact));
    record("prepare_root_preservation_stash", git.prepare_root_preservation_stash(repo, {}));
    record("observe_root_preservation_step", git.observe_root_preservation_step(repo, {}, step, {}));
    record("execute_root_preservation_step_checked", git.execute_root_preservation_step_checked(repo, {}, step, {}));
    record("index_matches_candidate_files", git.index_matches_candidate_files(repo, {}, {}));
    record("index_entries_match_candidate_files", git.index_entries_match_candidate_files(repo, {}, {}));
    record("commit_qov_paths_checked", git.commit_qov_paths_checked(repo, head, {}, "m"));
    record("commit_bootstrap_paths_checked", git.commit_bootstrap_paths_checked(repo, head, {}, "m"));
    record("verify_qov_paths_commit", git.verify_qov_paths_commit(repo, head, std::nullopt, {}, "m"));
    record("rollback_qov_paths_commit_checked",
           git.rollback_qov_paths_commit_checked(repo, "main", head, std::nullopt, {}, "m"));
    record("rebase_onto", git.rebase_onto(repo, "main", "HEAD"));
    // Like the abort above, this may find no merge to conclude, and the resulting error is
    // accepted.
    record("commit_merge_resolution", git.commit_merge_resolution(repo, "m"));
    record("commit_merge_resolution_checked",
           git.commit_merge_resolution_checked(repo, "main", head, head, "m", std::nullopt));
    record("prepare_merge_resolution_checked", git.prepare_merge_resolution_checked(repo, "main", head, head, std::nullopt));
    record("commit_prepared_merge_resolution_checked",
           git.commit_prepared_merge_resolution_checked(repo, "main", head, head, "m", commit));

    for (const auto& [name, error] : answers) {
        // A success needs no further check.
        if (!error) continue;
        // The two checks catch different things. The text finds a placeholder whatever code it
        // uses, and the code finds a refusal whatever its wording. An InvalidRequest that
        // complains about an argument passes both.
        EXPECT_EQ(error->message.find("not built yet"), std::string::npos) << name << ": " << error->message;
        EXPECT_NE(error->code, ErrorCode::UnsupportedOperation) << name << ": " << error->message;
    }
}

}  // namespace
