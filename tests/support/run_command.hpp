#pragma once

// Runs a command's handler the way the module's road does: the operation built from the action
// kind of the method's row (start directory, context, transport binding), the handler, the
// transport attempts put on the answer. By default over the native file system and a fresh
// backend; `Grounds::over(faulty, faulty)` runs it over a fault-injecting file system, reads and
// writes alike.

#include <filesystem>
#include <string>
#include <utility>

#include "operation/event_sink.hpp"
#include "protocol/messages/request_meta.hpp"
#include "workspace_ops/run_operation.hpp"

namespace qov_test {

using Grounds = qov_core::workspace_ops::run_operation::Grounds;

// The grounds of a backend made by the test: the native file system unless given another, the
// crash points of the file system when it has them.
inline Grounds grounds_of(const qov_core::git::Git2Repository& git) {
    Grounds grounds = Grounds::native(false);
    grounds.git = git;
    return grounds;
}

// The same with the operation's record: events go to `sink`.
inline Grounds with_events(Grounds grounds, qov_core::operation::eventemitter::EventSink& sink) {
    grounds.events = &sink;
    return grounds;
}

template <class Handler, class Request>
auto run_command(qov_core::protocol::messages::ActionKind action, const Handler& handler, const Grounds& grounds,
                 const std::filesystem::path& dir, Request request, std::string operation_id = "op") {
    return qov_core::workspace_ops::run_operation::run(action, grounds, dir, std::move(request),
                                                       std::move(operation_id), handler);
}

}  // namespace qov_test
