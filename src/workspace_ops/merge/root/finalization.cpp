/*
 * Compares the live workspace root with a merge record and answers yes or no, for a finishing
 * publication and for an evidence rollback that was cut short. Both checks test the record first,
 * then HEAD through observe_root_evidence_view, then the published files, then the repository's
 * status. They differ in where HEAD must be, in whether the recorded step limits the prefix, and
 * in how renames are judged. evidence_parent_view supplies the commit that HEAD is measured
 * against.
 */
#include "workspace_ops/merge/root/finalization.hpp"

#include <algorithm>

#include "workspace_ops/merge/root/publication_views.hpp"

namespace qov_core::workspace_ops::merge::root::finalization {

namespace {

using model::lifecycle::MergeTargetKind;
using model::lifecycle::OperationState;
using model::lifecycle::ParticipantState;

constexpr std::string_view root_target = qov_core::model::root_member_id;

bool selects_root(const MergeStatusRecordView& view) {
    return std::ranges::find(view.selected_targets, root_target) != view.selected_targets.end();
}

// The live publication is at some prefix, and, when `step_allows` is set, one the recorded step allows.
Result<bool> live_publication_fits(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                   const MergeStatusRecordView& view, bool step_allows) {
    // An empty prefix means the files on disk fit no stage of the publication, which is a plain
    // false; a record without a candidate leaves as an error instead.
    const auto prefix = QOV_TRY(publication::classify_candidate_publication_view(fs, root, view));
    if (!prefix) return false;
    if (!step_allows) return true;
    return publication::publication_prefix_allowed_view(view, *prefix);
}

// No native operation, no conflict, and every change (and every rename's source, when asked) is one
// of the candidate's files.
Result<bool> root_touches_only_candidate(const git::GitRepository& git, const std::filesystem::path& root,
                                         const MergeStatusRecordView& view, bool rename_sources) {
    if (QOV_TRY(git.repository_state(root)) != git::GitRepositoryState::Clean) return false;
    const auto status = QOV_TRY(git.status(root));
    if (status.conflicted != 0) return false;
    const auto files = QOV_TRY(publication::candidate_files_view(view));
    const auto candidate_path = [&](const std::string& path) {
        return std::ranges::any_of(files, [&](const git::GitCandidateFile& file) { return file.path == path; });
    };
    // An empty status passes, since all_of holds over nothing. With rename_sources set, a rename
    // from notes.txt onto a candidate file fails because notes.txt is no candidate; without it,
    // only the new path is judged.
    return std::ranges::all_of(status.entries, [&](const git::GitFileStatus& entry) {
        return candidate_path(entry.path) && (!rename_sources || !entry.old_path || candidate_path(*entry.old_path));
    });
}

}  // namespace

Result<std::optional<std::string>> evidence_parent_view(const MergeStatusRecordView& view) {
    const auto* participant = QOV_TRY(view.selected_root_participant());
    if (!participant) return view.baseline.root_head;
    // A selected root has moved on from the baseline head to its own merge result, so falling back
    // to the baseline here would name the wrong parent.
    if (!participant->resulting_commit)
        return fail(ErrorCode::MergeRecordUnreadable, "root participant has no resulting commit");
    return participant->resulting_commit;
}

Result<bool> root_finalization_is_exact_view(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                             const std::filesystem::path& root, const MergeStatusRecordView& view) {
    // Tested first because the calls below refuse a view without a candidate with an error, while
    // here such a record simply answers false.
    if (!view.publication || !view.publication->candidate || !selects_root(view)) return false;
    const auto observed = QOV_TRY(publication::observe_root_evidence_view(git, root, view));
    if (!observed.evidence()) return false;
    if (!QOV_TRY(live_publication_fits(fs, root, view, true))) return false;
    return root_touches_only_candidate(git, root, view, false);
}

Result<bool> interrupted_evidence_rollback_is_exact_view(const filesystem::FileSystem& fs,
                                                         const git::GitRepository& git,
                                                         const std::filesystem::path& root,
                                                         const MergeStatusRecordView& view) {
    // Together these tests place the record in one window: the evidence commit was recorded, and
    // rolling back has begun but the evidence is not yet marked as undone.
    const auto& publication = view.publication;
    if (!publication || !publication->candidate || !publication->composition_commit ||
        publication->evidence_rolled_back || view.state != OperationState::RollingBack)
        return false;
    const auto found = view.participants.find(std::string(root_target));
    if (found == view.participants.end() || !selects_root(view)) return false;
    const auto& participant = found->second;
    const auto state = participant.state;
    // Four participant states are accepted; another one, such as Conflicted, answers false before
    // Git is consulted.
    if (participant.target_kind != MergeTargetKind::Root || participant.path != "." ||
        (state != ParticipantState::UpToDate && state != ParticipantState::FastForwarded &&
         state != ParticipantState::Merged && state != ParticipantState::Continued))
        return false;
    const auto observed = QOV_TRY(publication::observe_root_evidence_view(git, root, view));
    if (!observed.at_parent()) return false;
    // Passing false accepts whichever prefix is recognised, so files caught partway through still
    // fit.
    if (!QOV_TRY(live_publication_fits(fs, root, view, false))) return false;
    return root_touches_only_candidate(git, root, view, true);
}

}  // namespace qov_core::workspace_ops::merge::root::finalization
