/*
 * Takes a record's baseline through stages: both texts must be present, match their digests and
 * parse, then the selection is compared with the manifest's members, each selected member with its
 * participant and lock rows, and last the root checkout with the root participant. The first
 * mismatch ends the check with its own detail. The views and pointers gathered on the way refer to
 * the record and the parsed texts, so they hold only within the call.
 */
#include "workspace_ops/merge/v1_validate/baseline.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <set>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "workspace_ops/merge/v1_validate/common.hpp"
#include "workspace_ops/merge/acceptance/parsed_text.hpp"

namespace qov_core::workspace_ops::merge::v1_validate::baseline {

namespace {

using Record = MergeOperationRecordV1;

constexpr std::string_view root_target = qov_core::model::root_member_id;

Result<void> refuse(const Record& record, std::string_view detail) { return fail(common::unreadable(record, detail)); }

}  // namespace

Result<void> validate_v1_baseline(const Record& record) {
    const auto& b = record.baseline;
    if (!b.manifest_yaml) return refuse(record, "baseline manifest bytes are missing");
    if (!b.lock_yaml) return refuse(record, "baseline lock bytes are missing");
    const auto manifest_text = merge::acceptance::parsed_text<artifact::ManifestArtifact>(*b.manifest_yaml);
    const auto lock_text = merge::acceptance::parsed_text<artifact::LockArtifact>(*b.lock_yaml);
    // Digests are compared before the parse results are looked at, so text that is both altered
    // and malformed is reported as a digest mismatch.
    if (manifest_text->digest != b.manifest_sha256 || lock_text->digest != b.lock_sha256)
        return refuse(record, "baseline bytes do not match their digests");
    const auto& manifest = manifest_text->value;
    if (!manifest) return refuse(record, "baseline manifest bytes are invalid");
    const auto& lock = lock_text->value;
    if (!lock) return refuse(record, "baseline lock bytes are invalid");
    if (manifest->workspace.id != record.workspace_id || lock->workspace_id != record.workspace_id)
        return refuse(record, "baseline workspace identity changed");

    // The list keeps the record's order for the comparison below, while the set answers membership
    // during the manifest scan.
    std::vector<std::string_view> selected_in_record;
    std::set<std::string_view> selected;
    for (const std::string& target : record.selected_targets) {
        if (target == root_target) continue;
        selected_in_record.push_back(target);
        selected.insert(target);
    }
    std::vector<const artifact::ManifestMember*> selected_in_manifest;
    for (const artifact::ManifestMember& member : manifest->members) {
        if (member.active && selected.contains(member.id)) selected_in_manifest.push_back(&member);
    }
    // Sizes go first because this form of std::equal reads as many manifest entries as the record
    // lists. With mem_a, mem_b in the record and mem_b, mem_a in the manifest, sizes agree but the
    // first pair differs; an inactive member leaves the manifest list shorter.
    const bool same_order =
        selected_in_manifest.size() == selected_in_record.size() &&
        std::equal(selected_in_record.begin(), selected_in_record.end(), selected_in_manifest.begin(),
                   [](std::string_view id, const artifact::ManifestMember* member) { return id == member->id; });
    if (!same_order) return refuse(record, "selected members are not active baseline members in manifest order");

    for (const artifact::ManifestMember* member : selected_in_manifest) {
        const auto participant = record.participants.find(member->id);
        bool same = participant != record.participants.end() && participant->second.path == member->path;
        // A member without a lock row passes on its participant path alone; an existing row must
        // also agree with the manifest.
        if (const auto row = lock->members.find(member->id); same && row != lock->members.end()) {
            same = row->second.path == member->path && row->second.source_id == member->source_id &&
                   row->second.source_kind == member->type;
        }
        if (!same) return refuse(record, "selected member baseline identity changed");
    }

    if (const auto root = record.participants.find(std::string(root_target)); root != record.participants.end()) {
        // An empty optional equals no value, so a selected root needs both a head and a branch.
        if (b.root_head != root->second.before_commit || b.root_branch != root->second.target_branch ||
            !b.lock_commit_sha256 || !b.manifest_commit_sha256)
            return refuse(record, "selected root baseline checkout changed");
    } else if (!b.root_head && !b.root_branch) {
        // For an unselected root either field is enough: a branch without a head is unborn, a head
        // without a branch is detached.
        return refuse(record, "baseline root checkout is neither born nor unborn-attached");
    }
    return {};
}

}  // namespace qov_core::workspace_ops::merge::v1_validate::baseline
