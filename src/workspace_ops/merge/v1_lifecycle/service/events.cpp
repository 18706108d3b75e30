/*
 * Turns lifecycle steps into emitted events by comparing a record before and after a step.
 * `selected` only remembers a member; the start is announced later, by `before_action` or by
 * `before_commit` when the member's row changes, and `started_` keeps a repeat from going out.
 * `committed` needs its records in old, new order, since finished members, published artifacts and
 * the state change all come from their difference.
 */
#include "workspace_ops/merge/v1_lifecycle/service/events.hpp"

#include <fmt/format.h>

#include "protocol/messages/merge.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::service {

namespace {

using model::lifecycle::PublicationStep;
using operation::eventemitter::EventKind;
using operation::eventemitter::EventLevel;
using operation::eventemitter::EventPayload;

}  // namespace

void LifecycleEvents::artifact(std::string_view path) {
    if (emitter_ != nullptr) emitter_->artifact_written(path);
}

void LifecycleEvents::state_changed(model::lifecycle::OperationState state) {
    if (emitter_ == nullptr) return;
    EventPayload payload;
    payload.message = fmt::format("merge operation state changed to {}", model::lifecycle::display_name(state));
    payload.merge_state = protocol::messages::merge_operation_state_from_record(state);
    emitter_->emit_with_payload(EventKind::MergeStateChanged, EventLevel::Ordinary, std::move(payload));
}

void LifecycleEvents::created(const model::v1::MergeOperationRecordV1& record) {
    artifact(fmt::format(".qov/merge/{}.yaml", record.merge_id));
    state_changed(record.state);
}

// An observation that leads to neither an action nor a changed row announces no start, because the
// member is only noted here.
void LifecycleEvents::selected(const std::string& member_id) {
    if (started_.contains(member_id)) return;
    selected_ = member_id;
}

void LifecycleEvents::member_started(const model::common::MergeParticipants& participants, const std::string& member_id) {
    // Cleared before the early return, so the selection is used up even without an emitter or a
    // matching participant. An id enters `started_` only when its event can go out.
    selected_.reset();
    const auto* participant = model::common::find_participant(participants, member_id);
    if (emitter_ == nullptr || participant == nullptr) return;
    if (started_.insert(member_id).second) emitter_->member_started(member_id, participant->path);
}

void LifecycleEvents::before_action(const StoredV1Record& stored, const std::string& member_id) {
    member_started(stored.record.participants, member_id);
}

void LifecycleEvents::before_commit(const StoredV1Record& current, const model::v1::MergeOperationRecordV1& next) {
    if (!selected_) return;
    // The copy is needed: `member_started` takes the id by reference and resets `selected_` first,
    // which would leave a reference into it dangling.
    const std::string member = *selected_;
    const auto* before = model::common::find_participant(current.record.participants, member);
    const auto* after = model::common::find_participant(next.participants, member);
    // A row missing on either side counts as changed. A rewrite that leaves this row equal keeps
    // the selection for a later commit or action.
    if (before == nullptr || after == nullptr || !(*before == *after)) member_started(current.record.participants, member);
}

void LifecycleEvents::committed(const StoredV1Record& old_record, const StoredV1Record& new_record) {
    const auto& before = old_record.record;
    const auto& after = new_record.record;
    artifact(fmt::format(".qov/merge/{}.yaml", after.merge_id));
    if (emitter_ != nullptr) {
        for (const auto& id : after.selected_targets) {
            const auto* participant = model::common::find_participant(after.participants, id);
            if (participant == nullptr || participant->pending_action ||
                participant->state == model::lifecycle::ParticipantState::Planned) {
                continue;
            }
            const auto* earlier = model::common::find_participant(before.participants, id);
            // A pending action cleared with the state unchanged still counts as settled now; a row
            // that already had this state and no pending action was reported before and is
            // skipped.
            if (earlier != nullptr && earlier->state == participant->state && !earlier->pending_action) continue;
            emitter_->merge_member_finished(participant->to_protocol(id, after.source_ref));
        }
    }
    // True only for the commit that moves the step from VerifyingPublication to Complete, so a
    // later commit with Complete on both sides does not report the artifacts again.
    const bool published = before.publication && after.publication &&
                           before.publication->step == PublicationStep::VerifyingPublication &&
                           after.publication->step == PublicationStep::Complete;
    if (published && after.publication->composition_commit && after.publication->candidate_marker_path) {
        const auto& publication = *after.publication;
        artifact(fmt::format("git:@root/{}", *publication.composition_commit));
        artifact(*publication.candidate_marker_path);
        artifact("qov.conf/qov.lock.yml");
        artifact(".git/info/exclude");
        if (publication.candidate && publication.candidate->conf_integrity) artifact("qov.conf/markers/conf-integrity.yml");
    }
    if (before.state != after.state) state_changed(after.state);
}

void LifecycleEvents::archived(std::string_view merge_id) { artifact(fmt::format(".qov/merge/done/{}.yaml", merge_id)); }

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::service
