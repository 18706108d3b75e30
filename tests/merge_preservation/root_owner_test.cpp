// The workspace root as a preservation owner on a real workspace: its configuration-integrity
// marker and an earlier commit marker are committed, a root publication was stopped after its last
// write (marker, lock, boundary and staged index on disk, the merge not yet complete), and the root
// carries work of its own. An abort with preservation stashes the root's own work but neither the
// generated marker nor the lock, leaves every earlier marker and the integrity marker as the
// restore commit holds them, and the rollback then takes the root back to where the merge found it.

#include "entry_support.hpp"

namespace merge_preservation_entry_test {
namespace {

using Publication = a::PublicationPhysicalAction;

// The forward runtime, stopping its command at the first observation after it ran `last`.
class StopAfterAction final : public service::ExactObserver, public service::PhysicalExecutor {
  public:
    StopAfterAction(ForwardRuntime inner, Publication last) : inner_(std::move(inner)), last_(last) {}
    qov_core::Result<r::BoundExactObservation> observe(const StoredV1Record& stored,
                                                       const a::BoundObservationRequest& request) override {
        if (done_) return qov_core::fail(ErrorCode::InternalError, "stopped");
        return inner_.observe(stored, request);
    }
    a::ExecutionDiagnostic execute(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                   const a::PhysicalActionKind& action) override {
        auto diagnostic = inner_.execute(lease, stored, action);
        const auto* publication = std::get_if<a::PhysicalActionKind::Publication>(&action.value);
        if (publication != nullptr && publication->action == last_) done_ = true;
        return diagnostic;
    }

  private:
    ForwardRuntime inner_;
    Publication last_;
    bool done_ = false;
};

class RootOwner : public PreservationTest {
  protected:
    std::string show(const std::string& commit, const std::string& path) const {
        // Every file compared here ends in a line break, which the command's output loses.
        return qov_test::git_ok(root(), {"show", commit + ":" + path}) + "\n";
    }
    // The paths a root stash holds, tracked and untracked.
    std::string stashed_paths() const {
        return qov_test::git_ok(root(), {"stash", "show", "--include-untracked", "--name-only", "stash@{0}"});
    }
};

TEST_F(RootOwner, TheRootsOwnWorkIsStashedAndItsGeneratedFilesAreNot) {
    counting({{"ff", SourceShape::FastForward}}, /*root_files=*/true);
    const std::string earlier = "qov.conf/markers/earlier.yaml";
    ASSERT_TRUE(fs::exists(root() / integrity_marker));
    qov_test::write_file(root() / earlier, "an earlier commit marker\n");
    qov_test::git_ok(root(), {"add", earlier});
    qov_test::git_ok(root(), {"commit", "-q", "-m", "an earlier workspace commit"});
    const std::string baseline_head = qov_test::rev_parse(root(), "HEAD");
    Record record = ws().record();
    record.baseline.root_head = baseline_head;
    write(record);
    const std::string baseline_lock = *file(lock);
    const std::string baseline_integrity = *file(integrity_marker);

    // The publication stops once everything it writes is on disk, before it verifies and completes.
    StopAfterAction stop(runtime(), Publication::StageIndex);
    const auto stopped = run_with(Q::ResumeStart, stop);
    ASSERT_FALSE(stopped.has_value());
    ASSERT_EQ(stopped.error().message, "stopped");
    const Record published = on_disk();
    ASSERT_EQ(published.state, OState::Finalizing);
    const std::string composition = *published.publication->composition_commit;
    const std::string marker = *published.publication->candidate_marker_path;
    ASSERT_EQ(qov_test::rev_parse(root(), "HEAD"), composition);
    ASSERT_TRUE(file(marker));
    ASSERT_NE(*file(lock), baseline_lock);

    // The root's own work after the publication stopped.
    qov_test::write_file(root() / "AGENTS.md", *file("AGENTS.md") + "a line of the root's own\n");
    qov_test::write_file(root() / "root-notes.txt", "the root's own notes\n");

    // Preservation of every owner, up to the hand-over to the rollback.
    StopWhen<ReverseRuntime> preserved(reverse(), [](const StoredV1Record& at, const a::BoundObservationRequest&) {
        return at.record.state == OState::RollingBack;
    });
    const auto handed_over = run_with(Q::Preserve, preserved);
    ASSERT_FALSE(handed_over.has_value());
    ASSERT_EQ(handed_over.error().message, "stopped");
    const Record preserving = on_disk();
    ASSERT_EQ(preserving.publication->root_preservation.size(), 1u);
    const auto& row = preserving.publication->root_preservation.front();
    EXPECT_TRUE(row.stash_id);
    EXPECT_EQ(row.reset_commit, composition);
    EXPECT_EQ(qov_test::git_ok(root(), {"stash", "list", "--format=%gs"}),
              "On main: qov:stash_" + qov_test::merge_fixture::merge_id + ": merge preservation");
    EXPECT_EQ(stashed_paths(), "AGENTS.md\nroot-notes.txt");
    EXPECT_EQ(qov_test::rev_parse(root(), "HEAD"), composition);
    EXPECT_EQ(*file(earlier), show(composition, earlier));
    EXPECT_EQ(*file(integrity_marker), show(composition, integrity_marker));

    // The rollback then undoes the publication: the root is where the merge found it.
    const auto ran = preserve();
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(on_disk().state, OState::Aborted);
    EXPECT_EQ(qov_test::rev_parse(root(), "HEAD"), baseline_head);
    EXPECT_EQ(file(lock), baseline_lock);
    EXPECT_FALSE(file(marker));
    EXPECT_EQ(file(integrity_marker), baseline_integrity);
    EXPECT_EQ(*file(earlier), "an earlier commit marker\n");
    EXPECT_FALSE(file("root-notes.txt"));
    EXPECT_EQ(stashed_paths(), "AGENTS.md\nroot-notes.txt");
    EXPECT_EQ(head("mem_ff"), ws().member("mem_ff").before);
}

}  // namespace
}  // namespace merge_preservation_entry_test
