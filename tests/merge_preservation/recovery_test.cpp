// An interrupted preservation meeting a hand edit: a stash made by hand is refused without a second
// stash; an edit that makes the journalled step ambiguous sends the record to recovery with origin
// preserving, a further abort is refused while the edit stands, and once it is undone the abort
// resumes and finishes, with every owner's work preserved once.

#include "entry_support.hpp"

namespace merge_preservation_entry_test {
namespace {

class Recovery : public PreservationTest {
  protected:
    void SetUp() override {
        started({{"a", SourceShape::FastForward}, {"b", SourceShape::FastForward}, {"c", SourceShape::Conflict}});
        later_work("mem_a");
        later_work("mem_b");
    }
};

// The pending step of `id`'s owner of kind `Step`.
template <class Step>
std::function<bool(const Record&)> pending_of(const std::string& id) {
    return [id](const Record& record) {
        if (!record.pending_preservation) return false;
        const auto* step = std::get_if<Step>(&record.pending_preservation->value);
        return step != nullptr && std::get<Owner::Participant>(step->owner.value).member_id == id;
    };
}

TEST_F(Recovery, AStashMadeByHandBetweenTwoStepsIsRefusedAndNothingIsMadeTwice) {
    preserve_until(pending_of<Action::Stash>("mem_b"));
    const std::string message = "qov:stash_" + qov_test::merge_fixture::merge_id + ": merge preservation";
    // By hand, a stash with the merge's message that leaves the new file behind.
    qov_test::git_ok(repo("mem_b"), {"stash", "push", "-q", "-m", message});
    const std::string record_before = record_text();
    const auto refused = preserve();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(refused.error().member_id, "mem_b");
    EXPECT_EQ(record_text(), record_before);
    EXPECT_EQ(stash_list("mem_b"), "On main: " + message) << "no second stash";

    qov_test::git_ok(repo("mem_b"), {"stash", "pop", "-q"});
    const auto resumed = preserve();
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
    EXPECT_EQ(on_disk().state, OState::Aborted);
    EXPECT_EQ(stash_list("mem_b"), "On main: " + message);
}

TEST_F(Recovery, AnAmbiguousStepSendsTheRecordToRecoveryUntilTheEditIsUndone) {
    // Stopped with mem_b's reset journalled and not yet run; then its checkout is edited.
    preserve_until(pending_of<Action::ResetAttachedRef>("mem_b"));
    ASSERT_EQ(on_disk().state, OState::Preserving);
    qov_test::write_file(repo("mem_b") / "README", "edited by hand\n");

    const auto entered = preserve();
    ASSERT_TRUE(entered.has_value()) << entered.error().message;
    const Record recovering = on_disk();
    EXPECT_EQ(recovering.state, OState::RecoveryRequired);
    ASSERT_TRUE(recovering.recovery_context);
    EXPECT_EQ(recovering.recovery_context->origin_state, Origin::Preserving);
    EXPECT_TRUE(recovering.pending_preservation) << "the journalled step stays";

    const std::string record_before = record_text();
    for (const Q request : {Q::Preserve, Q::Abort}) {
        auto runtime = reverse();
        const auto refused = run_with(request, runtime);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::RecoveryEvidenceMismatch);
        EXPECT_EQ(refused.error().message, "live preservation state is neither the exact before nor after state");
        EXPECT_EQ(record_text(), record_before);
    }

    // The edit undone, the abort resumes where it stopped and finishes.
    qov_test::git_ok(repo("mem_b"), {"checkout", "--", "README"});
    const auto resumed = preserve();
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
    EXPECT_EQ(on_disk().state, OState::Aborted);
    const std::string message = "qov:stash_" + qov_test::merge_fixture::merge_id + ": merge preservation";
    for (const auto* id : {"mem_a", "mem_b"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(stash_list(id), "On main: " + message);
        EXPECT_EQ(head(id), ws().member(id).before);
        EXPECT_EQ(qov_test::git_ok(repo(id), {"status", "--porcelain"}), "");
    }
    EXPECT_EQ(head("mem_c"), ws().member("mem_c").before);
}

}  // namespace
}  // namespace merge_preservation_entry_test
