// Preservation owner plans on live workspaces: which targets become owners, what each plan says,
// and every state of an owner's repository and evidence that must refuse, leaving every repository
// and the record file as they were.

#include <functional>

#include "preserve_support.hpp"
#include "support/forwarding_git.hpp"
#include "workspace/member_path.hpp"

namespace preserve_test {
namespace {

using qov_core::git::forwarding::ForwardingGit;
using StashPhase = journal::PreservationStashPhaseV1;

const Owner app = Owner::participant("mem_app");

// One line per plan, with commits cut to seven characters, so that a failed comparison shows the
// plans at a glance. The directory name alone stands for the repository path.
std::vector<std::string> summaries(const std::vector<Plan>& plans) {
    std::vector<std::string> out;
    for (const Plan& p : plans) {
        out.push_back(fmt::format("{} {} {} {} protect={} head={} anchor={} {}", p.owner_id, p.member_path,
                                  p.recorded_branch, p.repository_path.filename().string(), p.protected_commit.substr(0, 7),
                                  p.head_commit.substr(0, 7), p.rollback_anchor.substr(0, 7), p.backup_ref_name));
    }
    return out;
}

std::string short_id(const std::string& commit) { return commit.substr(0, 7); }

// A record whose root published a composition commit (the root's own HEAD stands in for it) with
// its candidate prepared against the live root.
Record with_composition(const MergeWorkspace& ws, Record record) {
    record = ws.with_candidate(std::move(record));
    record.state = lifecycle::OperationState::Preserving;
    // The root's HEAD is a real commit in its repository, so the checks of branch, HEAD and
    // ancestry can succeed for the root. with_candidate has to come first: it provides the
    // publication that this line fills in.
    record.publication->composition_commit = ws.root_head();
    return record;
}

// same was already up to date and gets no plan. In the others nothing has moved since the merge,
// so protected commit, head and anchor are one commit. The root's backup ref says root where its
// owner id says @root.
TEST(PreservationOwners, AreTheIntegratedTargetsInOrderThenThePublicationRoot) {
    MergeWorkspace ws({{"app", SourceShape::FastForward}, {"lib", SourceShape::CleanMerge},
                       {"same", SourceShape::UpToDate}});
    const Record record = with_composition(ws, integrated(ws, {}));
    const std::string app_result = *record.participants.at("mem_app").resulting_commit;
    const std::string lib_result = *record.participants.at("mem_lib").resulting_commit;
    const std::string root = short_id(ws.root_head());

    const auto plans = plan::v1_preservation_owners(native_fs(), *backend(), ws.root(), record);
    ASSERT_TRUE(plans) << plans.error().message;
    EXPECT_EQ(summaries(*plans),
              (std::vector<std::string>{
                  fmt::format("mem_app app main app protect={0} head={0} anchor={0} refs/qov/merge/mrg_01/mem_app/head",
                              short_id(app_result)),
                  fmt::format("mem_lib lib main lib protect={0} head={0} anchor={0} refs/qov/merge/mrg_01/mem_lib/head",
                              short_id(lib_result)),
                  fmt::format("@root . main ws protect={0} head={0} anchor={0} refs/qov/merge/mrg_01/root/head", root)}));
    // The root was not selected, so it is an owner only for its composition commit, as the
    // publication root and not as a participant named @root.
    EXPECT_EQ(plans->back().owner, Owner::publication_root());
    EXPECT_EQ(plans->back().repository_path, ws.root());
    EXPECT_FALSE(plans->back().root_publication_handoff);
}

TEST(PreservationOwners, LeaveOutTargetsWithoutAMergeResult) {
    MergeWorkspace ws({{"same", SourceShape::UpToDate}, {"app", SourceShape::FastForward}});
    {
        // Nothing integrated and nothing published: nothing to preserve.
        const Record record = integrated(ws, {"mem_same"});
        const auto plans = plan::v1_preservation_owners(native_fs(), *backend(), ws.root(), record);
        ASSERT_TRUE(plans) << plans.error().message;
        // No owners is a success with an empty list, not a refusal.
        EXPECT_TRUE(plans->empty());
    }
    {
        // "@root" selected yet up to date: the composition commit makes no root owner.
        Record record = integrated(ws, {"mem_app"}, true);
        // The selected root stands as a participant, and as one without a merge result it is left
        // out. The composition commit does not bring it back in as the publication root, so only
        // app remains.
        record = with_composition(ws, std::move(record));
        const auto plans = plan::v1_preservation_owners(native_fs(), *backend(), ws.root(), record);
        ASSERT_TRUE(plans) << plans.error().message;
        ASSERT_EQ(plans->size(), 1U);
        EXPECT_EQ(plans->front().owner_id, "mem_app");
    }
}

TEST(PreservationOwners, ASelectedRootOwnerKeepsTheCompositionCommitAndCarriesTheHandoff) {
    MergeWorkspace ws({{"app", SourceShape::FastForward}});
    Record record = integrated(ws, {"mem_app"}, true);
    root_integrated(record, ws);
    record = with_composition(ws, std::move(record));
    // Set to a commit that is not the root's HEAD, so the test can tell where the protected commit
    // comes from: the plan has to give the composition commit, not this result.
    record.participants.at("@root").resulting_commit = std::string(40, 'e');
    record.preservation_publication_handoff =
        journal::PreservationPublicationHandoffV1::candidate(journal::PublicationPrefixV1::Lock,
                                                             journal::PublicationIndexFormV1::Staged);

    const auto plans = plan::v1_preservation_owners(native_fs(), *backend(), ws.root(), record);
    ASSERT_TRUE(plans) << plans.error().message;
    ASSERT_EQ(plans->size(), 2U);
    const Plan& root = plans->back();
    EXPECT_EQ(root.owner, Owner::participant("@root"));
    EXPECT_EQ(root.protected_commit, ws.root_head());
    EXPECT_EQ(root.backup_ref_name, "refs/qov/merge/mrg_01/root/head");
    EXPECT_EQ(root.root_publication_handoff,
              (journal::PreservationPublicationCandidateV1{journal::PublicationPrefixV1::Lock,
                                                           journal::PublicationIndexFormV1::Staged}));
    EXPECT_FALSE(plans->front().root_publication_handoff);
}

// Two commits are followed here, the merge result and a later one above it. Before a backup the
// anchor is the live HEAD, so both are the later commit. After the backup and a reset to the
// result, HEAD is the result and the anchor stays at the later commit, taken from the evidence; an
// anchor read from HEAD would lose track of the work above the result.
TEST(PreservationOwners, AMemberThatMovedOnAfterTheMergeIsAnchoredAtItsHeadThenAtItsBackup) {
    MergeWorkspace ws({{"app", SourceShape::FastForward}});
    Record record = integrated(ws, {"mem_app"});
    const fs::path repo = ws.member("mem_app").repo;
    const std::string result = *record.participants.at("mem_app").resulting_commit;
    const std::string later = qov_test::commit_file(repo, "later.txt", "later\n", "after the merge");

    auto plans = plan::v1_preservation_owners(native_fs(), *backend(), ws.root(), record);
    ASSERT_TRUE(plans) << plans.error().message;
    EXPECT_EQ(plans->front().protected_commit, result);
    EXPECT_EQ(plans->front().head_commit, later);
    EXPECT_EQ(plans->front().rollback_anchor, later);

    // Backed up, then reset to the merge result: the anchor stays the recorded backup commit.
    record.participants.at("mem_app").preservation = {preserved_row(repo, app, std::nullopt)};
    git_ok(repo, {"reset", "-q", "--hard", result});
    plans = plan::v1_preservation_owners(native_fs(), *backend(), ws.root(), record);
    ASSERT_TRUE(plans) << plans.error().message;
    EXPECT_EQ(plans->front().head_commit, result);
    EXPECT_EQ(plans->front().rollback_anchor, later);
}

// A backend whose branch reads as moved between its look at HEAD and its look at the branch.
class BranchMovesUnderHead : public ForwardingGit {
  public:
    using ForwardingGit::ForwardingGit;
    Result<std::optional<std::string>> read_ref(const qov_core::git::Path& repo, const std::string& name) const override {
        // Only main is answered falsely; other refs, the backup refs among them, are read from the
        // repository. HEAD still resolves to the real commit, so HEAD and its branch disagree, as
        // they would if the branch moved between the two reads.
        if (name == "refs/heads/main") return std::optional<std::string>(std::string(40, 'd'));
        return inner().read_ref(repo, name);
    }
};

struct Refusal {
    std::string name;
    // Brings the workspace and the record into the refused state.
    std::function<void(const MergeWorkspace&, Record&)> setup;
    std::function<std::string(const MergeWorkspace&)> expected;
    // A branch that moves between two reads cannot be set up in the repository beforehand, so this
    // case swaps the backend instead.
    bool moving_branch = false;
};

std::string app_refusal(std::string_view text) { return owner_refusal("mem_app", "app", text); }

std::vector<Refusal> refusals() {
    // The cases capture this helper by value, because they run after refusals() has returned.
    const auto in_app = [](const MergeWorkspace& ws, const std::vector<std::string>& args) {
        git_ok(ws.member("mem_app").repo, args);
    };
    return {
        {"MissingParticipant",
         [](const MergeWorkspace&, Record& r) { r.selected_targets.insert(r.selected_targets.begin(), "mem_ghost"); },
         [](const MergeWorkspace&) {
             // The ghost stands first among the selected targets, ahead of the sound members. The
             // refusal speaks of the record, with the code for an unreadable one, and has no owner
             // prefix.
             return plain_refusal("merge record is missing participant 'mem_ghost'", ErrorCode::MergeRecordUnreadable);
         }},
        {"NoMergeResult", [](const MergeWorkspace&, Record& r) { r.participants.at("mem_app").resulting_commit.reset(); },
         [](const MergeWorkspace&) { return app_refusal("owner has no merge result"); }},
        {"CompositionWithoutCandidate",
         [](const MergeWorkspace& ws, Record& r) {
             r = with_composition(ws, std::move(r));
             // The composition commit stays while the candidate goes. app and lib are in order, so
             // the refusal has to name the root.
             r.publication->candidate.reset();
         },
         [](const MergeWorkspace&) {
             return owner_refusal("@root", ".", "root composition evidence has no publication candidate");
         }},
        {"ParticipantPathThroughAFile",
         [](const MergeWorkspace& ws, Record& r) {
             // The path is well formed, but plain is a file and not a directory. Such a path
             // parses and is refused for what is on disk, with PathEscape, whereas ../app is
             // refused by the parser, as an unreadable record.
             write_file(ws.root() / "plain", "a file\n");
             r.participants.at("mem_app").path = "plain/app";
         },
         [](const MergeWorkspace&) {
             return fmt::format("{} mem_app@plain/app invalid durable participant path: durable participant path "
                                "crosses a symlink or non-directory",
                                static_cast<int>(ErrorCode::PathEscape));
         }},
        {"ParticipantPathWithParent", [](const MergeWorkspace&, Record& r) { r.participants.at("mem_app").path = "../app"; },
         [](const MergeWorkspace&) {
             return fmt::format("{} mem_app@../app invalid durable participant path: {}",
                                static_cast<int>(ErrorCode::MergeRecordUnreadable),
                                qov_core::workspace::MemberPath::parse("../app").error().message);
         }},
        {"ParticipantPathThroughALink",
         [](const MergeWorkspace& ws, Record& r) {
             // The link leads to app's own repository, so the target is right and the refusal can
             // only be about going through a link.
             fs::create_directory_symlink(ws.member("mem_app").repo, ws.root() / "linked");
             r.participants.at("mem_app").path = "linked";
         },
         [](const MergeWorkspace&) {
             return fmt::format("{} mem_app@linked invalid durable participant path: durable participant path "
                                "crosses a symlink or non-directory",
                                static_cast<int>(ErrorCode::PathEscape));
         }},
        {"MergeInProgress",
         [in_app](const MergeWorkspace& ws, Record&) {
             in_app(ws, {"checkout", "-q", "-b", "side"});
             qov_test::commit_file(ws.member("mem_app").repo, "side.txt", "side\n", "side");
             in_app(ws, {"checkout", "-q", "main"});
             // side sits directly above main, so without --no-ff git would fast-forward and leave
             // no merge open. --no-commit then stops before the merge commit, and HEAD is still at
             // the result, so the open merge is what has to be refused.
             in_app(ws, {"merge", "-q", "--no-ff", "--no-commit", "side"});
         },
         [](const MergeWorkspace&) { return app_refusal("preservation requires a clean native Git integration state"); }},
        {"UnbornBranch", [in_app](const MergeWorkspace& ws, Record&) { in_app(ws, {"checkout", "-q", "--orphan", "main2"}); },
         [](const MergeWorkspace&) { return app_refusal("preservation owner has no attached commit"); }},
        {"Detached", [in_app](const MergeWorkspace& ws, Record&) { in_app(ws, {"checkout", "-q", "--detach"}); },
         [](const MergeWorkspace&) { return app_refusal("preservation owner is not attached to its recorded branch"); }},
        {"OtherBranch", [in_app](const MergeWorkspace& ws, Record&) { in_app(ws, {"checkout", "-q", "-b", "other"}); },
         [](const MergeWorkspace&) { return app_refusal("preservation owner is not attached to its recorded branch"); }},
        {"BranchMovedUnderHead", [](const MergeWorkspace&, Record&) {},
         [](const MergeWorkspace&) { return app_refusal("preservation branch does not point to live HEAD"); }, true},
        {"RewoundBelowTheResult",
         [in_app](const MergeWorkspace& ws, Record&) { in_app(ws, {"reset", "-q", "--hard", ws.member("mem_app").before}); },
         [](const MergeWorkspace&) {
             // HEAD is attached to main and main points to it, so neither of those is the reason.
             // The pre-merge commit just does not contain the merge result.
             return app_refusal("preservation owner was rewound or diverged from its immutable anchor");
         }},
        {"MovedPastItsBackup",
         [](const MergeWorkspace& ws, Record& r) {
             // Three commits in a row: the merge result, the one backed up, and one more. HEAD at
             // the third is neither the protected commit nor the recorded backup. Without the
             // evidence row a HEAD above the result would have been accepted.
             const fs::path repo = ws.member("mem_app").repo;
             qov_test::commit_file(repo, "later.txt", "later\n", "after the merge");
             r.participants.at("mem_app").preservation = {preserved_row(repo, app, std::nullopt)};
             qov_test::commit_file(repo, "later.txt", "later still\n", "after the backup");
         },
         [](const MergeWorkspace&) {
             return app_refusal("preservation owner is neither at its protected commit nor its rollback anchor");
         }},
        {"TwoEvidenceRows",
         [](const MergeWorkspace&, Record& r) {
             // Each row is true by itself, as HEAD is at the result; their number alone is
             // refused.
             Evidence noop;
             noop.noop_commit = *r.participants.at("mem_app").resulting_commit;
             r.participants.at("mem_app").preservation = {noop, noop};
         },
         [](const MergeWorkspace&) { return app_refusal("preservation owner has multiple evidence rows"); }},
    };
}

class OwnerRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(OwnerRefusals, NameTheOwnerAndChangeNothing) {
    MergeWorkspace ws({{"app", SourceShape::FastForward}, {"lib", SourceShape::FastForward}});
    Record record = integrated(ws, {});
    GetParam().setup(ws, record);
    // The setup changes the workspace on purpose, so the fingerprints and the record bytes are
    // taken after it and show what the planner did and nothing else. The planner is given the
    // record in memory; the file is there to show that it is not written.
    const fs::path record_path = ws.write_open(record);
    const std::string record_bytes = read_file(record_path);
    const std::vector<std::string> before = {repository_fingerprint(ws.root()),
                                             repository_fingerprint(ws.member("mem_app").repo),
                                             repository_fingerprint(ws.member("mem_lib").repo)};

    const BranchMovesUnderHead moving(backend());
    const qov_core::git::GitRepository& git = GetParam().moving_branch ? moving : *backend();
    const auto plans = plan::v1_preservation_owners(native_fs(), git, ws.root(), record);
    ASSERT_FALSE(plans);
    EXPECT_EQ(refusal_text(plans.error()), GetParam().expected(ws));
    EXPECT_EQ(read_file(record_path), record_bytes);
    EXPECT_EQ(before, (std::vector<std::string>{repository_fingerprint(ws.root()),
                                                repository_fingerprint(ws.member("mem_app").repo),
                                                repository_fingerprint(ws.member("mem_lib").repo)}));
}

INSTANTIATE_TEST_SUITE_P(Plan, OwnerRefusals, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

TEST(OwnerEvidence, RefusesAMissingPublicationOrParticipantByItsOwner) {
    MergeWorkspace ws({{"app", SourceShape::FastForward}});
    const Record record = integrated(ws, {"mem_app"});
    EXPECT_EQ(outcome(plan::v1_owner_evidence(record, Owner::publication_root())),
              owner_refusal("@root", ".", "publication progress is missing"));
    // A participant missing from the record has no recorded path, so the path in the refusal is
    // empty. The call below is handed the path gone, and its refusal carries it.
    EXPECT_EQ(outcome(plan::v1_owner_evidence(record, Owner::participant("mem_gone"))),
              owner_refusal("mem_gone", "", "preservation participant is missing"));
    EXPECT_EQ(outcome(plan::v1_owner_plan(native_fs(), *backend(), ws.root(), record, Owner::participant("mem_gone"),
                                          "gone", "main", std::string(40, '2'))),
              owner_refusal("mem_gone", "gone", "preservation participant disappeared"));
}

// One row of the evidence validation: the owner's recorded row, the journal's pending step and the
// backup refs and stashes in its repository.
struct EvidenceCase {
    std::string name;
    std::function<void(const fs::path& repo, Record&)> setup;
    bool accepted = true;
    std::string text = {};  // the refusal when not accepted
};

const std::string ref_refused = "preservation backup ref is missing, foreign, or attached to the wrong commit";
const std::string stash_refused = "native preservation stash is missing, duplicated, or has a foreign identity";

Evidence& row_of(Record& r) {
    auto& rows = r.participants.at("mem_app").preservation;
    if (rows.empty()) rows.emplace_back();
    return rows.front();
}

// The step names HEAD as it is when the setup runs, which is the commit made after the merge and
// not the merge result.
Pending backup_step(const fs::path& repo) {
    return Pending{Pending::BackupRef{app, backup_ref(app), rev_parse(repo, "HEAD")}};
}

std::vector<EvidenceCase> evidence_cases() {
    const auto ref_at = [](const fs::path& repo, const std::string& commit) {
        git_ok(repo, {"update-ref", backup_ref(app), commit});
    };
    return {
        {"RefAbsentNothingRecorded", [](const fs::path&, Record&) {}},
        {"RefAtRecordedCommit", [](const fs::path& repo, Record& r) { row_of(r) = preserved_row(repo, app, std::nullopt); }},
        {"RecordedRefMissing",
         [](const fs::path& repo, Record& r) {
             row_of(r) = preserved_row(repo, app, std::nullopt);
             git_ok(repo, {"update-ref", "-d", backup_ref(app)});
         },
         false, ref_refused},
        {"RecordedRefElsewhere",
         [ref_at](const fs::path& repo, Record& r) {
             row_of(r) = preserved_row(repo, app, std::nullopt);
             // HEAD~1 is the merge result: a real commit of the same history, so only its being
             // the wrong one can be refused.
             ref_at(repo, rev_parse(repo, "HEAD~1"));
         },
         false, ref_refused},
        {"PendingRefNotYetMade", [](const fs::path& repo, Record& r) { r.pending_preservation = backup_step(repo); }},
        {"PendingRefAtItsTarget",
         [ref_at](const fs::path& repo, Record& r) {
             // The ref is made but the record still has the step pending, as after a stop between
             // the two. Together with PendingRefNotYetMade, where the ref is absent, this accepts
             // both sides of the step.
             r.pending_preservation = backup_step(repo);
             ref_at(repo, rev_parse(repo, "HEAD"));
         }},
        {"PendingRefElsewhere",
         [ref_at](const fs::path& repo, Record& r) {
             r.pending_preservation = backup_step(repo);
             ref_at(repo, rev_parse(repo, "HEAD~1"));
         },
         false, ref_refused},
        {"RefNobodyNames", [ref_at](const fs::path& repo, Record&) { ref_at(repo, rev_parse(repo, "HEAD")); }, false,
         ref_refused},
        {"SymbolicRef",
         [](const fs::path& repo, Record& r) {
             r.pending_preservation = backup_step(repo);
             // Read through the link, the ref gives main's commit, which is exactly the pending
             // target. The refusal is therefore about the ref being symbolic, not about where it
             // leads.
             git_ok(repo, {"symbolic-ref", backup_ref(app), "refs/heads/main"});
         },
         false, ref_refused},
        {"StashMatchingTheEvidence",
         [](const fs::path& repo, Record& r) { row_of(r) = preserved_row(repo, app, preservation_stash(repo)); }},
        {"StashOfThePendingCreateStep",
         [](const fs::path& repo, Record& r) {
             // The digest has to be taken while the work is in the tree, since stashing takes it
             // away again. It has to be the image that the stash then saves, or the step would not
             // account for the stash.
             write_file(repo / "work.txt", "work\n");
             r.pending_preservation = stash_step(repo, app, StashPhase::CreateStash, image_digest(repo));
             preservation_stash(repo);
         }},
        {"StashNotTheOnePendingStepWouldMake",
         [](const fs::path& repo, Record& r) {
             // The same phase and stash as in the case before, but the step records another
             // digest. That difference alone is enough to make the stash a foreign one.
             r.pending_preservation = stash_step(repo, app, StashPhase::CreateStash, std::string(64, '0'));
             preservation_stash(repo);
         },
         false, stash_refused},
        {"ForeignStash", [](const fs::path& repo, Record&) { preservation_stash(repo); }, false, stash_refused},
        {"TwoStashes",
         [](const fs::path& repo, Record& r) {
             row_of(r) = preserved_row(repo, app, preservation_stash(repo));
             // The first stash matches the evidence exactly. A second one for the same merge makes
             // it unclear which is meant, so the pair is refused.
             hand_made_preservation_stash(repo);
         },
         false, stash_refused},
        {"RecordedStashDropped",
         [](const fs::path& repo, Record& r) {
             row_of(r) = preserved_row(repo, app, preservation_stash(repo));
             git_ok(repo, {"stash", "drop", "-q"});
         },
         false, stash_refused},
        {"NoStashBeforeTheStepCreatesIt",
         [](const fs::path& repo, Record& r) {
             // This phase comes before the stash is made, so a repository without one is as it
             // should be. In the next case the step is past creation, and a repository without a
             // stash is refused.
             r.pending_preservation = stash_step(repo, app, StashPhase::NormalizeParent, std::string(64, '0'));
         }},
        {"NoStashAfterTheStepCreatedIt",
         [](const fs::path& repo, Record& r) {
             r.pending_preservation = stash_step(repo, app, StashPhase::RestoreIndex, std::string(64, '0'));
         },
         false, stash_refused},
    };
}

class EvidenceValidation : public ::testing::TestWithParam<EvidenceCase> {};

TEST_P(EvidenceValidation, AcceptsOnlyWhatTheEvidenceOrThePendingStepAccountsFor) {
    MergeWorkspace ws({{"app", SourceShape::FastForward}});
    Record record = integrated(ws, {"mem_app"});
    const fs::path repo = ws.member("mem_app").repo;
    // Two commits on top of the result, so that "elsewhere" can point below HEAD.
    qov_test::commit_file(repo, "later.txt", "later\n", "after the merge");
    GetParam().setup(repo, record);
    // Taken after the setup and compared for accepted and refused cases alike: the planner reads
    // and does not repair, not even by making a ref that a pending step still owes.
    const std::string before = repository_fingerprint(repo);

    const auto plans = plan::v1_preservation_owners(native_fs(), *backend(), ws.root(), record);
    if (GetParam().accepted) {
        ASSERT_TRUE(plans) << plans.error().message;
        ASSERT_EQ(plans->size(), 1U);
    } else {
        ASSERT_FALSE(plans);
        EXPECT_EQ(refusal_text(plans.error()), app_refusal(GetParam().text));
    }
    EXPECT_EQ(repository_fingerprint(repo), before);
}

INSTANTIATE_TEST_SUITE_P(Plan, EvidenceValidation, ::testing::ValuesIn(evidence_cases()),
                         [](const auto& info) { return info.param.name; });

// Works on values alone, with no repository. It starts from a step that matches, then changes one
// field at a time, so a field the comparison passed over would show up as a match.
TEST(StashMatch, ComparesEveryFieldTheStepRecords) {
    qov_core::git::GitPreservationStashEvidence stash;
    stash.stash_oid = std::string(40, '5');
    stash.message = stash_message();
    stash.base_oid = std::string(40, '6');
    stash.preimage.digest = std::string(64, '7');
    Pending::Stash step;
    step.owner = app;
    step.phase = StashPhase::RestoreIndex;
    step.message = stash.message;
    step.head_commit = stash.base_oid;
    step.preimage_sha256 = stash.preimage.digest;
    // The step may not know the object id yet; message, head and digest are then enough. Once the
    // id is set it has to agree too.
    EXPECT_TRUE(plan::v1_stash_matches_action(stash, Pending{step}));
    step.stash_object_id = journal::GitObjectIdV1{journal::GitObjectAlgorithmV1::Sha1, stash.stash_oid};
    EXPECT_TRUE(plan::v1_stash_matches_action(stash, Pending{step}));

    const std::vector<std::function<void(Pending::Stash&)>> changes = {
        [](Pending::Stash& s) { s.stash_object_id->digest_hex = std::string(40, '8'); },
        [](Pending::Stash& s) { s.message = "qov:stash_other: merge preservation"; },
        [](Pending::Stash& s) { s.head_commit = std::string(40, '9'); },
        [](Pending::Stash& s) { s.preimage_sha256 = std::string(64, '0'); },
    };
    for (const auto& change : changes) {
        Pending::Stash changed = step;
        change(changed);
        EXPECT_FALSE(plan::v1_stash_matches_action(stash, Pending{changed}));
    }
    // A backup step at the stash's own base commit still does not match, since it is no stash
    // step.
    EXPECT_FALSE(plan::v1_stash_matches_action(stash, Pending{Pending::BackupRef{app, backup_ref(app), stash.base_oid}}));
}

}  // namespace
}  // namespace preserve_test
