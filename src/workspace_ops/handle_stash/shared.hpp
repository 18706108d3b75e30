#pragma once

// The rules every stash operation shares: stash ids, native stash messages and how a bundle
// member's native stash is found again, the member states a bundle moves through, and which
// members an operation may act on.
//
// A workspace stash is one native stash per repository that had work to keep, plus one bundle
// record that names them. Native stashes belong to it by the object id the bundle records and
// by their message, which begins "qov:<stash id>:".

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "git/repository.hpp"
#include "git/types.hpp"
#include "model/result.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "stash/bundle.hpp"

namespace qov_core::workspace_ops::handle_stash::shared {

namespace msg = protocol::messages;

// One selected repository of a push.
struct StashMemberPlan {
    std::string target_id;    // the member id, or "@root"
    std::string member_path;  // "." for the root
    std::filesystem::path repository;
    git::GitStatus status;
    git::GitHeadState head;
    msg::TargetKind target_kind = msg::TargetKind::Member;
};

// "stash_unix_ms_<milliseconds since the epoch>".
std::string generate_stash_id();

// The id when it is "stash_" and at least one more portable character (ASCII letters, digits,
// ".", "-", "_"); InvalidRequest otherwise. The id becomes a file name and part of a message.
Result<std::string> validate_stash_id(std::string_view id);

// "qov:<stash id>:"
std::string stash_prefix(std::string_view stash_id);

// What names a member's native stash: its recorded object id, then the message prefix.
git::GitStashTarget stash_target(std::string_view stash_id, const stash::StashBundleMember& member);

// Where the repository of a target id is: the root for "@root", else the manifest member's path
// below it (the root itself for an id the manifest lacks, which the target's plan refuses).
std::filesystem::path target_repository(const std::filesystem::path& root, const artifact::ManifestArtifact& manifest,
                                        std::string_view id);

// UnsupportedSourceKind for a member that is not a Git repository by declaration.
Result<void> ensure_git_member(const artifact::ManifestMember& member);

// Whether the status holds anything a save with these flags would keep. Conflicted entries alone
// do not count.
bool stash_push_needed(const git::GitStatus& status, bool include_untracked, bool include_ignored);

// The member row before any save: stashed and unattempted when the repository is dirty, else
// empty with nothing to restore.
stash::StashBundleMember initial_bundle_member(const StashMemberPlan& plan, std::string full_stash_message);

// The entry of the repository's stash list that the target names: the same object id, or a
// message carrying the target's whole-id prefix (at its start or after the branch note).
bool native_stash_matches(const git::GitStashEntry& entry, const git::GitStashTarget& target);

// The entry just saved: the first with the reported object id or the prefix. StashIncomplete
// "saved stash was not listed" when there is none.
Result<git::GitStashEntry> find_native_stash(const git::GitRepository& git, const std::filesystem::path& repository,
                                             const std::string& object_id, const std::string& prefix);

// Whether the repository holds the stash the target names.
Result<bool> native_stash_exists(const git::GitRepository& git, const std::filesystem::path& repository,
                                 const git::GitStashTarget& target);

// The workspace stash id a native message carries after its first "qov:", or none.
std::optional<std::string> native_qov_stash_id(std::string_view message);

// The selected member ids (each with a lock row), then "@root" when selected.
Result<std::vector<std::string>> resolve_stash_selection(const artifact::ManifestArtifact& manifest,
                                                         const artifact::LockArtifact& lock,
                                                         const std::optional<msg::Selection>& selection);

// Whether the operation (apply, pop or drop) may act on the member: saved, and pending (drop:
// pending, applied or missing).
bool eligible_for(const stash::StashBundleMember& member, msg::StashOp op);
std::vector<std::string> eligible_bundle_members(const stash::StashBundle& bundle, msg::StashOp op);

// Every member saved or empty, and popped, dropped or nothing to restore.
bool bundle_is_complete(const stash::StashBundle& bundle);

// InvalidRequest for the first selected id that no member of the bundle has.
Result<void> ensure_selected_in_bundle(const stash::StashBundle& bundle, const std::vector<std::string>& selected);

// The error to report for a failed native restore, in the target's member context: a conflict is
// StashConflict, a stash the backend could not find StashIncomplete.
ModelError restore_target_error(const ModelError& error, std::string_view target_id, std::string_view member_path);

// The bundle row shown for native stashes of an id that has no bundle; never written.
stash::StashBundle orphan_warning_bundle(std::string workspace_id, std::string stash_id, stash::StashWarning warning);

// The failure as a bundle member records it.
stash::StashErrorDetail error_detail(const ModelError& error);

}  // namespace qov_core::workspace_ops::handle_stash::shared
