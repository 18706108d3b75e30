/*
 * Turns one chosen admission edge into file-system calls on catalog-final, and gathers the facts
 * the next choice rests on. observe derives both record rows, the retired count and the census
 * from a single interior observation, then reads the staging and action directories separately.
 * execute dispatches to one helper per edge and does not itself check that the edge fits the
 * current state, so the order is the caller's duty. The helpers pass results on only through the
 * directory: publish_active reads back what write_scratch left, and publish_action_directory moves
 * what create_staging and write_reservation built. Both record writes go through
 * write_durable_record.
 */
#include "checked_artifact/pre_catalog/provider/admission_mutation.hpp"

#include "checked_artifact/pre_catalog/provider/bounded_file.hpp"
#include "checked_artifact/pre_catalog/provider/interior.hpp"
#include "checked_artifact/pre_catalog/provider/mutation.hpp"
#include "checked_artifact/pre_catalog/provider/publication.hpp"
#include "checked_artifact/pre_catalog/provider/retained.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::admission_mutation {

namespace {

using filesystem::Bytes;
using filesystem::FsDirectory;
using protocol::slots::InfrastructureSlotV1;
using protocol::slots::infrastructure_name;

// These three rows sit directly under catalog-final. A constexpr view has to point into static
// storage, so the names can be passed around without any lifetime concern.
constexpr std::string_view active_name = infrastructure_name(InfrastructureSlotV1::ActionAdmissionActive);
constexpr std::string_view scratch_name = infrastructure_name(InfrastructureSlotV1::ActionAdmissionScratch);
constexpr std::string_view staging_name = infrastructure_name(InfrastructureSlotV1::ActionAdmissionStaging);

// The most retired action rows a retired-actions directory holds.
constexpr std::uint64_t max_retired_rows = 64;

// The returned unexpected converts to any CheckedResult<T>, which lets helpers with different
// result types share it.
std::unexpected<CheckedFsError> io(std::string_view operation, filesystem::IoError error) {
    return std::unexpected(CheckedFsError::io(operation, std::move(error)));
}

// The caller's label tells which change was being made durable. A failure here comes after that
// change, so the new entry may already be visible; nothing is rolled back and the next observation
// has to sort it out.
CheckedResult<void> flush(const FsDirectory& directory, std::string_view operation) {
    if (auto flushed = directory.file_system()->sync_directory_at(directory); !flushed) {
        return io(operation, flushed.error());
    }
    return {};
}

// Returns the first row with the slot, or null when there is none. The pointer goes into
// `catalog`, so it must not outlive that observation.
const interior::RawCatalogInteriorRowV1* row_of(const interior::RawCatalogInteriorObservationV1& catalog,
                                                InfrastructureSlotV1 slot) {
    for (const auto& row : catalog.rows) {
        if (row.slot == slot) return &row;
    }
    return nullptr;
}

// A damaged record is reported as Invalid rather than as an error, so observe still succeeds and
// its caller can decide what to do. Only a missing row counts as Absent.
AdmissionRecordRowV1 record_row(const interior::RawCatalogInteriorObservationV1& catalog, InfrastructureSlotV1 slot) {
    const auto* row = row_of(catalog, slot);
    if (!row) return {AdmissionRecordRowV1::Absent{}};
    const auto* file = std::get_if<interior::RawCatalogInteriorFactV1::RegularFile>(&row->fact.value);
    // The size is checked before decoding; a record of exactly `bound` bytes is still accepted. A
    // row that is no regular file, or whose bytes were not captured, ends here too.
    if (!file || !file->bytes || file->bytes->size() > ActionDirectoryAdmissionV1::bound) {
        return {AdmissionRecordRowV1::Invalid{}};
    }
    auto decoded = ActionDirectoryAdmissionV1::decode_record(*file->bytes);
    if (!decoded) return {AdmissionRecordRowV1::Invalid{}};
    return {AdmissionRecordRowV1::Present{std::move(*decoded)}};
}

// Unlike a bad record row, a bad retired root fails the whole observation. A missing row is an
// error as well, not a count of zero.
CheckedResult<std::uint64_t> retired_count(const interior::RawCatalogInteriorObservationV1& catalog) {
    const auto* row = row_of(catalog, InfrastructureSlotV1::RetiredActions);
    using RetiredActions = interior::RawCatalogInteriorFactV1::RetiredActions;
    const auto* root = row ? std::get_if<RetiredActions>(&row->fact.value) : nullptr;
    // A count of 64 passes and 65 is refused, as is a root with even one entry that is not a
    // retired row.
    if (!root || root->other_entries != 0 || root->retired_rows > max_retired_rows) {
        return std::unexpected(CheckedFsError::ambiguous(
            "action admission", "the catalog's retired-action root is not a bounded retired root"));
    }
    return root->retired_rows;
}

// Each edge opens staging anew, so write_reservation and publish_action_directory are tied
// together by the name alone, not by a shared handle.
CheckedResult<FsDirectory> open_staging(const FsDirectory& catalog_final) {
    auto staging = catalog_final.file_system()->open_directory_at(catalog_final, staging_name);
    if (!staging) return io("open admission staging", staging.error());
    return std::move(*staging);
}

CheckedResult<void> write_scratch(const FsDirectory& catalog_final, const ActionDirectoryAdmissionV1& record) {
    // The encoder cannot refuse a record that exists, so "admission record is not canonically
    // encodable" has no path to it.
    const Bytes bytes = record.encode_canonical();
    return write_durable_record(catalog_final, scratch_name, bytes, DurableRecordRole::AdmissionScratch);
}

// The removal goes by name and does not look at the content, so the caller must already have
// established that this record is superseded. It has to precede publish_active whenever an active
// row exists, since publication does not replace.
CheckedResult<void> retire_active(const FsDirectory& catalog_final) {
    if (auto removed = catalog_final.file_system()->remove_file_at(catalog_final, active_name); !removed) {
        return io("retire the superseded admission record", removed.error());
    }
    return flush(catalog_final, "flush admission record retirement");
}

CheckedResult<void> publish_active(const FsDirectory& catalog_final, const DurableObjectIdentityV1& catalog_identity,
                                   const records::CatalogBootstrapRecordV1& expected_catalog) {
    static constexpr bounded_file::BoundedFileTexts texts{
        .observe = "observe admission record",
        .open = "open admission record",
        .read = "read admission record",
        .allocation_failed = "admission record read allocation failed",
        .not_regular = "admission record is not a canonical regular file",
        .exceeds_bound = "admission record exceeds its frozen record bound",
    };
    // Identity and content are captured while the object still has its scratch name. The same pair
    // then serves as the expected source of the publication and as the proof of the active row.
    // The bytes are not decoded here; record_row does that during observation.
    const auto scratch = QOV_TRY(bounded_file::observe(catalog_final, scratch_name, ActionDirectoryAdmissionV1::bound,
                                                       "admission scratch", texts));

    using publication::PublicationDestination;
    using publication::PublicationSource;
    using publication::PublicationTarget;
    QOV_TRY(publication::publish_verified_no_replace(
        catalog_final, scratch_name, catalog_final, active_name,
        {PublicationSource::RegularFile{scratch.encoded_identity, scratch.content}},
        {PublicationDestination::SealedCatalog{catalog_identity, expected_catalog,
                                               PublicationTarget::infrastructure_slot(
                                                   InfrastructureSlotV1::ActionAdmissionActive)}},
        "publish admission record"));
    // Shows that the active name now leads to the very object observed as scratch, not merely to a
    // file that exists. A mismatch returns before the flush.
    QOV_TRY(mutation::verify_named_file(catalog_final, active_name, {scratch.encoded_identity, scratch.content},
                                        "published admission record"));
    return flush(catalog_final, "flush admission record publication");
}

CheckedResult<void> create_staging(const FsDirectory& catalog_final) {
    const auto& fs = *catalog_final.file_system();
    // If a later step of this edge fails, the directory stays in place; the caller then meets it
    // in its next observation.
    if (auto created = fs.create_directory_at(catalog_final, staging_name); !created) {
        return io("create admission staging no-replace", created.error());
    }
    {
        auto reopened = fs.open_directory_at(catalog_final, staging_name);
        if (!reopened) return io("reopen admission staging", reopened.error());
        // A staging directory without a persistent identity could never be proved at publication.
        QOV_TRY(HostPlatform::dir_identity(*reopened));
    }
    return flush(catalog_final, "flush admission staging creation");
}

// Staging must already exist, because open_staging does not create it.
CheckedResult<void> write_reservation(const FsDirectory& catalog_final, const ActionCapacityReservationV1& requested) {
    const FsDirectory staging = QOV_TRY(open_staging(catalog_final));
    // As for the admission record, "capacity record is not canonically encodable" cannot arise.
    const Bytes bytes = requested.encode_canonical();
    using protocol::slots::ActionSlotV1;
    // The row's name is derived from the action digest, so the reservation already carries its
    // final name inside staging and needs no rename when the directory is published.
    const std::string row =
        ActionSlotV1::fixed(protocol::slots::FixedSlotV1::Reservation).name({requested.action_digest});
    return write_durable_record(staging, row, bytes, DurableRecordRole::ResidentReservation);
}

// The order is: record the identity of staging, flush it, publish it under the digest-derived
// name, prove the identity again, flush the parent.
CheckedResult<void> publish_action_directory(const FsDirectory& catalog_final,
                                             const DurableObjectIdentityV1& catalog_identity,
                                             const records::CatalogBootstrapRecordV1& expected_catalog,
                                             const ActionCapacityReservationV1& requested) {
    const protocol::slots::ActionDigestV1 digest{requested.action_digest};
    const std::string destination = protocol::slots::RootEntryNameV1{digest}.name();
    // Declared outside the block because the identity must outlive the staging handle, which goes
    // out of scope before the publication.
    Bytes staged_identity;
    {
        const FsDirectory staging = QOV_TRY(open_staging(catalog_final));
        staged_identity = retained::encode_identity(QOV_TRY(HostPlatform::dir_identity(staging)));
        // Makes the entries of staging durable before the directory appears under its final name.
        // Otherwise a crash could leave a published action directory without its reservation. The
        // edge that wrote the reservation ran in a separate call, so its own flush cannot be
        // assumed here.
        QOV_TRY(flush(staging, "flush exact admission staging"));
    }

    using publication::PublicationDestination;
    using publication::PublicationSource;
    using publication::PublicationTarget;
    QOV_TRY(publication::publish_verified_no_replace(
        catalog_final, staging_name, catalog_final, destination,
        {PublicationSource::ExactActionDirectory{staged_identity, requested}},
        {PublicationDestination::SealedCatalog{catalog_identity, expected_catalog,
                                               PublicationTarget::action_row(digest)}},
        "publish admission action directory"));

    {
        auto published = catalog_final.file_system()->open_directory_at(catalog_final, destination);
        if (!published) return io("reopen published action directory", published.error());
        // The destination is opened by name, so only the identity ties it to the directory that
        // was staged.
        if (retained::encode_identity(QOV_TRY(HostPlatform::dir_identity(*published))) != staged_identity) {
            return std::unexpected(CheckedFsError::ambiguous(
                "published action directory", "opened directory identity does not match the published staging object"));
        }
    }
    // Source and destination names both live in catalog_final, so one flush covers the entry that
    // went and the one that came.
    return flush(catalog_final, "flush admission action publication");
}

}  // namespace

// The catalog's rows and the two action directories are read one after another, not as one
// snapshot, so the result is consistent only while nothing else changes catalog-final. Any failed
// read discards the whole observation.
CheckedResult<ActionAdmissionObservationV1> observe(const FsDirectory& catalog_final,
                                                    const ActionCapacityReservationV1& requested) {
    const auto catalog = QOV_TRY(interior::observe(catalog_final));
    ActionAdmissionObservationV1 out;
    out.active_record = record_row(catalog, InfrastructureSlotV1::ActionAdmissionActive);
    out.scratch_record = record_row(catalog, InfrastructureSlotV1::ActionAdmissionScratch);
    out.staging = QOV_TRY(interior::observe_action_directory(catalog_final, staging_name, requested));
    const protocol::slots::ActionDigestV1 digest{requested.action_digest};
    const std::string action_name = protocol::slots::RootEntryNameV1{digest}.name();
    out.action_directory = QOV_TRY(interior::observe_action_directory(catalog_final, action_name, requested));
    out.retired_count = QOV_TRY(retired_count(catalog));
    out.census = catalog.census;
    return out;
}

CheckedResult<void> execute(const FsDirectory& catalog_final, const DurableObjectIdentityV1& catalog_identity,
                            const records::CatalogBootstrapRecordV1& expected_catalog, AdmissionEdgeV1 edge,
                            const ActionDirectoryAdmissionV1& record, const ActionCapacityReservationV1& requested) {
    // There is no default case: a value outside the enumeration, such as 6 from a cast, falls
    // through to the ambiguous error below without touching the directory.
    switch (edge) {
        case AdmissionEdgeV1::WriteAdmissionScratch: return write_scratch(catalog_final, record);
        case AdmissionEdgeV1::RetireActiveAdmission: return retire_active(catalog_final);
        case AdmissionEdgeV1::PublishActiveAdmission:
            return publish_active(catalog_final, catalog_identity, expected_catalog);
        case AdmissionEdgeV1::CreateStaging: return create_staging(catalog_final);
        case AdmissionEdgeV1::WriteReservation: return write_reservation(catalog_final, requested);
        case AdmissionEdgeV1::PublishActionDirectory:
            return publish_action_directory(catalog_final, catalog_identity, expected_catalog, requested);
    }
    return std::unexpected(CheckedFsError::ambiguous("action admission", "unknown admission edge"));
}

// Repeating the call with the same arguments is harmless, since every run starts from an empty
// file and proves the result again.
CheckedResult<void> write_durable_record(const FsDirectory& directory, std::string_view name,
                                         std::span<const std::uint8_t> bytes, DurableRecordRole role) {
    const std::string_view fact =
        role == DurableRecordRole::ResidentReservation ? "resident reservation" : "admission scratch";
    const auto& fs = *directory.file_system();
    Bytes encoded;
    {
        auto file = directory.open_file(name, filesystem::FsOpenMode::OpenOrCreate);
        if (!file) return io("open admission record", file.error());
        // Without this, a shorter record would keep the tail of the old one: 200 new bytes over an
        // old 300 would leave 100 stale bytes at the end.
        if (auto truncated = fs.set_len(*file, 0); !truncated) {
            return io("truncate admission record", truncated.error());
        }
        if (auto written = fs.write_all(*file, bytes); !written) return io("write admission record", written.error());
        if (auto flushed = fs.sync_file(*file); !flushed) return io("flush admission record", flushed.error());
        // Taken from the open handle, so the check by name further down can tell this file from
        // another one with equal content.
        encoded = retained::encode_identity(QOV_TRY(HostPlatform::file_identity(*file)));
        QOV_TRY(mutation::verify_open_file(*file, {encoded, Bytes(bytes.begin(), bytes.end())}, fact));
    }
    // The check above covers the handle; this one covers the name. It fails if the name has come
    // to lead to a different object, even though the write itself succeeded.
    QOV_TRY(mutation::verify_named_file(directory, name, {encoded, Bytes(bytes.begin(), bytes.end())}, fact));
    // Syncing the file does not by itself make a newly created directory entry durable, so the
    // directory is flushed as well, last of all.
    return flush(directory, "flush admission record write");
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::admission_mutation
