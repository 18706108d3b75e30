#pragma once

// The coordinated merge's front door: the one entry every workspace merge request (start, dry run,
// continue, abort, status, gc) comes through, for the module and for the tests alike. Declared
// here beside the ids and the clock it mints with; built in merge/front_door, above the start it
// hands over to.

#include <filesystem>
#include <string>

#include "git/backend.hpp"
#include "model/result.hpp"
#include "operation/event_sink.hpp"
#include "protocol/messages/merge.hpp"

namespace qov_core::workspace_ops::merge::runtime::dispatch {

// The coordinated merge's one entry: one started and one finished event around every answer past the invocation.
Result<protocol::messages::MergeResponse> handle_merge_with_events(
    const git::Git2Repository& backend, const std::filesystem::path& process_dir,
    protocol::messages::MergeRequest request, std::string operation_id,
    operation::eventemitter::EventSink& sink);

}  // namespace qov_core::workspace_ops::merge::runtime::dispatch
