/*
 * Freezes what a merge accepts into one block, and later decides from that block whether the root
 * must be published. The build works in a fixed order: it proves the baseline bytes, settles
 * whether the root took part, picks the metadata texts, completes and renders the lock, then
 * derives the member audit and root input from that result. Faults in the record leave as plain
 * refusals, while faults in the accepted metadata are flagged as drift, so the stage at which a
 * check runs decides what the caller is told. The functions share no state beyond the record
 * passed to them.
 */
#include "workspace_ops/merge/acceptance/v1.hpp"

#include <fmt/format.h>

#include "workspace_ops/merge/acceptance/digest.hpp"

namespace qov_core::workspace_ops::merge::acceptance::v1 {

namespace {

using artifact::LockArtifact;
using artifact::ManifestArtifact;
using model::common::MergeParticipantRecord;
using model::v1::acceptance::AcceptedMetadataSourceV1;
using model::v1::acceptance::AcceptedRootBaseV1;
using model::v1::acceptance::MemberAcceptanceV1;
using qov_core::model::ModelError;
namespace lifecycle = model::lifecycle;

// The root sits in the same target list and participant map as ordinary members, under this
// reserved id, so code that gathers members has to skip it.
constexpr std::string_view root_target = qov_core::model::root_member_id;
constexpr std::string_view root_path = qov_core::model::root_member_path;

// Looks at the target list only. Whether a matching participant exists is a separate question,
// answered by selected_root and classify_frozen_v1_publication.
bool selects_root(const Record& record) {
    return std::find(record.selected_targets.begin(), record.selected_targets.end(), root_target) !=
           record.selected_targets.end();
}

V1AcceptanceFailure plain(ModelError error) { return {std::move(error), false}; }

// The accepted metadata belongs to the workspace root; a refusal that names no member yet is
// put on the root.
V1AcceptanceFailure root_drift(ModelError error) {
    if (!error.member_id) error = std::move(error).with_member(root_target, root_path);
    return {std::move(error), true};
}

}  // namespace

// A participant without a result counts as not moved. With before_commit c1, a result of c1 gives
// false and a result of c2 gives true.
bool any_participant_moved(const model::common::MergeParticipants& participants) {
    for (const auto& [id, participant] : participants) {
        if (participant.resulting_commit && *participant.resulting_commit != participant.before_commit) return true;
    }
    return false;
}

namespace support {

ModelError input_error(std::string_view merge_id, std::string_view detail) {
    return ModelError(ErrorCode::AcceptanceInputDrift,
                      fmt::format("merge record '{}' acceptance input is incomplete: {}", merge_id, detail));
}

Result<void> require_digest(std::string_view bytes, std::string_view recorded, std::string_view merge_id) {
    // The comparison covers the raw bytes, so even a change of whitespace that parses to the same
    // values is refused.
    if (digest(bytes) != recorded)
        return fail(input_error(merge_id, "operation baseline exact bytes do not match their digest"));
    return {};
}

Result<void> require_workspace(std::string_view record_workspace, std::string_view manifest_workspace,
                               std::string_view lock_workspace, std::string_view merge_id) {
    // Both are held to the record, which also proves that the manifest and the lock agree with
    // each other.
    if (manifest_workspace != record_workspace || lock_workspace != record_workspace)
        return fail(input_error(merge_id, "accepted metadata workspace identity changed"));
    return {};
}

Result<LockArtifact> parse_lock(std::string_view merge_id, std::string_view text) {
    auto lock = LockArtifact::from_yaml(text);
    // The parser's own error is dropped for a fixed detail. Callers that need the original error
    // parse the text directly, as the build does for the metadata texts.
    if (!lock) return fail(input_error(merge_id, "accepted lock bytes are invalid"));
    return std::move(lock).value();
}

// Reads the text as rows of the type the audit stores, independently of the full lock parse.
Result<AcceptedLockRows> parse_lock_rows(std::string_view merge_id, std::string_view text) {
    auto rows = yaml::from_text<AcceptedLockRows>(text);
    if (!rows) return fail(input_error(merge_id, "accepted lock rows are invalid"));
    return std::move(rows).value();
}

// Success has two forms: a pointer when the root was selected, and null when it was neither
// selected nor a participant. Callers must therefore test the result first and the pointer second.
// The pointer refers into record.participants and is valid only while that map is alive and keeps
// the entry. A root that is selected but not ready, or present but not selected, is refused.
Result<const MergeParticipantRecord*> selected_root(const Record& record) {
    const auto found = record.participants.find(std::string(root_target));
    const MergeParticipantRecord* root = found == record.participants.end() ? nullptr : &found->second;
    if (selects_root(record)) {
        if (root && root->target_kind == lifecycle::MergeTargetKind::Root && root->path == root_path &&
            lifecycle::acceptance_ready(root->state))
            return root;
    } else if (!root) {
        return nullptr;
    }
    return fail(input_error(record.merge_id, "selected root identity or result is inconsistent"));
}

// Audits the union of selected members, lock rows and active manifest members. With a selected,
// rows for a and b, and a, b and c active, the result is a Selected, b UnselectedPresent and c
// Absent. An inactive manifest member that is neither selected nor in the lock gets no entry.
Result<MemberAuditV1> member_audit(const Record& record, const std::vector<artifact::ManifestMember>& metadata_manifest,
                                   const AcceptedLockRows& rows) {
    SelectedMembers selected;
    for (const std::string& id : record.selected_targets) {
        if (id != root_target) selected.insert(id);
    }
    std::set<std::string> audited = selected;
    for (const auto& [id, row] : rows.members) audited.insert(id);
    for (const auto& member : metadata_manifest) {
        if (member.active) audited.insert(member.id);
    }

    MemberAuditV1 audit;
    for (const std::string& id : audited) {
        const auto row = rows.members.find(id);
        // An unselected member may lack a lock row and is then recorded as absent. A selected one
        // must have a participant, a result and a row, or the whole audit is refused.
        if (!selected.contains(id)) {
            audit.emplace(id, row == rows.members.end() ? MemberAcceptanceV1{MemberAcceptanceV1::Absent{}}
                                                        : MemberAcceptanceV1{MemberAcceptanceV1::UnselectedPresent{row->second}});
            continue;
        }
        const auto found = record.participants.find(id);
        if (found == record.participants.end()) return fail(input_error(record.merge_id, "selected participant is missing"));
        const MergeParticipantRecord& participant = found->second;
        if (!participant.resulting_commit)
            return fail(input_error(record.merge_id, "selected participant result is missing"));
        if (row == rows.members.end()) return fail(input_error(record.merge_id, "selected accepted lock row is missing"));
        MemberAcceptanceV1::Selected entry;
        // Both ends of the move are kept because classify_frozen_v1_publication later compares
        // them to see whether this member moved.
        entry.integration = {participant.target_branch, participant.before_commit, *participant.resulting_commit};
        entry.final_checkout = {participant.target_branch, *participant.resulting_commit};
        entry.lock_member = row->second;
        audit.emplace(id, MemberAcceptanceV1{std::move(entry)});
    }
    return audit;
}

Result<RootPublicationInputV1> root_input(const Record& record, const MergeParticipantRecord* root) {
    const auto& baseline = record.baseline;
    RootPublicationInputV1 input;
    if (root) {
        // Only a selected root must have the committed hashes. Otherwise they are copied below as
        // they stand, absent or not.
        if (!baseline.lock_commit_sha256 || !baseline.manifest_commit_sha256)
            return fail(input_error(record.merge_id, "selected root has no committed baseline artifact hashes"));
        if (!root->resulting_commit) return fail(input_error(record.merge_id, "root result is missing"));
        input.base.value = AcceptedRootBaseV1::BornAttached{*root->resulting_commit, root->target_branch};
    } else if (baseline.root_head && baseline.root_branch) {
        input.base.value = AcceptedRootBaseV1::BornAttached{*baseline.root_head, *baseline.root_branch};
    } else if (baseline.root_head) {
        input.base.value = AcceptedRootBaseV1::BornDetached{*baseline.root_head};
    } else if (baseline.root_branch) {
        input.base.value = AcceptedRootBaseV1::UnbornAttached{*baseline.root_branch};
    } else {
        return fail(input_error(record.merge_id, "operation baseline has no accepted root checkout"));
    }
    // A detached base leaves publication_branch empty. That is accepted here; the callers refuse
    // it only when a publication is required.
    if (const auto* attached = std::get_if<AcceptedRootBaseV1::BornAttached>(&input.base.value)) {
        input.publication_branch = attached->symbolic_branch;
    } else if (const auto* unborn = std::get_if<AcceptedRootBaseV1::UnbornAttached>(&input.base.value)) {
        input.publication_branch = unborn->symbolic_branch;
    }
    input.baseline_artifact_hashes = {baseline.lock_sha256, baseline.manifest_sha256, baseline.lock_commit_sha256,
                                      baseline.manifest_commit_sha256};
    return input;
}

}  // namespace support

AcceptanceResult<AcceptedWorkspaceV1> build_v1_acceptance(const Record& record,
                                                          const std::optional<CommittedRootMetadata>& committed_root) {
    using namespace support;
    const std::string& merge_id = record.merge_id;
    const auto& baseline = record.baseline;
    const auto refuse = [&](std::string_view detail) { return std::unexpected(plain(input_error(merge_id, detail))); };
    const auto passed = [](ModelError error) { return std::unexpected(plain(std::move(error))); };

    if (!baseline.manifest_yaml) return refuse("operation baseline manifest bytes are missing");
    if (!baseline.lock_yaml) return refuse("operation baseline lock bytes are missing");
    // The digests are proved before parsing, so nothing is read from baseline bytes that differ
    // from what was recorded.
    if (auto ok = require_digest(*baseline.manifest_yaml, baseline.manifest_sha256, merge_id); !ok)
        return passed(ok.error());
    if (auto ok = require_digest(*baseline.lock_yaml, baseline.lock_sha256, merge_id); !ok) return passed(ok.error());
    auto baseline_manifest = ManifestArtifact::from_yaml(*baseline.manifest_yaml);
    if (!baseline_manifest) return refuse("accepted manifest bytes are invalid");
    auto baseline_lock = LockArtifact::from_yaml(*baseline.lock_yaml);
    if (!baseline_lock) return refuse("accepted lock bytes are invalid");
    if (auto ok = require_workspace(record.workspace_id, baseline_manifest->workspace.id, baseline_lock->workspace_id,
                                    merge_id);
        !ok)
        return passed(ok.error());

    auto root = selected_root(record);
    if (!root) return passed(root.error());

    AcceptedMetadataSourceV1 source;
    // These views borrow from the record or from committed_root. They are copied into strings only
    // when the accepted block is filled in.
    std::string_view manifest_text = *baseline.manifest_yaml;
    std::string_view lock_text = *baseline.lock_yaml;
    if (committed_root) {
        // Committed texts are accepted only for the commit the root ended at. A root with no
        // resulting commit compares unequal and is refused too.
        if (!*root || (*root)->resulting_commit != committed_root->commit)
            return refuse("metadata source does not match selected-root participation");
        manifest_text = committed_root->manifest_yaml;
        lock_text = committed_root->lock_yaml;
        source.value = AcceptedMetadataSourceV1::SelectedRootResult{committed_root->commit};
    } else if (*root) {
        // A selected root without its committed texts is refused rather than falling back to the
        // baseline, which describes the state before the merge.
        return refuse("metadata source does not match selected-root participation");
    }

    SelectedMembers selected;
    for (const std::string& id : record.selected_targets) {
        if (id != root_target) selected.insert(id);
    }

    // From here a fault in the chosen texts is reported as drift and keeps the parser's own error.
    // Without a committed root these are the baseline texts already checked above.
    auto metadata_manifest = ManifestArtifact::from_yaml(manifest_text);
    if (!metadata_manifest) return std::unexpected(root_drift(metadata_manifest.error()));
    auto metadata_lock = LockArtifact::from_yaml(lock_text);
    if (!metadata_lock) return std::unexpected(root_drift(metadata_lock.error()));
    if (auto ok = require_workspace(record.workspace_id, metadata_manifest->workspace.id, metadata_lock->workspace_id,
                                    merge_id);
        !ok)
        return std::unexpected(root_drift(ok.error()));

    auto complete = complete_lock(record, metadata_manifest->members, *metadata_lock, baseline_manifest->members,
                                  *baseline_lock);
    // complete_lock sets the drift flag itself, so its failure is passed on unwrapped.
    if (!complete) return std::unexpected(std::move(complete).error());
    auto rendered = render_complete_lock(merge_id, lock_text, *baseline.lock_yaml, *complete, selected);
    if (!rendered) return std::unexpected(root_drift(rendered.error()));

    // A candidate already persisted fixes the lock bytes: a repeated derivation must agree with it.
    std::string accepted_lock = std::move(*rendered);
    if (record.publication && record.publication->candidate) {
        const std::string& persisted = record.publication->candidate->lock_yaml;
        auto candidate_lock = parse_lock(merge_id, persisted);
        if (!candidate_lock) return passed(candidate_lock.error());
        // The comparison is between parsed locks, and then the persisted bytes win. A candidate
        // that differs only in layout is therefore accepted, and its exact text is what gets
        // frozen and digested.
        if (*candidate_lock != *complete) return refuse("persisted candidate lock differs from the complete accepted lock");
        accepted_lock = persisted;
    }

    // Rows are read from the final text, persisted or rendered, so the audit describes the same
    // bytes that are frozen as the lock.
    auto rows = parse_lock_rows(merge_id, accepted_lock);
    if (!rows) return passed(rows.error());
    auto audit = member_audit(record, metadata_manifest->members, *rows);
    if (!audit) return passed(audit.error());
    auto input = root_input(record, *root);
    if (!input) return passed(input.error());
    // Movement needs a branch to publish on. A detached root passes as long as every result equals
    // its starting commit.
    if (any_participant_moved(record.participants) && !input->publication_branch)
        return refuse("publication-required acceptance has no attached root branch");

    AcceptedWorkspaceV1 accepted;
    accepted.operation_baseline_lock_sha256 = baseline.lock_sha256;
    accepted.metadata_base.source = std::move(source);
    accepted.metadata_base.manifest_exact_yaml = std::string(manifest_text);
    accepted.metadata_base.manifest_sha256 = digest(manifest_text);
    accepted.metadata_base.lock_exact_yaml = std::string(lock_text);
    accepted.metadata_base.lock_sha256 = digest(lock_text);
    // The digest must be taken before the next line moves the text away.
    accepted.lock.sha256 = digest(accepted_lock);
    accepted.lock.exact_yaml = std::move(accepted_lock);
    accepted.member_audit = std::move(*audit);
    accepted.root = std::move(*input);
    return accepted;
}

// Member movement is read from the frozen audit, not from the live participants. The root has no
// audit entry, so its movement is taken from the participant after checking it against the frozen
// source.
Result<bool> classify_frozen_v1_publication(const Record& record) {
    using support::input_error;
    const std::string& merge_id = record.merge_id;
    if (!record.accepted_workspace) return fail(input_error(merge_id, "accepted workspace is missing"));
    const AcceptedWorkspaceV1& accepted = *record.accepted_workspace;

    bool audit_moves = false;
    for (const auto& [id, entry] : accepted.member_audit) {
        // Only selected entries carry a before and after commit; the other kinds cannot require a
        // publication.
        if (const auto* selected = std::get_if<MemberAcceptanceV1::Selected>(&entry.value))
            audit_moves = audit_moves || selected->integration.resulting_commit != selected->integration.before_commit;
    }

    bool required = audit_moves;
    const auto* root_result = std::get_if<AcceptedMetadataSourceV1::SelectedRootResult>(&accepted.metadata_base.source.value);
    // A selected root and a root-result source must occur together; either one without the other
    // is refused.
    if (!root_result) {
        if (selects_root(record)) return fail(input_error(merge_id, "frozen acceptance lost its selected-root metadata source"));
    } else {
        const auto root = record.participants.find(std::string(root_target));
        if (root == record.participants.end()) return fail(input_error(merge_id, "selected root is missing"));
        if (!selects_root(record) || root->second.resulting_commit != root_result->commit)
            return fail(input_error(merge_id, "frozen selected-root result no longer matches acceptance"));
        // The root alone can require a publication: if it went from c1 to c2 while no member
        // moved, the answer is still true.
        required = required || root_result->commit != root->second.before_commit;
    }
    // Applies the build's branch rule again, this time to the frozen input, so a true answer
    // guarantees a branch to publish on.
    if (required && !accepted.root.publication_branch)
        return fail(input_error(merge_id, "frozen publication input has no attached root branch"));
    return required;
}

}  // namespace qov_core::workspace_ops::merge::acceptance::v1
