/*
 * Decides whether a finished version 0 record holds together, comparing its fields, embedded texts
 * and digests with one another and reading nothing from disk. validate_common settles the
 * identifiers, the target set and the end states, and validate_baseline and validate_candidate
 * then parse the embedded YAML once its owner and digests can be compared. validate_candidate
 * hands its marker to validate_marker_merge, which wraps the record in a view so that the same
 * comparison can serve another record type. project_root derives the resulting root from the
 * baseline and the root participant. An optional fact that is absent usually passes, while one
 * that is present has to agree.
 */
#include "workspace_ops/merge/record_wire/archive/v0_evidence.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "artifact/conf_paths.hpp"
#include "model/text.hpp"
#include "workspace/member_path.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "workspace_ops/merge/v1_validate/common.hpp"
#include "workspace_runtime/merge_record/version.hpp"

namespace qov_core::workspace_ops::merge::record_wire::archive::v0_evidence {

namespace {

namespace rules = merge::v1_validate::common;
using merge::acceptance::digest;
using merge::model::common::MergeParticipantRecord;
using merge::model::common::PreservationEvidence;
using merge::model::lifecycle::MergeTargetKind;
using merge::model::lifecycle::OperationState;
using merge::model::lifecycle::ParticipantState;

constexpr std::string_view root_target = qov_core::model::root_member_id;

bool non_blank(std::string_view text) { return !qov_core::model::is_blank(text); }
// An absent value passes here and in optional_sha256, so a caller that needs the value has to test
// for its presence separately.
bool optional_oid(const std::optional<std::string>& text) { return !text || rules::is_object_id(*text); }
bool optional_sha256(const std::optional<std::string>& text) { return !text || rules::is_sha256(*text); }
bool is_target_id(std::string_view id) { return id == root_target || rules::is_portable_id("mem_", id); }

// Each row may leave out any of its four parts, but a name that is present can't be blank and an
// object id has to be well formed. An empty list passes.
bool preservation_rows(const std::vector<PreservationEvidence>& rows) {
    return std::all_of(rows.begin(), rows.end(), [](const PreservationEvidence& row) {
        return (!row.backup_ref || non_blank(*row.backup_ref)) && optional_oid(row.backup_commit) &&
               (!row.stash_id || non_blank(*row.stash_id)) && optional_oid(row.stash_object_id);
    });
}

// Checks one participant by itself and against the selection; whether its commits suit its state
// is left to participant_fits_end.
bool participant_fields(const V0& r, const std::set<std::string_view>& selected, const std::string& key,
                        const MergeParticipantRecord& p) {
    // The root kind, the root key and the root path go together: a root participant under a member
    // key is refused, and so is a member under the root key. A member's path also has to parse as
    // a MemberPath.
    if (p.target_kind == MergeTargetKind::Root) {
        if (key != root_target || p.path != qov_core::model::root_member_path) return false;
    } else if (key == root_target || !workspace::MemberPath::parse(p.path)) {
        return false;
    }
    if (!is_target_id(key) || !selected.contains(key)) return false;
    // The two input commits are mandatory, while the result and the expected merge head may be
    // missing. The commit message is checked together with the merge and operation ids, so a
    // message belonging to another operation does not pass.
    if (!rules::is_short_branch(p.target_branch) || !rules::is_object_id(p.before_commit) ||
        !rules::is_object_id(p.source_commit) ||
        !rules::is_canonical_commit_message(p.commit_message, r.merge_id, r.operation_id) ||
        !optional_oid(p.resulting_commit) || !optional_oid(p.expected_merge_head))
        return false;
    for (const auto& file : p.conflict_snapshot) {
        if (!non_blank(file.path) || !rules::is_sha256(file.sha256)) return false;
    }
    return preservation_rows(p.preservation);
}

// A participant fits the terminal state its record ended in.
bool participant_fits_end(OperationState state, const MergeParticipantRecord& p) {
    // An action still pending means the participant has not finished, whatever its state says.
    if (p.pending_action) return false;
    // Without a resulting commit both flags are true, so a missing result never refuses a
    // participant by itself. With before A and result A only unmoved holds; with before A and
    // result B only moved holds.
    const bool unmoved = !p.resulting_commit || *p.resulting_commit == p.before_commit;
    const bool moved = !p.resulting_commit || *p.resulting_commit != p.before_commit;
    // Starts as false so that a participant state not named for the record's end state is refused.
    // A completed record can't hold an aborted participant, for instance, nor an aborted record a
    // merged one.
    bool fits = false;
    if (state == OperationState::Completed) {
        if (p.state == ParticipantState::UpToDate) fits = unmoved;
        else if (p.state == ParticipantState::FastForwarded || p.state == ParticipantState::Merged ||
                 p.state == ParticipantState::Continued)
            fits = moved;
    } else {
        // This branch stands for an aborted record, because validate_common has already turned
        // away states other than Completed and Aborted. A rolled back participant keeps the commit
        // it had reached, hence moved rather than unmoved.
        if (p.state == ParticipantState::Aborted) fits = unmoved;
        else if (p.state == ParticipantState::RolledBack) fits = moved;
    }
    if (!fits) return false;
    // An error is accepted only on an aborted participant. If that participant also names an
    // expected merge head, the head has to be the source commit, and the answer is given here
    // without looking at the conflict lists. Without such a head it falls through and must have no
    // conflicts.
    if (p.error || p.state == ParticipantState::Aborted) {
        if (p.state != ParticipantState::Aborted) return false;
        if (p.expected_merge_head) return *p.expected_merge_head == p.source_commit;
    } else if (p.expected_merge_head) {
        return false;
    }
    return p.conflict_paths.empty() && p.conflict_snapshot.empty();
}

// Unlike participant_fits_end, this has a definite result to judge, since the marker names one
// even where the record does not. States outside the six listed are refused.
bool marker_result_matches_state(ParticipantState state, const std::string& marker_result, const std::string& before) {
    switch (state) {
        case ParticipantState::FastForwarded:
        case ParticipantState::Merged:
        case ParticipantState::Continued:
        case ParticipantState::RolledBack: return marker_result != before;
        case ParticipantState::UpToDate:
        case ParticipantState::Aborted: return marker_result == before;
        default: return false;
    }
}

}  // namespace

bool validate_common(const V0& r) {
    const auto& legacy = merge::model::version::record_versions[0];
    if (r.schema != legacy.schema || r.record_schema_version != legacy.version) return false;
    if (!rules::is_portable_id("ws_", r.workspace_id) || !rules::is_portable_id("op_", r.operation_id) ||
        !rules::is_portable_slug(r.merge_id))
        return false;
    if (!non_blank(r.writer_version) || !non_blank(r.source_ref) || !non_blank(r.created_at)) return false;
    const auto& b = r.baseline;
    if (!rules::is_sha256(b.lock_sha256) || !rules::is_sha256(b.manifest_sha256) || !optional_sha256(b.lock_commit_sha256) ||
        !optional_sha256(b.manifest_commit_sha256) || !optional_oid(b.root_head) ||
        (b.root_branch && !rules::is_short_branch(*b.root_branch)))
        return false;
    std::set<std::string_view> selected;
    // Refuses a malformed id, a repeated target and a target without a participant. The set holds
    // views into r.selected_targets, which stays unchanged for the whole call.
    for (const std::string& target : r.selected_targets) {
        if (!is_target_id(target) || !selected.insert(target).second || !r.participants.contains(target)) return false;
    }
    // The root, when selected, comes last. The list can't be empty here because the set built from
    // it contains the root.
    if (selected.contains(root_target) && r.selected_targets.back() != root_target) return false;
    // Every selected target is already known to have a participant, so equal sizes prove that the
    // two sets of keys are the same.
    if (selected.size() != r.participants.size()) return false;
    for (const auto& [key, p] : r.participants) {
        if (!participant_fields(r, selected, key, p)) return false;
    }
    if (r.publication && !preservation_rows(r.publication->root_preservation)) return false;
    // Must come before the participant check below, which treats any state other than Completed as
    // Aborted.
    if (r.state != OperationState::Completed && r.state != OperationState::Aborted) return false;
    // The two committed digests are recorded together or not at all; one alone is refused.
    if (b.lock_commit_sha256.has_value() != b.manifest_commit_sha256.has_value()) return false;
    return std::all_of(r.participants.begin(), r.participants.end(),
                       [&](const auto& entry) { return participant_fits_end(r.state, entry.second); });
}

Checked<BaselineTexts> validate_baseline(const V0& r) {
    const auto refused = std::unexpected(Refused{});
    BaselineTexts texts;
    // The digest is taken over the text as recorded, before parsing, so a change that leaves the
    // YAML's meaning intact still fails. A text that was not recorded leaves its optional empty
    // and is no refusal.
    if (r.baseline.manifest_yaml) {
        if (digest(*r.baseline.manifest_yaml) != r.baseline.manifest_sha256) return refused;
        auto manifest = artifact::ManifestArtifact::from_yaml(*r.baseline.manifest_yaml);
        if (!manifest || manifest->workspace.id != r.workspace_id) return refused;
        texts.manifest = std::move(*manifest);
    }
    if (r.baseline.lock_yaml) {
        if (digest(*r.baseline.lock_yaml) != r.baseline.lock_sha256) return refused;
        auto lock = artifact::LockArtifact::from_yaml(*r.baseline.lock_yaml);
        if (!lock || lock->workspace_id != r.workspace_id) return refused;
        texts.lock = std::move(*lock);
    }
    return texts;
}

// Parses the three embedded texts, ties them to the record and to each other, and then judges how
// far publication got. Partial progress is accepted and reported through the flags of the result;
// contradictory progress is refused.
Checked<CandidateEvidence> validate_candidate(const V0& r, const merge::model::common::PublicationProgress& p) {
    const auto refused = std::unexpected(Refused{});
    if (!p.candidate) return refused;
    const auto& c = *p.candidate;
    auto lock = artifact::LockArtifact::from_yaml(c.lock_yaml);
    auto baseline_lock = artifact::LockArtifact::from_yaml(c.baseline_lock_yaml);
    auto marker = artifact::MarkerArtifact::from_yaml(c.marker_yaml);
    if (!lock || !baseline_lock || !marker) return refused;
    // The marker has to repeat the record's identity and carry exactly the members of the
    // candidate lock, so neither text can be exchanged alone.
    if (lock->workspace_id != r.workspace_id || baseline_lock->workspace_id != r.workspace_id ||
        marker->workspace_id != r.workspace_id || marker->qov_commit_id != c.marker_id ||
        marker->created_by.actor_id != c.actor_id || marker->created_at != r.created_at ||
        marker->root.branch != c.root_branch || marker->selected_targets != r.selected_targets ||
        marker->members != lock->members)
        return refused;
    if (digest(c.baseline_boundary_text) != c.baseline_boundary_sha256 || digest(c.marker_yaml) != c.marker_sha256 ||
        digest(c.boundary_text) != c.boundary_sha256)
        return refused;
    if (p.preservation_prefix && *p.preservation_prefix != "lock" && *p.preservation_prefix != "marker" &&
        *p.preservation_prefix != "baseline" && *p.preservation_prefix != "boundary")
        return refused;
    if (!validate_marker_merge(r, p, *marker, *lock)) return refused;
    // Without a root merge commit the candidate has to start from the very lock the baseline
    // recorded. With one, this comparison is skipped and the candidate's baseline lock may have
    // another digest.
    if (!p.root_merge_commit && digest(c.baseline_lock_yaml) != r.baseline.lock_sha256) return refused;
    const std::string marker_path = merge::acceptance::v1_candidate::candidate_marker_path(c.marker_id);
    if (p.candidate_marker_path && *p.candidate_marker_path != marker_path) return refused;
    if (p.candidate_lock_sha256 && *p.candidate_lock_sha256 != digest(c.lock_yaml)) return refused;
    // A root merge commit makes sense only with a root participant, and it has to equal that
    // participant's result when both are recorded.
    const auto root = r.participants.find(std::string(root_target));
    if (root == r.participants.end()) {
        if (p.root_merge_commit) return refused;
    } else if (p.root_merge_commit && root->second.resulting_commit && *p.root_merge_commit != *root->second.resulting_commit) {
        return refused;
    }
    // The only two files a composition may list, each with the digest of its embedded text.
    const std::map<std::string, std::string> expected{{std::string(artifact::lock_file), digest(c.lock_yaml)},
                                                      {marker_path, digest(c.marker_yaml)}};
    for (std::size_t i = 0; i < p.candidate_hashes.size(); ++i) {
        const auto& row = p.candidate_hashes[i];
        // Strictly ascending paths rule out duplicates. Together with the lookup below and the
        // count of two required later, this proves that each expected file is listed exactly once.
        if (i > 0 && !(p.candidate_hashes[i - 1].path < row.path)) return refused;
        const auto file = expected.find(row.path);
        if (file == expected.end() || file->second != row.sha256) return refused;
    }
    if (!optional_oid(p.composition_commit) || !optional_oid(p.composition_tree)) return refused;
    const bool composed = p.composition_commit && p.composition_tree;
    // Commit and tree are recorded together or not at all. With neither, file hashes and a
    // rollback of the evidence would describe a composition that never happened; with only one,
    // composed is false and the record is refused.
    if (!p.composition_commit && !p.composition_tree) {
        if (!p.candidate_hashes.empty() || p.evidence_rolled_back) return refused;
    } else if (!composed || p.candidate_hashes.size() != expected.size()) {
        return refused;
    }
    // The locks are moved out here, so nothing below may read them; the digests above were taken
    // from the candidate's texts.
    CandidateEvidence evidence{std::move(*lock), std::move(*baseline_lock), p.candidate_lock_sha256.has_value(), composed,
                               false};
    // A root participant without a root merge commit is tolerated but leaves the evidence
    // incomplete, as does a missing marker path or composition.
    evidence.publication_evidence_complete =
        composed && p.candidate_marker_path && (root != r.participants.end()) == p.root_merge_commit.has_value();
    return evidence;
}

bool validate_marker_merge_view(const MarkerMergeView& view, const merge::model::common::PublicationProgress& p,
                                const artifact::MarkerArtifact& marker, const artifact::LockArtifact& candidate_lock) {
    if (!marker.merge) return false;
    const auto& m = *marker.merge;
    // The equal participant counts matter for the loop below: it finds each record key in the
    // marker, and the counts then exclude extra marker rows.
    if (marker.created_at != view.created_at || m.merge_id != view.merge_id || m.operation_id != view.operation_id ||
        m.source_ref != view.source_ref || m.selected_targets != view.selected_targets ||
        m.participants.size() != view.participants.size())
        return false;
    // Compares optionals, so both sides have to be absent or hold the same commit.
    if (m.root_merge_commit != p.root_merge_commit) return false;
    for (const auto& [key, participant] : view.participants) {
        const auto row = m.participants.find(key);
        if (row == m.participants.end()) return false;
        const auto& mp = row->second;
        const auto kind = participant.target_kind == MergeTargetKind::Root ? artifact::MarkerMergeTargetKind::Root
                                                                           : artifact::MarkerMergeTargetKind::Member;
        if (mp.target_kind != kind || mp.target_branch != participant.target_branch ||
            mp.before_commit != participant.before_commit || mp.source_commit != participant.source_commit)
            return false;
        // A result missing from the record is tolerated, but the marker's result still has to
        // agree with the candidate lock, where that has a commit for this key, and with the
        // participant's state.
        if (participant.resulting_commit && *participant.resulting_commit != mp.resulting_commit) return false;
        if (const auto lock_row = candidate_lock.members.find(key);
            lock_row != candidate_lock.members.end() && lock_row->second.commit && *lock_row->second.commit != mp.resulting_commit)
            return false;
        if (!marker_result_matches_state(participant.state, mp.resulting_commit, participant.before_commit)) return false;
        if (key == root_target && (!m.root_merge_commit || mp.resulting_commit != p.root_merge_commit)) return false;
    }
    const auto marker_root = m.participants.find(std::string(root_target));
    // The root's starting commit comes from the marker's root participant if there is one,
    // otherwise from the baseline head. With no head and no root participant, a recorded branch
    // requires the marker to name no starting commit.
    if (view.baseline.root_head) {
        const std::string& expected =
            marker_root != m.participants.end() ? marker_root->second.before_commit : *view.baseline.root_head;
        if (marker.root.before_commit != expected) return false;
    } else if (marker_root != m.participants.end()) {
        if (marker.root.before_commit != marker_root->second.before_commit) return false;
    } else if (view.baseline.root_branch && marker.root.before_commit) {
        return false;
    }
    // Rebuilds the committed list in selection order from the targets whose result differs from
    // their start. The root is appended even if it did not move or was not selected. With mem_a
    // moved and mem_b unchanged, the list is mem_a followed by the root, and the marker has to
    // match it in order too.
    std::vector<std::string> committed;
    for (const std::string& target : view.selected_targets) {
        const auto participant = view.participants.find(target);
        const auto row = m.participants.find(target);
        if (participant != view.participants.end() && row != m.participants.end() &&
            row->second.resulting_commit != participant->second.before_commit)
            committed.push_back(target);
    }
    if (std::find(committed.begin(), committed.end(), root_target) == committed.end())
        committed.emplace_back(root_target);
    return committed == marker.committed_targets;
}

bool validate_marker_merge(const V0& r, const merge::model::common::PublicationProgress& p,
                           const artifact::MarkerArtifact& marker, const artifact::LockArtifact& candidate_lock) {
    // The view holds references into r and lives only for this call, so nothing is copied.
    return validate_marker_merge_view({r.created_at, r.merge_id, r.operation_id, r.source_ref, r.selected_targets,
                                       r.participants, r.baseline},
                                      p, marker, candidate_lock);
}

// An empty optional means the root can't be derived from what was recorded, which differs from a
// refusal, where the recorded facts disagree.
Checked<std::optional<projection::AcceptedRootProjection>> project_root(const V0& r,
                                                                        const std::optional<std::string>& expected_branch) {
    const auto& b = r.baseline;
    projection::AcceptedRootProjection root;
    root.lock_worktree_sha256 = b.lock_sha256;
    root.manifest_worktree_sha256 = b.manifest_sha256;
    root.lock_commit_sha256 = b.lock_commit_sha256;
    root.manifest_commit_sha256 = b.manifest_commit_sha256;
    if (const auto found = r.participants.find(std::string(root_target)); found != r.participants.end()) {
        const MergeParticipantRecord& p = found->second;
        // A root that took part must have started at the baseline head and on the baseline branch,
        // and both committed digests have to be known.
        if (b.root_head != p.before_commit || b.root_branch != p.target_branch || !b.lock_commit_sha256 ||
            !b.manifest_commit_sha256)
            return std::unexpected(Refused{});
        // Returns before the expected branch is compared, as does the case below with neither head
        // nor branch.
        if (!p.resulting_commit) return std::optional<projection::AcceptedRootProjection>();
        root.base_kind = 0;
        root.commit = p.resulting_commit;
        root.symbolic_branch = p.target_branch;
        root.publication_branch = p.target_branch;
    } else if (b.root_head && b.root_branch) {
        root.base_kind = 0;
        root.commit = b.root_head;
        root.symbolic_branch = b.root_branch;
        root.publication_branch = b.root_branch;
    } else if (b.root_head) {
        root.base_kind = 1;
        root.commit = b.root_head;
    } else if (b.root_branch) {
        root.base_kind = 2;
        root.symbolic_branch = b.root_branch;
        root.publication_branch = b.root_branch;
    } else {
        return std::optional<projection::AcceptedRootProjection>();
    }
    // Kind 1 has no publication branch, so it is refused whenever a branch is expected.
    if (expected_branch && root.publication_branch != expected_branch) return std::unexpected(Refused{});
    return std::optional<projection::AcceptedRootProjection>(std::move(root));
}

}  // namespace qov_core::workspace_ops::merge::record_wire::archive::v0_evidence
