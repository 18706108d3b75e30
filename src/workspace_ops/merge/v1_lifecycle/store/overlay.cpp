/*
 * Settles the fate of each unknown key of the source record when a new record tree replaces it:
 * put back, gone with a retired container, or reason to refuse. `overlay` first adjusts a copy of
 * the source manifest for the retired drift rows, then applies that copy to the new tree, and last
 * walks the untouched source manifest to account for its entries one by one. The helpers compare a
 * key's locator, whose container is a path of segments, with the containers the effect retired.
 * Equal drift rows of a participant are told apart by an occurrence number, so retiring one shifts
 * the later ones.
 */
#include "workspace_ops/merge/v1_lifecycle/store/overlay.hpp"

#include <fmt/format.h>

#include "workspace_ops/merge/record_wire/unknown_fields/extract.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/identity.hpp"
#include "yaml/bind.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::store::overlay {

namespace {

namespace unknown = record_wire::unknown_fields;
using qov_core::model::ModelError;
using transition::RetiredContainer;
using unknown::ContainerSegment;
using unknown::UnknownFieldLocator;

ModelError recovery(std::string message) { return ModelError(ErrorCode::MergeRecoveryRequired, std::move(message)); }

ModelError manifest_refusal(const unknown::UnknownFieldManifestError& error) { return recovery(error.detail); }

// Null for a segment of another form, such as a row or a map child. The pointer leads into the
// segment and is good only as long as that stands.
const std::string* child_key(const ContainerSegment& segment) {
    const auto* child = std::get_if<ContainerSegment::Child>(&segment.step);
    return child ? &child->key : nullptr;
}

// An empty path, a key with no container segment above it, starts with no field and so never
// counts as lying in a retired one.
bool starts_with_field(const ContainerPath& path, std::string_view field) {
    const auto* key = path.empty() ? nullptr : child_key(path.front());
    return key && *key == field;
}

// A retired drift row, named as the manifest names it.
struct RetiredDrift {
    std::string member_id;
    SemanticIdentity identity;
};

// Whether the locator lies in a container the transition retired.
bool under_retired(const UnknownFieldLocator& locator, const std::vector<RetiredContainer>& retired,
                   const std::vector<RetiredDrift>& drifts) {
    // The tests ask only where the path begins, so a key nested deeper in a retired container
    // counts as retired with it.
    const auto& path = locator.container;
    for (const auto& container : retired) {
        using R = RetiredContainer;
        if (std::holds_alternative<R::RecoveryContext>(container.value) && starts_with_field(path, "recovery_context")) return true;
        if (std::holds_alternative<R::PendingRollback>(container.value) && starts_with_field(path, "pending_rollback")) return true;
        if (std::holds_alternative<R::PendingPreservation>(container.value) && starts_with_field(path, "pending_preservation")) {
            return true;
        }
        if (const auto* p = std::get_if<R::ParticipantPendingAction>(&container.value)) {
            // An engaged but empty rest counts too: it means the key sits directly in the retired
            // container.
            if (participant_field(path, p->member_id, "pending_action")) return true;
        }
        if (const auto* p = std::get_if<R::ParticipantConflictSnapshot>(&container.value)) {
            if (participant_field(path, p->member_id, "conflict_snapshot")) return true;
        }
        if (const auto* p = std::get_if<R::ParticipantError>(&container.value)) {
            if (participant_field(path, p->member_id, "error")) return true;
        }
        if (const auto* p = std::get_if<R::OperationDriftRow>(&container.value)) {
            // The size test must come first, since the row is read from the second segment.
            if (path.size() >= 2 && starts_with_field(path, "operation_drift")) {
                const auto* row = std::get_if<ContainerSegment::Row>(&path[1].step);
                if (row && row->identity.kind == "operation_drift" &&
                    identity_string(row->identity) == serialized_name(p->kind)) {
                    return true;
                }
            }
        }
    }
    for (const auto& drift : drifts) {
        const auto rest = participant_field(path, drift.member_id, "drift");
        // An empty rest is a key of the drift container itself, which outlives the retirement of
        // one of its rows.
        if (!rest || rest->empty()) continue;
        const auto* row = std::get_if<ContainerSegment::Row>(&rest->front().step);
        // The occurrence is part of the comparison, so a key of an equal row that stays is not
        // taken for a retired one.
        if (row && row->identity == drift.identity) return true;
    }
    return false;
}

// The locator of a drift row after an earlier equal row was retired, when it is one.
std::optional<UnknownFieldLocator> renumbered(const UnknownFieldLocator& locator, const std::vector<RetiredDrift>& drifts) {
    for (const auto& drift : drifts) {
        const auto rest = participant_field(locator.container, drift.member_id, "drift");
        if (!rest || rest->empty()) continue;
        const auto* row = std::get_if<ContainerSegment::Row>(&rest->front().step);
        if (!row) continue;
        auto same_row = row->identity;
        same_row.occurrence = drift.identity.occurrence;
        // Rows match when they differ in nothing but the occurrence, and only those after the
        // retired one move. With occurrence 1 retired, an equal row 2 becomes 1, while row 1
        // itself is left to `under_retired`.
        if (same_row != drift.identity || row->identity.occurrence <= drift.identity.occurrence) continue;
        UnknownFieldLocator moved = locator;
        // The rest is the tail of the container path, so the difference in length is the index of
        // the row segment. For participants, member, drift, row the sizes are 4 and 1, and the row
        // is at 3.
        const auto at = moved.container.size() - rest->size();
        std::get<ContainerSegment::Row>(moved.container[at].step).identity.occurrence -= 1;
        return moved;
    }
    return std::nullopt;
}

}  // namespace

// An empty path and none mean different things to callers: empty says the path ends at the field,
// none says it does not lead there.
std::optional<ContainerPath> participant_field(const ContainerPath& path, std::string_view member_id,
                                               std::string_view field) {
    if (path.size() < 2 || !starts_with_field(path, "participants")) return std::nullopt;
    const auto* member = std::get_if<ContainerSegment::MapChild>(&path[1].step);
    if (!member || member->key != member_id) return std::nullopt;
    // The field need not follow the member directly: segments in between are passed over, and the
    // first one with the key wins. Participants, member, pending_action, x asked for
    // `pending_action` gives the path x.
    for (std::size_t i = 2; i < path.size(); ++i) {
        const auto* key = child_key(path[i]);
        if (key && *key == field) return ContainerPath(path.begin() + static_cast<std::ptrdiff_t>(i) + 1, path.end());
    }
    return std::nullopt;
}

std::optional<std::string> identity_string(const SemanticIdentity& identity) {
    for (const auto& [name, value] : identity.fields) {
        if (name != "kind") continue;
        if (const auto* text = std::get_if<std::string>(&value.value)) return *text;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> serialized_name(model::common::OperationDriftKind kind) {
    const yaml::Value value = yaml::encode(kind);
    const yaml::Value* inner = &value;
    // The encoder may wrap the name in a tag; the text is then one level down.
    if (const auto* tagged = value.get_if<yaml::Tagged>()) inner = tagged->value.get();
    if (const auto* text = inner->get_if<std::string>()) return *text;
    return std::nullopt;
}

// The row is encoded through the record's own model, so that its fields take the form they have in
// the file. The occurrence goes in separately because it is no field of the row.
Result<SemanticIdentity> semantic_drift_identity(const authority::ParticipantDriftIdentity& row) {
    model::common::ParticipantDrift drift;
    drift.kind = row.kind;
    drift.expected_branch = row.expected_branch;
    drift.live_branch = row.live_branch;
    drift.expected_head = row.expected_head;
    drift.live_head = row.live_head;
    drift.expected_merge_head = row.expected_merge_head;
    drift.live_merge_head = row.live_merge_head;
    const yaml::Value value = yaml::encode(drift);
    const auto* mapping = value.get_if<yaml::Mapping>();
    if (!mapping) return std::unexpected(recovery("participant drift kind could not be serialized"));
    auto identity = unknown::identity::participant_drift(*mapping, row.occurrence);
    if (!identity) return std::unexpected(recovery("participant drift kind could not be serialized"));
    return *identity;
}

Result<UnknownFieldManifest> overlay(const StoredV1Record& source, const transition::TransitionEffect& effect,
                                     yaml::Value& next) {
    const auto retired = QOV_TRY(effect.retired());
    // A copy, because the closing check needs the source entries as they were before any
    // renumbering.
    auto manifest = source.unknown_fields;
    std::vector<RetiredDrift> drifts;
    for (const auto& container : retired) {
        const auto* row = std::get_if<RetiredContainer::ParticipantDriftRow>(&container.value);
        // Other retired containers need no step here; they matter only in the closing check.
        if (!row) continue;
        auto identity = QOV_TRY(semantic_drift_identity(row->identity));
        auto after = manifest.after_participant_drift_retirement(row->member_id, identity);
        if (!after) return std::unexpected(manifest_refusal(after.error()));
        manifest = std::move(*after);
        drifts.push_back({row->member_id, std::move(identity)});
    }
    if (effect.kind == 19) {
        if (!std::holds_alternative<transition::EffectSubject::Record>(effect.subject.value)) {
            return std::unexpected(transition::footprint::rejected("transition effect has the wrong typed subject"));
        }
        // The lock rows copied into the accepted workspace bring their own unknown keys.
        auto derived = unknown::extract::extract_v1(next);
        if (!derived) return std::unexpected(manifest_refusal(derived.error()));
        // `derived` was taken before `apply_surviving` touches `next`, so it holds what the
        // composed tree brought along and nothing put back from the source.
        auto admitted = manifest.authorize_derived_accepted_lock_members(*derived);
        if (!admitted) return std::unexpected(manifest_refusal(admitted.error()));
    }
    // From here on `next` is changed, and a refusal further down does not undo it: after an error
    // the caller must not write that tree.
    auto surviving = manifest.apply_surviving(next);
    if (!surviving) return std::unexpected(manifest_refusal(surviving.error()));
    for (const auto& [locator, value] : source.unknown_fields.entries) {
        if (surviving->entries.contains(locator)) continue;
        if (under_retired(locator, retired, drifts)) continue;
        // Take equal rows 1 and 2 that both carry the key, with row 1 retired. The source locator
        // of row 2 is no longer found, so it is looked up under 1, and its value must have the
        // same content there to count as kept.
        if (const auto moved = renumbered(locator, drifts)) {
            const auto kept = surviving->entries.find(*moved);
            if (kept != surviving->entries.end() && yaml::same_content(kept->second, value)) continue;
        }
        return std::unexpected(
            recovery(fmt::format("transition retired unauthorized unknown container for field '{}'", locator.field)));
    }
    return std::move(*surviving);
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::store::overlay
