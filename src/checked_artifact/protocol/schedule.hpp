#pragma once

// The identity and the capacity schedule of a checked action. The action digest names the
// action's directory in the catalog; the schedule says how many managed components the action
// may create, in which rows and in which ordinal ranges. A row of n components reserves 2n + 1
// ordinals, and an action never holds more than 8 components or 24 ordinals, so every ordinal
// fits the two-digit slot names of the catalog.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checked_artifact/protocol/bounded.hpp"
#include "checked_artifact/messages/catalog.hpp"

namespace qov_core::checked_artifact::protocol::schedule {

using Digest32 = std::array<std::uint8_t, 32>;
using bounded::checked_array;

inline constexpr std::uint64_t max_capacity = 64;
inline constexpr std::uint64_t max_inputs = 8;
inline constexpr std::uint64_t max_components = 8;
inline constexpr std::uint64_t max_ordinals = 24;

struct ActionDigestV1 {
    Digest32 bytes{};

    // 64 lower-case hexadecimal digits.
    std::string hex() const;

    friend bool operator==(const ActionDigestV1&, const ActionDigestV1&) = default;
};

// One requested row: its key and the number of components it creates.
struct ManagedBootstrapInputV1 {
    Digest32 key{};
    std::uint64_t component_count = 0;
    friend bool operator==(const ManagedBootstrapInputV1&, const ManagedBootstrapInputV1&) = default;
};

// One built row. Ordinal and component ranges are half-open.
struct ManagedBootstrapRowV1 {
    Digest32 key{};
    std::uint64_t first_ordinal = 0;
    std::uint64_t end_ordinal = 0;
    std::uint64_t first_component = 0;
    std::uint64_t end_component = 0;
    std::uint8_t index = 0;
    friend bool operator==(const ManagedBootstrapRowV1&, const ManagedBootstrapRowV1&) = default;
};

struct ScheduleErrorV1 {
    enum class Kind : std::uint8_t { Bounds = 0, DuplicateKey = 2, Overflow = 3 };
    Kind kind = Kind::Bounds;
    friend bool operator==(const ScheduleErrorV1&, const ScheduleErrorV1&) = default;
};

struct ActionScheduleV1 {
    std::vector<ManagedBootstrapRowV1> rows;
    std::uint64_t capacity = 0;
    std::uint64_t component_total = 0;
    std::uint64_t ordinal_total = 0;
    Digest32 rows_digest{};
    Digest32 digest{};
    std::uint8_t cleanup_alias_bits = 0;  // bits 0..2: cleanup aliases 0..2

    // The rows in input order (after sorting by key when asked), with the given rows digest or
    // one computed from the rows.
    static std::expected<ActionScheduleV1, ScheduleErrorV1> try_new_inner(std::uint64_t capacity,
                                                                           std::vector<ManagedBootstrapInputV1> inputs,
                                                                           std::uint8_t cleanup_alias_bits,
                                                                           std::optional<Digest32> rows_digest, bool sort);

    // A managed-parent plan's inputs in the plan's order, carrying the plan's rows digest as is.
    static std::expected<ActionScheduleV1, ScheduleErrorV1> try_from_managed_plan(
        std::uint64_t capacity, std::vector<ManagedBootstrapInputV1> inputs, const Digest32& rows_digest,
        std::uint8_t cleanup_alias_bits);

    // The wire form with the given bytes under key 4.
    messages::CheckedActionScheduleV1 to_message_with_digest(std::span<const std::uint8_t> digest) const;
    // What the schedule digest covers: the wire form with key 4 empty.
    messages::Bytes digest_material() const;

    friend bool operator==(const ActionScheduleV1&, const ActionScheduleV1&) = default;
};

// SHA-256 of the canonical array of the rows' {1: key, 2: component count} maps.
Digest32 digest_schedule_rows(std::span<const ManagedBootstrapRowV1> rows);

}  // namespace qov_core::checked_artifact::protocol::schedule
