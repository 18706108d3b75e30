/*
 * Expands a request's selection tokens against the manifest's members into the targets a command
 * works on. A rule per action kind says what "@default" covers and whether the root may be a
 * target. Tokens are expanded one by one and joined without repeats, then exclusions are
 * subtracted and the root rule is applied; the id, merge and lock-checked resolvers all build on
 * that result. Two paths stand apart: the check for a single literal selector, and the stage
 * selection of an open merge, which matches a list of participants and not the manifest.
 */
#include "workspace_ops/target_selection/target_selection.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "model/ids.hpp"
#include "operation/structural_selection.hpp"
#include "workspace/member_path.hpp"

namespace qov_core::workspace_ops::target_selection {

namespace {

using artifact::ManifestArtifact;

// Both the token that names the root in a request and the key that stands for it in the id lists
// returned below.
constexpr std::string_view root_key = "@root";

// How one command kind reads a selection.
struct KindRule {
    std::string_view display_name;  // only in the "@root" refusal
    // For status (false) an empty selection gives the root and then the active members; for tag
    // (true) it gives the members alone, though "@root" can still be asked for.
    bool members_only_default;      // "@default" is the active members, without the root
    // When false, a root brought in by "@all" is dropped quietly, while one named as "@root" is an
    // error.
    bool root_allowed;
};

// Kinds without a rule accept no selection at all.
std::optional<KindRule> kind_rule(ActionKind kind) {
    // There is no default label, so a compiler's switch warning can point at a kind added without
    // a decision here.
    switch (kind) {
        case ActionKind::Materialize: return KindRule{"materialize", true, false};
        case ActionKind::Status: return KindRule{"status", false, true};
        case ActionKind::Snapshot: return KindRule{"snapshot", true, false};
        case ActionKind::Tag: return KindRule{"tag", true, true};
        case ActionKind::PullHead: return KindRule{"pull", false, true};
        case ActionKind::PullSnapshot: return KindRule{"pull snapshot", true, false};
        case ActionKind::Push: return KindRule{"push", false, true};
        case ActionKind::Capture: return KindRule{"capture", true, false};
        case ActionKind::Commit: return KindRule{"commit", false, true};
        case ActionKind::Stage: return KindRule{"stage", false, true};
        case ActionKind::Ls: return KindRule{"ls", true, true};
        case ActionKind::Forall: return KindRule{"forall", true, true};
        case ActionKind::RepoSync: return KindRule{"repo sync", true, false};
        case ActionKind::Stash: return KindRule{"stash", true, true};
        case ActionKind::Branch: return KindRule{"branch", true, true};
        case ActionKind::CloneWorkspace: return KindRule{"clone", true, false};
        case ActionKind::Diff: return KindRule{"diff", false, true};
        case ActionKind::Merge: return KindRule{"merge", false, true};
        case ActionKind::Log: return KindRule{"log", false, true};
        case ActionKind::RemoteIdentity: return KindRule{"auth identity", true, true};
        case ActionKind::CreateWorkspace:
        case ActionKind::InitFromSources:
        case ActionKind::AddExistingRepo:
        case ActionKind::CreateRepo:
        case ActionKind::ListSnapshots:
        case ActionKind::CloneRepoMember:
        case ActionKind::DetachRepoMember:
        case ActionKind::AttachRepoMember:
        case ActionKind::CloneLocalWorkspace:
        case ActionKind::LocalFamily: return std::nullopt;
    }
    return std::nullopt;
}

// The one active member declared at exactly this path text (not its parsed form).
Result<SelectedTarget> member_by_path(std::span<const ManifestMember> members, const std::string& token) {
    // The parse only tests validity and its result is dropped. Matching uses the raw token, so
    // another spelling of a declared path is not selected.
    if (auto parsed = workspace::MemberPath::parse(token); !parsed) return fail(std::move(parsed).error());
    const ManifestMember* found = nullptr;
    bool inactive_seen = false;
    for (const auto& member : members) {
        if (member.path != token) continue;
        // An inactive row does not end the search, since an active one may share its path.
        // Inactive plus active gives the active one, two active are ambiguous, and only inactive
        // ones give MemberInactive.
        if (!member.active) {
            inactive_seen = true;
            continue;
        }
        if (found != nullptr) return fail(ErrorCode::InvalidRequest, "active member path selection is ambiguous");
        found = &member;
    }
    if (found != nullptr) return SelectedTarget::of(*found);
    if (inactive_seen) return fail(ErrorCode::MemberInactive, "selected member path has only inactive designations");
    // The path asked for goes with the refusal, so that a front end can show which one it was.
    ModelError missing(ErrorCode::MemberNotFound, "member path not found");
    missing.member_path = token;
    return fail(std::move(missing));
}

// The order of the tests decides how a token is read: known selectors, then a refusal of any other
// "@" word, then "mem_" as an id, and the rest as a path. A token starting with "mem_" is
// therefore never tried as a path.
Result<std::vector<SelectedTarget>> expand_token(std::span<const ManifestMember> members, bool members_only_default,
                                                 const std::string& token) {
    std::vector<SelectedTarget> out;
    // "@all" includes the root whatever the kind; resolve_action_targets removes it later where
    // the kind does not take it.
    if (token == "@all" || (token == "@default" && !members_only_default)) {
        out.push_back(SelectedTarget::root());
        std::ranges::move(active_members(members), std::back_inserter(out));
        return out;
    }
    if (token == "@default") return active_members(members);
    if (token == root_key) return std::vector{SelectedTarget::root()};
    if (token.starts_with('@')) {
        return fail(ErrorCode::InvalidRequest, fmt::format("unknown target selector '{}'", token));
    }
    if (token.starts_with("mem_")) {
        // Parsed before the lookup, so a malformed id gets the parser's error and not "member id
        // not found".
        if (auto id = model::MemberId::parse_str(token); !id) return fail(std::move(id).error());
        return std::vector{SelectedTarget::of(QOV_TRY(find_member_by_id(members, token)).get())};
    }
    return std::vector{QOV_TRY(member_by_path(members, token))};
}

}  // namespace

// The result is a view: for a member it borrows the id text, so it must not outlive that member.
std::string_view target_key(const SelectedTarget& target) {
    return target.is_root() ? root_key : std::string_view(target.member().id);
}

bool same_target(const SelectedTarget& a, const SelectedTarget& b) { return target_key(a) == target_key(b); }

// Keeps manifest order. Inactive members are skipped without an error here, whereas naming one by
// id or path is refused.
std::vector<SelectedTarget> active_members(std::span<const ManifestMember> members) {
    std::vector<SelectedTarget> out;
    for (const auto& member : members) {
        if (member.active) out.push_back(SelectedTarget::of(member));
    }
    return out;
}

Result<std::reference_wrapper<const ManifestMember>> find_member_by_id(std::span<const ManifestMember> members,
                                                                       std::string_view id) {
    const auto first = std::ranges::find(members, id, &ManifestMember::id);
    if (first == members.end()) {
        return fail(model::member_not_found(id, "member id not found"));
    }
    // Repeats are looked for before activity, so two rows with one id are ambiguous even if just
    // one is active. Path lookup differs: it ignores the inactive rows.
    if (std::ranges::find(std::next(first), members.end(), id, &ManifestMember::id) != members.end()) {
        return fail(ErrorCode::InvalidRequest, "member id selection is ambiguous");
    }
    if (!first->active) return fail(ErrorCode::MemberInactive, "selected member is inactive");
    return std::cref(*first);
}

// Targets keep the order of their first appearance. With active members a and b and a members-only
// default, the path of a followed by "@default" gives a, b. The first token that fails ends the
// call.
Result<std::vector<SelectedTarget>> expand_tokens(std::span<const ManifestMember> members,
                                                  bool members_only_default, std::span<const std::string> tokens) {
    std::vector<SelectedTarget> out;
    // Keys are compared, so a member reached once by id and once by path counts once. The set
    // holds views and relies on the id text living outside the inner list.
    std::set<std::string_view> seen;
    for (const auto& token : tokens) {
        for (const auto& target : QOV_TRY(expand_token(members, members_only_default, token))) {
            if (seen.insert(target_key(target)).second) out.push_back(target);
        }
    }
    return out;
}

Result<std::vector<SelectedTarget>> resolve_action_targets(const ManifestArtifact& manifest,
                                                           const std::optional<Selection>& selection,
                                                           ActionKind kind) {
    const auto rule = kind_rule(kind);
    if (!rule) {
        // A kind without a rule gives an empty list when nothing explicit was asked for, and not
        // the default members.
        if (operation::has_explicit_target_selection(selection)) {
            return fail(ErrorCode::InvalidRequest,
                        fmt::format("{} operates on a whole workspace and does not accept target selection",
                                    protocol::enum_name(kind)));
        }
        return std::vector<SelectedTarget>{};
    }
    // Exclusions alone narrow the default set: an empty token list stands for "@default".
    const auto tokens = protocol::messages::selection_tokens(selection);
    // Taken from the raw tokens, because after expansion a root from "@all" looks the same as one
    // from "@root".
    const bool root_named = std::ranges::find(tokens, root_key) != tokens.end();
    auto selected = QOV_TRY(expand_tokens(manifest.members, rule->members_only_default, tokens));
    const std::vector<std::string> no_exclusions;
    // Exclusions are expanded directly, so an empty list stays empty and is not read as
    // "@default". They follow the same lookups, so excluding an unknown or inactive member is an
    // error.
    const auto& exclusion_tokens = selection ? selection->exclude : no_exclusions;
    const auto excluded = QOV_TRY(expand_tokens(manifest.members, rule->members_only_default, exclusion_tokens));
    std::erase_if(selected, [&](const SelectedTarget& target) {
        return std::ranges::any_of(excluded, [&](const SelectedTarget& e) { return same_target(target, e); });
    });
    // Applied after the exclusions. For snapshot, "@all" quietly loses its root and "@root" is
    // refused, but "@root" with "@root" excluded passes and leaves nothing. An empty result is not
    // an error here.
    if (!rule->root_allowed) {
        const bool root_left = std::ranges::any_of(selected, &SelectedTarget::is_root);
        if (root_named && root_left) {
            return fail(ErrorCode::InvalidRequest,
                        fmt::format("{} does not support an explicit @root target; select members instead",
                                    rule->display_name));
        }
        std::erase_if(selected, [](const SelectedTarget& target) { return target.is_root(); });
    }
    return selected;
}

// The root appears as "@root" at its place in the target order, which differs from
// resolve_locked_action_selection.
Result<std::vector<std::string>> resolve_action_ids(const ManifestArtifact& manifest,
                                                    const std::optional<Selection>& selection, ActionKind kind) {
    std::vector<std::string> ids;
    for (const auto& target : QOV_TRY(resolve_action_targets(manifest, selection, kind))) {
        ids.emplace_back(target_key(target));
    }
    return ids;
}

Result<std::vector<SelectedTarget>> resolve_merge_targets(const ManifestArtifact& manifest,
                                                          const std::optional<Selection>& selection) {
    return resolve_action_targets(manifest, selection, ActionKind::Merge);
}

// Member ids come first, in target order, and the root goes last: commit with no selection over
// active a and b gives a, b, "@root". The root needs no lock row; a member without one fails the
// call, and the error carries its id.
Result<std::vector<std::string>> resolve_locked_action_selection(const ManifestArtifact& manifest,
                                                                 const artifact::LockArtifact& lock,
                                                                 const std::optional<Selection>& selection,
                                                                 ActionKind kind) {
    std::vector<std::string> ids;
    bool root_selected = false;
    for (const auto& target : QOV_TRY(resolve_action_targets(manifest, selection, kind))) {
        if (target.is_root()) {
            root_selected = true;
            continue;
        }
        const auto& id = target.member().id;
        if (!lock.members.contains(id)) {
            ModelError missing(ErrorCode::LockNotFound, fmt::format("lock record missing for member '{}'", id));
            missing.member_id = id;
            return fail(std::move(missing));
        }
        ids.push_back(id);
    }
    if (root_selected) ids.emplace_back(root_key);
    return ids;
}

Result<std::string> validate_single_literal_selector(const std::optional<Selection>& selection, bool attach) {
    const std::string_view count_message = attach ? "repo attach requires exactly one literal member id"
                                                  : "repo detach requires exactly one literal member id or path";
    if (!selection) return fail(ErrorCode::InvalidRequest, std::string(count_message));
    // Sets and exclusions are refused ahead of the count, so they get their own message.
    if (selection->all.value_or(false) || !selection->exclude.empty()) {
        return fail(ErrorCode::InvalidRequest, "repo lifecycle selectors do not support sets or exclusions");
    }
    if (attach && !selection->paths.empty()) {
        return fail(ErrorCode::InvalidRequest, "repo attach requires a literal member id, not a path");
    }
    // The three lists are counted together, so one member id plus one path makes two and is
    // refused. A count of one also ensures that the pick below finds a non-empty list.
    const std::size_t count = selection->members.size() + selection->paths.size() + selection->selectors.size();
    if (count != 1) return fail(ErrorCode::InvalidRequest, std::string(count_message));
    const std::string& text = !selection->members.empty() ? selection->members.front()
                              : !selection->paths.empty() ? selection->paths.front()
                                                          : selection->selectors.front();
    // A lone "@all" passes the count but names a set, so it is refused as not literal. For detach
    // any other text is returned as given; nothing here looks it up in the manifest.
    if (text.starts_with('@')) return fail(ErrorCode::InvalidRequest, std::string(count_message));
    if (attach && !text.starts_with("mem_")) {
        return fail(ErrorCode::InvalidRequest, "repo attach requires a literal mem_... member id");
    }
    return text;
}

bool names_participant(const OpenMergeParticipant& participant, std::string_view text) {
    return text == participant.id || (participant.member_path && text == *participant.member_path);
}

// Picks ids in participant order. Unlike resolve_action_targets it reports no errors: a token that
// matches no participant has no effect, and a selection with no tokens and without the all flag
// picks nothing.
std::vector<std::string> resolve_open_merge_stage_ids(std::span<const OpenMergeParticipant> participants,
                                                      const Selection& selection) {
    const auto everything = [](std::string_view token) { return token == "@default" || token == "@all"; };
    bool select_all = selection.all.value_or(false);
    std::vector<std::string_view> tokens;
    for (const auto* list : {&selection.members, &selection.paths, &selection.selectors}) {
        for (const std::string& token : *list) {
            // "@default" means the same as "@all" here, whichever of the three lists holds it.
            if (everything(token)) select_all = true;
            tokens.push_back(token);
        }
    }
    // Excluding "@all" or "@default" empties the result whatever was selected, since exclusion
    // wins over selection.
    const bool exclude_all = std::ranges::any_of(selection.exclude, everything);
    std::vector<std::string> ids;
    for (const auto& participant : participants) {
        const auto named = [&](std::string_view text) { return names_participant(participant, text); };
        const bool selected = select_all || std::ranges::any_of(tokens, named);
        if (selected && !exclude_all && !std::ranges::any_of(selection.exclude, named))
            ids.emplace_back(participant.id);
    }
    return ids;
}

}  // namespace qov_core::workspace_ops::target_selection
