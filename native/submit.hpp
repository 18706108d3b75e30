#pragma once

// Submitted operations: the checks before acceptance, the registration, the accepted answer and
// the detached thread that carries the method out.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "dispatch.hpp"
#include "protocol/messages/envelope.hpp"

namespace qov_core::native::dispatch::submitted {

// How a submitted operation is carried out. Production runs `dispatch::call` and `merge::run` on
// a detached thread; tests replace the parts whose failures they need to provoke.
struct Launch {
    std::function<codec::Outcome<cbor::Bytes>(const CallInput&)> run_call;
    std::function<codec::Outcome<protocol::messages::MergeResponse>(
        protocol::messages::MergeRequest, const std::filesystem::path&, std::string,
        operation::operations::OperationRecorder&)>
        run_merge;
    // Starts the work on a thread of its own; the system's reason when it cannot.
    std::function<std::expected<void, std::string>(std::function<void()>)> start;
};

Launch production_launch();

// Starts the work on a new detached thread with no name and the default stack size.
std::expected<void, std::string> start_detached(std::function<void()> work);

codec::Outcome<cbor::Bytes> submit(const CallInput& input, const Launch& launch);

// For the roads of the submitted methods (road.hpp). Nothing of the request is checked here: its
// names and its decoding were, and the rest is the run's.

// Registers the operation of a decoded request, starts `call`'s road for it on a thread of its
// own and answers the accepted response that `encode_accepted` makes of the accepted envelope.
using AcceptedEncoder = codec::Outcome<cbor::Bytes> (*)(protocol::messages::ResponseEnvelope);
codec::Outcome<cbor::Bytes> accept(const CallInput& input, const protocol::messages::RequestMeta& meta,
                                   protocol::messages::ActionKind action, const Launch& launch,
                                   AcceptedEncoder encode_accepted);

codec::Outcome<operation::operations::OperationRecorder> register_submitted(const std::string& operation_id);

// The envelope of an accepted answer, echoing the request's meta as it came.
protocol::messages::ResponseEnvelope accepted_envelope(const protocol::messages::RequestMeta& meta,
                                                        protocol::messages::ActionKind action,
                                                        std::string operation_id);

// A registration whose thread never started is finished with the failure, so nobody waits on it.
BoundaryError spawn_failure(operation::operations::OperationRecorder& recorder,
                            const protocol::messages::RequestMeta& meta, protocol::messages::ActionKind action,
                            const std::string& reason);

}  // namespace qov_core::native::dispatch::submitted

namespace qov_core::native::dispatch::merge {

// Accepts a decoded merge: registers it, answers it as executing and runs it on its own thread.
codec::Outcome<cbor::Bytes> submit(const CallInput& input, protocol::messages::MergeRequest request,
                                   const submitted::Launch& launch);

}  // namespace qov_core::native::dispatch::merge
