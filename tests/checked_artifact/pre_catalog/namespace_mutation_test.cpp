// The action namespace: a handle retained on an admitted action's directory in a sealed
// catalog-final laid out by the test, its revalidation, and the slot edges with their order,
// bounds, refusals and crashes.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "catalog_layout.hpp"
#include "checked_artifact/pre_catalog/provider/namespace_mutation.hpp"
#include "support/crash_driver.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace catalog_layout;
using namespace qov_core::checked_artifact::capability;
using namespace qov_core::checked_artifact::pre_catalog::provider::namespace_mutation;
using qov_core::filesystem::IoError;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;
using qov_test::FileSystemOperation;
using slots::ActionSlotV1;
using slots::FixedSlotV1;

// The detail shared by the occupied-destination cases. It appears under the publish label or the
// retire label, depending on the edge.
constexpr std::string_view occupied = "namespace destination row is already occupied";

// Lays out a complete catalog-final with one admitted action directory, whose scratch slot holds
// the bytes "authority row". The slot names used by the tests are derived from the reservation's
// action digest.
class NamespaceEdge : public ::testing::Test {
protected:
    void SetUp() override {
        catalog_identity_ = complete_catalog(*fs_, catalog_, bootstrap_record(), true);
        action_directory(action_, reserved_);
        write(action_ / scratch_, "authority row");
    }

    std::string row(FixedSlotV1 slot) const { return ActionSlotV1::fixed(slot).name({reserved_.action_digest}); }

    // Opens catalog-final anew and returns the result unopened, so that tests can inspect a
    // refusal. `expected` is the identity the action directory had when it was admitted.
    CheckedResult<RetainedActionNamespaceV1> retain(const DurableObjectIdentityV1& expected) const {
        return retain_action_namespace(fs_->open_directory(catalog_).value(), action_name_, expected,
                                       reserved_.reservation_digest);
    }
    // Takes the directory's present identity as the admitted one, so this form cannot notice a
    // replaced directory; tests of that use the overload above.
    RetainedActionNamespaceV1 retain() const { return retain(directory_identity(*fs_, action_)).value(); }

    // The row as a caller observed it beforehand.
    NamespaceObjectV1 observed(const fsys::path& path) const {
        // Identity and its retained encoding come from one fact read off the open file, and the
        // content is read along with them. An edge compares its source with all of this, so the
        // value must be taken before the change under test.
        const auto fact = HostPlatform::file_identity(fs_->open_file(path).value()).value();
        return {fact.identity, retained::encode_identity(fact), fs_->read(path).value()};
    }

    // The names of the calls made since `from` that observe, read, move or flush a row.
    std::vector<std::string> steps_since(std::size_t from) const {
        // Calls outside this set are dropped, so the expected sequences below do not depend on how
        // handles are opened or identities looked up.
        static const std::set<std::string> shown = {"metadata_at", "open_file_at", "open_publication_source",
                                                    "publish_source", "sync_directory_at"};
        const auto names = fs_->call_names();
        std::vector<std::string> out;
        for (std::size_t k = from; k < names.size(); ++k) {
            if (shown.contains(names[k])) out.push_back(names[k]);
        }
        return out;
    }

    std::uint64_t inode_of(const fsys::path& path) const { return fs_->metadata(path).value().identity.inode; }

    qov_test::TempDir tmp_;
    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::on_admitted_volume();
    // Members are initialised in the order they are declared: the reservation comes before the
    // names derived from its digest, and the catalog path before the action path built on it.
    // Reordering them would read members that are not yet initialised.
    ActionCapacityReservationV1 reserved_ = reservation(0xa1);
    fsys::path catalog_ = tmp_ / "catalog-final";
    std::string action_name_ = action_directory_name({reserved_.action_digest});
    fsys::path action_ = catalog_ / action_name_;
    std::string scratch_ = row(FixedSlotV1::AuthorityScratch);
    std::string authority_ = row(FixedSlotV1::Authority);
    std::string retired_ = row(FixedSlotV1::RetiredAuthorityAlias);
    // Only a starting value; SetUp replaces it with the identity of the catalog it lays out.
    DurableObjectIdentityV1 catalog_identity_ = catalog_records_fixture::linux_identity();
};

TEST_F(NamespaceEdge, RetainingBindsTheNameToCatalogFinalAndRefusesAReplacedDirectory) {
    const auto ns = retain();
    EXPECT_EQ(ns.name(), action_name_);
    EXPECT_EQ(ns.identity(), directory_identity(*fs_, action_));
    EXPECT_EQ(ns.reservation_digest(), reserved_.reservation_digest);
    const auto& components = ns.path_identity().components();
    // The path identity starts at catalog-final, so it has the action directory as its single
    // component and catalog-final as that component's parent.
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0].name().text(), action_name_);
    EXPECT_EQ(components[0].parent_identity(), catalog_identity_);
    EXPECT_EQ(components[0].parent_mode(), CheckedPathComponentMode::Exact);
    EXPECT_EQ(components[0].parent_rename_domain(),
              HostPlatform::rename_domain(fs_->open_directory(catalog_).value()).value());
    EXPECT_EQ(fs_->directory_identity(ns.catalog_final()).value(),
              fs_->directory_identity(fs_->open_directory(catalog_).value()).value());

    // Read before the rename, while the path still leads to the admitted directory.
    const auto admitted = directory_identity(*fs_, action_);
    fsys::rename(action_, tmp_ / "moved");
    EXPECT_EQ(retain(admitted).error(), CheckedFsError::io("open admitted action directory", IoError::from_errno(ENOENT)));
    // The link leads to the very directory that was admitted, so an open that followed it would
    // pass the identity check. ENOTDIR shows that the link was not followed.
    fsys::create_directory_symlink(tmp_ / "moved", action_);
    EXPECT_EQ(retain(admitted).error(), CheckedFsError::io("open admitted action directory", IoError::from_errno(ENOTDIR)))
        << "a link to the admitted directory is not the directory";
    // Removes only the link. The admitted directory still exists as `moved`, so the new one cannot
    // have been given its inode, and the identities must differ.
    fsys::remove(action_);
    action_directory(action_, reserved_);
    EXPECT_EQ(retain(admitted).error(),
              CheckedFsError::ambiguous("action namespace", "admitted action directory identity changed"));
}

TEST_F(NamespaceEdge, RevalidationRefusesAnotherAdmissionAndADirectoryNoLongerNamed) {
    const auto binding = CheckedFsError::ambiguous("action namespace",
                                                   "action directory binding does not match the admitted action");
    const auto ns = retain();
    const auto identity = ns.identity();
    EXPECT_TRUE(ns.revalidate(identity, reserved_.reservation_digest));
    // Both values are compared with what the handle retained. A wrong reservation with the right
    // identity and a wrong identity with the right reservation give the same refusal.
    EXPECT_EQ(ns.revalidate(identity, reservation(0xa2).reservation_digest).error(), binding)
        << "a handle retained for one reservation serves no other";
    EXPECT_EQ(ns.revalidate(catalog_identity_, reserved_.reservation_digest).error(), binding);

    // The open handle survives the rename, so the failure comes from looking the name up again in
    // catalog-final.
    fsys::rename(action_, tmp_ / "moved");
    EXPECT_EQ(ns.revalidate(identity, reserved_.reservation_digest).error(),
              CheckedFsError::io("reopen named action directory", IoError::from_errno(ENOENT)));
    // The same name and the same reservation, but a new directory. Identity and digest still match
    // what the handle keeps, and only comparing the handle with the reopened name reveals the
    // change.
    action_directory(action_, reserved_);
    EXPECT_EQ(ns.revalidate(identity, reserved_.reservation_digest).error(),
              CheckedFsError::ambiguous("action namespace",
                                        "retained action directory is no longer the named action directory"));
}

TEST_F(NamespaceEdge, APublicationAndARetirementEachCheckThenRenameThenReobserveThenFlush) {
    const auto ns = retain();
    const auto expected = observed(action_ / scratch_);
    fs_->restart_numbering();
    const std::size_t from = fs_->call_names().size();

    // Of the eight steps expected below, the first metadata_at looks at the destination and the
    // next, with open_file_at, reads the source. open_publication_source takes the handle that
    // publish_source renames, and the last metadata_at and open_file_at read the new name back
    // before the flush.
    const auto published = ns.execute_edge(false, scratch_, authority_, expected, record_kind(1));
    ASSERT_TRUE(published) << published.error().debug();
    EXPECT_EQ(*published, expected) << "the very object, under its new name";
    EXPECT_FALSE(fsys::exists(action_ / scratch_));
    // The destination is found free before the source is read; the rename is the only change and
    // the directory is flushed only after the new name was proved.
    EXPECT_EQ(steps_since(from), (std::vector<std::string>{"metadata_at", "metadata_at", "open_file_at",
                                                           "open_publication_source", "publish_source", "metadata_at",
                                                           "open_file_at", "sync_directory_at"}));
    EXPECT_EQ(fs_->mutating_names(), (std::vector<std::string>{"publish_source", "sync_directory_at"}));
    EXPECT_EQ(fs_->flushed_directory_inodes(), std::vector<std::uint64_t>{inode_of(action_)});

    // The object returned by the publication is the expected source of the retirement. Edges can
    // be chained this way without observing the row again in between.
    const auto retired = ns.execute_edge(true, authority_, retired_, *published, record_kind(1));
    ASSERT_TRUE(retired) << retired.error().debug();
    EXPECT_EQ(*retired, expected);
    EXPECT_FALSE(fsys::exists(action_ / authority_));
    EXPECT_EQ(fs_->read(action_ / retired_).value(), bytes_of("authority row"));
    // One flush for each edge, both of the action directory, since a rename within it touches no
    // other directory.
    EXPECT_EQ(fs_->flushed_directory_inodes(), (std::vector<std::uint64_t>{inode_of(action_), inode_of(action_)}));
}

// A change from outside: right before the first call of `before`, or with `after`, right before
// the first call that follows it.
struct EdgeStrike {
    FileSystemOperation at;
    // False strikes before the call named by `at`. True lets that call run and strikes before
    // whichever call comes next.
    bool after = false;
    std::function<void(const fsys::path& action)> change;
};

// The trailing defaults describe the commonest case, a publication that read its source and moved
// nothing, so a case spells them out only where it differs. The cases are brace lists, so the
// order of the fields is part of their meaning.
struct RefusalCase {
    const char* name;
    CheckedFsError refusal;
    std::function<void(const fsys::path& action)> layout;  // after the expected source was observed
    // Empty when the layout alone provokes the refusal. A strike is for changes that must land in
    // the middle of the edge.
    std::optional<EdgeStrike> strike;
    bool retire = false;
    bool source_read = true;  // false: refused once the destination was observed, the source untouched
    bool moved = false;       // the row stands under its destination name after the refusal
};

TEST_F(NamespaceEdge, RefusalsLeaveTheRowWhereItWasAndFlushNothing) {
    const auto publish_refusal = [](std::string_view detail) {
        return CheckedFsError::ambiguous(publish_edge_label, detail);
    };
    // A fresh object with the same bytes takes the name.
    const auto same_bytes_at = [](std::string name) {
        // Writing a copy and renaming it over the name leaves no moment without a row and no
        // difference in bytes, so only the identity can give the replacement away. The name is
        // captured by value because the parameter is gone by the time the change runs.
        return [name](const fsys::path& a) {
            write(a / "copy", "authority row");
            fsys::rename(a / "copy", a / name);
        };
    };
    const RefusalCase cases[] = {
        {"DestinationIsAFile", publish_refusal(occupied), [&](const fsys::path& a) { write(a / authority_, "x"); },
         std::nullopt, false, false},
        {"DestinationIsADirectory", publish_refusal(occupied),
         [&](const fsys::path& a) { fsys::create_directories(a / authority_); }, std::nullopt, false, false},
        {"DestinationIsALink", CheckedFsError::ambiguous(retire_edge_label, occupied),
         [&](const fsys::path& a) { fsys::create_symlink("nowhere", a / authority_); }, std::nullopt, true, false},
        {"SourceDiffersByOneByte", publish_refusal("retained namespace source changed before the edge"),
         [&](const fsys::path& a) { write(a / scratch_, "authority rox"); }, std::nullopt},
        {"SourceIsADirectory", publish_refusal("namespace object is not a canonical regular file"),
         [&](const fsys::path& a) {
             // The file has to go first, since a directory cannot be created over it.
             fsys::remove(a / scratch_);
             fsys::create_directories(a / scratch_);
         },
         std::nullopt},
        {"SourceReplacedRightBeforeTheRename", publish_refusal("publication source identity changed"), nullptr,
         EdgeStrike{FileSystemOperation::open_publication_source, false, same_bytes_at(scratch_)}},
        {"DestinationReplacedRightAfterTheRename",
         publish_refusal("published namespace row is not the retained source object"), nullptr,
         EdgeStrike{FileSystemOperation::publish_source, true, same_bytes_at(authority_)}, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous case left, including directories and links, so that each
        // case starts from a single scratch row.
        fsys::remove_all(action_);
        action_directory(action_, reserved_);
        write(action_ / scratch_, "authority row");
        const auto ns = retain();
        const auto expected = observed(action_ / scratch_);
        // Runs after `expected` was taken, so the edge is handed an observation that the layout
        // may already have made untrue.
        if (c.layout) c.layout(action_);
        // symlink_status looks at the entry itself, so the dangling link counts as present; a
        // plain exists() would follow it and report nothing there.
        const bool occupied_before = fsys::exists(fsys::symlink_status(action_ / authority_));
        fs_->on_call = nullptr;
        if (c.strike) {
            // The state is shared through a pointer, so copies of the hook count as one and the
            // strike happens once.
            auto state = std::make_shared<int>(0);  // 0 waiting, 1 seen (after), 2 struck
            fs_->on_call = [state, strike = *c.strike, action = action_](const qov_test::FileSystemCall& call) {
                if (*state == 2) return;
                const bool at = call.operation == strike.at;
                // With `after` set on publish_source, the rename moves the state from 0 to 1, and
                // the next call of any kind makes the change before it runs. Without `after`, the
                // first matching call strikes at once.
                if ((!strike.after && at) || (strike.after && *state == 1)) {
                    *state = 2;
                    // The state is already 2 here, so no later call can repeat the change.
                    strike.change(action);
                } else if (at) {
                    *state = 1;
                }
            };
        }
        // Marks the ends of both cumulative lists, so that calls and flushes made while setting up
        // the case are not counted.
        const std::size_t from = fs_->call_names().size();
        const std::size_t flushed = fs_->flushed_directory_inodes().size();

        const auto result = ns.execute_edge(c.retire, scratch_, authority_, expected, record_kind(1));
        fs_->on_call = nullptr;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.refusal) << result.error().debug();
        // Holds for the last case too, where the rename did take place: a new name that failed its
        // check is not flushed.
        EXPECT_EQ(fs_->flushed_directory_inodes().size(), flushed);
        const auto steps = steps_since(from);
        if (!c.source_read) {
            EXPECT_EQ(steps, std::vector<std::string>{"metadata_at"}) << "only the destination was observed";
        }
        // In the last case the scratch name is gone and the destination name is taken, though by
        // the copy that was struck in and not by the original row.
        EXPECT_EQ(fsys::exists(fsys::symlink_status(action_ / scratch_)), !c.moved);
        EXPECT_EQ(fsys::exists(fsys::symlink_status(action_ / authority_)), occupied_before || c.moved);
    }
}

TEST_F(NamespaceEdge, RowsAreReadWithinTheFrozenBoundOfTheirKind) {
    // Indexed by record kind code: code 6 allows 8192 bytes, codes 7 and 9 allow 4096, and the
    // rest 16384.
    const std::uint64_t bounds[] = {16384, 16384, 16384, 16384, 16384, 16384, 8192, 4096, 16384, 4096};
    const auto ns = retain();
    constexpr std::string_view fact = "observe test row";
    for (std::uint8_t code = 0; code < 10; ++code) {
        SCOPED_TRACE(static_cast<int>(code));
        EXPECT_EQ(record_kind(code).bound(), bounds[code]);
        write(action_ / "row", std::string(bounds[code], 'r'));
        // The bound is inclusive. For code 7 a row of 4096 bytes is read whole, and one of 4097 is
        // refused instead of being cut short.
        const auto exact = ns.observe_regular_file("row", record_kind(code), fact);
        ASSERT_TRUE(exact) << exact.error().debug();
        EXPECT_EQ(exact->content.size(), bounds[code]);
        EXPECT_EQ(*exact, observed(action_ / "row"));
        write(action_ / "row", std::string(bounds[code] + 1, 'r'));
        EXPECT_EQ(ns.observe_regular_file("row", record_kind(code), fact).error(),
                  CheckedFsError::ambiguous(fact, "namespace object exceeds its frozen record bound"));
    }
    // Codes run from 0 to 9, so 10 yields no kind at all and not one with a default bound.
    EXPECT_FALSE(NamespaceRecordKind::from_code(10).has_value());
    EXPECT_EQ(NamespaceRecordKind::from_code(NamespaceRecordKind::scheduled_source_code)->bound(), 16384u);

    // An edge of a code-7 row: 4096 bytes move, 4097 are refused before anything moves.
    write(action_ / scratch_, std::string(4096, 'r'));
    const auto published = ns.execute_edge(false, scratch_, authority_, observed(action_ / scratch_), record_kind(7));
    ASSERT_TRUE(published) << published.error().debug();
    // The earlier edge moved the first scratch away, so this creates a new file under the scratch
    // name.
    write(action_ / scratch_, std::string(4097, 'r'));
    // A different destination is used because the authority name is now taken, and an occupied
    // destination would be refused before the source's size mattered. The expected value does
    // match the file, so only the bound stands in the way.
    EXPECT_EQ(ns.execute_edge(false, scratch_, row(FixedSlotV1::GoalPayload), observed(action_ / scratch_),
                              record_kind(7))
                  .error(),
              CheckedFsError::ambiguous(publish_edge_label, "namespace object exceeds its frozen record bound"));
    EXPECT_TRUE(fsys::exists(action_ / scratch_));
    // An absent row is an I/O error with its own operation name, and the caller's `fact` label
    // does not appear in it.
    EXPECT_EQ(ns.observe_regular_file("absent", record_kind(0), fact).error(),
              CheckedFsError::io("observe namespace object", IoError::from_errno(ENOENT)));
}

TEST_F(NamespaceEdge, ARowIsResidentWhateverItsKind) {
    const auto ns = retain();
    fsys::create_directories(action_ / "directory");
    // The link leads nowhere, so finding it resident shows that the entry itself is looked at and
    // not its target.
    fsys::create_symlink("nowhere", action_ / "link");
    EXPECT_TRUE(ns.row_is_resident(scratch_));
    EXPECT_TRUE(ns.row_is_resident("directory"));
    EXPECT_TRUE(ns.row_is_resident("link"));
    EXPECT_FALSE(ns.row_is_resident("absent"));
    EXPECT_FALSE(ns.row_is_resident("../catalog-final")) << "not a name of the directory";
}

TEST_F(NamespaceEdge, ACrashLeavesTheRowUnderOneNameAndTheCallerFinishesTheEdge) {
    // Observed once and used for every run. Renaming the row back and forth keeps the same object,
    // so the value stays true.
    const auto expected = observed(action_ / scratch_);
    const auto admitted = directory_identity(*fs_, action_);
    // Every run starts from the same object under the scratch name.
    const auto prepare = [&] {
        // Undoes a finished edge. Before the first run, or after a stop ahead of the rename, the
        // row is already in place and nothing happens.
        if (fsys::exists(action_ / authority_)) fsys::rename(action_ / authority_, action_ / scratch_);
    };
    // Retains its own handle in every run, as a caller starting over would have to. Failures are
    // returned as text, which is the form the fault runs compare.
    const auto edge = [&]() -> std::optional<std::string> {
        const auto ns = retain(admitted);
        if (!ns) return ns.error().debug();
        const auto done = ns->execute_edge(false, scratch_, authority_, expected, record_kind(1));
        if (!done) return done.error().debug();
        return std::nullopt;
    };
    for (const CallFault fault : {CallFault::StopBefore, CallFault::StopAfter}) {
        SCOPED_TRACE(std::string(qov_test::fault_name(fault)));
        std::vector<std::string> stood;  // where the row stood after each stop
        const auto enumeration = qov_test::enumerate_faults(
            *fs_, fault,
            {.prepare = prepare,
             .operation = edge,
             .check =
                 [&](const qov_test::FaultRun& run) {
                     ASSERT_TRUE(run.killed);
                     const bool at_source = fsys::exists(action_ / scratch_);
                     const bool at_destination = fsys::exists(action_ / authority_);
                     // The edge moves the row by one rename, so no stop can leave it under both
                     // names or under neither.
                     ASSERT_NE(at_source, at_destination) << "exactly one name holds the row";
                     stood.push_back(run.call->operation + (at_source ? ":source" : ":destination"));
                     // The caller observes which name holds it, and finishes or accepts the edge.
                     const auto ns = retain();
                     // This is the recovery a caller needs: if the row is still at its source, run
                     // the same edge again with the original expected object; if it is not, accept
                     // the destination.
                     if (ns.row_is_resident(scratch_)) {
                         const auto finished = ns.execute_edge(false, scratch_, authority_, expected, record_kind(1));
                         ASSERT_TRUE(finished) << finished.error().debug();
                     }
                     // Both ways of finishing must end with the original object, with its identity
                     // as well as its bytes, under the destination name.
                     EXPECT_EQ(ns.observe_regular_file(authority_, record_kind(1), publish_edge_label).value(),
                               expected);
                     EXPECT_FALSE(ns.row_is_resident(scratch_));
                 }});
        // Only the two calls that change or flush are stopped at, publish_source and
        // sync_directory_at; the checks around them are not counted as steps.
        EXPECT_EQ(enumeration.steps, 2u);
        EXPECT_TRUE(enumeration.clean.succeeded);
        // Only a stop before the rename leaves the row at its source. Stopping after the rename,
        // or on either side of the flush, finds it at the destination.
        EXPECT_EQ(stood, fault == CallFault::StopBefore
                             ? (std::vector<std::string>{"publish_source:source", "sync_directory_at:destination"})
                             : (std::vector<std::string>{"publish_source:destination",
                                                         "sync_directory_at:destination"}));
    }

    // A failed rename moves nothing; a failed flush reports the row that already moved.
    prepare();
    // Step 1 is the rename. It needs the `prepare` above, because the last crash run left the row
    // at its destination.
    const auto failed_rename = qov_test::run_with_fault(*fs_, 1, CallFault::Fail, edge);
    EXPECT_EQ(failed_rename.failure,
              CheckedFsError::ambiguous(publish_edge_label,
                                        "checked publish action namespace slot: Input/output error (os error 5)")
                  .debug());
    EXPECT_TRUE(fsys::exists(action_ / scratch_));
    // Step 2 is the flush. No `prepare` is needed, since the failed rename left the row at its
    // source. The error here means that the row moved without being flushed, so a caller must not
    // read it as "nothing happened".
    const auto failed_flush = qov_test::run_with_fault(*fs_, 2, CallFault::Fail, edge);
    EXPECT_EQ(failed_flush.failure,
              CheckedFsError::io("flush action namespace publication", IoError::from_errno(EIO)).debug());
    EXPECT_TRUE(fsys::exists(action_ / authority_));
    EXPECT_FALSE(fsys::exists(action_ / scratch_));
}

}  // namespace
