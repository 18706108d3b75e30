// The installer over stand-ins: which refusals it gathers and where it stops, what it asks of the
// ports, the session and the copier, the effects it reports and the error it records.

#include <gmock/gmock.h>

#include "install_fakes.hpp"

namespace qov_workspace_install_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using qov_repo_contract::RepoKey;

// The layout test both feeds this value to the fake port and renders it with `display` for the
// expected text, so the wording of a layout refusal is not spelled out here.
const qov_repo_contract::LayoutError layout_refusal =
    qov_repo_contract::layout_error::Unsupported{"/work/proj", {qov_repo_contract::hazard::GitFile{"/work/proj/.git"}}};

// The baseline request: a verbatim clone named `feat` with no branch. Tests change single fields
// of the returned value. Its literals come back in expected refusals and rows, for instance
// "/work/ws-feat is not empty" and the row path "../ws-feat", so changing one here means changing
// those too.
wi::InstallRequest request(CloneMode mode = CloneMode::Verbatim, std::optional<std::string> branch = {}) {
    return wi::InstallRequest{nm("feat"),
                              "/families/proj",
                              "/work/proj",
                              "/work/ws-feat",
                              "../ws-feat",
                              "alloc_feat",
                              {qov_copy_contract::Exclusion{".qov/locks"}},
                              std::nullopt,
                              std::move(branch),
                              0,
                              mode};
}

// GoogleTest builds a new fixture for each test, so the logs and answers of the fakes start fresh.
// Within one test they pile up: the ports also count their observations, so a second install over
// the same ports begins at a later answer. Tests that install repeatedly and check the logs
// therefore make local fakes.
class Installer : public ::testing::Test {
  protected:
    FakeSession session;
    FakePorts ports;
    FakeCopier copier;
    // With k at 0 it answers no to each poll yet still counts, which lets the whole-run test
    // assert how often the installer asks.
    CountingCancellation never;

    wi::InstallResult run(const wi::InstallRequest& r) { return wi::install(r, session, copier, ports, never); }
    wi::InstallResult run(const wi::InstallRequest& r, const CountingCancellation& cancellation) {
        return wi::install(r, session, copier, ports, cancellation);
    }

    // The failure's text, its step and its effects; the test fails when the install succeeded.
    static wi::InstallFailure failure(const wi::InstallResult& result) {
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
        // The test therefore goes on, and on an unexpected success it gets a made-up Cancelled
        // failure with no effects, since reading `error()` of a result that holds a value is
        // undefined.
        EXPECT_FALSE(result);
        return result ? wi::InstallFailure{wi::install_error::Cancelled{}, {}, InstallStep::MarkReady}
                      : result.error();
    }
};

// Only a Refused error carries a list. Another kind of error gives an empty vector, so comparing
// with a list of expected refusals also checks that the failure was a refusal.
std::vector<std::string> texts(const wi::InstallFailure& f) {
    std::vector<std::string> out;
    if (const auto* refused = std::get_if<wi::install_error::Refused>(&f.error)) {
        for (const auto& r : refused->refusals) out.push_back(wi::display(r));
    }
    return out;
}

// ------------------------------------------------------------------ a whole run

TEST_F(Installer, AVerbatimCloneRunsEveryStepInOrderAndReportsWhatEachMade) {
    const auto installed = run(request());
    ASSERT_TRUE(installed) << installed.error().display();
    // RepositoriesConstructed is missing because a verbatim clone takes its repositories from the
    // tree copy. ErrorRecorded is missing because nothing failed.
    EXPECT_THAT(installed->effects,
                ElementsAre(InstallEffect::RowAllocated, InstallEffect::DestinationAllocated, InstallEffect::TreeCopied,
                            InstallEffect::DestinationGitInstalled, InstallEffect::PointerInstalled,
                            InstallEffect::ConfigurationInstalled, InstallEffect::ManifestPublished,
                            InstallEffect::RowReady));
    // The destination is observed twice: before the reservation, to find refusals, and again after
    // the pointer is installed, to check that the result is complete. The fake answers these from
    // `observations[0]` and `observations[1]`, which is how other tests make just one of them
    // fail.
    EXPECT_THAT(ports.calls, ElementsAre("snapshot_source", "observe_destination", "allocate_destination",
                                         "install_destination_git", "observe_destination", "recheck_source",
                                         "recapture_configuration", "publish_manifest"));
    // The reread supplies the view for the family checks, the first apply adds the row, and the
    // last one marks it ready after the pointer and the manifest are in place.
    EXPECT_THAT(session.calls, ElementsAre("reread", "apply", "install_pointer", "apply"));
    ASSERT_EQ(copier.requests.size(), 1u);
    EXPECT_EQ(copier.requests[0].source, fs::path("/work/proj"));
    EXPECT_EQ(copier.requests[0].destination, fs::path("/work/ws-feat"));
    EXPECT_EQ(copier.requests[0].exclusions, request().exclusions);
    EXPECT_EQ(installed->copy, copier.result.value());
    EXPECT_EQ(installed->git, wi::GitInstallReport{{"origin"}});
    EXPECT_EQ(installed->configuration, (wi::ConfigurationReport{{"qov.lock.yml"}, true}));
    // The cancellation tests rely on these three polls: k of 1, 2 and 3 stops before the
    // reservation, the copy and the publication. A poll added between them would shift the stops
    // those tests expect.
    EXPECT_EQ(never.polls, 3) << "before the reservation, the copy and the publication";

    ASSERT_EQ(session.applied.size(), 2u);
    // `std::get` throws when the variant holds another change, so this line also checks the kind
    // of the first change.
    const auto& added = std::get<change::AddRow>(session.applied[0]);
    EXPECT_EQ(added.name, nm("feat"));
    // The row enters the family as Creating, before the destination exists, and stays so until
    // MarkReady. Its source path is "." here, where the request leaves `source_path` as built; the
    // next test sets that field and finds its value in the row.
    EXPECT_EQ(added.row, (MemberRow{"../ws-feat", qov_family_model::MemberKind::Checkout,
                                    qov_family_model::RowState::Creating, *AllocationId::make("alloc_feat"), ".",
                                    CloneMode::Verbatim, std::nullopt}));
    const auto& ready = std::get<change::MarkReady>(session.applied[1]);
    // Readiness names the same allocation as the row that was added, which ties the second change
    // to this reservation.
    EXPECT_EQ(ready.allocation, *AllocationId::make("alloc_feat"));
}

TEST_F(Installer, ACleanOrBareCloneConstructsInsteadOfCopyingAndNeedsTheLockRecaptured) {
    for (const CloneMode mode : {CloneMode::Clean, CloneMode::Bare}) {
        SCOPED_TRACE(std::string(qov_family_model::text_of(mode)));
        // Both modes need their own fakes because the logs are read from the start: `s.applied[0]`
        // must be the AddRow of this round.
        FakeSession s;
        FakePorts p;
        FakeCopier c;
        auto r = request(mode, "topic");
        r.source_path = "../ws-other";
        const auto installed = wi::install(r, s, c, p, never);
        ASSERT_TRUE(installed) << installed.error().display();
        EXPECT_THAT(installed->effects, ElementsAre(InstallEffect::RowAllocated, InstallEffect::DestinationAllocated,
                                                    InstallEffect::RepositoriesConstructed,
                                                    InstallEffect::DestinationGitInstalled,
                                                    InstallEffect::PointerInstalled,
                                                    InstallEffect::ConfigurationInstalled,
                                                    InstallEffect::ManifestPublished, InstallEffect::RowReady));
        // These modes leave the copier alone, so the result holds no copy report either. The
        // repositories come from the construction port, which is handed the branch and the very
        // snapshot taken from the source.
        EXPECT_TRUE(c.requests.empty());
        EXPECT_FALSE(installed->copy);
        ASSERT_TRUE(p.construction_request);
        EXPECT_EQ(p.construction_request->branch, "topic");
        EXPECT_EQ(p.construction_request->snapshot, p.snapshot.value());
        const auto& row = std::get<change::AddRow>(s.applied[0]).row;
        // Only the bare mode changes the member kind. A clean clone is recorded as a Checkout,
        // like a verbatim one.
        EXPECT_EQ(row.kind, mode == CloneMode::Bare ? qov_family_model::MemberKind::Bare
                                                    : qov_family_model::MemberKind::Checkout);
        EXPECT_EQ(row.source_path, "../ws-other");
        EXPECT_EQ(row.mode, mode);

        FakeSession s2;
        FakePorts p2;
        // The port call succeeds, but the flag in its report says the lock was not recaptured. For
        // clean and bare clones the installer turns that answer into a failure of its own.
        p2.recapture = wi::ConfigurationReport{{}, false};
        const auto stopped = failure(wi::install(request(mode), s2, c, p2, never));
        EXPECT_EQ(stopped.display(), "recapture configuration failed: destination is incomplete: the destination lock "
                                     "was not recaptured to the destination HEAD");
        // The last effect is ErrorRecorded, so the one before it is the last made by the install.
        // ConfigurationInstalled is counted although the step failed, because the port had already
        // done its work when the flag was judged.
        EXPECT_EQ(stopped.effects.at(stopped.effects.size() - 2), InstallEffect::ConfigurationInstalled);
    }
    // The same report that stopped the clean and bare clones lets a verbatim clone finish.
    ports.recapture = wi::ConfigurationReport{{}, false};
    EXPECT_TRUE(run(request())) << "a verbatim clone never stops on the lock";
}

// ------------------------------------------------------------------ refusals

TEST_F(Installer, ALayoutRefusalAndANonEmptyDestinationAreReportedTogetherAtInventorySource) {
    // A Layout error from the snapshot counts as a refusal, so the installer still observes the
    // destination and reports both together. Other snapshot errors end the run at once, as
    // AFailedSourceInventoryStopsAtOnce shows with an AtPath error.
    ports.snapshot = std::unexpected(wi::InstallPortError{wi::port_error::Layout{layout_refusal}});
    // The first two flags are `exists` and `non_empty`, which together yield the "is not empty"
    // refusal.
    ports.observations[0] = wi::DestinationObservation{true, true, false, false, false, PointerObservation::Absent, {}, {}};
    session.view = std::optional<FamilyView>{view_with_member()};
    auto r = request(CloneMode::Verbatim, "topic");  // a source refusal, never reached
    const auto stopped = failure(run(r));
    EXPECT_EQ(stopped.step, InstallStep::InventorySource);
    // The list holds no text about `-b topic`: without a snapshot the checks that depend on the
    // source are not made.
    EXPECT_THAT(texts(stopped), ElementsAre(qov_repo_contract::display(layout_refusal), "/work/ws-feat is not empty"));
    // One refused install prints its refusals on one line, joined by "; " in the order they were
    // gathered.
    EXPECT_EQ(stopped.display(), fmt::format("inventory source failed: refused: {}; /work/ws-feat is not empty",
                                             qov_repo_contract::display(layout_refusal)));
    EXPECT_THAT(stopped.effects, IsEmpty());
    EXPECT_THAT(session.applied, IsEmpty());
}

// Each case installs against fresh fakes after `arrange` has changed a port answer, the family
// view or the request. The refusals are compared as an exact list, so an extra, missing or
// reordered one fails the case.
TEST_F(Installer, RefusalsOfEveryStepAreGatheredInOrderBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        std::function<void(FakeSession&, FakePorts&, wi::InstallRequest&)> arrange;
        std::vector<std::string> refusals;
    };
    const Case cases[] = {
        {"a destination that is a file",
         [](FakeSession&, FakePorts& p, wi::InstallRequest&) {
             p.observations[0] = wi::DestinationObservation{true, true, false, false, false, PointerObservation::Absent, {}, {}};
         },
         {"/work/ws-feat is not empty"}},
        {"a destination that is a workspace",
         [](FakeSession&, FakePorts& p, wi::InstallRequest&) {
             // The third flag is `is_workspace`. It adds a second refusal and does not replace the
             // first, so one observation can yield two.
             p.observations[0] = wi::DestinationObservation{true, true, true, false, false, PointerObservation::Absent, {}, {}};
         },
         {"/work/ws-feat is not empty", "/work/ws-feat is already a workspace"}},
        {"name, path and allocation held in the family",
         [](FakeSession& s, FakePorts&, wi::InstallRequest& r) {
             // Three checks fire on one request: the name and the path collide with the member
             // `taken`, while the allocation id is the one held by the root. The texts come in the
             // order name, path, allocation.
             s.view = std::optional<FamilyView>{view_with_member()};
             r.name = nm("taken");
             r.row_path = "../ws-taken";
             r.allocation_id = "alloc_root";
         },
         {"name `taken` already holds ../ws-taken", "path `../ws-taken` is already a family member (taken)",
          "row `taken`: allocation is already held by the root"}},
        {"a verbatim clone with -b",
         [](FakeSession&, FakePorts&, wi::InstallRequest& r) { r.branch = "topic"; },
         {"`-b topic` is not supported by --verbatim clones"}},
        {"a verbatim clone of a source with an open merge",
         [](FakeSession&, FakePorts& p, wi::InstallRequest&) { p.snapshot->open_merge = "mrg_1"; },
         {"source has an open qov merge (mrg_1); abort it"}},
        {"a remote named like the clone",
         [](FakeSession&, FakePorts& p, wi::InstallRequest&) {
             // The clone's name, `feat`, would clash with a remote of that name. The root has only
             // `origin`, so the one refusal names `lib`, and the shared `origin` causes none.
             p.snapshot->repositories = {captured(RepoKey::root(), {}, {"origin"}),
                                         captured(RepoKey::member("lib"), {}, {"feat", "origin"})};
         },
         {qov_family_model::name::RemoteNameCollision{"feat", "lib"}.display()}},
        {"a clean clone without captured repositories",
         [](FakeSession&, FakePorts& p, wi::InstallRequest& r) {
             r.mode = CloneMode::Clean;
             // With no captured repositories the freeze vector lacks the root, which a clean clone
             // needs as the starting point of its construction.
             p.snapshot->repositories.clear();
         },
         {"the captured freeze vector does not include the root repository"}},
        {"a bare clone whose branch exists in three repositories",
         [](FakeSession&, FakePorts& p, wi::InstallRequest& r) {
             r.mode = CloneMode::Bare;
             r.branch = "topic";
             // `topic` is in the root, `a` and `c` but not in `b`, so there are three refusals, in
             // the order of the captured repositories. The search goes on after the first match.
             p.snapshot->repositories = {captured(RepoKey::root(), {"main", "topic"}),
                                         captured(RepoKey::member("a"), {"topic"}),
                                         captured(RepoKey::member("b"), {"main"}),
                                         captured(RepoKey::member("c"), {"topic", "zed"})};
         },
         {"branch `topic` already exists in @root", "branch `topic` already exists in a",
          "branch `topic` already exists in c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession s;
        FakePorts p;
        auto r = request();
        c.arrange(s, p, r);
        const auto stopped = failure(wi::install(r, s, copier, p, never));
        // Once the snapshot succeeds, refusals are reported at Reserve even when the destination
        // observation caused them. Only a layout refusal moves the step back to InventorySource.
        EXPECT_EQ(stopped.step, InstallStep::Reserve);
        EXPECT_EQ(texts(stopped), c.refusals);
        EXPECT_THAT(stopped.effects, IsEmpty());
        EXPECT_THAT(s.applied, IsEmpty());
        // Both looking steps ran and nothing after them, so a refused install leaves neither a row
        // nor a destination to clean up.
        EXPECT_THAT(p.calls, ElementsAre("snapshot_source", "observe_destination"));
    }
}

TEST_F(Installer, WithoutAnIndexTheFamilyChecksAreSkippedAndTheRowIsStillReserved) {
    // An empty optional is a successful reread that found no index, unlike the error in the next
    // test. The name and allocation set below are those of the member in `view_with_member`, but
    // with no view there is nothing to compare them with.
    session.view = std::optional<FamilyView>{};
    auto r = request();
    r.allocation_id = "alloc_taken";
    r.name = nm("taken");
    EXPECT_TRUE(run(r));
    // The first change applied is still AddRow, so a missing index does not keep the installer
    // from asking the session for a row.
    EXPECT_EQ(session.applied.at(0).index(), AddRowKind);
}

TEST_F(Installer, AFailedRereadStopsAtReserveAndDropsTheRefusalsGathered) {
    // This alone would refuse the install. The failed reread below takes its place in the report,
    // because the list of refusals cannot be completed without knowing the family.
    ports.observations[0] = wi::DestinationObservation{true, true, false, false, false, PointerObservation::Absent, {}, {}};
    session.view = std::unexpected(StoreError{se::LockHeld{"/families/proj/.qov/local-family.lock"}});
    const auto stopped = failure(run(request()));
    EXPECT_EQ(stopped.display(),
              "reserve failed: family lock /families/proj/.qov/local-family.lock is held by another operation");
}

// ------------------------------------------------------------------ cancellation

TEST_F(Installer, CancellationBeforeTheRunStopsAtReserveWithNothingWritten) {
    // With k at 1 the first poll already answers yes. That poll comes before the row is added, so
    // there is no row to record an error in and the effects stay empty.
    CountingCancellation cancelled(1);
    const auto stopped = failure(run(request(), cancelled));
    EXPECT_EQ(stopped.display(), "reserve failed: install cancelled");
    EXPECT_THAT(stopped.effects, IsEmpty());
    EXPECT_THAT(session.applied, IsEmpty());
    // One yes is enough: the installer does not poll again on its way out.
    EXPECT_EQ(cancelled.polls, 1);
}

TEST_F(Installer, CancellationAtTheLaterPollsStopsBeforeTheCopyOrThePublication) {
    {
        // The first poll answers no, so the row and the destination are made; the second, just
        // before the copy, answers yes. Because the row now exists, the cancellation is recorded
        // in it like other failures.
        CountingCancellation cancelled(2);
        const auto stopped = failure(run(request(), cancelled));
        EXPECT_EQ(stopped.display(), "copy tree failed: install cancelled");
        EXPECT_THAT(stopped.effects, ElementsAre(InstallEffect::RowAllocated, InstallEffect::DestinationAllocated,
                                                 InstallEffect::ErrorRecorded));
        EXPECT_TRUE(copier.requests.empty());
    }
    {
        FakeSession s;
        FakePorts p;
        CountingCancellation cancelled(2);
        // In a clean clone the second poll stands before the construction, so the same k stops at
        // a different step.
        const auto stopped = failure(wi::install(request(CloneMode::Clean), s, copier, p, cancelled));
        EXPECT_EQ(stopped.display(), "construct repositories failed: install cancelled");
    }
    {
        FakeSession s;
        FakePorts p;
        // Two polls answer no, which lets the copy and the configuration through. The third stands
        // before the publication, the last point at which cancelling keeps the manifest from being
        // published.
        CountingCancellation cancelled(3);
        const auto stopped = failure(wi::install(request(), s, copier, p, cancelled));
        EXPECT_EQ(stopped.display(), "publish manifest failed: install cancelled");
        EXPECT_EQ(stopped.effects.back(), InstallEffect::ErrorRecorded);
        EXPECT_EQ(std::ranges::count(p.calls, "publish_manifest"), 0);
    }
}

// ------------------------------------------------------------------ failures after the reservation

TEST_F(Installer, ACopyFailureLeavesTheRowCreatingWithTheStepAsItsLastError) {
    copier.result = std::unexpected(qov_copy_contract::CopyError::refused_with(
        "m/odd", qov_copy_contract::CopyErrorCategory::UnsupportedEntry, "unsupported entry type (fifo)", {}));
    const auto stopped = failure(run(request()));
    EXPECT_EQ(stopped.step, InstallStep::CopyTree);
    EXPECT_THAT(stopped.effects, ElementsAre(InstallEffect::RowAllocated, InstallEffect::DestinationAllocated,
                                             InstallEffect::ErrorRecorded));
    // The recorded text joins step and cause with ": ", whereas `display` puts " failed: " between
    // them. TreeCopied is not among the effects, since the copier returned an error and no report.
    EXPECT_THAT(session.recorded_errors(),
                ElementsAre("copy tree: copy failed at m/odd: UnsupportedEntry: unsupported entry type (fifo)"));
    EXPECT_EQ(stopped.display(), "copy tree failed: copy failed at m/odd: UnsupportedEntry: unsupported entry type (fifo)");
}

// Each case makes one step of a verbatim run fail and checks three things against each other: the
// displayed text, the effects made up to that point and the error recorded in the row.
TEST_F(Installer, EachStepThatFailsStopsThereWithTheEffectsMadeBeforeIt) {
    // `std::unexpected` converts to an expected with another value type as long as the error fits,
    // so this one helper serves ports that return nothing, an observation or a bool.
    const auto at = [](std::string path) { return std::unexpected(wi::InstallPortError{wi::port_error::AtPath{std::move(path), "denied"}}); };
    struct Case {
        std::string text;
        std::function<void(FakeSession&, FakePorts&)> arrange;
        std::size_t effects_before;  // how many of a whole verbatim run's effects were made
    };
    // The count is a position in `whole`. Four cases share 5 because checking the destination and
    // rechecking the source add no effect, and a recapture that fails adds none either: the last
    // effect before them is PointerInstalled.
    const Case cases[] = {
        {"allocate destination failed: /d: denied", [&](FakeSession&, FakePorts& p) { p.allocation = at("/d"); }, 1},
        {"install destination git configuration failed: configuration: no remote",
         [](FakeSession&, FakePorts& p) {
             p.git = std::unexpected(wi::InstallPortError{wi::port_error::Configuration{"no remote"}});
         },
         3},
        {"install pointer failed: /w is in no local family",
         [](FakeSession& s, FakePorts&) { s.pointer_failure = StoreError{se::NotInFamily{"/w"}}; }, 4},
        {"check destination failed: /d: denied",
         [&](FakeSession&, FakePorts& p) { p.observations[1] = at("/d"); }, 5},
        {"check destination failed: destination is incomplete: the destination holds a family index",
         [](FakeSession&, FakePorts& p) {
             // Only the second observation is replaced, so the first raises no refusal and the run
             // gets past the reservation. The fourth flag says that the destination holds a family
             // index, which a finished clone must not.
             p.observations[1] = wi::DestinationObservation{true, true, true, true, false, PointerObservation::Absent, {}, {}};
         },
         5},
        {"recheck source failed: source drift: HEAD moved",
         [](FakeSession&, FakePorts& p) {
             p.recheck = std::unexpected(wi::InstallPortError{wi::port_error::SourceDrift{"HEAD moved"}});
         },
         5},
        {"recapture configuration failed: recapture_configuration is not implemented",
         [](FakeSession&, FakePorts& p) {
             p.recapture = std::unexpected(wi::InstallPortError{wi::port_error::NotImplemented{"recapture_configuration"}});
         },
         5},
        {"publish manifest failed: /d: denied", [&](FakeSession&, FakePorts& p) { p.publication = at("/d"); }, 6},
        {"publish manifest failed: destination is incomplete: the conf-integrity marker was not regenerated for the "
         "final manifest and lock bytes",
         [](FakeSession&, FakePorts& p) { p.publication = false; }, 7},
    };
    // RowReady is left out because these cases stop before it. The last case uses the full length,
    // 7: the publication returned false, meaning the manifest was published but its marker was not
    // regenerated, so ManifestPublished counts although the step fails.
    const std::vector<InstallEffect> whole{InstallEffect::RowAllocated,          InstallEffect::DestinationAllocated,
                                           InstallEffect::TreeCopied,            InstallEffect::DestinationGitInstalled,
                                           InstallEffect::PointerInstalled,      InstallEffect::ConfigurationInstalled,
                                           InstallEffect::ManifestPublished};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FakeSession s;
        FakePorts p;
        c.arrange(s, p);
        const auto stopped = failure(wi::install(request(), s, copier, p, never));
        EXPECT_EQ(stopped.display(), c.text);
        // With `effects_before` at 3 this takes RowAllocated, DestinationAllocated and TreeCopied;
        // ErrorRecorded is then appended, as the row exists in each case.
        std::vector<InstallEffect> expected(whole.begin(), whole.begin() + static_cast<long>(c.effects_before));
        expected.push_back(InstallEffect::ErrorRecorded);
        EXPECT_EQ(stopped.effects, expected);
        const std::string step(wi::name_of(stopped.step));
        // The recorded text is derived from the displayed one by swapping the separator. For
        // "allocate destination failed: /d: denied" the step has 20 characters and " failed: " has
        // 9, so the cause starts at 29 and the result is "allocate destination: /d: denied".
        EXPECT_THAT(s.recorded_errors(), ElementsAre(c.text.substr(0, step.size()) + ": " +
                                                     c.text.substr(step.size() + std::string(" failed: ").size())));
    }
}

TEST_F(Installer, AFailedSourceInventoryStopsAtOnce) {
    // An AtPath error says the source could not be read, which is no refusal. The destination is
    // not observed and the session is not even reread.
    ports.snapshot = std::unexpected(wi::InstallPortError{wi::port_error::AtPath{"/work/proj/qov.conf", "unreadable"}});
    const auto stopped = failure(run(request()));
    EXPECT_EQ(stopped.display(), "inventory source failed: /work/proj/qov.conf: unreadable");
    EXPECT_THAT(ports.calls, ElementsAre("snapshot_source"));
    EXPECT_THAT(session.calls, IsEmpty());
}

// ------------------------------------------------------------------ the store's answers

TEST_F(Installer, AReservationWhoseIndexStandsDespiteItsErrorIsCountedAndRecorded) {
    // The fake session fails the change whose kind is the key, here AddRow. The effect list says
    // the index was written before the error, so the row stands and the install must treat the
    // reservation as made.
    session.failing[AddRowKind] = se::PartiallyApplied{qov_family_store_contract::StoreOperation::WriteIndex,
                                                       "/families/proj/.qov/local-family.yml",
                                                       {qov_family_store_contract::MetadataEffect::index_written()},
                                                       "Input/output error (os error 5)"};
    const auto stopped = failure(run(request()));
    EXPECT_EQ(stopped.step, InstallStep::Reserve);
    // The row is counted and the error is written into it, but the run still ends here: the ports
    // were called only for the two looking steps.
    EXPECT_THAT(stopped.effects, ElementsAre(InstallEffect::RowAllocated, InstallEffect::ErrorRecorded));
    ASSERT_EQ(session.recorded_errors().size(), 1u);
    EXPECT_TRUE(session.recorded_errors()[0].starts_with("reserve: WriteIndex "));
    EXPECT_THAT(ports.calls, ElementsAre("snapshot_source", "observe_destination"));
}

TEST_F(Installer, AReservationThatFailedWithoutWritingIsNotRecorded) {
    // An Io error carries no effects, so no row was written. Recording would have no row to go to,
    // and the installer does not try.
    session.failing[AddRowKind] = se::Io{qov_family_store_contract::StoreOperation::WriteIndex, "/i", "denied"};
    const auto stopped = failure(run(request()));
    EXPECT_THAT(stopped.effects, IsEmpty());
    EXPECT_THAT(session.recorded_errors(), IsEmpty());
}

TEST_F(Installer, AReadinessWhoseIndexStandsIsCountedAndNeverRecordedAsAnError) {
    // The index already shows the row as ready when the flush fails. The install still reports a
    // failure at MarkReady, but it counts RowReady and records no error, which would mark a
    // finished member as faulty.
    session.failing[MarkReadyKind] = se::PartiallyApplied{qov_family_store_contract::StoreOperation::WriteIndex,
                                                         "/i", {qov_family_store_contract::MetadataEffect::index_written()},
                                                         "flush failed"};
    const auto stopped = failure(run(request()));
    EXPECT_EQ(stopped.step, InstallStep::MarkReady);
    EXPECT_EQ(stopped.effects.back(), InstallEffect::RowReady);
    EXPECT_THAT(session.recorded_errors(), IsEmpty());
}

TEST_F(Installer, AFailureToRecordTheErrorNeverHidesTheInstallsOwn) {
    ports.allocation = std::unexpected(wi::InstallPortError{wi::port_error::AtPath{"/d", "denied"}});
    // Two failures are set up: the allocation stops the install, then writing that error into the
    // row fails too.
    session.failing[RecordErrorKind] = se::Io{qov_family_store_contract::StoreOperation::WriteIndex, "/i", "full"};
    const auto stopped = failure(run(request()));
    EXPECT_EQ(stopped.display(), "allocate destination failed: /d: denied");
    // ErrorRecorded is absent because it stands for an error that reached the row, not for the
    // attempt. The fake logs the attempt all the same, so `recorded_errors` has one entry.
    EXPECT_THAT(stopped.effects, ElementsAre(InstallEffect::RowAllocated));
    EXPECT_EQ(session.recorded_errors().size(), 1u) << "it was tried";
}

// ------------------------------------------------------------------ completion faults

TEST(InstallerCompletionFaults, AreListedInTheirOrder) {
    // Calls the check directly, without an install. In each observation the fourth flag is the
    // family index and the fifth the merge store; the two lists at the end hold paths that must be
    // absent and reasons why the destination is not independent.
    const auto faults = [](wi::DestinationObservation o) {
        std::vector<std::string> out;
        for (const auto& f : wi::completion_faults(o)) out.push_back(wi::display(f));
        return out;
    };
    using O = wi::DestinationObservation;
    // An index without a pointer gives one fault only. The absent pointer is reported just when
    // there is no index either, as the third check shows.
    EXPECT_THAT(faults(O{true, true, true, true, false, PointerObservation::Absent, {}, {}}),
                ElementsAre("the destination holds a family index"));
    // A matching pointer is a fault once an index stands beside it. Each forbidden path gets its
    // own line, and the lines follow a fixed order: index and pointer, merge store, paths,
    // independence.
    EXPECT_THAT(faults(O{true, true, true, true, true, PointerObservation::Matches, {"qov.conf/x", ".qov/merge"}, {"@root: alternates"}}),
                ElementsAre("the destination holds both a family index and a family pointer",
                            "the destination has a `.qov/merge/` store", "qov.conf/x must be absent at ready",
                            ".qov/merge must be absent at ready", "not independent: @root: alternates"));
    EXPECT_THAT(faults(O{false, false, false, false, false, PointerObservation::Absent, {}, {}}),
                ElementsAre("the destination has no family pointer"));
    // A pointer that is present but not the expected one is named by its state, so these three
    // share one sentence and differ in the last word.
    for (const auto& [pointer, name] : {std::pair{PointerObservation::OtherFamily, "OtherFamily"},
                                       std::pair{PointerObservation::IsIndex, "IsIndex"},
                                       std::pair{PointerObservation::Malformed, "Malformed"}}) {
        EXPECT_THAT(faults(O{true, true, true, false, false, pointer, {}, {}}),
                    ElementsAre(fmt::format("the destination's family pointer is {}", name)));
    }
    // The one accepted state: a matching pointer, no index, no merge store and both lists empty.
    EXPECT_THAT(faults(O{true, true, true, false, false, PointerObservation::Matches, {}, {}}), IsEmpty())
        << "exists, non_empty and is_workspace play no part";
}

TEST(InstallerNames, StepsAndEffectsInTheirOrder) {
    const char* steps[] = {"inventory source", "observe destination", "reserve", "allocate destination", "copy tree",
                           "construct repositories", "install destination git configuration", "install pointer",
                           "check destination", "recheck source", "recapture configuration", "publish manifest",
                           "mark ready"};
    // The cast ties each name to the numeric value of its step, so reordering the steps or
    // inserting one fails here even if each still has a name.
    for (int i = 0; i < 13; ++i) EXPECT_EQ(wi::name_of(static_cast<InstallStep>(i)), steps[i]);
    EXPECT_EQ(wi::name_of(InstallEffect::RowReady), "RowReady");
    EXPECT_EQ(static_cast<int>(InstallEffect::ErrorRecorded), 8);
}

}  // namespace
}  // namespace qov_workspace_install_test
