/*
 * Spells the names of catalog root entries and action slots, and sorts names found in the catalog
 * root into classes. Classification runs from exact infrastructure names through reserved stems to
 * action directories, and a name that fits none of these is foreign. A name that looks like the
 * catalog's own but is misspelt is reported as malformed with a reason, not as foreign. The census
 * then counts the classes.
 */
#include "checked_artifact/protocol/slots.hpp"

#include <algorithm>
#include <limits>

#include "model/hex.hpp"

namespace qov_core::checked_artifact::protocol::slots {

namespace {

constexpr std::string_view action_prefix = "action-";
constexpr std::string_view version_suffix = "-v1";
constexpr std::size_t max_name_bytes = 255;
// Short enough that nothing the catalog names can be this short.
constexpr std::size_t short_name_bytes = 6;

// ActionSlotV1::text indexes this table with the numeric value of FixedSlotV1, so the order here
// must follow the enum; a swap would silently rename slots.
constexpr std::array<std::string_view, 13> fixed_texts = {
    "reservation",          "authority",          "source-payload",           "goal-payload",
    "authority-scratch",    "goal-scratch",       "record-scratch",           "barrier-intent-scratch",
    "bootstrap-intent-scratch", "retired-source-alias", "retired-goal-alias", "retired-authority-alias",
    "cleanup-worklist",
};

// Each prefix ends in a dash because the index digits are appended directly.
constexpr std::string_view indexed_prefix(IndexedSlotKindV1 kind) {
    switch (kind) {
    case IndexedSlotKindV1::BarrierIntentActive: return "barrier-intent-active-";
    case IndexedSlotKindV1::BarrierIntentRetired: return "barrier-intent-retired-";
    case IndexedSlotKindV1::RetiredRoamingAnchorAlias: return "retired-roaming-anchor-alias-";
    case IndexedSlotKindV1::BootstrapIntentActive: return "bootstrap-intent-active-";
    case IndexedSlotKindV1::BootstrapIntentRetired: return "bootstrap-intent-retired-";
    case IndexedSlotKindV1::RetiredBootstrapMarker: return "retired-bootstrap-marker-";
    }
    return {};
}

// The infrastructure names without their version suffix.
constexpr std::string_view stem(std::string_view name) { return name.substr(0, name.size() - version_suffix.size()); }

bool begins_with_stem(std::string_view name) {
    // Dropping the suffix lets a reserved name with a wrong or missing version still be recognised
    // as reserved.
    return std::ranges::any_of(infrastructure_names, [&](std::string_view known) { return name.starts_with(stem(known)); });
}

bool ascii(std::string_view name) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    return std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

CatalogRootRowClassV1 malformed(MalformedReasonV1 reason) { return {CatalogRootRowClassV1::Malformed{reason}}; }
CatalogRootRowClassV1 foreign() { return {CatalogRootRowClassV1::Foreign{}}; }

}  // namespace

std::string RootEntryNameV1::name() const {
    if (const auto* slot = std::get_if<InfrastructureSlotV1>(&value)) return std::string(infrastructure_name(*slot));
    // An action name is always 7 + 64 + 3 = 74 bytes, and classify reads this same form back.
    return std::string(action_prefix) + std::get<ActionDigestV1>(value).hex() + std::string(version_suffix);
}

std::string ActionSlotV1::text() const {
    if (const auto* slot = std::get_if<FixedSlotV1>(&value)) return std::string(fixed_texts[static_cast<std::size_t>(*slot)]);
    const auto& indexed = std::get<Indexed>(value);
    std::string index = std::to_string(indexed.index);
    // Index 7 becomes 07 and 12 stays 12, so names of one kind sort in index order up to 99.
    if (index.size() < 2) index.insert(0, "0");
    return std::string(indexed_prefix(indexed.kind)) + index;
}

std::string ActionSlotV1::name(const ActionDigestV1& action) const {
    return std::string(action_prefix) + action.hex() + "-" + text() + std::string(version_suffix);
}

CatalogRootRowClassV1 infrastructure_class(InfrastructureSlotV1 slot) {
    switch (slot) {
    case InfrastructureSlotV1::RetiredActions:
    case InfrastructureSlotV1::CatalogBootstrapRetired: return {CatalogRootRowClassV1::Retired{slot}};
    case InfrastructureSlotV1::ActionAdmissionScratch:
    case InfrastructureSlotV1::ActionAdmissionStaging: return {CatalogRootRowClassV1::AdmissionWork{slot}};
    // A slot added to the enum lands here as plain infrastructure unless it gets a case above.
    default: return {CatalogRootRowClassV1::Infrastructure{slot}};
    }
}

std::variant<ActionDigestV1, MalformedReasonV1> parse_action_digest(std::string_view digits) {
    // Length is judged first, so 63 digits with a bad character among them report DigestLength.
    if (digits.size() != 64) return MalformedReasonV1::DigestLength;
    auto bytes = hex::parse_lower<32>(digits);
    if (!bytes) return MalformedReasonV1::DigestCharacter;
    return ActionDigestV1{*bytes};
}

CatalogRootRowClassV1 CatalogRootRowClassV1::classify(std::span<const std::uint8_t> bytes) {
    return classify(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

CatalogRootRowClassV1 CatalogRootRowClassV1::classify(std::string_view name) {
    const bool action_like = name.starts_with(action_prefix);
    // Such a name cannot start with the seven-byte action prefix, so an ASCII one goes on to the
    // checks below and a non-ASCII one is foreign at once.
    if (name.size() <= short_name_bytes) {
        if (!ascii(name)) return foreign();
    } else if (action_like) {
        // The ASCII test precedes the length test here and below: a 300-byte name with a non-ASCII
        // byte reports NonAscii, not TooLong.
        if (!ascii(name)) return malformed(MalformedReasonV1::NonAscii);
        if (name.size() > max_name_bytes) return malformed(MalformedReasonV1::TooLong);
    } else {
        const bool reserved = begins_with_stem(name);
        if (!ascii(name)) return reserved ? malformed(MalformedReasonV1::NonAscii) : foreign();
        if (name.size() > max_name_bytes) return reserved ? malformed(MalformedReasonV1::TooLong) : foreign();
    }

    for (std::size_t slot = 0; slot < infrastructure_slot_count; ++slot) {
        // Exact names must be matched before stems, because a correct name also begins with its
        // own stem and would otherwise come out malformed.
        if (name == infrastructure_names[slot]) return infrastructure_class(static_cast<InfrastructureSlotV1>(slot));
    }
    // The admission stems begin with "action-" too, so they are judged as stems first.
    if (begins_with_stem(name)) {
        // The text "-v" counts anywhere in the name: a stem followed by -v2 reports VersionSuffix,
        // while a name without it reports NoVersion.
        return malformed(name.find("-v") != std::string_view::npos ? MalformedReasonV1::VersionSuffix
                                                                   : MalformedReasonV1::NoVersion);
    }
    if (action_like) {
        // The prefix and suffix can share a dash: "action-v1" has both but only 9 bytes, less than
        // the 10 needed. Without the size test, the digit length below would wrap around.
        if (name.size() < action_prefix.size() + version_suffix.size() || !name.ends_with(version_suffix)) {
            return malformed(MalformedReasonV1::VersionSuffix);
        }
        const auto digits = name.substr(action_prefix.size(), name.size() - action_prefix.size() - version_suffix.size());
        auto digest = parse_action_digest(digits);
        if (auto* reason = std::get_if<MalformedReasonV1>(&digest)) return malformed(*reason);
        return {Action{std::get<ActionDigestV1>(digest)}};
    }
    return foreign();
}

void CatalogRootRowCensusV1::add(const CatalogRootRowClassV1& row_class) {
    auto& counter = counters[row_class.number()];
    // A full counter stays at its maximum, so it never wraps to zero and makes a class look empty.
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace qov_core::checked_artifact::protocol::slots
