// The preservation executor on live workspaces: what it refuses before any Git call (another
// lease or durable state, another action kind, an action the journal does not hold), the phases
// with no physical step of their own and the root-only phases of a plain owner, a bundle write that
// writes the bundle and nothing else, and a backup whose owner moved after its intent, which fails
// in the checked Git step and is then refused by the next observation.

#include "entry_support.hpp"

namespace merge_preservation_entry_test {
namespace {

using Failed = a::ExecutionDiagnostic::Failed;
// Two different refusals share this text, a lease taken on another root and a record in the wrong
// state, so a test has to set them up separately; the message alone does not tell them apart.
const std::string outside = "preservation execution is outside its checked lease or durable state";

// The pending step of kind `Step` at `phase` (any phase for a backup ref).
template <class Step>
std::function<bool(const Record&)> pending_at(std::optional<std::uint8_t> phase = std::nullopt) {
    // The predicate answers false while nothing is pending or a step of another kind is, so
    // preserve_until can go on past those records. The phase travels as a plain number because
    // stash and reset phases are different enums.
    return [phase](const Record& record) {
        if (!record.pending_preservation) return false;
        const auto* step = std::get_if<Step>(&record.pending_preservation->value);
        if (step == nullptr) return false;
        // This has to be decided at compile time: the backup-ref step is kept away from the branch
        // that reads step->phase. A phase passed for a backup ref is therefore ignored.
        if constexpr (std::is_same_v<Step, Action::BackupRef>) {
            return true;
        } else {
            return !phase || static_cast<std::uint8_t>(step->phase) == *phase;
        }
    };
}

// What an owner's repository shows: its head, its refs, its stashes, its worktree.
struct Seen {
    std::string head, refs, stashes, status;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Lets a failed EXPECT_EQ on two Seen values print the four texts.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{" << s.head << " | " << s.refs << " | " << s.stashes << " | " << s.status << "}";
}

class Execute : public PreservationTest {
  protected:
    // Member mem_a fast-forwards and then gets later work, which leaves its head past the merge
    // result. The commit kept in later_ is the one its backup ref must name.
    void SetUp() override {
        started({{"a", SourceShape::FastForward}, {"b", SourceShape::Conflict}});
        later_ = later_work("mem_a");
    }
    Seen seen(const std::string& id) const {
        return {head(id), refs(id), stash_list(id), qov_test::git_ok(repo(id), {"status", "--porcelain"})};
    }
    // Record, action and lease are separate arguments so that a test can pair a record with an
    // action or a lease that does not belong to it.
    a::ExecutionDiagnostic execute(const StoredV1Record& at, const a::PhysicalActionKind& action,
                                   const store::V1MutationLease& held) const {
        return preservation::execute(services(), held, at, action);
    }
    static a::PhysicalActionKind as_action(const Action& action) {
        return a::PhysicalActionKind{a::PhysicalActionKind::Preservation{action}};
    }
    std::string later_;
};

TEST_F(Execute, RefusalsComeBeforeAnyGitCall) {
    preserve_until(pending_at<Action::BackupRef>());
    const auto at = stored();
    const Action journalled = *at.record.pending_preservation;
    const auto held = lease();
    // The second lease is a real one on a real repository. Its root is what differs, so the
    // refusal cannot come from a lease that failed to be taken.
    qov_test::TempDir elsewhere;
    qov_test::init_repo(elsewhere.path());
    const auto other = store::V1MutationLease::acquire_in(services(), elsewhere.path()).value();

    // The same journal, read as if the record had already turned to its rollback.
    StoredV1Record rolling_back = at;
    // Just the copy in memory turns to RollingBack. The record on disk keeps its state, which the
    // comparison with record_before relies on.
    rolling_back.record.state = OState::RollingBack;
    Action moved = journalled;
    // The action keeps its kind, owner and ref name and differs from the journal in its target
    // commit alone. A check of kind and owner would let it through.
    std::get<Action::BackupRef>(moved.value).target_commit = ws().member("mem_a").before;
    const a::PhysicalActionKind rollback{a::PhysicalActionKind::Rollback{
        Pending{Pending::Participant{"mem_a", RollbackKind::ResetIntegrated, PState::RolledBack}}}};

    struct Case {
        std::string name;
        const StoredV1Record* record;
        const store::V1MutationLease* lease;
        a::PhysicalActionKind action;
        std::string message;
    };
    // Each row breaks one condition and keeps the others valid, so the expected message names the
    // check that stopped it.
    const std::vector<Case> cases{
        {"another root's lease", &at, &other, as_action(journalled), outside},
        {"the journal's action on a rolling-back record", &rolling_back, &held, as_action(journalled), outside},
        {"a rollback action", &at, &held, rollback, "preservation executor received another action kind"},
        {"an action the journal does not hold", &at, &held, as_action(moved),
         "preservation executor action does not match the persisted journal"},
    };
    const Seen before = seen("mem_a");
    const std::string record_before = record_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both counters are emptied before each call, so the zero total below belongs to that one
        // refusal. It covers reads as well as writes, which is how the test shows that the refusal
        // precedes Git.
        counted_->calls.clear();
        git_->calls.clear();
        const auto diagnostic = execute(*c.record, c.action, *c.lease);
        const auto* failed = std::get_if<Failed>(&diagnostic.value);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->code, ErrorCode::MergePhaseUnsupported);
        EXPECT_EQ(failed->message, c.message);
        EXPECT_EQ(counted_->total() + git_->total(), 0);
    }
    EXPECT_EQ(seen("mem_a"), before);
    EXPECT_EQ(record_text(), record_before);

    // The journal's own action under the right lease makes the backup ref, and only that.
    const auto done = execute(at, as_action(journalled), held);
    ASSERT_TRUE(std::holds_alternative<a::ExecutionDiagnostic::Success>(done.value));
    EXPECT_EQ(counted_->calls["create_backup_ref_checked"], 1);
    EXPECT_EQ(qov_test::rev_parse(repo("mem_a"), std::get<Action::BackupRef>(journalled.value).name), later_);
    EXPECT_EQ(stash_list("mem_a"), "");
}

TEST_F(Execute, TheBundleStepWritesTheBundleAndNothingElse) {
    // Stopping at WriteBundle leaves the stash made and the bundle file absent; the two assertions
    // below check this, since otherwise the step might be finding earlier output.
    preserve_until(pending_at<Action::Stash>(static_cast<std::uint8_t>(StashPhase::WriteBundle)));
    const auto at = stored();
    const Seen before = seen("mem_a");
    ASSERT_NE(before.stashes, "") << "the stash is made before its bundle";
    ASSERT_FALSE(fs::exists(root() / bundle_path()));
    const std::string record_before = record_text();
    counted_->calls.clear();

    const auto done = execute(at, as_action(*at.record.pending_preservation), lease());
    ASSERT_TRUE(std::holds_alternative<a::ExecutionDiagnostic::Success>(done.value));
    const std::string bundle = qov_test::read_file(root() / bundle_path());
    EXPECT_NE(bundle.find("member_id: mem_a"), std::string::npos) << bundle;
    EXPECT_EQ(seen("mem_a"), before);
    EXPECT_EQ(record_text(), record_before);
    // Here the four changing calls are held to zero, not the overall total, so reading Git while
    // building the bundle is allowed. The names must be spelt as the counter spells them, because
    // a name that was never counted also compares equal to 0.
    for (const auto* effect : {"create_backup_ref_checked", "stash_for_merge_preservation_checked",
                               "set_branch_target_checked", "execute_root_preservation_step_checked"}) {
        EXPECT_EQ(counted_->calls[effect], 0) << effect;
    }
}

TEST_F(Execute, PhasesWithoutAPhysicalStepOfTheirOwnRunNothing) {
    // Checks a refusal by its message and by its lack of effects: the member looks the same and
    // none of the four changing calls ran.
    const auto refuses = [&](const StoredV1Record& at, const Action& action, const std::string& message) {
        SCOPED_TRACE(message);
        const Seen before = seen("mem_a");
        counted_->calls.clear();
        const auto diagnostic = execute(at, as_action(action), lease());
        const auto* failed = std::get_if<Failed>(&diagnostic.value);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->code, ErrorCode::MergePhaseUnsupported);
        EXPECT_EQ(failed->message, message);
        EXPECT_EQ(seen("mem_a"), before);
        for (const auto* effect : {"create_backup_ref_checked", "stash_for_merge_preservation_checked",
                                   "set_branch_target_checked", "execute_root_preservation_step_checked"}) {
            EXPECT_EQ(counted_->calls[effect], 0) << effect;
        }
    };
    // The same journal entry at another phase, as the executor would be handed it.
    const auto at_phase = [](StoredV1Record at, auto phase) {
        std::visit(
            [&](auto& step) {
                // The assignment compiles just for step kinds whose phase has the given enum type,
                // so a StashPhase alters a stash and leaves a reset as it was. The record was
                // taken by value and the caller's copy stays intact.
                if constexpr (requires { step.phase = phase; }) step.phase = phase;
            },
            at.record.pending_preservation->value);
        return at;
    };

    preserve_until(pending_at<Action::Stash>(static_cast<std::uint8_t>(StashPhase::Complete)));
    auto at = stored();
    refuses(at, *at.record.pending_preservation, "complete stash phase has no physical mutation");
    // A plain owner has no root phases: its stash knows none.
    const auto normalizing = at_phase(at, StashPhase::NormalizeLock);
    // The action is read from the edited record, so the two still agree. Editing the action alone
    // would end in the journal mismatch refusal before the phase was looked at.
    refuses(normalizing, *normalizing.record.pending_preservation, "non-root stash carries a root-only phase");

    // The same workspace is driven on from its finished stash to its reset, so these two halves
    // cannot be swapped.
    preserve_until(pending_at<Action::ResetAttachedRef>(static_cast<std::uint8_t>(ResetPhase::Complete)));
    at = stored();
    refuses(at, *at.record.pending_preservation, "complete reset phase has no physical mutation");
    const auto preparing = at_phase(at, ResetPhase::PrepareLock);
    refuses(preparing, *preparing.record.pending_preservation, "non-root reset carries a root-only phase");
}

TEST_F(Execute, ABackupWhoseOwnerMovedAfterItsIntentFailsAndIsThenRefused) {
    preserve_until(pending_at<Action::BackupRef>());
    // The record is loaded before the new commit, so its intent still names the old head while the
    // branch has moved on.
    const auto at = stored();
    const std::string moved = qov_test::commit_file(repo("mem_a"), "more.txt", "more\n", "more");

    const auto diagnostic = execute(at, as_action(*at.record.pending_preservation), lease());
    const auto* failed = std::get_if<Failed>(&diagnostic.value);
    ASSERT_NE(failed, nullptr);
    // No ref may be left behind by the failed step, and the new commit must still be the head.
    EXPECT_EQ(refs("mem_a"), "");
    EXPECT_EQ(head("mem_a"), moved);

    // The second refusal comes from a new observation of the workspace, not from the diagnostic
    // above: the journal still holds the backup intent, but the attached head no longer matches
    // it.
    const auto observed = observe(Q::Preserve, a::ObservationKind::of(K::PreservationCursor));
    ASSERT_FALSE(observed.has_value());
    EXPECT_EQ(observed.error().code, ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(bare(observed.error().message), "persisted backup-ref action no longer has its recorded attached HEAD");
    EXPECT_EQ(observed.error().member_id, "mem_a");
}

}  // namespace
}  // namespace merge_preservation_entry_test
