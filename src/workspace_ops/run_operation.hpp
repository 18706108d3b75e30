#pragma once

// The one way an operation is built and its handler run, the same for the module's road and for
// a test: the invocation's start directory, then the context of the row's action kind, then (on a
// row that talks to remotes) the backend bound to the request's transport options; the handler;
// and last the transport attempts that backend logged, put on the answer or on its failure.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "filesystem/file_system.hpp"
#include "git/backend.hpp"
#include "model/result.hpp"
#include "operation/operation.hpp"
#include "operation/operation_context.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "workspace_ops/publication.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::run_operation {

// What an operation is built over before its request is read: the file system, the backend made
// over it (none for a row that makes no backend, so that no backend fixes libgit2's time-outs
// before a transport configuration) and the crash points; and where the row records or streams.
struct Grounds {
    std::shared_ptr<const filesystem::FileSystem> fs;
    std::optional<git::Git2Repository> git;
    std::shared_ptr<const git::CrashPoints> crash_points;
    operation::eventemitter::EventSink* events = nullptr;
    operation::commit_log::handler::CommitLogOutputRegistry* log_outputs = nullptr;
    diff::log_service::DiffLogRegistry* diff_logs = nullptr;
    // The row talks to remotes: its backend is bound to the request's transport options, and the
    // attempts that backend logged go on the answer or its failure.
    bool remotes = false;

    // The native file system, with or without a backend of the process's defaults.
    static Grounds native(bool with_backend);
    // The given file system with a backend made over it and the crash points (a test's faults).
    static Grounds over(std::shared_ptr<const filesystem::FileSystem> fs,
                        std::shared_ptr<const git::CrashPoints> crash_points);
};

template <class Request>
operation::OperationRequest operation_request(protocol::messages::ActionKind action, const Request& request) {
    if constexpr (std::is_same_v<Request, protocol::messages::MaterializeRequest>) {
        return operation::OperationRequest::materialize(request);
    } else if constexpr (std::is_same_v<Request, protocol::messages::TagRequest>) {
        return operation::OperationRequest::tag(request);
    } else {
        return operation::OperationRequest(action, request.meta);
    }
}

// The operation of one call, ready for its handler.
template <class Request>
Result<operation::Operation> prepare(protocol::messages::ActionKind action, const Grounds& grounds,
                                     const std::filesystem::path& dir, const Request& request,
                                     std::string operation_id) {
    std::filesystem::path start = QOV_TRY(request_preamble::invocation_start(dir, request.meta));
    operation::OperationContext context =
        QOV_TRY(operation_request(action, request).context(std::move(operation_id)));
    std::shared_ptr<const git::GitRepository> backend;
    if (grounds.git) {
        if (grounds.remotes) {
            backend = std::make_shared<const git::Git2Repository>(
                QOV_TRY(grounds.git->with_transport(start, request.meta.transport)));
        } else {
            backend = std::make_shared<const git::Git2Repository>(*grounds.git);
        }
    }
    return operation::Operation{std::move(context),
                                std::move(start),
                                {grounds.fs, std::move(backend), grounds.crash_points},
                                grounds.events,
                                grounds.log_outputs,
                                grounds.diff_logs};
}

// The handler's answer with the transport attempts of a row that talks to remotes.
template <class Response>
Result<Response> finish(const Grounds& grounds, const operation::Operation& operation, Result<Response> response) {
    if (!operation.services.git || !grounds.remotes) return response;
    if (!response) {
        return fail(publication::attach_transport_error(operation.services, std::move(response).error(),
                                                        operation.context));
    }
    if constexpr (std::is_same_v<Response, protocol::messages::ResponseEnvelope>) {
        publication::attach_transport(operation.services, response->meta);
    } else {
        publication::attach_transport(operation.services, response->envelope.meta);
    }
    return response;
}

// prepare, the handler, finish.
template <class Request, class Handler>
auto run(protocol::messages::ActionKind action, const Grounds& grounds, const std::filesystem::path& dir,
         Request request, std::string operation_id, const Handler& handler)
    -> std::invoke_result_t<const Handler&, const operation::Operation&, Request> {
    using Answer = std::invoke_result_t<const Handler&, const operation::Operation&, Request>;
    using Response = typename Answer::value_type;
    const operation::Operation operation = QOV_TRY(prepare(action, grounds, dir, request, std::move(operation_id)));
    return finish<Response>(grounds, operation, std::invoke(handler, operation, std::move(request)));
}

}  // namespace qov_core::workspace_ops::run_operation
