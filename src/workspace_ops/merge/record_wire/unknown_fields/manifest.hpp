#pragma once

// The keys of a merge record that this version does not know, each kept with the exact value it
// was read with and an address that outlives rewrites. A record is rewritten as a whole at every
// transition from a model that knows nothing of such keys; the manifest is what lets the rewrite
// put them back. List rows move, appear and disappear between rewrites, so a row is addressed by
// its identity (the scalars that name it), never by its position.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "yaml/value.hpp"

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields {

// One identifying scalar of a row. The alternatives order Null < Bool < Number < String; a number
// is kept as the text the record writer prints for it, so 1 and 1.0 are two values.
struct IdentityValue {
    struct Null {
        auto operator<=>(const Null&) const = default;
    };
    struct Number {
        std::string text;
        auto operator<=>(const Number&) const = default;
    };
    std::variant<Null, bool, Number, std::string> value;

    static IdentityValue null() { return {Null{}}; }
    static IdentityValue boolean(bool b) { return {b}; }
    static IdentityValue number(std::string text) { return {Number{std::move(text)}}; }
    static IdentityValue string(std::string text) { return {std::move(text)}; }

    auto operator<=>(const IdentityValue&) const = default;
};

using IdentityField = std::pair<std::string, IdentityValue>;

// The name of a list row (or of a single block standing in place of one): its kind, its
// identifying values in the kind's order, and for rows that may repeat, how many earlier rows of
// the same list have the same kind and values.
struct SemanticIdentity {
    std::string kind;
    std::vector<IdentityField> fields;
    std::uint64_t occurrence = 0;

    auto operator<=>(const SemanticIdentity&) const = default;
};

// One step from a mapping towards the container of an unknown key. Child < MapChild < Row.
struct ContainerSegment {
    struct Child {  // a fixed key of a block
        std::string key;
        auto operator<=>(const Child&) const = default;
    };
    struct MapChild {  // an entry of a keyed map: a participant id, a member id
        std::string key;
        auto operator<=>(const MapChild&) const = default;
    };
    struct Row {  // the row whose identity equals this one
        SemanticIdentity identity;
        auto operator<=>(const Row&) const = default;
    };
    std::variant<Child, MapChild, Row> step;

    auto operator<=>(const ContainerSegment&) const = default;
};

// From the record's root mapping to the mapping that holds a key; empty for the root.
using ContainerPath = std::vector<ContainerSegment>;

struct UnknownFieldLocator {
    ContainerPath container;
    std::string field;

    auto operator<=>(const UnknownFieldLocator&) const = default;
};

struct UnknownFieldManifestError {
    std::string detail;
    friend bool operator==(const UnknownFieldManifestError&, const UnknownFieldManifestError&) = default;
};

template <class T>
using ManifestResult = std::expected<T, UnknownFieldManifestError>;

inline std::unexpected<UnknownFieldManifestError> manifest_error(std::string detail) {
    return std::unexpected(UnknownFieldManifestError{std::move(detail)});
}

class UnknownFieldManifest {
  public:
    // Ordered by locator, whatever the order in which the keys were read.
    std::map<UnknownFieldLocator, yaml::Value> entries;

    // Puts back into a replacement record (changed in place) every key whose container still
    // exists there, and refuses any unknown key in the replacement that is not such a survivor
    // with the same value. Returns the replacement's manifest. On failure the replacement may
    // hold part of the keys and must not be written.
    ManifestResult<UnknownFieldManifest> apply_surviving(yaml::Value& replacement) const;

    // The manifest once the drift row `retired` of a participant is gone: that row's keys are
    // dropped and the later rows with the same identity move down one occurrence.
    ManifestResult<UnknownFieldManifest> after_participant_drift_retirement(std::string_view participant_id,
                                                                            const SemanticIdentity& retired) const;

    // Takes in the keys of a newly derived record: a key already held must keep its value; a new
    // one is admitted only on the lock member row of a member audit entry, which carries the
    // unknown keys of the accepted lock row it was derived from.
    ManifestResult<void> authorize_derived_accepted_lock_members(const UnknownFieldManifest& derived);

    bool empty() const { return entries.empty(); }

    // The same locators with values equal by content (key order inside a kept value means nothing).
    friend bool operator==(const UnknownFieldManifest& a, const UnknownFieldManifest& b);
};

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields
