// The pending preservation step held against the live owner: a backup ref, a stash and a branch
// reset of a plain member each observed before, after and in the states a hand edit leaves, and a
// root owner with a candidate hand-off driven through every phase of its stash and reset with the
// Git layer's own root steps, chosen by the step tables.

#include <functional>

#include "operation/operation_services.hpp"
#include "preservation_support.hpp"
#include "workspace/discovery.hpp"
#include "workspace_ops/merge/preserve/artifacts.hpp"

namespace merge_preservation_test {
namespace {

using qov_core::git::GitRootPreservationStep;
using Prefix = journal::PublicationPrefixV1;
using qov_test::read_file;
using IndexForm = journal::PublicationIndexFormV1;
using Handoff = journal::PreservationPublicationHandoffV1;

// The arguments run from form, to form, object. With the numbers listed in the first test,
// managed(2, 0, 3) takes the parent from its hand-off form to its clean form.
GitRootPreservationStep managed(std::uint8_t from, std::uint8_t to, std::uint8_t object) {
    return {GitRootPreservationStep::ManagedObject{from, to, object}};
}

// ------------------------------------------------------------------ the step tables

TEST(StepTables, NameTheRootStepOfEveryPhaseAndGuardOnlyUpToTheStash) {
    // Forms: 0 clean, 1 protected, 2 hand-off. Objects: 0 marker, 1 lock, 2 index, 3 parent.
    const std::vector<std::pair<SP, GitRootPreservationStep>> stash = {
        {SP::NormalizeParent, managed(2, 0, 3)}, {SP::NormalizeMarker, managed(2, 0, 0)},
        {SP::NormalizeLock, managed(2, 0, 1)},   {SP::NormalizeIndex, managed(2, 0, 2)},
        {SP::CreateStash, {GitRootPreservationStep::CreateStash{"m1"}}},
        {SP::RestoreIndex, managed(0, 2, 2)},    {SP::RestoreLock, managed(0, 2, 1)},
        {SP::RestoreParent, managed(0, 2, 3)},   {SP::RestoreMarker, managed(0, 2, 0)},
    };
    // Both tables are compared step by step because the numbers in a ManagedObject are all of one
    // type; a swapped from and to would still compile and would run the step backwards.
    for (const auto& [phase, step] : stash) {
        const auto got = preservation::stash_step(phase, "m1");
        ASSERT_TRUE(got) << static_cast<int>(phase) << ": " << got.error().message;
        EXPECT_EQ(*got, step) << static_cast<int>(phase);
        // The comparison relies on the declared order of the enum. The phases up to and including
        // CreateStash carry the digest of the recorded work; from RestoreIndex on there is none,
        // since the stash has by then taken that work out of the checkout and the digest could not
        // match.
        const bool guarded = static_cast<int>(phase) <= static_cast<int>(SP::CreateStash);
        EXPECT_EQ(preservation::stash_guard(phase, "digest"),
                  guarded ? std::optional<std::string>("digest") : std::nullopt)
            << static_cast<int>(phase);
    }
    // These two phases touch no Git object of the root, so asking for their step is an error and
    // not an empty step, while their guard is simply absent.
    for (const SP phase : {SP::WriteBundle, SP::Complete}) {
        EXPECT_EQ(outcome(preservation::stash_step(phase, "m1")), plain_refusal("bundle phase has no root Git step"));
        EXPECT_EQ(preservation::stash_guard(phase, "digest"), std::nullopt);
    }

    // Preparation runs from the hand-off form to the clean form, as for a stash. The way back
    // differs: after a reset the objects are restored from the protected form, 1 to 2, where a
    // stash restores them from the clean form, 0 to 2.
    const std::vector<std::pair<RP, GitRootPreservationStep>> reset = {
        {RP::PrepareParent, managed(2, 0, 3)}, {RP::PrepareMarker, managed(2, 0, 0)},
        {RP::PrepareLock, managed(2, 0, 1)},   {RP::PrepareIndex, managed(2, 0, 2)},
        {RP::ResetRef, {GitRootPreservationStep::ResetRef{}}},
        {RP::RestoreIndex, managed(1, 2, 2)},  {RP::RestoreLock, managed(1, 2, 1)},
        {RP::RestoreParent, managed(1, 2, 3)}, {RP::RestoreMarker, managed(1, 2, 0)},
    };
    for (const auto& [phase, step] : reset) {
        const auto got = preservation::reset_step(phase);
        ASSERT_TRUE(got) << static_cast<int>(phase) << ": " << got.error().message;
        EXPECT_EQ(*got, step) << static_cast<int>(phase);
    }
    EXPECT_EQ(outcome(preservation::reset_step(RP::Complete)), plain_refusal("complete reset has no Git step"));
}

TEST(StepTables, APlainOwnerHasOnlyItsGitStepAndTheBundle) {
    // The flag tells whether the owner has root phases. With false, CreateStash goes straight to
    // WriteBundle; with true, the managed objects must be restored first, beginning with the
    // index.
    EXPECT_EQ(preservation::next_stash(SP::CreateStash, false).value(), SP::WriteBundle);
    EXPECT_EQ(preservation::next_stash(SP::CreateStash, true).value(), SP::RestoreIndex);
    EXPECT_EQ(preservation::next_stash(SP::WriteBundle, false).value(), SP::Complete);
    // A plain owner gets the same refusal for a root phase before the stash, for one after it, and
    // for Complete. Complete ends the sequence for a root owner too.
    for (const SP phase : {SP::NormalizeParent, SP::RestoreMarker, SP::Complete}) {
        EXPECT_EQ(outcome(preservation::next_stash(phase, false)), plain_refusal("stash phase has no legal successor"));
    }
    EXPECT_EQ(outcome(preservation::next_stash(SP::Complete, true)), plain_refusal("stash phase has no legal successor"));

    // Each successor function accepts its own kind of action. A backup ref has no phase, so it
    // serves as the wrong kind for both.
    const Pending backup{Pending::BackupRef{Owner::participant("mem_app"), "refs/x", "c"}};
    EXPECT_EQ(outcome(preservation::with_stash_phase(backup, SP::Complete, std::nullopt)),
              plain_refusal("stash successor received another action"));
    EXPECT_EQ(outcome(preservation::with_reset_phase(backup, RP::Complete)),
              plain_refusal("reset successor received another action"));
}

TEST(StepTables, AnObjectIdIsSha1OrSha256ByItsWidth) {
    // The number of hex digits picks the algorithm: 40 gives Sha1 and 64 gives Sha256, with the
    // digits kept unchanged.
    EXPECT_EQ(preservation::oid(std::string(40, 'a')).value().algorithm, journal::GitObjectAlgorithmV1::Sha1);
    EXPECT_EQ(preservation::oid(std::string(64, 'b')).value().algorithm, journal::GitObjectAlgorithmV1::Sha256);
    EXPECT_EQ(preservation::oid(std::string(64, 'b')).value().digest_hex, std::string(64, 'b'));
    // Widths next to the two accepted ones, and an empty id, must be refused and not rounded to
    // the nearest algorithm.
    for (const std::size_t width : {0UL, 39UL, 41UL, 63UL}) {
        EXPECT_EQ(outcome(preservation::oid(std::string(width, 'a'))),
                  plain_refusal("stash object id has an unsupported width"))
            << width;
    }
}

// ------------------------------------------------------------------ a plain member

// One member "mem_app" whose merge result got a later commit: its backup ref is due.
class MemberPhases : public PreservationTest {
  protected:
    // protected_commit is the merge result and later is the commit made on top of it, so a backup
    // must keep later while a reset goes back to protected_commit. The record exists in memory
    // alone here; a test adds its pending step and then writes it.
    void SetUp() override {
        workspace({{"app", SourceShape::FastForward}});
        record = preserving(ws(), {"mem_app"});
        protected_commit = *record.participants.at("mem_app").resulting_commit;
        later = commit_after_merge("mem_app");
    }

    const Owner app = Owner::participant("mem_app");
    Record record;
    std::string protected_commit;
    std::string later;
};

// One row of a parameterised test: a change made by hand after the step was recorded, and what the
// observation must then say.
struct HandEdit {
    std::string name;
    // The tables are built before a fixture exists, so the repository path and the merge result
    // are passed in and not captured.
    std::function<void(const fs::path& repo, const std::string& protected_commit)> edit;
    std::string expected;  // a fact in words, or a refusal
};

class BackupEdits : public MemberPhases, public ::testing::WithParamInterface<HandEdit> {};

TEST_P(BackupEdits, AreObservedByTheRefAndTheAttachedHead) {
    const auto& [name, edit, expected] = GetParam();
    record.pending_preservation = Pending{Pending::BackupRef{app, backup_ref(app), later}};
    write(record);
    // The owners are read before the edit. The observation thus holds plans from the time the
    // record and the repository agreed against a repository that has since changed.
    const auto plans = owners();
    edit(repo("mem_app"), protected_commit);
    // Taken after the edit, so the comparison below shows changes made by the observation and not
    // by the row's own edit.
    const auto before = repository_fingerprint(repo("mem_app"));
    const auto fact = pending_over(plans);
    EXPECT_EQ(fact_outcome(fact), expected);
    EXPECT_EQ(repository_fingerprint(repo("mem_app")), before) << "an observation changed the repository";
    // The payload may be read just when there is a fact; a refused row has ended with the text
    // comparison. A finished backup clears the pending step and yields evidence with the ref and
    // commit alone, as no stash, no-op or reset has happened yet.
    if (fact && expected.starts_with("finish_backup_ref")) {
        const auto& done = payload(*fact);
        EXPECT_FALSE(done.pending.has_value());
        ASSERT_TRUE(done.evidence.has_value());
        EXPECT_EQ(done.evidence->backup_ref, backup_ref(app));
        EXPECT_EQ(done.evidence->backup_commit, later);
        EXPECT_FALSE(done.evidence->stash_id || done.evidence->noop_commit || done.evidence->reset_commit);
    }
}

// The ref is what decides first. If it is absent, the attached head tells whether the step can
// still run; if it stands directly at the target, the step is done; in other forms it is
// ambiguous. A detached HEAD is refused although it still names the recorded commit, because the
// branch is part of what was recorded.
INSTANTIATE_TEST_SUITE_P(
    Phases, BackupEdits,
    ::testing::Values(
        HandEdit{"RefAbsentAtTheRecordedHead", [](const fs::path&, const std::string&) {}, "not_started mem_app"},
        HandEdit{"RefDirectAtTheTarget",
                 [](const fs::path& repo, const std::string&) {
                     // HEAD is still the later commit, the target recorded in the step, so this
                     // has the same result as the step itself.
                     git_ok(repo, {"update-ref", backup_ref(Owner::participant("mem_app")), "HEAD"});
                 },
                 "finish_backup_ref mem_app"},
        HandEdit{"RefDirectElsewhere",
                 [](const fs::path& repo, const std::string& protected_commit) {
                     // The merge result is a real commit of this repository but not the recorded
                     // target, so the ref's existence is not enough to call the step finished.
                     git_ok(repo, {"update-ref", backup_ref(Owner::participant("mem_app")), protected_commit});
                 },
                 "ambiguous"},
        HandEdit{"RefSymbolic",
                 [](const fs::path& repo, const std::string&) {
                     // The branch main stands at the target, so this ref resolves to the right
                     // commit. It is still ambiguous, because a symbolic ref would follow the
                     // branch when it moves and so protects nothing.
                     git_ok(repo, {"symbolic-ref", backup_ref(Owner::participant("mem_app")), "refs/heads/main"});
                 },
                 "ambiguous"},
        HandEdit{"RefAbsentHeadMoved",
                 [](const fs::path& repo, const std::string&) {
                     // The new commit moves the attached head away from the recorded target while
                     // the backup ref is still absent, so running the step now would act on a head
                     // it was not recorded for.
                     write_file(repo / "more.txt", "more\n");
                     git_ok(repo, {"add", "more.txt"});
                     git_ok(repo, {"commit", "-q", "-m", "more"});
                 },
                 owner_refusal("mem_app", "app", "persisted backup-ref action no longer has its recorded attached HEAD")},
        HandEdit{"RefAbsentHeadDetached",
                 [](const fs::path& repo, const std::string&) { git_ok(repo, {"checkout", "-q", "--detach"}); },
                 owner_refusal("mem_app", "app", "persisted backup-ref action no longer has its recorded attached HEAD")}),
    [](const auto& info) { return info.param.name; });

// The member backed up at its later commit, with work in its checkout, and the stash step at
// create_stash recorded over that work.
class StashEdits : public MemberPhases, public ::testing::WithParamInterface<HandEdit> {};

TEST_P(StashEdits, AreObservedByTheStashesTheHeadAndTheImage) {
    const auto& [name, edit, expected] = GetParam();
    dirty("mem_app");
    Evidence row = preserved_row(repo("mem_app"), app, std::nullopt);
    record.participants.at("mem_app").preservation = {row};
    // The setup depends on the name of the row. If that row is renamed in the table, this string
    // must change with it, or the case would silently run with work in the checkout.
    const bool clean_preimage = name == "CleanCheckoutRecordedCleanNoStash";
    if (clean_preimage) fs::remove(repo("mem_app") / "work.txt");
    // The digest is taken from the checkout as it stands at this point, so the order matters: make
    // the work, remove it for the clean case, record the step, and after that apply the edit.
    record.pending_preservation = stash_action(repo("mem_app"), app, SP::CreateStash, image_digest(repo("mem_app")));
    write(record);
    const auto plans = owners();
    edit(repo("mem_app"), protected_commit);
    const auto fact = pending_over(plans);
    EXPECT_EQ(fact_outcome(fact), expected);
    if (fact && expected.starts_with("advance_stash")) {
        const auto stashes = backend()->preservation_stashes(repo("mem_app"), merge_id()).value();
        ASSERT_EQ(stashes.size(), 1U);
        const auto& advanced = payload(*fact);
        // The observed position names the phase that was found done, CreateStash, while the
        // pending step already holds its successor, WriteBundle. That step takes the object id of
        // the stash found in the repository, which the recorded step did not have.
        EXPECT_EQ(advanced.observed_position, (Position{Position::Stash{SP::CreateStash}}));
        const auto& next = std::get<Pending::Stash>(advanced.pending->value);
        EXPECT_EQ(next.phase, SP::WriteBundle);
        EXPECT_EQ(next.stash_object_id, preservation::oid(stashes.front().stash_oid).value());
        ASSERT_TRUE(advanced.evidence.has_value());
        // The row is extended and not replaced: the backup ref and commit from the earlier step
        // must survive when the stash id and its object id are added.
        EXPECT_EQ(advanced.evidence->backup_commit, row.backup_commit);
        EXPECT_EQ(advanced.evidence->backup_ref, row.backup_ref);
        EXPECT_EQ(advanced.evidence->stash_id, "stash_" + merge_id());
        EXPECT_EQ(advanced.evidence->stash_object_id, stashes.front().stash_oid);
    }
}

// Uses the checked Git step with the head and image read at this moment, so its own guards pass. A
// failed ASSERT leaves this function alone; the calling test goes on.
void make_stash(const fs::path& repo) {
    const std::string head = rev_parse(repo, "HEAD");
    ASSERT_TRUE(backend()->stash_for_merge_preservation_checked(repo, merge_id(), "main", head, image_digest(repo), true));
}

// With no stash, a head and image that match the record mean not started, and a changed or removed
// work.txt is refused. The clean row is the exception: its image does match, but there was nothing
// to stash, so the lack of a stash cannot tell whether the step ran.
INSTANTIATE_TEST_SUITE_P(
    Phases, StashEdits,
    ::testing::Values(
        HandEdit{"WorkInPlaceNoStash", [](const fs::path&, const std::string&) {}, "not_started mem_app"},
        HandEdit{"StashMade", [](const fs::path& repo, const std::string&) { make_stash(repo); },
                 "advance_stash mem_app"},
        HandEdit{"StashMadeThenNewWork",
                 [](const fs::path& repo, const std::string&) {
                     // One stash of this merge is present as it should be, but the new file means
                     // the checkout is not in the state the stash step leaves, so the step may not
                     // count as done.
                     make_stash(repo);
                     write_file(repo / "new.txt", "new\n");
                 },
                 "ambiguous"},
        HandEdit{"TwoPreservationStashes",
                 [](const fs::path& repo, const std::string&) {
                     // With two stashes for one merge there is no telling which object id belongs
                     // in the evidence, so neither is picked.
                     make_stash(repo);
                     hand_made_preservation_stash(repo);
                 },
                 "ambiguous"},
        // The recorded work is there no more and no stash took it.
        HandEdit{"CleanCheckoutRecordedCleanNoStash", [](const fs::path&, const std::string&) {}, "ambiguous"},
        HandEdit{"WorkGoneNoStash",
                 [](const fs::path& repo, const std::string&) { fs::remove(repo / "work.txt"); },
                 owner_refusal("mem_app", "app", "persisted stash action no longer has its recorded HEAD and preimage")},
        HandEdit{"WorkChangedNoStash",
                 [](const fs::path& repo, const std::string&) { write_file(repo / "work.txt", "other\n"); },
                 owner_refusal("mem_app", "app", "persisted stash action no longer has its recorded HEAD and preimage")}),
    [](const auto& info) { return info.param.name; });

// The member backed up and stashed, its stash step at write_bundle: the bundle is observed against
// the bundle of the owners before it and the bundle including it, afresh at every observation
// (the pending prefix and the pending step of one observation share one reading of the file).
TEST_F(MemberPhases, TheBundlePhaseIsObservedByTheBundleFile) {
    dirty("mem_app");
    // The digest must be read before the stash is made, since stashing removes the work it
    // describes.
    const std::string digest = image_digest(repo("mem_app"));
    const auto made = backend()->stash_for_merge_preservation_checked(repo("mem_app"), merge_id(), "main", later, digest, true);
    ASSERT_TRUE(made) << made.error().message;
    record.participants.at("mem_app").preservation = {preserved_row(repo("mem_app"), app, made->oid)};
    Pending step = stash_action(repo("mem_app"), app, SP::WriteBundle, digest);
    // The bundle phase needs the id of the stash already made. The earlier row holds the same id,
    // so the step and its evidence agree.
    std::get<Pending::Stash>(step.value).stash_object_id = preservation::oid(made->oid).value();
    record.pending_preservation = step;
    write(record);
    const fs::path file = root() / bundle::bundle_relative("stash_" + merge_id());

    // No bundle file exists yet, which for the first owner is the exact prior state.
    EXPECT_EQ(fact_outcome(pending()), "not_started mem_app");
    const auto written = bundle::v1_write_bundle_checked(native_fs(), *backend(), root(), record, owners(), app);
    ASSERT_TRUE(written) << written.error().message;
    const auto done = pending();
    ASSERT_EQ(fact_outcome(done), "advance_stash mem_app");
    EXPECT_EQ(std::get<Pending::Stash>(payload(*done).pending->value).phase, SP::Complete);
    // Writing the bundle moves the step to Complete but adds nothing to the owner's row, whose
    // stash was recorded by the phase before.
    EXPECT_FALSE(payload(*done).evidence.has_value());

    const std::string completed = read_file(file);
    const std::string neither =
        owner_refusal("mem_app", "app", "preservation bundle is neither the exact prior nor completed owner prefix");
    // Each edit is judged twice: `pending` is the outcome of observing the step alone and `cursor`
    // that of the cursor observation, which refuses a damaged bundle where the step alone is
    // merely ambiguous.
    struct Edit {
        const char* name;
        std::function<void()> edit;
        std::string pending;
        std::string cursor;
    };
    std::string same_size = completed;
    // Changes one letter, so the length stays equal and just a comparison of content can notice
    // it. The bundle must contain the word, because find would otherwise give an index outside the
    // string.
    same_size[same_size.find("pending")] = 'P';
    const std::vector<Edit> edits = {
        {"grown", [&] { write_file(file, completed + "# edited\n"); }, "ambiguous", neither},
        {"rewritten_to_the_same_size", [&] { write_file(file, same_size); }, "ambiguous", neither},
        // Its first owner's prior bundle is no file at all.
        {"removed", [&] { fs::remove(file); }, "not_started mem_app", "not_started mem_app"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        // Every pass starts from the completed file and first sees it accepted. A reading kept
        // from an earlier observation would then show up as a wrong answer after the edit.
        write_file(file, completed);
        ASSERT_EQ(fact_outcome(pending()), "advance_stash mem_app");
        e.edit();
        EXPECT_EQ(fact_outcome(pending()), e.pending);
        EXPECT_EQ(fact_outcome(cursor()), e.cursor);
    }
}

// No valid record holds a root-only phase for a plain owner; the observation refuses one all the
// same rather than run a step the owner has no description for.
TEST_F(MemberPhases, APlainStashInARootPhaseIsRefused) {
    dirty("mem_app");
    record.participants.at("mem_app").preservation = {preserved_row(repo("mem_app"), app, std::nullopt)};
    // The record on disk is given a phase that a plain owner may have. The root-only phases are
    // put in afterwards, on the copy that pending_over hands to the callback.
    record.pending_preservation = stash_action(repo("mem_app"), app, SP::CreateStash, image_digest(repo("mem_app")));
    write(record);
    // The phases come from both sides of CreateStash, so normalising and restoring are both
    // covered.
    for (const SP phase : {SP::NormalizeParent, SP::NormalizeIndex, SP::RestoreLock}) {
        const auto fact = pending_over(owners(), [phase](Record& edited) {
            std::get<Pending::Stash>(edited.pending_preservation->value).phase = phase;
        });
        EXPECT_EQ(fact_outcome(fact), owner_refusal("mem_app", "app", "non-root stash carries a root-only phase"))
            << static_cast<int>(phase);
    }
}

// The member backed up at its later commit and its work stashed; the reset of its branch from the
// backup commit back to the merge result pending at `phase`.
class ResetEdits : public MemberPhases {
  protected:
    // The row says the backup commit needed no stash: it carries a no-op at that same commit. The
    // step expects the branch at later and restores it to protected_commit. Reset phases other
    // than ResetRef can be recorded the same way.
    void pending_reset(RP phase) {
        Evidence row = preserved_row(repo("mem_app"), app, std::nullopt);
        row.noop_commit = row.backup_commit;
        record.participants.at("mem_app").preservation = {row};
        record.pending_preservation =
            Pending{Pending::ResetAttachedRef{app, "main", later, protected_commit, phase, std::nullopt}};
        write(record);
    }
};

TEST_F(ResetEdits, AreObservedByTheTwoCommitsOfTheCheckout) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> edit;
        std::string expected;
    };
    // The commit from before the merge is neither the expected nor the restore commit, which gives
    // the third case a head that fits no side of the step.
    const std::string before = ws().member("mem_app").before;
    const std::vector<Case> cases = {
        {"AtTheExpectedCommit", [](const fs::path&) {}, "not_started mem_app"},
        {"AtTheRestoreCommit", [&](const fs::path& r) { git_ok(r, {"reset", "-q", "--hard", protected_commit}); },
         "advance_reset_attached_ref mem_app"},
        {"AtNeither", [&](const fs::path& r) { git_ok(r, {"reset", "-q", "--hard", before}); }, "ambiguous"},
        {"AtTheRestoreCommitWithWork",
         [&](const fs::path& r) {
             // The head is right but a staged file remains. A finished reset leaves a clean
             // checkout, so the commit alone must not count as proof.
             git_ok(r, {"reset", "-q", "--hard", protected_commit});
             write_file(r / "stray.txt", "stray\n");
             git_ok(r, {"add", "stray.txt"});
         },
         "ambiguous"},
    };
    for (const auto& [name, edit, expected] : cases) {
        // The cases share one repository, so each begins by putting the branch back at later. The
        // hard reset also drops what an earlier case staged.
        git_ok(repo("mem_app"), {"reset", "-q", "--hard", later});
        pending_reset(RP::ResetRef);
        const auto plans = owners();
        edit(repo("mem_app"));
        const auto fact = pending_over(plans);
        EXPECT_EQ(fact_outcome(fact), expected) << name;
        if (fact && expected.starts_with("advance")) {
            // A plain owner's reset has nothing to restore: it moves straight to complete.
            const auto& next = std::get<Pending::ResetAttachedRef>(payload(*fact).pending->value);
            EXPECT_EQ(next.phase, RP::Complete) << name;
            EXPECT_FALSE(payload(*fact).evidence.has_value()) << name;
        }
    }
}

TEST_F(ResetEdits, CompleteRecordsTheResetOverTheEarlierRow) {
    // The step is recorded while the branch is still at later; the reset is then done by hand, as
    // if the process had stopped before noting it.
    pending_reset(RP::Complete);
    git_ok(repo("mem_app"), {"reset", "-q", "--hard", protected_commit});
    const auto fact = pending();
    // At Complete there is no successor phase, so the step finishes: pending is cleared and the
    // reset commit joins the backup and no-op commits already in the row.
    ASSERT_EQ(fact_outcome(fact), "finish_reset_attached_ref mem_app");
    const auto& done = payload(*fact);
    EXPECT_FALSE(done.pending.has_value());
    ASSERT_TRUE(done.evidence.has_value());
    EXPECT_EQ(done.evidence->backup_commit, later);
    EXPECT_EQ(done.evidence->noop_commit, later) << "the recorded no-op is kept";
    EXPECT_EQ(done.evidence->reset_commit, protected_commit);

    // Work that reappeared after the reset is no completed reset.
    write_file(repo("mem_app") / "stray.txt", "stray\n");
    // The file is merely untracked here, not staged as in the earlier case, and that is enough to
    // withhold completion.
    EXPECT_EQ(fact_outcome(pending()), "ambiguous");
}

TEST_F(ResetEdits, APlainResetInARootPhaseIsObservedButNeverAdvanced) {
    pending_reset(RP::ResetRef);
    // The root-only phase is set on the observed copy; the record on disk keeps ResetRef.
    const auto at_prepare_lock = [](Record& edited) {
        std::get<Pending::ResetAttachedRef>(edited.pending_preservation->value).phase = RP::PrepareLock;
    };
    // Unlike a stash, a plain reset is not refused for its phase at once. At the expected commit
    // it reads as not started; at the restore commit it reads as done, and the refusal comes when
    // a successor to PrepareLock is looked up.
    EXPECT_EQ(fact_outcome(pending_over(owners(), at_prepare_lock)), "not_started mem_app");
    git_ok(repo("mem_app"), {"reset", "-q", "--hard", protected_commit});
    EXPECT_EQ(fact_outcome(pending_over(owners(), at_prepare_lock)), plain_refusal("reset phase has no legal successor"));
}

TEST(DurabilityFact, CarriesOnlyAPreservationStepCompletion) {
    qov_test::merge_workspace::MergeWorkspace ws({{"app", SourceShape::UpToDate}});
    // Any fact that is no step completion is refused before its tokens are looked at.
    const Pending stash{Pending::Stash{Owner::participant("mem_app"), SP::RestoreIndex, std::nullopt, std::nullopt, "m",
                                       "c", "d", std::nullopt}};
    // An archive completion is a valid fact of another kind, so it reaches the check on the kind
    // of fact without being malformed itself.
    r::ExactObservationFact not_a_step{r::CompletedObservation{r::ArchiveCompletion{}}};
    // The prefix is never read on the refusal path, but a token has no empty form: take one from a
    // live record.
    Record record = preserving(ws, {"mem_app"});
    ws.write_open(record);
    auto services = qov_core::operation::OperationServices::native();
    const auto at = store::CheckedV1Store(services).load_open(ws.root(), merge_id()).value();
    Plan plan;
    plan.owner = Owner::participant("mem_app");
    // The prefix is issued for the same owner and phase as the stash above, which leaves the kind
    // of fact as the thing to be refused.
    const auto prefix = preservation::issue_prefix(at, plan, Position{Position::Stash{SP::RestoreIndex}}).value();
    EXPECT_EQ(outcome(preservation::durability_fact(std::move(not_a_step), stash, prefix)),
              plain_refusal("preservation durability fact requires exact final-only pending structure"));
}

// ------------------------------------------------------------------ a root owner with root phases

// The workspace root as the publication root of a merge whose start published the whole result on
// it ("mem_app" fast-forwarded, the root not selected), handed over as a finished publication
// leaves it; the owners' earlier steps are not this test's concern.
class RootPhases : public PreservationTest {
  protected:
    void SetUp() override {
        workspace({{"app", SourceShape::FastForward}});
        write(ws().record({}, /*with_root=*/false));
        publish_fully();
        // Publishing changes the record on disk, so the copy is loaded again. The composition
        // commit read below comes from that stored publication.
        record = on_disk();
        record.state = lifecycle::OperationState::Preserving;
        // The hand-off says how far the publication got and that its index entries are staged. It
        // has to be in the record before owners() is asked for the root's plan.
        record.preservation_publication_handoff = Handoff::candidate(Prefix::Boundary, IndexForm::Staged);
        write(record);
        composition = *record.publication->composition_commit;
        ASSERT_EQ(rev_parse(root(), "HEAD"), composition);
    }

    Plan root_plan() const {
        const auto plans = owners();
        if (plans.empty() || !std::holds_alternative<Owner::PublicationRoot>(plans.back().owner.value)) {
            // A throw is used because the fatal gtest assertions work just in functions that
            // return void. The root is looked for in the last place of the list, behind the
            // members.
            throw std::logic_error("the publication root is no owner");
        }
        return plans.back();
    }

    // Everything of the root the hand-off prescribes: the managed files, their index entries, the
    // boundary, and every other file below qov.conf (the integrity file, earlier markers).
    std::string managed_state() const {
        // The listing gives mode, object id and stage of each index entry, so a file that is right
        // on disk but wrong in the index still makes two snapshots differ.
        std::string out = git_ok(root(), {"ls-files", "-s", "--", "qov.conf"});
        for (const auto& entry : fs::recursive_directory_iterator(root() / "qov.conf")) {
            if (entry.is_regular_file()) out += "\n" + entry.path().string() + "\n" + read_file(entry.path());
        }
        out += read_file(qov_core::workspace::workspace_exclude_path(root()));
        return out;
    }

    template <class Phase>
    static Phase phase_of(const Pending& action) {
        // The enum type chooses the kind of action to read. If the pending action is of the other
        // kind, std::get throws, which ends the test at once.
        if constexpr (std::is_same_v<Phase, SP>) {
            return std::get<Pending::Stash>(action.value).phase;
        } else {
            return std::get<Pending::ResetAttachedRef>(action.value).phase;
        }
    }

    // Runs each phase of the pending action up to `last`: a phase observed not started runs its
    // root step from the step table; then it is observed done and moves to its successor, which
    // the record takes. A phase whose object already stands in its target form is done at once.
    template <class Phase>
    void drive(Phase last) {
        // Each step table lists nine phases before the last one, so a run that visits each once
        // needs ten passes, the tenth to see the last phase and return. The limit of 12 stops a
        // sequence that goes round in circles.
        for (int guard = 0; guard < 12; ++guard) {
            const auto action = *record.pending_preservation;
            const Phase phase = phase_of<Phase>(action);
            // The last phase is neither observed nor run here; that is left to the caller.
            if (phase == last) return;
            const auto observed = pending();
            ASSERT_TRUE(observed) << static_cast<int>(phase) << ": " << observed.error().message;
            if (describe(*observed) == "not_started @publication-root") {
                // Counts steps that really ran. Phases whose object already stood in its target
                // form are passed over, so the callers can ask for at least one but not for an
                // exact number.
                ++executed;
                const Plan plan = root_plan();
                std::optional<qov_core::git::GitRootPreservationStep> step;
                std::optional<std::string> guard_digest;
                std::string commit;
                if constexpr (std::is_same_v<Phase, SP>) {
                    const auto& stash = std::get<Pending::Stash>(action.value);
                    step = preservation::stash_step(phase, merge_id()).value();
                    // The guard is absent for the restoring phases, and a reset never sets one, so
                    // the Git step gets a digest to check just while the recorded work is still in
                    // place.
                    guard_digest = preservation::stash_guard(phase, stash.preimage_sha256);
                    commit = stash.head_commit;
                } else {
                    step = preservation::reset_step(phase).value();
                    // The commit comes from the action and not from HEAD. A reset thus goes on
                    // using its expected commit for the restoring phases, after ResetRef has
                    // already moved the branch.
                    commit = std::get<Pending::ResetAttachedRef>(action.value).expected_commit;
                }
                const auto spec = merge::preserve::artifacts::v1_root_preservation_spec(*backend(), record, plan, commit);
                // Two things are asked: that the call succeeded, and that it gave a specification
                // at all.
                ASSERT_TRUE(spec && *spec) << static_cast<int>(phase);
                const auto ran = backend()->execute_root_preservation_step_checked(root(), **spec, *step, guard_digest);
                ASSERT_TRUE(ran) << static_cast<int>(phase) << ": " << ran.error().message;
            }
            // Observed again whether or not a step ran. The phase must now read as done; a second
            // not-started answer means the step had no effect that the observation recognises.
            const auto done = pending();
            ASSERT_TRUE(done) << static_cast<int>(phase) << ": " << done.error().message;
            const std::string word = std::is_same_v<Phase, SP> ? "advance_stash" : "advance_reset_attached_ref";
            ASSERT_EQ(describe(*done), word + " @publication-root") << static_cast<int>(phase);
            const auto& advanced = payload(*done);
            record.pending_preservation = advanced.pending;
            // Evidence arrives just with some phases, so an absent value must not wipe the row.
            // The single row replaces the list, which is enough here because it carries the
            // earlier facts along.
            if (advanced.evidence) record.publication->root_preservation = {*advanced.evidence};
            write(record);
        }
        FAIL() << "the phases never reached their last one";
    }

    Record record;
    std::string composition;
    int executed = 0;
};

TEST_F(RootPhases, StashRunsTheRootStepsAndStashesOnlyTheRootsOwnWork) {
    // One untracked and one staged file, because a stash keeps them in different places and both
    // must be found there.
    write_file(root() / "notes.txt", "the root's own work\n");
    write_file(root() / "staged.txt", "staged work\n");
    git_ok(root(), {"add", "staged.txt"});
    const std::string handed_over = managed_state();
    const Plan plan = root_plan();
    ASSERT_TRUE(plan.root_publication_handoff.has_value());
    // The digest goes into the action as its preimage and later becomes the guard of the steps up
    // to the stash, so it must be taken after the work is written and before a phase runs.
    const auto image = merge::preserve::artifacts::v1_preservation_image(*backend(), record, plan, plan.head_commit);
    ASSERT_TRUE(image) << image.error().message;
    Pending::Stash stash;
    stash.owner = Owner::publication_root();
    stash.phase = SP::NormalizeParent;
    stash.message = stash_message();
    stash.head_commit = plan.head_commit;
    stash.preimage_sha256 = image->digest;
    // The step carries the hand-off itself, taken from the plan, so that the action and the plan
    // describe the same managed state.
    stash.root_publication_handoff = plan.root_publication_handoff;
    record.pending_preservation = Pending{stash};
    write(record);

    drive(SP::WriteBundle);

    EXPECT_GE(executed, 1) << "the stash itself is a step";
    const auto stashes = backend()->preservation_stashes(root(), merge_id()).value();
    ASSERT_EQ(stashes.size(), 1U);
    const std::string& made = stashes.front().stash_oid;
    EXPECT_EQ(record.publication->root_preservation.at(0).stash_object_id, made);
    // In a stash commit the first parent is the head it was made on, the second the index, and the
    // third the untracked files. notes.txt must therefore appear under ^3 and nothing else may.
    EXPECT_EQ(git_ok(root(), {"show", "--name-only", "--format=", made + "^3"}), "notes.txt");
    EXPECT_EQ(git_ok(root(), {"diff", "--name-only", made + "^1", made}), "staged.txt")
        << "the stash holds the root's own change and no managed file";
    // The second parent shows that staged.txt was kept as staged and not merely as a change in the
    // worktree.
    EXPECT_EQ(git_ok(root(), {"diff", "--name-only", made + "^1", made + "^2"}), "staged.txt");
    EXPECT_FALSE(fs::exists(root() / "notes.txt"));
    EXPECT_FALSE(fs::exists(root() / "staged.txt"));
    // The normalising phases changed the managed files on the way, so equality with the first
    // snapshot proves that the restoring phases undid all of it.
    EXPECT_EQ(managed_state(), handed_over) << "the managed files are not back as the hand-off left them";
}

TEST_F(RootPhases, ResetRunsTheRootStepsBackToTheCompositionCommit) {
    // The root moved on after its publication and was backed up at its later commit.
    const std::string handed_over = managed_state();
    write_file(root() / "later.txt", "later\n");
    git_ok(root(), {"add", "later.txt"});
    // The path limits the commit to later.txt. The hand-off leaves the managed entries staged, and
    // a commit without a path would take them in and change the state the steps start from.
    git_ok(root(), {"commit", "-q", "-m", "later", "--", "later.txt"});
    const std::string later = rev_parse(root(), "HEAD");
    Evidence row;
    row.backup_ref = backup_ref(Owner::publication_root());
    row.backup_commit = later;
    row.noop_commit = later;
    // The ref is really created, so the row does not claim a backup that the repository lacks.
    git_ok(root(), {"update-ref", *row.backup_ref, later});
    record.publication->root_preservation = {row};
    // The reset runs from later back to the composition commit and starts at the first preparing
    // phase. The candidate part of the hand-off goes with it, as the managed files must return to
    // that form.
    record.pending_preservation = Pending{Pending::ResetAttachedRef{
        Owner::publication_root(), "main", later, composition, RP::PrepareParent,
        record.preservation_publication_handoff->candidate_part()}};
    write(record);

    drive(RP::Complete);

    EXPECT_GE(executed, 1) << "the reset itself is a step";
    EXPECT_EQ(rev_parse(root(), "HEAD"), composition);
    // The branch itself must have moved: a detached HEAD at the composition commit would pass the
    // check above and fail this one.
    EXPECT_EQ(git_ok(root(), {"symbolic-ref", "--short", "HEAD"}), "main");
    EXPECT_FALSE(fs::exists(root() / "later.txt"));
    EXPECT_EQ(managed_state(), handed_over);
    // drive stopped on reaching Complete without observing it, so this is the first look at that
    // phase. It closes the step and must keep the no-op commit next to the new reset commit.
    const auto finished = pending();
    ASSERT_EQ(fact_outcome(finished), "finish_reset_attached_ref @publication-root");
    EXPECT_EQ(payload(*finished).evidence->reset_commit, composition);
    EXPECT_EQ(payload(*finished).evidence->noop_commit, later);
}

}  // namespace
}  // namespace merge_preservation_test
