// The preservation cursor over live workspaces: the order in which an aborting merge preserves its
// owners' work, driven by the engine loop until the record is aborted (under the request to
// preserve and under a plain abort alike); the no-ops of owners with nothing to keep; the
// hand-over to the rollback when there is no owner; the refusals of a durable prefix that is no
// longer exact; the recovery check; and how often one observation asks an owner's repository.

#include "git/preservation.hpp"
#include "preservation_support.hpp"

#include <fmt/ranges.h>

#include <functional>
#include <utility>

namespace merge_preservation_test {
namespace {

// Two fast-forwarded members "mem_app" and "mem_lib" (owners in that order) and an up-to-date
// "mem_same", the record preserving.
class Cursor : public PreservationTest {
  public:
    // What the cases of a table arrange with.
    using PreservationTest::commit_after_merge;
    using PreservationTest::dirty;
    using PreservationTest::repo;
    using PreservationTest::root;

    void SetUp() override {
        workspace({{"app", SourceShape::FastForward}, {"lib", SourceShape::FastForward}, {"same", SourceShape::UpToDate}});
        record = preserving(ws(), {});
        for (const char* id : {"mem_app", "mem_lib"}) protected_commit[id] = *record.participants.at(id).resulting_commit;
    }

    // The owner backed up at its HEAD, and its stash recorded when it has one.
    void backed_up(const std::string& id, const std::optional<std::string>& stash_oid = std::nullopt) {
        Evidence row = preserved_row(repo(id), Owner::participant(id), stash_oid);
        if (!stash_oid) row.noop_commit = row.backup_commit;
        record.participants.at(id).preservation = {row};
    }

    std::vector<std::string> intents(const CursorRuntime& runtime) const {
        std::vector<std::string> out;
        for (const auto& fact : runtime.facts) {
            if (fact.starts_with("begin_") || fact.starts_with("record_") || fact == "rollback_entry") out.push_back(fact);
        }
        return out;
    }

    Record record;
    std::map<std::string, std::string> protected_commit;
};

class CursorRun : public Cursor, public ::testing::WithParamInterface<Q> {};

TEST_P(CursorRun, PreservesEachOwnerInOrderThenRollsBack) {
    std::map<std::string, std::string> later;
    for (const char* id : {"mem_app", "mem_lib"}) {
        later[id] = commit_after_merge(id);
        dirty(id);
    }
    write(record);

    auto runtime = lane();
    runtime.counted = counting_;
    const auto ran = run_with(GetParam(), runtime);
    ASSERT_TRUE(ran.has_value()) << ran.error().message << "\n" << fmt::format("{}", fmt::join(runtime.facts, "\n"));
    // However often the plan, the bundle, the cursor and the phases ask, an observation lists an
    // owner's stashes once and captures its image once.
    EXPECT_EQ(runtime.most_asked, 1) << runtime.most_asked_what;

    EXPECT_EQ(intents(runtime), (std::vector<std::string>{
                                    "begin_backup_ref mem_app", "begin_stash mem_app", "begin_backup_ref mem_lib",
                                    "begin_stash mem_lib", "begin_reset_attached_ref mem_app",
                                    "begin_reset_attached_ref mem_lib", "rollback_entry"}));
    EXPECT_EQ(runtime.steps, (std::vector<std::string>{
                                 "backup mem_app", "stash create_stash mem_app", "stash write_bundle mem_app",
                                 "backup mem_lib", "stash create_stash mem_lib", "stash write_bundle mem_lib",
                                 "reset reset_ref mem_app", "reset reset_ref mem_lib"}));

    const Record done = on_disk();
    EXPECT_EQ(done.state, OState::Aborted);
    const auto bundle_text = read_file(root() / bundle::bundle_relative("stash_" + merge_id()));
    for (const char* id : {"mem_app", "mem_lib"}) {
        SCOPED_TRACE(id);
        const auto& row = done.participants.at(id).preservation.at(0);
        EXPECT_EQ(row.backup_ref, backup_ref(Owner::participant(id)));
        EXPECT_EQ(row.backup_commit, later[id]);
        EXPECT_EQ(row.reset_commit, protected_commit[id]);
        EXPECT_FALSE(row.noop_commit);
        EXPECT_EQ(rev_parse(repo(id), *row.backup_ref), later[id]);
        const auto stashes = backend()->preservation_stashes(repo(id), merge_id()).value();
        ASSERT_EQ(stashes.size(), 1U);
        EXPECT_EQ(row.stash_object_id, stashes.front().stash_oid);
        EXPECT_EQ(stashes.front().base_oid, later[id]);
        EXPECT_NE(bundle_text.find(stashes.front().stash_oid), std::string::npos) << bundle_text;
        // The rollback took the member back to where the merge found it, its work safe in the stash.
        EXPECT_EQ(rev_parse(repo(id), "HEAD"), ws().member(id).before);
        EXPECT_EQ(git_ok(repo(id), {"status", "--porcelain"}), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cursor, CursorRun, ::testing::Values(Q::Preserve, Q::Abort),
                         [](const auto& info) { return info.param == Q::Preserve ? "Preserve" : "PlainAbort"; });

TEST_F(Cursor, CleanOwnersGetNoOpsThatKeepWhatTheyRecorded) {
    // "mem_app" is still at its merge result and clean; "mem_lib" moved on and is clean, its backup
    // already recorded.
    commit_after_merge("mem_lib");
    Evidence lib_row = preserved_row(repo("mem_lib"), Owner::participant("mem_lib"), std::nullopt);
    record.participants.at("mem_lib").preservation = {lib_row};
    write(record);

    auto runtime = lane();
    const auto ran = run_with(Q::Preserve, runtime);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(intents(runtime), (std::vector<std::string>{"record_artifact_noop mem_app", "record_artifact_noop mem_lib",
                                                          "record_reset_noop mem_app", "begin_reset_attached_ref mem_lib",
                                                          "rollback_entry"}));
    EXPECT_EQ(runtime.steps, (std::vector<std::string>{"reset reset_ref mem_lib"}));

    const Record done = on_disk();
    const auto& app = done.participants.at("mem_app").preservation.at(0);
    EXPECT_EQ(app.noop_commit, protected_commit["mem_app"]) << "no backup: the protected commit";
    EXPECT_EQ(app.reset_commit, protected_commit["mem_app"]);
    EXPECT_FALSE(app.backup_ref || app.stash_id);
    const auto& lib = done.participants.at("mem_lib").preservation.at(0);
    EXPECT_EQ(lib.noop_commit, lib_row.backup_commit) << "a recorded backup: its commit";
    EXPECT_EQ(lib.backup_commit, lib_row.backup_commit);
    EXPECT_EQ(lib.reset_commit, protected_commit["mem_lib"]);
    EXPECT_FALSE(fs::exists(root() / bundle::bundle_relative("stash_" + merge_id()))) << "nothing was stashed";
}

TEST_F(Cursor, NoOwnerHandsOverToTheRollbackAtOnce) {
    qov_test::merge_workspace::MergeWorkspace& made = workspace({{"same", SourceShape::UpToDate}});
    record = preserving(made, {});
    write(record);
    EXPECT_EQ(fact_outcome(cursor()), "rollback_entry");

    // A bundle with no owner to account for it is refused, not overwritten.
    const fs::path stray = root() / bundle::bundle_relative("stash_" + merge_id());
    write_file(stray, "schema: qov.stash-bundle/v0\n");
    EXPECT_EQ(fact_outcome(cursor()), plain_refusal("preservation bundle exists for an empty owner set"));
    fs::remove(stray);

    auto runtime = lane();
    const auto ran = run_with(Q::Preserve, runtime);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(intents(runtime), (std::vector<std::string>{"rollback_entry"}));
    EXPECT_TRUE(runtime.steps.empty());
    EXPECT_EQ(on_disk().state, OState::Aborted);
}

TEST_F(Cursor, AnOwnerThatMovedOnAfterItsNoOpHasNoBackupToResetFrom) {
    // "mem_app" was found clean at its merge result and recorded so; a commit made by hand before
    // its reset has no backup ref that would keep it.
    Evidence row;
    row.noop_commit = protected_commit["mem_app"];
    record.participants.at("mem_app").preservation = {row};
    Evidence lib;
    lib.noop_commit = protected_commit["mem_lib"];
    record.participants.at("mem_lib").preservation = {lib};
    write(record);
    EXPECT_EQ(fact_outcome(cursor()), "record_reset_noop mem_app");

    commit_after_merge("mem_app");
    EXPECT_EQ(fact_outcome(cursor()), owner_refusal("mem_app", "app", "reset owner has no durable backup target"));
}

TEST_F(Cursor, ALaterOwnersEvidenceBlocksAnEarlierIntent) {
    // "mem_lib" is durable already while "mem_app" acquired work: preserving it now would put its
    // steps after a later owner's.
    commit_after_merge("mem_lib");
    backed_up("mem_lib");
    dirty("mem_app");
    write(record);
    const std::string blocked =
        owner_refusal("mem_app", "app", "preservation owner acquired new work ahead of a later durable owner");
    EXPECT_EQ(fact_outcome(cursor()), blocked) << "stash intent";

    commit_after_merge("mem_app");
    EXPECT_EQ(fact_outcome(cursor()), blocked) << "backup intent";
}

struct PrefixCase {
    std::string name;
    std::function<void(Cursor&, Record&)> arrange;
    std::string expected;
};

class PendingPrefix : public Cursor, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(PendingPrefix, IsRefusedWhenTheStepsBeforeThePendingOneAreNotExact) {
    GetParam().arrange(*this, record);
    write(record);
    EXPECT_EQ(fact_outcome(cursor()), GetParam().expected);
    // The executor asks the same question before it acts.
    const auto at = stored();
    const auto exact = preservation::execution_prefix_is_exact(services(), at, *at.record.pending_preservation);
    if (GetParam().expected.starts_with("not_started")) {
        EXPECT_TRUE(exact) << exact.error().message;
    } else {
        EXPECT_EQ(outcome(exact), GetParam().expected);
    }
}

Pending backup_of(Cursor& c, const std::string& id) {
    return Pending{Pending::BackupRef{Owner::participant(id), backup_ref(Owner::participant(id)),
                                     rev_parse(c.repo(id), "HEAD")}};
}

Pending reset_of(Cursor& c, const std::string& id, const std::string& backup) {
    return Pending{Pending::ResetAttachedRef{Owner::participant(id), "main", backup, c.protected_commit[id], RP::ResetRef,
                                            std::nullopt}};
}

INSTANTIATE_TEST_SUITE_P(
    Cursor, PendingPrefix,
    ::testing::Values(
        PrefixCase{"BackupInOrder",
                   [](Cursor& c, Record& r) {
                       c.commit_after_merge("mem_app");
                       r.pending_preservation = backup_of(c, "mem_app");
                   },
                   "not_started mem_app"},
        PrefixCase{"BackupSkipsAnEarlierOwner",
                   [](Cursor& c, Record& r) {
                       c.commit_after_merge("mem_app");
                       c.commit_after_merge("mem_lib");
                       r.pending_preservation = backup_of(c, "mem_lib");
                   },
                   owner_refusal("mem_app", "app", "preservation cursor skips an unfinished earlier artifact")},
        PrefixCase{"BackupSkipsAnEarlierStash",
                   [](Cursor& c, Record& r) {
                       c.commit_after_merge("mem_app");
                       c.backed_up("mem_app");
                       r.participants.at("mem_app").preservation.at(0).noop_commit.reset();
                       c.dirty("mem_app");
                       c.commit_after_merge("mem_lib");
                       r.pending_preservation = backup_of(c, "mem_lib");
                   },
                   owner_refusal("mem_app", "app", "preservation cursor skips an unfinished earlier artifact")},
        PrefixCase{"StashBeforeItsBackup",
                   [](Cursor& c, Record& r) {
                       c.commit_after_merge("mem_app");
                       c.dirty("mem_app");
                       Pending stash = stash_action(c.repo("mem_app"), Owner::participant("mem_app"), SP::CreateStash,
                                                    image_digest(c.repo("mem_app")));
                       std::get<Pending::Stash>(stash.value).head_commit = c.protected_commit["mem_app"];
                       r.pending_preservation = stash;
                   },
                   owner_refusal("mem_app", "app", "pending stash precedes its backup-ref position")},
        PrefixCase{"ResetSkipsAnEarlierReset",
                   [](Cursor& c, Record& r) {
                       c.commit_after_merge("mem_app");
                       c.backed_up("mem_app");
                       const std::string lib_later = c.commit_after_merge("mem_lib");
                       c.backed_up("mem_lib");
                       r.pending_preservation = reset_of(c, "mem_lib", lib_later);
                   },
                   owner_refusal("mem_lib", "lib", "pending reset skips an earlier reset owner")},
        PrefixCase{"ResetBeforeALaterStash",
                   [](Cursor& c, Record& r) {
                       const std::string app_later = c.commit_after_merge("mem_app");
                       c.backed_up("mem_app");
                       c.commit_after_merge("mem_lib");
                       r.pending_preservation = reset_of(c, "mem_app", app_later);
                   },
                   owner_refusal("mem_lib", "lib", "preservation cursor skips an unfinished earlier artifact")},
        PrefixCase{"BundleWithoutAStash",
                   [](Cursor& c, Record& r) {
                       c.commit_after_merge("mem_app");
                       write_file(c.root() / bundle::bundle_relative("stash_" + merge_id()), "schema: x\n");
                       r.pending_preservation = backup_of(c, "mem_app");
                   },
                   owner_refusal("mem_lib", "lib", "preservation bundle does not match the exact durable cursor prefix")}),
    [](const auto& info) { return info.param.name; });

TEST_F(Cursor, APendingStepOfNoOwnerIsOutsideTheOwnerOrder) {
    commit_after_merge("mem_app");
    record.pending_preservation = backup_of(*this, "mem_app");
    write(record);
    const auto at = stored();
    auto plans = owners();
    plans.erase(plans.begin());
    EXPECT_EQ(outcome(preservation::plan_for_action(plans, *at.record.pending_preservation)),
              plain_refusal("pending preservation owner is outside the frozen owner order"));
    EXPECT_EQ(outcome(preservation::plan_for_action({}, *at.record.pending_preservation)),
              plain_refusal("pending preservation owner is outside the frozen owner order"));
}

TEST_F(Cursor, RecoveryResumesOnlyFromAnExactPendingStep) {
    write(record);
    EXPECT_EQ(outcome(preservation::pending_recovery_is_exact(services(), stored())),
              plain_refusal("preserving recovery has no retained preservation journal"));

    commit_after_merge("mem_app");
    backed_up("mem_app");
    record.participants.at("mem_app").preservation.at(0).noop_commit.reset();
    dirty("mem_app");
    record.pending_preservation =
        stash_action(repo("mem_app"), Owner::participant("mem_app"), SP::CreateStash, image_digest(repo("mem_app")));
    write(record);
    EXPECT_EQ(preservation::pending_recovery_is_exact(services(), stored()), true) << "before the stash";

    const std::string head = rev_parse(repo("mem_app"), "HEAD");
    ASSERT_TRUE(backend()->stash_for_merge_preservation_checked(repo("mem_app"), merge_id(), "main", head,
                                                                image_digest(repo("mem_app")), true));
    EXPECT_EQ(preservation::pending_recovery_is_exact(services(), stored()), true) << "after the stash";

    write_file(repo("mem_app") / "new.txt", "new\n");
    EXPECT_EQ(preservation::pending_recovery_is_exact(services(), stored()), false) << "new work beside the stash";
}

}  // namespace
}  // namespace merge_preservation_test

namespace merge_preservation_test {
namespace {

// The whole lane in the engine loop over the reverse runtime, entry and executor included.
class WholeLane : public PreservationTest {
  protected:
    // A preserving abort of a start whose root publication stopped once its marker and lock
    // stood written, with work of the root's own; the test below says what it must leave.
    void abort_with_preservation_mid_publication(bool integrity_marker_written);

    // Stops a start's root publication once its marker and lock stand written, the index still
    // the old one.
    auto marker_and_lock_published() const {
        return [this](const StoredV1Record& at, const a::BoundObservationRequest& asked) {
            const auto& publication = at.record.publication;
            if (asked.key().kind.name != a::ObservationKindName::Publication || !publication || !publication->candidate ||
                publication->step != lifecycle::PublicationStep::PublishingCandidate) {
                return false;
            }
            return file(merge_rollback_lane_test::lock) == publication->candidate->lock_yaml &&
                   file(*publication->candidate_marker_path) == publication->candidate->marker_yaml;
        };
    }

    // The preservation steps the runtime ran, in words.
    static std::vector<std::string> preservation_steps(const merge_rollback_lane_test::RecordingRuntime& runtime) {
        std::vector<std::string> steps;
        for (const auto& action : runtime.actions) {
            if (const auto* step = std::get_if<a::PhysicalActionKind::Preservation>(&action.value)) {
                steps.push_back(CursorRuntime::step_words(step->action));
            }
        }
        return steps;
    }

    // The one preservation stash of the repository, listed by the merge's bundle.
    std::string listed_stash(const fs::path& repository) const {
        const auto stashes = backend()->preservation_stashes(repository, merge_id()).value();
        if (stashes.size() != 1) return fmt::format("{} stashes", stashes.size());
        const auto text = read_file(root() / bundle::bundle_relative("stash_" + merge_id()));
        if (text.find(stashes.front().stash_oid) == std::string::npos) return "unlisted";
        return stashes.front().stash_oid;
    }
};

// A start stopped on a conflict after two members were fast-forwarded, each of which then got a
// commit and work of its own.
TEST_F(WholeLane, APreservingAbortKeepsTheWorkOfTwoMembersAndEndsAborted) {
    workspace({{"app", SourceShape::FastForward}, {"lib", SourceShape::FastForward}, {"clash", SourceShape::Conflict}});
    write(ws().record());
    const auto started = run(Q::ResumeStart);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    ASSERT_EQ(on_disk().state, OState::AwaitingResolution);
    std::map<std::string, std::string> later;
    for (const char* id : {"mem_app", "mem_lib"}) {
        later[id] = commit_after_merge(id);
        dirty(id);
        git_ok(repo(id), {"add", "work.txt"});
        dirty(id, "notes.txt");
    }

    merge_rollback_lane_test::RecordingRuntime runtime(reverse());
    const auto ran = run_with(Q::Preserve, runtime);
    ASSERT_TRUE(ran.has_value()) << refusal_text(ran.error());
    EXPECT_EQ(preservation_steps(runtime),
              (std::vector<std::string>{"backup mem_app", "stash create_stash mem_app", "stash write_bundle mem_app",
                                        "backup mem_lib", "stash create_stash mem_lib", "stash write_bundle mem_lib",
                                        "reset reset_ref mem_app", "reset reset_ref mem_lib"}));

    const Record done = on_disk();
    EXPECT_EQ(done.state, OState::Aborted);
    for (const char* id : {"mem_app", "mem_lib"}) {
        SCOPED_TRACE(id);
        const std::string stash = listed_stash(repo(id));
        ASSERT_EQ(stash.size(), 40U) << stash;
        EXPECT_EQ(rev_parse(repo(id), stash + "^1"), later[id]);
        EXPECT_EQ(git_ok(repo(id), {"diff", "--name-only", stash + "^1", stash + "^2"}), "work.txt");
        EXPECT_EQ(git_ok(repo(id), {"show", "--name-only", "--format=", stash + "^3"}), "notes.txt");
        EXPECT_EQ(rev_parse(repo(id), backup_ref(Owner::participant(id))), later[id]);
        EXPECT_EQ(rev_parse(repo(id), "HEAD"), ws().member(id).before);
        EXPECT_EQ(git_ok(repo(id), {"status", "--porcelain", "--untracked-files=all"}), "");
    }
    EXPECT_EQ(rev_parse(repo("mem_clash"), "HEAD"), ws().member("mem_clash").before);
}

// A start that published its whole result on the root, after which the root got work of its own:
// the root's stash passes its root phases (the managed files already stand as the hand-off says,
// so only the stash itself and the bundle run) and the rollback takes the root back.
TEST_F(WholeLane, APreservingAbortAfterTheRootPublicationKeepsTheRootsWork) {
    workspace({{"app", SourceShape::FastForward}});
    write(ws().record());
    const std::string root_before = rev_parse(root(), "HEAD");
    publish_fully();
    write_file(root() / "notes.txt", "the root's own work\n");

    merge_rollback_lane_test::RecordingRuntime runtime(reverse());
    const auto ran = run_with(Q::Preserve, runtime);
    ASSERT_TRUE(ran.has_value()) << refusal_text(ran.error());
    EXPECT_EQ(preservation_steps(runtime), (std::vector<std::string>{"stash create_stash @root", "stash write_bundle @root"}));

    EXPECT_EQ(on_disk().state, OState::Aborted);
    const std::string stash = listed_stash(root());
    ASSERT_EQ(stash.size(), 40U) << stash;
    EXPECT_EQ(git_ok(root(), {"show", "--name-only", "--format=", stash + "^3"}), "notes.txt");
    EXPECT_EQ(git_ok(root(), {"diff", "--name-only", stash + "^1", stash}), "") << "the stash holds a managed file";
    EXPECT_EQ(rev_parse(root(), "HEAD"), root_before) << "the root is back where the merge found it";
    EXPECT_FALSE(fs::exists(root() / "notes.txt"));
    EXPECT_EQ(rev_parse(repo("mem_app"), "HEAD"), ws().member("mem_app").before);
}

// A start whose root publication stopped right after the marker and the lock were written (the
// evidence commit made, the index still the old one), after which the root got work of its own:
// the root's stash now has to take the merge's files out of the way and put them back around the
// stash itself. The evidence commit holds the publication's integrity marker while the index and
// the worktree still hold the old one, so that marker has to move with the lock, or the stash
// would take it for the root's own work and the hand-off could never be restored. The marker is
// written just before the index is staged: a publication cut between the two leaves the new
// marker on disk, which stands for the same hand-off, and the way back writes the old one.
TEST_F(WholeLane, APreservingAbortDuringTheRootPublicationStashesAroundTheMergesFiles) {
    abort_with_preservation_mid_publication(false);
}

TEST_F(WholeLane, APreservingAbortOfARootCutBetweenItsIntegrityMarkerAndItsIndexStashesAroundTheMergesFiles) {
    abort_with_preservation_mid_publication(true);
}

// The reverse runtime, changing an owner by hand right after it ran a given step (another process
// strikes between two steps of one preserving abort), or right before it runs it, once the step's
// observation has read every owner.
class ChangeAfterStep final : public service::ExactObserver, public service::PhysicalExecutor {
  public:
    enum class When { After, Before };
    ChangeAfterStep(merge::v1_lifecycle::reverse::ReverseRuntime inner, std::string step, std::function<void()> change,
                    When when = When::After)
        : inner_(std::move(inner)), step_(std::move(step)), change_(std::move(change)), when_(when) {}
    Result<r::BoundExactObservation> observe(const StoredV1Record& stored,
                                             const a::BoundObservationRequest& request) override {
        return inner_.observe(stored, request);
    }
    a::ExecutionDiagnostic execute(const store::V1MutationLease& lease, const StoredV1Record& stored,
                                   const a::PhysicalActionKind& action) override {
        const auto* step = std::get_if<a::PhysicalActionKind::Preservation>(&action.value);
        const bool due = step != nullptr && CursorRuntime::step_words(step->action) == step_ && change_;
        if (due && when_ == When::Before) std::exchange(change_, {})();
        auto diagnostic = inner_.execute(lease, stored, action);
        if (due && when_ == When::After) std::exchange(change_, {})();
        return diagnostic;
    }

  private:
    merge::v1_lifecycle::reverse::ReverseRuntime inner_;
    std::string step_;
    std::function<void()> change_;
    When when_;
};

// The repositories one preserving abort keeps open from step to step still answer every owner's
// plan from disk: an owner whose branch, HEAD, merge state, backup ref or stash another process
// changed between two steps is refused by the next step's plan, as a fresh invocation refuses it,
// and nothing more is done to it. A step's execution plans every owner again instead of taking the
// answers its observation read: an owner changed between the two (its backup ref moved, a stash
// dropped or made, its index rewritten) is refused before the step changes anything.
TEST_F(WholeLane, AnOwnerChangedBetweenTwoStepsOfOneAbortIsRefusedAtTheNextStep) {
    using When = ChangeAfterStep::When;
    struct Case {
        const char* what;
        When when;
        const char* step;
        const char* owner;
        std::function<void()> change;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"branch rewound", When::After, "backup mem_app", "mem_lib",
         [this] { git_ok(repo("mem_lib"), {"update-ref", "refs/heads/main", ws().member("mem_lib").before}); },
         "member 'mem_lib' at 'lib': preservation owner was rewound or diverged from its immutable anchor"},
        {"HEAD detached", When::After, "stash create_stash mem_app", "mem_lib",
         [this] { git_ok(repo("mem_lib"), {"checkout", "-q", "--detach"}); },
         "member 'mem_lib' at 'lib': preservation owner is not attached to its recorded branch"},
        {"merge state written", When::After, "stash write_bundle mem_app", "mem_lib",
         [this] { write_file(repo("mem_lib") / ".git/MERGE_HEAD", rev_parse(repo("mem_lib"), "HEAD") + "\n"); },
         "member 'mem_lib' at 'lib': preservation requires a clean native Git integration state"},
        {"foreign backup ref", When::After, "backup mem_app", "mem_lib",
         [this] { git_ok(repo("mem_lib"), {"update-ref", backup_ref(Owner::participant("mem_lib")), "HEAD"}); },
         "member 'mem_lib' at 'lib': preservation backup ref is missing, foreign, or attached to the wrong commit"},
        {"stash dropped", When::After, "backup mem_lib", "mem_app",
         [this] { git_ok(repo("mem_app"), {"stash", "drop", "-q"}); },
         "member 'mem_app' at 'app': native preservation stash is missing, duplicated, or has a foreign identity"},
        {"backup ref moved before a step runs", When::Before, "stash create_stash mem_lib", "mem_app",
         [this] { git_ok(repo("mem_app"), {"update-ref", backup_ref(Owner::participant("mem_app")), "HEAD~1"}); },
         "member 'mem_app' at 'app': preservation backup ref is missing, foreign, or attached to the wrong commit"},
        {"stash dropped before a step runs", When::Before, "backup mem_lib", "mem_app",
         [this] { git_ok(repo("mem_app"), {"stash", "drop", "-q"}); },
         "member 'mem_app' at 'app': native preservation stash is missing, duplicated, or has a foreign identity"},
        {"stash of other work made before its own", When::Before, "stash create_stash mem_lib", "mem_lib",
         [this] {
             write_file(repo("mem_lib") / "more.txt", "more work\n");
             git_ok(repo("mem_lib"),
                    {"stash", "push", "-q", "-u", "-m", qov_core::git::preservation::stash_message(merge_id())});
         },
         "member 'mem_lib' at 'lib': native preservation stash is missing, duplicated, or has a foreign identity"},
        {"index rewritten before its stash", When::Before, "stash create_stash mem_lib", "mem_lib",
         [this] {
             write_file(repo("mem_lib") / "staged.txt", "staged by hand\n");
             git_ok(repo("mem_lib"), {"add", "staged.txt"});
         },
         "member 'mem_lib' at 'lib': persisted stash action no longer has its recorded HEAD and preimage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        workspace({{"app", SourceShape::FastForward}, {"lib", SourceShape::FastForward}, {"clash", SourceShape::Conflict}});
        write(ws().record());
        ASSERT_TRUE(run(Q::ResumeStart).has_value());
        for (const char* id : {"mem_app", "mem_lib"}) {
            commit_after_merge(id);
            dirty(id);
        }
        // What mem_lib shows right after the change: a refusal before the step leaves it so.
        const auto lib_state = [this] {
            const fs::path lib = repo("mem_lib");
            return rev_parse(lib, "HEAD") + "\n" + git_ok(lib, {"stash", "list"}) + "\n" +
                   git_ok(lib, {"status", "--porcelain", "-uall"});
        };
        std::string changed;
        ChangeAfterStep runtime(reverse(), c.step, [&] { c.change(), changed = lib_state(); }, c.when);
        const auto ran = run_with(Q::Preserve, runtime);
        ASSERT_FALSE(ran.has_value()) << c.what;
        EXPECT_EQ(ran.error().code, ErrorCode::PreservationEvidenceMismatch) << refusal_text(ran.error());
        EXPECT_EQ(ran.error().member_id, c.owner) << refusal_text(ran.error());
        EXPECT_EQ(ran.error().message, c.refusal);
        EXPECT_EQ(on_disk().state, OState::Preserving);
        if (c.when == When::Before) {
            EXPECT_EQ(lib_state(), changed) << "the step ran";
        }
    }
}

// With enough owners to plan them side by side at every step, the owners are still preserved one
// after another in their order, and an owner changed between two steps (a later one's HEAD
// detached, a stash pushed by hand beside an earlier one's) is refused by the next step's plan.
TEST_F(WholeLane, ManyOwnersPlannedSideBySideArePreservedInOrderAndAChangeBetweenStepsIsRefused) {
    constexpr int owners = 8;
    const auto id_of = [](int i) { return fmt::format("mem_m{}", i); };
    const auto started = [&] {
        std::vector<std::pair<std::string, SourceShape>> members;
        for (int i = 0; i < owners; ++i) members.emplace_back(fmt::format("m{}", i), SourceShape::FastForward);
        members.emplace_back("clash", SourceShape::Conflict);
        workspace(members);
        write(ws().record());
        ASSERT_TRUE(run(Q::ResumeStart).has_value());
        for (int i = 0; i < owners; ++i) {
            commit_after_merge(id_of(i));
            dirty(id_of(i));
        }
    };

    started();
    merge_rollback_lane_test::RecordingRuntime runtime(reverse());
    const auto ran = run_with(Q::Preserve, runtime);
    ASSERT_TRUE(ran.has_value()) << refusal_text(ran.error());
    std::vector<std::string> expected;
    for (int i = 0; i < owners; ++i) {
        for (const char* step : {"backup ", "stash create_stash ", "stash write_bundle "}) expected.push_back(step + id_of(i));
    }
    for (int i = 0; i < owners; ++i) expected.push_back("reset reset_ref " + id_of(i));
    EXPECT_EQ(preservation_steps(runtime), expected);
    EXPECT_EQ(on_disk().state, OState::Aborted);

    struct Case {
        const char* what;
        const char* after_step;
        int owner;
        std::function<void(const fs::path&)> change;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"a later owner's HEAD detached", "backup mem_m1", 6,
         [](const fs::path& repo) { git_ok(repo, {"checkout", "-q", "--detach"}); },
         "member 'mem_m6' at 'm6': preservation owner is not attached to its recorded branch"},
        {"a stash pushed by hand beside an earlier owner's", "stash write_bundle mem_m4", 2,
         [](const fs::path& repo) {
             write_file(repo / "more.txt", "more work\n");
             git_ok(repo, {"stash", "push", "-q", "-u", "-m", qov_core::git::preservation::stash_message(merge_id())});
         },
         "member 'mem_m2' at 'm2': native preservation stash is missing, duplicated, or has a foreign identity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        started();
        const fs::path changed = repo(id_of(c.owner));
        ChangeAfterStep changing(reverse(), c.after_step, [&] { c.change(changed); });
        const auto refused = run_with(Q::Preserve, changing);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::PreservationEvidenceMismatch) << refusal_text(refused.error());
        EXPECT_EQ(refused.error().member_id, id_of(c.owner)) << refusal_text(refused.error());
        EXPECT_EQ(refused.error().message, c.refusal);
        EXPECT_EQ(on_disk().state, OState::Preserving);
    }
}

void WholeLane::abort_with_preservation_mid_publication(bool integrity_marker_written) {
    const std::string earlier_marker = workspace({{"app", SourceShape::FastForward}}).commit_earlier_marker();
    write(ws().record());
    const std::string root_before = rev_parse(root(), "HEAD");
    const auto integrity_before = file(merge_rollback_lane_test::integrity_marker);
    const auto earlier_before = file(earlier_marker);
    merge_rollback_lane_test::StopWhen<merge::v1_lifecycle::forward::ForwardRuntime> stop(runtime(),
                                                                                     marker_and_lock_published());
    const auto started = run_with(Q::ResumeStart, stop);
    ASSERT_FALSE(started.has_value());
    ASSERT_EQ(started.error().message, "stopped");
    if (integrity_marker_written) {
        const auto candidate = *on_disk().publication->candidate;
        ASSERT_TRUE(candidate.conf_integrity);
        write_file(root() / merge_rollback_lane_test::integrity_marker, candidate.conf_integrity->yaml);
    }
    write_file(root() / "notes.txt", "the root's own work\n");

    merge_rollback_lane_test::RecordingRuntime reversing(reverse());
    const auto ran = run_with(Q::Preserve, reversing);
    ASSERT_TRUE(ran.has_value()) << refusal_text(ran.error()) << "\n"
                                 << fmt::format("{}", fmt::join(preservation_steps(reversing), "\n"));
    const auto steps = preservation_steps(reversing);
    EXPECT_GT(steps.size(), 2U) << "the root's managed files were never moved";
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "stash create_stash @root"), 1);

    EXPECT_EQ(on_disk().state, OState::Aborted);
    const std::string stash = listed_stash(root());
    ASSERT_EQ(stash.size(), 40U) << stash;
    EXPECT_EQ(git_ok(root(), {"show", "--name-only", "--format=", stash + "^3"}), "notes.txt")
        << "the generated marker is not the root's work";
    EXPECT_EQ(git_ok(root(), {"diff", "--name-only", stash + "^1", stash}), "")
        << "the generated lock and integrity marker are not either";
    EXPECT_EQ(git_ok(root(), {"diff", "--name-only", stash + "^1", stash + "^2"}), "") << "nor is their index";
    EXPECT_EQ(rev_parse(root(), "HEAD"), root_before);
    EXPECT_EQ(file(merge_rollback_lane_test::integrity_marker), integrity_before);
    EXPECT_EQ(file(earlier_marker), earlier_before);
    EXPECT_EQ(git_ok(root(), {"status", "--porcelain"}), "") << "the root is its restore commit again";
    EXPECT_FALSE(fs::exists(root() / "notes.txt"));
}


}  // namespace
}  // namespace merge_preservation_test
