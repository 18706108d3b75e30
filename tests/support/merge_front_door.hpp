#pragma once

// Calls the workspace merge's front door the way the module's merge road does: the operation built
// from the merge row over the backend's own file system and crash points, its events going to the
// given sink; a request whose operation cannot be built is answered as the road answers it.

#include <filesystem>
#include <string>
#include <utility>

#include "git/backend.hpp"
#include "operation/event_sink.hpp"
#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/front_door/front_door.hpp"
#include "workspace_ops/run_operation.hpp"

namespace qov_test {

inline qov_core::Result<qov_core::protocol::messages::MergeResponse> merge_front_door(
    const qov_core::git::Git2Repository& backend, const std::filesystem::path& process_dir,
    qov_core::protocol::messages::MergeRequest request, const std::string& operation_id,
    qov_core::operation::eventemitter::EventSink& sink) {
    namespace front_door = qov_core::workspace_ops::merge::front_door;
    qov_core::workspace_ops::run_operation::Grounds grounds;
    grounds.fs = backend.file_system();
    grounds.git = backend;
    grounds.crash_points = backend.crash_points();
    grounds.events = &sink;
    const auto operation = qov_core::workspace_ops::run_operation::prepare(
        qov_core::protocol::messages::ActionKind::Merge, grounds, process_dir, request, operation_id);
    if (!operation) return front_door::refuse_unbuilt(process_dir, request, operation_id, sink, operation.error());
    return front_door::handle_merge_with_events(*operation, std::move(request));
}

}  // namespace qov_test
