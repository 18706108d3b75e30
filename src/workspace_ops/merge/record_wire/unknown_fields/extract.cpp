/*
 * Walks a parsed merge record and fills one manifest with the keys it does not know, each stored
 * under the path of the block that holds it. extract_record handles the top level, then the shared
 * blocks, and for version 1 the accepted workspace and the journals. The accepted namespace below
 * descends block by block, extending the path as it goes. The manifest is passed down by
 * reference, and a refusal anywhere leaves through QOV_TRY.
 */
#include "workspace_ops/merge/record_wire/unknown_fields/extract.hpp"

#include <span>

#include "model/result.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/support.hpp"

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract {

namespace {

// Version 0 knows the first fifteen keys of version 1: everything up to `operation_drift`.
constexpr std::size_t v0_key_count = 15;
// Index 14 must be the last shared key. A key inserted before operation_drift would move it to
// index 15 and stop the build, instead of silently shifting what version 0 is taken to know.
static_assert(qov_core::workspace_ops::merge::model::v1::merge_record_v1_keys[v0_key_count - 1] == "operation_drift");

ManifestResult<UnknownFieldManifest> extract_record(const yaml::Value& record, RecordVersion version) {
    const yaml::Mapping* root = QOV_TRY(support::mapping(record, "merge record"));
    std::span<const std::string_view> keys = qov_core::workspace_ops::merge::model::v1::merge_record_v1_keys;
    // Under version 0 the keys after the fifteenth count as unknown, so an accepted_workspace
    // found there is collected at the top level like any foreign key.
    if (version == RecordVersion::V0) keys = keys.first(v0_key_count);
    UnknownFieldManifest manifest;
    // The empty path stands for the record itself; the walks below extend it with child.
    const ContainerPath path;
    QOV_TRY(support::collect_unknown(*root, keys, path, manifest));
    QOV_TRY(common::extract(*root, path, version, manifest));
    // Version 0 skips these walks because it does not know the blocks: they were already collected
    // whole above, and visiting them would address their contents a second time.
    if (version == RecordVersion::V1) {
        QOV_TRY(accepted::extract(*root, path, manifest));
        QOV_TRY(journals::extract(*root, path, manifest));
    }
    return manifest;
}

}  // namespace

ManifestResult<UnknownFieldManifest> extract_v1(const yaml::Value& record) {
    return extract_record(record, RecordVersion::V1);
}

ManifestResult<UnknownFieldManifest> extract_v0(const yaml::Value& record) {
    return extract_record(record, RecordVersion::V0);
}

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract

namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract::accepted {

namespace {

using support::child;

// A present block must be a mapping (a null one is not); its unknown keys are collected. Null
// when the block is absent.
ManifestResult<const yaml::Mapping*> block(const yaml::Mapping& parent, std::string_view key, std::string_view label,
                                           support::KnownKeys known, const ContainerPath& path,
                                           UnknownFieldManifest& manifest) {
    const yaml::Value* v = support::field(parent, key);
    if (v == nullptr) return nullptr;
    const yaml::Mapping* m = QOV_TRY(support::mapping(*v, label));
    // The block's own unknown keys are collected before it is returned, so callers need the
    // pointer only to reach blocks nested inside it.
    QOV_TRY(support::collect_unknown(*m, known, path, manifest));
    return m;
}

ManifestResult<void> metadata_base(const yaml::Mapping& workspace, const ContainerPath& path,
                                   UnknownFieldManifest& manifest) {
    const ContainerPath base_path = child(path, "metadata_base");
    const yaml::Mapping* base = QOV_TRY(block(workspace, "metadata_base", "accepted metadata base",
                                              {"source", "manifest_exact_yaml", "manifest_sha256", "lock_exact_yaml",
                                               "lock_sha256"},
                                              base_path, manifest));
    if (base == nullptr) return {};
    const yaml::Value* source_value = support::field(*base, "source");
    // A missing source is let through, but a source that is present must be a mapping with a kind.
    if (source_value == nullptr) return {};
    const yaml::Mapping* source = QOV_TRY(support::mapping(*source_value, "accepted metadata source"));
    const std::string kind = QOV_TRY(support::string_field(*source, "kind", "accepted metadata source"));
    const ContainerPath source_path = child(base_path, "source");
    // The kind decides which keys are known. A `commit` beside `selected_root_result` is an
    // ordinary field, while the same key beside `operation_baseline` is collected as unknown.
    if (kind == "selected_root_result") return support::collect_unknown(*source, {"kind", "commit"}, source_path, manifest);
    if (kind == "operation_baseline") return support::collect_unknown(*source, {"kind"}, source_path, manifest);
    // Without a recognized kind there is no key list to compare against, so the walk refuses
    // instead of guessing which keys are new.
    return manifest_error("accepted metadata source kind is unknown");
}

ManifestResult<void> member_acceptance(const yaml::Value& value, const ContainerPath& path,
                                       UnknownFieldManifest& manifest) {
    const yaml::Mapping* member = QOV_TRY(support::mapping(value, "member acceptance"));
    const std::string kind = QOV_TRY(support::string_field(*member, "kind", "member acceptance"));
    // A sub-block under a kind that does not list it is kept whole here, and its own keys are
    // still visited below, so a newer writer's additions inside it are addressed too.
    if (kind == "absent") {
        // For example, an absent member holding `lock_member: {path: a, extra: 1}` yields
        // lock_member as a whole under the member's path and, further down, `extra` under the
        // lock_member path.
        QOV_TRY(support::collect_unknown(*member, {"kind"}, path, manifest));
    } else if (kind == "selected") {
        QOV_TRY(support::collect_unknown(*member, {"kind", "integration", "final_checkout", "lock_member"}, path,
                                         manifest));
    } else if (kind == "unselected_present") {
        QOV_TRY(support::collect_unknown(*member, {"kind", "lock_member"}, path, manifest));
    } else {
        return manifest_error("member acceptance kind is unknown");
    }
    // These three checks run whatever the kind is, and a block that is missing is passed over. The
    // returned mappings are ignored because nothing nested inside them is walked.
    QOV_TRY(block(*member, "integration", "accepted integration", {"branch", "before_commit", "resulting_commit"},
                  child(path, "integration"), manifest));
    QOV_TRY(block(*member, "final_checkout", "accepted checkout", {"branch", "commit"}, child(path, "final_checkout"),
                  manifest));
    QOV_TRY(block(*member, "lock_member", "accepted lock member",
                  {"path", "source_id", "source_kind", "commit", "branch", "detached", "upstream", "dirty",
                   "materialized"},
                  child(path, "lock_member"), manifest));
    return {};
}

ManifestResult<void> member_audit(const yaml::Mapping& workspace, const ContainerPath& path,
                                  UnknownFieldManifest& manifest) {
    const yaml::Value* v = support::field(workspace, "member_audit");
    if (v == nullptr) return {};
    const yaml::Mapping* audit = QOV_TRY(support::mapping(*v, "member audit"));
    const ContainerPath audit_path = child(path, "member_audit");
    // The keys of this mapping are member ids, not field names, so there is no known-key check on
    // the mapping itself; the check starts inside each member's value.
    for (const auto& [key, value] : *audit) {
        const std::string* id = support::look_through(key).get_if<std::string>();
        // The id becomes part of the path, so a key that is not a string could not address what is
        // collected beneath it.
        if (id == nullptr) return manifest_error("member-audit key is not a string");
        // map_child marks the id as an entry of a map, in contrast to the fixed field names that
        // go through child.
        QOV_TRY(member_acceptance(value, support::map_child(audit_path, *id), manifest));
    }
    return {};
}

ManifestResult<void> root(const yaml::Mapping& workspace, const ContainerPath& path, UnknownFieldManifest& manifest) {
    const ContainerPath root_path = child(path, "root");
    const yaml::Mapping* root = QOV_TRY(block(workspace, "root", "accepted root",
                                              {"base", "publication_branch", "baseline_artifact_hashes"}, root_path,
                                              manifest));
    if (root == nullptr) return {};
    // A root without a base is accepted, and the artifact hashes below are still walked.
    if (const yaml::Value* base_value = support::field(*root, "base")) {
        const yaml::Mapping* base = QOV_TRY(support::mapping(*base_value, "accepted root base"));
        const std::string kind = QOV_TRY(support::string_field(*base, "kind", "accepted root base"));
        const ContainerPath base_path = child(root_path, "base");
        // Each kind has its own key set: `symbolic_branch` is unknown under born_detached, and
        // `commit` is unknown under unborn_attached. Adding a kind means adding its branch here,
        // or records that use it are refused.
        if (kind == "born_attached") {
            QOV_TRY(support::collect_unknown(*base, {"kind", "commit", "symbolic_branch"}, base_path, manifest));
        } else if (kind == "born_detached") {
            QOV_TRY(support::collect_unknown(*base, {"kind", "commit"}, base_path, manifest));
        } else if (kind == "unborn_attached") {
            QOV_TRY(support::collect_unknown(*base, {"kind", "symbolic_branch"}, base_path, manifest));
        } else {
            return manifest_error("accepted root base kind is unknown");
        }
    }
    QOV_TRY(block(*root, "baseline_artifact_hashes", "root artifact hashes",
                  {"lock_worktree_sha256", "manifest_worktree_sha256", "lock_commit_sha256", "manifest_commit_sha256"},
                  child(root_path, "baseline_artifact_hashes"), manifest));
    return {};
}

}  // namespace

ManifestResult<void> extract(const yaml::Mapping& record, const ContainerPath& path, UnknownFieldManifest& manifest) {
    // present_field treats a null accepted workspace as absent. The blocks inside it are looked up
    // with field instead, so a null there reaches the mapping check and is refused.
    const yaml::Value* v = support::present_field(record, "accepted_workspace");
    if (v == nullptr) return {};
    return extract_root(*v, child(path, "accepted_workspace"), manifest);
}

// Takes the value and its finished path, so a caller that already holds an accepted workspace can
// start here without a surrounding record.
ManifestResult<void> extract_root(const yaml::Value& accepted_workspace, const ContainerPath& path,
                                  UnknownFieldManifest& manifest) {
    const yaml::Mapping* workspace = QOV_TRY(support::mapping(accepted_workspace, "accepted workspace"));
    // The nested blocks must be listed here as known; a name left out would be collected whole and
    // its contents addressed again by the walks below.
    QOV_TRY(support::collect_unknown(*workspace,
                                     {"operation_baseline_lock_sha256", "metadata_base", "lock", "member_audit", "root"},
                                     path, manifest));
    QOV_TRY(metadata_base(*workspace, path, manifest));
    QOV_TRY(block(*workspace, "lock", "accepted lock", {"exact_yaml", "sha256"}, child(path, "lock"), manifest));
    QOV_TRY(member_audit(*workspace, path, manifest));
    return root(*workspace, path, manifest);
}

}  // namespace qov_core::workspace_ops::merge::record_wire::unknown_fields::extract::accepted
