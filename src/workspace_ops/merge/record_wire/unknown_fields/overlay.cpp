/*
 * Carries fields that the record model does not know across a rewrite of a YAML record. A manifest
 * maps locators, each a container path plus a field name, to values. resolve_container walks such
 * a path through a value tree, and apply_surviving uses it first to choose the entries whose
 * container still exists and then to write them back. The last two methods work on locators
 * without touching a tree: one after a drift row is retired, the other when a derived record
 * brings new fields.
 */
#include "workspace_ops/merge/record_wire/unknown_fields/overlay.hpp"

#include <fmt/format.h>

#include "model/result.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/extract.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/identity.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/support.hpp"

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields {

namespace overlay {

namespace {

// The scan goes on after a match, since a second row with the wanted identity must be an error and
// not a silent first pick. Null means that no row matched, which the caller passes on as a
// vanished container.
ManifestResult<const yaml::Value*> row_in_sequence(const yaml::Sequence& rows, const SemanticIdentity& wanted) {
    const bool counted = wanted.kind == "participant_drift";
    std::map<SemanticIdentity, std::uint64_t> seen;
    const yaml::Value* found = nullptr;
    for (const yaml::Value& element : rows) {
        const yaml::Mapping* row = support::look_through(element).get_if<yaml::Mapping>();
        if (row == nullptr) return manifest_error("identity sequence row is not a mapping");
        SemanticIdentity id = QOV_TRY(identity::identity_for_mapping(*row, wanted));
        // Drift rows may have equal fields, so they are told apart by their position among equals:
        // three equal rows get 0, 1 and 2, and a wanted occurrence of 1 picks the second. The
        // count must come before the comparison below, or skipped rows would not be counted.
        if (counted) {
            const std::uint64_t earlier = seen[id]++;
            id.occurrence = earlier;
        }
        if (id != wanted) continue;
        if (found != nullptr) return manifest_error("identity sequence contains a duplicate identity");
        found = &element;
    }
    return found;
}

}  // namespace

// Null and an error differ here: null says that the container is gone, an error that the tree has
// another shape than the path expects. The result points into value and must not outlive it. An
// empty path names the root itself.
ManifestResult<const yaml::Mapping*> resolve_container(const yaml::Value& value, const ContainerPath& path) {
    const yaml::Value* at = &value;
    for (const ContainerSegment& segment : path) {
        const yaml::Value& here = support::look_through(*at);
        if (const auto* row = std::get_if<ContainerSegment::Row>(&segment.step)) {
            // A row step may meet a lone mapping in place of a list. It is checked against the
            // identity, and the position stays put, so the next segment looks up its key in this
            // same mapping.
            if (const yaml::Mapping* single = here.get_if<yaml::Mapping>()) {
                SemanticIdentity id = QOV_TRY(identity::identity_for_mapping(*single, row->identity));
                if (id != row->identity) return nullptr;
                continue;
            }
            const yaml::Sequence* rows = here.get_if<yaml::Sequence>();
            if (rows == nullptr) return manifest_error("identity path traverses neither a mapping nor a sequence");
            at = QOV_TRY(row_in_sequence(*rows, row->identity));
            if (at == nullptr) return nullptr;
            continue;
        }
        const yaml::Mapping* mapping = here.get_if<yaml::Mapping>();
        if (mapping == nullptr) return manifest_error("unknown-field path traverses a non-mapping value");
        const auto* fixed = std::get_if<ContainerSegment::Child>(&segment.step);
        const std::string& key = fixed != nullptr ? fixed->key : std::get<ContainerSegment::MapChild>(segment.step).key;
        at = mapping->find(std::string_view(key));
        if (at == nullptr || support::look_through(*at).is_null()) return nullptr;
    }
    const yaml::Mapping* container = support::look_through(*at).get_if<yaml::Mapping>();
    if (container == nullptr) return manifest_error("unknown-field container is not a mapping");
    return container;
}

}  // namespace overlay

bool operator==(const UnknownFieldManifest& a, const UnknownFieldManifest& b) {
    if (a.entries.size() != b.entries.size()) return false;
    // Only x is tested for the end; the equal sizes checked above keep y in range.
    for (auto x = a.entries.begin(), y = b.entries.begin(); x != a.entries.end(); ++x, ++y) {
        if (x->first != y->first || !yaml::same_content(x->second, y->second)) return false;
    }
    return true;
}

ManifestResult<UnknownFieldManifest> UnknownFieldManifest::apply_surviving(yaml::Value& replacement) const {
    // Read before anything is written, so that own holds just the unknown fields that the
    // replacement arrived with.
    const UnknownFieldManifest own = QOV_TRY(extract::extract_v1(replacement));

    UnknownFieldManifest survivors;
    for (const auto& [locator, value] : entries) {
        // An entry whose container is gone is dropped without an error, which is how the fields of
        // a removed row or block leave the record. An unexpected shape on the way still fails the
        // call.
        const yaml::Mapping* container = QOV_TRY(overlay::resolve_container(replacement, locator.container));
        if (container != nullptr) survivors.entries.emplace(locator, value);
    }

    // The replacement comes from a model that knows none of these keys, except where a block
    // keeps its own; anything else unknown in it did not come from the record being rewritten.
    for (const auto& [locator, value] : own.entries) {
        auto survivor = survivors.entries.find(locator);
        if (survivor == survivors.entries.end() || !yaml::same_content(survivor->second, value)) {
            return manifest_error(fmt::format("replacement contains unauthorized unknown field '{}'", locator.field));
        }
    }
    // With nothing to put back the replacement stays as it was read, and its own keys were just
    // found to be none.
    if (survivors.entries.empty()) return own;

    for (const auto& [locator, value] : survivors.entries) {
        // Resolved anew for each entry, because the tree grows as fields are added and a pointer
        // kept from the first loop might no longer hold.
        const yaml::Mapping* found = QOV_TRY(overlay::resolve_container(replacement, locator.container));
        if (found == nullptr) return manifest_error("surviving unknown-field container disappeared");
        // The container lies inside `replacement`, which the caller hands over to be changed.
        auto* container = const_cast<yaml::Mapping*>(found);
        // A key already there with equal content is left alone, so that it is not added twice.
        // With different content neither value wins and the call fails.
        if (const yaml::Value* present = std::as_const(*container).find(std::string_view(locator.field))) {
            if (!yaml::same_content(*present, value)) {
                return manifest_error(
                    fmt::format("unknown field '{}' collides with a different replacement value", locator.field));
            }
            continue;
        }
        container->push_back(yaml::Value(locator.field), value);
    }

    // Extracting again checks the outcome: the finished tree must yield exactly the survivors,
    // with no entry more, fewer or changed.
    UnknownFieldManifest completed = QOV_TRY(extract::extract_v1(replacement));
    if (!(completed == survivors)) return manifest_error("unknown-field manifest changed while applying surviving fields");
    return completed;
}

// Retiring one drift row moves later equal rows up by one, and their locators must follow. With
// occurrences 0, 1 and 2 and row 1 retired, fields under 0 stay, those under 1 are dropped and
// those under 2 move to 1. This manifest itself is not changed.
ManifestResult<UnknownFieldManifest> UnknownFieldManifest::after_participant_drift_retirement(
    std::string_view participant_id, const SemanticIdentity& retired) const {
    const ContainerSegment participants{ContainerSegment::Child{"participants"}};
    const ContainerSegment participant{ContainerSegment::MapChild{std::string(participant_id)}};
    const ContainerSegment drift{ContainerSegment::Child{"drift"}};
    UnknownFieldManifest out;
    for (const auto& [locator, value] : entries) {
        UnknownFieldLocator moved = locator;
        const ContainerPath& c = locator.container;
        // The row sits at index 3, after participants, the participant id and drift. Longer paths
        // qualify too, so fields nested below the row move with it.
        const auto* row = c.size() >= 4 ? std::get_if<ContainerSegment::Row>(&c[3].step) : nullptr;
        if (row != nullptr && c[0] == participants && c[1] == participant && c[2] == drift &&
            row->identity.kind == retired.kind && row->identity.fields == retired.fields) {
            if (row->identity.occurrence == retired.occurrence) continue;
            if (row->identity.occurrence > retired.occurrence) {
                // An occurrence above the retired one is at least 1, so the unsigned subtraction
                // cannot wrap.
                std::get<ContainerSegment::Row>(moved.container[3].step).identity.occurrence -= 1;
            }
        }
        if (!out.entries.emplace(std::move(moved), value).second) {
            return manifest_error("unknown-field locator is not unique");
        }
    }
    return out;
}

// Adds fields that only the derived record has and refuses a changed value for one already held.
// Fields held here but absent from derived stay, since only derived is walked.
ManifestResult<void> UnknownFieldManifest::authorize_derived_accepted_lock_members(const UnknownFieldManifest& derived) {
    for (const auto& [locator, value] : derived.entries) {
        auto held = entries.find(locator);
        if (held != entries.end()) {
            if (!yaml::same_content(held->second, value)) {
                return manifest_error(
                    fmt::format("unknown field '{}' changed while deriving accepted lock audit", locator.field));
            }
            continue;
        }
        const ContainerPath& c = locator.container;
        // The path must be exactly these four segments, with any map key as the third. A new field
        // directly inside lock_member is admitted; one a level deeper has five segments and is
        // refused.
        const bool lock_member_row =
            c.size() == 4 && c[0] == ContainerSegment{ContainerSegment::Child{"accepted_workspace"}} &&
            c[1] == ContainerSegment{ContainerSegment::Child{"member_audit"}} &&
            std::holds_alternative<ContainerSegment::MapChild>(c[2].step) &&
            c[3] == ContainerSegment{ContainerSegment::Child{"lock_member"}};
        if (!lock_member_row) {
            return manifest_error(
                fmt::format("derived v1 record introduced unauthorized unknown field '{}'", locator.field));
        }
        entries.emplace(locator, value);
    }
    return {};
}

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields
