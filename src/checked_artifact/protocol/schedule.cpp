/*
 * Builds an action's schedule by laying its requested rows end to end over component and ordinal
 * numbers, then seals the result with two SHA-256 digests. The rows digest covers keys and
 * component counts in row order. The schedule digest covers the wire form, which holds the rows
 * digest, so the rows digest has to be settled first.
 */
#include "checked_artifact/protocol/schedule.hpp"

#include <algorithm>
#include <new>
#include <set>

#include "model/hex.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::protocol::schedule {

namespace {

using Error = ScheduleErrorV1;

std::unexpected<Error> fail(Error::Kind kind) { return std::unexpected(Error{kind}); }

// The count is recovered from the half-open component range. Both the rows digest and the wire
// form go through here, so they describe a row in the same way.
messages::CheckedManagedBootstrapInputV1 input_of(const ManagedBootstrapRowV1& row) {
    return {.key = messages::Bytes(row.key.begin(), row.key.end()),
            .component_count = static_cast<std::int64_t>(row.end_component - row.first_component)};
}

}  // namespace

std::string ActionDigestV1::hex() const { return hex::lower(bytes); }

std::expected<ActionScheduleV1, ScheduleErrorV1> ActionScheduleV1::try_new_inner(std::uint64_t capacity,
                                                                                 std::vector<ManagedBootstrapInputV1> inputs,
                                                                                 std::uint8_t cleanup_alias_bits,
                                                                                 std::optional<Digest32> rows_digest,
                                                                                 bool sort) {
    // The row limit is checked before any work is done per input, and it also keeps the row index
    // within its eight bits.
    if (capacity > max_capacity || inputs.size() > max_inputs) return fail(Error::Kind::Bounds);
    if (sort && inputs.size() >= 2) {
        std::ranges::stable_sort(inputs, {}, &ManagedBootstrapInputV1::key);
    }
    // A set finds equal keys even when they are not neighbours, which matters when the inputs were
    // left unsorted.
    std::set<Digest32> keys;
    for (const auto& input : inputs) {
        if (!keys.insert(input.key).second) return fail(Error::Kind::DuplicateKey);
    }
    std::uint64_t component_total = 0;
    for (const auto& input : inputs) {
        // The counts are still unchecked 64-bit values here. Without the overflow test, 2^64 - 1
        // and 2 would add up to 1 and slip under the component limit.
        if (__builtin_add_overflow(component_total, input.component_count, &component_total)) {
            return fail(Error::Kind::Overflow);
        }
    }
    if (component_total > max_components) return fail(Error::Kind::Bounds);

    ActionScheduleV1 schedule;
    try {
        schedule.rows.reserve(inputs.size());
    } catch (const std::bad_alloc&) {
        return fail(Error::Kind::Overflow);
    }
    std::uint64_t ordinal = 0;
    std::uint64_t component = 0;
    // Counts are at most 8 each here, so no sum below can overflow.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& input = inputs[i];
        // Counts of 2 and 1 give ordinals 0 to 5 and 5 to 8, and components 0 to 2 and 2 to 3,
        // each end excluded. A row of zero components still takes one ordinal.
        const std::uint64_t end = ordinal + 2 * input.component_count + 1;
        schedule.rows.push_back({
            .key = input.key,
            .first_ordinal = ordinal,
            .end_ordinal = end,
            .first_component = component,
            .end_component = component + input.component_count,
            .index = static_cast<std::uint8_t>(i),
        });
        ordinal = end;
        component += input.component_count;
    }
    // The total is twice the components plus the number of rows: eight rows of one component reach
    // 2 * 8 + 8 = 24, exactly the limit.
    if (ordinal > max_ordinals) return fail(Error::Kind::Bounds);

    schedule.capacity = capacity;
    schedule.component_total = component_total;
    schedule.ordinal_total = ordinal;
    schedule.rows_digest = rows_digest ? *rows_digest : digest_schedule_rows(schedule.rows);
    schedule.cleanup_alias_bits = cleanup_alias_bits;
    // This comes last because the material reads the capacity, rows, alias bits and rows digest
    // set above.
    schedule.digest = model::sha256(schedule.digest_material());
    return schedule;
}

std::expected<ActionScheduleV1, ScheduleErrorV1> ActionScheduleV1::try_from_managed_plan(
    std::uint64_t capacity, std::vector<ManagedBootstrapInputV1> inputs, const Digest32& rows_digest,
    std::uint8_t cleanup_alias_bits) {
    // Sorting is off because the rows digest depends on row order; reordering could part the rows
    // from the digest handed in.
    return try_new_inner(capacity, std::move(inputs), cleanup_alias_bits, rows_digest, false);
}

messages::CheckedActionScheduleV1 ActionScheduleV1::to_message_with_digest(std::span<const std::uint8_t> digest_bytes) const {
    messages::CheckedActionScheduleV1 out;
    out.capacity = static_cast<std::int64_t>(capacity);
    out.inputs.reserve(rows.size());
    for (const auto& row : rows) out.inputs.push_back(input_of(row));
    for (std::uint8_t alias = 0; alias < 3; ++alias) {
        // Bits 0b101 list aliases 0 and 2, in rising order, so equal bits give equal bytes to
        // hash.
        if (cleanup_alias_bits & (1u << alias)) out.cleanup_aliases.push_back(static_cast<messages::CheckedCleanupAlias>(alias));
    }
    out.digest = messages::Bytes(digest_bytes.begin(), digest_bytes.end());
    out.rows_digest = messages::Bytes(rows_digest.begin(), rows_digest.end());
    return out;
}

messages::Bytes ActionScheduleV1::digest_material() const {
    // The digest field is left empty because a digest cannot cover itself; a stored schedule's
    // digest can be recomputed from the same material.
    return messages::encode_canonical(to_message_with_digest({}));
}

Digest32 digest_schedule_rows(std::span<const ManagedBootstrapRowV1> rows) {
    cbor::Array array;
    array.reserve(rows.size());
    // Ordinals are not hashed, since they follow from the counts and the row order.
    for (const auto& row : rows) array.push_back(input_of(row).to_cbor());
    return model::sha256(cbor::encode(cbor::Cbor(std::move(array))));
}

}  // namespace qov_core::checked_artifact::protocol::schedule
