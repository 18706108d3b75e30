/*
 * Supplies the stash tests with one valid bundle and with the golden texts it is compared against.
 * saved_bundle builds two contrasting members, and its parameters let tests vary the id and the
 * creation time. With the defaults its rendering equals golden/bundle_saved.yaml, so changing a
 * value here calls for the same change there.
 */
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "stash/bundle.hpp"
#include "support/git_fixture.hpp"
#include "support/source_tree.hpp"
#include "support/model_error_print.hpp"

namespace qov_stash_test {

using namespace qov_core::stash;

// The text of a file under tests/stash/golden.
inline std::string golden(std::string_view name) {
    return qov_test::read_file(qov_test::source_file("tests/stash/golden") / name);
}

// Exactly 40 hex digits, so tests get a bad length by dropping or adding one.
inline const std::string head_id = "0123456789abcdef0123456789abcdef01234567";
inline const std::string stash_object = "89abcdef0123456789abcdef0123456789abcdef";

// golden/bundle_saved.yaml: the root saved into a native stash, and a member that had nothing to
// stash and whose branch and head were not known.
inline StashBundle saved_bundle(std::string stash_id = "stash_1", std::string created_at = "unix-ms:1700000000000") {
    StashBundleMember root;
    root.member_id = "@root";
    root.path = ".";
    root.participation = StashParticipation::Stashed;
    root.push_lifecycle = StashPushLifecycle::Saved;
    root.restore_state = StashRestoreState::Pending;
    root.branch_before = "main";
    root.head_before = head_id;
    // Must be built before the parameter is moved into the bundle below.
    root.full_stash_message = "qov:" + stash_id + ": wip";
    root.dirty_summary = StashDirtySummary{.staged = true, .unstaged = false, .untracked = true, .ignored = false};
    root.native_stash_object_id = stash_object;
    root.native_stash_display_ref = "stash@{0}";
    StashBundleMember app;
    app.member_id = "mem_app";
    app.path = "apps/web";
    app.participation = StashParticipation::Empty;
    app.push_lifecycle = StashPushLifecycle::Empty;
    app.restore_state = StashRestoreState::Noop;
    app.full_stash_message = "qov:" + stash_id + ": wip";
    StashBundle bundle;
    bundle.schema = "qov.stash-bundle/v0";
    bundle.workspace_id = "ws_demo";
    bundle.stash_id = std::move(stash_id);
    bundle.created_at = std::move(created_at);
    bundle.message_suffix = "wip";
    bundle.include_untracked = true;
    bundle.include_ignored = false;
    // Validation wants a row in members for each id here, and an id here for each row.
    bundle.selected_members = {"@root", "mem_app"};
    bundle.members = {root, app};
    return bundle;
}

}  // namespace qov_stash_test
