#pragma once

// The reducers: the next merge record for one transition, computed on a private clone of the
// stored record. `reduce::apply` dispatches on the family, installs the current writer version and
// validates the whole result; the operation, acceptance, recovery and drift transitions are
// handled here, each other family in its own reducer (reduce_participant.hpp,
// reduce_publication.hpp, reduce_preservation.hpp, reduce_journal.hpp). Every token is checked
// against the stored (source) record, never against the clone.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/result.hpp"
#include "workspace_ops/merge/model/v1/journal/handoff.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/v1_validate/record.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatcher.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/effect.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/transition.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce {

using authority::has_halt_cause;
using model::v1::MergeOperationRecordV1;

// The validated next record and what its transition declares about it.
struct Reduced {
    v1_validate::ValidatedV1Record record;
    TransitionEffect effect;
};

// Clones the stored record, applies the transition of this kind, installs the writer version
// "1.0.12" and validates the result (the validator's refusal comes back unchanged).
Result<Reduced> apply(const StoredV1Record& source, V1Transition transition, std::uint8_t kind);

// MergeRecoveryRequired "v1 transition predecessor or authority mismatch".
qov_core::model::ModelError rejected();
Result<void> require(bool condition);

// A composite entry token in the given slot against the stored record.
template <authority::BoundAuthority Token>
Result<void> bound(const Token& token, const StoredV1Record& source, std::string_view lane, std::string_view step,
                   std::string_view status) {
    return require(token.matches(source, lane, step, status));
}

// The participant's row, or the refusal.
Result<model::common::MergeParticipantRecord*> participant_row(MergeOperationRecordV1& record,
                                                               const std::string& member_id);
Result<const model::common::MergeParticipantRecord*> participant_row(const MergeOperationRecordV1& record,
                                                                     const std::string& member_id);

// No participant holds a pending action.
bool no_forward(const MergeOperationRecordV1& record);

// Neither a rollback nor a preservation journal entry is open.
bool no_pending_journal(const MergeOperationRecordV1& record);

// The hand-off an entry token carries, in the record's form.
model::v1::journal::PreservationPublicationHandoffV1 record_handoff(const authority::PublicationHandoffFact& fact);

// Sets the record's hand-off: none may be recorded yet and the hand-off must fit the record's
// publication progress; otherwise the refusal.
Result<void> install_preservation_handoff(MergeOperationRecordV1& next,
                                          const model::v1::journal::PreservationPublicationHandoffV1& handoff);

// Whether an entry token was prepared after preservation was exhausted.
bool after_preservation(const authority::PreparedRollbackEntry& entry);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reduce
