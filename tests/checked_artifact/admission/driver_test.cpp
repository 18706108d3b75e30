// The admission driver: its decision on every observed state (pure, from built observations), and
// whole admissions over a completed catalog made by the catalog bootstrap under a real lease: the
// run from empty, the states it refuses, its pass bound, and every crash and failure on the way.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "../pre_catalog/catalog_layout.hpp"
#include "checked_artifact/admission/driver.hpp"
#include "checked_artifact/bootstrap/catalog.hpp"
#include "model/sha256.hpp"
#include "support/crash_driver.hpp"

namespace {

namespace fsys = std::filesystem;
namespace lease = qov_core::checked_artifact::catalog_lease;
namespace names = qov_core::checked_artifact::catalog_names;
namespace slots = qov_core::checked_artifact::protocol::slots;
using namespace qov_core::checked_artifact::admission::driver;
using catalog_records_fixture::filled;
using catalog_records_fixture::linux_identity;
using qov_core::checked_artifact::records::ObservedActionDirectoryV1;
using qov_core::filesystem::Bytes;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;
using Interior = qov_core::checked_artifact::records::ActionInteriorObservationV1;
using Row = AdmissionRecordRowV1;
using Slot = slots::InfrastructureSlotV1;

// The names come from the slot table, not from literals, so the rows these tests write, remove and
// compare follow the driver's own naming.
const std::string active_row(slots::infrastructure_name(Slot::ActionAdmissionActive));
const std::string scratch_row(slots::infrastructure_name(Slot::ActionAdmissionScratch));
const std::string staging_row(slots::infrastructure_name(Slot::ActionAdmissionStaging));
const std::string retired_root(slots::infrastructure_name(Slot::RetiredActions));

// The decision tests judge each state from the side of requested; another stands for a second
// action whose records and directories must not be taken for ours.
const ActionCapacityReservationV1 requested = catalog_layout::reservation(0xa1);
const ActionCapacityReservationV1 another = catalog_layout::reservation(0xa2);

// "0 preparing", "0 idle", "0 other" for edge 0 by the record it writes; the number otherwise.
std::string edge_word(AdmissionEdgeV1 edge, const std::optional<ActionDirectoryAdmissionV1>& record) {
    // The record matters for WriteAdmissionScratch alone, which an admission uses twice, first for
    // the preparing record and later for the idle one. Without the extra word the two would look
    // the same in a list of edges.
    std::string word = std::to_string(static_cast<int>(edge));
    if (edge != AdmissionEdgeV1::WriteAdmissionScratch) return word;
    if (!record) return word + " none";
    // Idle is tested first, so "other" is left for a record that is neither idle nor made for the
    // requested reservation.
    if (record->state.idle()) return word + " idle";
    return word + (record->matches_reservation(requested) ? " preparing" : " other");
}

// A decision in words: "admitted", an edge word, or the refusal's detail.
std::string step_word(const CheckedResult<AdmissionStepV1>& step) {
    // A refusal is shortened to its detail only when it is Ambiguous about "action admission".
    // Another error comes back as its full debug text, so it cannot pass for an expected detail.
    if (!step) {
        const auto* refusal = std::get_if<CheckedFsError::Ambiguous>(&step.error().value);
        if (!refusal || refusal->fact != "action admission") return step.error().debug();
        return refusal->detail;
    }
    if (const auto* admitted = std::get_if<AdmissionStepV1::Admitted>(&step->value)) {
        // An admission of the wrong reservation gets a word that no table expects, so it fails the
        // comparison instead of reading as success.
        return admitted->action.reservation == requested ? "admitted" : "admitted another";
    }
    // A step that is neither Admitted nor Edge makes std::get throw, which gtest reports as a
    // failure.
    const auto& next = std::get<AdmissionStepV1::Edge>(step->value);
    return edge_word(next.edge, next.record);
}

const ObservedActionDirectoryV1 absent_directory{ObservedActionDirectoryV1::Absent{}};
const ObservedActionDirectoryV1 not_directory{ObservedActionDirectoryV1::NotDirectory{}};
// The identity is fixed at linux_identity(5) so that a later test can check that the proof carries
// it over. other_entries counts what lies in the directory besides the reservation row.
ObservedActionDirectoryV1 holding(decltype(Interior::reservation) row, std::uint64_t other_entries = 0) {
    return {ObservedActionDirectoryV1::Present{linux_identity(5), Interior{std::move(row), other_entries}}};
}
ObservedActionDirectoryV1 exact(const ActionCapacityReservationV1& held, std::uint64_t other_entries = 0) {
    return holding(Interior::Exact{held}, other_entries);
}

Row idle_row() { return {Row::Present{ActionDirectoryAdmissionV1::idle()}}; }
Row preparing_row(const ActionCapacityReservationV1& reservation = requested) {
    return {Row::Present{ActionDirectoryAdmissionV1::preparing(reservation)}};
}

// Nothing admitted yet: both directories absent, nothing retired.
ActionAdmissionObservationV1 observation(Row active, Row scratch) {
    // Tests start from this state and overwrite just the fields they vary, so a refusal can be
    // traced to the field that was changed.
    return {std::move(active), std::move(scratch), absent_directory, absent_directory, 0, {}};
}

// Positions in the census counters. They have to agree with the order in which the census
// classifies rows; otherwise a test would raise a different counter from the one it means.
constexpr std::size_t action_class = 3, malformed_class = 4, foreign_class = 5;

// Built from requested, so it must stay below it: globals in one source file are initialised from
// top to bottom.
const AdmissionRecordsV1 records = AdmissionRecordsV1::for_reservation(requested);

// Runs decide on all 25 pairs of slot contents. Two kinds of content, invalid and another
// action's, fall into the same state, so the last two rows match each other, as do the last two
// columns.
TEST(AdmissionDriverDecision, EveryPairOfRecordSlotsFollowsTheTableAndAnUnlistedPairIsAmbiguous) {
    // In the table below, "2" publishes the scratch as the active record and "1" retires the
    // active record to make room for it. With active idle and scratch ours the answer is therefore
    // "1"; once the active slot is empty, the same scratch gives "2". Two records of the same kind
    // side by side are ambiguous.
    const std::string ambiguous = "the durable admission record and its scratch are ambiguous";
    // On a catalog holding neither directory, admitting writes the preparing record and reserving
    // creates the staging directory, so the two are told apart by the edge.
    const std::string admit = "0 preparing", reserve = "3";
    const struct {
        const char* name;
        Row row;
        SlotStateV1 state;
    } slots_seen[] = {
        {"absent", {Row::Absent{}}, SlotStateV1::Absent},
        {"idle", idle_row(), SlotStateV1::Idle},
        {"ours", preparing_row(), SlotStateV1::Ours},
        {"invalid", {Row::Invalid{}}, SlotStateV1::Conflicting},
        {"another action's", preparing_row(another), SlotStateV1::Conflicting},
    };
    // Rows: the active record; columns: the scratch record, in the order above.
    const std::string expected[5][5] = {
        {admit, "2", "2", admit, admit},
        {admit, ambiguous, "1", admit, admit},
        {reserve, "1", ambiguous, reserve, reserve},
        {ambiguous, ambiguous, ambiguous, ambiguous, ambiguous},
        {ambiguous, ambiguous, ambiguous, ambiguous, ambiguous},
    };
    // Checks the classification of each slot first, so a wrong cell can be told apart from a wrong
    // state.
    for (std::size_t a = 0; a < 5; ++a) {
        EXPECT_EQ(slot_state(slots_seen[a].row, requested), slots_seen[a].state) << slots_seen[a].name;
        for (std::size_t s = 0; s < 5; ++s) {
            SCOPED_TRACE(std::string("active ") + slots_seen[a].name + ", scratch " + slots_seen[s].name);
            EXPECT_EQ(step_word(decide(observation(slots_seen[a].row, slots_seen[s].row), records)), expected[a][s]);
        }
    }
    // The data itself: ten listed pairs, each once; the six others fall to the default.
    std::map<std::pair<SlotStateV1, SlotStateV1>, int> listed;
    // A pair listed twice would raise one count and leave the map smaller than the table, so equal
    // sizes prove that the pairs are distinct.
    for (const auto& row : decision_table) ++listed[{row.active, row.scratch}];
    EXPECT_EQ(listed.size(), decision_table.size());
    EXPECT_EQ(table_action(SlotStateV1::Idle, SlotStateV1::Idle), TableActionV1::Ambiguous);
    EXPECT_EQ(table_action(SlotStateV1::Conflicting, SlotStateV1::Absent), TableActionV1::Ambiguous);
}

// The limit applies to active and retired actions together. 63 + 0 and 32 + 31 leave room for one
// more, 63 + 1 = 64 is a full budget, and 1 + 64 = 65 is already outside the bounds, which has its
// own message.
TEST(AdmissionDriverDecision, AdmittingProvesTheActionOrStartsItWithinTheOccupancyBounds) {
    const std::string budget = "the catalog root already holds the frozen active-action budget";
    const std::string bounds = "the catalog root is outside its frozen occupancy bounds";
    const std::string occupied = "a conflicting or ambiguous action occupies the derived final action name";
    const struct {
        const char* name;
        ObservedActionDirectoryV1 staging;
        ObservedActionDirectoryV1 action;
        std::uint64_t active;
        std::uint64_t retired;
        // The saturated counter guards the arithmetic: a sum that added one to it in 64 bits would
        // wrap to 0 and look like an empty catalog.
        std::string expected;
    } cases[] = {
        {"already admitted", absent_directory, exact(requested), 1, 0, "admitted"},
        {"admitted but staging left", holding(Interior::Absent{}), exact(requested), 1, 0, occupied},
        {"another action's directory", absent_directory, exact(another), 1, 0, occupied},
        {"directory with a stranger", absent_directory, exact(requested, 1), 1, 0, occupied},
        {"name is a file", absent_directory, not_directory, 0, 0, occupied},
        {"empty catalog", absent_directory, absent_directory, 0, 0, "0 preparing"},
        {"staging left from an earlier attempt", holding(Interior::Absent{}), absent_directory, 0, 0, "0 preparing"},
        {"63 active", absent_directory, absent_directory, 63, 0, "0 preparing"},
        {"32 active and 31 retired", absent_directory, absent_directory, 32, 31, "0 preparing"},
        {"64 active", absent_directory, absent_directory, 64, 0, budget},
        {"63 active and 1 retired", absent_directory, absent_directory, 63, 1, budget},
        {"64 retired", absent_directory, absent_directory, 0, 64, budget},
        {"1 active and 64 retired", absent_directory, absent_directory, 1, 64, bounds},
        {"65 active", absent_directory, absent_directory, 65, 0, bounds},
        {"65 retired", absent_directory, absent_directory, 0, 65, bounds},
        {"saturated counter", absent_directory, absent_directory, ~std::uint64_t{0}, 0, bounds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An idle active record with no scratch is a pair that leads to admitting, so the outcome
        // depends on the directories and counts alone.
        auto seen = observation(idle_row(), {Row::Absent{}});
        seen.staging = c.staging;
        seen.action_directory = c.action;
        seen.census.counters[action_class] = c.active;
        seen.retired_count = c.retired;
        EXPECT_EQ(step_word(decide(seen, records)), c.expected);
    }

    // The proof names the directory the observation saw.
    auto seen = observation({Row::Absent{}}, {Row::Absent{}});
    // With no record at all the exact action directory still counts as admitted; the proof rests
    // on the directory, not on the record slots.
    seen.action_directory = exact(requested);
    const auto step = decide(seen, records).value();
    // A reference into step, which is why the decision is kept in a named variable instead of
    // being read from the temporary.
    const auto& proof = std::get<AdmissionStepV1::Admitted>(step.value).action;
    EXPECT_EQ(proof.directory_identity, linux_identity(5));

    // A catalog row outside the grammar stops every decision, before the records are looked at.
    for (const std::size_t row_class : {malformed_class, foreign_class}) {
        // Two idle records would be refused as ambiguous by the pair table. Getting the
        // classification message instead shows that the census is judged first.
        auto strange = observation(idle_row(), idle_row());
        strange.census.counters[row_class] = 1;
        EXPECT_EQ(step_word(decide(strange, records)),
                  "bounded global classification found a malformed or foreign catalog row");
    }
}

// The accepted states form a ladder: no directory gives "3", which creates staging; empty or torn
// staging gives "4", which writes the reservation; exact staging gives "5", which publishes it
// under the action name; the published directory gives "0 idle". A state off this ladder stops.
TEST(AdmissionDriverDecision, ReservingBuildsOnlyTheStagingDirectoryOfThisReservation) {
    const std::string stopped = "the staging and final action directories are ambiguous for this reservation";
    // Ties the expected text to stop() itself, so the refusals below are compared with the error
    // the driver defines.
    EXPECT_EQ(step_word(std::unexpected(stop())), stopped);
    const struct {
        const char* name;
        ObservedActionDirectoryV1 staging;
        ObservedActionDirectoryV1 action;
        std::string expected;
    } cases[] = {
        {"neither", absent_directory, absent_directory, "3"},
        {"empty staging", holding(Interior::Absent{}), absent_directory, "4"},
        {"torn reservation", holding(Interior::Prefix{}), absent_directory, "4"},
        {"exact staging", exact(requested), absent_directory, "5"},
        {"published", absent_directory, exact(requested), "0 idle"},
        {"staging holding the reservation and one more entry", exact(requested, 1), absent_directory, stopped},
        {"empty staging with a stranger", holding(Interior::Absent{}, 1), absent_directory, stopped},
        {"staging holding other bytes", holding(Interior::NotExact{}), absent_directory, stopped},
        {"staging holding another reservation", exact(another), absent_directory, stopped},
        {"staging name is a file", not_directory, absent_directory, stopped},
        {"published directory not exact", absent_directory, holding(Interior::Prefix{}), stopped},
        {"action name is a file", absent_directory, not_directory, stopped},
        {"both directories", exact(requested), exact(requested), stopped},
        {"empty staging beside the action", holding(Interior::Absent{}), exact(requested), stopped},
    };
    // Fourteen directory states with two scratch states each make 28 decisions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A torn scratch beside the active preparing record reserves as an absent one does.
        for (Row scratch : {Row{Row::Absent{}}, Row{Row::Invalid{}}}) {
            auto seen = observation(preparing_row(), scratch);
            seen.staging = c.staging;
            seen.action_directory = c.action;
            EXPECT_EQ(step_word(decide(seen, records)), c.expected);
        }
    }
}

// Watches the passes of a real admission: observations counted, edges in words. `drop_edges`
// makes every edge a no-op that reports success; `refuse_revalidation` fails that revalidation
// (counted from 1).
class WatchedContext final : public AdmissionContextV1 {
public:
    using AdmissionContextV1::AdmissionContextV1;

    CheckedResult<void> revalidate() const override {
        // The counter goes up before the comparison, so the first call is number 1 and the default
        // 0 refuses nothing. A refused call does not reach the real revalidation.
        if (++revalidations == refuse_revalidation) {
            return std::unexpected(CheckedFsError::ambiguous("test", "revalidation refused"));
        }
        return AdmissionContextV1::revalidate();
    }
    CheckedResult<ActionAdmissionObservationV1> observe(const ActionCapacityReservationV1& reservation) const override {
        // Counted before the call goes on, so an observation that fails is counted too.
        ++observations;
        return AdmissionContextV1::observe(reservation);
    }
    CheckedResult<void> execute(AdmissionEdgeV1 edge, const ActionDirectoryAdmissionV1& record,
                                const ActionCapacityReservationV1& reservation) const override {
        // The edge is noted before it runs or is dropped, so the list shows what the driver asked
        // for, not what took effect.
        edges.push_back(edge_word(edge, record));
        // Taken before the edge runs, so the values mark where each edge begins in the numbering
        // of mutating calls.
        if (fs) edge_starts.push_back(fs->mutating_calls());
        if (drop_edges) return {};
        return AdmissionContextV1::execute(edge, record, reservation);
    }

    bool drop_edges = false;
    int refuse_revalidation = 0;
    // Borrowed, not owned: the file system must outlive the context.
    const FaultyFileSystem* fs = nullptr;  // when set, the mutating calls made before each edge
    // These are mutable because the overridden methods are const and still have to count.
    mutable std::vector<std::uint64_t> edge_starts;
    mutable int revalidations = 0;
    mutable int observations = 0;
    mutable std::vector<std::string> edges;
};

// Write the preparing record to scratch, publish it, create staging, write the reservation,
// publish the action directory, write the idle record to scratch, retire the preparing record,
// publish the idle one. Most tests below compare with this list or a tail of it, so a change in
// the sequence has to be made here first.
const std::vector<std::string> from_empty = {"0 preparing", "2", "3", "4", "5", "0 idle", "1", "2"};

using catalog_layout::tree;

// A workspace under its lease whose completed catalog the bootstrap made once; `reset` takes
// catalog-final back to that state without touching what the catalog retained.
class AdmissionDriver : public qov_lease_test::HeldLeaseTest {
protected:
    void SetUp() override {
        HeldLeaseTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // asked for here before the witness is used.
        if (HasFatalFailure()) return;
        auto catalog = qov_core::checked_artifact::catalog::bootstrap::recover_or_create(witness());
        ASSERT_TRUE(catalog) << catalog.error().debug();
        catalog_.emplace(std::move(*catalog));
        // Taken right after the bootstrap, before an admission can add anything, as the baseline
        // for what an admission may change.
        completed_ = tree(final_dir());
    }

    fsys::path final_dir() const { return ws_ / ".qov" / names::catalog_final; }
    // The directory name is derived from the action digest, so two reservations with different
    // digests get separate directories.
    fsys::path action_dir(const ActionCapacityReservationV1& reservation = requested) const {
        return final_dir() / catalog_layout::action_directory_name({reservation.action_digest});
    }

    void reset() const {
        for (const auto& entry : fsys::directory_iterator(final_dir())) {
            const auto name = entry.path().filename().string();
            // Only rows that an admission or a test lays down match here; the rest of the
            // completed catalog keeps its files and directories.
            if (name == active_row || name == scratch_row || name == staging_row || name.starts_with("action-")) {
                fsys::remove_all(entry.path());
            }
        }
        // Empties the retired directory but leaves the directory itself, which belongs to the
        // completed catalog.
        for (const auto& entry : fsys::directory_iterator(final_dir() / retired_root)) fsys::remove_all(entry.path());
    }

    // `count` empty directories or files named as actions (digests 1, 2, ...) in `directory`.
    static void action_names(const fsys::path& directory, int count) {
        // The directories stay empty, since the occupancy limits are about names in the root, not
        // about what the actions hold.
        for (int k = 1; k <= count; ++k) {
            fsys::create_directory(directory /
                                   catalog_layout::action_directory_name(catalog_layout::action_digest(k)));
        }
    }

    // Goes through the permit itself, without a watching context, for tests that care about the
    // result or the changes on disk.
    CheckedResult<AdmittedActionV1> admit(const ActionCapacityReservationV1& reservation = requested) const {
        return resume_or_admit(*catalog_, reservation);
    }

    std::optional<CompletedCatalogPermitV1> catalog_;
    // Maps each relative path to "dir" or to "file:" followed by the contents, so comparing two of
    // these compares whole trees byte for byte.
    std::map<std::string, std::string> completed_;
};

TEST_F(AdmissionDriver, FromEmpty) {
    WatchedContext context(*catalog_);
    const auto admitted = resume_or_admit(context, requested);
    ASSERT_TRUE(admitted) << admitted.error().debug();
    EXPECT_EQ(context.edges, from_empty);
    // Each pass observes once and then runs one edge, so eight edges need eight observations, and
    // a ninth sees the finished state.
    EXPECT_EQ(context.observations, 9) << "the ninth observation returns the proof";
    EXPECT_EQ(admitted->reservation, requested);
    EXPECT_EQ(admitted->directory_identity, catalog_layout::directory_identity(*fs_, action_dir()));

    // The active record is the idle record: its 18 fixed bytes, then the SHA-256 of the record with
    // an empty byte string under key 8.
    const auto stored = catalog_layout::bytes_of(qov_test::read_file(final_dir() / active_row));
    // 18 fixed bytes plus a 32-byte digest. The head is A8 for a map of eight pairs, key 1 with 0,
    // keys 2 to 7 with null, then key 8 and 58 20, which announces 32 bytes.
    ASSERT_EQ(stored.size(), 50u);
    const Bytes head{0xa8, 0x01, 0x00, 0x02, 0xf6, 0x03, 0xf6, 0x04, 0xf6, 0x05,
                     0xf6, 0x06, 0xf6, 0x07, 0xf6, 0x08, 0x58, 0x20};
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 18), head);
    // Cuts off 58 20 and puts 40, the empty byte string, in its place. The digest is thus taken
    // over 17 bytes, the record as it looks before its own digest is filled in.
    Bytes emptied(head.begin(), head.end() - 2);
    emptied.push_back(0x40);
    const auto digest = qov_core::model::sha256(emptied);
    EXPECT_EQ(Bytes(stored.begin() + 18, stored.end()), Bytes(digest.begin(), digest.end()));

    // Nothing but the record and the action directory holding exactly its reservation was added.
    auto expected = completed_;
    // The record's contents were checked above, so they may be read from disk here. The full
    // comparison below is what would show a scratch, staging or retired row left behind, as an
    // extra key.
    expected[active_row] = "file:" + qov_test::read_file(final_dir() / active_row);
    const auto action = action_dir().filename().string();
    expected[action] = "dir";
    const auto reservation = catalog_layout::reservation_row(requested);
    const Bytes reserved = requested.encode_canonical();
    expected[action + "/" + reservation] = "file:" + std::string(reserved.begin(), reserved.end());
    EXPECT_EQ(tree(final_dir()), expected);

    // An admitted action is proved by one observation and no edge, writing nothing.
    fs_->restart_numbering();
    // A fresh context starts its counters at zero, so the single observation belongs to the second
    // admission alone.
    WatchedContext again(*catalog_);
    const auto proved = resume_or_admit(again, requested);
    ASSERT_TRUE(proved) << proved.error().debug();
    EXPECT_EQ(*proved, *admitted);
    EXPECT_EQ(again.observations, 1);
    EXPECT_EQ(again.edges, std::vector<std::string>{});
    // An empty list of changes is stronger than an unchanged tree: it also rules out something
    // written and then removed.
    EXPECT_EQ(fs_->change_names(), std::vector<std::string>{});

    // The proof opens the action's namespace.
    EXPECT_TRUE(catalog_->retain_action_namespace(*admitted));
}

// With an idle record in place, the next action's preparing record supersedes it: the idle record
// is retired before the scratch is published. Both actions stay admitted.
TEST_F(AdmissionDriver, ASecondActionRetiresTheIdleRecordBeforeItsOwnIsPublished) {
    const auto first = admit();
    ASSERT_TRUE(first) << first.error().debug();
    WatchedContext context(*catalog_);
    const auto second = resume_or_admit(context, another);
    ASSERT_TRUE(second) << second.error().debug();
    // One edge more than from empty: "1" comes right after the scratch is written, because the
    // idle record of the first action still holds the active slot. The word is "other" since
    // edge_word compares with requested.
    EXPECT_EQ(context.edges, (std::vector<std::string>{"0 other", "1", "2", "3", "4", "5", "0 idle", "1", "2"}));
    EXPECT_EQ(context.observations, 10);
    EXPECT_EQ(second->reservation, another);
    EXPECT_EQ(second->directory_identity, catalog_layout::directory_identity(*fs_, action_dir(another)));
    // The first action is proved again with the same identity, so admitting the second did not
    // disturb its directory.
    EXPECT_EQ(admit().value(), *first);
}

// The same refusals as in the pure decision tests, now laid out on disk, so that reading the
// directories and counting their names is tested along with the decision.
TEST_F(AdmissionDriver, RefusesStatesItsEdgesNeverLeaveWithoutChangingAnything) {
    const Bytes idle = ActionDirectoryAdmissionV1::idle().encode_canonical();
    const Bytes preparing = ActionDirectoryAdmissionV1::preparing(requested).encode_canonical();
    const struct {
        const char* name;
        std::function<void()> lay;
        std::string expected;  // "admitted" when the admission goes through
    } cases[] = {
        {"idle record and idle scratch",
         [&] {
             catalog_layout::write(final_dir() / active_row, idle);
             catalog_layout::write(final_dir() / scratch_row, idle);
         },
         "the durable admission record and its scratch are ambiguous"},
        {"64 active", [&] { action_names(final_dir(), 64); },
         "the catalog root already holds the frozen active-action budget"},
        {"63 active and 1 retired",
         [&] {
             action_names(final_dir(), 63);
             action_names(final_dir() / retired_root, 1);
         },
         "the catalog root already holds the frozen active-action budget"},
        {"1 active and 64 retired",
         [&] {
             action_names(final_dir(), 1);
             action_names(final_dir() / retired_root, 64);
         },
         "the catalog root is outside its frozen occupancy bounds"},
        {"staging holding the reservation and one more entry",
         [&] {
             catalog_layout::write(final_dir() / active_row, preparing);
             catalog_layout::action_directory(final_dir() / staging_row, requested);
             catalog_layout::write(final_dir() / staging_row / "extra", "x");
         },
         "the staging and final action directories are ambiguous for this reservation"},
        {"63 active", [&] { action_names(final_dir(), 63); }, "admitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the completed catalog; without this, the directories laid by one
        // case would count against the budget of the next.
        reset();
        c.lay();
        // Taken after the state is laid, so the later comparison covers what the admission did and
        // not the setup.
        const auto before = tree(final_dir());
        fs_->restart_numbering();
        const auto done = admit();
        if (c.expected == "admitted") {
            ASSERT_TRUE(done) << done.error().debug();
            EXPECT_EQ(done->reservation, requested);
            // A successful admission changes the tree, so the checks for an untouched catalog
            // below do not apply to it.
            continue;
        }
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), CheckedFsError::ambiguous("action admission", c.expected));
        EXPECT_EQ(fs_->change_names(), std::vector<std::string>{});
        EXPECT_EQ(tree(final_dir()), before);
    }
}

// A pass revalidates, observes, revalidates and then runs its edge, so odd calls guard
// observations and even calls guard edges.
TEST_F(AdmissionDriver, ProvesTheCatalogBeforeEveryObservationAndEveryEdge) {
    // Refusing the first revalidation stops before the observation, the second before the edge.
    const struct {
        int refused;
        int observations;
    } cases[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        reset();
        WatchedContext context(*catalog_);
        context.refuse_revalidation = c.refused;
        const auto done = resume_or_admit(context, requested);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), CheckedFsError::ambiguous("test", "revalidation refused"));
        EXPECT_EQ(context.observations, c.observations);
        // Two revalidations belong to each finished edge. Refusing the third or the fourth gives
        // (3 - 1) / 2 = (4 - 1) / 2 = 1 edge, and refusing the first or the second gives none.
        EXPECT_EQ(context.edges, std::vector<std::string>(from_empty.begin(), from_empty.begin() + (c.refused - 1) / 2));
    }

    // A catalog-final swapped for a copy is no longer the retained catalog: nothing is written.
    reset();
    // The retained directory lives on under another name while an empty one takes its place, so
    // the path still resolves but leads to a different object.
    const auto moved = final_dir().parent_path() / "moved";
    fsys::rename(final_dir(), moved);
    fsys::create_directory(final_dir());
    fs_->restart_numbering();
    const auto done = admit();
    ASSERT_FALSE(done);
    EXPECT_EQ(fs_->change_names(), std::vector<std::string>{});
    EXPECT_TRUE(fsys::is_empty(final_dir()));
    fsys::remove(final_dir());
    fsys::rename(moved, final_dir());
    EXPECT_TRUE(admit());
}

// Since no edge takes effect, each pass sees the same empty catalog and picks the first edge
// again. The bound of 24 leaves ample room for the real sequences, which need 9 passes from empty
// and 10 after an idle record.
TEST_F(AdmissionDriver, AFileSystemThatDropsEveryEdgeEndsAfterTwentyFourPasses) {
    WatchedContext context(*catalog_);
    context.drop_edges = true;
    const auto done = resume_or_admit(context, requested);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), CheckedFsError::ambiguous("action admission", "the durable admission sequence did not converge"));
    EXPECT_EQ(context.observations, 24);
    EXPECT_EQ(context.edges, std::vector<std::string>(24, "0 preparing"));
}

// Stops right before and right after every mutating call of an admission from empty, and fails
// each with EIO: the next call resumes with the edge that was cut (or the one after it, when the cut
// came after the edge had taken effect), never with an earlier one, and the catalog ends byte for
// byte as after an undisturbed run. Nothing in it differs between runs: no record names an object
// created during the admission, so the whole tree is compared.
class AdmissionDriverCrash : public AdmissionDriver, public ::testing::WithParamInterface<CallFault> {};

TEST_P(AdmissionDriverCrash, EveryCutResumesWithTheNextEdgeAndEndsAsAnUndisturbedRun) {
    // Resets the numbering so that the edge starts recorded here use the same numbers, counted
    // from 1, as the faults injected later.
    fs_->restart_numbering();
    WatchedContext undisturbed(*catalog_);
    undisturbed.fs = fs_.get();
    ASSERT_TRUE(resume_or_admit(undisturbed, requested));
    ASSERT_EQ(undisturbed.edges, from_empty);
    const auto admitted_tree = tree(final_dir());
    // Edge k made the calls numbered starts[k] + 1 to starts[k + 1].
    auto starts = undisturbed.edge_starts;
    // The final count closes the list, so the last edge has an end as well: eight edges, nine
    // boundaries.
    starts.push_back(fs_->mutating_calls());
    ASSERT_EQ(starts.front(), 0u) << "observing and proving change nothing";
    // Finds the edge whose range contains call n. With starts 0, 3, 5, call 3 belongs to edge 0
    // and call 4 to edge 1. The loop ends because n is at most the closing entry.
    const auto edge_of = [&](std::uint64_t n) {
        std::size_t k = 0;
        while (starts[k + 1] < n) ++k;
        return k;
    };
    const auto join = [](const std::vector<std::string>& words) {
        std::string out;
        for (const auto& word : words) out += "[" + word + "]";
        return out;
    };

    const auto fault = GetParam();
    const auto enumeration = qov_test::enumerate_faults(
        *fs_, fault,
        {
            .prepare = [&] { reset(); },
            .operation = [&]() -> std::optional<std::string> {
                // Hands back no text on success and the error text on failure, which the check
                // below reads as run.failure.
                const auto done = admit();
                if (done) return std::nullopt;
                return done.error().debug();
            },
            .check =
                [&](const qov_test::FaultRun& run) {
                    const std::size_t k = edge_of(run.n);
                    const std::string where = "edge " + from_empty[k] + ", " + run.call->operation;
                    if (fault == CallFault::Fail) {
                        // A failed call must surface as a failed admission; an ignored error would
                        // go unnoticed here, since the resumed run repairs the state anyway.
                        EXPECT_TRUE(run.failure.has_value()) << where;
                    }
                    WatchedContext resumed(*catalog_);
                    const auto done = resume_or_admit(resumed, requested);
                    ASSERT_TRUE(done) << where << ": " << done.error().debug();
                    const std::vector<std::string> from_cut(from_empty.begin() + k, from_empty.end());
                    // Empty when the cut fell in the last edge: the admission may then be complete
                    // already, and resuming it is a mere proof with no edges.
                    const std::vector<std::string> after_cut(from_empty.begin() + k + 1, from_empty.end());
                    EXPECT_TRUE(resumed.edges == from_cut || resumed.edges == after_cut)
                        << where << ": " << join(resumed.edges);
                    // Only the two ends of an edge have one right answer. If its first call did
                    // not take effect, the edge must be repeated; if its last call did, it must
                    // not. For a cut in between, either list is accepted.
                    if (run.n == starts[k] + 1 && fault != CallFault::StopAfter) {
                        EXPECT_EQ(resumed.edges, from_cut) << where << ": nothing of the edge happened";
                    }
                    if (run.n == starts[k + 1] && fault == CallFault::StopAfter) {
                        EXPECT_EQ(resumed.edges, after_cut) << where << ": the whole edge happened";
                    }
                    EXPECT_EQ(tree(final_dir()), admitted_tree) << where;
                    // Once resumed, the admission has to be settled: asking again succeeds without
                    // a single change.
                    fs_->restart_numbering();
                    ASSERT_TRUE(admit()) << where;
                    EXPECT_EQ(fs_->change_names(), std::vector<std::string>{}) << where;
                },
        });
    // Guards the enumeration itself: had it ended early, the checks above would pass without
    // having seen the later edges.
    EXPECT_EQ(enumeration.steps, starts.back()) << "every mutating call of the admission was cut";
    std::printf("%s: %llu mutating calls enumerated\n", std::string(qov_test::fault_name(fault)).c_str(),
                static_cast<unsigned long long>(enumeration.steps));
    EXPECT_TRUE(enumeration.clean.succeeded);
}

// The whole enumeration runs once per kind of fault: stopping before a call, stopping after it,
// and letting the call fail.
INSTANTIATE_TEST_SUITE_P(EachFault, AdmissionDriverCrash,
                         ::testing::Values(CallFault::StopBefore, CallFault::StopAfter, CallFault::Fail),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

}  // namespace
