#pragma once

// The open version 1 record decoded, for the commands that work inside an open merge: the stage
// command, merge status and the lifecycle engine.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/acceptance/publication.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_runtime/open_record.hpp"

namespace qov_core::workspace_ops::merge::open_record {

// A borrowed, read-only view of a version 1 record for status and the root finalization views.
// Valid while the record it was taken from lives.
struct MergeStatusRecordView {
    const std::string& workspace_id;
    const std::string& merge_id;
    const std::string& operation_id;
    const std::string& source_ref;
    const merge::model::common::MergeBaseline& baseline;
    const std::vector<std::string>& selected_targets;
    const merge::model::common::MergeParticipants& participants;
    const std::vector<merge::model::common::OperationDrift>& operation_drift;
    const std::optional<merge::model::common::PublicationProgress>& publication;
    merge::model::lifecycle::OperationState state;

    // The "@root" participant when the root is selected, in a successful state (up to date, fast-
    // forwarded, merged, continued), of kind root at "."; nullptr when the root is not selected and
    // has no participant. Anything else is MergeRecordUnreadable "selected root participant
    // identity or successful state is inconsistent".
    Result<const merge::model::common::MergeParticipantRecord*> selected_root_participant() const;

    // What the publication prefix rules read: every field but the state, copied.
    acceptance::publication::PublicationView publication_view() const;
};

// The view of a decoded record, open or held by the lifecycle store.
MergeStatusRecordView view_of(const merge::model::v1::MergeOperationRecordV1& record);

// The decoded open version 1 record, owned.
class OpenMergeRecord {
  public:
    explicit OpenMergeRecord(merge::model::v1::MergeOperationRecordV1 record)
        : record_(std::make_unique<merge::model::v1::MergeOperationRecordV1>(std::move(record))) {}

    const merge::model::v1::MergeOperationRecordV1& record() const { return *record_; }
    MergeStatusRecordView view() const;

  private:
    std::unique_ptr<merge::model::v1::MergeOperationRecordV1> record_;
};

// The open record decoded, or none. A legacy record is refused with the pre-0.14 text; a record
// whose own id is invalid (MergeRecoveryRequired) or is not its file's name (MergeRecordUnreadable)
// is refused.
Result<std::optional<OpenMergeRecord>> discover_open_v1_record_in(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root);

}  // namespace qov_core::workspace_ops::merge::open_record
