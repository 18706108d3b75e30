#pragma once

// The merge engine's steps as operation events: which record file was written, when work on a
// member starts, when a member's result is settled, which workspace artifacts the root publication
// wrote, when the operation changes state, and where the finished record was archived. Every event
// is derived from the records before and after a step, so the events describe what was durably
// committed. A member is announced as started at most once per command. Without an emitter every
// operation here does nothing (`selected` still remembers its member); nothing here fails.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "operation/event_emitter.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::service {

class LifecycleEvents {
  public:
    explicit LifecycleEvents(operation::eventemitter::EventEmitter* emitter = nullptr) : emitter_(emitter) {}

    // Merge start created the record.
    void created(const model::v1::MergeOperationRecordV1& record);
    // The loop is about to observe a participant kind for the member.
    void selected(const std::string& member_id);
    // A physical action that belongs to the member is about to run.
    void before_action(const StoredV1Record& stored, const std::string& member_id);
    void member_started(const model::common::MergeParticipants& participants, const std::string& member_id);
    // A rewrite is about to be committed: the selected member starts when its row changes.
    void before_commit(const StoredV1Record& current, const model::v1::MergeOperationRecordV1& next);
    void committed(const StoredV1Record& old_record, const StoredV1Record& new_record);
    // An executed archive action moved the record.
    void archived(std::string_view merge_id);

    const std::optional<std::string>& selected_member() const { return selected_; }

  private:
    void artifact(std::string_view path);
    void state_changed(model::lifecycle::OperationState state);

    operation::eventemitter::EventEmitter* emitter_ = nullptr;
    std::optional<std::string> selected_;
    std::set<std::string> started_;
};

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::service
