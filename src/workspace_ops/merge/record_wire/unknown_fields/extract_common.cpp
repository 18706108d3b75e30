/*
 * Collects unknown keys from the blocks that both record versions have: baseline, participants,
 * publication and operation drift. Fixed blocks are addressed by field name, participants by their
 * map key, and list rows by an identity computed from the row, so that an entry does not depend on
 * its position in the list. The functions share the manifest they fill and pass a growing path
 * downwards. The preservation walk serves both the participants and the publication root, told
 * apart by an owner label.
 */
#include <map>
#include <set>

#include <fmt/format.h>

#include "model/result.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/extract.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/identity.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/support.hpp"

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract::common {

namespace {

using support::child;
using support::identity_child;

using RowIdentity = ManifestResult<SemanticIdentity> (*)(const yaml::Mapping&);

// A list whose rows must differ in identity: each row's unknown keys under its identity.
ManifestResult<void> unique_rows(const yaml::Value& list, std::string_view list_label, std::string_view row_label,
                                 RowIdentity row_identity, support::KnownKeys known, const ContainerPath& path,
                                 UnknownFieldManifest& manifest) {
    const yaml::Sequence* rows = QOV_TRY(support::sequence(list, list_label));
    // Scoped to one call, so the same identity may occur in two different lists.
    std::set<SemanticIdentity> seen;
    for (const yaml::Value& value : *rows) {
        const yaml::Mapping* row = QOV_TRY(support::mapping(value, row_label));
        // The identity is worked out before any key is collected, because it forms the row's path;
        // a row that cannot be identified ends the walk.
        SemanticIdentity id = QOV_TRY(row_identity(*row));
        // Two rows with one identity would share one path, and their unknown keys could no longer
        // be told apart, so the second is refused even when it has no unknown keys.
        QOV_TRY(support::require_unique(seen, id, row_label));
        // The identity is moved into the path last, after the uniqueness check has used it.
        QOV_TRY(support::collect_unknown(*row, known, identity_child(path, std::move(id)), manifest));
    }
    return {};
}

ManifestResult<void> participant_error(const yaml::Mapping& participant, const ContainerPath& path,
                                       UnknownFieldManifest& manifest) {
    // A null error counts as no error, and the participant's scope is then not computed either.
    const yaml::Value* v = support::present_field(participant, "error");
    if (v == nullptr) return {};
    // Bound to the participant's path and kind: a participant that now stands elsewhere fails
    // differently, and the old error's additions no longer apply.
    SemanticIdentity scope = QOV_TRY(identity::participant_error_scope(participant));
    const yaml::Mapping* error = QOV_TRY(support::mapping(*v, "participant error"));
    SemanticIdentity id = QOV_TRY(identity::participant_error(*error));
    // The path reads participant, scope, `error`, error identity. A change in the scope or in the
    // error itself therefore leads to another address.
    return support::collect_unknown(*error, {"code", "message", "detail"},
                                    identity_child(child(identity_child(path, std::move(scope)), "error"), std::move(id)),
                                    manifest);
}

ManifestResult<void> pending_action(const yaml::Mapping& participant, const ContainerPath& path,
                                    UnknownFieldManifest& manifest) {
    const yaml::Value* v = support::present_field(participant, "pending_action");
    if (v == nullptr) return {};
    const yaml::Mapping* action = QOV_TRY(support::mapping(*v, "pending action"));
    SemanticIdentity id = QOV_TRY(identity::pending_action(*action));
    // The action's identity is part of the path, so keys collected for one pending action are not
    // addressed to a different one that later takes its place.
    const ContainerPath action_path = identity_child(child(path, "pending_action"), std::move(id));
    QOV_TRY(support::collect_unknown(
        *action, {"kind", "target_branch", "before_commit", "source_commit", "commit_message", "expected_result",
                  "commit_spec"},
        action_path, manifest));
    const yaml::Value* spec_value = support::present_field(*action, "commit_spec");
    // A null commit spec is passed over like a missing one; it is a known key of the action, so it
    // is not collected as unknown either.
    if (spec_value == nullptr) return {};
    const yaml::Mapping* spec = QOV_TRY(support::mapping(*spec_value, "commit spec"));
    const ContainerPath spec_path = child(action_path, "commit_spec");
    QOV_TRY(support::collect_unknown(*spec, {"tree_oid", "author", "committer"}, spec_path, manifest));
    // Both people have the same four known keys, so one loop serves them; the key also acts as the
    // label in a refusal.
    for (std::string_view person_key : {"author", "committer"}) {
        const yaml::Value* person_value = support::field(*spec, person_key);
        // A missing person is skipped. A null one is still found by field and is refused by the
        // mapping check, unlike a null commit spec.
        if (person_value == nullptr) continue;
        const yaml::Mapping* person = QOV_TRY(support::mapping(*person_value, person_key));
        QOV_TRY(support::collect_unknown(*person, {"name", "email", "time_seconds", "timezone_offset_minutes"},
                                         child(spec_path, std::string(person_key)), manifest));
    }
    return {};
}

ManifestResult<void> participant(const yaml::Mapping& participant, const std::string& id, const ContainerPath& path,
                                 RecordVersion version, UnknownFieldManifest& manifest) {
    // Blocks walked further down, such as error and drift, must appear in this list; otherwise
    // they would be collected whole here and visited again below. conflict_paths is known but has
    // no walk of its own.
    QOV_TRY(support::collect_unknown(participant,
                                     {"path", "target_kind", "target_branch", "before_commit", "source_commit",
                                      "commit_message", "state", "resulting_commit", "expected_merge_head",
                                      "conflict_paths", "conflict_snapshot", "error", "pending_action", "preservation",
                                      "drift"},
                                     path, manifest));
    // The lookup is field, not present_field, so a null snapshot goes on to the sequence check
    // instead of being skipped.
    if (const yaml::Value* snapshot = support::field(participant, "conflict_snapshot")) {
        QOV_TRY(unique_rows(*snapshot, "conflict_snapshot", "conflict evidence", &identity::conflict, {"path", "sha256"},
                            child(path, "conflict_snapshot"), manifest));
    }
    QOV_TRY(participant_error(participant, path, manifest));
    QOV_TRY(pending_action(participant, path, manifest));
    // The label gives each participant its own preservation owner: id `m1` becomes
    // `participant:m1`, distinct from the `publication-root` label used for the publication.
    QOV_TRY(extract_preservation(participant, path, fmt::format("participant:{}", id), version, manifest));
    return extract_participant_drift(participant, path, manifest);
}

ManifestResult<void> participants(const yaml::Mapping& record, const ContainerPath& path, RecordVersion version,
                                  UnknownFieldManifest& manifest) {
    const yaml::Value* v = support::field(record, "participants");
    if (v == nullptr) return {};
    const yaml::Mapping* all = QOV_TRY(support::mapping(*v, "participants"));
    const ContainerPath all_path = child(path, "participants");
    // The map's keys are participant ids, so none of them is treated as an unknown field; only the
    // contents of each participant are checked.
    for (const auto& [key, value] : *all) {
        const std::string* id = support::look_through(key).get_if<std::string>();
        // The id is needed both for the path and for the preservation owner label, so a key that
        // is not a string is refused.
        if (id == nullptr) return manifest_error("participant key is not a string");
        const yaml::Mapping* one = QOV_TRY(support::mapping(value, "participant"));
        QOV_TRY(participant(*one, *id, support::map_child(all_path, *id), version, manifest));
    }
    return {};
}

ManifestResult<void> publication(const yaml::Mapping& record, const ContainerPath& path, RecordVersion version,
                                 UnknownFieldManifest& manifest) {
    // A null publication is treated as absent, as is a null candidate inside it, while
    // candidate_hashes and root_preservation are looked up without that allowance.
    const yaml::Value* v = support::present_field(record, "publication");
    if (v == nullptr) return {};
    const yaml::Mapping* progress = QOV_TRY(support::mapping(*v, "publication"));
    const ContainerPath progress_path = child(path, "publication");
    QOV_TRY(support::collect_unknown(*progress,
                                     {"step", "candidate_lock_sha256", "candidate_marker_path", "root_merge_commit",
                                      "composition_commit", "composition_tree", "candidate_hashes", "candidate",
                                      "evidence_rolled_back", "root_preservation", "preservation_prefix"},
                                     progress_path, manifest));
    if (const yaml::Value* hashes = support::field(*progress, "candidate_hashes")) {
        QOV_TRY(unique_rows(*hashes, "candidate hashes", "candidate hash", &identity::candidate_hash, {"path", "sha256"},
                            child(progress_path, "candidate_hashes"), manifest));
    }
    if (const yaml::Value* candidate_value = support::present_field(*progress, "candidate")) {
        const yaml::Mapping* candidate = QOV_TRY(support::mapping(*candidate_value, "publication candidate"));
        const ContainerPath candidate_path = child(progress_path, "candidate");
        // The candidate has one fixed key set and no identity of its own, so its unknown keys sit
        // directly under the `candidate` path.
        QOV_TRY(support::collect_unknown(
            *candidate,
            {"marker_id", "root_branch", "actor_id", "baseline_lock_yaml", "conf_integrity", "lock_yaml", "marker_yaml",
             "baseline_boundary_text", "boundary_text", "baseline_boundary_sha256", "marker_sha256", "boundary_sha256"},
            candidate_path, manifest));
        // conf_integrity is listed as known above, so additions inside it are found only through
        // this separate step.
        if (const yaml::Value* integrity_value = support::present_field(*candidate, "conf_integrity")) {
            const yaml::Mapping* integrity =
                QOV_TRY(support::mapping(*integrity_value, "configuration integrity publication"));
            QOV_TRY(support::collect_unknown(*integrity, {"baseline", "yaml"}, child(candidate_path, "conf_integrity"),
                                             manifest));
        }
    }
    if (const yaml::Value* rows = support::field(*progress, "root_preservation")) {
        // Uses the same row rules as a participant's preservation list, including the limit of one
        // row and the smaller key set for version 0.
        QOV_TRY(extract_preservation_rows(*rows, child(progress_path, "root_preservation"), "publication-root", version,
                                          manifest));
    }
    return {};
}

}  // namespace

ManifestResult<void> extract(const yaml::Mapping& record, const ContainerPath& path, RecordVersion version,
                             UnknownFieldManifest& manifest) {
    // The baseline may be missing, but a null one fails the mapping check.
    if (const yaml::Value* v = support::field(record, "baseline")) {
        const yaml::Mapping* baseline = QOV_TRY(support::mapping(*v, "baseline"));
        QOV_TRY(support::collect_unknown(*baseline,
                                         {"lock_sha256", "manifest_sha256", "lock_yaml", "manifest_yaml",
                                          "lock_commit_sha256", "manifest_commit_sha256", "root_head", "root_branch"},
                                         child(path, "baseline"), manifest));
    }
    // The version is passed on because the preservation rows inside participants and publication
    // know different keys in version 0 and version 1; the baseline and drift lists here do not
    // depend on it.
    QOV_TRY(participants(record, path, version, manifest));
    QOV_TRY(publication(record, path, version, manifest));
    // A version 0 reader takes a null drift list for an empty one; so does this walk.
    if (const yaml::Value* drift = support::present_field(record, "operation_drift")) {
        // Rows must differ in identity here, whereas the drift rows of a participant may repeat
        // and are numbered.
        QOV_TRY(unique_rows(*drift, "operation drift", "operation drift", &identity::operation_drift, {"kind", "message"},
                            child(path, "operation_drift"), manifest));
    }
    return {};
}

ManifestResult<void> extract_preservation(const yaml::Mapping& participant, const ContainerPath& path,
                                          const std::string& owner_label, RecordVersion version,
                                          UnknownFieldManifest& manifest) {
    const yaml::Value* v = support::field(participant, "preservation");
    if (v == nullptr) return {};
    // Adds the field name to the path and leaves the row rules to extract_preservation_rows, which
    // the publication calls directly.
    return extract_preservation_rows(*v, child(path, "preservation"), owner_label, version, manifest);
}

ManifestResult<void> extract_preservation_rows(const yaml::Value& preservation, const ContainerPath& path,
                                               const std::string& owner_label, RecordVersion version,
                                               UnknownFieldManifest& manifest) {
    const yaml::Sequence* rows = QOV_TRY(support::sequence(preservation, "preservation"));
    // An empty list is valid and adds nothing to the manifest.
    if (rows->empty()) return {};
    // The identity comes from the owner label alone, not from the row, so two rows would end up at
    // the same address. The limit holds even if their contents differ.
    if (rows->size() > 1) return manifest_error(fmt::format("preservation evidence owner '{}' is duplicated", owner_label));
    const yaml::Mapping* row = QOV_TRY(support::mapping(rows->front(), "preservation evidence"));
    const ContainerPath row_path = identity_child(path, identity::preservation_owner(owner_label));
    // In a version 0 record `noop_commit` and `reset_commit` are collected as unknown keys,
    // whereas version 1 knows them as fields.
    if (version == RecordVersion::V0) {
        return support::collect_unknown(*row, {"backup_ref", "backup_commit", "stash_id", "stash_object_id"}, row_path,
                                        manifest);
    }
    return support::collect_unknown(
        *row, {"backup_ref", "backup_commit", "stash_id", "stash_object_id", "noop_commit", "reset_commit"}, row_path,
        manifest);
}

ManifestResult<void> extract_participant_drift(const yaml::Mapping& participant, const ContainerPath& path,
                                               UnknownFieldManifest& manifest) {
    const yaml::Value* v = support::field(participant, "drift");
    if (v == nullptr) return {};
    const yaml::Sequence* rows = QOV_TRY(support::sequence(*v, "participant drift"));
    const ContainerPath drift_path = child(path, "drift");
    // Equal drift rows may repeat; each is told apart by how many equal rows come before it.
    std::map<SemanticIdentity, std::uint64_t> seen;
    for (const yaml::Value& value : *rows) {
        const yaml::Mapping* row = QOV_TRY(support::mapping(value, "participant drift"));
        // Every row is first identified with occurrence 0, so that equal rows find the same entry
        // in seen.
        SemanticIdentity id = QOV_TRY(identity::participant_drift(*row, 0));
        // A new map entry starts at zero, and the postfix increment returns the count from before
        // this row. For rows A, B, A the occurrences are 0, 0 and 1.
        const std::uint64_t earlier = seen[id]++;
        // Set after the lookup: putting the count in earlier would change the key that equal rows
        // are matched by. It depends on the order of equal rows, so reordering those swaps their
        // addresses.
        id.occurrence = earlier;
        QOV_TRY(support::collect_unknown(
            *row,
            {"kind", "message", "expected_branch", "live_branch", "expected_head", "live_head", "expected_merge_head",
             "live_merge_head"},
            identity_child(drift_path, std::move(id)), manifest));
    }
    return {};
}

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract::common
