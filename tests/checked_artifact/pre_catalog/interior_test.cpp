// Readings of catalog directories on real directories: their bounds, their refusals and the next
// staging edge decided from a reading.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../records/catalog_records_fixture.hpp"
#include "../records/managed_intent_fixture.hpp"
#include "checked_artifact/pre_catalog/provider/interior.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fsys = std::filesystem;
using namespace qov_core::checked_artifact::capability;
using namespace qov_core::checked_artifact::pre_catalog::provider;
using qov_test::FaultyFileSystem;
using qov_core::checked_artifact::protocol::slots::infrastructure_name;
using qov_core::checked_artifact::records::CatalogBootstrapRecordV1;
using Slot = qov_core::checked_artifact::protocol::slots::InfrastructureSlotV1;
namespace msg = qov_core::checked_artifact::messages;

// Checks how a catalog directory is read into slot rows, action digests and counts, and how the
// next staging step follows from that reading. Tests put files, links and directories into a fresh
// temporary directory, open it through the FaultyFileSystem and compare the facts or the exact
// error. A Slot value picks both the name written and the row expected back. Readings then go into
// staging_plan, completed_record and retired_record, while action directories and managed
// components have readers of their own. Where a file must hold a catalog record naming identities,
// the directory and anchors have to exist first, since the record is issued from what was
// observed.
void write_interior_file(const fsys::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sixty zeros and four hex digits make a 64-digit digest: n = 10 gives a name ending in 000a-v1.
// Up to n = 65535 the names are distinct, of equal length and sort in the order of n.
std::string action_name(int n) {
    return "action-" + std::string(60, '0') + fmt::format("{:04x}", n) + "-v1";
}

// Every bound tested here is refused with the same capability, so the detail text alone tells
// which one was hit.
CheckedFsError bound(std::string_view detail) {
    return CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan, detail);
}

class InteriorTest : public ::testing::Test {
protected:
    void SetUp() override { fsys::create_directories(dir_); }
    // Opens the directory again on each call, so a reading includes what the test has written
    // since the last one.
    CheckedResult<interior::RawCatalogInteriorObservationV1> observe() const {
        return interior::observe(fs_->open_directory(dir_).value());
    }
    // Replaces the slot's earlier content, because the file is truncated on opening; a test can
    // thus take one slot through several texts.
    void slot_file(Slot slot, std::string_view bytes) const {
        write_interior_file(dir_ / infrastructure_name(slot), bytes);
    }

    qov_test::TempDir tmp_;
    // Built from tmp_, which must stay declared before it, as members are initialised in
    // declaration order.
    fsys::path dir_ = tmp_.path() / "catalog";
    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::on_admitted_volume();
};

TEST_F(InteriorTest, TenSlotsAndSixtyFourActionsAreReadAndTheNextEntryIsRefused) {
    // Slot values run without a gap from 0, so the cast reaches each of the ten slots.
    for (std::size_t k = 0; k < interior::max_infrastructure_rows; ++k) {
        const auto slot = static_cast<Slot>(k);
        if (slot == Slot::RetiredActions) {
            // This slot is a directory by nature. The one action placed in it is what retired_rows
            // counts below.
            fsys::create_directories(dir_ / infrastructure_name(slot) / action_name(1));
        } else {
            slot_file(slot, "slot");
        }
    }
    for (int n = 0; n < 64; ++n) fsys::create_directories(dir_ / action_name(n));
    const auto full = observe();
    ASSERT_TRUE(full) << full.error().debug();
    EXPECT_EQ(full->rows.size(), 10u);
    EXPECT_EQ(full->action_digests.size(), 64u);
    // Ten slots and 64 actions make 74. The action inside the retired root is not part of this
    // sum; it has its own count.
    EXPECT_EQ(full->budget_entries, 74u);
    // A directory listing comes in no fixed order, so the reading itself has to sort the digests.
    EXPECT_TRUE(std::is_sorted(full->action_digests.begin(), full->action_digests.end(),
                               [](const auto& a, const auto& b) { return a.bytes < b.bytes; }));
    for (std::size_t k = 0; k < full->rows.size(); ++k) EXPECT_EQ(full->rows[k].slot, static_cast<Slot>(k));
    // Rows are in slot order and all ten are present, so row 4 is slot 4, RetiredActions. std::get
    // throws if the row holds another kind of fact.
    const auto& retired = std::get<interior::RawCatalogInteriorFactV1::RetiredActions>(full->rows[4].fact.value);
    EXPECT_EQ(retired.retired_rows, 1u);
    EXPECT_EQ(retired.other_entries, 0u);

    // The 75th entry and the 65th action at once; the next test separates the two limits.
    fsys::create_directories(dir_ / action_name(64));
    EXPECT_EQ(observe().error(), bound("catalog interior exceeds the frozen root-entry bound"));
}

// One slot and 65 actions are 66 entries, well below 74, so a limit on the total alone would let
// them through. Actions have a limit of 64 of their own, which unused slots do not raise.
TEST_F(InteriorTest, ASixtyFifthActionIsRefusedEvenWithFewSlots) {
    slot_file(Slot::CatalogFormat, "f");
    for (int n = 0; n < 65; ++n) fsys::create_directories(dir_ / action_name(n));
    EXPECT_EQ(observe().error(), bound("catalog interior exceeds the frozen root-entry bound"));
}

TEST_F(InteriorTest, FilesAreReadWithinTheBoundAndLongerOnesMarkedNeverTruncated) {
    slot_file(Slot::CatalogFormat, std::string(16384, 'a'));
    // One byte above the bound. The row stays, but its bytes are unset, so a cut text can never be
    // mistaken for the file's content.
    slot_file(Slot::RoamingAnchorHome, std::string(16385, 'b'));
    // The target does not exist, which makes no difference: the link is recorded as a link and not
    // resolved.
    fsys::create_directory_symlink("elsewhere", dir_ / infrastructure_name(Slot::CatalogAnchorA));
    fsys::create_directories(dir_ / infrastructure_name(Slot::CatalogAnchorB));
    const auto seen = observe().value();
    // Only occupied slots give rows, in slot order: the format is row 0, anchor A row 1, anchor B
    // row 2 and the roaming anchor row 3.
    ASSERT_EQ(seen.rows.size(), 4u);
    const auto file = [&](std::size_t k) { return std::get<interior::RawCatalogInteriorFactV1::RegularFile>(seen.rows[k].fact.value); };
    EXPECT_EQ(file(0).bytes, qov_core::filesystem::Bytes(16384, 'a'));
    EXPECT_EQ(file(3).bytes, std::nullopt);
    // A link and a directory outside slot 4 are opaque facts that name what they are.
    const auto& link = std::get<interior::RawCatalogInteriorFactV1::Other>(seen.rows[1].fact.value).fact;
    const auto& directory = std::get<interior::RawCatalogInteriorFactV1::Other>(seen.rows[2].fact.value).fact;
    // The first byte of an opaque fact tells the kind of object: 3 for a link, 4 for a directory.
    EXPECT_EQ(link[0], 3);
    EXPECT_EQ(directory[0], 4);
    EXPECT_FALSE(seen.rows[1].identity.has_value());
    EXPECT_TRUE(seen.rows[2].identity.has_value());
    // Something that is not a regular file classifies as 3, the same as a file with foreign bytes.
    EXPECT_EQ(interior::file_prefix(seen.rows, Slot::CatalogAnchorA, std::vector<std::uint8_t>{1}), 3);
}

TEST_F(InteriorTest, StrangersAndNoncanonicalAliasesAreRefused) {
    write_interior_file(dir_ / "notes.txt", "x");
    EXPECT_EQ(observe().error(), CheckedFsError::ambiguous("catalog interior", "catalog directory contains an unowned child"));
    // Removed so that the next refusal can only come from the upper-case name.
    fsys::remove(dir_ / "notes.txt");

    // The same entry is judged twice. With exact lookup it is a stranger; once lookup ignores case
    // it is equivalent to an infrastructure name but spelled differently, and gets its own
    // refusal.
    write_interior_file(dir_ / "CATALOG-FORMAT-V1", "x");
    EXPECT_EQ(observe().error(), CheckedFsError::ambiguous("catalog interior", "catalog directory contains an unowned child"))
        << "an exact directory does not fold";
    // Makes every directory report case-insensitive lookup, so the test needs no such volume.
    fs_->lookup_mode_override = [](const qov_core::filesystem::FsDirectory&) {
        return std::optional(qov_core::filesystem::FsLookupMode::CaseInsensitive);
    };
    EXPECT_EQ(observe().error(),
              CheckedFsError::ambiguous("catalog interior", "platform-equivalent infrastructure alias is noncanonical"));
}

TEST_F(InteriorTest, TheRetiredRootIsBoundedAndCounted) {
    const fsys::path retired = dir_ / infrastructure_name(Slot::RetiredActions);
    for (int n = 0; n < 63; ++n) fsys::create_directories(retired / action_name(n));
    write_interior_file(retired / "other", "x");
    // 63 actions and one other entry make 64 entries, which is accepted. The action added next is
    // the 65th entry and is refused.
    const auto counts = interior::read_retired_root(fs_->open_directory(retired).value()).value();
    EXPECT_EQ(counts, (interior::RetiredRootCounts{63, 1}));
    fsys::create_directories(retired / action_name(63));
    EXPECT_EQ(interior::read_retired_root(fs_->open_directory(retired).value()).error(),
              bound("retired-action root exceeds the frozen retired-action bound"));
}

TEST_F(InteriorTest, FilePrefixClassifiesAgainstTheExpectedBytes) {
    // An empty file counts as a prefix (1), not as absent (0), so a file that was created but not
    // yet written can still be completed.
    slot_file(Slot::CatalogFormat, "");
    slot_file(Slot::CatalogAnchorA, "QOV-");
    slot_file(Slot::CatalogAnchorB, "QOV-CATALOG-ANCHOR-V1\n");
    // Agrees in two bytes and differs in the third. It is shorter than the expected text but no
    // prefix of it, hence 3.
    slot_file(Slot::RoamingAnchorHome, "QOX");
    const auto rows = observe().value().rows;
    const std::string text(interior::catalog_anchor_text);
    const std::vector<std::uint8_t> expected(text.begin(), text.end());
    EXPECT_EQ(interior::file_prefix(rows, Slot::CatalogFormat, expected), 1);
    EXPECT_EQ(interior::file_prefix(rows, Slot::CatalogAnchorA, expected), 1);
    EXPECT_EQ(interior::file_prefix(rows, Slot::CatalogAnchorB, expected), 2);
    EXPECT_EQ(interior::file_prefix(rows, Slot::RoamingAnchorHome, expected), 3);
    EXPECT_EQ(interior::file_prefix(rows, Slot::RetiredActionsDescriptor, expected), 0);
    // The identity is given only for a file with exactly the expected bytes. Anchor A holds a mere
    // prefix and yields none, although its row exists.
    EXPECT_EQ(interior::exact_file_identity(rows, Slot::CatalogAnchorB, expected), rows[2].identity);
    EXPECT_EQ(interior::exact_file_identity(rows, Slot::CatalogAnchorA, expected), std::nullopt);
}

// One staging state per case: what each slot holds.
enum class Holds { Absent, Prefix, Exact, Other };

// One row of the table: what the staging directory holds and the plan it must give. Kind 0 stands
// for the retired root to be made, 1 for the roaming anchor, 2 for the catalog anchor, 3 for a
// descriptor still absent, 4 for one partly written, 5 for the format, 6 for a complete catalog
// and 7 for a state that fits none of these. The flag create is true when the object of that step
// does not exist yet and false when a prefix of it does.
struct PlanCase {
    const char* name;
    Holds retired = Holds::Absent;  // Exact: empty directory; Other: a directory with an entry
    Holds roaming = Holds::Absent;
    Holds anchor_a = Holds::Absent;
    Holds anchor_b = Holds::Absent;
    Holds descriptor = Holds::Absent;
    Holds format = Holds::Absent;
    bool retired_record_slot = false;
    int kind = 7;
    bool create = false;
};

class StagingPlan : public InteriorTest, public ::testing::WithParamInterface<PlanCase> {
protected:
    // The pattern handed to staging_plan. The plan's record takes the identities of the directory
    // and the anchors from the reading, as the checks in the test body show.
    static CatalogBootstrapRecordV1 expected() {
        using namespace catalog_records_fixture;
        return CatalogBootstrapRecordV1::owner_issue(msg::CheckedCatalogRootKind::WorkspaceRoot,
                                                     msg::CheckedFilesystemProfile::LinuxExt4, filled(0x11),
                                                     filled(0x22), linux_identity(), path_of(".qov"), filled(0x77));
    }
    void put(Slot slot, Holds holds, std::string_view text) const {
        switch (holds) {
            case Holds::Absent: return;
            // Half of the text is a proper prefix. Absent has to write nothing at all, since even
            // an empty file would count as a prefix.
            case Holds::Prefix: slot_file(slot, text.substr(0, text.size() / 2)); return;
            case Holds::Exact: slot_file(slot, text); return;
            case Holds::Other: slot_file(slot, "not this"); return;
        }
    }
};

TEST_P(StagingPlan, DecidesTheNextEdge) {
    const auto& c = GetParam();
    if (c.retired != Holds::Absent) fsys::create_directories(dir_ / infrastructure_name(Slot::RetiredActions));
    if (c.retired == Holds::Other) write_interior_file(dir_ / infrastructure_name(Slot::RetiredActions) / "stray", "x");
    put(Slot::RoamingAnchorHome, c.roaming, interior::roaming_anchor_text);
    put(Slot::CatalogAnchorA, c.anchor_a, interior::catalog_anchor_text);
    put(Slot::CatalogAnchorB, c.anchor_b, interior::catalog_anchor_text);
    const auto staging_identity = HostPlatform::dir_identity(fs_->open_directory(dir_).value()).value().identity;
    if (c.descriptor != Holds::Absent || c.format != Holds::Absent) {
        // The descriptor and format texts are the record issued from the identities above.
        const auto record = interior::staging_plan(staging_identity, observe().value(), expected()).record;
        // With one exact anchor and no descriptor the plan has kind 3, the first that carries a
        // record. A table row that sets descriptor or format without the earlier parts in place
        // would stop here.
        ASSERT_TRUE(record.has_value());
        const auto encoded = record->encode_canonical();
        const std::string text(encoded.begin(), encoded.end());
        put(Slot::RetiredActionsDescriptor, c.descriptor, text);
        put(Slot::CatalogFormat, c.format, text);
    }
    // An occupied slot is enough: the same files without it give kind 6 in the Complete row, and
    // with it kind 7.
    if (c.retired_record_slot) slot_file(Slot::CatalogBootstrapRetired, "r");

    // Observed again, because the reading used for the record was made before the descriptor and
    // format were written.
    const auto seen = observe().value();
    const auto plan = interior::staging_plan(staging_identity, seen, expected());
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.create, c.create);
    // The record names the anchors, so it exists from the moment they are exact (3) up to
    // completion (6), and not for the refused state 7.
    EXPECT_EQ(plan.record.has_value(), plan.kind >= 3 && plan.kind <= 6);
    if (plan.record) {
        // The anchor the record names is the one slot holding the exact anchor text.
        const Slot anchor = c.anchor_a == Holds::Exact ? Slot::CatalogAnchorA : Slot::CatalogAnchorB;
        for (const auto& row : seen.rows) {
            if (row.slot == anchor) {
                // This field holds the identity of whichever anchor is exact. In the AnchorBExact
                // row it is the file in slot B, despite the field's name.
                EXPECT_EQ(plan.record->anchor_a_identity, *row.identity);
            }
            if (row.slot == Slot::RoamingAnchorHome) {
                EXPECT_EQ(plan.record->roaming_anchor_identity, *row.identity);
            }
        }
        EXPECT_EQ(plan.record->catalog_identity, staging_identity);
    }
}

// Short names that keep the table in columns: retired root, roaming anchor, anchor A, anchor B,
// descriptor, format.
constexpr Holds A = Holds::Absent, P = Holds::Prefix, E = Holds::Exact, O = Holds::Other;

// A part counts only when the parts before it are exact: a roaming prefix alone gives kind 1, but
// with an anchor already present it gives 7. Exactly one anchor may be exact, in either slot,
// while an unfinished one is accepted in slot B only: a prefix there gives 2, and the same prefix
// in slot A gives 7. Names become part of the test names, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StagingPlan,
    ::testing::Values(PlanCase{"Empty", A, A, A, A, A, A, false, 0, true},
                      PlanCase{"RoamingWithoutRetiredRoot", A, E, A, A, A, A, false, 7, false},
                      PlanCase{"RetiredRootNotEmpty", O, A, A, A, A, A, false, 7, false},
                      PlanCase{"RetiredRootOnly", E, A, A, A, A, A, false, 1, true},
                      PlanCase{"RoamingPrefix", E, P, A, A, A, A, false, 1, false},
                      PlanCase{"RoamingPrefixWithAnchor", E, P, E, A, A, A, false, 7, false},
                      PlanCase{"RoamingForeign", E, O, A, A, A, A, false, 7, false},
                      PlanCase{"AnchorsAbsent", E, E, A, A, A, A, false, 2, true},
                      PlanCase{"AnchorBPrefix", E, E, A, P, A, A, false, 2, false},
                      PlanCase{"AnchorBExact", E, E, A, E, A, A, false, 3, true},
                      PlanCase{"AnchorAtAAndB", E, E, E, E, A, A, false, 7, false},
                      PlanCase{"AnchorAPrefix", E, E, P, A, A, A, false, 7, false},
                      PlanCase{"AnchorAExact", E, E, E, A, A, A, false, 3, true},
                      PlanCase{"DescriptorPrefix", E, E, E, A, P, A, false, 4, false},
                      PlanCase{"DescriptorExact", E, E, E, A, E, A, false, 5, true},
                      PlanCase{"FormatPrefix", E, E, E, A, E, P, false, 5, false},
                      PlanCase{"Complete", E, E, E, A, E, E, false, 6, false},
                      PlanCase{"FormatForeign", E, E, E, A, E, O, false, 7, false},
                      PlanCase{"FormatWithoutDescriptor", E, E, E, A, A, E, false, 7, false},
                      PlanCase{"RetiredRecordSlot", E, E, E, A, E, E, true, 7, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds one catalog step by step. The retired root and the anchors come first because the record
// names anchor identities, and the same encoded record then goes into both the descriptor and the
// format file.
TEST_F(InteriorTest, ACompletedCatalogGivesItsRecord) {
    fsys::create_directories(dir_ / infrastructure_name(Slot::RetiredActions));
    slot_file(Slot::RoamingAnchorHome, interior::roaming_anchor_text);
    slot_file(Slot::CatalogAnchorA, interior::catalog_anchor_text);
    const auto identity = HostPlatform::dir_identity(fs_->open_directory(dir_).value()).value().identity;
    using namespace catalog_records_fixture;
    const auto expected = CatalogBootstrapRecordV1::owner_issue(
        msg::CheckedCatalogRootKind::WorkspaceRoot, msg::CheckedFilesystemProfile::LinuxExt4, filled(0x11),
        filled(0x22), linux_identity(), path_of(".qov"), filled(0x77));
    const auto record = interior::staging_plan(identity, observe().value(), expected).record.value();
    const auto encoded = record.encode_canonical();
    const std::string text(encoded.begin(), encoded.end());
    slot_file(Slot::RetiredActionsDescriptor, text);
    // An exact descriptor is not enough; completion also needs the format file, which is the last
    // one written.
    EXPECT_EQ(interior::completed_record(identity, observe().value(), expected), std::nullopt) << "no format file";
    slot_file(Slot::CatalogFormat, text);
    EXPECT_EQ(interior::completed_record(identity, observe().value(), expected), record);
    // Admission work rows do not affect completion; a second anchor does.
    slot_file(Slot::ActionAdmissionActive, "a");
    EXPECT_EQ(interior::completed_record(identity, observe().value(), expected), record);
    // Both anchors are exact now, the state of the AnchorAtAAndB row, so no single one can be
    // named by the record.
    slot_file(Slot::CatalogAnchorB, interior::catalog_anchor_text);
    EXPECT_EQ(interior::completed_record(identity, observe().value(), expected), std::nullopt);
}

// Absent, Decoded and Unusable are kept apart so that a damaged record is not taken for a missing
// one. The bytes must match the canonical encoding in full: one byte more or one less makes them
// unusable.
TEST_F(InteriorTest, TheRetiredRecordIsDecodedOnlyFromItsCanonicalBytes) {
    using Fact = qov_core::checked_artifact::catalog::classifier::CatalogRecordFactV1;
    using namespace catalog_records_fixture;
    const auto record = CatalogBootstrapRecordV1::owner_issue(
        msg::CheckedCatalogRootKind::WorkspaceRoot, msg::CheckedFilesystemProfile::LinuxExt4, filled(0x11),
        filled(0x22), linux_identity(), path_of(".qov"), filled(0x77));
    const auto encoded = record.encode_canonical();
    const std::string text(encoded.begin(), encoded.end());
    const auto retired = [&] { return interior::retired_record(observe().value()); };

    EXPECT_EQ(retired(), Fact{Fact::Absent{}});
    slot_file(Slot::CatalogBootstrapRetired, text);
    EXPECT_EQ(retired(), Fact{Fact::Decoded{record}});
    slot_file(Slot::CatalogBootstrapRetired, text + "\x01");
    EXPECT_EQ(retired(), Fact{Fact::Unusable{}}) << "trailing bytes";
    slot_file(Slot::CatalogBootstrapRetired, text.substr(0, text.size() - 1));
    EXPECT_EQ(retired(), Fact{Fact::Unusable{}}) << "cut short";
    // The file has to go first, as a directory cannot be created under a name already taken by a
    // file.
    fsys::remove(dir_ / infrastructure_name(Slot::CatalogBootstrapRetired));
    fsys::create_directories(dir_ / infrastructure_name(Slot::CatalogBootstrapRetired));
    EXPECT_EQ(retired(), Fact{Fact::Unusable{}}) << "not a file";
}

TEST_F(InteriorTest, AnActionDirectoryIsExactWhenItHoldsOnlyItsReservation) {
    using namespace catalog_records_fixture;
    using qov_core::checked_artifact::protocol::schedule::ActionScheduleV1;
    using qov_core::checked_artifact::protocol::schedule::ManagedBootstrapInputV1;
    using qov_core::checked_artifact::records::ActionCapacityReservationV1;
    using qov_core::checked_artifact::protocol::slots::ActionSlotV1;
    using qov_core::checked_artifact::protocol::slots::FixedSlotV1;
    const auto schedule =
        ActionScheduleV1::try_new_inner(64, {ManagedBootstrapInputV1{filled(3), 2}}, 0, std::nullopt, true).value();
    const auto expected = ActionCapacityReservationV1::make({filled(0xa1)}, filled(0xb2), schedule);
    // Differs from the expected reservation only in its second value. Both were made with 0xa1, so
    // this one can be told apart by content alone.
    const auto other = ActionCapacityReservationV1::make({filled(0xa1)}, filled(0xb3), schedule);
    const auto encoded = expected.encode_canonical();
    const std::string text(encoded.begin(), encoded.end());
    // The file name is derived from the same 0xa1 that the reservation was made with; under
    // another value the reservation would not be found and would read as absent.
    const std::string name = ActionSlotV1::fixed(FixedSlotV1::Reservation).name({filled(0xa1)});
    const auto read = [&] { return interior::observe_action_interior(fs_->open_directory(dir_).value(), expected); };
    using Observation = interior::ActionInteriorObservationV1;

    EXPECT_EQ(read().value(), (Observation{Observation::Absent{}, 0}));
    write_interior_file(dir_ / name, text.substr(0, 5));
    EXPECT_EQ(read().value(), (Observation{Observation::Prefix{}, 0}));
    // The whole text and one byte more: neither a prefix of the expected bytes nor equal to them.
    write_interior_file(dir_ / name, text + "x");
    EXPECT_EQ(read().value(), (Observation{Observation::NotExact{}, 0}));
    write_interior_file(dir_ / name, text);
    const auto exact = read().value();
    EXPECT_TRUE(exact.is_exact(expected));
    EXPECT_FALSE(exact.is_reservation_exact(other));

    // This separates the two questions. is_reservation_exact looks at the reservation alone, while
    // is_exact also requires that the directory holds nothing else.
    write_interior_file(dir_ / ActionSlotV1::fixed(FixedSlotV1::Authority).name({filled(0xa1)}), "a");
    const auto with_other = read().value();
    EXPECT_TRUE(with_other.is_reservation_exact(expected));
    EXPECT_FALSE(with_other.is_exact(expected));
    EXPECT_EQ(with_other.other_entries, 1u);

    // These 260 files come on top of the two already there. The reading is refused as a whole and
    // gives no partial count.
    for (int n = 0; n < 260; ++n) write_interior_file(dir_ / fmt::format("row-{}", n), "");
    EXPECT_EQ(read().error(), bound("action directory exceeds the frozen action-slot bound"));
}

TEST_F(InteriorTest, AnActionDirectoryNameIsAbsentNotADirectoryOrADirectoryWithItsInterior) {
    using namespace catalog_records_fixture;
    using qov_core::checked_artifact::protocol::schedule::ActionScheduleV1;
    using qov_core::checked_artifact::protocol::schedule::ManagedBootstrapInputV1;
    using qov_core::checked_artifact::records::ActionCapacityReservationV1;
    using qov_core::checked_artifact::records::ObservedActionDirectoryV1;
    using qov_core::checked_artifact::protocol::slots::ActionSlotV1;
    using qov_core::checked_artifact::protocol::slots::FixedSlotV1;
    const auto schedule =
        ActionScheduleV1::try_new_inner(64, {ManagedBootstrapInputV1{filled(3), 2}}, 0, std::nullopt, true).value();
    const auto expected = ActionCapacityReservationV1::make({filled(0xa1)}, filled(0xb2), schedule);
    const auto encoded = expected.encode_canonical();
    const std::string staging = "action-admission-staging-v1";
    // Opens the parent and passes the child's name, so the reader itself has to find out what the
    // name stands for.
    const auto read = [&] {
        return interior::observe_action_directory(fs_->open_directory(dir_).value(), staging, expected);
    };

    EXPECT_EQ(read().value(), ObservedActionDirectoryV1{ObservedActionDirectoryV1::Absent{}});
    write_interior_file(dir_ / staging, "a file");
    EXPECT_EQ(read().value(), ObservedActionDirectoryV1{ObservedActionDirectoryV1::NotDirectory{}});
    fsys::remove(dir_ / staging);
    fsys::create_directories(tmp_.path() / "elsewhere");
    // The link's target holds a valid reservation under the right name. Had the link been
    // followed, has_exact would be true.
    write_interior_file(tmp_.path() / "elsewhere" / ActionSlotV1::fixed(FixedSlotV1::Reservation).name({filled(0xa1)}),
          std::string(encoded.begin(), encoded.end()));
    fsys::create_directory_symlink(tmp_.path() / "elsewhere", dir_ / staging);
    const auto linked = read().value();
    EXPECT_EQ(linked, ObservedActionDirectoryV1{ObservedActionDirectoryV1::NotDirectory{}}) << "never followed";
    EXPECT_FALSE(linked.has_exact(expected));
    fsys::remove(dir_ / staging);

    fsys::create_directories(dir_ / staging);
    const auto empty = read().value();
    // present() gives null unless the name is a real directory, so this must hold before the
    // pointer is used below.
    ASSERT_NE(empty.present(), nullptr);
    EXPECT_EQ(empty.present()->identity, HostPlatform::dir_identity(fs_->open_directory(dir_ / staging).value())
                                             .value()
                                             .identity);
    // An empty directory is present with an absent reservation, which differs from a name that is
    // absent itself.
    EXPECT_EQ(empty.present()->interior, (interior::ActionInteriorObservationV1{
                                             interior::ActionInteriorObservationV1::Absent{}, 0}));
    write_interior_file(dir_ / staging / ActionSlotV1::fixed(FixedSlotV1::Reservation).name({filled(0xa1)}),
          std::string(encoded.begin(), encoded.end()));
    EXPECT_TRUE(read().value().has_exact(expected));

    const auto io_operation = [&] {
        const auto failed = read();
        // The result converts to true on success, so the null pointer covers a reading that did
        // not fail, and get_if gives null for an error that is not Io. Both end in the fixed text
        // and show up as a plain mismatch.
        const auto* io = failed ? nullptr : std::get_if<CheckedFsError::Io>(&failed.error().value);
        return io ? std::string(io->operation) : std::string("no I/O failure");
    };
    fs_->fail_calls(qov_test::FileSystemOperation::metadata_at, EACCES);
    EXPECT_EQ(io_operation(), "observe action directory");
    // This fault takes the place of the previous one: if metadata_at still failed, the reading
    // would end at "observe action directory" and never get to the opening.
    fs_->fail_calls(qov_test::FileSystemOperation::open_directory_at, EACCES);
    EXPECT_EQ(io_operation(), "open action directory");
    fs_->stop_failing_calls();
}

TEST_F(InteriorTest, AManagedComponentHoldsItsMarkerAndAtMostOneOtherEntry) {
    using namespace managed_intent_fixture;
    const auto marker = Marker::for_current_component(intent_at(2, Phase::InstallComponents, 1)).value();
    const auto encoded = marker.encode_canonical();
    const auto read = [&] {
        return interior::observe_managed_component_interior(fs_->open_directory(dir_).value(), marker);
    };
    // The first number counts entries other than the marker; the second classifies the marker's
    // bytes: 0 absent, 2 exact, 3 neither exact nor a prefix.
    EXPECT_EQ(read().value(), (interior::ManagedComponentInterior{0, 0}));
    write_interior_file(dir_ / "qov-bootstrap-owner-v1", std::string(encoded.begin(), encoded.end()));
    EXPECT_TRUE(read().value().is_exact());
    write_interior_file(dir_ / "foreign", "x");
    EXPECT_EQ(read().value(), (interior::ManagedComponentInterior{1, 2}));
    // The marker and one other entry are the most a component may hold; this third entry turns the
    // reading into a refusal.
    write_interior_file(dir_ / "foreign-2", "x");
    EXPECT_EQ(read().error(), bound("managed component exceeds its frozen interior bound"));
    fsys::remove(dir_ / "foreign");
    fsys::remove(dir_ / "foreign-2");
    // The file keeps the marker's name and is still not counted as another entry. Its length makes
    // it a 3 and no error.
    write_interior_file(dir_ / "qov-bootstrap-owner-v1", std::string(5000, 'm'));
    EXPECT_EQ(read().value(), (interior::ManagedComponentInterior{0, 3})) << "longer than the marker bound";
}

TEST_F(InteriorTest, CatalogRecordsAreReadFromTheStreamWithinTheirBound) {
    namespace ns = catalog_namespace;
    // The flag chooses the directory in front of the name: false gives .qov/, true gives qov/
    // without the dot.
    EXPECT_EQ(ns::relative_bytes(false, "catalog-final").value(), qov_core::filesystem::Bytes(
                                                                       {'.', 'q', 'o', 'v', '/', 'c', 'a', 't', 'a', 'l',
                                                                        'o', 'g', '-', 'f', 'i', 'n', 'a', 'l'}));
    EXPECT_EQ(ns::relative_bytes(true, "x").value(), qov_core::filesystem::Bytes({'q', 'o', 'v', '/', 'x'}));

    // The file is 16387 bytes long, three more than the bound. Once the header has been read,
    // 16384 remain, so the bound applies to the rest of the stream and not to the file's size.
    write_interior_file(dir_ / "record", "hdr" + std::string(16384, 'r'));
    auto file = fs_->open_file(dir_ / "record").value();
    std::array<std::uint8_t, 3> header{};
    // Moves the stream past the header; read_record_bytes goes on from this position and does not
    // return to the start.
    ASSERT_EQ(file.read(header).value(), 3u);
    EXPECT_EQ(ns::read_record_bytes(file).value().bytes, qov_core::filesystem::Bytes(16384, 'r'));
    write_interior_file(dir_ / "long", std::string(16385, 'r'));
    auto long_file = fs_->open_file(dir_ / "long").value();
    // One byte too many leaves the bytes unset, but the call itself succeeds, so a caller has to
    // check both.
    EXPECT_EQ(ns::read_record_bytes(long_file).value().bytes, std::nullopt);
}

}  // namespace
