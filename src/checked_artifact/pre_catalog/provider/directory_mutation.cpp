#include "checked_artifact/pre_catalog/provider/directory_mutation.hpp"

#include <algorithm>

#include "checked_artifact/pre_catalog/provider/publication.hpp"
#include "checked_artifact/catalog_names.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::directory_mutation {

namespace {

using Slot = InfrastructureSlotV1;
using roles::CatalogRoleV1;
using roles::RawCatalogEntryFactV1;
using InteriorRows = std::vector<interior::RawCatalogInteriorRowV1>;

constexpr std::string_view staging_fact = "catalog staging";
constexpr std::string_view final_fact = "catalog final publication";
constexpr std::string_view retire_fact = "catalog active retirement";
constexpr std::string_view write_fact = "catalog infrastructure write";
constexpr std::string_view anchor_fact = "catalog anchor";
constexpr std::string_view wrong_kind = "reserved directory role has the wrong kind";

std::unexpected<CheckedFsError> refuse(std::string_view fact, std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous(fact, detail));
}

std::unexpected<CheckedFsError> io(std::string_view operation, filesystem::IoError error) {
    return std::unexpected(CheckedFsError::io(operation, std::move(error)));
}

CheckedResult<void> flush(const filesystem::FsDirectory& directory, std::string_view operation) {
    if (auto flushed = directory.file_system()->sync_directory_at(directory); !flushed) {
        return io(operation, flushed.error());
    }
    return {};
}

const roles::RawCatalogRoleRowV1* role_row(std::span<const roles::RawCatalogRoleRowV1> rows, CatalogRoleV1 role) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.role == role; });
    return found == rows.end() ? nullptr : &*found;
}

const RawCatalogEntryFactV1::Directory* as_directory(const roles::RawCatalogRoleRowV1& row) {
    return std::get_if<RawCatalogEntryFactV1::Directory>(&row.entry.value);
}

const interior::RawCatalogInteriorRowV1* slot_row(const InteriorRows& rows, Slot slot) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.slot == slot; });
    return found == rows.end() ? nullptr : &*found;
}

// The (identity, bytes) pair of a slot row that is a regular file read within its bound.
std::optional<ExpectedSource> file_pair(const interior::RawCatalogInteriorRowV1& row) {
    const auto* file = std::get_if<interior::RawCatalogInteriorFactV1::RegularFile>(&row.fact.value);
    if (!file || !file->bytes) return std::nullopt;
    return ExpectedSource{file->encoded_identity, *file->bytes};
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

CheckedResult<void> publish_anchor(const filesystem::FsDirectory& staging, Slot from, Slot to,
                                   const ExpectedSource& anchor, std::string_view publish_fact,
                                   std::string_view verify_fact) {
    const publication::PublicationSource source{publication::PublicationSource::RegularFile{anchor.identity,
                                                                                            anchor.content}};
    QOV_TRY(publication::publish_verified_no_replace(staging, protocol::slots::infrastructure_name(from), staging,
                                                     protocol::slots::infrastructure_name(to), source,
                                                     {publication::PublicationDestination::Unchecked{}},
                                                     publish_fact));
    return directory_mutation::verify_named_file(staging, protocol::slots::infrastructure_name(to), anchor, verify_fact);
}

// Opens the staging directory and acts on its plan; the caller flushes and closes.
CheckedResult<void> advance_staging(const filesystem::FsDirectory& staging,
                                    const RawCatalogEntryFactV1::Directory& row,
                                    const records::CatalogBootstrapRecordV1& expected) {
    const auto plan = interior::staging_plan(row.identity, row.interior, expected);
    const auto& rows = row.interior.rows;
    const auto record_bytes = [&] { return plan.record ? plan.record->encode_canonical() : Bytes{}; };
    switch (plan.kind) {
        case 0: return create_empty_directory(staging);
        case 1:
            return write_slot(staging, rows, Slot::RoamingAnchorHome, text_bytes(interior::roaming_anchor_text),
                              plan.create);
        case 2:
            return write_slot(staging, rows, Slot::CatalogAnchorB, text_bytes(interior::catalog_anchor_text),
                              plan.create);
        case 3:
            QOV_TRY(exercise_catalog_anchor(staging, rows));
            return write_slot(staging, rows, Slot::RetiredActionsDescriptor, record_bytes(), true);
        case 4: return write_slot(staging, rows, Slot::RetiredActionsDescriptor, record_bytes(), plan.create);
        case 5: return write_slot(staging, rows, Slot::CatalogFormat, record_bytes(), plan.create);
        case 6: return refuse(staging_fact, "exact staging requires final publication rather than preparation");
        default: return refuse(staging_fact, "staging contents are outside the active-owned prefix grammar");
    }
}

}  // namespace

std::string_view private_name(catalog_names::CatalogPrivateNameV1 index) { return catalog_names::name(index); }

CheckedResult<void> verify_open_file(const filesystem::FsFile& file, const ExpectedSource& expected,
                                     std::string_view fact) {
    return mutation::verify_open_file(file, expected, fact, mutation::catalog_file_texts);
}

CheckedResult<void> verify_named_file(const filesystem::FsDirectory& directory, std::string_view name,
                                      const ExpectedSource& expected, std::string_view fact) {
    return mutation::verify_named_file(directory, name, expected, fact, mutation::catalog_file_texts);
}

CheckedResult<void> verify_directory_identity(const filesystem::FsDirectory& directory,
                                              std::span<const std::uint8_t> expected_identity, std::string_view fact) {
    const auto identity = QOV_TRY(HostPlatform::dir_identity(directory));
    const Bytes encoded = retained::encode_identity(identity);
    if (!std::ranges::equal(encoded, expected_identity)) {
        return refuse(fact, "opened directory identity does not match the fresh aggregate");
    }
    return {};
}

CheckedResult<filesystem::FsDirectory> open_observed_directory(const filesystem::FsDirectory& parent,
                                                               std::string_view name,
                                                               std::span<const std::uint8_t> expected_identity,
                                                               std::string_view fact) {
    auto directory = parent.file_system()->open_directory_at(parent, name);
    if (!directory) return io("open observed catalog directory", directory.error());
    QOV_TRY(verify_directory_identity(*directory, expected_identity, fact));
    return std::move(*directory);
}

CheckedResult<void> verify_named_directory(const filesystem::FsDirectory& parent, std::string_view name,
                                           std::span<const std::uint8_t> expected_identity, std::string_view fact) {
    auto directory = parent.file_system()->open_directory_at(parent, name);
    if (!directory) return io("reopen named catalog directory", directory.error());
    return verify_directory_identity(*directory, expected_identity, fact);
}

CheckedResult<void> write_slot(const filesystem::FsDirectory& staging, const InteriorRows& rows, Slot slot,
                               std::span<const std::uint8_t> bytes, bool create) {
    const auto* row = slot_row(rows, slot);
    if ((row != nullptr) == create) return refuse(write_fact, "create/rewrite mode does not match the aggregate");
    const auto& fs = *staging.file_system();
    const std::string_view name = protocol::slots::infrastructure_name(slot);
    std::optional<filesystem::FsFile> file;
    {
        auto opened = create ? fs.create_file_at(staging, name) : fs.open_file_for_write_at(staging, name);
        if (!opened) return io("open catalog infrastructure file", opened.error());
        file = std::move(*opened);
    }
    if (!create) {
        const auto observed = file_pair(*row);
        if (!observed) return refuse(write_fact, "rewrite source is not a bounded regular file");
        QOV_TRY(directory_mutation::verify_open_file(*file, *observed, write_fact));
        QOV_TRY(directory_mutation::verify_named_file(staging, name, *observed, write_fact));
        if (auto cut = fs.set_len(*file, 0); !cut) return io("truncate catalog infrastructure file", cut.error());
    }
    if (auto written = fs.write_all(*file, bytes); !written) {
        return io("write catalog infrastructure file", written.error());
    }
    if (auto flushed = fs.sync_file(*file); !flushed) return io("flush catalog infrastructure file", flushed.error());
    const auto identity = QOV_TRY(HostPlatform::file_identity(*file));
    const ExpectedSource written{retained::encode_identity(identity), Bytes(bytes.begin(), bytes.end())};
    QOV_TRY(directory_mutation::verify_open_file(*file, written, write_fact));
    file.reset();
    return directory_mutation::verify_named_file(staging, name, written, write_fact);
}

CheckedResult<void> create_empty_directory(const filesystem::FsDirectory& staging) {
    const auto& fs = *staging.file_system();
    const std::string_view name = protocol::slots::infrastructure_name(Slot::RetiredActions);
    if (auto created = fs.create_directory_at(staging, name); !created) {
        return io("create catalog infrastructure directory", created.error());
    }
    {
        auto reopened = fs.open_directory_at(staging, name);
        if (!reopened) return io("reopen catalog infrastructure directory", reopened.error());
        QOV_TRY(HostPlatform::dir_identity(*reopened));
    }
    return flush(staging, "flush catalog infrastructure directory");
}

CheckedResult<void> exercise_catalog_anchor(const filesystem::FsDirectory& staging, const InteriorRows& rows) {
    const auto* at_a = slot_row(rows, Slot::CatalogAnchorA);
    const auto* at_b = slot_row(rows, Slot::CatalogAnchorB);
    const auto* row = at_a ? at_a : at_b;
    if (!row) return refuse(anchor_fact, "anchor is missing");
    const auto anchor = file_pair(*row);
    if (!anchor) return refuse(anchor_fact, "anchor is not exact");
    if (at_b) {
        QOV_TRY(publish_anchor(staging, Slot::CatalogAnchorB, Slot::CatalogAnchorA, *anchor,
                               "publish catalog anchor A", "catalog anchor A"));
    }
    QOV_TRY(publish_anchor(staging, Slot::CatalogAnchorA, Slot::CatalogAnchorB, *anchor,
                           "exercise catalog anchor B", "catalog anchor B"));
    return publish_anchor(staging, Slot::CatalogAnchorB, Slot::CatalogAnchorA, *anchor, "return catalog anchor A",
                          "catalog anchor A");
}

CheckedResult<void> prepare_or_rewrite_staging(const observation::Observed& context,
                                               std::span<const roles::RawCatalogRoleRowV1> rows,
                                               const records::CatalogBootstrapRecordV1& expected) {
    if (!context.root.private_parent) return refuse(staging_fact, "retained private parent is missing");
    const auto& parent = context.root.private_parent->directory;
    const auto& fs = *parent.file_system();
    const auto* row = role_row(rows, CatalogRoleV1::Staging);
    if (!row) {
        if (auto created = fs.create_directory_at(parent, catalog_names::bootstrap_staging); !created) {
            return io("create catalog staging no-replace", created.error());
        }
        {
            auto reopened = fs.open_directory_at(parent, catalog_names::bootstrap_staging);
            if (!reopened) return io("reopen catalog staging", reopened.error());
            QOV_TRY(HostPlatform::dir_identity(*reopened));
        }
        return flush(parent, "flush catalog staging creation");
    }
    const auto* directory = as_directory(*row);
    if (!directory) return refuse("catalog directory", wrong_kind);
    auto staging =
        QOV_TRY(open_observed_directory(parent, catalog_names::bootstrap_staging, directory->encoded_identity, staging_fact));
    QOV_TRY(verify_named_directory(parent, catalog_names::bootstrap_staging, directory->encoded_identity, staging_fact));
    QOV_TRY(advance_staging(staging, *directory, expected));
    return flush(staging, "flush catalog staging edge");
}

CheckedResult<void> publish_final_directory(const observation::Observed& context,
                                            std::span<const roles::RawCatalogRoleRowV1> rows,
                                            const records::CatalogBootstrapRecordV1& expected) {
    if (!context.root.private_parent) return refuse(final_fact, "retained private parent is missing");
    const auto& parent = context.root.private_parent->directory;
    if (const auto* final_row = role_row(rows, CatalogRoleV1::Final)) {
        if (as_directory(*final_row)) return refuse(final_fact, "final destination was present in the fresh aggregate");
        return refuse("catalog directory", wrong_kind);
    }
    const auto* row = role_row(rows, CatalogRoleV1::Staging);
    if (!row) return refuse(final_fact, "exact staging source is missing");
    const auto* directory = as_directory(*row);
    if (!directory) return refuse("catalog directory", wrong_kind);
    if (interior::staging_plan(directory->identity, directory->interior, expected).kind != 6) {
        return refuse(final_fact, "staging source is not the exact completed pre-retirement layout");
    }
    {
        auto staging = QOV_TRY(
            open_observed_directory(parent, catalog_names::bootstrap_staging, directory->encoded_identity, final_fact));
        QOV_TRY(flush(staging, "flush exact catalog staging"));
        QOV_TRY(verify_named_directory(parent, catalog_names::bootstrap_staging, directory->encoded_identity, final_fact));
        const auto fresh = QOV_TRY(interior::observe(staging));
        if (interior::staging_plan(directory->identity, fresh, expected).kind != 6) {
            return refuse(final_fact, "staging contents changed before final publication");
        }
    }
    const publication::PublicationSource source{
        publication::PublicationSource::CatalogStaging{directory->encoded_identity, directory->identity, expected}};
    QOV_TRY(publication::publish_verified_no_replace(parent, catalog_names::bootstrap_staging, parent,
                                                     catalog_names::catalog_final, source,
                                                     {publication::PublicationDestination::Unchecked{}},
                                                     "publish final catalog"));
    {
        auto published = parent.file_system()->open_directory_at(parent, catalog_names::catalog_final);
        if (!published) return io("reopen published final catalog", published.error());
        QOV_TRY(verify_directory_identity(*published, directory->encoded_identity, "published final catalog"));
    }
    return flush(parent, "flush final catalog publication");
}

CheckedResult<void> retire_active_record(const observation::Observed& context,
                                         std::span<const roles::RawCatalogRoleRowV1> rows,
                                         const records::CatalogBootstrapRecordV1& expected) {
    if (!context.root.private_parent) return refuse(retire_fact, "retained private parent is missing");
    const auto& parent = context.root.private_parent->directory;
    const auto* final_row = role_row(rows, CatalogRoleV1::Final);
    if (!final_row) return refuse(retire_fact, "final catalog is missing");
    const auto* final_directory = as_directory(*final_row);
    if (!final_directory) return refuse("catalog directory", wrong_kind);
    const auto pre_retirement = [&](const interior::RawCatalogInteriorObservationV1& seen) {
        return interior::completed_record(final_directory->identity, seen, expected).has_value() &&
               !slot_row(seen.rows, Slot::CatalogBootstrapRetired);
    };
    if (!pre_retirement(final_directory->interior)) {
        return refuse(retire_fact, "final catalog is not exact pre-retirement state");
    }
    const auto* active_row = role_row(rows, CatalogRoleV1::Active);
    if (!active_row) return refuse(retire_fact, "active record is missing");
    const auto* active = std::get_if<RawCatalogEntryFactV1::RegularFile>(&active_row->entry.value);
    if (!active || !active->bytes) return refuse("catalog record", "reserved record role is not a bounded regular file");
    if (*active->bytes != expected.encode_canonical()) {
        return refuse(retire_fact, "active record bytes do not match the expected bootstrap");
    }
    const ExpectedSource active_pair{active->encoded_identity, *active->bytes};
    auto catalog = QOV_TRY(
        open_observed_directory(parent, catalog_names::catalog_final, final_directory->encoded_identity, retire_fact));
    if (!pre_retirement(QOV_TRY(interior::observe(catalog)))) {
        return refuse(retire_fact, "final catalog changed before active retirement");
    }
    const std::string_view retired_name = protocol::slots::infrastructure_name(Slot::CatalogBootstrapRetired);
    const publication::PublicationSource source{publication::PublicationSource::RegularFile{active_pair.identity,
                                                                                            active_pair.content}};
    const publication::PublicationDestination destination{
        publication::PublicationDestination::PreRetirementCatalog{final_directory->identity, expected}};
    QOV_TRY(publication::publish_verified_no_replace(parent, catalog_names::bootstrap_active, catalog, retired_name,
                                                     source, destination, "retire catalog bootstrap record"));
    QOV_TRY(directory_mutation::verify_named_file(catalog, retired_name, active_pair, "retired catalog bootstrap record"));
    QOV_TRY(flush(catalog, "flush retired catalog record"));
    return flush(parent, "flush active catalog retirement");
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::directory_mutation
