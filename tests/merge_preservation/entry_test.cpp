// The preservation lane's observer and entry on live workspaces: which drift rows let an abort
// begin to preserve, a stash bundle already on disk, every selected target outside the owner set
// judged by its state, a participant action pending when preservation is asked for, and the
// observations and recovery origins the lane refuses. Every refusal leaves record and repositories
// as they were.

#include "entry_support.hpp"
#include "support/way_out.hpp"

#include <fmt/format.h>

namespace merge_preservation_entry_test {
namespace {

using Drift = merge::model::common::OperationDrift;
using DriftKind = merge::model::common::OperationDriftKind;

// The tests here work on copies of merged_, the record as the started merge left it on disk, or on
// the workspace around it. merged_ itself is left unaltered, so writing it again brings the record
// back to the starting point.
class Entry : public PreservationTest {
  protected:
    // mem_a fast-forwarded with work after the merge, mem_b stopped in its conflict.
    void SetUp() override {
        // The merge has to stop before the later work is done: started() takes merged_ from disk
        // first, so the record knows mem_a's fast-forwarded commit but not the one added on top of
        // it. That gap is what preservation has to keep.
        started({{"a", SourceShape::FastForward}, {"b", SourceShape::Conflict}});
        later_ = later_work("mem_a");
    }
    // The commit later_work() put on mem_a after the merge, which the backup ref must name once a
    // preserving abort has run.
    std::string later_;
};

TEST_F(Entry, OnlyDriftTheRollbackCanUndoLetsPreservationBegin) {
    struct Case {
        DriftKind kind;
        bool enters;
    };
    // The two root candidate kinds enter, while the baseline kinds and an unreadable record
    // refuse. A drift kind added later needs a row here, since the loop covers just what is
    // listed.
    const std::vector<Case> cases{
        {DriftKind::RootCandidateStateChanged, true},
        {DriftKind::RootCandidateMetadataInvalid, true},
        {DriftKind::BaselineLockChanged, false},
        {DriftKind::BaselineManifestChanged, false},
        {DriftKind::RecordUnreadable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(qov_core::yaml::enum_word(c.kind).value_or("?")));
        // Each round starts from a fresh copy, so the record holds exactly one drift and the
        // outcome can be put down to that kind. Drifts left over from an earlier round could
        // refuse an entry that should pass.
        Record drifted = merged_;
        drifted.operation_drift = {Drift{c.kind, "seen by status"}};
        write(drifted);
        // Read back after the write, so that the comparison at the end of the round covers the
        // observation alone.
        const std::string before = record_text();
        const auto observed = observe_entry();
        if (c.enters) {
            ASSERT_TRUE(observed.has_value()) << observed.error().message;
            // completed_as gives null both when the fact is no completed observation and when it
            // holds another arm, so a wrong kind of answer fails here and is not dereferenced. The
            // pointer reaches into observed, which must outlive it.
            const auto* entry = completed_as<a::PreparedPreservationEntry>(*observed);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->entry().value().authority.kind, a::ReverseEntryKind::Preservation);
        } else {
            ASSERT_FALSE(observed.has_value());
            EXPECT_EQ(observed.error().code, ErrorCode::MergeDrift);
            EXPECT_EQ(observed.error().message, "operation drift prevents coordinated preservation entry");
            // Drift belongs to the operation as a whole, so the refusal names no member.
            EXPECT_FALSE(observed.error().member_id);
        }
        EXPECT_EQ(record_text(), before);
    }
    // Checked after the loop, this covers the accepted rounds as well: a prepared entry is still
    // only an observation, and mem_a's work gets its ref and stash when the abort runs.
    EXPECT_EQ(refs("mem_a"), "");
    EXPECT_EQ(stash_list("mem_a"), "");
}

TEST_F(Entry, AStashBundleAlreadyOnDiskBlocksTheEntryWhateverItHolds) {
    write(merged_);
    // bundle_path() is built from the merge id, so this is the very file the preserving abort
    // below has to write. One schema line is enough to block: the file's presence decides, not
    // what it records.
    qov_test::write_file(root() / bundle_path(), "schema: qov.stash-bundle/v0\n");
    const auto observed = observe_entry();
    ASSERT_FALSE(observed.has_value());
    EXPECT_EQ(observed.error().code, ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(bare(observed.error().message), "preservation bundle path is not an exact empty entry prefix");
    // The bundle is one file for the whole merge, yet the refusal carries a member: mem_a, the
    // single owner in this workspace.
    EXPECT_EQ(observed.error().member_id, "mem_a");
    EXPECT_EQ(observed.error().member_path, "a");
    EXPECT_EQ(qov_test::read_file(root() / bundle_path()), "schema: qov.stash-bundle/v0\n");

    // Without it the same workspace enters, and a whole preserving abort then runs to the end.
    fs::remove(root() / bundle_path());
    // The path is looked at afresh on each observation, so removing the file is enough to enter.
    // Observing leaves the record as it was, and preserve() can start from the same one.
    ASSERT_TRUE(observe_entry().has_value());
    const auto ran = preserve();
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(on_disk().state, OState::Aborted);
    // mem_a's work ends in two places: the ref holds the later commit, the stash holds the edited
    // README and the new notes.txt. With both kept, its head can go back past the later commit and
    // the fast-forward to where it stood before the merge.
    EXPECT_EQ(qov_test::rev_parse(repo("mem_a"), "refs/qov/merge/" + qov_test::merge_fixture::merge_id + "/mem_a/head"),
              later_);
    EXPECT_EQ(stash_list("mem_a"), "On main: qov:stash_" + qov_test::merge_fixture::merge_id + ": merge preservation");
    EXPECT_TRUE(fs::exists(root() / bundle_path()));
    EXPECT_EQ(head("mem_a"), ws().member("mem_a").before);
    EXPECT_EQ(head("mem_b"), ws().member("mem_b").before);
}

TEST_F(Entry, EachSelectedTargetOutsideTheOwnerSetIsJudgedByItsState) {
    // Planned from the unchanged record, the set has one owner, mem_a. mem_b is conflicted and
    // stays outside, which is why the cases below can change its state and see it judged. The
    // spans in the cases borrow from this result, so it must live until the loop ends.
    const auto owners = merge::preserve::plan::v1_preservation_owners(*services().fs, *services().git, root(), merged_);
    ASSERT_TRUE(owners.has_value()) << owners.error().message;
    ASSERT_EQ(owners->size(), 1u);
    const std::span<const merge::preserve::plan::V1PreservationOwnerPlan> none;

    struct Case {
        std::string name;
        std::function<void(Record&)> change;
        std::span<const merge::preserve::plan::V1PreservationOwnerPlan> owners;
        ErrorCode code;
        std::string message;  // empty: passes
        std::optional<std::string> member;
    };
    // With `none`, mem_a falls outside the set and its success is itself the refusal; with the
    // real owners it passes and mem_b or mem_x is judged. For mem_x the message carries the id and
    // member_id stays empty, as the record has no such participant.
    const std::vector<Case> cases{
        {"the owners and an exact conflict", [](Record&) {}, *owners, ErrorCode::Ok, "", {}},
        {"a fast-forwarded member the owner set lacks", [](Record&) {}, none, ErrorCode::PreservationEvidenceMismatch,
         "successful participant is missing from the preservation owner set", "mem_a"},
        {"a merged member the owner set lacks",
         [](Record& r) { r.participants.at("mem_a").state = PState::Merged; }, none,
         ErrorCode::PreservationEvidenceMismatch, "successful participant is missing from the preservation owner set",
         "mem_a"},
        {"a rolled-back member",
         [](Record& r) { r.participants.at("mem_b").state = PState::RolledBack; }, *owners,
         ErrorCode::PreservationEvidenceMismatch, "rollback-terminal participant cannot enter preservation", "mem_b"},
        {"an aborted member", [](Record& r) { r.participants.at("mem_b").state = PState::Aborted; }, *owners,
         ErrorCode::PreservationEvidenceMismatch, "rollback-terminal participant cannot enter preservation", "mem_b"},
        {"a selected target the record lacks", [](Record& r) { r.selected_targets.push_back("mem_x"); }, *owners,
         ErrorCode::PreservationEvidenceMismatch, "selected preservation participant 'mem_x' is missing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Record record = merged_;
        // The change is made in memory and never written, and mem_b's repository still holds its
        // conflict. A refusal of a rolled-back or aborted mem_b therefore comes from the state in
        // its row, not from what the repository shows.
        c.change(record);
        const auto checked = preservation::preflight_non_preservation_participants(services(), root(), record, c.owners);
        if (c.message.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message;
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().code, c.code);
        EXPECT_EQ(bare(checked.error().message), c.message);
        EXPECT_EQ(checked.error().member_id, c.member);
    }

    // A conflict given up and replaced by other work is neither before nor after its rollback.
    qov_test::git_ok(repo("mem_b"), {"merge", "--abort"});
    // After the merge is given up, mem_b would stand at its commit from before, just as a finished
    // rollback leaves it. The extra commit moves it off that form too.
    qov_test::commit_file(repo("mem_b"), "other.txt", "other\n", "other work");
    write(merged_);
    const auto observed = observe_entry();
    ASSERT_FALSE(observed.has_value());
    EXPECT_EQ(observed.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(qov_test::without_way_out(bare(observed.error().message)),
              "conflicted participant has no exact preservable rollback form");
    EXPECT_EQ(observed.error().member_id, "mem_b");
    EXPECT_EQ(observed.error().member_path, "b");
}

TEST_F(Entry, TheLaneRefusesWhatIsNotItsOwnBeforeLookingAtAnyRepository) {
    // Paired with merged_, which has no recovery context, this separates the two recovery
    // refusals: one for a missing origin, one for an origin that is present but belongs to the
    // forward lane.
    Record recovering = merged_;
    recovering.state = OState::RecoveryRequired;
    recovering.recovery_context = journal::RecoveryContextV1{Origin::AwaitingResolution};
    struct Case {
        std::string name;
        const Record* record;
        Q request;
        a::ObservationKind kind;
        ErrorCode code;
        std::string message;
    };
    // The second case names mem_b, a real participant, so it is the plain abort that gets it
    // refused and not an unknown member.
    const std::vector<Case> cases{
        {"an entry under a plain abort", &merged_, Q::Abort, a::ObservationKind::of(K::PreservationEntry),
         ErrorCode::PreservationEvidenceMismatch, "preservation lane received another observation"},
        {"a participant action under a plain abort", &merged_, Q::Abort, a::ObservationKind::participant_action("mem_b"),
         ErrorCode::PreservationEvidenceMismatch, "preservation lane received another observation"},
        {"a rollback cursor", &merged_, Q::Preserve, a::ObservationKind::of(K::RollbackCursor),
         ErrorCode::PreservationEvidenceMismatch, "preservation lane received another observation"},
        {"a recovery without its origin", &merged_, Q::Preserve, a::ObservationKind::of(K::Recovery),
         ErrorCode::RecoveryEvidenceMismatch, "preserving recovery has no retained origin context"},
        {"a recovery from a forward origin", &recovering, Q::Preserve, a::ObservationKind::of(K::Recovery),
         ErrorCode::RecoveryEvidenceMismatch, "preservation verifier received a different recovery origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(*c.record);
        const std::string before = record_text();
        // Starting the merge in SetUp already went through these backends, so both counters are
        // emptied right before the observation. Without that the zero below would fail on calls
        // the lane never made.
        counted_->calls.clear();
        git_->calls.clear();
        const auto observed = observe(c.request, c.kind);
        ASSERT_FALSE(observed.has_value());
        EXPECT_EQ(observed.error().code, c.code);
        EXPECT_EQ(observed.error().message, c.message);
        EXPECT_FALSE(observed.error().member_id);
        // A refusal with the right code and message still fails here if it came after a single
        // counted call, such as reading a head.
        EXPECT_EQ(counted_->total() + git_->total(), 0);
        EXPECT_EQ(record_text(), before);
    }
}

// The entry captures every owner's image. Through the native backend they are captured side by
// side, through a counting one one after another; either way the first refusal in the owners'
// order is the one given, an owner's bundle before the next owner's image.
class EntryOfSeveralOwners : public PreservationTest {
  protected:
    void SetUp() override {
        started({{"a", SourceShape::FastForward}, {"b", SourceShape::FastForward}, {"c", SourceShape::FastForward},
                 {"d", SourceShape::Conflict}});
        // mem_d gets no work, as its checkout is taken up by the conflict. The other three each
        // have a commit, an edit and a new file, so there are several images to capture and an
        // order among them to keep.
        for (const char* id : {"mem_a", "mem_b", "mem_c"}) later_work(id);
        write(merged_);
    }
};

TEST_F(EntryOfSeveralOwners, TheFirstRefusalInTheOwnersOrderIsGivenWhereverTheImagesAreCaptured) {
    const std::string unpreservable =
        "assume-valid, skip-worktree, intent-to-add, or unknown index flags are not preservable";
    const std::string bundle = "preservation bundle path is not an exact empty entry prefix";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;  // empty: enters
        std::optional<std::string> member;
    };
    // The cases build on each other and nothing is undone between them, so their order matters. In
    // the third, mem_b and mem_c are still unpreservable, yet mem_a's bundle refusal wins because
    // mem_a comes first.
    const std::vector<Case> cases{
        {"every owner preservable", [] {}, "", {}},
        {"the last two owners unpreservable",
         [&] {
             // mem_c is marked before mem_b, so an answer of mem_b shows that the owners' order
             // decides and not the order in which the flags were set.
             qov_test::git_ok(repo("mem_c"), {"update-index", "--skip-worktree", "README"});
             qov_test::git_ok(repo("mem_b"), {"update-index", "--skip-worktree", "README"});
         },
         unpreservable, "mem_b"},
        {"and a bundle on disk, which the first owner meets first",
         [&] { qov_test::write_file(root() / bundle_path(), "schema: qov.stash-bundle/v0\n"); }, bundle, "mem_a"},
    };
    // Kept to compare against and to put back after the loop. Within this test the name hides the
    // fixture's counting() method.
    const auto counting = services_.git;
    const auto native = std::make_shared<git::Git2Repository>(git::Git2Repository::make());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Both backends see the same arranged workspace, which works because observing changes
        // nothing. An accepted case goes on to the next backend, not to the next case.
        for (const auto& backend : {std::shared_ptr<const git::GitRepository>(native), counting}) {
            services_.git = backend;
            SCOPED_TRACE(backend == counting ? "one after another" : "side by side");
            const std::string before = record_text();
            const auto observed = observe_entry();
            if (c.message.empty()) {
                ASSERT_TRUE(observed.has_value()) << observed.error().message;
                continue;
            }
            ASSERT_FALSE(observed.has_value());
            EXPECT_EQ(observed.error().code, ErrorCode::PreservationEvidenceMismatch);
            EXPECT_EQ(bare(observed.error().message), c.message);
            EXPECT_EQ(observed.error().member_id, c.member);
            EXPECT_EQ(record_text(), before);
        }
    }
    services_.git = counting;
    for (const char* id : {"mem_a", "mem_b", "mem_c"}) EXPECT_EQ(stash_list(id), "");
}

// A participant action pending when preservation is asked for: the dispatcher asks the lane about
// that action first.
class PendingParticipant : public PreservationTest {
  protected:
    // No merge is run here: the record is put together by hand, and counting() just prepares the
    // workspace. Each test writes its own variant of record_, since nothing is on disk from this
    // fixture's record yet.
    void SetUp() override {
        counting({{"a", SourceShape::FastForward}, {"b", SourceShape::FastForward}, {"c", SourceShape::UpToDate}});
        Record record = ws().record();
        // mem_a is integrated, mem_b's fast-forward frozen and not yet run.
        auto& a_row = record.participants.at("mem_a");
        a_row.state = PState::FastForwarded;
        // This moves mem_a's repository as well as giving the commit, so the row and the
        // repository agree. mem_b gets only the pending action, and its repository stays where it
        // was.
        a_row.resulting_commit = ws().fast_forward("mem_a");
        auto& b_row = record.participants.at("mem_b");
        b_row.pending_action = pending(b_row, merge::model::v1::PreparedIntegration::FastForward{});
        record_ = record;
    }
    qov_core::Result<r::BoundExactObservation> observe_action() const {
        return observe(Q::Preserve, a::ObservationKind::participant_action("mem_b"));
    }
    Record record_;
};

TEST_F(PendingParticipant, AnActionNotStartedIsAbandonedInTheEntry) {
    write(record_);
    const auto observed = observe_action();
    ASSERT_TRUE(observed.has_value()) << observed.error().message;
    // This fact is an arm of its own and not a completed observation, so completed_as would give
    // null. It carries both halves at once: that mem_b's action has not started, and the prepared
    // entry that lets it be dropped.
    const auto* entry = std::get_if<r::ExactObservationFact::Entry>(&observed->fact().value);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->not_started.payload(), "mem_b");
    ASSERT_TRUE(std::holds_alternative<a::PreparedPreservationEntry>(entry->entry));
    EXPECT_EQ(head("mem_b"), ws().member("mem_b").before);
}

TEST_F(PendingParticipant, ASettledActionJoinsTheEntryOnlyWhenTheMergeIsHalted) {
    // Done once, before the loop: the repository now shows the action's result while the record
    // still has it pending. Both rounds see the same repository, so the difference between them
    // comes from the record.
    ws().fast_forward("mem_b");
    for (const auto state : {OState::Halted, OState::Executing}) {
        SCOPED_TRACE(std::string(qov_core::yaml::enum_word(state).value_or("?")));
        // The copy keeps the halted round's rows for mem_b and mem_c out of the executing round.
        Record record = record_;
        record.state = state;
        if (state == OState::Halted) {
            // A halted merge retries the participant that failed; every other one has settled.
            auto& failed = record.participants.at("mem_b");
            failed.state = PState::Failed;
            failed.error = merge::model::common::MergeRecordError{ErrorCode::GitCommandFailed, "could not run", {}};
            auto& settled = record.participants.at("mem_c");
            settled.state = PState::UpToDate;
            settled.resulting_commit = settled.before_commit;
        }
        write(record);
        const auto observed = observe_action();
        ASSERT_TRUE(observed.has_value()) << observed.error().message;
        const auto* participant = completed_as<r::ParticipantFact>(*observed);
        ASSERT_NE(participant, nullptr);
        if (state == OState::Halted) {
            const auto* joined = std::get_if<r::ParticipantFact::OutcomeWithPreservation>(&participant->value);
            ASSERT_NE(joined, nullptr);
            EXPECT_EQ(joined->outcome.payload().member_id, "mem_b");
            // The record says mem_b failed, but its repository stands at the fast-forwarded
            // commit, and the outcome follows the repository.
            EXPECT_EQ(joined->outcome.payload().row.state, PState::FastForwarded);
        } else {
            // Recorded first, as any outcome; the entry comes on the next observation.
            const auto* outcome = std::get_if<r::ParticipantFact::Outcome>(&participant->value);
            ASSERT_NE(outcome, nullptr);
            EXPECT_EQ(outcome->outcome.payload().member_id, "mem_b");
        }
    }
}

}  // namespace
}  // namespace merge_preservation_entry_test
