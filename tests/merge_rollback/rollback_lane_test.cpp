// The rollback lane on live workspaces, step by step: the completed prefix and its live
// classification, the observer's answer at each place of the rollback order, the entry assembled
// from the hand-off and the preflight, the checks the executor makes before it touches anything,
// the verification of a rolling-back recovery, and steps whose effect was made but never
// journalled, which are recorded as done and never performed twice.

#include "lane_support.hpp"

#include <gmock/gmock.h>

#include "git/checkout_witness.hpp"
#include "git/spare_threads.hpp"
#include "support/crash_driver.hpp"
#include "operation/operation_services.hpp"
#include "operation/par_map.hpp"
#include "support/faulty_file_system.hpp"
#include "workspace_ops/merge/rollback/evidence.hpp"
#include "workspace_ops/merge/rollback/participant.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/handoff.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_entry.hpp"
#include "workspace_ops/merge/v1_lifecycle/reverse/rollback_execute.hpp"
#include "yaml/emit.hpp"

namespace merge_rollback_lane_test {
namespace {

namespace steps = merge::rollback;
namespace entry = merge::v1_lifecycle::transition::reverse_entry;
namespace handoff = o::finalization::handoff;
using Failed = a::ExecutionDiagnostic::Failed;
using Origin = journal::RecoveryOriginStateV1;

const std::string drifted = "live rollback aggregate prefix has drifted";

Pending participant_entry(const std::string& id, RollbackKind kind) {
    return Pending{Pending::Participant{
        id, kind, kind == RollbackKind::AbortConflict ? PState::Aborted : PState::RolledBack}};
}
Pending evidence_entry(EvidenceStep step) { return Pending{Pending::PublicationEvidence{step}}; }

bool all_terminal(const Record& record) {
    return std::ranges::all_of(record.selected_targets, [&](const std::string& id) {
        const auto state = record.participants.at(id).state;
        return state == PState::Aborted || state == PState::RolledBack;
    });
}

class RollbackLane : public LaneTest {
  protected:
    // Members a, b and c started over the native backend and rolled back up to a: b and c are
    // completed. The record as it stands then.
    auto native_prefix_past_mem_a() {
        started(/*three=*/true);
        services_ = qov_core::operation::OperationServices::native();
        abort_until_pending(participant_entry("mem_a", RollbackKind::ResetIntegrated));
        return stored();
    }

    // The classification of `at` between steps, where the completed members' witnesses may prove them.
    auto classify_witnessed(const auto& at) {
        return lane::classify_rollback_aggregate(services(), at, lane::position(at.record),
                                                 qov_core::git::CheckoutProof::Witnessed);
    }

    std::size_t native_full_comparisons() {
        return qov_core::git::finished_checkout_full_comparisons(services().git, *services().fs);
    }

    // The completed member c: its repository, its branch, the commit it stands at, and another
    // commit of the same tree.
    struct CompletedMember {
        std::filesystem::path member;
        std::string branch;
        std::string head;
        std::string other;
    };
    CompletedMember completed_mem_c() {
        const auto member = repo("mem_c");
        return {member, qov_test::git_ok(member, {"symbolic-ref", "--short", "HEAD"}), qov_test::rev_parse(member, "HEAD"),
                qov_test::git_ok(member, {"commit-tree", "HEAD^{tree}", "-m", "elsewhere"})};
    }

    // Members a (fast-forwarded), b (conflicted) and, with `three`, c (fast-forwarded), and with
    // `with_root` the root, started.
    void started(bool three, bool with_root = false) {
        std::vector<std::pair<std::string, SourceShape>> members{{"a", SourceShape::FastForward},
                                                                 {"b", SourceShape::Conflict}};
        if (three) members.emplace_back("c", SourceShape::FastForward);
        workspace(members);
        write(ws().record({}, with_root));
        const auto ran = run(Q::ResumeStart);
        ASSERT_TRUE(ran.has_value()) << ran.error().message;
        ASSERT_EQ(on_disk().state, OState::AwaitingResolution);
    }
    // One fast-forwarded member and the root, the whole result published on the root.
    void published() {
        workspace({{"ff", SourceShape::FastForward}});
        write(ws().record({}, /*with_root=*/true));
        publish_fully();
    }
    a::ExecutionDiagnostic execute(const StoredV1Record& at, const a::PhysicalActionKind& action) const {
        return lane::execute(services(), lease(), at, action);
    }
};

// ------------------------------------------------------------------ the completed prefix

// A long completed prefix is checked side by side, yet read in prefix order: of a drifted member
// and a member whose repository cannot be read, the one nearer the end of the selection decides,
// whichever threads read them.
TEST_F(RollbackLane, ALongCompletedPrefixAnswersForItsFirstDifferingMemberInOrder) {
    std::vector<std::pair<std::string, SourceShape>> members;
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) members.emplace_back(name, SourceShape::FastForward);
    // The last one's conflict holds the merge open.
    members.emplace_back("j", SourceShape::Conflict);
    workspace(members);
    write(ws().record());
    const auto ran = run(Q::ResumeStart);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    ASSERT_EQ(on_disk().state, OState::AwaitingResolution);
    abort_until_pending(participant_entry("mem_a", RollbackKind::ResetIntegrated));
    const auto at = stored();
    const Position pending = lane::position(at.record);
    const std::vector<std::string> prefix{"mem_j", "mem_i", "mem_h", "mem_g", "mem_f",
                                          "mem_e", "mem_d", "mem_c", "mem_b"};
    const auto intact = lane::classify_rollback_aggregate(services(), at, pending);
    ASSERT_TRUE(intact && *intact);
    EXPECT_EQ((*intact)->completed_participants, prefix);

    // Moves a member's branch by hand, or hides its Git directory; both undone by the returned step.
    const auto drift = [&](const std::string& id) {
        qov_test::git_ok(repo(id), {"commit", "--allow-empty", "-q", "-m", "by hand"});
        return std::function<void()>([this, id] { qov_test::git_ok(repo(id), {"reset", "-q", "--hard", "HEAD~1"}); });
    };
    const auto unreadable = [&](const std::string& id) {
        std::filesystem::rename(repo(id) / ".git", repo(id) / "hidden.git");
        return std::function<void()>([this, id] { std::filesystem::rename(repo(id) / "hidden.git", repo(id) / ".git"); });
    };
    struct Case {
        std::string name;
        std::function<std::function<void()>()> earlier;  // nearer the prefix's start
        std::function<std::function<void()>()> later;
        bool drifts;  // a mismatch; else the unreadable member's error
    };
    const std::vector<Case> cases{
        {"drift first", [&] { return drift("mem_i"); }, [&] { return unreadable("mem_c"); }, true},
        {"unreadable first", [&] { return unreadable("mem_i"); }, [&] { return drift("mem_c"); }, false},
        {"drift last", [&] { return drift("mem_b"); }, [] { return std::function<void()>([] {}); }, true},
    };
    // The test's backend is asked in order; the native one side by side, on threads of its own
    // or on the threads a command keeps, which take the members one by one.
    qov_core::operation::KeptThreads kept;
    const auto native = qov_core::operation::OperationServices::native();
    struct Road {
        const char* name;
        const qov_core::operation::OperationServices* services;
        qov_core::operation::KeptThreads* threads;
    };
    for (const Road& road : {Road{"in order", &services(), nullptr}, Road{"threads of its own", &native, nullptr},
                             Road{"kept threads", &native, &kept}}) {
        SCOPED_TRACE(road.name);
        const qov_core::operation::KeptThreads::Use use(road.threads);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto undo_earlier = c.earlier();
            const auto undo_later = c.later();
            const auto classified = lane::classify_rollback_aggregate(*road.services, at, pending);
            if (c.drifts) {
                ASSERT_TRUE(classified) << classified.error().message;
                EXPECT_FALSE(*classified);
            } else {
                EXPECT_FALSE(classified);
            }
            undo_later();
            undo_earlier();
        }
    }
    if (qov_core::git::usable_cores() > 1) {
        EXPECT_GT(kept.started(), 0u) << "the members were read on the kept threads";
    }
    const auto again = lane::classify_rollback_aggregate(services(), at, pending);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->projection_sha256, (*intact)->projection_sha256);
}

// Between the steps of a rollback the completed members may be proved by what this invocation
// saw of them before; every change the full comparison would see still makes it run and drift.
TEST_F(RollbackLane, BetweenStepsTheWitnessedPrefixStillSeesEveryChange) {
    started(/*three=*/true);
    abort_until_pending(participant_entry("mem_a", RollbackKind::ResetIntegrated));
    const auto at = stored();
    const Position pending = lane::position(at.record);
    const auto witnessed = [&] {
        return lane::classify_rollback_aggregate(services(), at, pending, qov_core::git::CheckoutProof::Witnessed);
    };
    const auto intact = witnessed();
    ASSERT_TRUE(intact && *intact) << (intact ? "drifted" : intact.error().message);
    EXPECT_EQ((*intact)->completed_participants, (std::vector<std::string>{"mem_c", "mem_b"}));

    const auto member = repo("mem_c");
    const std::string listed = qov_test::git_ok(member, {"ls-files"});
    const std::string file = listed.substr(0, listed.find('\n'));
    const std::string content = qov_test::read_file(member / file);
    struct Case {
        std::string name;
        std::function<void()> change;
        std::function<void()> undo;
    };
    const std::vector<Case> cases{
        {"a file edited by hand with the same size in the same second",
         [&] {
             std::string same_size = content;
             same_size[0] = same_size[0] == 'x' ? 'y' : 'x';
             qov_test::write_file(member / file, same_size);
         },
         [&] { qov_test::write_file(member / file, content); }},
        {"the index rewritten", [&] { qov_test::git_ok(member, {"rm", "-q", "--cached", file}); },
         [&] { qov_test::git_ok(member, {"reset", "-q"}); }},
        {"the branch moved", [&] { qov_test::git_ok(member, {"commit", "--allow-empty", "-q", "-m", "by hand"}); },
         [&] { qov_test::git_ok(member, {"reset", "-q", "--hard", "HEAD~1"}); }},
        {"an untracked file", [&] { qov_test::write_file(member / "new.txt", "new\n"); },
         [&] { std::filesystem::remove(member / "new.txt"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const auto classified = witnessed();
        ASSERT_TRUE(classified) << classified.error().message;
        EXPECT_FALSE(*classified);
        c.undo();
        const auto again = witnessed();
        ASSERT_TRUE(again && *again);
        EXPECT_EQ((*again)->projection_sha256, (*intact)->projection_sha256);
    }
}

// Over the native backend a completed member's witness reads HEAD and its branch afresh at every
// step, as the two files Git writes or, in any other form, through the library: a branch packed
// where it stood is still proved without comparing, and one moved in the packed references only,
// or HEAD moved to another branch at the same commit, is compared in full and drifts. Every other
// fact it reads, changed by hand between two classifications, makes the next one compare in full
// too, and the prefix drifts, refused in the lane's words, wherever that comparison no longer
// matches; changed back, the prefix holds again.
TEST_F(RollbackLane, TheWitnessedPrefixReadsTheBranchInWhateverFormItIsKept) {
    const auto at = native_prefix_past_mem_a();
    const auto witnessed = [&] { return classify_witnessed(at); };
    const auto full = [&] { return native_full_comparisons(); };
    const auto intact = witnessed();
    ASSERT_TRUE(intact && *intact) << (intact ? "drifted" : intact.error().message);
    ASSERT_THAT((*intact)->completed_participants, ::testing::Contains(std::string("mem_c")));
    const CompletedMember c_member = completed_mem_c();
    const auto& [member, branch, head, other] = c_member;
    const std::string listed = qov_test::git_ok(member, {"ls-files"});
    const std::string file = listed.substr(0, listed.find('\n'));
    const std::string content = qov_test::read_file(member / file);
    const auto user_attributes = qov_test::test_home() / ".config/attributes";
    const auto pack_at = [&](const std::string& commit) {
        qov_test::git_ok(member, {"pack-refs", "--all"});
        std::string packed = qov_test::read_file(member / ".git/packed-refs");
        packed.replace(packed.find(head + " refs/heads/" + branch), head.size(), commit);
        qov_test::write_file(member / ".git/packed-refs", packed);
    };
    struct Case {
        std::string name;
        std::function<void()> change;
        bool drifts;
        bool compared;
    };
    const std::vector<Case> cases{
        {"the branch packed where it stood", [&] { pack_at(head); }, false, false},
        {"the branch moved in the packed references only", [&] { pack_at(other); }, true, true},
        {"HEAD moved to another branch at the same commit",
         [&] {
             qov_test::git_ok(member, {"branch", "-f", "by-hand"});
             qov_test::git_ok(member, {"symbolic-ref", "HEAD", "refs/heads/by-hand"});
         },
         true, true},
        {"the branch moved", [&] { qov_test::git_ok(member, {"update-ref", "refs/heads/" + branch, other}); }, true,
         true},
        {"an attributes file of the user's written", [&] { qov_test::write_file(user_attributes, "* -text\n"); },
         false, true},
        {"the index rewritten to the same bytes",
         [&] { qov_test::write_file(member / ".git/index", qov_test::read_file(member / ".git/index")); }, false,
         true},
        {"a file edited by hand with the same size in the same second",
         [&] {
             std::string same_size = content;
             same_size[0] = same_size[0] == 'x' ? 'y' : 'x';
             qov_test::write_file(member / file, same_size);
         },
         true, true},
        {"the Git directory replaced by a copy that lost an index entry",
         [&] {
             std::filesystem::rename(member / ".git", member.parent_path() / "held.git");
             std::filesystem::copy(member.parent_path() / "held.git", member / ".git",
                                   std::filesystem::copy_options::recursive);
             std::filesystem::remove_all(member.parent_path() / "held.git");
             qov_test::git_ok(member, {"rm", "-q", "--cached", file});
         },
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t compared = full();
        c.change();
        const auto classified = witnessed();
        ASSERT_TRUE(classified) << classified.error().message;
        EXPECT_EQ(!*classified, c.drifts);
        EXPECT_EQ(full() > compared, c.compared) << "compared in full exactly when the witness cannot prove it";
        const auto verified = lane::issue_verified_rollback_prefix(services(), at, lane::position(at.record));
        if (c.drifts) {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().message, drifted);
        } else {
            EXPECT_TRUE(verified) << verified.error().message;
        }
        std::filesystem::remove(user_attributes);
        qov_test::write_file(member / file, content);
        qov_test::git_ok(member, {"reset", "-q"});
        qov_test::git_ok(member, {"symbolic-ref", "HEAD", "refs/heads/" + branch});
        qov_test::git_ok(member, {"update-ref", "refs/heads/" + branch, head});
        const auto again = witnessed();
        ASSERT_TRUE(again && *again);
        EXPECT_EQ((*again)->projection_sha256, (*intact)->projection_sha256);
    }
}

// With the root selected it is the first one rolled back, and its worktree holds the members,
// which only its exclude file hides: later steps may prove it by its witness too, and an exclude
// file edited by hand, or a file left beside the members, still makes the check compare and drift.
TEST_F(RollbackLane, BetweenStepsTheWitnessedRootStillSeesItsIgnoreRules) {
    started(/*three=*/true, /*with_root=*/true);
    abort_until_pending(participant_entry("mem_a", RollbackKind::ResetIntegrated));
    const auto at = stored();
    const auto witnessed = [&] {
        return lane::classify_rollback_aggregate(services(), at, lane::position(at.record),
                                                 qov_core::git::CheckoutProof::Witnessed);
    };
    const auto intact = witnessed();
    ASSERT_TRUE(intact && *intact) << (intact ? "drifted" : intact.error().message);
    ASSERT_THAT((*intact)->completed_participants, ::testing::Contains(std::string(qov_core::model::root_member_id)));

    const std::string rules = *file(exclude);
    const std::string member_rule = "/" + ws().member("mem_c").path + "/\n";
    ASSERT_NE(rules.find(member_rule), std::string::npos) << rules;
    std::string without_member = rules;
    without_member.erase(without_member.find(member_rule), member_rule.size());
    // The full comparison's answer: a drift, or its refusal of what it finds.
    struct Case {
        std::string name;
        std::function<void()> change;
        std::function<void()> undo;
        std::string refusal;  // empty for a drift
    };
    const std::vector<Case> cases{
        {"a member's exclude rule removed by hand", [&] { qov_test::write_file(root() / exclude, without_member); },
         [&] { qov_test::write_file(root() / exclude, rules); }, "unsupported worktree file kind"},
        {"an untracked file beside the members", [&] { qov_test::write_file(root() / "notes.txt", "mine\n"); },
         [&] { std::filesystem::remove(root() / "notes.txt"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const auto classified = witnessed();
        if (c.refusal.empty()) {
            ASSERT_TRUE(classified) << classified.error().message;
            EXPECT_FALSE(*classified);
        } else {
            ASSERT_FALSE(classified);
            EXPECT_THAT(classified.error().message, ::testing::HasSubstr(c.refusal));
        }
        c.undo();
        const auto again = witnessed();
        ASSERT_TRUE(again && *again);
        EXPECT_EQ((*again)->projection_sha256, (*intact)->projection_sha256);
    }
}

// A participant's own observation compares it in full and leaves a witness behind: the rollback
// prefix that takes it in once it is rolled back, and the executor that acts on it right after the
// observation that chose the step, may be proved by it. Every change the full comparison would see,
// made between the observation and the check, still makes the check compare and refuse.
TEST_F(RollbackLane, AParticipantsOwnObservationLeavesAWitnessThatStillSeesEveryChange) {
    started(/*three=*/true);
    abort_until_pending(participant_entry("mem_a", RollbackKind::ResetIntegrated));
    const auto at = stored();
    const Position pending = lane::position(at.record);
    const auto observed = [&](const std::string& id) {
        return steps::observe_v1_participant_rollback(services(), root(), at.record, id, at.record.participants.at(id),
                                                      RollbackKind::ResetIntegrated);
    };
    const auto prefix_holds = [&] {
        const auto classified =
            lane::classify_rollback_aggregate(services(), at, pending, qov_core::git::CheckoutProof::Witnessed);
        EXPECT_TRUE(classified) << classified.error().message;
        return classified && classified->has_value();
    };

    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> change;
        std::function<void(const std::filesystem::path&)> undo;
    };
    const auto first_file = [](const std::filesystem::path& member) {
        const std::string listed = qov_test::git_ok(member, {"ls-files"});
        return listed.substr(0, listed.find('\n'));
    };
    const std::vector<Case> cases{
        {"a file edited by hand with the same size in the same second",
         [&](const std::filesystem::path& member) {
             const auto file = member / first_file(member);
             std::string same_size = qov_test::read_file(file);
             same_size[0] = same_size[0] == 'x' ? 'y' : 'x';
             qov_test::write_file(file, same_size);
         },
         [](const std::filesystem::path& member) { qov_test::git_ok(member, {"checkout", "-q", "--", "."}); }},
        {"the index rewritten",
         [&](const std::filesystem::path& member) { qov_test::git_ok(member, {"rm", "-q", "--cached", first_file(member)}); },
         [](const std::filesystem::path& member) { qov_test::git_ok(member, {"reset", "-q"}); }},
        {"the branch moved",
         [](const std::filesystem::path& member) {
             qov_test::git_ok(member, {"commit", "--allow-empty", "-q", "-m", "by hand"});
         },
         [](const std::filesystem::path& member) { qov_test::git_ok(member, {"reset", "-q", "--hard", "HEAD~1"}); }},
    };

    // The rolled-back mem_c, observed as the step that finished it observes it.
    for (const auto& c : cases) {
        SCOPED_TRACE("prefix: " + c.name);
        ASSERT_EQ(observed("mem_c").value(), steps::StepObservation::After);
        c.change(repo("mem_c"));
        EXPECT_FALSE(prefix_holds());
        c.undo(repo("mem_c"));
        ASSERT_EQ(observed("mem_c").value(), steps::StepObservation::After);
        EXPECT_TRUE(prefix_holds());
    }

    // The pending mem_a, observed as the step that chose its reset observes it, then executed.
    const auto member = repo("mem_a");
    const auto& row = at.record.participants.at("mem_a");
    const auto image = [&] {
        return qov_test::git_ok(member, {"for-each-ref", "--format=%(refname) %(objectname)"}) +
               qov_test::git_ok(member, {"--no-optional-locks", "status", "--porcelain=v1", "-uall"}) +
               qov_test::read_file(member / ".git" / "index");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("executor: " + c.name);
        ASSERT_EQ(observed("mem_a").value(), steps::StepObservation::Before);
        c.change(member);
        const std::string changed = image();
        const auto refused = steps::execute_v1_participant_rollback(services(), root(), at.record, "mem_a", row,
                                                                    RollbackKind::ResetIntegrated);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  "member 'mem_a' at 'a': participant rollback is not at its exact before state");
        EXPECT_EQ(image(), changed) << "the refused step changed nothing";
        c.undo(member);
    }
    ASSERT_EQ(observed("mem_a").value(), steps::StepObservation::Before);
    const auto ran = steps::execute_v1_participant_rollback(services(), root(), at.record, "mem_a", row,
                                                            RollbackKind::ResetIntegrated);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(observed("mem_a").value(), steps::StepObservation::After);
}

// The rollback's entry compares every participant in full and leaves a witness of each, by which
// the cursor's observation of a pending reset proves where the reset starts without comparing
// again. Whatever that comparison would see, made after the entry (a file edited by hand with the
// same size in the same second, the index rewritten, the branch moved), makes the observation
// compare in full and find the reset neither before nor after it; and the answer that the reset is
// done, which leads to the participant's terminal transition, is always compared in full.
TEST_F(RollbackLane, APendingResetIsProvedByTheEntrysWitnessUntilAnythingItComparesChanges) {
    started(/*three=*/true);
    // The abort runs over the native backend, the one beside which the witnesses are kept.
    services_ = qov_core::operation::OperationServices::native();
    const Pending entry = participant_entry("mem_a", RollbackKind::ResetIntegrated);
    abort_until_pending(entry);
    const auto full = [&] { return qov_core::git::finished_checkout_full_comparisons(services().git, *services().fs); };
    const auto member = repo("mem_a");
    const auto first_file = [&] {
        const std::string listed = qov_test::git_ok(member, {"ls-files"});
        return listed.substr(0, listed.find('\n'));
    };

    const std::size_t compared = full();
    const auto untouched = observe_cursor();
    ASSERT_TRUE(untouched) << untouched.error().message;
    ASSERT_NE(not_started(*untouched), nullptr);
    EXPECT_EQ(*not_started(*untouched), entry);
    EXPECT_EQ(full(), compared) << "the entry's witness proves the pending reset's start";

    struct Case {
        std::string name;
        std::function<void()> change;
        std::function<void()> undo;
        bool compares;  // the witness is asked; a moved branch is seen in the refs before it
    };
    const std::vector<Case> cases{
        {"a file edited by hand with the same size in the same second",
         [&] {
             const auto file = member / first_file();
             std::string same_size = qov_test::read_file(file);
             same_size[0] = same_size[0] == 'x' ? 'y' : 'x';
             qov_test::write_file(file, same_size);
         },
         [&] { qov_test::git_ok(member, {"checkout", "-q", "--", "."}); }, true},
        {"the index rewritten", [&] { qov_test::git_ok(member, {"rm", "-q", "--cached", first_file()}); },
         [&] { qov_test::git_ok(member, {"reset", "-q"}); }, true},
        {"the branch moved", [&] { qov_test::git_ok(member, {"commit", "--allow-empty", "-q", "-m", "by hand"}); },
         [&] { qov_test::git_ok(member, {"reset", "-q", "--hard", "HEAD~1"}); }, false},
    };
    const auto at = stored();
    const auto& row = at.record.participants.at("mem_a");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared in full, as the entry compares it, so that the witness stands again.
        ASSERT_EQ(steps::observe_v1_participant_rollback(services(), root(), at.record, "mem_a", row,
                                                         RollbackKind::ResetIntegrated)
                      .value(),
                  steps::StepObservation::Before);
        c.change();
        const std::size_t before_check = full();
        const auto observed = observe_cursor();
        ASSERT_TRUE(observed) << observed.error().message;
        EXPECT_TRUE(ambiguous(*observed));
        EXPECT_EQ(full(), before_check + (c.compares ? 1 : 0));
        c.undo();
    }

    ASSERT_EQ(steps::observe_v1_participant_rollback(services(), root(), at.record, "mem_a", row,
                                                     RollbackKind::ResetIntegrated)
                  .value(),
              steps::StepObservation::Before);
    ASSERT_TRUE(steps::execute_v1_participant_rollback(services(), root(), at.record, "mem_a", row,
                                                       RollbackKind::ResetIntegrated));
    const std::size_t before_done = full();
    const auto done = observe_cursor();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(std::get<a::VerifiedParticipantRollback>(rollback_fact(*done).value).payload().row.state,
              PState::RolledBack);
    EXPECT_EQ(full(), before_done + 1) << "the reset's end is compared in full";
}

TEST_F(RollbackLane, TheCompletedPrefixRunsBackFromTheLastTargetAndMustStillHoldLive) {
    started(/*three=*/true);
    abort_until_pending(participant_entry("mem_a", RollbackKind::ResetIntegrated));
    const auto at = stored();
    ASSERT_EQ(at.record.participants.at("mem_c").state, PState::RolledBack);
    ASSERT_EQ(at.record.participants.at("mem_b").state, PState::Aborted);

    const Position pending = lane::position(at.record);
    EXPECT_EQ(pending, (Position{Position::ParticipantPending{"mem_a", RollbackKind::ResetIntegrated}}));
    EXPECT_EQ(lane::completed_prefix(at.record, pending), (std::vector<std::string>{"mem_c", "mem_b"}));
    // Once the participants are behind, the prefix runs first to last; before them it is empty.
    EXPECT_EQ(lane::completed_prefix(at.record, Position{Position::Exhaustion{}}),
              (std::vector<std::string>{"mem_b", "mem_c"}));
    EXPECT_TRUE(lane::completed_prefix(at.record, Position{Position::EvidencePending{EvidenceStep::EvidenceCommit}}).empty());
    EXPECT_TRUE(lane::completed_prefix(at.record, Position{Position::ReverseEntry{}}).empty());

    // The same unchanged workspace classifies to the same projection; another position does not.
    const auto first = lane::classify_rollback_aggregate(services(), at, pending).value();
    const auto second = lane::classify_rollback_aggregate(services(), at, pending).value();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->projection_sha256, second->projection_sha256);
    EXPECT_EQ(first->completed_participants, (std::vector<std::string>{"mem_c", "mem_b"}));
    EXPECT_FALSE(first->publication_evidence_complete);
    EXPECT_FALSE(first->selected_root_projection);
    const auto between =
        lane::classify_rollback_aggregate(services(), at, Position{Position::BetweenParticipants{"mem_a"}}).value();
    ASSERT_TRUE(between);
    EXPECT_NE(between->projection_sha256, first->projection_sha256);

    // mem_c, already rolled back, is moved by hand.
    qov_test::git_ok(repo("mem_c"), {"commit", "--allow-empty", "-m", "by hand"});
    EXPECT_FALSE(lane::classify_rollback_aggregate(services(), at, pending).value());
    const auto token = lane::issue_verified_rollback_prefix(services(), at, pending);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().code, ErrorCode::RecoveryEvidenceMismatch);
    EXPECT_EQ(token.error().message, drifted);

    // With an entry pending the cursor sees an ambiguity and the executor refuses; without one the
    // cursor refuses.
    const std::string mem_a_head = head("mem_a");
    const auto observed = observe_cursor();
    ASSERT_TRUE(observed) << observed.error().message;
    EXPECT_TRUE(ambiguous(*observed));
    const auto diagnostic = execute(at, {a::PhysicalActionKind::Rollback{*at.record.pending_rollback}});
    EXPECT_EQ(diagnostic, a::ExecutionDiagnostic::failed(ErrorCode::RecoveryEvidenceMismatch, drifted));
    EXPECT_EQ(head("mem_a"), mem_a_head);
    auto between_entries = at;
    between_entries.record.pending_rollback.reset();
    const auto refused = lane::observe(services(), context(), between_entries,
                                       request(between_entries, Q::Abort, a::ObservationKind::of(K::RollbackCursor)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(refused.error().message, drifted);

    // Through the engine the ambiguity sends the merge to recovery; nothing is reset.
    const auto aborted = abort();
    ASSERT_TRUE(aborted.has_value()) << aborted.error().message;
    const Record record = on_disk();
    EXPECT_EQ(record.state, OState::RecoveryRequired);
    EXPECT_EQ(record.recovery_context->origin_state, Origin::RollingBack);
    EXPECT_EQ(head("mem_a"), mem_a_head);
}

// ------------------------------------------------------------------ the observer

TEST_F(RollbackLane, TheCursorBeginsAtTheLastSelectedTarget) {
    started(/*three=*/false);
    abort_until([](const Record& record) { return record.state == OState::RollingBack && !record.pending_rollback; });
    const auto observed = observe_cursor();
    ASSERT_TRUE(observed) << observed.error().message;
    const auto& intent = std::get<a::PreparedParticipantRollback>(rollback_fact(*observed).value);
    EXPECT_EQ(intent.payload(), participant_entry("mem_b", RollbackKind::AbortConflict));
    EXPECT_TRUE(intent.matches(stored(), "mem_b", "begin_participant_rollback", "prepared"));

    // A selected target without a participant row is one that changed nothing, and its row is
    // looked for.
    auto without_row = stored();
    without_row.record.participants.erase("mem_b");
    const auto missing = lane::observe(services(), context(), without_row,
                                       request(without_row, Q::Abort, a::ObservationKind::of(K::RollbackCursor)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(missing.error().message, "rollback participant 'mem_b' is missing");
}

TEST_F(RollbackLane, TheLaneRefusesEveryObservationItDoesNotServe) {
    started(/*three=*/false);
    const std::vector<std::pair<Q, a::ObservationKind>> cases{
        {Q::Preserve, a::ObservationKind::of(K::RollbackEntry)},
        {Q::Continue, a::ObservationKind::participant_action("mem_a")},
        {Q::Abort, a::ObservationKind::of(K::Publication)},
        {Q::Abort, a::ObservationKind::of(K::PreservationCursor)},
        {Q::Abort, a::ObservationKind::participant_preparation("mem_a")},
    };
    git_->calls.clear();
    for (const auto& [asked, kind] : cases) {
        SCOPED_TRACE(std::string(qov_core::yaml::enum_word(kind.name).value_or("?")));
        const auto refused = observe(asked, kind);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message, "rollback lane received a non-rollback observation");
    }
    EXPECT_EQ(git_->total(), 0);
}

TEST_F(RollbackLane, AnInFlightUpToDateCheckSettlesWithoutAMutationAndOnlyAHaltedMergeEntersRollback) {
    workspace({{"up", SourceShape::UpToDate}, {"ff", SourceShape::FastForward}});
    Record record = ws().record();
    auto& up = record.participants.at("mem_up");
    up.pending_action = pending(up, merge::model::v1::PreparedIntegration::VerifyUpToDate{});
    write(record);
    const std::string reflog_before = reflog("mem_up");

    const auto executing = observe(Q::Abort, a::ObservationKind::participant_action("mem_up"));
    ASSERT_TRUE(executing) << executing.error().message;
    const auto& fact = std::get<r::ParticipantFact>(std::get<r::CompletedObservation>(executing->fact().value).value);
    const auto* plain = std::get_if<r::ParticipantFact::Outcome>(&fact.value);
    ASSERT_NE(plain, nullptr) << "an executing merge records the outcome and enters rollback later";
    EXPECT_EQ(plain->outcome.payload().row.state, PState::UpToDate);
    EXPECT_FALSE(plain->outcome.payload().row.pending_action);

    // Halted by a failed sibling (the one in flight was left unattempted by it): the outcome comes
    // with the rollback entry.
    record.participants.at("mem_up").state = PState::Unattempted;
    auto& failed = record.participants.at("mem_ff");
    failed.state = PState::Failed;
    failed.error = merge::model::common::MergeRecordError{ErrorCode::MergeDrift, "failed", std::nullopt};
    record.state = OState::Halted;
    write(record);
    const auto halted = observe(Q::Abort, a::ObservationKind::participant_action("mem_up"));
    ASSERT_TRUE(halted) << halted.error().message;
    const auto& with_entry =
        std::get<r::ParticipantFact>(std::get<r::CompletedObservation>(halted->fact().value).value);
    const auto* rollback = std::get_if<r::ParticipantFact::OutcomeWithRollback>(&with_entry.value);
    ASSERT_NE(rollback, nullptr);
    EXPECT_EQ(rollback->outcome.payload().row.state, PState::UpToDate);
    EXPECT_EQ(rollback->entry.entry().value().origin, a::RollbackEntryOrigin::Direct);

    EXPECT_EQ(git_->count("execute_prepared_merge_upstream_checked"), 0);
    EXPECT_EQ(reflog("mem_up"), reflog_before);

    // The engine takes it from there to the end.
    const auto aborted = abort();
    ASSERT_TRUE(aborted.has_value()) << aborted.error().message;
    EXPECT_EQ(on_disk().state, OState::Aborted);
    EXPECT_EQ(on_disk().participants.at("mem_up").state, PState::Aborted);
}

TEST_F(RollbackLane, WithTheRootSelectedTheExhaustionCarriesBothBaselineDigests) {
    published();
    abort_until([](const Record& record) {
        return record.state == OState::RollingBack && !record.pending_rollback && all_terminal(record);
    });
    const Record record = on_disk();
    const auto observed = observe_cursor();
    ASSERT_TRUE(observed) << observed.error().message;
    const auto& exhausted = std::get<a::VerifiedRollbackExhausted>(rollback_fact(*observed).value);
    EXPECT_EQ(exhausted.payload().selected_root_manifest_sha256, record.baseline.manifest_sha256);
    EXPECT_EQ(exhausted.payload().selected_root_lock_sha256, record.baseline.lock_sha256);

    // A prefix token of another position is no proof of the end.
    const auto at = stored();
    const auto other = lane::issue_verified_rollback_prefix(services(), at, Position{Position::ReverseEntry{}}).value();
    const auto stale = lane::rollback_exhausted(services(), at, other);
    ASSERT_TRUE(stale) << "the token is this record's, in its slot";
    auto moved_on = at;
    moved_on.source_sha256[0] ^= 1;
    const auto refused = lane::rollback_exhausted(services(), moved_on, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "v1 transition authority rejected: rollback exhaustion lacks its exact aggregate prefix proof");

    // The root manifest replaced by a link: the rolled-back root no longer holds.
    const fs::path manifest_file = root() / manifest;
    fs::rename(manifest_file, root() / "qov.conf" / "moved.yml");
    fs::create_symlink("moved.yml", manifest_file);
    const auto linked = observe_cursor();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(linked.error().message, drifted);
}

// ------------------------------------------------------------------ the entry

TEST_F(RollbackLane, TheEntryJoinsOnlyAHandOffAndPreflightOfThePreviewedKind) {
    started(/*three=*/false);
    const auto at = stored();
    const auto view = entry::preview_reverse_entry(at, Q::Abort, entry::ActionFree{}).value();
    const auto permit = [&] { return a::ReverseEntryInspectionPermit::issue(a::AuthorityIssuer(at), {}).value(); };
    const auto found = entry::visit_reverse_entry(permit(), at, view, handoff::PublicationHandoffVisitor(services()));
    ASSERT_TRUE(found) << found.error().message;
    const auto verified = std::get<a::VerifiedPublicationHandoff>(*found);
    const auto preflight =
        entry::visit_reverse_entry(permit(), at, view, lane::RollbackEntryHandoffVisitor(services(), verified));
    ASSERT_TRUE(preflight) << preflight.error().message;
    EXPECT_EQ(preflight->payload(), verified.payload());
    EXPECT_EQ(preflight->prefix().payload().position, Position{Position::ReverseEntry{}});

    const auto direct = lane::prepare_direct_rollback_entry(at, view, verified, *preflight);
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_TRUE(direct->matches(at, "@operation", "begin_rollback", "preflight"));
    EXPECT_EQ(direct->entry().value().origin, a::RollbackEntryOrigin::Direct);

    const std::string mismatch = "reverse-entry handoff or global preflight does not match the preview";
    const auto exhaustion = a::VerifiedPreservationExhausted::issue(a::AuthorityIssuer(at), {}).value();
    auto moved_on = at;
    moved_on.source_sha256[0] ^= 1;
    struct Case {
        std::string name;
        qov_core::Result<a::PreparedRollbackEntry> prepared;
    };
    const std::vector<Case> cases{
        {"a direct preflight handed an exhaustion token",
         lane::prepare_exhausted_rollback_entry(at, view, verified, *preflight, exhaustion)},
        {"a hand-off of an earlier record", lane::prepare_direct_rollback_entry(moved_on, view, verified, *preflight)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.prepared);
        EXPECT_EQ(c.prepared.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(c.prepared.error().message, mismatch);
    }
    const auto unmatched = lane::require_authority(at, view, a::ReverseEntryKind::DirectRollback, verified,
                                                   preflight->payload(), /*preflight_matched=*/false);
    ASSERT_FALSE(unmatched);
    EXPECT_EQ(unmatched.error().message, mismatch);

    // The rollback visitor takes only a hand-off of the entry it inspects.
    const auto preservation_handoff =
        handoff::issue_handoff(at, Q::Abort, a::ReverseEntryKind::Preservation, view.anticipated_sha256(),
                               verified.payload().publication)
            .value();
    const auto other_kind = entry::visit_reverse_entry(
        permit(), at, view, lane::RollbackEntryHandoffVisitor(services(), preservation_handoff));
    ASSERT_FALSE(other_kind);
    EXPECT_EQ(other_kind.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(other_kind.error().message, "rollback handoff does not match the preview");
}

TEST_F(RollbackLane, ARollingBackRecoveryResumesOnlyFromAnExactBeforeOrAfter) {
    started(/*three=*/false);
    abort_until_pending(participant_entry("mem_b", RollbackKind::AbortConflict));
    auto at = stored();
    at.record.state = OState::RecoveryRequired;
    at.record.recovery_context = journal::RecoveryContextV1{Origin::RollingBack};

    ASSERT_TRUE(lane::verify_recovery_origin(services(), at)) << "the conflict is exactly before its abort";

    const auto refusal = [&](StoredV1Record changed) {
        const auto refused = lane::verify_recovery_origin(services(), changed);
        EXPECT_FALSE(refused);
        if (refused) return std::string();
        EXPECT_EQ(refused.error().code, ErrorCode::RecoveryEvidenceMismatch);
        return refused.error().message;
    };
    auto no_context = at;
    no_context.record.recovery_context.reset();
    EXPECT_EQ(refusal(no_context), "rolling-back recovery has no retained origin context");
    auto forward_origin = at;
    forward_origin.record.recovery_context = journal::RecoveryContextV1{Origin::Executing};
    EXPECT_EQ(refusal(forward_origin), "rollback verifier received a different recovery origin");
    auto no_entry = at;
    no_entry.record.pending_rollback.reset();
    EXPECT_EQ(refusal(no_entry), "rollback recovery has no exact pending action");
    auto missing_row = at;
    missing_row.record.participants.erase("mem_b");
    EXPECT_EQ(refusal(missing_row), "rolling-back recovery participant is missing");

    const fs::path conflict = repo("mem_b") / "conflict.txt";
    const std::string conflicted = qov_test::read_file(conflict);
    qov_test::write_file(conflict, "edited by hand\n");
    EXPECT_EQ(refusal(at), "live rollback state is neither the exact before nor after state");
    qov_test::write_file(conflict, conflicted);

    // The conflict aborted by hand meanwhile: the recovery resumes and the abort is not run again.
    qov_test::git_ok(repo("mem_b"), {"merge", "--abort"});
    Record in_recovery = at.record;
    write(in_recovery);
    RecordingRuntime recording(reverse());
    const auto resumed = run_with(Q::Abort, recording);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
    EXPECT_EQ(on_disk().state, OState::Aborted);
    EXPECT_EQ(recording.actions, (std::vector<a::PhysicalActionKind>{
                                     {a::PhysicalActionKind::Rollback{participant_entry("mem_a", RollbackKind::ResetIntegrated)}}}));
}

// ------------------------------------------------------------------ the executor

TEST_F(RollbackLane, TheExecutorRefusesBeforeItTouchesAnything) {
    started(/*three=*/false);
    const Pending journalled = participant_entry("mem_b", RollbackKind::AbortConflict);
    abort_until_pending(journalled);
    const auto at = stored();
    qov_test::TempDir elsewhere;
    qov_test::init_repo(elsewhere.path());
    const auto other_lease = store::V1MutationLease::acquire_in(services(), elsewhere.path()).value();
    const auto held = lease();
    auto in_recovery = at;
    in_recovery.record.state = OState::RecoveryRequired;
    in_recovery.record.recovery_context = journal::RecoveryContextV1{Origin::RollingBack};
    auto without_row = at;
    without_row.record.participants.erase("mem_b");

    const std::string outside = "rollback execution is outside its checked lease or durable state";
    const std::string not_journalled = "rollback executor action does not match the persisted journal";
    auto other_terminal = journalled;
    std::get<Pending::Participant>(other_terminal.value).terminal_state = PState::RolledBack;
    struct Case {
        std::string name;
        const store::V1MutationLease* lease;
        const StoredV1Record* record;
        a::PhysicalActionKind action;
        std::string message;
        bool looks = false;  // it classifies the live prefix first
    };
    const std::vector<Case> cases{
        {"another root's lease", &other_lease, &at, {a::PhysicalActionKind::Rollback{journalled}}, outside},
        {"a record in recovery", &held, &in_recovery, {a::PhysicalActionKind::Rollback{journalled}}, outside},
        {"a preservation action", &held, &at, {a::PhysicalActionKind::Preservation{}},
         "rollback executor received another action kind"},
        {"the journalled member with another terminal state", &held, &at, {a::PhysicalActionKind::Rollback{other_terminal}},
         not_journalled},
        {"another member", &held, &at,
         {a::PhysicalActionKind::Rollback{participant_entry("mem_a", RollbackKind::ResetIntegrated)}}, not_journalled},
        {"a journalled member without a row", &held, &without_row, {a::PhysicalActionKind::Rollback{journalled}},
         "rollback participant is missing from the checked record", true},
    };
    const std::string record_before = record_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        git_->calls.clear();
        const auto diagnostic = lane::execute(services(), *c.lease, *c.record, c.action);
        EXPECT_EQ(diagnostic, a::ExecutionDiagnostic::failed(ErrorCode::MergePhaseUnsupported, c.message));
        if (!c.looks) {
            EXPECT_EQ(git_->total(), 0);
        }
        EXPECT_TRUE(fs::exists(repo("mem_b") / ".git" / "MERGE_HEAD")) << "the conflict is still there";
    }
    EXPECT_EQ(record_text(), record_before);

    // The journalled action itself runs.
    EXPECT_EQ(lane::execute(services(), held, at, {a::PhysicalActionKind::Rollback{journalled}}),
              a::ExecutionDiagnostic::success());
    EXPECT_FALSE(fs::exists(repo("mem_b") / ".git" / "MERGE_HEAD"));
}

// ------------------------------------------------------------------ steps made but not journalled

// The effect of each step of a fully published merge's abort made by hand, as if the process died
// right after it: the cursor sees it done, the engine records it and goes on without doing it again.
TEST_F(RollbackLane, AStepDoneButNotJournalledIsRecordedAndNeverPerformedTwice) {
    struct Case {
        Pending entry;
        Pending next;  // what the cursor's completion advances the journal to; the step itself at the end
    };
    const std::vector<Case> cases{
        {evidence_entry(EvidenceStep::EvidenceCommit), evidence_entry(EvidenceStep::Boundary)},
        {evidence_entry(EvidenceStep::Lock), evidence_entry(EvidenceStep::Marker)},
        {evidence_entry(EvidenceStep::Marker), evidence_entry(EvidenceStep::Index)},
        {evidence_entry(EvidenceStep::Index), evidence_entry(EvidenceStep::Complete)},
        {participant_entry("mem_ff", RollbackKind::ResetIntegrated), participant_entry("mem_ff", RollbackKind::ResetIntegrated)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qov_core::yaml::emit(qov_core::yaml::encode(c.entry)).value_or("?"));
        published();
        abort_until_pending(c.entry);
        const auto at = stored();

        const auto before = observe_cursor();
        ASSERT_TRUE(before) << before.error().message;
        ASSERT_NE(not_started(*before), nullptr);
        EXPECT_EQ(*not_started(*before), c.entry);

        if (const auto* member = std::get_if<Pending::Participant>(&c.entry.value)) {
            ASSERT_TRUE(steps::execute_v1_participant_rollback(services(), root(), at.record, member->member_id,
                                                               at.record.participants.at(member->member_id),
                                                               member->action));
        } else {
            ASSERT_TRUE(steps::execute_v1_evidence_rollback(
                services(), root(), at.record, std::get<Pending::PublicationEvidence>(c.entry.value).next_step));
        }

        const auto after = observe_cursor();
        ASSERT_TRUE(after) << after.error().message;
        const auto& fact = rollback_fact(*after).value;
        if (const auto* step = std::get_if<a::VerifiedEvidenceRollbackStep>(&fact)) {
            EXPECT_EQ(step->payload(), c.next);
        } else {
            const auto& done = std::get<a::VerifiedParticipantRollback>(fact);
            EXPECT_EQ(done.payload().row.state, PState::RolledBack);
        }

        RecordingRuntime recording(reverse());
        const auto aborted = run_with(Q::Abort, recording);
        ASSERT_TRUE(aborted.has_value()) << aborted.error().message;
        EXPECT_EQ(on_disk().state, OState::Aborted);
        for (const auto& action : recording.actions) {
            EXPECT_NE(action, (a::PhysicalActionKind{a::PhysicalActionKind::Rollback{c.entry}}));
        }
        EXPECT_EQ(root_git({"status", "--porcelain"}), "");
        EXPECT_EQ(root_git({"rev-parse", "HEAD"}), ws().root_head());
    }
}

TEST_F(RollbackLane, TheLastEvidenceStepFinishesAndHasNothingToRun) {
    published();
    abort_until_pending(evidence_entry(EvidenceStep::Complete));
    const auto at = stored();
    const auto observed = observe_cursor();
    ASSERT_TRUE(observed) << observed.error().message;
    EXPECT_TRUE(std::holds_alternative<a::VerifiedEvidenceRollbackCompletion>(rollback_fact(*observed).value));
    const auto diagnostic = execute(at, {a::PhysicalActionKind::Rollback{evidence_entry(EvidenceStep::Complete)}});
    const auto* failed = std::get_if<Failed>(&diagnostic.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(bare(failed->message), "complete evidence rollback has no physical mutation");
}

// A checked replace cut short by the death of its process is seen before, and the engine completes
// it.
TEST_F(RollbackLane, AHalfWrittenLockReplaceIsSeenBeforeAndCompleted) {
    published();
    abort_until_pending(evidence_entry(EvidenceStep::Lock));
    const auto at = stored();
    const std::string baseline_lock = *at.record.baseline.lock_yaml;
    const std::string published_lock = *file(lock);
    const auto faulty = qov_test::FaultyFileSystem::make();
    const auto over_faults = qov_core::operation::OperationServices::over(faulty, faulty);
    const auto run = qov_test::run_with_fault(*faulty, 1, qov_test::CallFault::StopAfter, [&]() -> std::optional<std::string> {
        const auto done = steps::execute_v1_evidence_rollback(over_faults, root(), at.record, EvidenceStep::Lock);
        if (done) return std::nullopt;
        return done.error().message;
    });
    ASSERT_TRUE(run.killed);
    EXPECT_EQ(file(lock), published_lock) << "the replace never reached the lock";

    const auto observed = observe_cursor();
    ASSERT_TRUE(observed) << observed.error().message;
    ASSERT_NE(not_started(*observed), nullptr);

    RecordingRuntime recording(reverse());
    const auto aborted = run_with(Q::Abort, recording);
    ASSERT_TRUE(aborted.has_value()) << aborted.error().message;
    EXPECT_EQ(on_disk().state, OState::Aborted);
    EXPECT_EQ(recording.actions.front(), (a::PhysicalActionKind{a::PhysicalActionKind::Rollback{evidence_entry(EvidenceStep::Lock)}}));
    EXPECT_EQ(file(lock), baseline_lock);
}

}  // namespace
}  // namespace merge_rollback_lane_test
