/*
 * Turns an observed catalog-final into open handles and proves, then and later, that those handles
 * are still what the name leads to. retain_completed_catalog checks the layout in the observed
 * rows, opens the directory, opens each slot through it and finishes with revalidate, the same
 * check that later steps repeat. Handles are tied to the observation by comparing encoded
 * identities, and files by their bytes as well. Nothing is repaired: a mismatch is returned as an
 * ambiguous error and a failed open as an I/O error.
 */
#include "checked_artifact/pre_catalog/provider/completed.hpp"

#include <algorithm>

#include "checked_artifact/pre_catalog/provider/directory_mutation.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::completed {

namespace {

using Slot = InfrastructureSlotV1;
using InteriorRows = std::vector<interior::RawCatalogInteriorRowV1>;
using interior::RawCatalogInteriorFactV1;

constexpr std::string_view fact_label = "completed catalog";

std::unexpected<CheckedFsError> refuse(std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous(fact_label, detail));
}

std::unexpected<CheckedFsError> io(std::string_view operation, filesystem::IoError error) {
    return std::unexpected(CheckedFsError::io(operation, std::move(error)));
}

// The pointer leads into the caller's rows, so it holds only while they live unchanged. Null means
// that the slot has no row.
const interior::RawCatalogInteriorRowV1* slot_row(const InteriorRows& rows, Slot slot) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.slot == slot; });
    return found == rows.end() ? nullptr : &*found;
}

// Null has two meanings, told apart by `present`: false when there is no final row, true when the
// row is something other than a directory. Only the first final row is looked at.
const roles::RawCatalogEntryFactV1::Directory* final_row(std::span<const roles::RawCatalogRoleRowV1> rows,
                                                         bool& present) {
    for (const auto& row : rows) {
        if (row.role != roles::CatalogRoleV1::Final) continue;
        present = true;
        return std::get_if<roles::RawCatalogEntryFactV1::Directory>(&row.entry.value);
    }
    present = false;
    return nullptr;
}

// The completed layout for the record, holding the record itself as its retired record.
bool exact_retired_layout(const durable_identity::DurableObjectIdentityV1& identity,
                          const interior::RawCatalogInteriorObservationV1& seen,
                          const records::CatalogBootstrapRecordV1& record) {
    // The layout is judged first; the retired record must then also decode and equal the expected
    // one in full.
    if (!interior::completed_record(identity, seen, record)) return false;
    const auto retired = interior::retired_record(seen);
    const auto* decoded = std::get_if<catalog::classifier::CatalogRecordFactV1::Decoded>(&retired.value);
    return decoded && decoded->record == record;
}

// Three of these texts match the ones retain_file uses itself, so the same failure reads the same
// whether the shared reader or retain_file finds it.
const mutation::VerificationTexts retained_texts{
    "retained catalog file is not the freshly observed named object", "retained catalog file bytes changed",
    "read retained catalog file", "retained catalog verification allocation failed", "retain completed catalog file"};

}  // namespace

// The named file is verified first and then opened again for keeping. As the name could lead to
// another object by the second open, the kept handle has to prove its bytes and its identity once
// more.
CheckedResult<RetainedCatalogFileV1> retain_file(const filesystem::FsDirectory& catalog_final, const InteriorRows& rows,
                                                 Slot slot) {
    const auto* row = slot_row(rows, slot);
    const auto* file = row ? std::get_if<RawCatalogInteriorFactV1::RegularFile>(&row->fact.value) : nullptr;
    // A row without bytes is refused like a missing one, since there would be nothing to compare
    // the opened file with.
    if (!file || !file->bytes) return refuse("required retained catalog file is missing or invalid");
    const std::string_view name = protocol::slots::infrastructure_name(slot);
    const mutation::ExpectedSource expected{file->encoded_identity, *file->bytes};
    QOV_TRY(directory_mutation::verify_named_file(catalog_final, name, expected, fact_label));
    auto opened = catalog_final.file_system()->open_file_at(catalog_final, name);
    if (!opened) return io("retain completed catalog file", opened.error());
    if (QOV_TRY(mutation::read_expected_length(*opened, file->bytes->size(), retained_texts)) != *file->bytes) {
        return refuse("retained catalog file bytes changed");
    }
    // The identity is taken from the open handle, so it is the kept object that gets compared with
    // the observation and not whatever the name leads to now.
    auto identity = QOV_TRY(HostPlatform::file_identity(*opened));
    if (retained::encode_identity(identity) != file->encoded_identity) {
        return refuse("retained catalog file is not the freshly observed named object");
    }
    return RetainedCatalogFileV1{slot, std::move(*opened), std::move(identity)};
}

// Proves only that the opened directory is the observed object. Its contents are left to the
// layout check, which runs on the observed rows before this call and on fresh rows in revalidate.
CheckedResult<RetainedCatalogDirectoryV1> retain_directory(const filesystem::FsDirectory& catalog_final,
                                                           const InteriorRows& rows) {
    const auto* row = slot_row(rows, Slot::RetiredActions);
    const auto* directory = row ? std::get_if<RawCatalogInteriorFactV1::RetiredActions>(&row->fact.value) : nullptr;
    if (!directory) return refuse("required retained catalog directory is missing or invalid");
    auto opened = catalog_final.file_system()->open_directory_at(
        catalog_final, protocol::slots::infrastructure_name(Slot::RetiredActions));
    if (!opened) return io("retain completed catalog directory", opened.error());
    auto identity = QOV_TRY(HostPlatform::dir_identity(*opened));
    if (retained::encode_identity(identity) != directory->encoded_identity) {
        return refuse("retained catalog directory identity changed");
    }
    return RetainedCatalogDirectoryV1{std::move(*opened), std::move(identity)};
}

// Meant for rows observed after the directory was retained: a new directory put under the same
// name has another encoded identity and is refused, even when it is just as empty.
CheckedResult<void> require_named_directory_identity(const InteriorRows& rows, const ObjectIdentityFact& fact) {
    const auto* row = slot_row(rows, Slot::RetiredActions);
    const auto* directory = row ? std::get_if<RawCatalogInteriorFactV1::RetiredActions>(&row->fact.value) : nullptr;
    if (!directory) return refuse("retained catalog directory is no longer present at its named slot");
    if (directory->encoded_identity != retained::encode_identity(fact)) {
        return refuse("retained catalog directory is no longer the named slot object");
    }
    return {};
}

CheckedResult<RetainedCompletedCatalogV1> retain_completed_catalog(const observation::Observed& observation,
                                                                   std::span<const roles::RawCatalogRoleRowV1> rows,
                                                                   const records::CatalogBootstrapRecordV1& expected) {
    if (!observation.root.private_parent) return refuse("retained private parent is missing");
    bool present = false;
    const auto* row = final_row(rows, present);
    if (!present) return refuse("final catalog is missing");
    // The one refusal written here that does not go through refuse, because it carries a label of
    // its own.
    if (!row) return std::unexpected(CheckedFsError::ambiguous("catalog directory", "reserved directory role has the wrong kind"));
    if (!exact_retired_layout(row->identity, row->interior, expected)) {
        return refuse("final catalog does not have the exact retired layout");
    }
    const auto& parent = observation.root.private_parent->directory;
    // The observed layout belongs to the observed directory, so the encoded identity from the row
    // goes along with the name to tie the opened directory to it.
    auto directory = QOV_TRY(
        directory_mutation::open_observed_directory(parent, catalog_names::catalog_final, row->encoded_identity, fact_label));
    auto identity = QOV_TRY(HostPlatform::dir_identity(directory));
    const auto& interior_rows = row->interior.rows;
    // Retained in slot order, with the retired-actions directory between slots 3 and 5.
    auto format = QOV_TRY(retain_file(directory, interior_rows, Slot::CatalogFormat));
    auto anchor = QOV_TRY(retain_file(directory, interior_rows, Slot::CatalogAnchorA));
    auto roaming = QOV_TRY(retain_file(directory, interior_rows, Slot::RoamingAnchorHome));
    auto retired_actions = QOV_TRY(retain_directory(directory, interior_rows));
    auto descriptor = QOV_TRY(retain_file(directory, interior_rows, Slot::RetiredActionsDescriptor));
    auto retired = QOV_TRY(retain_file(directory, interior_rows, Slot::CatalogBootstrapRetired));
    // The array must keep the order that files() promises, which skips slot 4 because that slot is
    // the directory. An earlier failure returns before this point, and the handles opened so far
    // go with their locals.
    RetainedCompletedCatalogV1 catalog(
        RetainedCatalogDirectoryV1{std::move(directory), std::move(identity)},
        {std::move(format), std::move(anchor), std::move(roaming), std::move(descriptor), std::move(retired)},
        std::move(retired_actions), expected);
    // The slots were opened one after another, so each was proved at a different moment. This last
    // pass looks at name, handles and layout together before the catalog is handed out.
    QOV_TRY(catalog.revalidate(observation));
    return catalog;
}

// Goes from the outside in: the name, then the kept handles, then a fresh listing that must show
// the same objects at their slots. Later checks rely on earlier ones, so the order matters.
CheckedResult<void> RetainedCompletedCatalogV1::revalidate(const observation::Observed& observation) const {
    if (!observation.root.private_parent) return refuse("retained private parent is missing");
    const auto& parent = observation.root.private_parent->directory;
    // Opened again by name because the kept handle stays with its directory even after a rename,
    // and so cannot show what the name leads to.
    auto reopened = parent.file_system()->open_directory_at(parent, catalog_names::catalog_final);
    if (!reopened) return io("reopen named completed catalog", reopened.error());
    const filesystem::Bytes catalog_fact = retained::encode_identity(catalog_.fact);
    if (retained::encode_identity(QOV_TRY(HostPlatform::dir_identity(*reopened))) != catalog_fact) {
        return refuse("retained final directory is no longer the named catalog");
    }
    for (const auto& file : files_) {
        if (retained::encode_identity(QOV_TRY(HostPlatform::file_identity(file.file))) !=
            retained::encode_identity(file.fact)) {
            return refuse("retained catalog file identity changed");
        }
    }
    if (retained::encode_identity(QOV_TRY(HostPlatform::dir_identity(retired_actions_.directory))) !=
        retained::encode_identity(retired_actions_.fact)) {
        return refuse("retained retired-action directory identity changed");
    }
    // Read through the reopened handle, which has just been proved to be the kept directory, so
    // the fresh rows describe the catalog that was retained.
    const auto fresh = QOV_TRY(interior::observe(*reopened));
    for (const auto& file : files_) {
        const auto* row = slot_row(fresh.rows, file.slot);
        if (!row) return refuse("retained catalog file is no longer present at its named slot");
        const auto* seen = std::get_if<RawCatalogInteriorFactV1::RegularFile>(&row->fact.value);
        // Identities alone are compared here. The record inside the retired file is checked again
        // at the end, by the layout check on the same fresh rows.
        if (!seen || seen->encoded_identity != retained::encode_identity(file.fact)) {
            return refuse("retained catalog file is no longer the named slot object");
        }
    }
    QOV_TRY(require_named_directory_identity(fresh.rows, retired_actions_.fact));
    // The kept identity can stand for the reopened directory because the two encoded identities
    // were found equal above.
    if (!exact_retired_layout(catalog_.fact.identity, fresh, record_)) {
        return refuse("fresh retained-catalog observation is not exact");
    }
    return {};
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::completed
