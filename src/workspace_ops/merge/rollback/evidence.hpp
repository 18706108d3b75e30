#pragma once

// The rollback of a root publication's evidence, the first thing an abort undoes once the merge
// result was (partly) published on the workspace root. The publication wrote an evidence commit,
// the candidate marker, the lock, the boundary file and last the configuration-integrity marker
// with the staged index; the rollback takes them back in its own journalled order
// (evidence_commit, boundary, lock, marker, index, complete), one checked step at a time. Each
// step is judged from the live root against the record alone: before, after or ambiguous. Every
// file goes through the operation's file system. Refusals carry MergeRecoveryRequired and name the
// workspace root; those of Git, the checked artifacts and the integrity marker pass through.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "checked_artifact/artifact/artifact_fact.hpp"
#include "model/result.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/merge/model/v1/journal/rollback.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/rollback/step_observation.hpp"

namespace qov_core::workspace_ops::merge::rollback {

using Services = operation::OperationServices;
using Record = model::v1::MergeOperationRecordV1;
using EvidenceStep = model::v1::journal::EvidenceRollbackStepV1;

// Where one publication file stands.
enum class EvidenceFileState : std::uint8_t {
    AtCandidate = 0,  // as the publication wrote it: the rollback has not reached it
    AtBaseline = 1,   // as it was before the publication: rolled back
    Other = 2,
};

// Which publication the root's index holds.
enum class EvidenceIndexState : std::uint8_t {
    Staged = 0,  // the candidate's
    Pre = 1,     // the baseline's
    Neither = 2, // both or neither
};

struct EvidenceFileStates {
    bool boundary_unchanged = false;  // the publication kept the boundary text
    bool lock_unchanged = false;      // the publication kept the lock
    EvidenceFileState boundary = EvidenceFileState::Other;
    EvidenceFileState lock = EvidenceFileState::Other;
    EvidenceFileState marker = EvidenceFileState::Other;
    friend bool operator==(const EvidenceFileStates&, const EvidenceFileStates&) = default;
};

// The record still holds publication evidence to roll back: progress with a candidate and a
// composition commit, not yet marked rolled back.
bool has_standing_evidence(const Record& record);

// Where step `step` stands, given whether the root's HEAD is exactly at the evidence commit
// (`at_evidence`) or exactly at its parent (`at_parent`), the files and the index.
StepObservation classify_v1_evidence_rollback(EvidenceStep step, bool at_evidence, bool at_parent,
                                              const EvidenceFileStates& files, EvidenceIndexState index);

// One file against the candidate's and the baseline's bytes; the baseline is compared first, so a
// file the publication did not change is at its baseline.
EvidenceFileState classify_file(const checked_artifact::CheckedArtifactFact& observed, std::string_view candidate,
                                std::string_view baseline, bool absent_is_after);

// The files as seen at step `current`: the file that step rewrites is judged by the crash state
// of its checked write, the others by their bytes.
Result<EvidenceFileStates> file_states(const Services& services, const std::filesystem::path& root,
                                       const Record& record, std::optional<EvidenceStep> current);

Result<EvidenceIndexState> index_state(const Services& services, const std::filesystem::path& root,
                                       const Record& record);

// No native operation, HEAD attached to the candidate's root branch, at the evidence commit (and
// the commit exactly the publication's) when `want_evidence`, else at the evidence parent.
Result<bool> exact_evidence_head(const Services& services, const std::filesystem::path& root, const Record& record,
                                 bool want_evidence);

Result<StepObservation> observe_v1_evidence_rollback(const Services& services, const std::filesystem::path& root,
                                                     const Record& record, EvidenceStep step);

// Runs step `step` from an exact before state only; `complete` changes nothing and is refused.
Result<void> execute_v1_evidence_rollback(const Services& services, const std::filesystem::path& root,
                                          const Record& record, EvidenceStep step);

// The standing evidence is in a state the rollback can represent: exactly before or after its
// first step. A record without standing evidence passes.
Result<void> preflight_v1_evidence(const Services& services, const std::filesystem::path& root, const Record& record);

// Once the selected root itself was rolled back (its checkout is the root participant's), the
// evidence's remains are exact: the boundary file holds the baseline text and the candidate
// marker is gone.
Result<bool> v1_evidence_residue_after_selected_root_is_exact(const Services& services,
                                                              const std::filesystem::path& root,
                                                              const Record& record);

}  // namespace qov_core::workspace_ops::merge::rollback
