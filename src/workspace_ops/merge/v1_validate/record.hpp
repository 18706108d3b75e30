#pragma once

// Whether a version 1 merge record may be trusted: the only way to a ValidatedV1Record, which
// the decoder, the archive reader and every engine transition demand before they act on a record.
// The rules run in one fixed order and the first broken rule is the answer: the field rules and
// the baseline, every frozen pending action, the participants against the merge's state, whether
// acceptance evidence may exist yet, the accepted workspace against everything it was derived
// from, the publication block, and last the recovery, rollback and preservation journal. A
// refusal carries a code and a message only; callers add the member or record context they know.
// Pure: no file, no repository, no state.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <utility>

#include "model/result.hpp"
#include "workspace_ops/merge/v1_validate/record_model.hpp"

namespace qov_core::workspace_ops::merge::v1_validate {

class ValidatedV1Record;

Result<ValidatedV1Record> validate_v1_record(MergeOperationRecordV1 record);

// The same answer as validate_v1_record for a record made from `accepted` (may be null), a record
// that passed it: the rules that look at one participant row alone are not run again for a row
// that `accepted` holds unchanged; every rule across rows, and on the rest of the record, runs.
Result<ValidatedV1Record> validate_v1_record(MergeOperationRecordV1 record, const ValidatedV1Record* accepted);

// A record that passed validate_v1_record, unchanged.
class ValidatedV1Record {
  public:
    const MergeOperationRecordV1& record() const { return record_; }
    MergeOperationRecordV1 into_record() && { return std::move(record_); }

  private:
    explicit ValidatedV1Record(MergeOperationRecordV1 record) : record_(std::move(record)) {}
    friend Result<ValidatedV1Record> validate_v1_record(MergeOperationRecordV1 record,
                                                        const ValidatedV1Record* accepted);

// The same answer as validate_v1_record for a record made from `accepted` (may be null), a record
// that passed it: the rules that look at one participant row alone are not run again for a row
// that `accepted` holds unchanged; every rule across rows, and on the rest of the record, runs.
Result<ValidatedV1Record> validate_v1_record(MergeOperationRecordV1 record, const ValidatedV1Record* accepted);

    MergeOperationRecordV1 record_;
};

// Every participant's pending action is the participant's own integration, of a kind the merge
// mode and the participant's state allow, with a canonical commit specification.
Result<void> validate_v1_actions(const MergeOperationRecordV1& record);

// Every participant row fits its own state, the participants together fit the merge's state, and
// at most one piece of work is pending.
Result<void> validate_v1_lifecycle(const MergeOperationRecordV1& record);

namespace action {

// Name and e-mail are single-line and not blank; the offset is at most a day either way.
bool valid_signature(const merge::model::common::PendingGitSignature& signature);

}  // namespace action

}  // namespace qov_core::workspace_ops::merge::v1_validate
