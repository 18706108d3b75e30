/*
 * Undoes the published evidence of a merge step by step, and tells for a given step whether the
 * workspace stands before it, after it or at neither. The record supplies the expected texts and
 * commits; file_states, index_state and exact_evidence_head compare them with the files, the git
 * index and the head, and classify_v1_evidence_rollback turns the results into one
 * StepObservation. Steps run in the order evidence commit, boundary, lock, marker, index, since a
 * later step's before state needs the earlier ones done. execute_v1_evidence_rollback observes
 * afresh and changes something only from Before; the preflight and the residue check run no step.
 */
#include "workspace_ops/merge/rollback/evidence.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"
#include "checked_artifact/artifact/merge_entry.hpp"
#include "git/repository.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "workspace_ops/merge/integrity.hpp"
#include "workspace_ops/merge/rollback/root_artifacts.hpp"

namespace qov_core::workspace_ops::merge::rollback {

namespace {

namespace v1_candidate = acceptance::v1_candidate;
namespace entry = checked_artifact::entry;
using artifact::same_bytes;
using model::common::PublicationCandidate;
using model::common::PublicationProgress;
using qov_core::model::ModelError;
using File = EvidenceFileState;
using Index = EvidenceIndexState;

constexpr std::string_view evidence_lock_path = artifact::lock_file;

// Errors made here carry the root member's id and path, because the evidence belongs to the
// workspace root and not to a merged member.
ModelError evidence_error(std::string message) {
    return ModelError(ErrorCode::MergeRecoveryRequired, std::move(message))
        .with_member(qov_core::model::root_member_id, qov_core::model::root_member_path);
}

// The pointer returned borrows from the record, so the record must outlive it; the same holds for
// candidate_v1.
Result<const PublicationProgress*> publication_v1(const Record& record) {
    if (!record.publication) return fail(evidence_error("publication progress is missing"));
    return &*record.publication;
}

Result<const PublicationCandidate*> candidate_v1(const Record& record) {
    const PublicationProgress* progress = QOV_TRY(publication_v1(record));
    if (!progress->candidate) return fail(evidence_error("publication evidence has no immutable candidate"));
    return &*progress->candidate;
}

// candidate_v1 is called for its checks alone: once it succeeds, publication is known to be
// present and can be dereferenced below.
Result<std::string> marker_path_v1(const Record& record) {
    (void)QOV_TRY(candidate_v1(record));
    if (!record.publication->candidate_marker_path) return fail(evidence_error("publication evidence has no marker path"));
    return *record.publication->candidate_marker_path;
}

// Needs publication progress but does not ask for a candidate; callers that need both must check
// both.
Result<std::string> composition_commit_v1(const Record& record) {
    const PublicationProgress* progress = QOV_TRY(publication_v1(record));
    if (!progress->composition_commit) return fail(evidence_error("publication evidence has no composition commit"));
    return *progress->composition_commit;
}

// The commit the evidence commit was made on; none for a root that had no commit.
Result<std::optional<std::string>> evidence_parent_v1(const Record& record) {
    if (!record.accepted_workspace) return fail(evidence_error("publication evidence has no accepted-workspace root base"));
    return record.accepted_workspace->root.base.commit();
}

// The workspace boundary file as a path below the workspace root.
Result<std::string> boundary_relative(const std::filesystem::path& root) {
    // The comparison is purely lexical. With root /w, a file /w/a/b gives a/b, while /x/b gives
    // ../x/b and is refused by the next check.
    const std::filesystem::path relative =
        sync_workspace_boundary::workspace_exclude_path(root).lexically_relative(root);
    // The empty test has to come first, as an empty path has no first element to dereference.
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
        return fail(evidence_error("workspace boundary escaped root"));
    }
    std::string text = relative.generic_string();
    if (!qov_core::model::is_valid_utf8(text)) return fail(evidence_error("workspace boundary path is not UTF-8"));
    return text;
}

// The candidate is borrowed from the record, while the marker path and file rows are owned copies.
// A value of this type must not outlive the record it was made from.
struct EvidenceFacts {
    const PublicationCandidate* candidate;
    std::string marker_path;
    std::vector<git::GitCandidateFile> files;
};

// The file rows are built while marker_path still holds its text; only afterwards is it moved into
// the result.
Result<EvidenceFacts> evidence_facts(const Record& record) {
    const PublicationCandidate* candidate = QOV_TRY(candidate_v1(record));
    std::string marker_path = QOV_TRY(marker_path_v1(record));
    auto files = v1_candidate::candidate_file_rows(*candidate, marker_path);
    return EvidenceFacts{candidate, std::move(marker_path), std::move(files)};
}

// A checked write or removal not yet done, or interrupted, may run (again): both stand before it.
File evidence_transition(entry::CheckedTransitionState state) {
    switch (state) {
        case entry::CheckedTransitionState::Prior:
        case entry::CheckedTransitionState::Interrupted: return File::AtCandidate;
        case entry::CheckedTransitionState::Completed: return File::AtBaseline;
        case entry::CheckedTransitionState::Neither: break;
    }
    // Neither means the file fits no stage of the checked change. Other is not settled, so it
    // keeps the classifier from reporting Before or After.
    return File::Other;
}

// A file rewritten by the step at hand is judged by where its checked write stands.
Result<File> replaced_file_state(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                 std::string_view relative, bool rewritten_by_step, std::string_view candidate,
                                 std::string_view baseline) {
    // For the file of the current step, classify_write can also report an interrupted write, which
    // the plain byte comparison below has no result for. An interrupted write counts as
    // AtCandidate, so the step may run again.
    if (rewritten_by_step) {
        return evidence_transition(QOV_TRY(root_artifact::classify_write(fs, root, relative, candidate, baseline)));
    }
    return classify_file(QOV_TRY(root_artifact::observe(fs, root, relative)), candidate, baseline, false);
}

// Settled means exactly one of the two expected values, old or new. File state Other and index
// state Neither are the unsettled ones.
bool settled(File state) { return state == File::AtCandidate || state == File::AtBaseline; }
bool settled(Index state) { return state == Index::Staged || state == Index::Pre; }

}  // namespace

// All three parts are needed: a candidate without a composition commit, or evidence already marked
// as rolled back, leaves nothing standing.
bool has_standing_evidence(const Record& record) {
    return record.publication && record.publication->candidate && record.publication->composition_commit &&
           !record.publication->evidence_rolled_back;
}

// Decides by whole content only. A missing file counts as AtBaseline just when the caller passes
// absent_is_after, and an entry without file bytes is Other.
EvidenceFileState classify_file(const checked_artifact::CheckedArtifactFact& observed, std::string_view candidate,
                                std::string_view baseline, bool absent_is_after) {
    if (observed.is_missing()) return absent_is_after ? File::AtBaseline : File::Other;
    const filesystem::Bytes* bytes = observed.file_bytes();
    if (!bytes) return File::Other;
    // The baseline is compared first, so when both texts are equal the file counts as already
    // back. If candidate and baseline are both "a", a file holding "a" is AtBaseline.
    if (same_bytes(*bytes, baseline)) return File::AtBaseline;
    if (same_bytes(*bytes, candidate)) return File::AtCandidate;
    return File::Other;
}

// Pure decision over facts gathered elsewhere. Before means the step may run, After that its
// effect is in place, and Ambiguous that the facts fit neither. The after states of the boundary
// and lock steps also accept a rollback that has gone all the way to index Pre, so a finished
// later step does not make an earlier one look undone.
StepObservation classify_v1_evidence_rollback(EvidenceStep step, bool at_evidence, bool at_parent,
                                              const EvidenceFileStates& files, EvidenceIndexState index) {
    const File b = files.boundary;
    const File l = files.lock;
    const File m = files.marker;
    const bool candidate_marker = m == File::AtCandidate;
    const bool marker_gone = m == File::AtBaseline;
    const bool boundary_back = b == File::AtBaseline;
    const bool lock_back = l == File::AtBaseline;
    // Whatever prefix of its writes the publication got to, or everything but the index rolled
    // back: a removed marker goes only with every other file and the index back.
    const bool publication_prefix =
        settled(b) && settled(l) &&
        ((candidate_marker && settled(index)) || (marker_gone && boundary_back && lock_back && index == Index::Pre));
    const bool files_back = at_parent && boundary_back && lock_back && marker_gone;

    bool before = false;
    bool after = false;
    switch (step) {
        case EvidenceStep::EvidenceCommit:
            // Both head flags are tested so that exactly one must hold. Evidence commit c2 made on
            // c1: a head at c2 can give Before, a head at c1 After, and any other head leaves both
            // flags false and ends in Ambiguous.
            before = at_evidence && !at_parent && publication_prefix;
            after = at_parent && !at_evidence && publication_prefix;
            break;
        case EvidenceStep::Boundary:
            // The lock may be at either text here, because publication may have stopped before
            // writing it. An unchanged boundary has nothing to write and so never has a before
            // state.
            before = at_parent && !files.boundary_unchanged && b == File::AtCandidate && settled(l) && candidate_marker &&
                     settled(index);
            after = at_parent && boundary_back &&
                    ((candidate_marker && settled(l) && settled(index)) || (marker_gone && lock_back && index == Index::Pre));
            break;
        case EvidenceStep::Lock:
            // Example: head at the parent, boundary AtBaseline, lock AtCandidate, marker
            // AtCandidate and index Staged give Before. Once the lock is written back, the same
            // facts with lock AtBaseline give After.
            before = at_parent && !files.lock_unchanged && boundary_back && l == File::AtCandidate && candidate_marker &&
                     settled(index);
            after = at_parent && boundary_back && lock_back &&
                    ((candidate_marker && settled(index)) || (marker_gone && index == Index::Pre));
            break;
        case EvidenceStep::Marker:
            // The marker goes last among the files: while it stands, boundary and lock may still
            // be in transition, but once it is gone the other files must be back.
            before = at_parent && boundary_back && lock_back && candidate_marker && settled(index);
            after = files_back && settled(index);
            break;
        case EvidenceStep::Index:
            // Demands every file back first, since staging reads the files as they then are. Index
            // Neither gives no before state, so an index with foreign content is not restaged.
            before = files_back && index == Index::Staged;
            after = files_back && index == Index::Pre;
            break;
        // Complete has only an after state, the same one as the index step, and therefore can
        // never be executed.
        case EvidenceStep::Complete: after = files_back && index == Index::Pre; break;
    }
    if (before && !after) return StepObservation::Before;
    if (after && !before) return StepObservation::After;
    return StepObservation::Ambiguous;
}

// Compares the files with the record's candidate and baseline texts. The current step selects
// which single file is judged by its checked change; with no current step, as in the preflight,
// all are judged by observation alone.
Result<EvidenceFileStates> file_states(const Services& services, const std::filesystem::path& root,
                                       const Record& record, std::optional<EvidenceStep> current) {
    const filesystem::FileSystem& fs = *services.fs;
    const EvidenceFacts facts = QOV_TRY(evidence_facts(record));
    const PublicationCandidate& candidate = *facts.candidate;
    const integrity::ConfIntegrityStates integrity_states = QOV_TRY(integrity::states(fs, root, candidate));
    const std::string boundary_path = QOV_TRY(boundary_relative(root));

    EvidenceFileStates states;
    states.boundary = QOV_TRY(replaced_file_state(fs, root, boundary_path, current == EvidenceStep::Boundary,
                                                  candidate.boundary_text, candidate.baseline_boundary_text));
    states.lock = QOV_TRY(replaced_file_state(fs, root, evidence_lock_path, current == EvidenceStep::Lock, candidate.lock_yaml,
                                              candidate.baseline_lock_yaml));
    // Removal is the marker's way back, so its baseline is absence and not a text. During its own
    // step the checked removal decides; otherwise a missing marker is AtBaseline and only the
    // exact candidate text is AtCandidate.
    if (current == EvidenceStep::Marker) {
        states.marker = evidence_transition(
            QOV_TRY(root_artifact::classify_remove(fs, root, facts.marker_path, candidate.marker_yaml)));
    } else {
        const auto observed = QOV_TRY(root_artifact::observe(fs, root, facts.marker_path));
        const filesystem::Bytes* bytes = observed.file_bytes();
        states.marker = observed.is_missing()                               ? File::AtBaseline
                        : bytes && same_bytes(*bytes, candidate.marker_yaml) ? File::AtCandidate
                                                                              : File::Other;
    }
    // The marker step puts the integrity marker back before it removes the candidate marker, so a
    // removed marker counts only once the integrity marker is at its baseline.
    const bool marker_stands = integrity_states.at_baseline ||
                               (integrity_states.at_candidate && states.marker != File::AtBaseline);
    // Example: integrity still at its candidate with the marker missing becomes Other, which
    // blocks the step. Integrity already at baseline with the marker present stays AtCandidate, so
    // a marker step stopped halfway is still Before.
    if (!marker_stands) states.marker = File::Other;
    // Compares the record's texts, not the files on disk, so these flags stay the same throughout
    // a rollback.
    states.boundary_unchanged = candidate.boundary_text == candidate.baseline_boundary_text;
    states.lock_unchanged = candidate.lock_yaml == candidate.baseline_lock_yaml;
    return states;
}

// Checks the index against two full expectations: the candidate's files, or the baseline lock and
// integrity entries with the marker absent. Exactly one must match; if both or none do, the result
// is Neither, as the index then does not tell which side it is on.
Result<EvidenceIndexState> index_state(const Services& services, const std::filesystem::path& root,
                                       const Record& record) {
    const EvidenceFacts facts = QOV_TRY(evidence_facts(record));
    const git::GitRepository& git = *services.git;
    const bool staged = QOV_TRY(git.index_entries_match_candidate_files(root, facts.files, {}));
    const std::string& baseline_lock = facts.candidate->baseline_lock_yaml;
    std::vector<git::GitCandidateFile> pre_files{
        {std::string(evidence_lock_path), git::Bytes(baseline_lock.begin(), baseline_lock.end())}};
    std::vector<std::string> absent{facts.marker_path};
    // Adds the integrity baseline to both lists, so entries expected to be present and entries
    // expected to be absent are checked in one call.
    integrity::append_baseline(*facts.candidate, pre_files, absent);
    const bool pre = QOV_TRY(git.index_entries_match_candidate_files(root, pre_files, absent));
    if (staged && !pre) return Index::Staged;
    if (pre && !staged) return Index::Pre;
    return Index::Neither;
}

// Tells whether the root's head is exactly the evidence commit, or exactly its parent when
// want_evidence is false. A mismatch is a plain false; an error means the question could not be
// answered.
Result<bool> exact_evidence_head(const Services& services, const std::filesystem::path& root, const Record& record,
                                 bool want_evidence) {
    const git::GitRepository& git = *services.git;
    // Comes before the record is read, so a repository in the middle of another git operation
    // gives false for both questions.
    if (QOV_TRY(git.repository_state(root)) != git::GitRepositoryState::Clean) return false;
    const PublicationCandidate* candidate = QOV_TRY(candidate_v1(record));
    // The parent may be empty, for a root that had no commit; the head then matches only if it has
    // no commit either. The evidence commit is required and its absence is an error.
    const std::optional<std::string> expected = want_evidence ? std::optional(QOV_TRY(composition_commit_v1(record)))
                                                              : QOV_TRY(evidence_parent_v1(record));
    const git::GitHeadState head = QOV_TRY(git.head(root));
    // The right commit is not enough: the head must also be attached to the branch named in the
    // candidate. The same commit checked out on another branch is refused.
    if (head.detached || head.branch != candidate->root_branch || head.oid != expected) return false;
    if (!want_evidence) return true;

    const std::optional<std::string> parent = QOV_TRY(evidence_parent_v1(record));
    const EvidenceFacts facts = QOV_TRY(evidence_facts(record));
    // A matching id alone does not prove the commit's content, so its parent, files and message
    // are checked against the record as well.
    auto verified = git.verify_qov_paths_commit(root, *expected, parent, facts.files,
                                                v1_candidate::composition_message(record));
    if (verified) return true;
    const ErrorCode code = verified.error().code;
    // These three codes mean the commit differs from what the record describes, so they become
    // false and the step ends up Ambiguous. Other failures are passed on, so that a git call that
    // could not run is not mistaken for a mismatch.
    if (code == ErrorCode::MergeDrift || code == ErrorCode::MergeRecoveryRequired ||
        code == ErrorCode::MergeRecordUnreadable) {
        return false;
    }
    return fail(std::move(verified).error());
}

// Gathers head, files and index separately and judges them together. The reads are not one atomic
// snapshot, so the result describes the workspace only as long as nothing else changes it.
Result<StepObservation> observe_v1_evidence_rollback(const Services& services, const std::filesystem::path& root,
                                                     const Record& record, EvidenceStep step) {
    const PublicationProgress* progress = QOV_TRY(publication_v1(record));
    if (!progress->candidate) return fail(evidence_error("publication-evidence rollback has no immutable candidate"));
    const bool at_evidence = QOV_TRY(exact_evidence_head(services, root, record, true));
    const bool at_parent = QOV_TRY(exact_evidence_head(services, root, record, false));
    const EvidenceFileStates files = QOV_TRY(file_states(services, root, record, step));
    const EvidenceIndexState index = QOV_TRY(index_state(services, root, record));
    return classify_v1_evidence_rollback(step, at_evidence, at_parent, files, index);
}

Result<void> execute_v1_evidence_rollback(const Services& services, const std::filesystem::path& root,
                                          const Record& record, EvidenceStep step) {
    // Refused before the observation: `complete` is never before, and what it lacks is a mutation.
    if (step == EvidenceStep::Complete) return fail(evidence_error("complete evidence rollback has no physical mutation"));
    // After is refused as well as Ambiguous, so repeating a finished step is an error and not a
    // silent success. A caller that resumes must observe first and skip steps already at After.
    if (QOV_TRY(observe_v1_evidence_rollback(services, root, record, step)) != StepObservation::Before) {
        return fail(evidence_error("publication-evidence rollback is not at the exact before state"));
    }
    const filesystem::FileSystem& fs = *services.fs;
    const EvidenceFacts facts = QOV_TRY(evidence_facts(record));
    const PublicationCandidate& candidate = *facts.candidate;
    switch (step) {
        case EvidenceStep::EvidenceCommit: {
            const std::string commit = QOV_TRY(composition_commit_v1(record));
            const std::optional<std::string> parent = QOV_TRY(evidence_parent_v1(record));
            // Passes the same commit, parent, files and message that exact_evidence_head verifies,
            // so the checked rollback is bound to the recorded evidence commit.
            return services.git->rollback_qov_paths_commit_checked(root, candidate.root_branch, commit, parent,
                                                                   facts.files, v1_candidate::composition_message(record));
        }
        case EvidenceStep::Boundary: {
            const std::string boundary_path = QOV_TRY(boundary_relative(root));
            // Hands over both texts: the candidate is what the file is expected to hold, the
            // baseline what it is to hold afterwards.
            return root_artifact::write_checked(fs, root, boundary_path, candidate.boundary_text,
                                                candidate.baseline_boundary_text);
        }
        case EvidenceStep::Lock:
            return root_artifact::write_checked(fs, root, evidence_lock_path, candidate.lock_yaml, candidate.baseline_lock_yaml);
        case EvidenceStep::Marker:
            // Integrity must be restored before the marker is removed. In the reverse order, a
            // stop between the two would leave the marker missing with integrity still at its
            // candidate, which file_states reports as Other and no step could resume from.
            QOV_TRY(integrity::restore(fs, root, candidate));
            return root_artifact::remove_exact(fs, root, facts.marker_path, candidate.marker_yaml);
        case EvidenceStep::Index: {
            std::vector<std::string> paths;
            // The paths come from the candidate's files, so what publication staged is staged
            // again, now from the rolled-back files.
            for (const auto& file : facts.files) paths.push_back(file.path);
            QOV_TRY(services.git->stage_paths(root, paths));
            return {};
        }
        case EvidenceStep::Complete: break;
    }
    return fail(evidence_error("complete evidence rollback has no physical mutation"));
}

// Lets a caller learn before the first step whether the evidence can be rolled back at all. A
// record without standing evidence passes without a look at the workspace.
Result<void> preflight_v1_evidence(const Services& services, const std::filesystem::path& root, const Record& record) {
    if (!has_standing_evidence(record)) return {};
    const EvidenceFileStates files = QOV_TRY(file_states(services, root, record, std::nullopt));
    const EvidenceIndexState index = QOV_TRY(index_state(services, root, record));
    const bool at_evidence = QOV_TRY(exact_evidence_head(services, root, record, true));
    const bool at_parent = QOV_TRY(exact_evidence_head(services, root, record, false));
    // The evidence commit step is asked because its before and after states cover the whole
    // publication prefix, at either head. Both results pass: a head already at the parent with
    // boundary back, lock and marker at the candidate and index Staged is After, and so accepted.
    if (classify_v1_evidence_rollback(EvidenceStep::EvidenceCommit, at_evidence, at_parent, files, index) ==
        StepObservation::Ambiguous) {
        return fail(evidence_error("publication evidence is not at an exact rollback-representable state"));
    }
    return {};
}

// Looks only at the boundary and the marker; lock, index and head play no part in the answer.
Result<bool> v1_evidence_residue_after_selected_root_is_exact(const Services& services,
                                                              const std::filesystem::path& root,
                                                              const Record& record) {
    const PublicationCandidate* candidate = QOV_TRY(candidate_v1(record));
    const std::string boundary_path = QOV_TRY(boundary_relative(root));
    const std::string marker_path = QOV_TRY(marker_path_v1(record));
    const auto boundary = QOV_TRY(root_artifact::observe(*services.fs, root, boundary_path));
    const auto marker = QOV_TRY(root_artifact::observe(*services.fs, root, marker_path));
    const filesystem::Bytes* bytes = boundary.file_bytes();
    // A missing boundary file has no bytes and gives false, even if the baseline text is empty.
    return bytes && same_bytes(*bytes, candidate->baseline_boundary_text) && marker.is_missing();
}

}  // namespace qov_core::workspace_ops::merge::rollback
