#pragma once

// Every name the checked catalog writes into `catalog-final` and into an action directory, and
// the class of every name it finds there. Names are produced only here, so that each name the
// catalog forms classifies back to the row it was formed for; anything else found in the
// catalog is either a near miss of one of its own names (malformed: somebody or something damaged
// the catalog) or a name it never uses (foreign). All names are plain ASCII.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "checked_artifact/protocol/schedule.hpp"

namespace qov_core::checked_artifact::protocol::slots {

using schedule::ActionDigestV1;

// The ten fixed entries of `catalog-final`; the number is also the slot index the catalog
// interior observation uses.
enum class InfrastructureSlotV1 : std::uint8_t {
    CatalogFormat = 0,
    CatalogAnchorA = 1,
    CatalogAnchorB = 2,
    RoamingAnchorHome = 3,
    RetiredActions = 4,
    RetiredActionsDescriptor = 5,
    CatalogBootstrapRetired = 6,
    ActionAdmissionActive = 7,
    ActionAdmissionScratch = 8,
    ActionAdmissionStaging = 9,
};

inline constexpr std::size_t infrastructure_slot_count = 10;

inline constexpr std::array<std::string_view, infrastructure_slot_count> infrastructure_names = {
    "catalog-format-v1",          "catalog-anchor-a-v1",          "catalog-anchor-b-v1",
    "roaming-anchor-home-v1",     "retired-actions-v1",           "retired-actions-descriptor-v1",
    "catalog-bootstrap-retired-v1", "action-admission-active-v1", "action-admission-scratch-v1",
    "action-admission-staging-v1",
};

constexpr std::string_view infrastructure_name(InfrastructureSlotV1 slot) {
    return infrastructure_names[static_cast<std::size_t>(slot)];
}

// An entry of `catalog-final`: one of the fixed entries, or the directory of an admitted action.
struct RootEntryNameV1 {
    std::variant<InfrastructureSlotV1, ActionDigestV1> value;

    // "action-" + 64 lower-case hexadecimal digits + "-v1" for an action.
    std::string name() const;

    friend bool operator==(const RootEntryNameV1&, const RootEntryNameV1&) = default;
};

// The rows of one action directory that are named by role alone.
enum class FixedSlotV1 : std::uint8_t {
    Reservation = 0,
    Authority = 1,
    SourcePayload = 2,
    GoalPayload = 3,
    AuthorityScratch = 4,
    GoalScratch = 5,
    RecordScratch = 6,
    BarrierIntentScratch = 7,
    BootstrapIntentScratch = 8,
    RetiredSourceAlias = 9,
    RetiredGoalAlias = 10,
    RetiredAuthorityAlias = 11,
    CleanupWorklist = 12,
};

// The rows of one action directory that come in numbered series.
enum class IndexedSlotKindV1 : std::uint8_t {
    BarrierIntentActive = 1,
    BarrierIntentRetired = 2,
    RetiredRoamingAnchorAlias = 3,
    BootstrapIntentActive = 4,
    BootstrapIntentRetired = 5,
    RetiredBootstrapMarker = 6,
};

struct ActionSlotV1 {
    struct Indexed {
        IndexedSlotKindV1 kind{};
        std::uint8_t index = 0;
        friend bool operator==(const Indexed&, const Indexed&) = default;
    };
    std::variant<FixedSlotV1, Indexed> value;

    static ActionSlotV1 fixed(FixedSlotV1 slot) { return {slot}; }
    static ActionSlotV1 indexed(IndexedSlotKindV1 kind, std::uint8_t index) { return {Indexed{kind, index}}; }

    // The slot's own text: a fixed slot's name, or an indexed kind's prefix followed by the index
    // in decimal with at least two digits ("bootstrap-intent-active-03").
    std::string text() const;
    // The row of this slot in the directory of `action`: "action-" + hex + "-" + text + "-v1".
    std::string name(const ActionDigestV1& action) const;

    friend bool operator==(const ActionSlotV1&, const ActionSlotV1&) = default;
};

// Why a name that resembles one of the catalog's own is not one of them.
enum class MalformedReasonV1 : std::uint8_t {
    NonAscii = 0,
    TooLong = 1,          // above 255 bytes
    VersionSuffix = 2,    // a wrong or missing version suffix, or an action name too short to hold one
    DigestLength = 3,     // the digest of an action name is not 64 characters
    DigestCharacter = 4,  // the digest holds a character outside 0-9 and a-f
    NoVersion = 10,       // an infrastructure stem without any "-v"
};

struct CatalogRootRowClassV1 {
    struct Infrastructure {
        InfrastructureSlotV1 slot{};
        friend bool operator==(const Infrastructure&, const Infrastructure&) = default;
    };
    struct AdmissionWork {
        InfrastructureSlotV1 slot{};
        friend bool operator==(const AdmissionWork&, const AdmissionWork&) = default;
    };
    struct Retired {
        InfrastructureSlotV1 slot{};
        friend bool operator==(const Retired&, const Retired&) = default;
    };
    struct Action {
        ActionDigestV1 digest;
        friend bool operator==(const Action&, const Action&) = default;
    };
    struct Malformed {
        MalformedReasonV1 reason{};
        friend bool operator==(const Malformed&, const Malformed&) = default;
    };
    struct Foreign {
        friend bool operator==(const Foreign&, const Foreign&) = default;
    };
    // In class-number order: the variant index is the class number.
    std::variant<Infrastructure, AdmissionWork, Retired, Action, Malformed, Foreign> value;

    std::uint8_t number() const { return static_cast<std::uint8_t>(value.index()); }

    // The class of a name exactly as found: names compare case-sensitively, since a folding
    // directory is the interior observation's concern.
    static CatalogRootRowClassV1 classify(std::span<const std::uint8_t> name);
    static CatalogRootRowClassV1 classify(std::string_view name);

    friend bool operator==(const CatalogRootRowClassV1&, const CatalogRootRowClassV1&) = default;
};

// The class of an infrastructure slot's exact name.
CatalogRootRowClassV1 infrastructure_class(InfrastructureSlotV1 slot);

// The digest part of an action name: exactly 64 lower-case hexadecimal digits, or the reason it
// is not (DigestLength or DigestCharacter).
std::variant<ActionDigestV1, MalformedReasonV1> parse_action_digest(std::string_view digits);

// Names per class of one directory; each counter stops at its maximum rather than wrapping.
struct CatalogRootRowCensusV1 {
    std::array<std::uint64_t, 6> counters{};

    void add(const CatalogRootRowClassV1& row_class);

    friend bool operator==(const CatalogRootRowCensusV1&, const CatalogRootRowCensusV1&) = default;
};

}  // namespace qov_core::checked_artifact::protocol::slots
