#pragma once

// The first pass over a version 1 record before anything trusts it: the envelope, every id,
// digest, object id, branch and commit message the record holds, the selected targets against the
// participants, and the ids and digests inside the acceptance and preservation evidence. Each rule
// looks at one field or a few; the deeper agreement between blocks is checked afterwards. Every
// refusal is MergeRecordUnreadable "merge record '<merge id>' is unreadable: <detail>", the merge
// id exactly as stored (also when it is what failed). Pure.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"
#include "workspace_ops/merge/v1_validate/record_model.hpp"

namespace qov_core::workspace_ops::merge::v1_validate::common {

using Record = MergeOperationRecordV1;

// Forms of the texts a record holds. A character is a byte; the hexadecimal forms accept only
// lower-case digits, so an upper-case id or digest never passes.
bool is_object_id(std::string_view text);  // 40 or 64 hexadecimal digits
bool is_sha256(std::string_view text);     // 64 hexadecimal digits
bool is_portable_id(std::string_view prefix, std::string_view text);
bool is_portable_slug(std::string_view text);
// A local branch as its short name, in the form Git accepts for a new branch.
bool is_short_branch(std::string_view text);
// The message ends with the merge's two trailers, and the body before them is a clean message of
// its own: not blank, single-byte line ends only, no NUL, no trailing line feed.
bool is_canonical_commit_message(std::string_view message, std::string_view merge_id, std::string_view operation_id);

qov_core::model::ModelError unreadable(const Record& record, std::string_view detail);
// "merge record '<merge id>' <finding>: <detail>", the form of every refusal that names what the
// validator found.
qov_core::model::ModelError finding(const Record& record, ErrorCode code, std::string_view what,
                                    std::string_view detail);

Result<void> require_text(const Record& record, std::string_view label, std::string_view value);
Result<void> validate_oid(const Record& record, std::string_view label, std::string_view value);
Result<void> validate_sha256(const Record& record, std::string_view label, std::string_view value);
Result<void> validate_optional_sha256(const Record& record, std::string_view label,
                                      const std::optional<std::string>& value);
Result<void> validate_target_id(const Record& record, std::string_view label, std::string_view value);
Result<void> validate_short_branch(const Record& record, std::string_view label, std::string_view value);
Result<void> validate_portable_id(const Record& record, std::string_view label, std::string_view prefix,
                                  std::string_view value);

// The body before the merge's two trailers must be a clean message of its own.
Result<void> validate_commit_message(const Record& record, std::string_view message);
Result<void> validate_lock_member(const Record& record, const v1::acceptance::AcceptedLockMemberV1& row);
Result<void> validate_pending(const Record& record, std::string_view participant_key,
                              const merge::model::common::PendingMergeAction& action);
Result<void> validate_preservation_evidence(const Record& record,
                                            const std::vector<merge::model::common::PreservationEvidence>& rows);
Result<void> validate_preservation_object_ids(const Record& record);

// Runs the rules above over the whole record, with the baseline check after the participants.
Result<void> validate_common_v1_record(const Record& record);

// Whether the rules that look at one participant row alone hold for `row` under `key` because they
// held for the same row of `accepted`, a record that passed them whole: the row equals the row
// under that key there, and the merge, operation and mode these rules read besides the row are
// the same. False without `accepted`.
bool row_accepted_before(const Record* accepted, const Record& record, std::string_view key,
                         const merge::model::common::MergeParticipantRecord& row);

// As above, with the rules on one participant row alone left out for a row accepted before.
Result<void> validate_common_v1_record(const Record& record, const Record* accepted);

}  // namespace qov_core::workspace_ops::merge::v1_validate::common
