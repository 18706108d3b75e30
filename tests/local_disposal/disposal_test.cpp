// The disposal procedure over a family session and ports that answer as each case sets them and
// log every call: the order of its checks, what each refusal leaves untouched, and the effects of
// keeping and deleting.

#include <gmock/gmock.h>

#include "local_disposal.hpp"
#include "support/fake_family_session.hpp"

namespace {

namespace fs = std::filesystem;
namespace ld = qov_local_disposal;
namespace de = ld::dispose_error;
namespace se = qov_family_store_contract::store_error;
namespace change = qov_family_model::transition::change;
namespace ev = qov_work_detector::evidence;
using ld::DisposeEffect;
using ld::HazardWaiver;
using qov_family_model::AllocationId;
using qov_family_model::FamilyId;
using qov_family_model::FamilyView;
using qov_family_model::MarkerObservation;
using qov_family_model::MemberName;
using qov_family_model::MemberRow;
using qov_family_model::PointerObservation;
using qov_family_model::RowState;
using qov_family_model::TargetObservation;
using qov_family_model::transition::FamilyChange;
using qov_family_store_contract::AppliedChange;
using qov_family_store_contract::MetadataEffect;
using qov_family_store_contract::StoreError;
using qov_family_store_contract::StoreResult;
using qov_repo_contract::Observation;
using qov_repo_contract::ProtectedRoots;
using qov_repo_contract::RepoKey;
using qov_repo_contract::UnknownKind;
using qov_repo_contract::UnknownReason;
using qov_repo_contract::WorkEntry;
using qov_repo_contract::WorkKind;
using qov_repo_contract::WorkObservation;
using testing::ElementsAre;
using testing::HasSubstr;

// The parse result is dereferenced unchecked, so callers must pass a valid member name.
MemberName nm(std::string_view text) { return *MemberName::parse(text); }

// The path is stored exactly as given, with no check, which lets the cases below plant rows whose
// paths the procedure must refuse. The allocation text, in contrast, must be valid, since its
// result is dereferenced directly.
MemberRow row_at(std::string path, RowState state, std::string allocation) {
    return MemberRow{std::move(path), qov_family_model::MemberKind::Checkout, state,
                     *AllocationId::make(allocation), ".", qov_family_model::CloneMode::Verbatim, std::nullopt};
}

// The family at /fam/proj: "feat" at ../proj-feat and "side" at ../proj-side, both ready.
FamilyView family() {
    // The root has its own allocation and no row among the members, which is why a lookup by name
    // can never find it.
    FamilyView view{*FamilyId::make("fam_1"), *AllocationId::make("alloc_root"), {}};
    view.members.emplace(nm("feat"), row_at("../proj-feat", RowState::Ready, "alloc_feat"));
    view.members.emplace(nm("side"), row_at("../proj-side", RowState::Ready, "alloc_side"));
    return view;
}

// The git directory and the common directory are both `.git` below the root, so a repository built
// here lies inside the deletion tree whenever its root does.
qov_repo_contract::RepositoryInfo info_at(const fs::path& root) {
    return {root, root / ".git", root / ".git", qov_repo_contract::head::Unborn{"refs/heads/main"}, false,
            qov_repo_contract::ObjectFormat::Sha1};
}

// Clean means observed and found empty: both observations are `known` with nothing in them. An
// `unknown` observation is a different answer and blocks deletion, as the tests on unknown
// evidence show.
ld::RepositoryEvidence clean_repository(RepoKey key, const fs::path& root) {
    return ld::RepositoryEvidence{{}, info_at(root), std::move(key), Observation<WorkObservation>::known({}),
                                  Observation<ProtectedRoots>::known({})};
}

// Each method logs its call before answering, so a call is visible even when its answer is a
// failure. The answers are plain fields read at call time, so a test can change them between two
// runs.
class FakePorts final : public ld::DisposalPorts {
  public:
    // By default the target holds two repositories, one at its top and `m_a` in the subdirectory
    // `a`, both inside `/fam/proj-feat`. That is where the row path `../proj-feat` leads from the
    // root `/fam/proj`. Tests reach them by index: 0 is the root, 1 is `m_a`.
    std::expected<ld::TargetEvidence, ld::PortError> evidence = ld::TargetEvidence{
        {clean_repository(RepoKey::root(), "/fam/proj-feat"), clean_repository(RepoKey::member("m_a"), "/fam/proj-feat/a")},
        {},
        TargetObservation::present(PointerObservation::Matches, MarkerObservation::Matches)};
    std::map<RepoKey, ld::HistoryVerdict> history;  // Preserved unless set
    // A default-constructed `expected<void, ...>` holds success, so removal works until a test
    // assigns a failure.
    std::expected<void, ld::RemovalFailure> removal;
    std::vector<std::string> calls;

    std::expected<ld::TargetEvidence, ld::PortError> observe_target(const fs::path& target) override {
        calls.push_back("observe_target " + target.native());
        return evidence;
    }
    ld::HistoryVerdict check_history(const ld::HistoryQuery& query) override {
        calls.push_back("check_history " + query.repository.text());
        const auto found = history.find(query.repository);
        return found == history.end() ? ld::HistoryVerdict(ld::verdict::Preserved{}) : found->second;
    }
    std::expected<void, ld::RemovalFailure> remove_directory(const fs::path& target) override {
        calls.push_back("remove_directory " + target.native());
        return removal;
    }
};

// The absent waiver list is what makes this a request to keep the directory. An engaged list, even
// an empty one, asks for deletion, as in `delete_request`.
ld::DisposeRequest keep_request(std::string member = "feat") {
    return ld::DisposeRequest{nm(member), "/fam/proj", "/fam/proj", std::nullopt};
}

ld::DisposeRequest delete_request(std::vector<HazardWaiver> waivers = {}, std::string member = "feat") {
    return ld::DisposeRequest{nm(member), "/fam/proj", "/fam/proj", std::move(waivers)};
}

class Disposal : public ::testing::Test {
  protected:
    // The family at /fam/proj; removing the member's pointer removes one.
    void SetUp() override {
        session.root_path = "/fam/proj";
        session.view = std::optional<FamilyView>(family());
        // This is what the session answers when asked to remove the pointer. It fits a kept
        // directory. Tests in which the tree is deleted first, or is already gone, replace it with
        // an answer that has no effects.
        session.removal = AppliedChange{{MetadataEffect::pointer_removed("/fam/proj-feat")}, {}};
    }

    qov_test::FakeFamilySession session;
    FakePorts ports;

    ld::DisposeResult run(const ld::DisposeRequest& request) { return ld::dispose(request, session, ports); }

    // The failure's text; the failure must carry no effects.
    std::string refusal(const ld::DisposeRequest& request) {
        // A success becomes "ok", which equals none of the expected refusal texts, so an
        // unexpected success fails the caller's comparison. This helper suits only refusals made
        // before the first write, since any recorded effect fails the test.
        const auto result = run(request);
        if (result) return "ok";
        EXPECT_TRUE(result.error().effects.empty());
        return ld::display(result.error().error);
    }

    // The logs grow over the whole test, so this covers every run since they were last cleared. It
    // looks for the three ways a disposal can write: a change applied to the index, a pointer
    // removal and a directory removal. Reading calls are allowed.
    void expect_nothing_changed() {
        EXPECT_TRUE(session.applied.empty());
        EXPECT_EQ(std::count(session.calls.begin(), session.calls.end(), "remove_pointer"), 0);
        for (const auto& call : ports.calls) EXPECT_FALSE(call.starts_with("remove_directory")) << call;
    }
};

TEST(HazardWaiverNames, ParseAllTakesExactNamesInOrderAndStopsAtTheFirstBadOne) {
    EXPECT_EQ(HazardWaiver::parse_all({}), std::vector<HazardWaiver>{});
    EXPECT_EQ(HazardWaiver::parse_all({"unpreserved-history", "open-merge", "dirty"}),
              (std::vector<HazardWaiver>{HazardWaiver::UnpreservedHistory, HazardWaiver::OpenMerge, HazardWaiver::Dirty}));
    struct Case {
        std::vector<std::string> names;
        std::string refused;
    };
    // The first case accepts `dirty` once and refuses the second one, marking it as repeated. In
    // the fourth, `bogus` is reported although a repetition follows, because parsing stops there.
    // Case and surrounding spaces count, so `Dirty` and ` dirty` are unknown names.
    const Case cases[] = {
        {{"dirty", "dirty"}, "dirty (repeated)"},
        {{"Dirty"}, "Dirty"},
        {{" dirty"}, " dirty"},
        {{"open-merge", "bogus", "dirty", "dirty"}, "bogus"},
        {{""}, ""},
    };
    for (const Case& c : cases) {
        const auto parsed = HazardWaiver::parse_all(c.names);
        ASSERT_FALSE(parsed) << testing::PrintToString(c.names);
        EXPECT_EQ(parsed.error().name, c.refused);
    }
    // The message lists the known hazards in a fixed order, not in the order the caller used.
    EXPECT_EQ(HazardWaiver::parse_all({"dirty", "dirty"}).error().display(),
              "unknown hazard `dirty (repeated)`; known hazards: open-merge, dirty, unpreserved-history");
}

TEST_F(Disposal, ARepeatedWaiverIsRefusedBeforeAnythingIsRead) {
    // The waivers are passed as values and so never went through `parse_all`; the procedure has to
    // find the repetition itself. The two `Dirty` entries are not adjacent, so comparing
    // neighbours would miss them. Empty logs show that not even the index was read.
    EXPECT_EQ(refusal(delete_request({HazardWaiver::Dirty, HazardWaiver::OpenMerge, HazardWaiver::Dirty})),
              "row `feat`: repeated hazard waiver");
    EXPECT_TRUE(session.calls.empty());
    EXPECT_TRUE(ports.calls.empty());
}

TEST_F(Disposal, TheLockMustBeHeldOnTheRequestsRoot) {
    auto request = delete_request();
    request.root = "/fam/other";
    EXPECT_EQ(refusal(request),
              "/fam/other is not the recorded target: the family lock is held on /fam/proj, not this root");
    EXPECT_TRUE(session.calls.empty());
    // The same root written another way is the same root.
    request.root = "/fam/x/../proj/.";
    session.root_path = "/fam/proj/";
    EXPECT_TRUE(run(request)) << "lexically equal roots";
}

TEST_F(Disposal, StoreFailuresAndAMissingIndexOrRow) {
    session.view = std::unexpected(se::LockHeld{"/fam/proj/.qov/local-family.lock"});
    EXPECT_THAT(refusal(delete_request()), HasSubstr("local-family.lock"));
    // Here the read succeeds but finds no index, which is not the same as the failed read above.
    // It becomes a `NotInFamily` store error naming the root.
    session.view = std::optional<FamilyView>{};
    const auto none = run(delete_request());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().error, ld::DisposeError(de::Store{se::NotInFamily{"/fam/proj"}}));
    session.view = std::optional<FamilyView>(family());
    EXPECT_EQ(refusal(delete_request({}, "nobody")), "no family member named `nobody`");
    expect_nothing_changed();
    EXPECT_TRUE(ports.calls.empty());
}

// Keeping a directory never consults the ports, so it works without knowing what state the tree is
// in. The row removal is forced because it has to succeed for a row in any of the three states.
TEST_F(Disposal, KeepDetachesWithoutLookingAtTheTree) {
    // The pointer stood: both effects; the row goes forced, whatever its state.
    for (const RowState state : {RowState::Creating, RowState::Ready, RowState::Disposing}) {
        FamilyView view = family();
        view.members.at(nm("feat")).state = state;
        session.view = std::optional<FamilyView>(view);
        // Cleared on each pass because the size check below expects exactly one change per run.
        session.applied.clear();
        const auto kept = run(keep_request());
        ASSERT_TRUE(kept) << ld::display(kept.error().error);
        EXPECT_THAT(*kept, ElementsAre(DisposeEffect::PointerRemoved, DisposeEffect::RowDetached));
        ASSERT_EQ(session.applied.size(), 1u);
        const auto* removal = std::get_if<change::RemoveRow>(&session.applied[0]);
        ASSERT_NE(removal, nullptr);
        EXPECT_EQ(removal->name, nm("feat"));
        EXPECT_TRUE(removal->force);
    }
    EXPECT_TRUE(ports.calls.empty());
    // The directory is gone: no pointer was removed.
    session.removal = AppliedChange{{}, {}};
    EXPECT_THAT(*run(keep_request()), ElementsAre(DisposeEffect::RowDetached));
}

// The row is marked as disposing before the tree is touched, so an interruption leaves a row that
// tells what was under way. The pointer removal is still requested after the tree is gone and here
// finds nothing to do; the last change then drops the row. The two logs are separate and do not
// fix the order between marking and removing. The failure test further down does that: when
// marking fails, no directory is removed.
TEST_F(Disposal, DeleteOfACleanPreservedMemberMarksRemovesAndDetaches) {
    // The pointer went with the tree.
    session.removal = AppliedChange{{}, {}};
    const auto deleted = run(delete_request());
    ASSERT_TRUE(deleted) << ld::display(deleted.error().error);
    EXPECT_THAT(*deleted, ElementsAre(DisposeEffect::RowDisposing, DisposeEffect::DirectoryRemoved,
                                      DisposeEffect::RowRemoved));
    EXPECT_THAT(ports.calls, ElementsAre("observe_target /fam/proj-feat", "check_history @root", "check_history m_a",
                                         "remove_directory /fam/proj-feat"));
    EXPECT_THAT(session.calls, ElementsAre("reread", "apply", "remove_pointer", "apply"));
    ASSERT_EQ(session.applied.size(), 2u);
    // The mark names the row's allocation, which ties the change to this particular clone and not
    // merely to its name.
    const auto* marked = std::get_if<change::MarkDisposing>(&session.applied[0]);
    ASSERT_NE(marked, nullptr);
    EXPECT_EQ(marked->allocation.text(), "alloc_feat");
    const auto* removal = std::get_if<change::RemoveRow>(&session.applied[1]);
    ASSERT_NE(removal, nullptr);
    // Unforced, unlike when keeping a directory or when the target is missing: by now the row is
    // marked and its tree removed.
    EXPECT_FALSE(removal->force);
}

TEST_F(Disposal, TheWorkingDirectoryInsideTheTargetIsRefusedBeforeAnyObservation) {
    // The three paths are the target itself, a directory below it, and a spelling that reduces to
    // `/fam/proj-feat/a`. Keeping is refused as well as deleting, and the `Dirty` waiver does not
    // help.
    for (const fs::path& working : {fs::path("/fam/proj-feat"), fs::path("/fam/proj-feat/a/src"),
                                   fs::path("/fam/proj/../proj-feat/./a")}) {
        for (auto request : {keep_request(), delete_request({HazardWaiver::Dirty})}) {
            request.working_directory = working;
            EXPECT_EQ(refusal(request), "/fam/proj-feat contains the working directory") << working;
        }
    }
    // A sibling whose name only starts like the target is outside it.
    auto request = keep_request();
    // `/fam/proj-feature` begins with the same characters as `/fam/proj-feat`, so a plain string
    // prefix test would wrongly refuse it. Paths are compared component by component.
    request.working_directory = "/fam/proj-feature";
    EXPECT_TRUE(run(request));
    session.applied.clear();
    session.calls.clear();
    EXPECT_TRUE(ports.calls.empty());
}

TEST_F(Disposal, RowPathsThatCannotBeDisposedOf) {
    struct Case {
        std::string name;
        std::string path;            // of "feat"
        std::string other = "../proj-side";
        std::string refused;
    };
    // Paths are resolved against the root: `..` is `/fam`, which holds the root and so gets the
    // same refusal as `.`, the root itself. `../x/../proj-feat` leads to the right place but is
    // refused because its reduced form `../proj-feat` differs from what is recorded. Nesting is
    // refused in both directions, since deleting the outer directory would take the inner one with
    // it. The last case shows that a bad path in another row also stops the disposal of `feat`.
    const Case cases[] = {
        {"not normalised", "../x/../proj-feat", "../proj-side",
         "row `feat`: member path `../x/../proj-feat` is not normalised (`../proj-feat`)"},
        {"absolute", "/elsewhere", "../proj-side", "row `feat`: member path `/elsewhere` must be root-relative, not absolute"},
        {"inside the root", "sub", "../proj-side", "row `feat`: member path `sub` (`sub`) is inside the root"},
        {"the root", ".", "../proj-side", "root is never disposed; use disband"},
        {"holding the root", "..", "../proj-side", "root is never disposed; use disband"},
        {"nested below another", "../proj-side/inner", "../proj-side",
         "path `../proj-side/inner` is nested with family member path `../proj-side`"},
        {"holding another", "../proj-side", "../proj-side/inner",
         "path `../proj-side` is nested with family member path `../proj-side/inner`"},
        {"another row's bad path", "../proj-feat", "side/x", "row `side`: member path `side/x` (`side/x`) is inside the root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FamilyView view = family();
        view.members.at(nm("feat")).path = c.path;
        view.members.at(nm("side")).path = c.other;
        session.view = std::optional<FamilyView>(view);
        // Both kinds of request get the same answer, so the path checks come before keeping and
        // deleting part ways.
        for (const auto& request : {keep_request(), delete_request()}) EXPECT_EQ(refusal(request), c.refused);
    }
    expect_nothing_changed();
    EXPECT_TRUE(ports.calls.empty());
}

TEST_F(Disposal, UninterpretableEvidenceIsRefusedEvenWithEveryWaiver) {
    ports.evidence->repositories[0].qov_evidence.stash = ev::Uninterpretable{"2 records"};
    const auto refused = run(delete_request({HazardWaiver::OpenMerge, HazardWaiver::Dirty, HazardWaiver::UnpreservedHistory}));
    ASSERT_FALSE(refused);
    const auto* unknown = std::get_if<de::UnknownEvidence>(&refused.error().error);
    ASSERT_NE(unknown, nullptr) << ld::display(refused.error().error);
    // One unreadable record gives two reasons: the record itself, and a second one that names the
    // repository and says no waiver exists for it.
    EXPECT_EQ(unknown->reasons,
              (std::vector<UnknownReason>{
                  {UnknownKind::UnsupportedEvidence, std::nullopt, "qov stash record: 2 records"},
                  {UnknownKind::UnsupportedEvidence, std::nullopt,
                   "`@root`: UninterpretableEvidence has no waiver (qov stash record: 2 records)"}}));
    EXPECT_THAT(ld::display(refused.error().error),
                HasSubstr("unknown evidence: [UnknownReason { kind: UnsupportedEvidence, path: None, detail: "));
    expect_nothing_changed();
}

TEST_F(Disposal, WaiverGroupsDecideWhatADeletionMayAccept) {
    // The root is dirty and has an open merge; the member's history is preserved nowhere.
    auto& root = ports.evidence->repositories[0];
    // The 1 is the number of native stash entries. Together with the untracked file it gives the
    // root two hazards under the single `Dirty` finding, which the checks after the loop read back
    // in that order.
    root.work = Observation<WorkObservation>::known(
        WorkObservation{{WorkEntry{"notes.txt", std::nullopt, WorkKind::Untracked}}, {}, {}, {}, 1, std::nullopt});
    root.qov_evidence.merge = ev::Present{"merge `m1` is open"};
    ports.history.emplace(RepoKey::member("m_a"), ld::verdict::Unpreserved{"1 protected root(s) of m_a ..."});
    struct Case {
        std::string name;
        std::vector<HazardWaiver> waivers;
        std::vector<std::string> unwaived;  // "{waiver} {key}"
    };
    // Findings come out in a fixed order, open merge, dirty, then history, however the waivers are
    // ordered: the last two cases pass them in different orders. Each waiver removes its own
    // finding and leaves the others, and deletion goes ahead only when none is left.
    const Case cases[] = {
        {"none", {}, {"OpenMerge @root", "Dirty @root", "UnpreservedHistory m_a"}},
        {"open-merge only", {HazardWaiver::OpenMerge}, {"Dirty @root", "UnpreservedHistory m_a"}},
        {"dirty and history", {HazardWaiver::UnpreservedHistory, HazardWaiver::Dirty}, {"OpenMerge @root"}},
        {"all three", {HazardWaiver::Dirty, HazardWaiver::OpenMerge, HazardWaiver::UnpreservedHistory}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared because each refused case must end with nothing applied, and the accepted case
        // does write.
        session.applied.clear();
        const auto result = run(delete_request(c.waivers));
        if (c.unwaived.empty()) {
            ASSERT_TRUE(result) << ld::display(result.error().error);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().effects.empty());
        const auto* unwaived = std::get_if<de::UnwaivedHazards>(&result.error().error);
        ASSERT_NE(unwaived, nullptr) << ld::display(result.error().error);
        std::vector<std::string> seen;
        for (const auto& finding : unwaived->findings) {
            seen.push_back(std::string(finding.waiver.variant_name()) + " " + finding.repository.text());
        }
        EXPECT_EQ(seen, c.unwaived);
        EXPECT_TRUE(session.applied.empty());
    }
    // The dirty group keeps its hazards in order; the history finding has none, and a detail.
    const auto refused = run(delete_request());
    // A reference into `refused`, which therefore has to be a named variable that outlives the
    // checks. With no waiver given, index 0 is the open merge, 1 the dirty root and 2 the history
    // of `m_a`.
    const auto& findings = std::get<de::UnwaivedHazards>(refused.error().error).findings;
    ASSERT_EQ(findings[1].hazards.size(), 2u);
    EXPECT_EQ(findings[1].hazards[0].path, "notes.txt");
    EXPECT_EQ(findings[1].hazards[1].detail, "1 native stash entry");
    EXPECT_EQ(findings[1].detail, std::nullopt);
    EXPECT_TRUE(findings[2].hazards.empty());
    EXPECT_EQ(findings[2].detail, "1 protected root(s) of m_a ...");
    EXPECT_THAT(ld::display(refused.error().error),
                HasSubstr("unwaived hazards: [HazardFinding { waiver: OpenMerge, repository: \"@root\", hazards: "
                          "[Hazard { kind: OpenQovMerge, path: None, detail: \"qov merge record: merge `m1` is open\" "
                          "}], detail: None }, HazardFinding { waiver: Dirty, repository: \"@root\", hazards: [Hazard "
                          "{ kind: Work { kind: Untracked }, path: Some(\"notes.txt\"), detail: \"untracked file\" }"));
}

TEST_F(Disposal, UnknownHistoryOrWorkIsNeverWaived) {
    const std::vector<HazardWaiver> every{HazardWaiver::Dirty, HazardWaiver::OpenMerge, HazardWaiver::UnpreservedHistory};
    const UnknownReason unreadable{UnknownKind::Unreadable, "index", "index: truncated"};
    // Unknown work, unknown history inventory, an undecided history check.
    ports.evidence->repositories[0].work = Observation<WorkObservation>::unknown({unreadable});
    ports.evidence->repositories[1].history = Observation<ProtectedRoots>::unknown({unreadable});
    const auto first = run(delete_request(every));
    ASSERT_FALSE(first);
    EXPECT_EQ(std::get<de::UnknownEvidence>(first.error().error).reasons,
              (std::vector<UnknownReason>{unreadable, unreadable}));
    // Both observations are set back to known, so the history verdict of the root is the only
    // thing left undecided. `m_a` has no entry in the map and counts as preserved, hence a single
    // reason.
    ports.evidence->repositories[0].work = Observation<WorkObservation>::known({});
    ports.evidence->repositories[1].history = Observation<ProtectedRoots>::known({});
    ports.history.emplace(RepoKey::root(), ld::verdict::Unknown{{unreadable}});
    const auto second = run(delete_request(every));
    ASSERT_FALSE(second);
    EXPECT_EQ(std::get<de::UnknownEvidence>(second.error().error).reasons, std::vector<UnknownReason>{unreadable});
    expect_nothing_changed();
}

// When nothing is left on disk there is nothing to mark or delete, so the run goes straight to a
// forced row removal and reports only `RowRemoved`. The force matters because a row still creating
// or disposing must go too.
TEST_F(Disposal, AMissingTargetRemovesTheRowWhateverItsState) {
    ports.evidence = ld::TargetEvidence{{}, {}, TargetObservation::missing()};
    session.removal = AppliedChange{{}, {}};
    for (const RowState state : {RowState::Creating, RowState::Ready, RowState::Disposing}) {
        FamilyView view = family();
        view.members.at(nm("feat")).state = state;
        session.view = std::optional<FamilyView>(view);
        session.applied.clear();
        const auto removed = run(delete_request({HazardWaiver::Dirty}));
        ASSERT_TRUE(removed) << ld::display(removed.error().error);
        EXPECT_THAT(*removed, ElementsAre(DisposeEffect::RowRemoved));
        ASSERT_EQ(session.applied.size(), 1u);
        EXPECT_TRUE(std::get<change::RemoveRow>(session.applied[0]).force);
    }
    for (const auto& call : ports.calls) EXPECT_FALSE(call.starts_with("remove_directory"));
    // Repositories observed at an absent target are contradictory evidence.
    ports.evidence->repositories.push_back(clean_repository(RepoKey::root(), "/fam/proj-feat"));
    // The row is still disposing from the loop's last pass, yet the refusal is about the
    // contradiction and not about the state. The second push then checks the plural wording.
    EXPECT_EQ(refusal(delete_request()),
              "/fam/proj-feat is not the recorded target: the target is absent, yet 1 repository was observed in it");
    ports.evidence->repositories.push_back(clean_repository(RepoKey::member("x"), "/fam/proj-feat/x"));
    EXPECT_EQ(refusal(delete_request()),
              "/fam/proj-feat is not the recorded target: the target is absent, yet 2 repositories were observed in it");
}

TEST_F(Disposal, TargetsThatAreNotThisRowsIntactTree) {
    struct Case {
        std::string name;
        RowState state;
        TargetObservation observation;
        std::string refused;
    };
    // Just a short name for the factory function, to keep the table readable.
    const auto present = TargetObservation::present;
    // The first two cases have a fully matching target, so the row's state alone causes the
    // refusal; a disposing row is removable only once its target is missing. An absent pointer is
    // reported the same way whether or not the marker is still there. With the pointer present, a
    // mismatch in either of the two is enough to refuse.
    const Case cases[] = {
        {"creating", RowState::Creating, present(PointerObservation::Matches, MarkerObservation::Matches),
         "member `feat` is creating (expected ready)"},
        {"disposing", RowState::Disposing, present(PointerObservation::Matches, MarkerObservation::Matches),
         "member `feat` is disposing (expected ready)"},
        {"malformed", RowState::Ready, TargetObservation::malformed("bad yaml"),
         "/fam/proj-feat is not the recorded target: its family metadata could not be decoded: bad yaml"},
        {"pointer gone", RowState::Ready, present(PointerObservation::Absent, MarkerObservation::Absent),
         "/fam/proj-feat is not the recorded target: its family pointer is gone; an interrupted detach left the tree "
         "in place"},
        {"pointer gone, marker stays", RowState::Ready, present(PointerObservation::Absent, MarkerObservation::Matches),
         "/fam/proj-feat is not the recorded target: its family pointer is gone; an interrupted detach left the tree "
         "in place"},
        {"another allocation", RowState::Ready, present(PointerObservation::Matches, MarkerObservation::Mismatch),
         "/fam/proj-feat is not the recorded target: its family pointer or allocation marker does not belong to this "
         "row (pointer Matches, marker Mismatch)"},
        {"another family", RowState::Ready, present(PointerObservation::OtherFamily, MarkerObservation::Absent),
         "/fam/proj-feat is not the recorded target: its family pointer or allocation marker does not belong to this "
         "row (pointer OtherFamily, marker Absent)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FamilyView view = family();
        view.members.at(nm("feat")).state = c.state;
        session.view = std::optional<FamilyView>(view);
        ports.evidence->observation = c.observation;
        EXPECT_EQ(refusal(delete_request()), c.refused);
    }
    // Target-wide unknown evidence comes before the observation is judged.
    ports.evidence->unknown.push_back({UnknownKind::Unreadable, std::nullopt, "listing failed"});
    EXPECT_THAT(refusal(delete_request()), HasSubstr("unknown evidence: [UnknownReason { kind: Unreadable"));
    ports.evidence = std::unexpected(ld::PortError(ld::port_error::Evidence{"no family row named `feat`"}));
    EXPECT_EQ(refusal(delete_request()), "evidence: no family row named `feat`");
    expect_nothing_changed();
}

TEST_F(Disposal, ContainmentIsCheckedWorktreeFirstThenGitDirectoryThenObjectStore) {
    struct Case {
        std::string name;
        fs::path root, git_dir, common_dir;
        std::string refused;
    };
    // The first case has both worktree and git directory outside, the second both git directory
    // and object store, and only the earlier check is reported. `/fam/proj-feat-2` again shares
    // only a text prefix with the target. `/fam/proj-feat/../x/.git` starts inside but reduces to
    // `/fam/x/.git`; the message quotes it as it was given.
    const Case cases[] = {
        {"worktree first", "/elsewhere/a", "/elsewhere/a/.git", "/fam/proj-feat/a/.git",
         "/fam/proj-feat is not the recorded target: the worktree of `m_a` is /elsewhere/a, outside the deletion tree"},
        {"git directory", "/fam/proj-feat/a", "/srv/git/a.git", "/srv/git/a.git",
         "/fam/proj-feat is not the recorded target: the git directory of `m_a` is /srv/git/a.git, outside the deletion "
         "tree"},
        {"object store", "/fam/proj-feat/a", "/fam/proj-feat/a/.git", "/fam/proj-feat-2/.git",
         "/fam/proj-feat is not the recorded target: the object store of `m_a` is /fam/proj-feat-2/.git, outside the "
         "deletion tree"},
        {"lexically back outside", "/fam/proj-feat/a", "/fam/proj-feat/../x/.git", "/fam/proj-feat/a/.git",
         "/fam/proj-feat is not the recorded target: the git directory of `m_a` is /fam/proj-feat/../x/.git, outside "
         "the deletion tree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& info = ports.evidence->repositories[1].info;
        // All three paths are overwritten on every pass, so nothing carries over from the case
        // before. The root repository keeps its good paths, which leaves `m_a` as the only cause.
        info.root = c.root;
        info.git_dir = c.git_dir;
        info.common_dir = c.common_dir;
        EXPECT_EQ(refusal(delete_request({HazardWaiver::Dirty, HazardWaiver::OpenMerge, HazardWaiver::UnpreservedHistory})),
                  c.refused);
    }
    expect_nothing_changed();
}

TEST_F(Disposal, ATargetWithNoRepositoryIsNotARecognisedClone) {
    // The target still counts as present, so an empty list means a directory with no repository in
    // it. The same empty list with a missing target is the normal case in which the row is simply
    // removed.
    ports.evidence->repositories.clear();
    EXPECT_EQ(refusal(delete_request()),
              "unknown evidence: [UnknownReason { kind: UnsupportedLayout, path: None, detail: \"no repository was "
              "observed in /fam/proj-feat; the target is not a recognised clone\" }]");
    expect_nothing_changed();
}

TEST_F(Disposal, FailuresAfterTheFirstWriteReportTheStepsThatStand) {
    // Returns a copy, since the results passed in are temporaries. A success gives an empty list,
    // so a run that unexpectedly succeeds fails every non-empty expectation below.
    const auto effects_of = [](const ld::DisposeResult& result) {
        return result ? std::vector<DisposeEffect>{} : result.error().effects;
    };
    // The two errors differ in what they leave behind. `io` reports that nothing was written, so
    // its step does not count. `flush` carries the index write as an effect that stands, so the
    // step counts although the call failed.
    const se::Io io{qov_family_store_contract::StoreOperation::WriteIndex, "/fam/proj/.qov/local-family.yml", "EIO"};
    const se::PartiallyApplied flush{qov_family_store_contract::StoreOperation::WriteIndex,
                                     "/fam/proj/.qov/local-family.yml",
                                     {MetadataEffect::index_written()},
                                     "directory flush failed"};
    // Keys into `session.failing`: the error stored under a key is returned at that step.
    // `remove_row` serves both the last change of a deletion and the one of a keep.
    constexpr std::size_t mark = 3, remove_row = 4;

    // Marking fails: nothing stands; its directory flush fails: the mark stands and counts.
    session.failing = {{mark, io}};
    EXPECT_THAT(effects_of(run(delete_request())), ElementsAre());
    session.failing = {{mark, flush}};
    EXPECT_THAT(effects_of(run(delete_request())), ElementsAre(DisposeEffect::RowDisposing));
    // Covers both runs above. Even when the mark stands, a failed flush ends the procedure before
    // any file is removed.
    for (const auto& call : ports.calls) EXPECT_FALSE(call.starts_with("remove_directory"));

    // The removal stops: the row is disposing, the remainder named.
    session.failing.clear();
    // The first part lists the paths that are still there, counted as 2 in the message; the second
    // is the error that stopped the removal. The mark is not undone, so the row stays disposing.
    ports.removal = std::unexpected(ld::RemovalFailure{
        {"/fam/proj-feat", "/fam/proj-feat/a/f"},
        ld::port_error::AtPath{"/fam/proj-feat/a/f", "Operation not permitted (os error 1)"}});
    const auto stopped = run(delete_request());
    ASSERT_FALSE(stopped);
    EXPECT_THAT(stopped.error().effects, ElementsAre(DisposeEffect::RowDisposing));
    EXPECT_EQ(ld::display(stopped.error().error),
              "removal stopped (/fam/proj-feat/a/f: Operation not permitted (os error 1)); 2 path(s) remain");
    ports.removal = {};

    // The last row removal fails, or stands with its flush failed.
    session.removal = AppliedChange{{}, {}};
    session.failing = {{remove_row, io}};
    EXPECT_THAT(effects_of(run(delete_request())), ElementsAre(DisposeEffect::RowDisposing, DisposeEffect::DirectoryRemoved));
    session.failing = {{remove_row, flush}};
    EXPECT_THAT(effects_of(run(delete_request())),
                ElementsAre(DisposeEffect::RowDisposing, DisposeEffect::DirectoryRemoved, DisposeEffect::RowRemoved));

    // Keep: the pointer removal stands although the marker's removal failed after it.
    session.failing.clear();
    session.removal = std::unexpected(se::PartiallyApplied{qov_family_store_contract::StoreOperation::RemoveMarker,
                                                           "/fam/proj-feat/.qov/local-clone-allocation",
                                                           {MetadataEffect::pointer_removed("/fam/proj-feat")},
                                                           "EIO"});
    // The deletions above left their changes in the log, and the check below needs it to show this
    // run only.
    session.applied.clear();
    const auto kept = run(keep_request());
    ASSERT_FALSE(kept);
    EXPECT_THAT(kept.error().effects, ElementsAre(DisposeEffect::PointerRemoved));
    EXPECT_TRUE(session.applied.empty()) << "the row stays when its pointer could not be removed whole";
    // The row removal refused after the pointer went.
    session.removal = AppliedChange{{MetadataEffect::pointer_removed("/fam/proj-feat")}, {}};
    // The store refuses the row removal outright, so `RowDetached` is missing while the pointer
    // removal, already done, is still reported.
    session.failing = {{remove_row, se::PointerStillInstalled{nm("feat"), "/fam/proj-feat"}}};
    const auto refused = run(keep_request());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().effects, ElementsAre(DisposeEffect::PointerRemoved));
}

TEST(DisposalPaths, ResolveIsLexical) {
    struct Case {
        std::string in, out;
    };
    // A `..` at the filesystem root stays there, so `/a/../..` gives `/`. In a relative path a
    // `..` with nothing left to cancel is kept: in `a/../../x` the first one cancels `a` and the
    // second remains, giving `../x`. A trailing slash is dropped, and `.` reduces to the empty
    // path.
    const Case cases[] = {
        {"/a/b/../c", "/a/c"}, {"/a/./b/", "/a/b"},   {"/..", "/"},          {"/a/../..", "/"},
        {"../../x", "../../x"}, {"a/../../x", "../x"}, {"a/b/..", "a"},       {".", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ld::resolve(c.in).native(), c.out) << c.in;
    EXPECT_TRUE(ld::lies_under("/a/b", "/a"));
    // A path counts as lying under itself, which is why a working directory equal to the target is
    // refused.
    EXPECT_TRUE(ld::lies_under("/a", "/a"));
    EXPECT_FALSE(ld::lies_under("/ab", "/a"));
    EXPECT_FALSE(ld::lies_under("/a", "/a/b"));
}

}  // namespace
