/*
 * Walks four optional blocks of a merge record and records in the manifest the keys that each
 * block's kind does not know. The entry point at the end hands the same record, base path and
 * manifest to one helper per block; a helper returns at once when its block is left out, and an
 * error ends the walk. Three of the blocks are addressed by field name plus a semantic identity
 * built from their own scalars, while the publication hand-off is addressed by field name alone.
 */
#include <array>
#include <span>

#include "model/result.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/extract.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/identity.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/support.hpp"

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract::journals {

namespace {

using support::child;
using support::identity_child;
using support::KnownKeys;
using namespace std::string_view_literals;
using Keys = std::span<const std::string_view>;

// `next_step` is known here but takes no part in the rollback's identity, so a rollback that moves
// to another step keeps the same address for its unknown keys.
constexpr std::array rollback_step_keys = {"kind"sv, "next_step"sv};
constexpr std::array rollback_participant_keys = {"kind"sv, "member_id"sv, "action"sv, "terminal_state"sv};
// Nested blocks such as `owner` are listed by name only, and their inner keys are checked in a
// separate pass. Without its entry here, the whole block would count as one unknown key.
constexpr std::array stash_keys = {"kind"sv,        "owner"sv,       "phase"sv,           "stash_id"sv,
                                   "stash_object_id"sv, "message"sv, "head_commit"sv, "preimage_sha256"sv,
                                   "root_publication_handoff"sv};
constexpr std::array reset_keys = {"kind"sv,           "owner"sv, "branch"sv, "expected_commit"sv, "restore_commit"sv,
                                   "phase"sv, "root_publication_handoff"sv};
// Neither `phase` nor `root_publication_handoff` is known for a backup, so a backup row that holds
// one of them keeps it as an unknown key.
constexpr std::array backup_keys = {"kind"sv, "owner"sv, "name"sv, "target_commit"sv};

// The single known key, `origin_state`, is also what the identity is built from, so a block
// without it fails before anything is collected.
ManifestResult<void> recovery_context(const yaml::Mapping& record, const ContainerPath& path,
                                      UnknownFieldManifest& manifest) {
    const yaml::Value* v = support::present_field(record, "recovery_context");
    if (v == nullptr) return {};
    const yaml::Mapping* context = QOV_TRY(support::mapping(*v, "recovery context"));
    SemanticIdentity id = QOV_TRY(identity::recovery_context(*context));
    return support::collect_unknown(*context, {"origin_state"},
                                    identity_child(child(path, "recovery_context"), std::move(id)), manifest);
}

ManifestResult<void> pending_rollback(const yaml::Mapping& record, const ContainerPath& path,
                                      UnknownFieldManifest& manifest) {
    const yaml::Value* v = support::present_field(record, "pending_rollback");
    if (v == nullptr) return {};
    const yaml::Mapping* rollback = QOV_TRY(support::mapping(*v, "pending rollback"));
    const std::string kind = QOV_TRY(support::string_field(*rollback, "kind", "pending rollback"));
    // A span of dynamic length lets the two-entry and the four-entry array share this variable. It
    // only refers to them, which is sound because both have static lifetime.
    Keys known;
    // The kind decides what is unknown: `member_id` is known in a `participant` rollback but is
    // collected from a `publication_evidence` one.
    if (kind == "publication_evidence" || kind == "selected_root_metadata") {
        known = rollback_step_keys;
    } else if (kind == "participant") {
        known = rollback_participant_keys;
    } else {
        // Without a key list for the kind, ordinary keys could not be told from unknown ones, so
        // the record is refused.
        return manifest_error("pending rollback kind is unknown");
    }
    SemanticIdentity id = QOV_TRY(identity::pending_rollback(*rollback));
    return support::collect_unknown(*rollback, known, identity_child(child(path, "pending_rollback"), std::move(id)),
                                    manifest);
}

// Unlike the optional blocks, the owner must be there. Its path extends the preservation row's
// path, so its unknown keys are found again only under a row with the same identity.
ManifestResult<void> preservation_owner(const yaml::Mapping& preservation, const ContainerPath& path,
                                        UnknownFieldManifest& manifest) {
    const yaml::Value* v = QOV_TRY(support::required_field(preservation, "owner", "pending preservation"));
    const yaml::Mapping* owner = QOV_TRY(support::mapping(*v, "preservation owner"));
    const std::string kind = QOV_TRY(support::string_field(*owner, "kind", "preservation owner"));
    const ContainerPath owner_path = child(path, "owner");
    // A `member_id` beside `publication_root` is not known for that kind and is recorded as an
    // unknown key of the owner.
    if (kind == "publication_root") return support::collect_unknown(*owner, {"kind"}, owner_path, manifest);
    if (kind == "participant") return support::collect_unknown(*owner, {"kind", "member_id"}, owner_path, manifest);
    return manifest_error("preservation owner kind is unknown");
}

// A nested block that the action's kind knows, when present and not null.
ManifestResult<void> nested(const yaml::Mapping& preservation, std::string_view key, std::string_view label,
                            KnownKeys known, const ContainerPath& path, UnknownFieldManifest& manifest) {
    const yaml::Value* v = support::present_field(preservation, key);
    if (v == nullptr) return {};
    const yaml::Mapping* block = QOV_TRY(support::mapping(*v, label));
    return support::collect_unknown(*block, known, child(path, std::string(key)), manifest);
}

ManifestResult<void> pending_preservation(const yaml::Mapping& record, const ContainerPath& path,
                                          UnknownFieldManifest& manifest) {
    const yaml::Value* v = support::present_field(record, "pending_preservation");
    if (v == nullptr) return {};
    const yaml::Mapping* preservation = QOV_TRY(support::mapping(*v, "pending preservation"));
    const std::string kind = QOV_TRY(support::string_field(*preservation, "kind", "pending preservation"));
    Keys known;
    if (kind == "stash") {
        known = stash_keys;
    } else if (kind == "reset_attached_ref") {
        known = reset_keys;
    } else if (kind == "backup_ref") {
        known = backup_keys;
    } else {
        return manifest_error("pending preservation kind is unknown");
    }
    // The identity has to come first because it is part of the address of every key collected
    // below. It leaves out `phase`, so a row that only changes phase keeps its path.
    SemanticIdentity id = QOV_TRY(identity::pending_preservation(*preservation));
    const ContainerPath row_path = identity_child(child(path, "pending_preservation"), std::move(id));
    QOV_TRY(support::collect_unknown(*preservation, known, row_path, manifest));
    QOV_TRY(preservation_owner(*preservation, row_path, manifest));
    // Blocks that this kind does not know are kept whole above; what they hold is not this
    // kind's to read.
    if (kind == "stash") {
        QOV_TRY(nested(*preservation, "stash_object_id", "stash object id", {"algorithm", "digest_hex"}, row_path,
                       manifest));
    }
    // For a backup the pass above has already taken this block as one unknown value; reading it
    // here too would record its inner keys a second time.
    if (kind == "stash" || kind == "reset_attached_ref") {
        QOV_TRY(nested(*preservation, "root_publication_handoff", "root publication handoff", {"prefix", "index"},
                       row_path, manifest));
    }
    return {};
}

// No identity enters this path, so a key found under `evidence_pending` has the same locator once
// the kind becomes `candidate`.
ManifestResult<void> publication_handoff(const yaml::Mapping& record, const ContainerPath& path,
                                         UnknownFieldManifest& manifest) {
    const yaml::Value* v = support::present_field(record, "preservation_publication_handoff");
    if (v == nullptr) return {};
    const yaml::Mapping* handoff = QOV_TRY(support::mapping(*v, "preservation publication handoff"));
    const std::string kind = QOV_TRY(support::string_field(*handoff, "kind", "preservation publication handoff"));
    const ContainerPath handoff_path = child(path, "preservation_publication_handoff");
    if (kind == "candidate") return support::collect_unknown(*handoff, {"kind", "prefix", "index"}, handoff_path, manifest);
    // These two kinds know nothing but `kind`, so a `prefix` or `index` found here is collected as
    // unknown.
    if (kind == "evidence_pending" || kind == "no_candidate") {
        return support::collect_unknown(*handoff, {"kind"}, handoff_path, manifest);
    }
    return manifest_error("preservation publication handoff kind is unknown");
}

}  // namespace

// The order decides which error is reported when several blocks are bad. The manifest is filled
// along the way, so after a failure it may already hold keys from earlier blocks.
ManifestResult<void> extract(const yaml::Mapping& record, const ContainerPath& path, UnknownFieldManifest& manifest) {
    QOV_TRY(recovery_context(record, path, manifest));
    QOV_TRY(pending_rollback(record, path, manifest));
    QOV_TRY(pending_preservation(record, path, manifest));
    return publication_handoff(record, path, manifest);
}

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract::journals
