#pragma once

// The accepted workspace of a version 1 record must follow from the rest of the record: the
// metadata base from its recorded source (the operation baseline or the root's committed result),
// the accepted lock from its text, one audit verdict per member that the participants, the
// baseline and the accepted lock all confirm, the root publication input from the baseline and
// the root's result, and a frozen candidate that is exactly the accepted lock's. Every text is
// parsed again and every digest computed again; a parser's message is dropped. Pure.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/acceptance/v1.hpp"
#include "workspace_ops/merge/v1_validate/record_model.hpp"

namespace qov_core::workspace_ops::merge::v1_validate::acceptance {

using Record = MergeOperationRecordV1;
using AcceptedLockRows = merge::acceptance::v1::support::AcceptedLockRows;

// "merge record '<merge id>' acceptance input changed: <detail>" (AcceptanceInputDrift), with the
// detail that the metadata base cannot be verified, or that a selected result changed.
qov_core::model::ModelError acceptance_input_error(const Record& record);
qov_core::model::ModelError selected_result_error(const Record& record);

// The texts as the workspace readers read them, each refused with acceptance_input_error. A
// result may be shared with the other validations of the same text on this thread.
template <class T>
using Parsed = std::shared_ptr<const T>;
Result<Parsed<artifact::ManifestArtifact>> parse_manifest(const Record& record, const std::string& text);
Result<Parsed<artifact::LockArtifact>> parse_lock(const Record& record, const std::string& text);
Result<Parsed<AcceptedLockRows>> parse_lock_rows(const Record& record, const std::string& text);

// The root participant when the root is selected (listed and with a participant row), else none.
const merge::model::common::MergeParticipantRecord* selected_root(const Record& record);

// Whether a participant's result may stand in the acceptance evidence of a record in `state`
// (with its recovery origin, for recovery_required).
bool accepted_result_state_is_legal(std::optional<v1::journal::RecoveryOriginStateV1> origin,
                                    lifecycle::OperationState state,
                                    const merge::model::common::MergeParticipantRecord& participant);

// The parsed texts the acceptance checks share.
struct AcceptanceTexts {
    const artifact::ManifestArtifact& metadata_manifest;
    const artifact::LockArtifact& accepted_lock;
    const AcceptedLockRows& accepted_rows;
};

Result<void> validate_audit(const Record& record, const AcceptanceTexts& texts);
Result<void> validate_root(const Record& record);
Result<void> validate_candidate(const Record& record);

// The whole accepted workspace, when the record has one: its texts and sources, then the audit,
// the root input and the candidate.
Result<void> validate_accepted_workspace(const Record& record);

}  // namespace qov_core::workspace_ops::merge::v1_validate::acceptance
