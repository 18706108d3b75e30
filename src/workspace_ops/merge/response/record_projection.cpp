/*
 * Turns merge records into the message types that answers carry. An open record goes through
 * project_open_v1, which adds the recovery position; an archived one goes through
 * project_archived, which picks the acceptance form by the kind of evidence held. Both use
 * project_accepted_v1 for a version 1 acceptance, while the legacy forms have small projections of
 * their own. The functions keep no state and verify no hash or commit; they copy and translate.
 * Several states and steps leave as plain integers, so changing a number here changes the answers.
 */
#include "workspace_ops/merge/response/record_projection.hpp"

#include <algorithm>

namespace qov_core::workspace_ops::merge::model::record_projection {

namespace {

namespace msg = protocol::messages;
using v1::acceptance::AcceptedMetadataSourceV1;
using v1::acceptance::AcceptedRootBaseV1;
using v1::acceptance::MemberAcceptanceV1;
using Origin = v1::journal::RecoveryOriginStateV1;
using Step = lifecycle::PublicationStep;

// Recovery positions are numbered by this fixed code in every answer.
constexpr std::int64_t recovery_position_code = 14;

// base_kind tells the reader which fields to expect: 0 comes with a commit and a branch, 1 with a
// commit only, and 2 with a branch only, since an unborn branch has no commit yet. Fields that do
// not apply keep their defaults.
msg::MergeAcceptedRootProjection project_v1_root(const v1::acceptance::RootPublicationInputV1& root) {
    msg::MergeAcceptedRootProjection out;
    if (const auto* attached = std::get_if<AcceptedRootBaseV1::BornAttached>(&root.base.value)) {
        out.base_kind = 0;
        out.commit = attached->commit;
        out.symbolic_branch = attached->symbolic_branch;
    } else if (const auto* detached = std::get_if<AcceptedRootBaseV1::BornDetached>(&root.base.value)) {
        out.base_kind = 1;
        out.commit = detached->commit;
    } else {
        out.base_kind = 2;
        // std::get relies on UnbornAttached being the one alternative left; for any other it would
        // throw.
        out.symbolic_branch = std::get<AcceptedRootBaseV1::UnbornAttached>(root.base.value).symbolic_branch;
    }
    out.publication_branch = root.publication_branch;
    const auto& hashes = root.baseline_artifact_hashes;
    out.lock_worktree_sha256 = hashes.lock_worktree_sha256;
    out.manifest_worktree_sha256 = hashes.manifest_worktree_sha256;
    out.lock_commit_sha256 = hashes.lock_commit_sha256;
    out.manifest_commit_sha256 = hashes.manifest_commit_sha256;
    return out;
}

// Where the publication stood, for any origin.
std::int64_t stage_code(const v1::MergeOperationRecordV1& record) {
    // The stage is read from what the record already holds, tested from early evidence to late:
    // accepted workspace, candidate, composition commit, then the step. Without a publication it
    // is 1 once a workspace was accepted and 0 before.
    if (!record.publication) return record.accepted_workspace ? 1 : 0;
    const auto& p = *record.publication;
    // A publication that completed without a candidate has its own code 7, apart from the 6 given
    // when both candidate and composition commit exist.
    if (!p.candidate) return p.step == Step::Complete ? 7 : 1;
    // With a candidate, no composition commit and the step CommittingEvidence the code is 3; once
    // the commit is recorded, the same step gives 4.
    if (!p.composition_commit) return p.step == Step::CommittingEvidence ? 3 : 2;
    if (p.step == Step::PublishingCandidate) return 5;
    if (p.step == Step::VerifyingPublication || p.step == Step::Complete) return 6;
    return 4;
}

// Where a finalizing merge resumes.
std::int64_t finalizing_resume_code(const v1::MergeOperationRecordV1& record) {
    if (!record.publication) return record.accepted_workspace ? 3 : 4;
    const auto& p = *record.publication;
    // A step may already have its result recorded, and then the resume code is one higher:
    // PreparingCandidate gives 5 without a candidate and 6 with one, CommittingEvidence gives 6
    // without a composition commit and 7 with one.
    switch (p.step) {
        case Step::NotStarted:
        case Step::ValidatingResults: return 3;
        case Step::PreparingCandidate: return p.candidate ? 6 : 5;
        case Step::CommittingEvidence: return p.composition_commit ? 7 : 6;
        case Step::PublishingCandidate: return 7;
        case Step::VerifyingPublication: return 8;
        // With a candidate this shares code 8 with VerifyingPublication; without one it gives 9,
        // which no other case uses.
        case Step::Complete: return p.candidate ? 8 : 9;
    }
    // Only a value outside the enumeration gets here, and it is treated like NotStarted.
    return 3;
}

// The codes of a finalizing merge, 3 to 9, lie between 2 for AwaitingResolution and 10 for
// Preserving, so they do not overlap with those of the other origins.
std::int64_t resume_code(const v1::MergeOperationRecordV1& record, Origin origin) {
    switch (origin) {
        case Origin::Executing:
            // One participant with a pending action is enough for 0. With no participants any_of
            // is false and the code is 1, the same as for Halted.
            return std::any_of(record.participants.begin(), record.participants.end(),
                               [](const auto& entry) { return entry.second.pending_action.has_value(); })
                       ? 0
                       : 1;
        case Origin::AwaitingResolution: return 2;
        case Origin::Halted: return 1;
        case Origin::Finalizing: return finalizing_resume_code(record);
        case Origin::Preserving: return 10;
        case Origin::RollingBack: return 11;
    }
    return 1;
}

}  // namespace

// The values are placed by position, so their order must follow the members of the message type;
// two swapped values of the same type would still compile.
msg::MergeAcceptedLockMemberProjection project_v1_lock_member(const v1::acceptance::AcceptedLockMemberV1& row) {
    return {row.path,     row.source_id, static_cast<std::int64_t>(row.source_kind), row.commit, row.branch,
            row.detached, row.upstream,  row.dirty,                                   row.materialized};
}

// The id is passed in because it is the key of the audit map and not part of the entry.
msg::MergeAcceptedMemberV1Projection project_accepted_member(const std::string& member_id,
                                                                  const MemberAcceptanceV1& entry) {
    if (const auto* selected = std::get_if<MemberAcceptanceV1::Selected>(&entry.value)) {
        const auto& integration = selected->integration;
        return msg::selected_member(
            member_id, {integration.branch, integration.before_commit, integration.resulting_commit},
            {selected->final_checkout.branch, selected->final_checkout.commit}, project_v1_lock_member(selected->lock_member));
    }
    if (const auto* present = std::get_if<MemberAcceptanceV1::UnselectedPresent>(&entry.value))
        return msg::unselected_present_member(member_id, project_v1_lock_member(present->lock_member));
    // Whatever is neither Selected nor UnselectedPresent ends here, so a further alternative added
    // to the variant would be reported as absent until it gets its own branch.
    return msg::absent_member(member_id);
}

msg::MergeAcceptedWorkspaceV1Projection project_accepted_v1(const v1::acceptance::AcceptedWorkspaceV1& accepted) {
    msg::MergeAcceptedWorkspaceV1Projection out;
    out.operation_baseline_lock_sha256 = accepted.operation_baseline_lock_sha256;
    const auto& base = accepted.metadata_base;
    // Only a selected root result has a commit to report. Source 0 stands for the remaining case
    // and leaves the commit at its default.
    if (const auto* root = std::get_if<AcceptedMetadataSourceV1::SelectedRootResult>(&base.source.value)) {
        out.metadata_base.source = 1;
        out.metadata_base.commit = root->commit;
    } else {
        out.metadata_base.source = 0;
    }
    // Each exact text is copied next to its stored hash without being parsed or formatted again,
    // since any change to the text would break the match.
    out.metadata_base.manifest_exact_yaml = base.manifest_exact_yaml;
    out.metadata_base.manifest_sha256 = base.manifest_sha256;
    out.metadata_base.lock_exact_yaml = base.lock_exact_yaml;
    out.metadata_base.lock_sha256 = base.lock_sha256;
    out.lock_exact_yaml = accepted.lock.exact_yaml;
    out.lock_sha256 = accepted.lock.sha256;
    // The map becomes a list in the map's own order, and each key becomes the member id of its
    // row.
    for (const auto& [id, entry] : accepted.member_audit) out.member_audit.push_back(project_accepted_member(id, entry));
    out.root = project_v1_root(accepted.root);
    return out;
}

// Without a recovery context there is no position at all, which a reader can tell from a position
// whose codes are zero.
std::optional<msg::MergeRecoveryPosition> recovery_position(const v1::MergeOperationRecordV1& record) {
    if (!record.recovery_context) return std::nullopt;
    const Origin origin = record.recovery_context->origin_state;
    // The origin leaves as its enumerator value, so renumbering that enumeration changes the
    // answers. Stage and resume code are worked out separately and can differ: a Halted record
    // with neither publication nor accepted workspace has stage 0 and resume code 1.
    return msg::MergeRecoveryPosition{static_cast<std::int64_t>(origin), stage_code(record),
                                            recovery_position_code, resume_code(record, origin)};
}

msg::MergeRecordProjection project_open_v1(const v1::MergeOperationRecordV1& record) {
    msg::MergeRecordProjection out;
    out.record_version = 1;
    out.archived = false;
    // Without an accepted workspace the acceptance stays unset, whereas project_archived puts an
    // explicit no_acceptance value there.
    if (record.accepted_workspace) out.acceptance = msg::installed_acceptance(project_accepted_v1(*record.accepted_workspace));
    out.recovery = recovery_position(record);
    return out;
}

msg::MergeAcceptedIntegrationProjection project_integration(
    const archive_projection::AcceptedIntegrationProjection& integration) {
    return {integration.branch, integration.before_commit, integration.resulting_commit};
}

// Same layout as project_v1_lock_member but for the archive's own row type, so a change to the
// message type must be made in both.
msg::MergeAcceptedLockMemberProjection project_lock_member(const archive_projection::AcceptedLockMemberProjection& row) {
    return {row.path,     row.source_id, static_cast<std::int64_t>(row.source_kind), row.commit, row.branch,
            row.detached, row.upstream,  row.dirty,                                   row.materialized};
}

msg::MergeAcceptedMemberV1Projection project_member(const archive_projection::AcceptedMemberV1Projection& member) {
    using Kind = archive_projection::AcceptedMemberV1Projection::Kind;
    msg::MergeAcceptedMemberV1Projection out;
    out.member_id = member.member_id;
    out.kind = member.kind == Kind::Selected            ? msg::MergeAcceptedMemberKind::selected
               : member.kind == Kind::UnselectedPresent ? msg::MergeAcceptedMemberKind::unselected_present
                                                        : msg::MergeAcceptedMemberKind::absent;
    // Each part is copied when it is present, whatever the kind says; nothing here checks that
    // kind and parts agree.
    if (member.integration) out.integration = project_integration(*member.integration);
    if (member.final_checkout) out.final_checkout = {member.final_checkout->branch, member.final_checkout->commit};
    if (member.lock_member) out.lock_member = project_lock_member(*member.lock_member);
    return out;
}

// base_kind is already a number here, where project_v1_root works it out from the variant. The
// values are placed by position, and the four hashes are easy to mix up: lock before manifest,
// worktree before commit.
msg::MergeAcceptedRootProjection project_root(const archive_projection::AcceptedRootProjection& root) {
    return {root.base_kind,           root.commit,           root.symbolic_branch,    root.publication_branch,
            root.lock_worktree_sha256, root.manifest_worktree_sha256, root.lock_commit_sha256, root.manifest_commit_sha256};
}

msg::MergeLegacyAcceptanceEvidence project_legacy_evidence(
    const archive_projection::ArchivedAcceptanceProjection::LegacyEvidence& evidence) {
    msg::MergeLegacyAcceptanceEvidence out;
    out.lock_exact_yaml = evidence.lock_exact_yaml;
    out.lock_sha256 = evidence.lock_sha256;
    for (const auto& member : evidence.members) {
        msg::MergeLegacyMemberEvidence row;
        row.member_id = member.member_id;
        row.participant = member.participant;
        // State, integration and lock member are each copied only when the archive has them, so
        // missing evidence stays visible as an absent field. The root below is handled the same
        // way.
        if (member.participant_state) row.state = static_cast<std::int64_t>(*member.participant_state);
        if (member.integration) row.integration = project_integration(*member.integration);
        if (member.lock_member) row.lock_member = project_lock_member(*member.lock_member);
        out.members.push_back(std::move(row));
    }
    if (evidence.root) out.root = project_root(*evidence.root);
    out.composition_commit = evidence.composition_commit;
    out.composition_tree = evidence.composition_tree;
    for (const auto& hash : evidence.candidate_hashes) out.candidate_hashes.push_back({hash.path, hash.sha256});
    return out;
}

// Recovery is left unset, because an archived merge has a terminal outcome instead of a place to
// resume from.
msg::MergeRecordProjection project_archived(const archive_projection::ArchivedMergeProjection& projected) {
    using Acceptance = archive_projection::ArchivedAcceptanceProjection;
    msg::MergeRecordProjection out;
    out.record_version = projected.record_schema_version;
    out.archived = true;
    out.terminal_outcome = projected.outcome;
    // Uses the same projection as an open record, so an installed version 1 acceptance reads the
    // same before and after archiving.
    if (const auto* installed = std::get_if<Acceptance::InstalledV1>(&projected.acceptance.value)) {
        out.acceptance = msg::installed_acceptance(project_accepted_v1(installed->accepted));
    } else if (const auto* workspace = std::get_if<Acceptance::LegacyAcceptedWorkspace>(&projected.acceptance.value)) {
        msg::MergeLegacyAcceptedWorkspace legacy;
        legacy.operation_baseline_lock_sha256 = workspace->operation_baseline_lock_sha256;
        legacy.lock_exact_yaml = workspace->lock_exact_yaml;
        legacy.lock_sha256 = workspace->lock_sha256;
        for (const auto& member : workspace->members) legacy.member_audit.push_back(project_member(member));
        legacy.root = project_root(workspace->root);
        out.acceptance = msg::legacy_workspace_acceptance(std::move(legacy));
        // This must follow the assignment above, since acceptance holds no value to write into
        // until then.
        out.acceptance->legacy_code = workspace->origin;
    } else if (const auto* evidence = std::get_if<Acceptance::LegacyEvidence>(&projected.acceptance.value)) {
        std::vector<std::uint8_t> gaps;
        // Each gap leaves as one byte, so enumerator values must stay at or below 255; 256 would
        // arrive as 0.
        for (const auto gap : evidence->gaps) gaps.push_back(static_cast<std::uint8_t>(gap));
        out.acceptance = msg::legacy_evidence_acceptance(project_legacy_evidence(*evidence), gaps);
    } else {
        out.acceptance = msg::no_acceptance();
    }
    return out;
}

}  // namespace qov_core::workspace_ops::merge::model::record_projection
