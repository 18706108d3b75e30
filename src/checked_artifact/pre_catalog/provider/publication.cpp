/*
 * Moves a prepared file or directory to its published name by a rename, but only after proving
 * that the source is still the expected object with the expected content and that the destination
 * can still take it. One opened source handle spans the whole sequence: identity, then content or
 * interior, then destination, then the rename of that same handle. The helpers take the caller's
 * expectations as variants, and each alternative selects its own proof. Any failed proof returns
 * before the rename is attempted. A mismatch becomes an ambiguous refusal that carries the
 * caller's `fact`, while errors from the underlying readings keep their own kind.
 */
#include "checked_artifact/pre_catalog/provider/publication.hpp"

#include <algorithm>

#include "checked_artifact/artifact/bounded_read.hpp"
#include "checked_artifact/artifact/publication.hpp"
#include "checked_artifact/pre_catalog/provider/interior.hpp"
#include "checked_artifact/pre_catalog/provider/retained.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::publication {

namespace {

using filesystem::FsDirectory;
using protocol::slots::ActionDigestV1;
using protocol::slots::InfrastructureSlotV1;

constexpr std::string_view source_identity_changed = "publication source identity changed";
constexpr std::string_view source_bytes_changed = "publication source bytes changed";
constexpr std::string_view source_interior_changed =
    "publication source interior changed inside the acquisition window";
// Shared by several refusals: an incomplete or different catalog, a slot or digest that is already
// taken, and a catalog that is not sealed. The text alone does not tell which of them occurred.
constexpr std::string_view destination_changed =
    "publication destination interior changed inside the acquisition window";
constexpr std::string_view active_bound_exceeded = "publication would exceed the frozen active-action bound";
constexpr std::string_view terminal_needs_action_row =
    "a terminal retirement destination is an action row, never an infrastructure slot";
constexpr std::string_view retired_root_not_free =
    "retired-action root is not a bounded free destination inside the window";

std::unexpected<CheckedFsError> refuse(std::string_view fact, std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous(fact, detail));
}

// The subsystem that owns the rename reports a ModelError; only its message names what failed.
std::unexpected<CheckedFsError> refuse(std::string_view fact, const ModelError& error) {
    return refuse(fact, std::string_view(error.message));
}

// The explicit reference return type matters: without it the lambda would return a copy, and this
// function would hand out a dangling reference. The result lives as long as `source`.
const Bytes& expected_identity(const PublicationSource& source) {
    return std::visit([](const auto& variant) -> const Bytes& { return variant.identity; }, source.value);
}

// Reads through the handle already opened for the rename rather than through the name, so the
// bytes belong to the object whose identity was proved. With 10 expected bytes at most 11 are
// read; a file that has grown to 500 yields 11 and fails the comparison, as does a shorter one.
CheckedResult<void> verify_file_bytes(const filesystem::FsFile& opened, const Bytes& expected, std::string_view fact) {
    // One byte past the expected length, so a file that grew shows it.
    const std::uint64_t limit = bounded_read::limit_for(expected.size());
    // The buffer is obtained before any reading, so a failed allocation comes back as an error
    // value.
    auto bytes = bounded_read::reserve(limit);
    if (!bytes) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan,
                                                           "publication source verification allocation failed"));
    }
    if (auto read = bounded_read::read_up_to(*opened.file_system(), opened, limit, *bytes); !read) {
        return std::unexpected(CheckedFsError::io("read publication source", read.error()));
    }
    if (*bytes != expected) return refuse(fact, source_bytes_changed);
    return {};
}

// Whether the interior of the reopened directory is the one the variant expects; the readings'
// own refusals are returned as they are.
CheckedResult<bool> interior_proved(const FsDirectory& directory, const PublicationSource& source) {
    using Source = PublicationSource;
    if (const auto* staging = std::get_if<Source::CatalogStaging>(&source.value)) {
        const auto seen = QOV_TRY(interior::observe(directory));
        return interior::staging_plan(staging->staging_identity, seen, staging->record).kind == 6;
    }
    // Requires the complete action interior for the reservation, whereas the reserved variant at
    // the end asks only for the reservation part of the same observation.
    if (const auto* exact = std::get_if<Source::ExactActionDirectory>(&source.value)) {
        return QOV_TRY(interior::observe_action_interior(directory, exact->reservation)).is_exact(exact->reservation);
    }
    if (const auto* component = std::get_if<Source::ManagedComponent>(&source.value)) {
        return QOV_TRY(interior::observe_managed_component_interior(directory, component->marker)).is_exact();
    }
    // `std::get` throws for any alternative not tested above. A regular file would be one, and the
    // caller sends it to the byte comparison instead.
    const auto& reserved = std::get<Source::ReservedActionDirectory>(source.value);
    return QOV_TRY(interior::observe_action_interior(directory, reserved.reservation))
        .is_reservation_exact(reserved.reservation);
}

// The opened handle cannot be listed, so the name is opened again as a directory; it must still
// be the object whose identity was proved.
CheckedResult<void> verify_directory(const FsDirectory& source_directory, std::string_view source_name,
                                     const PublicationSource& source, std::string_view fact) {
    const auto reopened = source_directory.file_system()->open_directory_at(source_directory, source_name);
    if (!reopened) return std::unexpected(CheckedFsError::io("reopen publication source directory", reopened.error()));
    const auto now = QOV_TRY(HostPlatform::dir_identity(*reopened));
    // Opening by name can reach a different object than the held handle if the name was switched
    // in between. The identity must therefore match before the interior is read as evidence.
    if (retained::encode_identity(now) != expected_identity(source)) return refuse(fact, source_identity_changed);
    if (!QOV_TRY(interior_proved(*reopened, source))) return refuse(fact, source_interior_changed);
    return {};
}

// A complete catalog-final for the record that already holds the retired bootstrap record equal
// to it.
bool sealed(const interior::RawCatalogInteriorObservationV1& catalog, const DurableObjectIdentityV1& identity,
            const records::CatalogBootstrapRecordV1& record) {
    using Fact = catalog::classifier::CatalogRecordFactV1;
    // Both halves are needed: a completed record without its retired counterpart is not sealed,
    // and neither is a retired record that fails to decode or differs from `record`.
    if (!interior::completed_record(identity, catalog, record)) return false;
    const Fact retired = interior::retired_record(catalog);
    const auto* decoded = std::get_if<Fact::Decoded>(&retired.value);
    return decoded && decoded->record == record;
}

bool holds_slot(const interior::RawCatalogInteriorObservationV1& seen, InfrastructureSlotV1 slot) {
    return std::any_of(seen.rows.begin(), seen.rows.end(), [&](const auto& row) { return row.slot == slot; });
}

// The binary search relies on `action_digests` being sorted ascending by `bytes`; in any other
// order a digest that is present could be missed.
bool holds_digest(const interior::RawCatalogInteriorObservationV1& seen, const ActionDigestV1& digest) {
    return std::binary_search(seen.action_digests.begin(), seen.action_digests.end(), digest,
                              [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
}

CheckedResult<void> verify_destination(const FsDirectory& directory, const PublicationDestination& destination,
                                       std::string_view fact) {
    using Destination = PublicationDestination;
    // Returns before the directory is observed, so this choice proves nothing about the
    // destination.
    if (std::holds_alternative<Destination::Unchecked>(destination.value)) return {};

    const auto seen = QOV_TRY(interior::observe(directory));
    if (const auto* catalog = std::get_if<Destination::PreRetirementCatalog>(&destination.value)) {
        // The record must be complete while the retired slot is still empty, since this
        // destination is the state just before that slot is filled.
        if (!interior::completed_record(catalog->catalog_identity, seen, catalog->record) ||
            holds_slot(seen, InfrastructureSlotV1::CatalogBootstrapRetired)) {
            return refuse(fact, destination_changed);
        }
        return {};
    }
    if (const auto* catalog = std::get_if<Destination::SealedCatalog>(&destination.value)) {
        if (const auto* digest = std::get_if<ActionDigestV1>(&catalog->target.value)) {
            // The count is taken before the new entry, so one below the maximum still passes and
            // the rename fills the last place. A full catalog reports the bound even when it also
            // holds this digest.
            if (seen.action_digests.size() >= interior::max_action_rows) return refuse(fact, active_bound_exceeded);
            if (holds_digest(seen, *digest)) return refuse(fact, destination_changed);
        } else if (holds_slot(seen, std::get<InfrastructureSlotV1>(catalog->target.value))) {
            return refuse(fact, destination_changed);
        }
        if (!sealed(seen, catalog->catalog_identity, catalog->record)) return refuse(fact, destination_changed);
        return {};
    }

    const auto& root = std::get<Destination::RetiredActionRoot>(destination.value);
    const auto* digest = std::get_if<ActionDigestV1>(&root.target.value);
    if (!digest) return refuse(fact, terminal_needs_action_row);
    // The root may hold action digests only: a single row of the other kind refuses it, as does a
    // duplicate digest or a full root.
    if (!seen.rows.empty() || holds_digest(seen, *digest) ||
        seen.action_digests.size() >= interior::max_retired_root_entries) {
        return refuse(fact, retired_root_not_free);
    }
    // The rename goes into the retired root, but its permission depends on a second directory, the
    // final catalog, which must itself be sealed.
    const auto catalog = QOV_TRY(interior::observe(root.catalog_final.get()));
    if (!sealed(catalog, root.catalog_identity, root.record)) return refuse(fact, destination_changed);
    return {};
}

}  // namespace

CheckedResult<void> publish_verified_no_replace(const FsDirectory& source_directory, std::string_view source_name,
                                                const FsDirectory& destination_directory,
                                                std::string_view destination_name, const PublicationSource& source,
                                                const PublicationDestination& destination, std::string_view fact) {
    // The acquisition window opens here and closes with the rename; the opened source is held
    // throughout and released on every return.
    auto opened = checked_artifact::platform::open_rename_source(source_directory, source_name, ErrorCode::IoError, fact);
    if (!opened) return refuse(fact, opened.error());

    // Taken from the open handle, for files and directories alike, so the comparison concerns the
    // very object that the rename will move.
    const auto identity = QOV_TRY(HostPlatform::file_identity(opened->file));
    if (retained::encode_identity(identity) != expected_identity(source)) return refuse(fact, source_identity_changed);

    if (const auto* file = std::get_if<PublicationSource::RegularFile>(&source.value)) {
        QOV_TRY(verify_file_bytes(opened->file, file->content, fact));
    } else {
        QOV_TRY(verify_directory(source_directory, source_name, source, fact));
    }
    // Checked last, after the possibly long reading of the source, so that little time passes
    // between seeing the destination and renaming into it.
    QOV_TRY(verify_destination(destination_directory, destination, fact));

    auto renamed = checked_artifact::platform::rename_open_source(*opened, destination_directory, destination_name, false,
                                                ErrorCode::IoError, fact);
    if (!renamed) return refuse(fact, renamed.error());
    return {};
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::publication
