#pragma once

// The one grammar that turns a request's target selection into an ordered list of targets: the
// workspace root and members declared in the manifest. Everything here is pure: it reads the
// manifest, the lock and the selection, and touches no file and no repository.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "model/result.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::workspace_ops::target_selection {

using artifact::ManifestMember;
using protocol::messages::ActionKind;
using protocol::messages::Selection;

// One resolved target: the workspace root, or a member held by reference into the manifest that
// was read (the manifest must outlive the target).
class SelectedTarget {
  public:
    static SelectedTarget root() { return SelectedTarget(nullptr); }
    static SelectedTarget of(const ManifestMember& member) { return SelectedTarget(&member); }

    bool is_root() const { return member_ == nullptr; }
    // The member entry; only for a member target.
    const ManifestMember& member() const { return *member_; }

  private:
    explicit SelectedTarget(const ManifestMember* member) : member_(member) {}
    const ManifestMember* member_;
};

// "@root" for the root, the member id for a member.
std::string_view target_key(const SelectedTarget& target);
// Two targets are the same when their keys are equal byte for byte.
bool same_target(const SelectedTarget& a, const SelectedTarget& b);
// The active members in manifest order.
std::vector<SelectedTarget> active_members(std::span<const ManifestMember> members);

// The member with exactly this id; refused when it is missing, declared twice or inactive.
Result<std::reference_wrapper<const ManifestMember>> find_member_by_id(std::span<const ManifestMember> members,
                                                                       std::string_view id);

// The targets of the tokens in order, each key once (its first occurrence wins).
Result<std::vector<SelectedTarget>> expand_tokens(std::span<const ManifestMember> members,
                                                  bool members_only_default, std::span<const std::string> tokens);

// The targets of the selection for the command kind: default set, exclusions and root rule.
Result<std::vector<SelectedTarget>> resolve_action_targets(const artifact::ManifestArtifact& manifest,
                                                           const std::optional<Selection>& selection,
                                                           ActionKind kind);
// The keys of `resolve_action_targets`, in order.
Result<std::vector<std::string>> resolve_action_ids(const artifact::ManifestArtifact& manifest,
                                                    const std::optional<Selection>& selection, ActionKind kind);
Result<std::vector<SelectedTarget>> resolve_merge_targets(const artifact::ManifestArtifact& manifest,
                                                          const std::optional<Selection>& selection);

// The selected member ids, each of which must have a lock row, then "@root" last when the root
// was selected.
Result<std::vector<std::string>> resolve_locked_action_selection(const artifact::ManifestArtifact& manifest,
                                                                 const artifact::LockArtifact& lock,
                                                                 const std::optional<Selection>& selection,
                                                                 ActionKind kind);

// A frozen participant of an open merge: its id, and its recorded path when it is a member.
struct OpenMergeParticipant {
    std::string_view id;
    std::optional<std::string_view> member_path;
};

// Whether a selector names the participant: its id, or a member's recorded path.
bool names_participant(const OpenMergeParticipant& participant, std::string_view text);

// The ids of the participants that the stage of an open merge selects, in participant order:
// every one when the selection asks for all or a token is "@default" or "@all", else those a token
// names; then none is kept that an exclusion names, and none at all when an exclusion is
// "@default" or "@all". There is no default set: a selection of exclusions alone keeps nothing.
std::vector<std::string> resolve_open_merge_stage_ids(std::span<const OpenMergeParticipant> participants,
                                                      const Selection& selection);

// The one literal selector of repository attach (`attach` true) or detach; not looked up here.
Result<std::string> validate_single_literal_selector(const std::optional<Selection>& selection, bool attach);

}  // namespace qov_core::workspace_ops::target_selection
