// Admission edges over a sealed catalog-final laid out by the test: the order an empty catalog
// admits an action in, what the observation reports and refuses, each edge's refusals, and every
// edge cut at each of its mutating calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "catalog_layout.hpp"
#include "checked_artifact/pre_catalog/provider/admission_mutation.hpp"
#include "support/crash_driver.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace catalog_layout;
using namespace qov_core::checked_artifact::capability;
using namespace qov_core::checked_artifact::pre_catalog::provider::admission_mutation;
using qov_core::checked_artifact::records::ActionDirectoryAdmissionV1;
using qov_core::checked_artifact::records::CatalogAdmissionOwnerV1;
using qov_core::filesystem::IoError;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;
using Edge = AdmissionEdgeV1;

// The names come from the slot table, so the paths the tests write, remove and read follow it if a
// name changes.
const std::string active(slots::infrastructure_name(Slot::ActionAdmissionActive));
const std::string admission_scratch(slots::infrastructure_name(Slot::ActionAdmissionScratch));
const std::string staging(slots::infrastructure_name(Slot::ActionAdmissionStaging));
const std::string retired_root(slots::infrastructure_name(Slot::RetiredActions));

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// A record row in a word: absent, idle, preparing or invalid.
std::string row_word(const AdmissionRecordRowV1& row) {
    // Absent is ruled out first, so a row that still yields no record at the end can only be
    // invalid.
    if (std::holds_alternative<AdmissionRecordRowV1::Absent>(row.value)) return "absent";
    if (const auto* record = row.present()) return record->state.idle() ? "idle" : "preparing";
    return "invalid";
}

// A directory observation in a word: absent, not a directory, empty, exact, or other.
std::string directory_word(const qov_core::checked_artifact::records::ObservedActionDirectoryV1& seen,
                           const ActionCapacityReservationV1& reservation) {
    if (seen.absent()) return "absent";
    const auto* present = seen.present();
    if (!present) return "not-directory";
    // Exact is asked before empty. Empty needs both no reservation row and no other entry, so a
    // directory whose reservation is only partly written falls through to "other".
    if (seen.has_exact(reservation)) return "exact";
    const auto& interior = present->interior;
    if (std::holds_alternative<qov_core::checked_artifact::records::ActionInteriorObservationV1::Absent>(
            interior.reservation) &&
        interior.other_entries == 0) {
        return "empty";
    }
    return "other";
}

// Keeps one catalog path, one action and the identity the edges are given. A test may call
// lay_catalog again at any point to drop everything earlier edges left behind.
class AdmissionMutation : public ::testing::Test {
protected:
    void SetUp() override { lay_catalog(); }

    void lay_catalog() {
        fsys::remove_all(catalog_);
        // The directory has just been created anew, so its identity is taken again; run hands this
        // value to every edge as the identity of the catalog it works on.
        catalog_identity_ = complete_catalog(*fs_, catalog_, record_, true);
    }
    qov_core::filesystem::FsDirectory catalog_final() const { return fs_->open_directory(catalog_).value(); }

    // Opens the catalog afresh on each call and returns the result unasserted, so the same helper
    // serves runs that must succeed and runs that must be refused.
    CheckedResult<void> run(Edge edge, const ActionDirectoryAdmissionV1& record) const {
        return execute(catalog_final(), catalog_identity_, record_, edge, record, reserved_);
    }
    // The edges of an empty catalog's admission, with the record edge 0 writes each time.
    std::vector<std::pair<Edge, ActionDirectoryAdmissionV1>> from_empty() const {
        const auto preparing = ActionDirectoryAdmissionV1::preparing(reserved_);
        const auto idle = ActionDirectoryAdmissionV1::idle();
        // The scratch is used twice. The first pass publishes the preparing record, which stays
        // active while the staging directory is made, filled and published; the second writes the
        // idle record and retires the preparing one before publishing, because both records go to
        // the same active name.
        return {{Edge::WriteAdmissionScratch, preparing}, {Edge::PublishActiveAdmission, preparing},
                {Edge::CreateStaging, preparing},         {Edge::WriteReservation, preparing},
                {Edge::PublishActionDirectory, preparing}, {Edge::WriteAdmissionScratch, idle},
                {Edge::RetireActiveAdmission, idle},      {Edge::PublishActiveAdmission, idle}};
    }

    // "active scratch staging action retired" in words.
    std::string state() const {
        const auto seen = observe(catalog_final(), reserved_);
        // A failed observation yields its error text, which equals none of the expected word rows,
        // so a comparison fails and shows the cause.
        if (!seen) return seen.error().debug();
        return row_word(seen->active_record) + " " + row_word(seen->scratch_record) + " " +
               directory_word(seen->staging, reserved_) + " " + directory_word(seen->action_directory, reserved_) +
               " " + std::to_string(seen->retired_count);
    }

    // Members are initialised in declaration order: catalog_ needs tmp_, and action_ needs both
    // catalog_ and reserved_. Keep that order when adding or moving fields.
    qov_test::TempDir tmp_;
    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::on_admitted_volume();
    CatalogBootstrapRecordV1 record_ = bootstrap_record();
    ActionCapacityReservationV1 reserved_ = reservation(0xa1);
    fsys::path catalog_ = tmp_ / "catalog-final";
    fsys::path action_ = catalog_ / action_directory_name({reserved_.action_digest});
    // Only a starting value; SetUp replaces it with the identity of the directory really laid.
    DurableObjectIdentityV1 catalog_identity_ = catalog_records_fixture::linux_identity();
};

TEST_F(AdmissionMutation, TheEdgesOfAnEmptyCatalogAdmitTheActionAndLeaveTheIdleRecord) {
    // Entry k is the state after edge k. After edge 5 both records exist, "preparing idle"; edge 6
    // leaves "absent idle", with the idle record waiting in the scratch; edge 7 moves it to
    // active. The retired count stays 0 throughout, so retiring the active record does not add to
    // it.
    const std::vector<std::string> after = {
        "absent preparing absent absent 0",    "preparing absent absent absent 0", "preparing absent empty absent 0",
        "preparing absent exact absent 0",     "preparing absent absent exact 0",  "preparing idle absent exact 0",
        "absent idle absent exact 0",          "idle absent absent exact 0",
    };
    EXPECT_EQ(state(), "absent absent absent absent 0");
    const auto edges = from_empty();
    for (std::size_t k = 0; k < edges.size(); ++k) {
        SCOPED_TRACE(k);
        const auto done = run(edges[k].first, edges[k].second);
        // Each edge builds on the state of the one before, so the first failure ends the test.
        ASSERT_TRUE(done) << done.error().debug();
        EXPECT_EQ(state(), after[k]);
    }

    // The state words tell only idle from preparing; these comparisons pin the exact bytes of both
    // files.
    EXPECT_EQ(text_of(fs_->read(catalog_ / active).value()),
              text_of(ActionDirectoryAdmissionV1::idle().encode_canonical()));
    EXPECT_EQ(text_of(fs_->read(action_ / reservation_row(reserved_)).value()), text_of(reserved_.encode_canonical()));
    const auto seen = observe(catalog_final(), reserved_).value();
    EXPECT_EQ(seen.census.counters[3], 1u) << "one action row";
    EXPECT_EQ(seen.census.counters[4] + seen.census.counters[5], 0u) << "nothing malformed or foreign";
    // One observation has to carry everything admit needs. The identity it returns is then
    // compared with one read separately from the action directory's path.
    const auto admitted = CatalogAdmissionOwnerV1::admit(*seen.active_record.present(), reserved_, seen.staging,
                                                         seen.action_directory);
    ASSERT_TRUE(admitted.has_value());
    EXPECT_EQ(admitted->directory_identity, directory_identity(*fs_, action_));
}

TEST_F(AdmissionMutation, TheObservationReadsRecordRowsAndRefusesAnUnboundedRetiredRoot) {
    const Bytes idle = ActionDirectoryAdmissionV1::idle().encode_canonical();
    const auto active_word = [&] {
        const auto seen = observe(catalog_final(), reserved_);
        return seen ? row_word(seen->active_record) : seen.error().debug();
    };
    write(catalog_ / active, idle);
    EXPECT_EQ(active_word(), "idle");
    Bytes longer = idle;
    // The start of the file is still a valid record, so this catches a reader that stops after the
    // record without checking that the file ends there.
    longer.push_back(0);
    write(catalog_ / active, longer);
    EXPECT_EQ(active_word(), "invalid") << "a canonical record followed by one byte";
    // The regular file has to go first, since create_directory cannot take a name held by a file.
    // The directory is then reported as an invalid row, and the observation itself still succeeds.
    fsys::remove(catalog_ / active);
    fsys::create_directory(catalog_ / active);
    EXPECT_EQ(active_word(), "invalid") << "a directory";

    // Unlike a bad record row, a bad retired root fails the whole observation, with this same
    // error for all three layouts below.
    const auto unbounded = CheckedFsError::ambiguous("action admission",
                                                     "the catalog's retired-action root is not a bounded retired root");
    const struct {
        const char* name;
        std::function<void()> lay;
    } roots[] = {
        {"missing", [&] { fsys::remove_all(catalog_ / retired_root); }},
        {"a regular file", [&] {
             // The directory must be removed first: write does not report a failed open, so
             // writing onto a directory would leave the layout unchanged.
             fsys::remove_all(catalog_ / retired_root);
             write(catalog_ / retired_root, "x");
         }},
        {"a foreign entry inside", [&] { write(catalog_ / retired_root / "foreign", "x"); }},
    };
    for (const auto& r : roots) {
        SCOPED_TRACE(r.name);
        // Each layout damages the retired root, so every case starts from a fresh catalog.
        lay_catalog();
        r.lay();
        EXPECT_EQ(observe(catalog_final(), reserved_).error(), unbounded);
    }
    // The counterpart: with the root intact the same observation succeeds and counts nothing.
    lay_catalog();
    EXPECT_EQ(observe(catalog_final(), reserved_).value().retired_count, 0u);
}

TEST_F(AdmissionMutation, EdgesRefuseWhatTheyWouldReplaceOrCouldNotProve) {
    const auto preparing = ActionDirectoryAdmissionV1::preparing(reserved_);

    // An existing staging entry of either kind is never replaced.
    for (const bool directory : {false, true}) {
        // Removes the staging entry of the previous round, so each round meets only its own kind.
        lay_catalog();
        if (directory) {
            fsys::create_directory(catalog_ / staging);
        } else {
            write(catalog_ / staging, "x");
        }
        EXPECT_EQ(run(Edge::CreateStaging, preparing).error(),
                  CheckedFsError::io("create admission staging no-replace", IoError::from_errno(EEXIST)));
    }

    // A scratch one byte over the bound is refused before anything moves; at the bound it moves.
    lay_catalog();
    // The bound is 16384 bytes, so 16385 is the smallest size refused. The filler is no admission
    // record, yet 16384 bytes of it are published below: this edge checks the size and does not
    // require the content to decode.
    write(catalog_ / admission_scratch, std::string(16385, 's'));
    EXPECT_EQ(run(Edge::PublishActiveAdmission, preparing).error(),
              CheckedFsError::ambiguous("admission scratch", "admission record exceeds its frozen record bound"));
    EXPECT_TRUE(fsys::exists(catalog_ / admission_scratch));
    EXPECT_FALSE(fsys::exists(catalog_ / active));
    write(catalog_ / admission_scratch, std::string(16384, 's'));
    ASSERT_TRUE(run(Edge::PublishActiveAdmission, preparing).has_value());
    EXPECT_EQ(fs_->read(catalog_ / active).value().size(), 16384u);
    EXPECT_FALSE(fsys::exists(catalog_ / admission_scratch));

    // The scratch is truncated before the record is written over a longer one.
    write(catalog_ / admission_scratch, std::string(3000, 's'));
    // The whole file is compared, so any filler left beyond the new record would show. The active
    // entry still holds the 16384 bytes published above, and writing the scratch succeeds
    // regardless.
    ASSERT_TRUE(run(Edge::WriteAdmissionScratch, preparing).has_value());
    EXPECT_EQ(fs_->read(catalog_ / admission_scratch).value(), preparing.encode_canonical());

    // An action directory of the same digest stays, and so does the staging directory.
    lay_catalog();
    for (const auto& [edge, record] : from_empty()) {
        // Stops with edges 0 to 3 done: the staging directory holds the exact reservation and is
        // ready to publish.
        if (edge == Edge::PublishActionDirectory) break;
        ASSERT_TRUE(run(edge, record).has_value());
    }
    action_directory(action_, reserved_);
    // Both directories hold the same reservation, so their contents could not reveal a
    // replacement; only the identity can.
    const auto before = directory_identity(*fs_, action_);
    EXPECT_FALSE(run(Edge::PublishActionDirectory, preparing).has_value());
    EXPECT_TRUE(fsys::is_directory(catalog_ / staging));
    EXPECT_EQ(directory_identity(*fs_, action_), before);
}

// Each edge from the state the edges before it left, cut at each of its mutating calls: the
// catalog is found before or after the edge (a write may also leave its file torn, which the same
// edge repairs), running the edge again where it did not finish ends as an undisturbed run, and
// nothing an earlier edge made is lost.
TEST_F(AdmissionMutation, AnEdgeCutAtAnyCallLeavesTheStateBeforeOrAfterItAndRunsAgainToTheEnd) {
    const auto edges = from_empty();
    // states[k] is the catalog before edge k and states[k + 1] the catalog after it, so the eight
    // edges give nine entries.
    std::vector<std::string> states = {state()};
    for (const auto& [edge, record] : edges) {
        ASSERT_TRUE(run(edge, record).has_value());
        states.push_back(state());
    }
    const Bytes final_active = fs_->read(catalog_ / active).value();

    // A torn write shows as the row it writes being invalid or not yet exact.
    const std::vector<std::string> torn = {"absent invalid absent absent 0", "preparing absent other absent 0",
                                           "preparing invalid absent exact 0"};
    for (std::size_t k = 0; k < edges.size(); ++k) {
        for (const CallFault fault : {CallFault::StopBefore, CallFault::StopAfter, CallFault::Fail}) {
            SCOPED_TRACE(std::to_string(k) + " " + std::string(qov_test::fault_name(fault)));
            const auto prepare = [&] {
                lay_catalog();
                // Replays the edges before k on a fresh catalog, so each cut starts from
                // states[k]. A failed ASSERT in a lambda leaves only that lambda, not the test.
                for (std::size_t j = 0; j < k; ++j) ASSERT_TRUE(run(edges[j].first, edges[j].second).has_value());
            };
            const auto operation = [&]() -> std::optional<std::string> {
                const auto done = run(edges[k].first, edges[k].second);
                if (!done) return done.error().debug();
                return std::nullopt;
            };
            const auto enumeration = qov_test::enumerate_faults(
                *fs_, fault,
                {.prepare = prepare,
                 .operation = operation,
                 .check =
                     [&](const qov_test::FaultRun& run_) {
                         // A cut run must report failure even when its change reached the catalog,
                         // so the state found, not the result, decides what happens next.
                         EXPECT_FALSE(run_.succeeded);
                         const std::string found = state();
                         const bool allowed = found == states[k] || found == states[k + 1] ||
                                              std::find(torn.begin(), torn.end(), found) != torn.end();
                         EXPECT_TRUE(allowed) << run_.call->operation << ": " << found;
                         // A finished edge is not run again, because it may refuse its own result:
                         // with edge 2 done, the staging directory exists and a second
                         // CreateStaging would fail with EEXIST.
                         if (found != states[k + 1]) {
                             const auto again = run(edges[k].first, edges[k].second);
                             ASSERT_TRUE(again) << again.error().debug();
                         }
                         EXPECT_EQ(state(), states[k + 1]);
                         // Carrying on to the last edge shows that the recovered catalog is
                         // usable, and the bytes of the active record must match those of the
                         // uncut run.
                         for (std::size_t j = k + 1; j < edges.size(); ++j) {
                             ASSERT_TRUE(run(edges[j].first, edges[j].second).has_value());
                         }
                         EXPECT_EQ(state(), states.back());
                         EXPECT_EQ(fs_->read(catalog_ / active).value(), final_active);
                     }});
            // The uncut run must succeed, and the lower bound on steps keeps the sweep from
            // passing without having cut anything.
            EXPECT_TRUE(enumeration.clean.succeeded);
            EXPECT_GE(enumeration.steps, 2u) << "one change and at least one flush";
        }
    }
}

}  // namespace
