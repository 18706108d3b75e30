/*
 * Checks the members of a version 0 record against its locks and baseline manifest, and projects
 * them for the archive. The full audit runs in passes: the checkouts of selected members, the
 * unselected rows of both locks, the selection order against the manifest, and last the identities
 * and output rows. A missing fact clears a shared flag and the pass goes on, whereas a
 * contradiction returns at once. The legacy member list is the looser route, which reports what is
 * present without a verdict.
 */
#include "workspace_ops/merge/record_wire/archive/v0_audit.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

namespace qov_core::workspace_ops::merge::record_wire::archive::v0_audit {

namespace {

using artifact::ResolvedMemberArtifact;
using merge::model::common::MergeParticipantRecord;
using Member = projection::AcceptedMemberV1Projection;

constexpr std::string_view root_target = qov_core::model::root_member_id;

const ResolvedMemberArtifact* row_of(const artifact::LockArtifact* lock, const std::string& id) {
    // A missing lock and a missing id both give null, so callers need one test. The pointer refers
    // into the lock's own map and must not outlive it.
    if (!lock) return nullptr;
    const auto found = lock->members.find(id);
    return found == lock->members.end() ? nullptr : &found->second;
}

// The audit as it goes: complete until something needed is missing.
struct Audit {
    bool complete = true;
    // Once a needed fact is missing the flag stays false; later successes cannot restore it.
    void need(bool held) { complete = complete && held; }
};

// A lock row of a manifest member names the member the manifest names; a row without a source id
// cannot show it.
std::expected<void, AuditFailure> identity(const ResolvedMemberArtifact& row, const artifact::ManifestMember& member,
                                           Audit& audit) {
    if (row.path != member.path || row.source_kind != member.type) return std::unexpected(AuditFailure::Contradicted);
    if (!row.source_id) {
        audit.need(false);
        return {};
    }
    if (*row.source_id != member.source_id) return std::unexpected(AuditFailure::Contradicted);
    return {};
}

}  // namespace

projection::AcceptedIntegrationProjection integration(const MergeParticipantRecord& participant,
                                                      const std::string& resulting_commit) {
    return {participant.target_branch, participant.before_commit, resulting_commit};
}

std::optional<projection::AcceptedLockMemberProjection> project_lock_member(const ResolvedMemberArtifact& row) {
    // The projection holds a plain source id, so a row without one cannot be projected at all,
    // even if its other fields are present.
    if (!row.source_id) return std::nullopt;
    return projection::AcceptedLockMemberProjection{row.path,     *row.source_id, row.source_kind, row.commit, row.branch,
                                                    row.upstream, row.detached,   row.dirty,       row.materialized};
}

// Compares a lock row with a participant at one given commit. A stated value that disagrees is a
// contradiction, and a value that is absent only prevents completeness. A row with the right path
// and commit but no branch is thus Consistent, while the same row with another branch is a
// Contradiction.
CheckoutRow validate_checkout_row(const ResolvedMemberArtifact& row, const MergeParticipantRecord& participant,
                                  const std::optional<std::string>& commit) {
    if (row.path != participant.path) return CheckoutRow::Contradiction;
    bool commit_confirmed = false;
    if (row.commit && commit) {
        if (*row.commit != *commit) return CheckoutRow::Contradiction;
        commit_confirmed = true;
    }
    bool branch_confirmed = false;
    if (row.branch) {
        if (*row.branch != participant.target_branch) return CheckoutRow::Contradiction;
        branch_confirmed = true;
    }
    // A flag that holds no value equals neither true nor false, so it does not contradict here,
    // but it fails the comparison below and the row is not complete.
    if (row.detached == true || row.dirty == true || row.materialized == false) return CheckoutRow::Contradiction;
    const bool complete = commit_confirmed && branch_confirmed && row.detached == false && row.dirty == false &&
                          row.materialized == true;
    return complete ? CheckoutRow::Complete : CheckoutRow::Consistent;
}

std::vector<projection::LegacyMemberEvidence> legacy_members(const record_wire::v0::MergeOperationRecordV0& record,
                                                            const artifact::LockArtifact* lock) {
    // The set merges ids found in both sources and puts the result in id order. The root
    // participant is left out; lock rows are all taken.
    std::set<std::string> ids;
    for (const auto& [id, participant] : record.participants) {
        if (id != root_target) ids.insert(id);
    }
    if (lock) {
        for (const auto& [id, row] : lock->members) ids.insert(id);
    }
    std::vector<projection::LegacyMemberEvidence> out;
    for (const std::string& id : ids) {
        projection::LegacyMemberEvidence evidence;
        evidence.member_id = id;
        if (const auto found = record.participants.find(id); found != record.participants.end()) {
            evidence.participant = true;
            evidence.participant_state = found->second.state;
            if (found->second.resulting_commit) evidence.integration = integration(found->second, *found->second.resulting_commit);
        }
        // A row without a source id leaves this field empty, but the member is still listed.
        if (const ResolvedMemberArtifact* row = row_of(lock, id)) evidence.lock_member = project_lock_member(*row);
        out.push_back(std::move(evidence));
    }
    return out;
}

std::expected<std::vector<Member>, AuditFailure> complete_audit(const record_wire::v0::MergeOperationRecordV0& record,
                                                                const artifact::ManifestArtifact* baseline_manifest,
                                                                const artifact::LockArtifact& after,
                                                                const artifact::LockArtifact* before) {
    const auto contradicted = std::unexpected(AuditFailure::Contradicted);
    // Used for membership tests only. It loses the recorded order and any repeats, which is why
    // the selection is walked again further down.
    std::set<std::string> selected;
    for (const std::string& target : record.selected_targets) {
        if (target != root_target) selected.insert(target);
    }

    Audit audit;
    for (const std::string& id : selected) {
        const auto found = record.participants.find(id);
        // A selected target without a participant is contradictory. This check also guarantees
        // that the participant lookup in the last pass finds its entry.
        if (found == record.participants.end()) return contradicted;
        const MergeParticipantRecord& participant = found->second;
        const ResolvedMemberArtifact* after_row = row_of(&after, id);
        if (!after_row) {
            audit.need(false);
            continue;
        }
        // The after row is held against the resulting commit and the before row against the
        // starting one. For a member merged from a1 to b2, the after lock must not state a1 and
        // the before lock must not state b2.
        const CheckoutRow at_result = validate_checkout_row(*after_row, participant, participant.resulting_commit);
        if (at_result == CheckoutRow::Contradiction) return contradicted;
        audit.need(at_result == CheckoutRow::Complete);
        if (!before) continue;
        const ResolvedMemberArtifact* before_row = row_of(before, id);
        if (!before_row) {
            audit.need(false);
            continue;
        }
        const CheckoutRow at_start = validate_checkout_row(*before_row, participant, participant.before_commit);
        if (at_start == CheckoutRow::Contradiction) return contradicted;
        audit.need(at_start == CheckoutRow::Complete);
    }

    if (before) {
        // Starts as the union of both locks, selected members included; the loop skips those,
        // since a merge may change them.
        std::set<std::string> unchanged;
        for (const auto& [id, row] : after.members) unchanged.insert(id);
        for (const auto& [id, row] : before->members) unchanged.insert(id);
        for (const std::string& id : unchanged) {
            if (selected.contains(id)) continue;
            const ResolvedMemberArtifact* a = row_of(&after, id);
            const ResolvedMemberArtifact* b = row_of(before, id);
            // A member outside the selection must be present in both locks with equal rows. One
            // that was added, removed or altered contradicts the record.
            if (!a || !b || !(*a == *b)) return contradicted;
        }
    }

    // Without a manifest, or with the root among the participants, the audit cannot be whole. The
    // test comes after the lock passes so that a contradiction found there is reported instead of
    // Incomplete.
    if (!baseline_manifest || record.participants.contains(std::string(root_target)))
        return std::unexpected(AuditFailure::Incomplete);

    std::vector<std::string_view> in_record;
    for (const std::string& target : record.selected_targets) {
        if (target != root_target) in_record.push_back(target);
    }
    std::vector<std::string_view> in_manifest;
    std::map<std::string_view, const artifact::ManifestMember*> manifest;
    for (const artifact::ManifestMember& member : baseline_manifest->members) {
        manifest.emplace(member.id, &member);
        if (selected.contains(member.id)) in_manifest.push_back(member.id);
    }
    // The vectors are compared in order. With manifest members a, b, c the selection a, c passes,
    // while c, a is contradictory, and so are a repeated target and one that the manifest lacks.
    if (in_manifest != in_record) return contradicted;

    // Every id known to the selection, the manifest or a lock gets looked at once, in id order,
    // which is also the order of the returned rows.
    std::set<std::string> ids(selected.begin(), selected.end());
    for (const auto& [id, member] : manifest) ids.emplace(id);
    for (const auto& [id, row] : after.members) ids.insert(id);
    if (before) {
        for (const auto& [id, row] : before->members) ids.insert(id);
    }

    std::vector<Member> rows;
    for (const std::string& id : ids) {
        const auto member = manifest.find(id);
        const artifact::ManifestMember* manifest_member = member == manifest.end() ? nullptr : member->second;
        const ResolvedMemberArtifact* after_row = row_of(&after, id);
        if (selected.contains(id)) {
            const MergeParticipantRecord& participant = record.participants.at(id);
            if (manifest_member && after_row) {
                if (auto held = identity(*after_row, *manifest_member, audit); !held) return std::unexpected(held.error());
            }
            // The before row is checked as well, because a selected member's row may differ
            // between the locks and only one side might name the wrong source.
            if (const ResolvedMemberArtifact* before_row = row_of(before, id); manifest_member && before_row) {
                if (auto held = identity(*before_row, *manifest_member, audit); !held) return std::unexpected(held.error());
            }
            const auto lock_member = after_row ? project_lock_member(*after_row) : std::nullopt;
            // Both the merge result and a projectable lock row are needed for a selected member;
            // the loop goes on without it so that later ids are still checked for contradictions.
            if (!participant.resulting_commit || !lock_member) {
                audit.need(false);
                continue;
            }
            rows.push_back({id, Member::Kind::Selected, integration(participant, *participant.resulting_commit),
                            projection::AcceptedCheckoutProjection{participant.target_branch, *participant.resulting_commit},
                            lock_member});
        } else if (after_row) {
            // Only the after row needs an identity check here: when a before lock is given, the
            // earlier pass has already required its row to be equal.
            if (manifest_member) {
                if (auto held = identity(*after_row, *manifest_member, audit); !held) return std::unexpected(held.error());
            }
            auto lock_member = project_lock_member(*after_row);
            if (!lock_member) {
                audit.need(false);
                continue;
            }
            rows.push_back({id, Member::Kind::UnselectedPresent, std::nullopt, std::nullopt, std::move(lock_member)});
        } else {
            // Only a manifest member can get here, since an unselected id found in the before lock
            // alone has already been refused.
            rows.push_back({id, Member::Kind::Absent, std::nullopt, std::nullopt, std::nullopt});
        }
    }
    // The rows are returned only if nothing was missing in any pass; otherwise the ones gathered
    // so far are dropped.
    if (!audit.complete) return std::unexpected(AuditFailure::Incomplete);
    return rows;
}

}  // namespace qov_core::workspace_ops::merge::record_wire::archive::v0_audit
