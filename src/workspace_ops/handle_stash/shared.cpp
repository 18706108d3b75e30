/*
 * Holds the rules and conversions that pushing, listing and restoring a workspace stash build on.
 * A push turns each StashMemberPlan into a bundle row with initial_bundle_member and asks
 * stash_push_needed whether the repository is saved at all; later steps find the native stash
 * again through stash_target and native_stash_matches. The push_lifecycle and restore_state of a
 * row then decide what eligible_for and bundle_is_complete answer. Nothing here keeps state or
 * writes a file: Git is asked only for stash lists, and the caller stores a changed row.
 */
#include "workspace_ops/handle_stash/shared.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "git/stash_support.hpp"
#include "workspace_ops/branch_switch.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace qov_core::workspace_ops::handle_stash::shared {

namespace {

using stash::StashParticipation;
using stash::StashPushLifecycle;
using stash::StashRestoreState;

constexpr std::string_view id_start = "stash_";

// Spells out the ASCII ranges, so the locale has no say in which ids pass. Colon, slash and space
// are left out: a colon ends the id inside a native message, and a slash would split the bundle's
// file name.
bool portable(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Ignored paths are recognised by Git's "!" mark in the entries; a mark in either status column is
// enough.
bool has_ignored_entry(const git::GitStatus& status) {
    return std::ranges::any_of(status.entries, [](const git::GitFileStatus& entry) {
        return entry.index_status == "!" || entry.worktree_status == "!";
    });
}

}  // namespace

std::string generate_stash_id() {
    std::string marker = preamble_records::now_marker();
    std::ranges::replace(marker, '-', '_');
    // A colon left in the marker would fail validate_stash_id and would cut the id short when
    // native_qov_stash_id reads it back from a message.
    std::ranges::replace(marker, ':', '_');
    return std::string(id_start) + marker;
}

Result<std::string> validate_stash_id(std::string_view id) {
    // The length test refuses a bare "stash_" (6 characters) and lets "stash_a" (7) go on to the
    // character test, which refuses "stash_a:b" for its colon.
    if (id.size() <= id_start.size() || !id.starts_with(id_start) || !std::ranges::all_of(id, portable)) {
        return fail(ErrorCode::InvalidRequest, "stash_id must start with stash_ and contain only portable characters");
    }
    return std::string(id);
}

// The closing colon makes the prefix match whole ids only: "qov:stash_1:" does not begin a message
// that carries "qov:stash_12:".
std::string stash_prefix(std::string_view stash_id) { return fmt::format("qov:{}:", stash_id); }

// A row whose save was never recorded has no object id yet, so the prefix alone has to find its
// stash.
git::GitStashTarget stash_target(std::string_view stash_id, const stash::StashBundleMember& member) {
    return git::GitStashTarget{member.native_stash_object_id, stash_prefix(stash_id)};
}

std::filesystem::path target_repository(const std::filesystem::path& root, const artifact::ManifestArtifact& manifest,
                                        std::string_view id) {
    if (id == model::root_member_id) return root;
    const auto member = branch_switch::manifest_member(manifest, id);
    return member ? root / member->get().path : root;
}

Result<void> ensure_git_member(const artifact::ManifestMember& member) {
    if (member.type != artifact::ArtifactSourceKind::Git) {
        return fail(ErrorCode::UnsupportedSourceKind,
                    fmt::format("stash supports only git members; '{}' is not git", member.id));
    }
    return {};
}

// The flags decide as much as the status does: with nothing staged or unstaged and 3 untracked
// files, the answer is false without include_untracked and true with it. Ignored entries count
// only under include_ignored.
bool stash_push_needed(const git::GitStatus& status, bool include_untracked, bool include_ignored) {
    if (status.staged > 0 || status.unstaged > 0) return true;
    if (include_untracked && status.untracked > 0) return true;
    return include_ignored && has_ignored_entry(status);
}

// Goes by status.dirty alone and knows nothing of the push's flags. A dry run shows the row as
// built here, while a real push settles the three states again with stash_push_needed before it
// saves.
stash::StashBundleMember initial_bundle_member(const StashMemberPlan& plan, std::string full_stash_message) {
    stash::StashBundleMember row;
    row.member_id = plan.target_id;
    row.path = plan.member_path;
    row.full_stash_message = std::move(full_stash_message);
    row.branch_before = plan.head.branch;
    row.head_before = plan.head.oid;
    row.dirty_summary = stash::StashDirtySummary{plan.status.staged > 0, plan.status.unstaged > 0,
                                                 plan.status.untracked > 0, has_ignored_entry(plan.status)};
    if (plan.status.dirty) {
        row.participation = StashParticipation::Stashed;
        row.push_lifecycle = StashPushLifecycle::Unattempted;
        // Missing holds until a save is recorded, because there is no native stash to restore
        // before that; the push then moves the row to Pending.
        row.restore_state = StashRestoreState::Missing;
    } else {
        row.participation = StashParticipation::Empty;
        row.push_lifecycle = StashPushLifecycle::Empty;
        row.restore_state = StashRestoreState::Noop;
    }
    return row;
}

// One match is enough, and a criterion the target lacks is passed over. A target with neither an
// object id nor a prefix matches nothing.
bool native_stash_matches(const git::GitStashEntry& entry, const git::GitStashTarget& target) {
    if (target.object_id && entry.oid == *target.object_id) return true;
    return target.message_prefix && git::stash_message_matches(entry.message, *target.message_prefix);
}

Result<git::GitStashEntry> find_native_stash(const git::GitRepository& git, const std::filesystem::path& repository,
                                             const std::string& object_id, const std::string& prefix) {
    const git::GitStashTarget target{object_id, prefix};
    for (git::GitStashEntry& entry : QOV_TRY(git.stash_list(repository))) {
        if (native_stash_matches(entry, target)) return std::move(entry);
    }
    return fail(ErrorCode::StashIncomplete, "saved stash was not listed");
}

Result<bool> native_stash_exists(const git::GitRepository& git, const std::filesystem::path& repository,
                                 const git::GitStashTarget& target) {
    const auto entries = QOV_TRY(git.stash_list(repository));
    return std::ranges::any_of(entries,
                               [&](const git::GitStashEntry& entry) { return native_stash_matches(entry, target); });
}

// Undoes stash_prefix. In "On main: qov:stash_a1: workspace stash" the mark is found at 9, the
// rest starts at 13 and its first colon is at 8, which gives "stash_a1". A message without the
// mark, without a closing colon or with another kind of id gives none, so a user's own stashes are
// passed over.
std::optional<std::string> native_qov_stash_id(std::string_view message) {
    const std::size_t start = message.find("qov:");
    if (start == std::string_view::npos) return std::nullopt;
    const std::string_view rest = message.substr(start + 4);
    const std::size_t end = rest.find(':');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view id = rest.substr(0, end);
    if (id.size() < id_start.size() || !id.starts_with(id_start)) return std::nullopt;
    return std::string(id);
}

Result<std::vector<std::string>> resolve_stash_selection(const artifact::ManifestArtifact& manifest,
                                                         const artifact::LockArtifact& lock,
                                                         const std::optional<msg::Selection>& selection) {
    return target_selection::resolve_locked_action_selection(manifest, lock, selection, msg::ActionKind::Stash);
}

// Apply and pop need a Pending row, so changes already applied are not laid over the checkout a
// second time. Drop also takes Applied, since applying leaves the native stash in the list, and
// Missing.
bool eligible_for(const stash::StashBundleMember& member, msg::StashOp op) {
    if (member.push_lifecycle != StashPushLifecycle::Saved) return false;
    if (op == msg::StashOp::drop) {
        return member.restore_state == StashRestoreState::Pending ||
               member.restore_state == StashRestoreState::Applied ||
               member.restore_state == StashRestoreState::Missing;
    }
    return member.restore_state == StashRestoreState::Pending;
}

std::vector<std::string> eligible_bundle_members(const stash::StashBundle& bundle, msg::StashOp op) {
    std::vector<std::string> ids;
    for (const auto& member : bundle.members) {
        if (eligible_for(member, op)) ids.push_back(member.member_id);
    }
    return ids;
}

// A row in Saving or Failed keeps the bundle incomplete, and so does a saved row that is Pending,
// Applied or Missing. Popped plus Empty/Noop is complete; Popped plus Applied is not. A bundle
// without members counts as complete.
bool bundle_is_complete(const stash::StashBundle& bundle) {
    return std::ranges::all_of(bundle.members, [](const stash::StashBundleMember& member) {
        // A save that a killed push never attempted left its changes in the checkout: nothing of
        // it waits in a stash.
        if (member.push_lifecycle == StashPushLifecycle::Unattempted) return true;
        const bool settled = member.push_lifecycle == StashPushLifecycle::Saved ||
                             member.push_lifecycle == StashPushLifecycle::Empty;
        const bool finished = member.restore_state == StashRestoreState::Popped ||
                              member.restore_state == StashRestoreState::Dropped ||
                              member.restore_state == StashRestoreState::Noop;
        return settled && finished;
    });
}

Result<void> ensure_selected_in_bundle(const stash::StashBundle& bundle, const std::vector<std::string>& selected) {
    for (const std::string& id : selected) {
        if (std::ranges::find(bundle.members, id, &stash::StashBundleMember::member_id) == bundle.members.end()) {
            return fail(ErrorCode::InvalidRequest,
                        fmt::format("member '{}' is not part of stash '{}'", id, bundle.stash_id));
        }
    }
    return {};
}

ModelError restore_target_error(const ModelError& error, std::string_view target_id, std::string_view member_path) {
    ModelError reported = error;
    if (error.code == ErrorCode::GitCommandFailed) {
        // The kind of failure is read from the message text, so this depends on the wording of the
        // Git layer. Conflict wins when both texts occur; a failure with neither, or with another
        // code, keeps its code and only gains the member context.
        const bool conflict = error.message.find("conflict") != std::string::npos;
        const bool missing = error.message.find(git::stash_not_found_message) != std::string::npos;
        if (conflict || missing) {
            reported = ModelError(conflict ? ErrorCode::StashConflict : ErrorCode::StashIncomplete, error.message);
        }
    }
    return std::move(reported).with_member(target_id, member_path);
}

// Only the ids and the warning are real here; the time and the suffix are filler text. The bundle
// has no members, so eligible_bundle_members finds nothing in it to act on.
stash::StashBundle orphan_warning_bundle(std::string workspace_id, std::string stash_id, stash::StashWarning warning) {
    stash::StashBundle bundle;
    bundle.schema = std::string(stash::stash_bundle_schema);
    bundle.workspace_id = std::move(workspace_id);
    bundle.stash_id = std::move(stash_id);
    bundle.created_at = "unknown";
    bundle.message_suffix = "orphan native stash";
    bundle.warnings.push_back(std::move(warning));
    return bundle;
}

stash::StashErrorDetail error_detail(const ModelError& error) {
    return stash::StashErrorDetail{std::string(error_code_name(error.code)), error.message};
}

}  // namespace qov_core::workspace_ops::handle_stash::shared
