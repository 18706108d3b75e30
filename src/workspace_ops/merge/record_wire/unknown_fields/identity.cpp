/*
 * Builds the semantic identities that name rows and single blocks of a merge record by selected
 * scalar values. Each builder reads its fields in a fixed order, turns them into named identity
 * values and joins them under a kind label; a required field that is missing or not scalar ends
 * the build with an error. The dispatcher at the end goes the other way, from the label of an
 * expected identity to the builder that reads a mapping of that kind. Labels and field order are
 * thus shared rules: both enter the comparison of two identities.
 */
#include "workspace_ops/merge/record_wire/unknown_fields/identity.hpp"

#include <array>

#include <fmt/format.h>

#include "model/result.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/support.hpp"

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::identity {

namespace {

using namespace std::string_view_literals;

// A required field that must be a scalar, refused as "{scalar_label} is not a scalar identity field".
ManifestResult<IdentityField> required_scalar(const yaml::Mapping& row, std::string_view key, std::string_view label,
                                              std::string_view scalar_label, std::string name) {
    const yaml::Value* v = QOV_TRY(support::required_field(row, key, label));
    return IdentityField{std::move(name), QOV_TRY(support::scalar_identity(*v, scalar_label))};
}

constexpr std::array person_fields = {"name"sv, "email"sv, "time_seconds"sv, "timezone_offset_minutes"sv};

// Adds four fields for one person. With key `author` the prefix is `commit_spec.author.`, so the
// first stored name is `commit_spec.author.name`; the prefix keeps the author's values apart from
// the committer's in the same list.
ManifestResult<void> append_person(const yaml::Mapping& spec, std::string_view key, std::vector<IdentityField>& fields) {
    const yaml::Value* v = QOV_TRY(support::required_field(spec, key, "commit spec"));
    const std::string label = fmt::format("commit spec.{}", key);
    const yaml::Mapping* person = QOV_TRY(support::mapping(*v, label));
    return required_scalars(*person, person_fields, label, fmt::format("commit_spec.{}.", key), fields);
}

// The candidate place of the root publication hand-off, for the preservation kinds that carry it.
ManifestResult<void> append_root_handoff(const yaml::Mapping& preservation, std::vector<IdentityField>& fields) {
    const yaml::Value* v = support::present_field(preservation, "root_publication_handoff");
    if (v == nullptr) return {};
    const yaml::Mapping* handoff =
        QOV_TRY(support::mapping(*v, "pending preservation.root_publication_handoff"));
    for (std::string_view key : {"prefix"sv, "index"sv}) {
        fields.push_back(QOV_TRY(required_scalar(*handoff, key, "root publication handoff",
                                                 fmt::format("root publication handoff.{}", key),
                                                 fmt::format("root_publication_handoff.{}", key))));
    }
    return {};
}

}  // namespace

// Appends to `fields` in the order of `names`, after whatever the caller has put there. On an
// error the fields read so far stay in the vector, so a caller should give up the whole identity,
// as the builders here do.
ManifestResult<void> required_scalars(const yaml::Mapping& mapping, std::span<const std::string_view> names,
                                      std::string_view label, std::string_view name_prefix,
                                      std::vector<IdentityField>& fields) {
    for (std::string_view key : names) {
        fields.push_back(QOV_TRY(required_scalar(mapping, key, label, key, fmt::format("{}{}", name_prefix, key))));
    }
    return {};
}

// The path alone names the row, so its other content can change without changing the identity.
ManifestResult<SemanticIdentity> candidate_hash(const yaml::Mapping& row) {
    auto path = QOV_TRY(required_scalar(row, "path", "candidate hash", "path", "path"));
    return support::identity("candidate_hash", {std::move(path)}, 0);
}

// The hash is part of the name: the same path with another `sha256` is a different row.
ManifestResult<SemanticIdentity> conflict(const yaml::Mapping& row) {
    auto path = QOV_TRY(required_scalar(row, "path", "conflict evidence", "path", "path"));
    auto sha = QOV_TRY(required_scalar(row, "sha256", "conflict evidence", "sha256", "sha256"));
    return support::identity("conflict_evidence", {std::move(path), std::move(sha)}, 0);
}

ManifestResult<SemanticIdentity> operation_drift(const yaml::Mapping& row) {
    auto kind = QOV_TRY(required_scalar(row, "kind", "operation drift", "operation drift kind", "kind"));
    return support::identity("operation_drift", {std::move(kind)}, 0);
}

// The result has seven fields whatever the row leaves out: the kind and six optional values. A row
// with just `kind` and `live_head` gets five nulls, which keeps each value at a fixed place in the
// comparison. Rows that still come out equal are told apart by `occurrence`, which the caller must
// count.
ManifestResult<SemanticIdentity> participant_drift(const yaml::Mapping& row, std::uint64_t occurrence) {
    std::vector<IdentityField> fields;
    fields.push_back(QOV_TRY(required_scalar(row, "kind", "participant drift", "kind", "kind")));
    for (std::string_view key : {"expected_branch"sv, "live_branch"sv, "expected_head"sv, "live_head"sv,
                                 "expected_merge_head"sv, "live_merge_head"sv}) {
        fields.emplace_back(std::string(key), QOV_TRY(support::optional_identity(row, key, "participant drift")));
    }
    return support::identity("participant_drift", std::move(fields), occurrence);
}

// Both fields are optional, so a participant that lacks them still gets a scope, made of two
// nulls.
ManifestResult<SemanticIdentity> participant_error_scope(const yaml::Mapping& participant) {
    std::vector<IdentityField> fields;
    for (std::string_view key : {"path"sv, "target_kind"sv}) {
        fields.emplace_back(std::string(key), QOV_TRY(support::optional_identity(participant, key, "participant")));
    }
    return support::identity("participant_error_scope", std::move(fields), 0);
}

// `code` is required, while a missing `detail` becomes null, so two errors with the same code and
// different details have different identities.
ManifestResult<SemanticIdentity> participant_error(const yaml::Mapping& error) {
    std::vector<IdentityField> fields;
    fields.push_back(QOV_TRY(required_scalar(error, "code", "participant error", "error code", "code")));
    fields.emplace_back("detail", QOV_TRY(support::optional_identity(error, "detail", "participant error")));
    return support::identity("participant_error", std::move(fields), 0);
}

ManifestResult<SemanticIdentity> pending_action(const yaml::Mapping& action) {
    static constexpr std::array keys = {"kind"sv, "target_branch"sv, "before_commit"sv, "source_commit"sv,
                                        "commit_message"sv};
    std::vector<IdentityField> fields;
    QOV_TRY(required_scalars(action, keys, "pending action", "", fields));
    fields.emplace_back("expected_result",
                        QOV_TRY(support::optional_identity(action, "expected_result", "pending action")));
    const yaml::Value* spec_value = support::present_field(action, "commit_spec");
    if (spec_value == nullptr) {
        // A missing spec is stored as one null field, giving seven fields in all. A present one
        // adds `tree_oid` and four fields for each of two persons instead, giving fifteen, so the
        // two cases can never compare equal.
        fields.emplace_back("commit_spec", IdentityValue::null());
    } else {
        const yaml::Mapping* spec = QOV_TRY(support::mapping(*spec_value, "pending action.commit_spec"));
        fields.push_back(
            QOV_TRY(required_scalar(*spec, "tree_oid", "commit spec", "commit spec.tree_oid", "commit_spec.tree_oid")));
        QOV_TRY(append_person(*spec, "author", fields));
        QOV_TRY(append_person(*spec, "committer", fields));
    }
    return support::identity("pending_action", std::move(fields), 0);
}

// Takes the label from the caller because the row itself does not hold its owner. Nothing is read
// from a mapping, so there is no error to return.
SemanticIdentity preservation_owner(std::string owner_label) {
    return support::identity("preservation_evidence", {{"owner", IdentityValue::string(std::move(owner_label))}}, 0);
}

ManifestResult<SemanticIdentity> recovery_context(const yaml::Mapping& context) {
    auto origin = QOV_TRY(required_scalar(context, "origin_state", "recovery context", "recovery origin", "origin_state"));
    return support::identity("recovery_context", {std::move(origin)}, 0);
}

// A participant rollback is named by four fields, any other kind by `kind` alone. `next_step` is
// left out, so two `publication_evidence` rollbacks at different steps have the same identity.
ManifestResult<SemanticIdentity> pending_rollback(const yaml::Mapping& rollback) {
    static constexpr std::array participant_keys = {"member_id"sv, "action"sv, "terminal_state"sv};
    std::string kind = QOV_TRY(support::string_field(rollback, "kind", "pending rollback"));
    std::vector<IdentityField> fields{{"kind", IdentityValue::string(kind)}};
    if (kind == "participant") QOV_TRY(required_scalars(rollback, participant_keys, "pending rollback", "", fields));
    return support::identity("pending_rollback", std::move(fields), 0);
}

// Fields go in as kind, owner, the kind's own keys, then the hand-off if there is one. A stash
// owned by a participant with a hand-off has 1 + 2 + 3 + 2 = 8 fields; a backup owned by
// `publication_root` has 1 + 1 + 2 = 4. `phase` and `stash_object_id` are not read, so changes to
// them leave the name as it was.
ManifestResult<SemanticIdentity> pending_preservation(const yaml::Mapping& preservation) {
    static constexpr std::array stash_keys = {"message"sv, "head_commit"sv, "preimage_sha256"sv};
    static constexpr std::array reset_keys = {"branch"sv, "expected_commit"sv, "restore_commit"sv};
    static constexpr std::array backup_keys = {"name"sv, "target_commit"sv};
    std::string kind = QOV_TRY(support::string_field(preservation, "kind", "pending preservation"));
    std::vector<IdentityField> fields{{"kind", IdentityValue::string(kind)}};

    const yaml::Value* owner_value = QOV_TRY(support::required_field(preservation, "owner", "pending preservation"));
    const yaml::Mapping* owner = QOV_TRY(support::mapping(*owner_value, "preservation owner"));
    std::string owner_kind = QOV_TRY(support::string_field(*owner, "kind", "preservation owner"));
    fields.emplace_back("owner.kind", IdentityValue::string(owner_kind));
    // Only a participant owner has a member to name; for another owner the kind is the whole of
    // its part in the identity.
    if (owner_kind == "participant") {
        fields.push_back(
            QOV_TRY(required_scalar(*owner, "member_id", "preservation owner", "owner.member_id", "owner.member_id")));
    }

    if (kind == "stash" || kind == "reset_attached_ref") {
        QOV_TRY(required_scalars(preservation, kind == "stash" ? std::span<const std::string_view>(stash_keys)
                                                               : std::span<const std::string_view>(reset_keys),
                                 "pending preservation", "", fields));
        QOV_TRY(append_root_handoff(preservation, fields));
    } else if (kind == "backup_ref") {
        // A backup ref never waits on the root hand-off, whatever the row holds.
        QOV_TRY(required_scalars(preservation, backup_keys, "pending preservation", "", fields));
    } else {
        return manifest_error("pending preservation kind is unknown");
    }
    return support::identity("pending_preservation", std::move(fields), 0);
}

// The labels tested here must match those the builders pass to `support::identity`. A new builder
// needs its own branch, or its kind is refused at the end.
ManifestResult<SemanticIdentity> identity_for_mapping(const yaml::Mapping& mapping, const SemanticIdentity& expected) {
    const std::string& kind = expected.kind;
    if (kind == "candidate_hash") return candidate_hash(mapping);
    if (kind == "conflict_evidence") return conflict(mapping);
    if (kind == "operation_drift") return operation_drift(mapping);
    // An occurrence depends on earlier rows of the list, which one mapping cannot show. The result
    // has 0, so it equals `expected` as a whole only when that occurrence is 0 too.
    if (kind == "participant_drift") return participant_drift(mapping, 0);
    if (kind == "participant_error_scope") return participant_error_scope(mapping);
    if (kind == "participant_error") return participant_error(mapping);
    if (kind == "pending_action") return pending_action(mapping);
    if (kind == "recovery_context") return recovery_context(mapping);
    if (kind == "pending_rollback") return pending_rollback(mapping);
    if (kind == "pending_preservation") return pending_preservation(mapping);
    if (kind == "preservation_evidence") {
        // The row does not name its owner: the list it stands in does, and holds one row.
        for (std::string_view key : {"backup_ref"sv, "backup_commit"sv, "stash_object_id"sv}) {
            if (mapping.find(key) != nullptr) return expected;
        }
        return manifest_error("preservation evidence row has no known fields");
    }
    return manifest_error(fmt::format("unknown semantic identity kind '{}'", kind));
}

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::identity
