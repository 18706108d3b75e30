#pragma once

// Runs a command's handler the way the module's road does: the operation built from the method's
// row of that action kind (start directory, context, transport binding), the handler, the
// transport attempts put on the answer. By default over the native file system and a fresh
// backend; `Grounds::over(faulty, faulty)` runs it over a fault-injecting file system, reads and
// writes alike.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "methods.hpp"
#include "operation/event_sink.hpp"
#include "operation/operation_services.hpp"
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

// The services of an operation built over that backend, as the road builds them: its file system,
// a shared copy of the backend and its crash points.
inline qov_core::operation::OperationServices services_of(const qov_core::git::Git2Repository& git) {
    return {git.file_system(), std::make_shared<const qov_core::git::Git2Repository>(git), git.crash_points()};
}

// The same with the operation's record: events go to `sink`.
inline Grounds with_events(Grounds grounds, qov_core::operation::eventemitter::EventSink& sink) {
    grounds.events = &sink;
    return grounds;
}

// Whether the method row of this action kind talks to remotes, read from the method table as the
// road reads it.
inline bool row_talks_to_remotes(qov_core::protocol::messages::ActionKind action) {
    const auto& rows = qov_core::native::methods;
    const auto row = std::ranges::find(rows, std::optional(action), &qov_core::native::MethodSpec::action);
    return row != rows.end() && row->remotes;
}

template <class Handler, class Request>
auto run_command(qov_core::protocol::messages::ActionKind action, const Handler& handler, Grounds grounds,
                 const std::filesystem::path& dir, Request request, std::string operation_id = "op") {
    grounds.remotes = row_talks_to_remotes(action);
    return qov_core::workspace_ops::run_operation::run(action, grounds, dir, std::move(request),
                                                       std::move(operation_id), handler);
}

}  // namespace qov_test
