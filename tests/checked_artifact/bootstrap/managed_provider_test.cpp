// The managed-parent provider over a fresh workspace: a merge start's `.qov/merge` and
// `.qov/stash/bundles` created through chains of intent generations in the admitted action's
// directory, resumed after a stop at every mutating call, and the refusals that stop it before a
// component moves.

#include <gtest/gtest.h>

#include <set>

#include "../catalog_namespace/managed_layout.hpp"
#include "checked_artifact/bootstrap/managed/intent_binding.hpp"
#include "checked_artifact/labels.hpp"
#include "support/crash_driver.hpp"

namespace {

using namespace managed_layout;
using Intent = records::ManagedParentBootstrapIntentV1;
using Phase = records::ManagedBootstrapPhase;
using qov_test::CallFault;
using qov_test::FaultRun;

// Each test's workspaces are repositories of their own, with their own runtime lease and catalog.
class ManagedParentProvider : public qov_test::GitTest {
protected:
    // Hands out a new repository per call, named from the counter: the first call gives `ws0`, the
    // next `ws1`. A test that loops over a table of cases, or compares two workspaces, therefore
    // shares no `.qov`, catalog or action directory between them.
    std::unique_ptr<BootstrapWorkspace> workspace() {
        return std::make_unique<BootstrapWorkspace>(repo_with_commit("ws" + std::to_string(made_++)));
    }

private:
    // Googletest builds a new fixture object for each test, so the numbering restarts at 0 in
    // every test and has to be unique only within one.
    int made_ = 0;
};

// Reduces an execution to what the fault driver compares: nullopt for success, the error's debug
// text otherwise. The rows returned on success are dropped, so a test that needs them calls
// `execute_bound` itself.
std::optional<std::string> run(BootstrapWorkspace& b) {
    const auto done = b.provider->execute_bound(*b.bound);
    if (done) return std::nullopt;
    return done.error().debug();
}

// The name is derived from the digest of the admitted action, so it matches rows of this
// workspace's action directory and not those of another action.
std::string slot_row(const BootstrapWorkspace& b, slots::ActionSlotV1 slot) {
    return slot.name({b.admitted().reservation.action_digest});
}

// The index is one byte wide. Callers that hold a 64-bit generation ordinal narrow it first, which
// loses nothing here because the plan's ordinals run from 0 to 7.
std::string indexed_row(const BootstrapWorkspace& b, slots::IndexedSlotKindV1 kind, std::uint8_t index) {
    return slot_row(b, slots::ActionSlotV1::indexed(kind, index));
}

// Ordinal 0 names the staging directory of the first component, `merge`. The refusal cases create
// that name in `.qov` beforehand so that the provider meets it as already resident.
std::string staging_name(const BootstrapWorkspace& b, std::uint64_t ordinal) {
    return records::managed_staging_name({b.admitted().reservation.action_digest}, ordinal).value().text();
}

// The starting state again: what the bootstrap made in `.qov` and in the action directory goes,
// the directories themselves stay, so the identities the plan and the admission observed still
// hold.
void reset(BootstrapWorkspace& b) {
    // Entries whose names are in `catalog_entries` stay. Removing them would take away the
    // completed catalog that the provider runs over.
    for (const auto& entry : fsys::directory_iterator(b.qov())) {
        if (!b.catalog_entries.contains(entry.path().filename().string())) fsys::remove_all(entry.path());
    }
    // The reservation row is what the admission left in the action directory, so it has to
    // survive. Intent rows, the scratch row and retired markers are products of a run and are
    // removed.
    const auto reservation = slots::ActionSlotV1::fixed(slots::FixedSlotV1::Reservation).name(
        {b.admitted().reservation.action_digest});
    for (const auto& entry : fsys::directory_iterator(b.action_path)) {
        if (entry.path().filename() != reservation) fsys::remove_all(entry.path());
    }
}

// A rename that moves a row or a component: the edges of the bootstrap.
bool is_edge(const qov_test::MutatingCall& call) {
    // Matches any operation with "rename" in its name, and `publish_source` exactly. Creating
    // directories, writing bytes and the like are not edges, so a resumed run may repeat them
    // without upsetting the edge count.
    return call.operation.find("rename") != std::string::npos || call.operation == "publish_source";
}

// The whole path without faults: plan shape, returned rows, the tree left in the workspace, the
// chain of retired intents, and a second execution that must find everything done.
TEST_F(ManagedParentProvider, BootstrapsMergeAndStashBundlesFromAFreshQov) {
    const auto w = workspace();
    auto& b = *w;
    const auto& plan = *b.bound;
    EXPECT_EQ(plan.plan.declared_purposes, (std::vector<std::uint8_t>{0, 2}));
    ASSERT_EQ(plan.rows.size(), 2u);
    // A row that creates n components takes 2n + 1 generations: n installs, n marker retirements
    // and one completion. `merge` is one component, giving 3; `stash` and `bundles` are two,
    // giving 5.
    EXPECT_EQ(plan.rows[0].end_ordinal - plan.rows[0].first_ordinal, 3u);
    EXPECT_EQ(plan.rows[1].end_ordinal - plan.rows[1].first_ordinal, 5u);

    const auto rows = b.provider->execute_bound(plan).value();
    ASSERT_EQ(rows.size(), 2u);
    // Lists the full retained path, including the `.qov` that existed before. That is why the rows
    // show two and three names although the run creates one and two directories.
    const auto names = [](const managed::RetainedManagedParentRowV1& row) {
        std::vector<std::string> out;
        for (const auto& c : row.components) out.push_back(c.name().text());
        return out;
    };
    EXPECT_EQ(names(rows[0]), (std::vector<std::string>{".qov", "merge"}));
    EXPECT_EQ(names(rows[1]), (std::vector<std::string>{".qov", "stash", "bundles"}));
    EXPECT_EQ(rows[0].purpose, managed::ManagedParentPurpose::QovMerge);
    // A row's identity is that of its deepest directory, here `bundles`, and not of `stash` or
    // `.qov`.
    EXPECT_EQ(rows[1].identity, catalog_layout::directory_identity(*b.fs, b.root / ".qov/stash/bundles"));

    // The comparison is of the whole map, so an extra entry fails it just as a missing directory
    // does.
    EXPECT_EQ(b.managed_tree(), (std::map<std::string, std::string>{
                                    {".qov/merge/", ""}, {".qov/stash/", ""}, {".qov/stash/bundles/", ""}}))
        << "no staging directory and no marker is left in the workspace";

    // Every generation ends retired, each the successor of the one before, in the phases of its row.
    std::set<std::string> expected_rows = {
        slot_row(b, slots::ActionSlotV1::fixed(slots::FixedSlotV1::Reservation))};
    // Marker rows are indexed across both plan rows, one per created component: one for `merge`
    // and two for `stash/bundles`, hence indexes 0 to 2.
    for (std::uint8_t k = 0; k < 3; ++k) {
        expected_rows.insert(indexed_row(b, slots::IndexedSlotKindV1::RetiredBootstrapMarker, k));
    }
    // The cursor counts components within a row. It walks them once to install and again from 0 to
    // retire markers, and the completing generation holds the component count, one past the last
    // valid position: 1 for the first row, 2 for the second.
    const std::vector<std::vector<std::pair<Phase, std::uint64_t>>> phases = {
        {{Phase::InstallComponents, 0}, {Phase::RetireMarkers, 0}, {Phase::Complete, 1}},
        {{Phase::InstallComponents, 0},
         {Phase::InstallComponents, 1},
         {Phase::RetireMarkers, 0},
         {Phase::RetireMarkers, 1},
         {Phase::Complete, 2}},
    };
    for (std::size_t r = 0; r < 2; ++r) {
        // The predecessor is cleared for each plan row. Ordinals continue across rows (0 to 2,
        // then 3 to 7), but generation 3 opens a chain of its own and must bind with no previous
        // intent.
        std::optional<cns::Digest32> previous;
        for (std::uint64_t g = plan.rows[r].first_ordinal; g < plan.rows[r].end_ordinal; ++g) {
            const auto name = indexed_row(b, slots::IndexedSlotKindV1::BootstrapIntentRetired, static_cast<std::uint8_t>(g));
            expected_rows.insert(name);
            const auto bytes = b.fs->read(b.action_path / name).value();
            qov_core::checked_artifact::protocol::bounded::CursorSource source(bytes);
            // Binding checks the record against the plan, the row's purpose, the ordinal and the
            // previous intent's id together, so a retired row holding a valid record from the
            // wrong place in the chain fails here.
            const auto intent = managed::read_and_bind_managed_bootstrap_intent(
                                    source, plan, plan.rows[r].row.purpose, static_cast<std::uint8_t>(g), previous)
                                    .value();
            // Turns the action-wide ordinal into a position in the row: generation 4 of the second
            // row is 4 - 3 = 1, an install with cursor 1.
            const auto& step = phases[r][g - plan.rows[r].first_ordinal];
            EXPECT_EQ(intent.fields().phase, step.first) << "generation " << g;
            EXPECT_EQ(intent.fields().cursor, step.second) << "generation " << g;
            previous = intent.intent_id();
        }
    }
    std::set<std::string> resident;
    for (const auto& entry : fsys::directory_iterator(b.action_path)) resident.insert(entry.path().filename().string());
    // Twelve rows in all: the reservation, three retired markers and eight retired intents. An
    // active intent or a scratch row left behind would make the sets differ.
    EXPECT_EQ(resident, expected_rows);

    // Taken before the second execution. Equal counts afterwards show that proving a completed
    // bootstrap makes no mutating call, not merely that it ends in the same state.
    const auto calls = b.fs->mutating_calls();
    EXPECT_EQ(b.provider->execute_bound(plan).value(), rows) << "a completed bootstrap is proved again";
    EXPECT_EQ(b.fs->mutating_calls(), calls) << "and nothing is written";
}

// The names in the workspace's `.qov` and in catalog-final, the bytes of every file but the ones
// the bootstrap writes, and what each intent row records. Intents and markers carry the identities
// of directories the run created, which differ from run to run.
std::map<std::string, std::string> bootstrap_outcome(const BootstrapWorkspace& b) {
    // Keys are kept as they are and only the volatile contents are summarised, so two outcomes are
    // equal when the same names exist, the intents agree in generation, phase and cursor, and
    // other files match byte for byte.
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : b.state()) {
        std::string summary = bytes;
        // Covers a marker in both of its places, under its own name inside a component and in its
        // retirement row.
        if (name.find(std::string(records::ownership_marker_name)) != std::string::npos ||
            name.find("retired-bootstrap-marker") != std::string::npos) {
            summary = "marker";
        }
        // Decoding is tried on every entry instead of matching row names. Whatever does not decode
        // as an intent keeps the summary it already has.
        if (const auto intent = Intent::decode_record(qov_core::filesystem::Bytes(bytes.begin(), bytes.end()))) {
            const auto& f = intent->fields();
            summary = "intent " + std::to_string(f.generation) + " phase " +
                      std::to_string(static_cast<int>(f.phase)) + " cursor " + std::to_string(f.cursor);
        }
        out[name] = summary;
    }
    return out;
}

// Stops the bootstrap before or after each of its mutating calls in turn (or fails that call with
// EIO), resumes it, and checks that every edge was taken exactly once and the end state is a clean
// run's.
void resume_after_every_stop(BootstrapWorkspace& b, CallFault fault) {
    // The call counter and the log run on for the life of the file system object, so calls made
    // before this point have to be cut off to leave one run's own sequence.
    const auto start = b.fs->mutating_calls();
    ASSERT_EQ(run(b), std::nullopt);
    // The uninterrupted run provides both references: the end state that each resumed run must
    // reach, and the call order used to work out how far a stopped run got.
    const auto clean = bootstrap_outcome(b);
    auto log = b.fs->mutating_log();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(start));
    const auto edges = std::count_if(log.begin(), log.end(), is_edge);
    // 22 edges: the two rows have 3 + 5 = 8 generations, each counted twice, and 1 + 2 = 3
    // components, each counted twice.
    EXPECT_EQ(edges, 8 + 3 + 8 + 3) << "per generation a publication and a retirement; per component an install and "
                                       "a marker retirement";

    {
        // Each pass starts from the reset workspace, runs into the fault at one call, and then
        // hands over to the check, which does the resuming. The reset must keep directory
        // identities, or the bound plan would not fit the next pass.
        const auto enumerated = qov_test::enumerate_faults(
            *b.fs, fault,
            {
                .prepare = [&] { reset(b); },
                .operation = [&] { return run(b); },
                .check =
                    [&](const FaultRun& stopped) {
                        SCOPED_TRACE("stopped at call " + std::to_string(stopped.n) + " " + stopped.call->operation +
                                     " " + stopped.call->places);
                        if (fault == CallFault::Fail) {
                            EXPECT_TRUE(stopped.failure.has_value()) << "a failed call is reported, never success";
                        }
                        // Calls are numbered from 1. Stopped after call 5, the first five logged
                        // calls took effect; stopped before call 5, or with call 5 failing, only
                        // four did. The clean log can stand in for the stopped run because both
                        // make the same calls up to the fault.
                        const auto done = static_cast<std::ptrdiff_t>(fault == CallFault::StopAfter ? stopped.n
                                                                                                    : stopped.n - 1);
                        const auto edges_done = std::count_if(log.begin(), log.begin() + done, is_edge);
                        // Marks where the resumed run begins in the cumulative log, so that its
                        // edges are counted apart from those of the stopped run.
                        const auto before = b.fs->mutating_calls();
                        ASSERT_EQ(run(b), std::nullopt);
                        auto resumed = b.fs->mutating_log();
                        resumed.erase(resumed.begin(), resumed.begin() + static_cast<std::ptrdiff_t>(before));
                        // If 10 edges were done at the stop, the resumed run must make the other
                        // 12. A larger sum means an edge was repeated, a smaller one that an edge
                        // was skipped.
                        EXPECT_EQ(edges_done + std::count_if(resumed.begin(), resumed.end(), is_edge), edges)
                            << "every edge is taken exactly once";
                        EXPECT_EQ(bootstrap_outcome(b), clean);
                        // A further run after the recovery must add no mutating call, so a resumed
                        // bootstrap ends as settled as an uninterrupted one.
                        const auto settled = b.fs->mutating_calls();
                        ASSERT_EQ(run(b), std::nullopt);
                        EXPECT_EQ(b.fs->mutating_calls(), settled);
                    },
            });
        // One step per logged call: a smaller number would mean that some mutating call was never
        // faulted.
        EXPECT_EQ(enumerated.steps, log.size());
        EXPECT_TRUE(enumerated.clean.succeeded);
    }
}

// The temporary pointer returned by `workspace()` lives until the end of the full expression, so
// the workspace outlasts the whole enumeration.
TEST_F(ManagedParentProvider, ResumesAfterAStopBeforeEveryMutatingCallWithoutRepeatingAnEdge) {
    resume_after_every_stop(*workspace(), CallFault::StopBefore);
}

// Covers the state in which a call took effect but the run ended before it could act on the
// result. The resumed run has to recognise the finished edge from what is on disk.
TEST_F(ManagedParentProvider, ResumesAfterAStopAfterEveryMutatingCallWithoutRepeatingAnEdge) {
    resume_after_every_stop(*workspace(), CallFault::StopAfter);
}

// Unlike the stops, the provider itself sees the error here and must return it. The same workspace
// must still be resumable afterwards.
TEST_F(ManagedParentProvider, ResumesAfterAFailureOfEveryMutatingCallWithoutRepeatingAnEdge) {
    resume_after_every_stop(*workspace(), CallFault::Fail);
}

// Stops the bootstrap right before the first component's marker leaves it.
void stop_before_first_marker_retirement(BootstrapWorkspace& b) {
    // Finds the call by rehearsal: one complete run locates the move in the log, then the
    // workspace is reset and run again with a stop at that same position.
    const auto start = b.fs->mutating_calls();
    ASSERT_EQ(run(b), std::nullopt);
    const auto log = b.fs->mutating_log();
    const auto row = indexed_row(b, slots::IndexedSlotKindV1::RetiredBootstrapMarker, 0);
    // The search begins at this run's first call and takes the first edge that touches retirement
    // row 0, which is the move of the marker out of `merge`.
    const auto move = std::find_if(log.begin() + static_cast<std::ptrdiff_t>(start), log.end(), [&](const auto& call) {
        return is_edge(call) && call.places.find(row) != std::string::npos;
    });
    ASSERT_NE(move, log.end());
    reset(b);
    // The logged number counts from the creation of the file system object, while the driver
    // counts from the start of its run. With 40 earlier calls, logged number 60 becomes call 20.
    const auto stopped = qov_test::run_with_fault(*b.fs, move->number - start, CallFault::StopBefore, [&] { return run(b); });
    ASSERT_TRUE(stopped.killed);
    // Confirms the state the callers build on: `merge` is installed under its final name and still
    // holds its marker.
    ASSERT_TRUE(fsys::exists(b.root / ".qov/merge" / std::string(records::ownership_marker_name)));
}

// What the edges move: the workspace's entries outside staging directories, and the action's
// marker retirement rows.
std::map<std::string, std::string> placed(const BootstrapWorkspace& b) {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : b.state()) {
        // The searched text is 12 characters long, so a name that ends right after it is the
        // staging directory itself and is kept. For `a-staging-v1/` the sum 1 + 12 equals the
        // length 13; `a-staging-v1/x` is longer and is left out as interior.
        const auto staging = name.find("-staging-v1/");
        const bool inside_staging = staging != std::string::npos && staging + 12 < name.size();
        // Intent rows are left out because a run may already have written generations when it
        // meets the object it refuses. That is progress of the chain, not movement of a component
        // or marker.
        const bool intent_row = name.find("bootstrap-intent") != std::string::npos;
        if (!inside_staging && !intent_row) out[name] = bytes;
    }
    return out;
}

// Each case puts one obstacle in the way and expects the exact error, so a refusal for some other
// reason does not count as a pass.
TEST_F(ManagedParentProvider, RefusesWhatItDidNotMakeAndMovesNothing) {
    struct Case {
        const char* name;
        std::function<void(BootstrapWorkspace&)> arrange;
        CheckedFsError expected;
    };
    const std::vector<Case> cases = {
        {"staging name occupied by a file",
         [](BootstrapWorkspace& b) { catalog_layout::write(b.root / ".qov" / staging_name(b, 0), "foreign"); },
         CheckedFsError::ambiguous("managed component", "resident managed staging row is not a canonical directory")},
        {"stray file in the staging directory",
         [](BootstrapWorkspace& b) {
             // A real directory gets past the check of the staging name itself, so the refusal has
             // to come from the check of its contents.
             fsys::create_directory(b.root / ".qov" / staging_name(b, 0));
             catalog_layout::write(b.root / ".qov" / staging_name(b, 0) / "stray", "foreign");
         },
         CheckedFsError::ambiguous("managed component", "managed staging interior is not the exact ownership marker")},
        {"final name taken by a foreign directory",
         [](BootstrapWorkspace& b) {
             // Staging directory and final name exist together here. The expected error is about
             // the contents of the final one, which hold `notes` in place of a marker.
             fsys::create_directory(b.root / ".qov" / staging_name(b, 0));
             fsys::create_directory(b.root / ".qov/merge");
             catalog_layout::write(b.root / ".qov/merge/notes", "foreign");
         },
         CheckedFsError::ambiguous("managed component", "installed managed component interior is not the exact ownership marker")},
        {"retired marker of another generation",
         [](BootstrapWorkspace& b) {
             // Starts from a genuine marker and changes just its intent id. The forged record is
             // canonical and sits in the right row, which leaves its binding to the intent as the
             // thing that fails.
             stop_before_first_marker_retirement(b);
             const auto path = b.root / ".qov/merge" / std::string(records::ownership_marker_name);
             auto fields = records::OwnershipMarkerV1::decode_record(b.fs->read(path).value()).value().fields();
             fields.intent_id = catalog_layout::filled(0x99);
             fsys::remove(path);
             catalog_layout::write(b.action_path / indexed_row(b, slots::IndexedSlotKindV1::RetiredBootstrapMarker, 0),
                                   records::OwnershipMarkerV1::from_fields(fields).value().encode_canonical());
         },
         CheckedFsError::ambiguous("action namespace", "retired ownership marker does not bind to the intent")},
        {"installed component replaced",
         [](BootstrapWorkspace& b) {
             stop_before_first_marker_retirement(b);
             // Moved aside and not deleted, so the old directory still exists while the new one is
             // made and the two cannot share an identity. With the marker copied over unchanged,
             // the directory's identity is what differs.
             fsys::rename(b.root / ".qov/merge", b.root / "merge-moved");
             fsys::create_directory(b.root / ".qov/merge");
             fsys::copy(b.root / "merge-moved" / std::string(records::ownership_marker_name), b.root / ".qov/merge");
         },
         CheckedFsError::ambiguous("action namespace", "managed marker retained facts changed")},
        {"marker name taken by a directory in the staging directory",
         [](BootstrapWorkspace& b) {
             // Makes the staging directory and, inside it, a directory bearing the marker's name,
             // so the name is the expected one and the file type is wrong.
             fsys::create_directories(b.root / ".qov" / staging_name(b, 0) / std::string(records::ownership_marker_name));
         },
         CheckedFsError::ambiguous("managed component", "staged ownership marker is not a canonical regular file")},
        {"scratch row taken by a directory",
         [](BootstrapWorkspace& b) {
             // The scratch slot is fixed, not indexed: one row serves the generations of the
             // action, so an obstacle there stops the chain at its start.
             fsys::create_directory(b.action_path /
                                    slot_row(b, slots::ActionSlotV1::fixed(slots::FixedSlotV1::BootstrapIntentScratch)));
         },
         CheckedFsError::ambiguous("managed component", "managed intent scratch row is not a canonical regular file")},
        {"resident generation that does not follow the one before",
         [](BootstrapWorkspace& b) {
             ASSERT_EQ(run(b), std::nullopt);
             const auto retired = [&](std::uint8_t g) {
                 return b.action_path / indexed_row(b, slots::IndexedSlotKindV1::BootstrapIntentRetired, g);
             };
             // Puts the record of generation 2 into the active row of generation 1. The record
             // itself is genuine, but its position in the chain contradicts the row it lies in.
             fsys::remove(retired(1));
             fsys::copy_file(retired(2), b.action_path / indexed_row(b, slots::IndexedSlotKindV1::BootstrapIntentActive, 1));
         },
         CheckedFsError::ambiguous("managed-parent provider", "resident managed intent does not bind this plan's chain")},
        {"completed parent removed afterwards",
         [](BootstrapWorkspace& b) {
             ASSERT_EQ(run(b), std::nullopt);
             // By now the intents all say the work is complete. The refusal shows that the
             // directories are looked at again and that retired intents alone do not prove the
             // parent. The removal works because `bundles` is empty once its marker has left.
             fsys::remove(b.root / ".qov/stash/bundles");
         },
         CheckedFsError::ambiguous("managed-parent provider", "managed parent is not fully resident after execution")},
        {"plan that is not the admitted one",
         [](BootstrapWorkspace& b) { b.bound->plan.plan_digest[0] ^= 1; },
         CheckedFsError::ambiguous("managed-parent provider", "managed bootstrap intent does not bind the admitted plan")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new workspace for each case, since the arrangements leave damage that the next case
        // must not inherit.
        const auto w = workspace();
        auto& b = *w;
        c.arrange(b);
        // Taken after the arrangement, so the obstacle itself belongs to the baseline and only
        // what the provider moves can show up as a difference.
        const auto before = placed(b);
        const auto result = b.provider->execute_bound(*b.bound);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected) << result.error().debug();
        EXPECT_EQ(placed(b), before) << "no component and no marker moved";
    }
}

// Another process changes the completed catalog while a bootstrap runs, right after the first
// component is installed: the step that follows refuses before it touches anything, and so do the
// observations, with the catalog's own refusal.
TEST_F(ManagedParentProvider, ACatalogChangedBetweenStepsStopsTheNextStep) {
    using Slot = slots::InfrastructureSlotV1;
    const auto name_of = [](Slot slot) { return std::string(slots::infrastructure_name(slot)); };
    const auto completed = [](std::string_view detail) { return CheckedFsError::ambiguous("completed catalog", detail); };
    struct Case {
        const char* name;
        // The changes go straight to the disk and not through `b.fs`, so they neither re-enter the
        // hook that makes them nor appear in the call log.
        std::function<void(const BootstrapWorkspace&)> change;
        CheckedFsError expected;
    };
    const std::vector<Case> cases = {
        {"a catalog file replaced by a copy",
         [&](const BootstrapWorkspace& b) {
             // The copy has the same bytes and takes the same name through a rename. What changes
             // is the file object behind the name, which is what the retained catalog is checked
             // against.
             const auto file = b.catalog_final() / name_of(Slot::CatalogFormat);
             fsys::copy_file(file, b.root / "copy");
             fsys::rename(b.root / "copy", file);
         },
         completed("retained catalog file is no longer the named slot object")},
        {"catalog-final replaced by a copy",
         [](const BootstrapWorkspace& b) {
             // Every name and byte is carried over, but the directory at the final path is a new
             // one while the retained one now lives at `moved`.
             fsys::rename(b.catalog_final(), b.root / "moved");
             fsys::copy(b.root / "moved", b.catalog_final(), fsys::copy_options::recursive);
         },
         completed("retained final directory is no longer the named catalog")},
        {"a second catalog anchor",
         [&](const BootstrapWorkspace& b) { catalog_layout::write(b.catalog_final() / name_of(Slot::CatalogAnchorB), "x"); },
         completed("fresh retained-catalog observation is not exact")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = workspace();
        auto& b = *w;
        // The hook sees each call before it is made: the change lands on the call after the install.
        bool installed = false;
        bool changed = false;
        // The test for `installed` comes before the assignment to it. On the install call the flag
        // is still false, so that call goes through unharmed; the next call, mutating or not,
        // triggers the change, and `changed` keeps it from happening twice.
        b.fs->on_call = [&](const qov_test::FileSystemCall& call) {
            if (installed && !changed) {
                changed = true;
                c.change(b);
            }
            // An install is recognised by a mutating call whose last place is the final path of
            // `merge`.
            installed = installed || (qov_test::FaultyFileSystem::mutating(call.operation) && !call.places.empty() &&
                                      call.places.back().ends_with("/.qov/merge"));
        };
        const auto result = b.provider->execute_bound(*b.bound);
        // The hook holds references to locals of this iteration, and the observations below should
        // run without it.
        b.fs->on_call = nullptr;
        // Without this check, a run that never reached the install could look like a refusal
        // caused by the change.
        ASSERT_TRUE(changed);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected) << result.error().debug();
        EXPECT_TRUE(fsys::exists(b.qov() / "merge" / std::string(records::ownership_marker_name)))
            << "the marker of the installed component is not retired";
        EXPECT_FALSE(fsys::exists(b.qov() / "stash")) << "the next row never starts";

        const auto specs = managed::ManagedParentBootstrapRequest::for_merge_start().value().specs;
        // Observation and plan revalidation do not need a bootstrap in progress, yet they must
        // report the same catalog error and not an answer based on the changed catalog.
        EXPECT_EQ(b.provider->observe_preflight(specs).error(), c.expected);
        EXPECT_EQ(b.provider->revalidate_plan(b.bound->plan).error(), c.expected);
    }
}

// An empty marker file is the state between creating the file and writing its bytes, so it counts
// as unfinished work and is written again, whereas a stray file in the same place is refused.
TEST_F(ManagedParentProvider, AStagedMarkerLeftEmptyIsRewrittenAndAFinishedIntentHasNoStep) {
    const auto w = workspace();
    auto& b = *w;
    fsys::create_directory(b.root / ".qov" / staging_name(b, 0));
    catalog_layout::write(b.root / ".qov" / staging_name(b, 0) / std::string(records::ownership_marker_name), "");
    ASSERT_EQ(run(b), std::nullopt);
    // Empty means that the marker was written, travelled with the installed component and was then
    // retired.
    EXPECT_TRUE(fsys::is_empty(b.root / ".qov/merge"));

    // The end ordinal is exclusive, so the row's last generation is 3 - 1 = 2. Its cursor of 1
    // lies past the row's single component, which is why a step from it finds nothing to work on.
    const auto& row = b.bound->rows[0];
    const auto bytes = b.fs->read(b.action_path / indexed_row(b, slots::IndexedSlotKindV1::BootstrapIntentRetired,
                                                               static_cast<std::uint8_t>(row.end_ordinal - 1)))
                           .value();
    const auto complete = Intent::decode_record(bytes).value();
    auto ns = b.make_namespace();
    EXPECT_EQ(b.provider->advance_one(ns, *b.bound, row, complete).error(),
              CheckedFsError::ambiguous("managed-parent provider", "managed intent has no current component"));
}

// Calls `advance_one` directly with altered inputs, to show that a step checks them against the
// admitted schedule and does not rely on `execute_bound` having done so.
TEST_F(ManagedParentProvider, AStepRefusesAComponentOutsideItsAdmittedRow) {
    const auto w = workspace();
    auto& b = *w;
    ASSERT_EQ(run(b), std::nullopt);
    // A genuine first intent, taken from a finished run and kept in memory, so that it stays
    // available after the reset deletes its row.
    const auto first = Intent::decode_record(
                           b.fs->read(b.action_path / indexed_row(b, slots::IndexedSlotKindV1::BootstrapIntentRetired, 0))
                               .value())
                           .value();
    struct Case {
        const char* name;
        std::function<void(managed::BoundManagedParentPlanV1&, managed::BoundManagedParentPlanRowV1&)> change;
        CheckedFsError expected;
    };
    // The plan has rows 0 and 1, so schedule row 9 does not exist. The other two cases name things
    // that are well formed but belong elsewhere.
    const std::vector<Case> cases = {
        {"row beyond the schedule", [](auto&, auto& row) { row.schedule_row = 9; },
         CheckedFsError::ambiguous("action namespace", "bootstrap row is not scheduled")},
        {"component of another row", [](auto&, auto& row) { row.first_component = 2; },
         CheckedFsError::ambiguous("action namespace", "bootstrap component is not scheduled")},
        {"plan admitted under another reservation than the namespace's",
         [](auto& plan, auto&) { plan.admitted.reservation.reservation_digest = catalog_layout::filled(0xee); },
         CheckedFsError::ambiguous("action namespace", "managed parent is not bound to the admitted reservation")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed before each case because the run above installed `merge`. Otherwise the final
        // check for its absence would fail whatever the step did.
        reset(b);
        // Plan and row are separate copies. A change to `row` does not reach `plan.rows[0]`, and
        // `b.bound` stays intact for the next case.
        auto plan = *b.bound;
        auto row = plan.rows[0];
        c.change(plan, row);
        auto ns = b.make_namespace();
        EXPECT_EQ(b.provider->advance_one(ns, plan, row, first).error(), c.expected);
        EXPECT_FALSE(fsys::exists(b.root / ".qov/merge")) << "nothing is installed";
    }
}

// Generation ordinals are unique across the action, but a row may use only its own half-open
// range: 0 to 2 for the first row, 3 to 7 for the second.
TEST_F(ManagedParentProvider, GenerationSlotsStayInsideTheRowsScheduledRange) {
    const auto w = workspace();
    auto& b = *w;
    const auto ns = b.make_namespace();
    const auto& row = b.bound->rows[1];
    const auto slots_of = [&](std::uint64_t r, std::uint64_t g) {
        return managed::RetainedManagedParentProviderV1::generation_slots(ns, r, g);
    };
    const auto first = slots_of(1, row.first_ordinal).value();
    // The active slot is indexed by the action-wide ordinal, so the second row starts at 3 and not
    // at 0.
    EXPECT_EQ(first.active.name.text(), indexed_row(b, slots::IndexedSlotKindV1::BootstrapIntentActive, 3));
    EXPECT_EQ(first.scratch.name.text(), slot_row(b, slots::ActionSlotV1::fixed(slots::FixedSlotV1::BootstrapIntentScratch)));
    EXPECT_EQ(first.binding, ns.binding());
    // The end ordinal, 8, is already outside the range.
    EXPECT_EQ(slots_of(1, row.end_ordinal).error(),
              CheckedFsError::ambiguous("managed-parent provider", "bootstrap generation is not scheduled"));
    // Ordinal 3 is valid for the second row but is refused when asked for through the first.
    EXPECT_EQ(slots_of(0, row.first_ordinal).error(),
              CheckedFsError::ambiguous("managed-parent provider", "bootstrap generation is not scheduled"));
    // Row 2 does not exist, and the error names the row although generation 0 is a scheduled
    // ordinal of another row: the row is checked first.
    EXPECT_EQ(slots_of(2, 0).error(), CheckedFsError::ambiguous("managed-parent provider", "bootstrap row is not scheduled"));
}

TEST_F(ManagedParentProvider, ObservesHowMuchOfEachPathExistsAndReprovesThePlan) {
    const auto w = workspace();
    auto& b = *w;
    const auto specs = managed::ManagedParentBootstrapRequest::for_merge_start().value().specs;
    const auto seen = b.provider->observe_preflight(specs).value();
    ASSERT_EQ(seen.size(), 2u);
    // Counts the leading path components that already exist. In a fresh workspace that is `.qov`
    // alone, and the reported identity belongs to this deepest existing directory.
    EXPECT_EQ(seen[0].retained_count, 1u);
    EXPECT_EQ(seen[0].identity, catalog_layout::directory_identity(*b.fs, b.qov()));
    EXPECT_TRUE(b.provider->revalidate_plan(b.bound->plan).value());

    // A mismatch comes back as a false value and not as an error. Errors are for paths or catalogs
    // that cannot be observed properly, as in the checks further down.
    auto other = b.bound->plan;
    other.rows[1].retained_identity = catalog_layout::directory_identity(*b.fs, b.root);
    EXPECT_FALSE(b.provider->revalidate_plan(other).value()) << "another directory is not the planned parent";
    // Starts again from the bound plan, so the depth is the single difference. A depth of 2 claims
    // that `.qov/merge` exists, while only `.qov` does.
    other = b.bound->plan;
    other.rows[0].existing_depth = 2;
    EXPECT_FALSE(b.provider->revalidate_plan(other).value()) << "the planned depth no longer exists";

    // `absent` does not exist, so not even the first component can be retained. For `.qov/merge`
    // the existing `.qov` serves as the ancestor.
    EXPECT_EQ(b.provider->observe_spec(catalog_layout::managed_path("absent/merge")).error(),
              CheckedFsError::ambiguous("managed-parent provider", "managed parent path has no retained ancestor"));
    // A link is never followed into a managed path.
    fsys::create_directory_symlink(b.qov(), b.root / "linked");
    // The link points at a real directory, the workspace's own `.qov`, so the refusal is about the
    // link and not about its target.
    EXPECT_EQ(b.provider->observe_spec(catalog_layout::managed_path("linked/merge")).error(),
              CheckedFsError::ambiguous("managed component", "managed parent prefix component is not a canonical directory"));
}

TEST_F(ManagedParentProvider, IsNamedByTheCatalogTargetItRunsOver) {
    const auto w = workspace();
    auto& b = *w;
    // The instance can be recomputed from the catalog root's target alone, which ties it to the
    // place the provider runs over and not to the provider object.
    EXPECT_EQ(b.provider->instance(),
              qov_core::checked_artifact::pre_catalog::provider::managed_mutation::managed_provider_instance(
                  b.catalog->observed().root.target));
    EXPECT_EQ(b.bound->plan.provider_binding, b.provider->instance()) << "the plan is bound to this provider";
    const auto v = workspace();
    EXPECT_NE(v->provider->instance(), b.provider->instance()) << "another workspace is another provider";
}

TEST_F(ManagedParentProvider, OwnershipTokenLabelIsFortyBytesAndAZero) {
    // The size includes the trailing zero byte, so the label's length is 41 and not the 40 visible
    // characters.
    EXPECT_EQ(qov_core::checked_artifact::labels::managed_ownership_token_v1.size(), 40u + 1);
    const auto w = workspace();
    auto& b = *w;
    const auto token = managed::ownership_token(*b.bound);
    EXPECT_NE(token, cns::Digest32{});
    auto other = *b.bound;
    // Flipping a single bit of the plan digest must give another token, so two plans with
    // different digests do not share ownership of a directory.
    other.plan.plan_digest[0] ^= 1;
    EXPECT_NE(managed::ownership_token(other), token);
}

}  // namespace
