// The edges that grow the staging directory, publish it as catalog-final and retire the active
// record into it, on a real workspace whose `.qov` already holds the active record.

#include <gtest/gtest.h>

#include <filesystem>

#include "../lease_fixture.hpp"
#include "catalog_layout.hpp"
#include "checked_artifact/capability/durable_path.hpp"
#include "checked_artifact/pre_catalog/provider/directory_mutation.hpp"
#include "checked_artifact/catalog_names.hpp"
#include "support/faulty_file_system.hpp"

namespace {

namespace fsys = std::filesystem;
namespace provider = qov_core::checked_artifact::pre_catalog::provider;
namespace dm = provider::directory_mutation;
namespace mutation = provider::mutation;
namespace obs = provider::observation;
namespace names = qov_core::checked_artifact::catalog_names;
namespace msg = qov_core::checked_artifact::messages;
namespace slots = qov_core::checked_artifact::protocol::slots;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::catalog::scratch::CatalogScratchNameV1;
using qov_core::checked_artifact::records::CatalogBootstrapRecordV1;
using qov_test::FaultyFileSystem;
using Slot = slots::InfrastructureSlotV1;
using Digest32 = provider::digests::Digest32;

std::string slot_name(Slot slot) { return std::string(slots::infrastructure_name(slot)); }

// Directory iteration has no defined order, so the names are sorted here and expected lists have
// to be sorted before they are compared.
std::vector<std::string> listing(const fsys::path& directory) {
    std::vector<std::string> out;
    for (const auto& entry : fsys::directory_iterator(directory)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

using DirectoryMutationTest = catalog_layout::ActiveRecordTest;

// Six preparation edges bring staging to its exact contents, one rename publishes it, and one more
// moves the active record in. After each stage the test also asks for an edge that is not due, to
// show that it is refused.
TEST_F(DirectoryMutationTest, StagingGrowsOneEntryPerEdgeIsPublishedWholeAndSealedByTheActiveRecord) {
    const auto A = slot_name(Slot::CatalogAnchorA), B = slot_name(Slot::CatalogAnchorB);
    const auto roaming = slot_name(Slot::RoamingAnchorHome), retired = slot_name(Slot::RetiredActions);
    const auto descriptor = slot_name(Slot::RetiredActionsDescriptor), format = slot_name(Slot::CatalogFormat);
    struct Step {
        std::vector<std::string> after;
        std::vector<std::string> changes;
    };
    // Step i gives the full contents of staging after edge i and the changing calls that edge
    // makes. The anchor is created under B in step 3 and ends under A in step 4, as three renames
    // (an odd number) leave it on the other side. Flushes are not listed in the changes; they are
    // checked through mutating_names().
    const std::vector<Step> steps = {
        {{}, {"create_directory_at"}},
        {{retired}, {"create_directory_at"}},
        {{roaming, retired}, {"create_file_at", "write_all"}},
        {{B, roaming, retired}, {"create_file_at", "write_all"}},
        // The round trip B -> A -> B -> A, then the descriptor.
        {{A, roaming, descriptor, retired},
         {"publish_source", "publish_source", "publish_source", "create_file_at", "write_all"}},
        {{format, A, roaming, descriptor, retired}, {"create_file_at", "write_all"}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The log starts again for every edge, so calls of an earlier edge cannot make up for one
        // missing here.
        fs_->restart_numbering();
        const auto done = run(dm::prepare_or_rewrite_staging);
        ASSERT_TRUE(done) << i << ": " << done.error().debug();
        auto expected = steps[i].after;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listing(staging()), expected) << i;
        EXPECT_EQ(fs_->change_names(), steps[i].changes) << i;
        // Every edge ends with a flush of the directory it changed.
        EXPECT_EQ(fs_->mutating_names().back(), "sync_directory_at") << i;
    }
    // The anchor was written under B, so finding its text under A shows that the renames carried
    // the content along. The descriptor and the format file are written by different edges but
    // must hold the same bytes.
    EXPECT_EQ(qov_test::read_file(staging() / A), std::string(provider::interior::catalog_anchor_text));
    EXPECT_EQ(qov_test::read_file(staging() / descriptor), qov_test::read_file(staging() / format));

    // A seventh preparation finds nothing left to add. It must report that publication is due, and
    // not succeed without doing anything, and it must change nothing.
    fs_->restart_numbering();
    EXPECT_EQ(run(dm::prepare_or_rewrite_staging).error(),
              CheckedFsError::ambiguous("catalog staging",
                                        "exact staging requires final publication rather than preparation"));
    EXPECT_EQ(fs_->change_names(), std::vector<std::string>{});
    // Retirement waits for catalog-final.
    EXPECT_EQ(run(dm::retire_active_record).error(),
              CheckedFsError::ambiguous("catalog active retirement", "final catalog is missing"));

    // The inode is taken before the rename, because the staging name is gone afterwards.
    const auto staging_inode = inode_of(staging());
    fs_->restart_numbering();
    ASSERT_TRUE(run(dm::publish_final_directory));
    EXPECT_EQ(fs_->change_names(), std::vector<std::string>{"publish_source"});
    EXPECT_FALSE(fsys::exists(staging()));
    EXPECT_EQ(inode_of(final_dir()), staging_inode) << "the very directory, renamed";
    EXPECT_EQ(run(dm::publish_final_directory).error(),
              CheckedFsError::ambiguous("catalog final publication",
                                        "final destination was present in the fresh aggregate"));

    // Inode and bytes are read while the active name still exists; after retirement they can only
    // be compared with the sealed file.
    const auto active = qov() / names::bootstrap_active;
    const auto active_inode = inode_of(active);
    const auto active_bytes = qov_test::read_file(active);
    fs_->restart_numbering();
    const auto retired_edge = run(dm::retire_active_record);
    ASSERT_TRUE(retired_edge) << retired_edge.error().debug();
    EXPECT_EQ(fs_->change_names(), std::vector<std::string>{"publish_source"});
    // The rename takes a name out of `.qov`, and flushing catalog-final alone would not make that
    // removal durable. The flush of the parent has to be the last one.
    EXPECT_EQ(fs_->flushed_directory_inodes().back(), inode_of(qov()));
    const auto sealed = final_dir() / slot_name(Slot::CatalogBootstrapRetired);
    EXPECT_EQ(inode_of(sealed), active_inode);
    EXPECT_EQ(qov_test::read_file(sealed), active_bytes);
    // Both the staging name and the active record's name must be gone from the private parent, not
    // just the new ones present.
    EXPECT_EQ(listing(qov()), (std::vector<std::string>{"catalog-final"}));
    // By now the active record is missing as well, but the refusal speaks of the final directory,
    // which already holds the retired record.
    EXPECT_EQ(run(dm::retire_active_record).error(),
              CheckedFsError::ambiguous("catalog active retirement", "final catalog is not exact pre-retirement state"));
}

// Partial files are finished by a rewrite of the same file; anything else is left alone.
TEST_F(DirectoryMutationTest, PartialStagingFilesAreRewrittenAndStrangersRefused) {
    // Two edges create staging and its subdirectory, so the next edge due is the one that writes
    // the roaming anchor.
    ASSERT_TRUE(run(dm::prepare_or_rewrite_staging));
    ASSERT_TRUE(run(dm::prepare_or_rewrite_staging));
    const auto roaming = staging() / slot_name(Slot::RoamingAnchorHome);
    const std::string text(provider::interior::roaming_anchor_text);

    // The first eight bytes of the right text stand for a write that was cut short. The edge must
    // then finish this file, where it would otherwise create it.
    catalog_layout::write(roaming, text.substr(0, 8));
    const auto inode = inode_of(roaming);
    fs_->restart_numbering();
    ASSERT_TRUE(run(dm::prepare_or_rewrite_staging));
    EXPECT_EQ(qov_test::read_file(roaming), text);
    EXPECT_EQ(inode_of(roaming), inode) << "truncated and rewritten, never replaced";
    // Compared with the usual create_file_at and write_all, the creation gives way to a
    // truncation; without it, old bytes could remain behind a shorter text.
    EXPECT_EQ(fs_->change_names(), (std::vector<std::string>{"set_len", "write_all"}));

    // Other content under the right name is not taken for an unfinished write: where the
    // eight-byte beginning was repaired, this is refused and its bytes are kept.
    catalog_layout::write(roaming, "QOV-ROAMING-ANCHOR-V2\n");
    fs_->restart_numbering();
    EXPECT_EQ(run(dm::prepare_or_rewrite_staging).error(),
              CheckedFsError::ambiguous("catalog staging", "staging contents are outside the active-owned prefix grammar"));
    EXPECT_EQ(fs_->mutating_calls(), 0u);
    EXPECT_EQ(qov_test::read_file(roaming), "QOV-ROAMING-ANCHOR-V2\n");
}

TEST_F(DirectoryMutationTest, AnAnchorFoundAtAMakesOnlyTheReturnTrip) {
    // After four edges the anchor lies at B and the round trip is the next thing due.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(dm::prepare_or_rewrite_staging)) << i;
    // As a crash after the first rename of the round trip leaves it.
    fsys::rename(staging() / slot_name(Slot::CatalogAnchorB), staging() / slot_name(Slot::CatalogAnchorA));
    const auto inode = inode_of(staging() / slot_name(Slot::CatalogAnchorA));
    fs_->restart_numbering();
    ASSERT_TRUE(run(dm::prepare_or_rewrite_staging));
    const auto log = fs_->mutating_log();
    std::vector<std::string> renames;
    for (const auto& call : log) {
        if (call.operation == "publish_source") renames.push_back(call.places);
    }
    // Starting from A, the trip is A to B and back to A: two renames, where a start from B takes
    // three. Either way the anchor ends at A.
    ASSERT_EQ(renames.size(), 2u);
    EXPECT_NE(renames[0].find(slot_name(Slot::CatalogAnchorB)), std::string::npos) << renames[0];
    // The same inode shows that the anchor was moved and not written anew under A.
    EXPECT_EQ(inode_of(staging() / slot_name(Slot::CatalogAnchorA)), inode);
    EXPECT_FALSE(fsys::exists(staging() / slot_name(Slot::CatalogAnchorB)));
}

TEST_F(DirectoryMutationTest, OccupiedDestinationsAreRefusedWithoutAWrite) {
    // All six edges are run so that staging is exact and the occupied destination is the only
    // thing left to refuse.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(run(dm::prepare_or_rewrite_staging)) << i;
    // Even an empty catalog-final stops the final publication.
    fsys::create_directory(final_dir());
    fs_->restart_numbering();
    EXPECT_EQ(run(dm::publish_final_directory).error(),
              CheckedFsError::ambiguous("catalog final publication",
                                        "final destination was present in the fresh aggregate"));
    EXPECT_EQ(fs_->mutating_calls(), 0u);
    // Once the empty directory is gone the same publication succeeds, so the refusal left staging
    // fit to publish.
    fsys::remove(final_dir());

    ASSERT_TRUE(run(dm::publish_final_directory));
    // A retired record already in catalog-final stops the retirement.
    catalog_layout::write(final_dir() / slot_name(Slot::CatalogBootstrapRetired), record_->encode_canonical());
    fs_->restart_numbering();
    EXPECT_EQ(run(dm::retire_active_record).error(),
              CheckedFsError::ambiguous("catalog active retirement", "final catalog is not exact pre-retirement state"));
    EXPECT_EQ(fs_->mutating_calls(), 0u);
    // The active record must survive the refusal, as the retirement would have moved it away.
    EXPECT_TRUE(fsys::exists(qov() / names::bootstrap_active));
}

TEST_F(DirectoryMutationTest, WriteSlotRefusesAModeTheRowsContradict) {
    ASSERT_TRUE(run(dm::prepare_or_rewrite_staging));
    auto dir = fs_->open_directory(staging()).value();
    // Empty rows say that the slot does not exist yet. Asking for a rewrite (false) contradicts
    // them, while asking for a create (true) agrees.
    const std::vector<provider::interior::RawCatalogInteriorRowV1> none;
    const auto bytes = catalog_layout::bytes_of("x");
    EXPECT_EQ(dm::write_slot(dir, none, Slot::RoamingAnchorHome, bytes, false).error(),
              CheckedFsError::ambiguous("catalog infrastructure write", "create/rewrite mode does not match the aggregate"));
    // A file that appeared after the observation is never overwritten by a create.
    catalog_layout::write(staging() / slot_name(Slot::RoamingAnchorHome), "other");
    // The rows passed are still empty although the file now exists, so the mode check has no
    // objection and the creation itself has to fail.
    const auto created = dm::write_slot(dir, none, Slot::RoamingAnchorHome, bytes, true);
    ASSERT_FALSE(created);
    // An Io error, unlike the ambiguous one above, shows that the refusal came from the file
    // system call and not from comparing the mode with the rows.
    EXPECT_NE(std::get_if<CheckedFsError::Io>(&created.error().value), nullptr) << created.error().debug();
    EXPECT_EQ(qov_test::read_file(staging() / slot_name(Slot::RoamingAnchorHome)), "other");
}

}  // namespace
