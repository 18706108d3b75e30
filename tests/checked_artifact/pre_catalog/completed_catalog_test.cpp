// The aggregate facts an observation of the private parent condenses into, and the retention of a
// completed catalog with its revalidation against later changes.

#include <gtest/gtest.h>

#include <filesystem>

#include "catalog_layout.hpp"
#include "checked_artifact/pre_catalog/provider/aggregate.hpp"
#include "checked_artifact/pre_catalog/provider/completed.hpp"

namespace {

namespace fsys = std::filesystem;
namespace provider = qov_core::checked_artifact::pre_catalog::provider;
namespace names = qov_core::checked_artifact::catalog_names;
namespace msg = qov_core::checked_artifact::messages;
namespace slots = qov_core::checked_artifact::protocol::slots;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::catalog::classifier::CatalogAttemptBindingV1;
using qov_core::checked_artifact::catalog::classifier::CatalogRecordFactV1;
using Slot = slots::InfrastructureSlotV1;
using Fact = CatalogRecordFactV1;

// Each helper takes a new observation per call, so a test can change the disk between two calls
// and the second one sees it. A test that needs a stale observation has to keep one itself and
// call the provider directly.
class CompletedCatalogTest : public catalog_layout::ActiveRecordTest {
protected:
    // The attempt that the rows are measured against, restated from the record; the root kind and
    // the profile are fixed here and not read from it.
    CatalogAttemptBindingV1 binding() const {
        return {record_->private_parent_path, record_->private_parent_identity, record_->target_digest,
                record_->recovery_digest, msg::CheckedCatalogRootKind::WorkspaceRoot,
                msg::CheckedFilesystemProfile::LinuxExt4};
    }
    qov_core::checked_artifact::catalog::classifier::CatalogAggregateFactsV1 facts() const {
        const auto observed = observe();
        return provider::aggregate::outer_aggregate_facts(binding(), observed.roles.rows);
    }
    qov_core::checked_artifact::capability::CheckedResult<provider::completed::RetainedCompletedCatalogV1> retain()
        const {
        const auto observed = observe();
        return provider::completed::retain_completed_catalog(observed, observed.roles.rows, *record_);
    }
    static std::string slot_path(Slot slot) { return std::string(slots::infrastructure_name(slot)); }
    // Errors are compared whole, so the detail text is part of what these tests pin down:
    // rewording a message in the provider fails them.
    CheckedFsError refusal(std::string_view detail) const { return CheckedFsError::ambiguous("completed catalog", detail); }
};

// Staging reads 0 before the first edge, 1 after each of the first five and 2 after the sixth.
// Publication moves that 2 over to the final state and staging falls back to 0. Retirement then
// changes only the record facts.
TEST_F(CompletedCatalogTest, AggregateStatesFollowTheCatalogThroughItsEdges) {
    namespace dm = provider::directory_mutation;
    // One expected value serves for both the active and the retired fact, because retirement must
    // carry the record over unchanged.
    const Fact active{Fact::Decoded{*record_}};
    struct Row {
        std::uint8_t staging, final;
        bool active, retired;
    };
    // The caller's line is passed in, since a failure inside the lambda would otherwise not tell
    // which state was being checked.
    auto expect = [&](const Row& row, int line) {
        const auto seen = facts();
        EXPECT_EQ(seen.staging_state, row.staging) << line;
        EXPECT_EQ(seen.final_state, row.final) << line;
        EXPECT_EQ(seen.active_fact, row.active ? active : Fact{Fact::Absent{}}) << line;
        EXPECT_EQ(seen.retired_fact, row.retired ? active : Fact{Fact::Absent{}}) << line;
        EXPECT_TRUE(seen.scratch_facts.empty()) << line;
    };
    expect({0, 0, true, false}, __LINE__);
    for (int step = 0; step < 5; ++step) {
        ASSERT_TRUE(run(dm::prepare_or_rewrite_staging));
        expect({1, 0, true, false}, __LINE__);
    }
    ASSERT_TRUE(run(dm::prepare_or_rewrite_staging));
    expect({2, 0, true, false}, __LINE__);
    ASSERT_TRUE(run(dm::publish_final_directory));
    expect({0, 2, true, false}, __LINE__);
    ASSERT_TRUE(run(dm::retire_active_record));
    // The final state stays 2 although the directory has gained the record: 2 covers the layout on
    // both sides of retirement, and only the two record facts tell them apart.
    expect({0, 2, false, true}, __LINE__);

    // The observation itself refuses disagreeing records, so the rows are altered here.
    const auto observed = observe();
    // The rows are copied on each call, so every alteration starts from the retired catalog, none
    // adds to the one before, and the disk is left alone.
    const auto with = [&](auto&& change) {
        auto rows = observed.roles.rows;
        change(rows);
        return provider::aggregate::outer_aggregate_facts(binding(), rows);
    };
    // A scratch of another attempt leaves no agreed record: the final directory becomes unusable.
    const qov_core::checked_artifact::catalog::scratch::CatalogScratchNameV1 other{record_->target_digest,
                                                                                 catalog_layout::filled(1),
                                                                                 catalog_layout::filled(2)};
    auto seen = with([&](auto& rows) {
        rows.push_back({provider::roles::CatalogRoleV1::Scratch, other, {},
                        {provider::roles::RawCatalogEntryFactV1::RegularFile{{}, catalog_layout::bytes_of("x")}}});
    });
    ASSERT_EQ(seen.scratch_facts.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Fact::Scratch>(seen.scratch_facts[0].value));
    EXPECT_EQ(seen.final_state, 3);
    // A scratch of this very attempt agrees.
    seen = with([&](auto& rows) {
        // The row differs from the previous one only in its name; the content is the same "x". The
        // digests and the token in the name therefore decide between 3 and 2.
        const qov_core::checked_artifact::catalog::scratch::CatalogScratchNameV1 same{
            record_->target_digest, record_->recovery_digest, record_->ownership_token};
        rows.push_back({provider::roles::CatalogRoleV1::Scratch, same, {},
                        {provider::roles::RawCatalogEntryFactV1::RegularFile{{}, catalog_layout::bytes_of("x")}}});
    });
    EXPECT_EQ(seen.final_state, 2);

    // An active record that does not decode is unusable, and so is everything it disagrees with.
    seen = with([&](auto& rows) {
        // Retirement left no active row, so this is the only one. The sound retired record in the
        // final directory does not outweigh it, and the final state drops from 2 to 3.
        rows.push_back({provider::roles::CatalogRoleV1::Active, std::nullopt, {},
                        {provider::roles::RawCatalogEntryFactV1::RegularFile{{}, catalog_layout::bytes_of("junk")}}});
    });
    EXPECT_EQ(seen.active_fact, Fact{Fact::Unusable{}});
    EXPECT_EQ(seen.final_state, 3);
    // A record of another binding (another target digest) is no agreement either.
    auto foreign = binding();
    // Here the rows stay as observed and the binding changes: the very rows that read 2 under the
    // true binding read 3 under this one.
    foreign.target_digest = catalog_layout::filled(9);
    EXPECT_EQ(provider::aggregate::outer_aggregate_facts(foreign, observed.roles.rows).final_state, 3);
}

TEST_F(CompletedCatalogTest, ARetainedCatalogIsRevalidatedAgainstItsObjectsNotJustItsBytes) {
    // With false the catalog is built but its record is not yet retired, so retention must refuse
    // until the edge below has run.
    build_catalog(false);
    EXPECT_EQ(retain().error(), refusal("final catalog does not have the exact retired layout"));
    ASSERT_TRUE(run(provider::directory_mutation::retire_active_record));

    // The setup's own writes are dropped from the count, so the zero below speaks for the
    // retention alone.
    fs_->restart_numbering();
    auto retained = retain();
    ASSERT_TRUE(retained) << retained.error().debug();
    EXPECT_EQ(fs_->mutating_calls(), 0u) << "retention writes nothing";
    EXPECT_EQ(retained->record(), *record_);
    // This observation is separate from the one the retention was made from; an unchanged catalog
    // has to pass against either.
    const auto observed = observe();
    ASSERT_TRUE(retained->revalidate(observed));

    // The same bytes under the same name, but another file (the format file: the anchors' identities
    // are bound into the records, so replacing them would break the layout itself).
    const auto roaming = final_dir() / slot_path(Slot::CatalogFormat);
    const auto bytes = qov_test::read_file(roaming);
    // Removing the file first makes the write create a new one. Writing over it could keep the
    // same file, and there would be no change of object to detect.
    fsys::remove(roaming);
    catalog_layout::write(roaming, bytes);
    // The observation passed in predates the swap, so its rows still describe the old file; the
    // refusal has to come from looking at the named file again.
    EXPECT_EQ(retained->revalidate(observed).error(), refusal("retained catalog file is no longer the named slot object"));
    // The new file is valid in itself: a fresh retention accepts it, and only the earlier
    // retention has gone stale.
    EXPECT_EQ(retain().value().revalidate(observe()), (qov_core::checked_artifact::capability::CheckedResult<void>{}));

    // catalog-final replaced by a copy of itself.
    auto again = retain();
    ASSERT_TRUE(again);
    // The original is moved aside and not deleted, so it still exists while the copy is made and
    // the copy cannot be given its identity.
    fsys::rename(final_dir(), qov() / "moved");
    fsys::copy(qov() / "moved", final_dir(), fsys::copy_options::recursive);
    EXPECT_EQ(again->revalidate(observe()).error(), refusal("retained final directory is no longer the named catalog"));
}

TEST_F(CompletedCatalogTest, RetentionReadsOneBytePastTheObservedLength) {
    build_catalog(true);
    // The observation must be kept from before the append. The fixture's retain() would observe
    // again and see the longer file, with nothing left to contradict.
    const auto observed = observe();
    // A byte appended between the observation and the retention.
    std::ofstream(final_dir() / slot_path(Slot::CatalogFormat), std::ios::app) << 'x';
    // Reading only the observed length would return the original bytes and hide the appended 'x';
    // the one extra byte read brings the mismatch to light.
    EXPECT_EQ(provider::completed::retain_completed_catalog(observed, observed.roles.rows, *record_).error(),
              CheckedFsError::ambiguous("completed catalog", "opened file bytes do not match the fresh aggregate"));
    fsys::remove_all(final_dir());
    EXPECT_EQ(retain().error(), refusal("final catalog is missing"));
}

}  // namespace
