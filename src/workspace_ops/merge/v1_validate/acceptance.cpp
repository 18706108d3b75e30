/*
 * Checks that the accepted workspace held in a merge record agrees with the baseline, participants
 * and publication progress held in the same record. `validate_accepted_workspace` leads: it
 * verifies digests and parses the recorded texts, then hands the parsed forms to the member audit,
 * and the root and candidate checks follow. The first failure ends the run. The checks read
 * `accepted_workspace` without testing for it, so a caller must have made sure it is present.
 * Lookups use string views and pointers into the parsed texts and the record, which must outlive
 * them.
 */
#include "workspace_ops/merge/v1_validate/acceptance.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "workspace_ops/merge/acceptance/publication.hpp"
#include "workspace_ops/merge/v1_validate/common.hpp"
#include "workspace_ops/merge/acceptance/parsed_text.hpp"

namespace qov_core::workspace_ops::merge::v1_validate::acceptance {

namespace {

using merge::model::common::MergeParticipantRecord;
using v1::acceptance::AcceptedLockMemberV1;
using v1::acceptance::AcceptedMetadataSourceV1;
using v1::acceptance::AcceptedRootBaseV1;
using v1::acceptance::MemberAcceptanceV1;
using lifecycle::OperationState;
using lifecycle::ParticipantState;
using qov_core::model::ModelError;

constexpr std::string_view root_target = qov_core::model::root_member_id;

Result<void> input_changed(const Record& record) { return fail(acceptance_input_error(record)); }
Result<void> result_changed(const Record& record) { return fail(selected_result_error(record)); }

// Without a recovery context there is no origin, and an empty origin never equals RollingBack in
// the state check below.
std::optional<v1::journal::RecoveryOriginStateV1> origin_of(const Record& record) {
    if (!record.recovery_context) return std::nullopt;
    return record.recovery_context->origin_state;
}

// Steps of the metadata base: its digests, its texts and the source it was taken from.
Result<void> validate_metadata_base(const Record& record, const artifact::ManifestArtifact& manifest,
                                    const artifact::LockArtifact& lock) {
    const auto& base = record.accepted_workspace->metadata_base;
    const auto& baseline = record.baseline;
    if (manifest.workspace.id != record.workspace_id || lock.workspace_id != record.workspace_id)
        return input_changed(record);
    const MergeParticipantRecord* root = selected_root(record);
    // With the selected root as source only the commit is compared here: the metadata texts may
    // differ from the baseline. A missing root is reported as a changed input, a different commit
    // as a changed result.
    if (const auto* source = std::get_if<AcceptedMetadataSourceV1::SelectedRootResult>(&base.source.value)) {
        if (!root) return input_changed(record);
        if (root->resulting_commit != source->commit) return result_changed(record);
        return {};
    }
    // Any other source must be the untouched baseline, text and digest alike. A selected root is
    // refused on this path, so it cannot be paired with baseline metadata.
    if (root || base.manifest_exact_yaml != baseline.manifest_yaml || base.lock_exact_yaml != baseline.lock_yaml ||
        base.manifest_sha256 != baseline.manifest_sha256 || base.lock_sha256 != baseline.lock_sha256)
        return input_changed(record);
    return {};
}

// The common shape in which a manifest member and a lock row can be compared, since the two name
// their source kind differently. It borrows its strings, so it must not outlive the member or row
// it was made from.
struct MemberIdentity {
    std::string_view path;
    std::string_view source_id;
    artifact::ArtifactSourceKind kind;
};

bool same_identity(const AcceptedLockMemberV1& row, const MemberIdentity& other) {
    return row.path == other.path && row.source_id == other.source_id && row.source_kind == other.kind;
}

// The manifest members by id, indexed once.
std::map<std::string_view, const artifact::ManifestMember*> by_id(const artifact::ManifestArtifact& manifest) {
    std::map<std::string_view, const artifact::ManifestMember*> index;
    // `emplace` keeps the first member when an id occurs twice. Keys and pointers both refer into
    // `manifest`, which has to stay alive as long as the index.
    for (const artifact::ManifestMember& member : manifest.members) index.emplace(member.id, &member);
    return index;
}

// Lookup tables for one run of the audit. The rows are references and the keys are views, so this
// must not be kept beyond the parsed texts it was built from.
struct AuditInputs {
    std::set<std::string_view> selected;  // selected members, the root left out
    std::map<std::string_view, const artifact::ManifestMember*> base_manifest;
    std::map<std::string_view, const artifact::ManifestMember*> baseline_manifest;
    const AcceptedLockRows& base_rows;
    const AcceptedLockRows& baseline_rows;
    const AcceptedLockRows& accepted_rows;
};

const AcceptedLockMemberV1* row_of(const AcceptedLockRows& rows, const std::string& id) {
    const auto found = rows.members.find(id);
    return found == rows.members.end() ? nullptr : &found->second;
}

// Holds when the entry agrees with the participant, the accepted lock row, and the identities
// known from the metadata base and the baseline. It returns a plain bool, so the caller reports
// one finding whichever of these fails.
bool selected_entry_holds(const Record& record, const AuditInputs& in, const std::string& id,
                          const MemberAcceptanceV1::Selected& entry) {
    const auto found = record.participants.find(id);
    if (found == record.participants.end() || !in.selected.contains(id)) return false;
    const MergeParticipantRecord& p = found->second;
    // The second test is not covered by the first: UpToDate is legal with no resulting commit, but
    // a selected entry needs one to compare with.
    if (!accepted_result_state_is_legal(origin_of(record), record.state, p) || !p.resulting_commit) return false;
    const auto& row = entry.lock_member;
    const AcceptedLockMemberV1* accepted = row_of(in.accepted_rows, id);
    // Every place that repeats the result must repeat the same value. If the participant went from
    // a1 to b2, then the integration result, the final checkout and the lock row must all say b2,
    // the integration must start at a1, and the row must be on the target branch, attached, clean
    // and materialized.
    const bool result_holds =
        entry.integration.branch == p.target_branch && entry.integration.before_commit == p.before_commit &&
        entry.integration.resulting_commit == *p.resulting_commit &&
        entry.final_checkout.branch == entry.integration.branch &&
        entry.final_checkout.commit == entry.integration.resulting_commit && accepted && *accepted == row &&
        row.path == p.path && row.commit == *p.resulting_commit && row.branch == p.target_branch &&
        row.detached == false && row.dirty == false && row.materialized == true;
    if (!result_holds) return false;

    const auto base_member = in.base_manifest.find(id);
    const auto baseline_member = in.baseline_manifest.find(id);
    const AcceptedLockMemberV1* baseline_row = row_of(in.baseline_rows, id);
    // The baseline must know the member through its manifest or its lock, one of them being
    // enough. Below, each source that does know it must agree on path, source id and kind; one
    // that does not is passed over.
    if (baseline_member == in.baseline_manifest.end() && !baseline_row) return false;
    const auto manifest_identity = [](const artifact::ManifestMember& m) {
        return MemberIdentity{m.path, m.source_id, m.type};
    };
    if (base_member != in.base_manifest.end() && !same_identity(row, manifest_identity(*base_member->second)))
        return false;
    if (baseline_member != in.baseline_manifest.end() && !same_identity(row, manifest_identity(*baseline_member->second)))
        return false;
    return !baseline_row ||
           same_identity(row, MemberIdentity{baseline_row->path, baseline_row->source_id, baseline_row->source_kind});
}

}  // namespace

ModelError acceptance_input_error(const Record& record) {
    return common::finding(record, ErrorCode::AcceptanceInputDrift, "acceptance input changed",
                           "the accepted metadata base cannot be verified from its recorded source");
}

// Has the same error code as `acceptance_input_error`; only the detail text tells a changed
// participant result from a changed input.
ModelError selected_result_error(const Record& record) {
    return common::finding(record, ErrorCode::AcceptanceInputDrift, "acceptance input changed",
                           "a selected participant result no longer matches its durable result");
}

namespace {

template <class T>
Result<Parsed<T>> parse_as(const Record& record, const std::string& text) {
    auto entry = merge::acceptance::parsed_text<T>(text);
    // The entry comes back even for text that does not parse, with its value empty. The handle is
    // made from the entry as well as the pointer because the value lives inside the entry.
    if (!entry->value) return fail(acceptance_input_error(record));
    return Parsed<T>(entry, &*entry->value);
}

}  // namespace

Result<Parsed<artifact::ManifestArtifact>> parse_manifest(const Record& record, const std::string& text) {
    return parse_as<artifact::ManifestArtifact>(record, text);
}

Result<Parsed<artifact::LockArtifact>> parse_lock(const Record& record, const std::string& text) {
    return parse_as<artifact::LockArtifact>(record, text);
}

// Reads the same kind of text as `parse_lock` but into rows keyed by member id, so a lock that
// needs both forms goes through both functions.
Result<Parsed<AcceptedLockRows>> parse_lock_rows(const Record& record, const std::string& text) {
    return parse_as<AcceptedLockRows>(record, text);
}

// The root counts as selected only if it is both a participant and listed in the selected targets.
// Either one alone gives null, and callers then treat the root as unselected.
const MergeParticipantRecord* selected_root(const Record& record) {
    const auto found = record.participants.find(std::string(root_target));
    if (found == record.participants.end()) return nullptr;
    const bool listed = std::find(record.selected_targets.begin(), record.selected_targets.end(), root_target) !=
                        record.selected_targets.end();
    return listed ? &found->second : nullptr;
}

// Says whether a participant in this state may still back an accepted result. It looks at the
// operation too, because undone participants are acceptable only while or after the operation
// rolls back.
bool accepted_result_state_is_legal(std::optional<v1::journal::RecoveryOriginStateV1> origin, OperationState state,
                                    const MergeParticipantRecord& p) {
    // RecoveryRequired hides what was under way, so it counts as rolling back only when the
    // recorded origin was RollingBack.
    const bool rolls_back = state == OperationState::RollingBack || state == OperationState::Aborted ||
                            (state == OperationState::RecoveryRequired &&
                             origin == v1::journal::RecoveryOriginStateV1::RollingBack);
    const bool moved = p.resulting_commit && *p.resulting_commit != p.before_commit;
    switch (p.state) {
        // Nothing may have moved: with a before commit of a1, an empty result or a1 is legal and
        // b2 is not.
        case ParticipantState::UpToDate: return !p.resulting_commit || *p.resulting_commit == p.before_commit;
        case ParticipantState::FastForwarded:
        case ParticipantState::Merged:
        case ParticipantState::Continued: return moved;
        // A rolled back participant keeps the commit it had reached, so its result must still
        // differ from the before commit, as in a1 to b2.
        case ParticipantState::RolledBack: return moved && rolls_back;
        // An aborted participant is the opposite case: its result must equal the before commit.
        case ParticipantState::Aborted: return p.resulting_commit == p.before_commit && rolls_back;
        default: return false;
    }
}

// First fixes which ids the audit must contain, then checks each entry by its kind, and last
// counts the accepted rows so that none is left without an entry.
Result<void> validate_audit(const Record& record, const AcceptanceTexts& texts) {
    const auto& accepted = *record.accepted_workspace;
    if (texts.accepted_lock.workspace_id != record.workspace_id) return input_changed(record);
    // The metadata base lock was parsed with the manifest before; here its rows are read.
    const auto base_rows_parsed = QOV_TRY(parse_lock_rows(record, accepted.metadata_base.lock_exact_yaml));
    const AcceptedLockRows& base_rows = *base_rows_parsed;
    // Both baseline texts are dereferenced just below, so their absence has to be refused first.
    if (!record.baseline.manifest_yaml || !record.baseline.lock_yaml) return input_changed(record);
    const auto baseline_manifest = QOV_TRY(parse_manifest(record, *record.baseline.manifest_yaml));
    const auto baseline_rows = QOV_TRY(parse_lock_rows(record, *record.baseline.lock_yaml));

    AuditInputs in{{}, by_id(texts.metadata_manifest), by_id(*baseline_manifest), base_rows, *baseline_rows,
                   texts.accepted_rows};
    // The union of the selected targets without the root, the rows of the base lock and the active
    // members of the base manifest. Selected {a}, rows {a, b} and active members {b, c} give {a,
    // b, c}; an inactive member with no row and no selection is not expected.
    std::set<std::string_view> expected_keys;
    for (const std::string& target : record.selected_targets) {
        if (target == root_target) continue;
        in.selected.insert(target);
        expected_keys.insert(target);
    }
    for (const auto& [id, row] : base_rows.members) expected_keys.insert(id);
    for (const artifact::ManifestMember& member : texts.metadata_manifest.members) {
        if (member.active) expected_keys.insert(member.id);
    }
    // The sizes must be compared first: `std::equal` gets no end for the second range and would
    // run past it. The pairwise walk relies on both containers giving their keys in the same
    // order.
    if (accepted.member_audit.size() != expected_keys.size() ||
        !std::equal(accepted.member_audit.begin(), accepted.member_audit.end(), expected_keys.begin(),
                    [](const auto& entry, std::string_view key) { return entry.first == key; }))
        return input_changed(record);

    std::size_t present = 0;
    for (const auto& [id, entry] : accepted.member_audit) {
        const AcceptedLockMemberV1* accepted_row = row_of(texts.accepted_rows, id);
        // Absent means that no lock row exists before or after. As the key is expected but neither
        // selected nor in the base lock, it can only come from an active member of the base
        // manifest.
        if (std::holds_alternative<MemberAcceptanceV1::Absent>(entry.value)) {
            if (in.selected.contains(id) || accepted_row || row_of(base_rows, id)) return input_changed(record);
        } else if (const auto* unselected = std::get_if<MemberAcceptanceV1::UnselectedPresent>(&entry.value)) {
            // An unselected member must pass through unchanged: the base row, the audited row and
            // the accepted row all have to be equal.
            const AcceptedLockMemberV1* base_row = row_of(base_rows, id);
            if (in.selected.contains(id) || !base_row || !accepted_row || !(*base_row == unselected->lock_member) ||
                !(*accepted_row == unselected->lock_member))
                return input_changed(record);
            ++present;
        } else {
            // A failure here is reported as a changed result, unlike the other audit failures,
            // which are changed inputs.
            if (!selected_entry_holds(record, in, id, std::get<MemberAcceptanceV1::Selected>(entry.value)))
                return result_changed(record);
            ++present;
        }
    }
    // Every accepted row was matched to a present entry above, so equal counts mean equal sets.
    if (texts.accepted_rows.members.size() != present) return input_changed(record);
    return {};
}

// Ties the recorded root to the baseline hashes first, then to the root participant if it is
// selected, and otherwise to the head and branch of the baseline.
Result<void> validate_root(const Record& record) {
    const auto& root_input = record.accepted_workspace->root;
    const auto& baseline = record.baseline;
    const auto& hashes = root_input.baseline_artifact_hashes;
    if (hashes.lock_worktree_sha256 != baseline.lock_sha256 ||
        hashes.manifest_worktree_sha256 != baseline.manifest_sha256 ||
        hashes.lock_commit_sha256 != baseline.lock_commit_sha256 ||
        hashes.manifest_commit_sha256 != baseline.manifest_commit_sha256)
        return input_changed(record);

    if (const MergeParticipantRecord* root = selected_root(record)) {
        // A selected root must be on a branch at its own resulting commit, and publication must go
        // to that same branch. The commit hashes are tested for presence because the comparison
        // above also passes when both sides are empty.
        const auto* base = std::get_if<AcceptedRootBaseV1::BornAttached>(&root_input.base.value);
        if (!root->resulting_commit || !accepted_result_state_is_legal(origin_of(record), record.state, *root) || !base ||
            base->commit != *root->resulting_commit || base->symbolic_branch != root->target_branch ||
            root_input.publication_branch != root->target_branch || !hashes.lock_commit_sha256 ||
            !hashes.manifest_commit_sha256)
            return input_changed(record);
        return {};
    }
    bool holds = false;
    if (const auto* born = std::get_if<AcceptedRootBaseV1::BornAttached>(&root_input.base.value)) {
        holds = baseline.root_head == born->commit && baseline.root_branch == born->symbolic_branch &&
                root_input.publication_branch == born->symbolic_branch;
    } else if (const auto* unborn = std::get_if<AcceptedRootBaseV1::UnbornAttached>(&root_input.base.value)) {
        // An unborn branch has no commit, so the baseline must have recorded a branch but no head.
        holds = !baseline.root_head && baseline.root_branch == unborn->symbolic_branch &&
                root_input.publication_branch == unborn->symbolic_branch;
    } else {
        // The remaining alternative; `std::get` throws if the variant ever gains another. A
        // detached root has no branch to publish to, so it holds only with no publication branch
        // and when no publication is required.
        const auto& detached = std::get<AcceptedRootBaseV1::BornDetached>(root_input.base.value);
        holds = baseline.root_head == detached.commit && !baseline.root_branch && !root_input.publication_branch &&
                !merge::acceptance::publication::publication_required_for_v1(record);
    }
    if (!holds) return input_changed(record);
    return {};
}

// Passes while there is no candidate yet; once one exists it is checked on every run.
Result<void> validate_candidate(const Record& record) {
    if (!record.publication || !record.publication->candidate) return {};
    const auto& accepted = *record.accepted_workspace;
    const auto& progress = *record.publication;
    const auto& candidate = *progress.candidate;
    // The candidate must carry the accepted lock and the metadata base lock byte for byte, with
    // the recorded digest and branch. The semantic check runs only after these match, and its
    // failure ends in the same finding.
    if (candidate.lock_yaml == accepted.lock.exact_yaml && progress.candidate_lock_sha256 == accepted.lock.sha256 &&
        candidate.baseline_lock_yaml == accepted.metadata_base.lock_exact_yaml &&
        accepted.root.publication_branch == candidate.root_branch &&
        merge::acceptance::publication::validate_candidate_semantics_for_v1(record))
        return {};
    return fail(common::finding(record, ErrorCode::CandidateIntegrityMismatch, "candidate integrity check failed",
                                "candidate bytes or digest do not match accepted workspace"));
}

Result<void> validate_accepted_workspace(const Record& record) {
    const auto& accepted = *record.accepted_workspace;
    const auto& baseline = record.baseline;
    const auto& base = accepted.metadata_base;
    // Each of these texts is parsed below or by the baseline's own validation, so their digests
    // come with the parse.
    const auto manifest_digest = [](const std::string& text) {
        return merge::acceptance::parsed_text<artifact::ManifestArtifact>(text)->digest;
    };
    const auto lock_digest = [](const std::string& text) {
        return merge::acceptance::parsed_text<artifact::LockArtifact>(text)->digest;
    };
    // The baseline digests are proved against their texts first, because later steps compare other
    // digests with them. Without this, two equal but wrong digests would pass.
    if (!baseline.manifest_yaml || manifest_digest(*baseline.manifest_yaml) != baseline.manifest_sha256 ||
        !baseline.lock_yaml || lock_digest(*baseline.lock_yaml) != baseline.lock_sha256)
        return input_changed(record);
    if (accepted.operation_baseline_lock_sha256 != baseline.lock_sha256 ||
        manifest_digest(base.manifest_exact_yaml) != base.manifest_sha256 ||
        lock_digest(base.lock_exact_yaml) != base.lock_sha256)
        return input_changed(record);
    const auto metadata_manifest = QOV_TRY(parse_manifest(record, base.manifest_exact_yaml));
    const auto metadata_lock = QOV_TRY(parse_lock(record, base.lock_exact_yaml));
    // Runs after the digests of the metadata base were checked, so comparing its source also
    // speaks for the texts.
    QOV_TRY(validate_metadata_base(record, *metadata_manifest, *metadata_lock));

    const auto accepted_lock = QOV_TRY(parse_lock(record, accepted.lock.exact_yaml));
    if (lock_digest(accepted.lock.exact_yaml) != accepted.lock.sha256) return input_changed(record);
    const auto accepted_rows = QOV_TRY(parse_lock_rows(record, accepted.lock.exact_yaml));

    const AcceptanceTexts texts{*metadata_manifest, *accepted_lock, *accepted_rows};
    QOV_TRY(validate_audit(record, texts));
    QOV_TRY(validate_root(record));
    // The candidate goes last: it is compared with the accepted lock and the publication branch,
    // which the steps before have tied to the rest of the record.
    return validate_candidate(record);
}

}  // namespace qov_core::workspace_ops::merge::v1_validate::acceptance
