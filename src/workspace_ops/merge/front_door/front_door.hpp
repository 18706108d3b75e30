#pragma once

// The coordinated merge's front door: the one entry every workspace merge request (start, dry run,
// continue, abort, status, gc) comes through, for the module and for the tests alike. A start goes
// on to the start that makes it durable; a command on an open merge to the lifecycle engine.

#include <filesystem>
#include <string>

#include "model/result.hpp"
#include "operation/event_sink.hpp"
#include "operation/operation.hpp"
#include "protocol/messages/merge.hpp"

namespace qov_core::workspace_ops::merge::front_door {

// The coordinated merge's one entry: one started and one finished event, sent to the operation's
// sink, around every answer.
Result<protocol::messages::MergeResponse> handle_merge_with_events(const operation::Operation& operation,
                                                                   protocol::messages::MergeRequest request);

// The answer to a request whose operation could not be built, with `refusal` the reason: a refused
// invocation is answered at once, without an event; a refused context is framed by the started and
// finished events, after the start's custom message has been checked, as the entry checks them.
Result<protocol::messages::MergeResponse> refuse_unbuilt(const std::filesystem::path& process_dir,
                                                         const protocol::messages::MergeRequest& request,
                                                         const std::string& operation_id,
                                                         operation::eventemitter::EventSink& sink,
                                                         ModelError refusal);

}  // namespace qov_core::workspace_ops::merge::front_door
