/*
 * Decodes the open V1 record in full and offers borrowed views of it. Discovery takes the envelope
 * from the classification step, refuses a legacy form, decodes the body and checks the record's
 * own id before handing out an owning object. Views hold references into that object's record, and
 * the root check and the publication view are built on those references.
 */
#include "workspace_ops/merge/open_record/open_v1_record.hpp"

#include <algorithm>

#include "workspace_ops/merge/record_locations.hpp"
#include "workspace_ops/merge/record_wire/decode.hpp"
#include "workspace_ops/merge/store/decode_error.hpp"
#include "workspace_runtime/merge_record/compatibility_errors.hpp"
#include "workspace_runtime/merge_record/store.hpp"

namespace qov_core::workspace_ops::merge::open_record {

namespace {

namespace compatibility_errors = store::compatibility_errors;
using merge::model::lifecycle::MergeTargetKind;
using merge::model::lifecycle::ParticipantState;

constexpr std::string_view root_target = "@root";

bool successful(ParticipantState state) {
    return state == ParticipantState::UpToDate || state == ParticipantState::FastForwarded ||
           state == ParticipantState::Merged || state == ParticipantState::Continued;
}

}  // namespace

// The record sits behind a unique_ptr, so a view stays valid when the OpenMergeRecord is moved and
// dangles once the record is destroyed.
MergeStatusRecordView OpenMergeRecord::view() const { return view_of(*record_); }

MergeStatusRecordView view_of(const merge::model::v1::MergeOperationRecordV1& r) {
    // Fields are matched by position, and the first four are strings, so swapping two of them
    // would still compile.
    return MergeStatusRecordView{r.workspace_id,     r.merge_id,     r.operation_id,    r.source_ref,
                                 r.baseline,         r.selected_targets, r.participants, r.operation_drift,
                                 r.publication,      r.state};
}

acceptance::publication::PublicationView MergeStatusRecordView::publication_view() const {
    return {workspace_id, merge_id,  operation_id,    source_ref, selected_targets,
            participants, baseline, operation_drift, publication};
}

Result<const merge::model::common::MergeParticipantRecord*> MergeStatusRecordView::selected_root_participant() const {
    const auto found = participants.find(std::string(root_target));
    const auto* participant = found == participants.end() ? nullptr : &found->second;
    // The list of selected targets decides which rule applies. Listed with no participant fails, a
    // participant that is not listed fails, and absent from both succeeds with a null pointer.
    const bool selected = std::ranges::find(selected_targets, root_target) != selected_targets.end();
    const bool consistent = selected ? participant && participant->target_kind == MergeTargetKind::Root &&
                                           participant->path == "." && successful(participant->state)
                                     : !participant;
    if (!consistent) {
        return fail(ErrorCode::MergeRecordUnreadable,
                    "selected root participant identity or successful state is inconsistent");
    }
    return participant;
}

Result<std::optional<OpenMergeRecord>> discover_open_v1_record_in(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root) {
    // Errors from classification, such as several records in the directory, pass straight through;
    // the empty result is kept for no record at all.
    const auto envelope = QOV_TRY(classify_open_record_in(fs, root));
    if (!envelope) return std::nullopt;
    QOV_TRY(envelope->refuse_if_pre_014());
    const auto path = merge_directory(root) / (envelope->merge_id + ".yaml");
    const auto bytes = fs.read(path);
    if (!bytes) return fail(store::unreadable(path, bytes.error()));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The text view points into bytes, which stays in scope until the function returns.
    auto decoded = record_wire::decode_production_v1(text);
    if (!decoded) return fail(compatibility_errors::decode_error(path, envelope->merge_id, false, decoded.error()));
    auto record = std::move(*decoded).into_record();
    if (!record_locations::valid_merge_id(record.merge_id)) {
        return fail(record_locations::invalid_merge_id(record.merge_id));
    }
    // The file was located by its name, so a copy of record "m1" saved as "m2.yaml" decodes well
    // but is refused here, reported under "m2".
    if (record.merge_id != envelope->merge_id) {
        return fail(
            compatibility_errors::record_unreadable(envelope->merge_id, "record id does not match its file name"));
    }
    return OpenMergeRecord(std::move(record));
}

}  // namespace qov_core::workspace_ops::merge::open_record
