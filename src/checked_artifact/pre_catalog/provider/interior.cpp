/*
 * Turns a catalog directory into bounded facts and judges those facts without touching the file
 * system again. A listing pass charges names to a budget, sorts out what each name stands for and
 * reads the fixed slots through open handles; the rows it returns are then compared with expected
 * bytes to tell which staging step comes next or whether the final catalog is complete. The
 * comparisons share one scale: 0 no row, 1 a beginning of the expected bytes, 2 exactly those
 * bytes, 3 something else. Action directories, managed components and catalog records are read
 * under the same limits. Broken bounds, I/O errors and ambiguous names come back as errors, while
 * an unexpected slot layout becomes an invalid plan or an empty result.
 */
#include "checked_artifact/pre_catalog/provider/interior.hpp"

#include <algorithm>
#include <new>

#include "checked_artifact/pre_catalog/provider/retained.hpp"
#include "checked_artifact/catalog_names.hpp"
#include "checked_artifact/protocol/bounded.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::interior {

namespace {

using filesystem::FsKind;
using protocol::slots::CatalogRootRowClassV1;
using Slot = InfrastructureSlotV1;

constexpr std::string_view fact_label = "catalog interior";
constexpr std::string_view root_entry_bound = "catalog interior exceeds the frozen root-entry bound";

// Exceeded bounds and failed allocations share this refusal, so a caller sees both as an
// unsupported capability and tells them apart by the detail text.
std::unexpected<CheckedFsError> bound_refusal(std::string_view detail) {
    return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan, detail));
}

// Reads at most bound + 1 bytes through `read` (given the offset reached so far): the bytes when
// there are at most `bound`, none otherwise.
template <class Read>
CheckedResult<BoundedBytes> read_limited(std::uint64_t bound, std::string_view allocation_text,
                                         std::string_view read_text, Read&& read) {
    Bytes bytes;
    try {
        // The extra byte tells a file of exactly `bound` bytes from a longer one without reading
        // the rest. With a bound of 4 the buffer holds 5: a 4-byte file stops at filled = 4 and is
        // returned, a 9-byte file fills all 5 and gives no bytes. `bound` must be below the
        // largest 64-bit value, or the sum wraps to 0.
        bytes.resize(bound + 1);
    } catch (const std::bad_alloc&) {
        return bound_refusal(allocation_text);
    }
    std::uint64_t filled = 0;
    // A read may return fewer bytes than asked for, so reading goes on until the buffer is full or
    // a read returns 0, which means the end of the file.
    while (filled < bytes.size()) {
        auto got = read(filled, std::span(bytes).subspan(filled));
        if (!got) return std::unexpected(CheckedFsError::io(read_text, got.error()));
        if (*got == 0) break;
        filled += *got;
    }
    if (filled > bound) return BoundedBytes{std::nullopt};
    // Cuts off the unread tail of the buffer, whose zero bytes would otherwise count as file
    // content in the later comparisons.
    bytes.resize(filled);
    return BoundedBytes{std::move(bytes)};
}

// Lists a directory, charging each name to a fresh budget and refusing once more than `bound`
// names were charged; calls `each` with every name.
template <class Each>
CheckedResult<void> list_bounded(const filesystem::FsDirectory& directory, std::size_t bound,
                                 std::string_view enumerate_text, std::string_view read_text,
                                 std::string_view bound_text, Each&& each) {
    catalog::enumeration::CatalogNameBudgetV1 budget;
    auto names = directory.file_system()->directory_names(directory);
    bool first = true;
    while (auto next = names.next()) {
        // An error before any name has arrived is reported as a failure to enumerate, a later one
        // as a failure to read on.
        if (!*next) return std::unexpected(CheckedFsError::io(first ? enumerate_text : read_text, next->error()));
        first = false;
        const std::string& name = **next;
        QOV_TRY(budget.charge(name.size(), name.size()));
        // The name is charged before the check and handed on after it, so with a bound of 2 the
        // third name is refused and never reaches `each`.
        if (budget.entries() > bound) return bound_refusal(bound_text);
        QOV_TRY(each(name));
    }
    return {};
}

// A named file of a directory read within a bound: 0 absent; else its bytes against the expected
// ones (a non-file or a longer file is 3).
CheckedResult<std::uint8_t> classify_named_file(const filesystem::FsDirectory& directory, std::string_view name,
                                                std::uint64_t bound, std::span<const std::uint8_t> expected,
                                                std::string_view observe_text, std::string_view open_text) {
    // The kind is looked up before the open, so a directory or symbolic link is classed 3 without
    // being opened. A failed lookup is an I/O error, also when the name has gone since it was
    // listed.
    const auto& fs = *directory.file_system();
    auto metadata = fs.metadata_at(directory, name);
    if (!metadata) return std::unexpected(CheckedFsError::io(observe_text, metadata.error()));
    if (metadata->kind != FsKind::File) return std::uint8_t{3};
    auto file = fs.open_file_at(directory, name);
    if (!file) return std::unexpected(CheckedFsError::io(open_text, file.error()));
    auto read = read_bounded_with(*file, bound);
    if (!read) return std::unexpected(std::move(read).error());
    if (!read->bytes) return std::uint8_t{3};
    return static_cast<std::uint8_t>(protocol::codec::classify_expected_prefix(*read->bytes, expected));
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A non-ASCII name classifies as the empty name, which is never one of the catalog's own.
CatalogRootRowClassV1 classify_text(std::string_view name) {
    // The cast matters where char is signed: the byte 0xC3 would be -61 there and pass the
    // comparison with 0x80.
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return CatalogRootRowClassV1::classify(ascii ? name : std::string_view());
}

// Appends a digest and turns a failed allocation into a refusal, so that running out of memory
// here leaves the listing as an ordinary error and not as an exception.
CheckedResult<void> add_digest(std::vector<ActionDigestV1>& digests, const ActionDigestV1& digest) {
    try {
        digests.push_back(digest);
    } catch (const std::bad_alloc&) {
        return bound_refusal("catalog interior row allocation failed");
    }
    return {};
}

// Sorts the digests; false when two are equal.
bool sort_distinct(std::vector<ActionDigestV1>& digests) {
    // Sorting puts equal digests side by side, so one pass over neighbours finds a duplicate. The
    // caller's vector stays sorted, and `observe` returns it in that order.
    std::sort(digests.begin(), digests.end(), [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
    return std::adjacent_find(digests.begin(), digests.end()) == digests.end();
}

// Returns the first row of the slot, or null. After `observe` a slot has at most one row, so the
// first is the sole one. The pointer refers into `rows` and ends with any change that moves its
// elements.
const RawCatalogInteriorRowV1* row_of(const std::vector<RawCatalogInteriorRowV1>& rows, Slot slot) {
    for (const auto& row : rows) {
        if (row.slot == slot) return &row;
    }
    return nullptr;
}

bool present(const std::vector<RawCatalogInteriorRowV1>& rows, std::initializer_list<Slot> slots) {
    return std::any_of(slots.begin(), slots.end(), [&](Slot slot) { return row_of(rows, slot) != nullptr; });
}

// Null means either no row or a row that is not a listed directory, such as a file under that
// name. `staging_plan` has to tell the two apart and so asks `row_of` first.
const RawCatalogInteriorFactV1::RetiredActions* retired_directory(const std::vector<RawCatalogInteriorRowV1>& rows) {
    const auto* row = row_of(rows, Slot::RetiredActions);
    return row ? std::get_if<RawCatalogInteriorFactV1::RetiredActions>(&row->fact.value) : nullptr;
}

struct Identified {
    DurableObjectIdentityV1 identity;
    Bytes encoded;
};

CheckedResult<Identified> file_fact(const filesystem::FsFile& file) {
    auto fact = QOV_TRY(HostPlatform::file_identity(file));
    // The encoding must be made before the next line moves the identity out of `fact`.
    auto encoded = retained::encode_identity(fact);
    return Identified{std::move(fact.identity), std::move(encoded)};
}

CheckedResult<Identified> directory_fact(const filesystem::FsDirectory& dir) {
    auto fact = QOV_TRY(HostPlatform::dir_identity(dir));
    auto encoded = retained::encode_identity(fact);
    return Identified{std::move(fact.identity), std::move(encoded)};
}

// Builds the row for one fixed name. Files and directories get an identity, while symbolic links
// and other kinds get none, and code that issues a record from a row has to check for that. A file
// over the bound still yields a row, but without bytes, which `file_prefix` later classes as 3.
CheckedResult<RawCatalogInteriorRowV1> read_slot(const filesystem::FsDirectory& directory, std::string_view name,
                                                 Slot slot) {
    const auto& fs = *directory.file_system();
    auto metadata = fs.metadata_at(directory, name);
    if (!metadata) return std::unexpected(CheckedFsError::io("observe catalog interior slot", metadata.error()));
    if (metadata->kind == FsKind::File) {
        auto file = fs.open_file_at(directory, name);
        if (!file) return std::unexpected(CheckedFsError::io("open catalog interior file", file.error()));
        // Identity and content are both taken from the open handle, so they describe the same file
        // even if the name is replaced in the meantime.
        auto identified = QOV_TRY(file_fact(*file));
        auto read = read_bounded_with(*file, catalog_file_bound);
        if (!read) return std::unexpected(std::move(read).error());
        return RawCatalogInteriorRowV1{
            slot, std::move(identified.identity),
            {RawCatalogInteriorFactV1::RegularFile{std::move(identified.encoded), std::move(read->bytes)}}};
    }
    if (metadata->kind == FsKind::Directory) {
        auto child = fs.open_directory_at(directory, name);
        if (!child) return std::unexpected(CheckedFsError::io("open catalog interior directory", child.error()));
        auto identified = QOV_TRY(directory_fact(*child));
        // This is the one slot whose directory is listed. A directory found in any other slot is
        // recorded as opaque, so the checks that expect a file there class it as 3.
        if (slot == Slot::RetiredActions) {
            const auto counts = QOV_TRY(read_retired_root(*child));
            return RawCatalogInteriorRowV1{slot, std::move(identified.identity),
                                           {RawCatalogInteriorFactV1::RetiredActions{
                                               std::move(identified.encoded), counts.retired_rows,
                                               counts.other_entries}}};
        }
        return RawCatalogInteriorRowV1{slot, std::move(identified.identity),
                                       {RawCatalogInteriorFactV1::Other{opaque_fact(*metadata)}}};
    }
    return RawCatalogInteriorRowV1{slot, std::nullopt, {RawCatalogInteriorFactV1::Other{opaque_fact(*metadata)}}};
}

// Issues the infrastructure record of a staging or final catalog from the observed identities.
std::optional<records::InfrastructureRecordV1> issue(const records::CatalogBootstrapRecordV1& expected,
                                                     const DurableObjectIdentityV1& catalog,
                                                     const DurableObjectIdentityV1& anchor,
                                                     const DurableObjectIdentityV1& roaming,
                                                     const RawCatalogInteriorRowV1& retired) {
    // A row for a link or another special kind has no identity, and the call below dereferences
    // it. Callers see this case and a refused record alike, as no record.
    if (!retired.identity) return std::nullopt;
    auto record = records::InfrastructureRecordV1::owner_issue_for_catalog(expected, catalog, anchor, roaming,
                                                                          *retired.identity);
    if (!record) return std::nullopt;
    return std::move(*record);
}

}  // namespace

// Packs an entry into 17 bytes: a tag, 3 for a symbolic link and 4 for any other kind, then the
// device in bytes 1 to 8 and the inode in bytes 9 to 16, most significant byte first. An inode of
// 0x0102 thus ends with out[15] = 1 and out[16] = 2 on every host, whatever its byte order.
OpaqueEntryFact opaque_fact(const filesystem::FsMetadata& metadata) {
    OpaqueEntryFact out{};
    out[0] = metadata.kind == FsKind::Symlink ? 3 : 4;
    for (int k = 0; k < 8; ++k) {
        out[1 + k] = static_cast<std::uint8_t>(metadata.identity.device >> (56 - 8 * k));
        out[9 + k] = static_cast<std::uint8_t>(metadata.identity.inode >> (56 - 8 * k));
    }
    return out;
}

// Maps a name to a fixed slot or to an action digest, and refuses a name that is neither, so a
// single unknown child fails the whole observation. Fixed names are tried first, under the
// matching mode of the directory.
CheckedResult<std::variant<InfrastructureSlotV1, ActionDigestV1>> exact_row(std::string_view name,
                                                                            CheckedPathComponentMode mode) {
    const bool fold = mode != CheckedPathComponentMode::Exact;
    for (std::size_t slot = 0; slot < max_infrastructure_rows; ++slot) {
        const std::string_view fixed = protocol::slots::infrastructure_names[slot];
        if (!QOV_TRY(catalog::enumeration::native_name_matches_ascii(name, fixed, fold))) continue;
        // With folding on, a differently spelled name can still match a fixed one. It would reach
        // the same entry, so it is refused as ambiguous instead of being taken for the slot or
        // passed on as an unknown child.
        if (name != fixed) {
            return std::unexpected(
                CheckedFsError::ambiguous(fact_label, "platform-equivalent infrastructure alias is noncanonical"));
        }
        // The index is the slot's value, so the name table must keep the order of the slot
        // enumeration.
        return static_cast<Slot>(slot);
    }
    const auto row_class = classify_text(name);
    if (const auto* action = std::get_if<CatalogRootRowClassV1::Action>(&row_class.value)) return action->digest;
    return std::unexpected(CheckedFsError::ambiguous(fact_label, "catalog directory contains an unowned child"));
}

// On success the rows are sorted by slot and the digests by bytes, with no duplicates in either;
// the lookups and plans below rely on this. Any error discards what was gathered so far.
CheckedResult<RawCatalogInteriorObservationV1> observe(const filesystem::FsDirectory& directory) {
    const auto mode = QOV_TRY(HostPlatform::parent_mode(directory));
    RawCatalogInteriorObservationV1 out;
    catalog::enumeration::CatalogNameBudgetV1 budget;
    auto names = directory.file_system()->directory_names(directory);
    bool first = true;
    while (auto next = names.next()) {
        if (!*next) {
            return std::unexpected(
                CheckedFsError::io(first ? "enumerate catalog interior" : "read catalog interior", next->error()));
        }
        first = false;
        const std::string& name = **next;
        QOV_TRY(budget.charge(name.size(), name.size()));
        // Checked before anything is stored, against slots and actions together. The action rows
        // have a limit of their own below.
        if (out.rows.size() + out.action_digests.size() >= max_catalog_entries) return bound_refusal(root_entry_bound);
        const auto row = QOV_TRY(exact_row(name, mode));
        if (const auto* digest = std::get_if<ActionDigestV1>(&row)) {
            if (out.action_digests.size() >= max_action_rows) return bound_refusal(root_entry_bound);
            // An action name is recorded by its digest alone. Whether it is a directory, and what
            // it holds, is left to `observe_action_directory`.
            QOV_TRY(add_digest(out.action_digests, *digest));
            out.census.add({CatalogRootRowClassV1::Action{*digest}});
            continue;
        }
        const Slot slot = std::get<Slot>(row);
        // Two names falling on one slot are found once the listing has ended, so this check is
        // what limits the rows, and the files read for them, until then.
        if (out.rows.size() >= max_infrastructure_rows) {
            return bound_refusal("catalog interior exceeds the ten-slot bound");
        }
        out.rows.push_back(QOV_TRY(read_slot(directory, name, slot)));
        out.census.add(protocol::slots::infrastructure_class(slot));
    }
    // Brings rows of the same slot next to each other for the duplicate check, which starts at 1
    // and so also passes over an empty list.
    std::stable_sort(out.rows.begin(), out.rows.end(), [](const auto& a, const auto& b) { return a.slot < b.slot; });
    for (std::size_t k = 1; k < out.rows.size(); ++k) {
        if (out.rows[k].slot == out.rows[k - 1].slot) {
            return std::unexpected(
                CheckedFsError::ambiguous(fact_label, "multiple native entries resolve to one infrastructure slot"));
        }
    }
    if (!sort_distinct(out.action_digests)) {
        return std::unexpected(
            CheckedFsError::ambiguous(fact_label, "multiple native entries resolve to one action row"));
    }
    out.budget_entries = budget.entries();
    out.budget_native_bytes = budget.native_bytes();
    return out;
}

// Counts names that carry an action digest apart from the others. Unlike `observe`, it does not
// refuse a foreign name: it counts it, and the functions that judge the catalog decide what that
// means. Two names with the same digest are still an error.
CheckedResult<RetiredRootCounts> read_retired_root(const filesystem::FsDirectory& directory) {
    RetiredRootCounts counts;
    std::vector<ActionDigestV1> digests;
    catalog::enumeration::CatalogNameBudgetV1 budget;
    auto names = directory.file_system()->directory_names(directory);
    bool first = true;
    while (auto next = names.next()) {
        if (!*next) {
            return std::unexpected(CheckedFsError::io(
                first ? "enumerate retired-action root" : "read retired-action root", next->error()));
        }
        first = false;
        const std::string& name = **next;
        QOV_TRY(budget.charge(name.size(), name.size()));
        if (budget.entries() > max_retired_root_entries) {
            return bound_refusal("retired-action root exceeds the frozen retired-action bound");
        }
        const auto row_class = classify_text(name);
        if (const auto* action = std::get_if<CatalogRootRowClassV1::Action>(&row_class.value)) {
            QOV_TRY(add_digest(digests, action->digest));
            ++counts.retired_rows;
        } else {
            ++counts.other_entries;
        }
    }
    if (!sort_distinct(digests)) {
        return std::unexpected(CheckedFsError::ambiguous("retired-action root",
                                                         "multiple native entries resolve to one retired action row"));
    }
    return counts;
}

// Reads at explicit offsets from the start of the file, so the content does not depend on where an
// earlier read through the handle stopped. No bytes in the result means the file is longer than
// `bound`.
CheckedResult<BoundedBytes> read_bounded_with(const filesystem::FsFile& file, std::uint64_t bound) {
    return read_limited(bound, "catalog interior read allocation failed", "read catalog interior file",
                        [&](std::uint64_t offset, std::span<std::uint8_t> into) {
                            return file.file_system()->read_at(file, offset, into);
                        });
}

// Judges the bytes already held in the row and opens nothing. A missing row gives 0; a row that is
// no regular file, or whose file went over the read bound, gives 3; otherwise the comparison with
// `expected` decides.
std::uint8_t file_prefix(const std::vector<RawCatalogInteriorRowV1>& rows, InfrastructureSlotV1 slot,
                         std::span<const std::uint8_t> expected) {
    const auto* row = row_of(rows, slot);
    if (!row) return 0;
    const auto* file = std::get_if<RawCatalogInteriorFactV1::RegularFile>(&row->fact.value);
    if (!file || !file->bytes) return 3;
    return static_cast<std::uint8_t>(protocol::codec::classify_expected_prefix(*file->bytes, expected));
}

std::optional<DurableObjectIdentityV1> exact_file_identity(const std::vector<RawCatalogInteriorRowV1>& rows,
                                                           InfrastructureSlotV1 slot,
                                                           std::span<const std::uint8_t> expected) {
    if (file_prefix(rows, slot, expected) != 2) return std::nullopt;
    // The row exists here, because `file_prefix` returns 0 and not 2 for a missing one.
    return row_of(rows, slot)->identity;
}

// Walks the items in their fixed order and stops at the first one missing or cut short: 0
// retired-actions directory, 1 roaming anchor, 2 catalog anchor, 3 descriptor absent, 4 descriptor
// partial, 5 format file, 6 all exact. Kind 7 is a layout that this order cannot produce. `create`
// is true when the item has no row yet and false when a beginning of it is there. From kind 3 to 6
// the plan also carries the record.
StagingPlanV1 staging_plan(const DurableObjectIdentityV1& staging_identity,
                           const RawCatalogInteriorObservationV1& staging,
                           const records::CatalogBootstrapRecordV1& expected) {
    const auto& rows = staging.rows;
    const StagingPlanV1 invalid{7, false, std::nullopt};
    const auto edge = [](std::uint8_t kind, bool create) { return StagingPlanV1{kind, create, std::nullopt}; };

    if (present(rows, {Slot::CatalogBootstrapRetired, Slot::ActionAdmissionActive, Slot::ActionAdmissionScratch,
                       Slot::ActionAdmissionStaging})) {
        return invalid;
    }
    // The directory comes first, so an item from a later step must not be there without it. No
    // rows at all give {0, true}, while a lone roaming anchor gives kind 7.
    if (!row_of(rows, Slot::RetiredActions)) {
        const bool later = present(rows, {Slot::CatalogFormat, Slot::CatalogAnchorA, Slot::CatalogAnchorB,
                                          Slot::RoamingAnchorHome, Slot::RetiredActionsDescriptor});
        return later ? invalid : edge(0, true);
    }
    const auto* retired = retired_directory(rows);
    // A staging catalog must not hold retired actions yet, whereas `completed_record` accepts
    // them.
    if (!retired || !retired->empty()) return invalid;

    const bool anchors_or_later = present(rows, {Slot::CatalogFormat, Slot::CatalogAnchorA, Slot::CatalogAnchorB,
                                                 Slot::RetiredActionsDescriptor});
    // With the anchor half written and nothing later present the plan is {1, false}; the same half
    // with a descriptor beside it is invalid, as the descriptor belongs to a later step.
    switch (file_prefix(rows, Slot::RoamingAnchorHome, text_bytes(roaming_anchor_text))) {
        case 0: return anchors_or_later ? invalid : edge(1, true);
        case 1: return anchors_or_later ? invalid : edge(1, false);
        case 2: break;
        default: return invalid;
    }

    const bool descriptor_or_format = present(rows, {Slot::RetiredActionsDescriptor, Slot::CatalogFormat});
    const auto anchor_text = text_bytes(catalog_anchor_text);
    const auto a = file_prefix(rows, Slot::CatalogAnchorA, anchor_text);
    const auto b = file_prefix(rows, Slot::CatalogAnchorB, anchor_text);
    Slot anchor_slot;
    // The anchor may stand under A or B but not both. Neither gives {2, true} and a partial B
    // gives {2, false}. An exact B alone goes on, though just without descriptor or format, so it
    // leads to kind 3 at most. An exact A alone may have both after it. A partial A is invalid.
    if (a == 0 && (b == 0 || b == 1)) {
        return descriptor_or_format ? invalid : edge(2, b == 0);
    } else if (a == 0 && b == 2) {
        if (descriptor_or_format) return invalid;
        anchor_slot = Slot::CatalogAnchorB;
    } else if (a == 2 && b == 0) {
        anchor_slot = Slot::CatalogAnchorA;
    } else {
        return invalid;
    }

    const auto* anchor = row_of(rows, anchor_slot);
    const auto* roaming = row_of(rows, Slot::RoamingAnchorHome);
    // Both identities are dereferenced below, and a row's identity is optional.
    if (!anchor->identity || !roaming->identity) return invalid;
    auto record = issue(expected, staging_identity, *anchor->identity, *roaming->identity,
                        *row_of(rows, Slot::RetiredActions));
    if (!record) return invalid;
    // The expected bytes come from a record issued for the identities observed now, so descriptor
    // and format are measured against this very directory and its files. They must be encoded
    // before the record is moved into the plan.
    const Bytes encoded = record->encode_canonical();

    const bool format_present = present(rows, {Slot::CatalogFormat});
    StagingPlanV1 plan{7, false, std::move(record)};
    switch (file_prefix(rows, Slot::RetiredActionsDescriptor, encoded)) {
        case 0:
            // The format file comes after a finished descriptor, so finding it beside a missing or
            // partial one is invalid.
            if (format_present) return invalid;
            plan.kind = 3;
            plan.create = true;
            return plan;
        case 1:
            if (format_present) return invalid;
            plan.kind = 4;
            return plan;
        case 2: break;
        default: return invalid;
    }
    // The format file must hold the same bytes as the descriptor. With an exact descriptor, half a
    // format file gives {5, false} and a whole one gives kind 6.
    switch (file_prefix(rows, Slot::CatalogFormat, encoded)) {
        case 0: plan.kind = 5; plan.create = true; return plan;
        case 1: plan.kind = 5; return plan;
        case 2: plan.kind = 6; return plan;
        default: return invalid;
    }
}

// The strict counterpart of `staging_plan` for the final catalog: each item must be exact, and a
// partial, missing or foreign one gives no record. The caller does not learn which check failed.
std::optional<records::InfrastructureRecordV1> completed_record(const DurableObjectIdentityV1& catalog_identity,
                                                                const RawCatalogInteriorObservationV1& catalog,
                                                                const records::CatalogBootstrapRecordV1& expected) {
    const auto& rows = catalog.rows;
    // The anchor has to stand under A by now; a row under B rules the catalog out even when A is
    // exact.
    if (row_of(rows, Slot::CatalogAnchorB)) return std::nullopt;
    const auto* retired = retired_directory(rows);
    if (!retired) return std::nullopt;
    // Retired rows up to the bound are fine in a catalog in use, but one entry without an action
    // digest is enough to reject it.
    if (!retired->empty() && (retired->other_entries != 0 || retired->retired_rows > max_retired_root_entries)) {
        return std::nullopt;
    }
    const auto roaming = exact_file_identity(rows, Slot::RoamingAnchorHome, text_bytes(roaming_anchor_text));
    const auto anchor = exact_file_identity(rows, Slot::CatalogAnchorA, text_bytes(catalog_anchor_text));
    if (!roaming || !anchor) return std::nullopt;
    auto record = issue(expected, catalog_identity, *anchor, *roaming, *row_of(rows, Slot::RetiredActions));
    if (!record) return std::nullopt;
    const Bytes encoded = record->encode_canonical();
    // Both files are compared with one freshly issued record, so a descriptor and a format file
    // that agree with each other but not with the observed identities still fail.
    if (file_prefix(rows, Slot::RetiredActionsDescriptor, encoded) != 2 ||
        file_prefix(rows, Slot::CatalogFormat, encoded) != 2) {
        return std::nullopt;
    }
    return record;
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::interior

namespace qov_core::checked_artifact::pre_catalog::provider::interior {

// Keeps three cases apart: no row is absent, a row that is no regular file or is over the read
// bound is unusable, and readable bytes go to the decoder, whose verdict is returned as it is.
catalog::classifier::CatalogRecordFactV1 retired_record(const RawCatalogInteriorObservationV1& catalog) {
    using Fact = catalog::classifier::CatalogRecordFactV1;
    const auto* row = row_of(catalog.rows, Slot::CatalogBootstrapRetired);
    if (!row) return {Fact::Absent{}};
    const auto* file = std::get_if<RawCatalogInteriorFactV1::RegularFile>(&row->fact.value);
    if (!file || !file->bytes) return {Fact::Unusable{}};
    return catalog::classifier::decode_record_fact(*file->bytes);
}

CheckedResult<ActionInteriorObservationV1> observe_action_interior(const filesystem::FsDirectory& directory,
                                                                   const records::ActionCapacityReservationV1& expected) {
    using protocol::slots::ActionSlotV1;
    using protocol::slots::FixedSlotV1;
    // The reservation's name depends on the action digest and is compared byte for byte, so a
    // reservation of another action, or a different spelling, counts as another entry.
    const std::string reservation_name =
        ActionSlotV1::fixed(FixedSlotV1::Reservation).name(ActionDigestV1{expected.action_digest});
    const Bytes encoded = expected.encode_canonical();
    // Absent is the starting value and stays unless the listing meets the reservation's name, so
    // an empty directory gives absent with 0 other entries.
    ActionInteriorObservationV1 out{ActionInteriorObservationV1::Absent{}, 0};
    QOV_TRY(list_bounded(directory, max_action_directory_entries, "enumerate action directory",
                         "read action directory", "action directory exceeds the frozen action-slot bound",
                         [&](const std::string& name) -> CheckedResult<void> {
                             if (name != reservation_name) {
                                 ++out.other_entries;
                                 return {};
                             }
                             switch (QOV_TRY(classify_named_file(directory, name, catalog_file_bound, encoded,
                                                                 "observe resident reservation",
                                                                 "open resident reservation"))) {
                                 // Equal bytes make decoding needless: the caller's own record is
                                 // handed back as the observed one.
                                 case 2: out.reservation = ActionInteriorObservationV1::Exact{expected}; break;
                                 case 1: out.reservation = ActionInteriorObservationV1::Prefix{}; break;
                                 default: out.reservation = ActionInteriorObservationV1::NotExact{}; break;
                             }
                             return {};
                         }));
    return out;
}

CheckedResult<records::ObservedActionDirectoryV1> observe_action_directory(
    const filesystem::FsDirectory& catalog_directory, std::string_view name,
    const records::ActionCapacityReservationV1& expected) {
    using Observed = records::ObservedActionDirectoryV1;
    const auto& fs = *catalog_directory.file_system();
    auto metadata = fs.metadata_at(catalog_directory, name);
    if (!metadata) {
        // A missing name is an ordinary answer at this first lookup alone. If the directory
        // vanishes before the open below, that is an I/O error.
        if (metadata.error().kind == filesystem::IoErrorKind::NotFound) return Observed{Observed::Absent{}};
        return std::unexpected(CheckedFsError::io("observe action directory", metadata.error()));
    }
    if (metadata->kind != FsKind::Directory) return Observed{Observed::NotDirectory{}};
    auto directory = fs.open_directory_at(catalog_directory, name);
    if (!directory) return std::unexpected(CheckedFsError::io("open action directory", directory.error()));
    // Identity and listing use the same open handle, so both belong to one directory even if the
    // name is pointed elsewhere in between.
    auto identity = QOV_TRY(HostPlatform::dir_identity(*directory));
    auto interior = observe_action_interior(*directory, expected);
    if (!interior) return std::unexpected(std::move(interior).error());
    return Observed{Observed::Present{std::move(identity.identity), *std::move(interior)}};
}

// Counts the entries beside the ownership marker and classes the marker against the expected
// encoding, with the marker's own size bound. If its name is not listed, `marker` keeps the value
// it was built with.
CheckedResult<ManagedComponentInterior> observe_managed_component_interior(const filesystem::FsDirectory& directory,
                                                                           const records::OwnershipMarkerV1& expected) {
    const Bytes encoded = expected.encode_canonical();
    ManagedComponentInterior out;
    QOV_TRY(list_bounded(directory, max_managed_component_entries, "enumerate managed component",
                         "read managed component", "managed component exceeds its frozen interior bound",
                         [&](const std::string& name) -> CheckedResult<void> {
                             if (name != records::ownership_marker_name) {
                                 ++out.other_entries;
                                 return {};
                             }
                             out.marker = QOV_TRY(classify_named_file(directory, name,
                                                                      records::OwnershipMarkerV1::bound, encoded,
                                                                      "observe ownership marker",
                                                                      "open ownership marker"));
                             return {};
                         }));
    return out;
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::interior

namespace qov_core::checked_artifact::pre_catalog::provider::catalog_namespace {

CheckedResult<filesystem::Bytes> relative_bytes(bool in_git_directory, std::string_view name) {
    const std::string_view parent = catalog_names::private_parent(in_git_directory);
    filesystem::Bytes out;
    try {
        // Reserves the whole length at once, for example 4 + 1 + 3 = 8 bytes for a 4-byte parent
        // and a 3-byte name. The inserts below then need no allocation, which is why the
        // reservation alone is guarded.
        out.reserve(parent.size() + 1 + name.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan,
                                                           "catalog role path allocation failed"));
    }
    out.insert(out.end(), parent.begin(), parent.end());
    out.push_back('/');
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

// Ignores the offset and relies on each `file.read` carrying on where the last one ended. The
// handle must therefore stand at the start of the record when it is passed in, unlike with
// `read_bounded_with`.
CheckedResult<interior::BoundedBytes> read_record_bytes(filesystem::FsFile& file) {
    return interior::read_limited(interior::catalog_file_bound, "catalog record observation allocation failed",
                                  "read catalog record",
                                  [&](std::uint64_t, std::span<std::uint8_t> into) { return file.read(into); });
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::catalog_namespace
