#pragma once

// Submitted operations: the checks before acceptance, the registration, the accepted answer and
// the detached thread that carries the method out.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "dispatch.hpp"

namespace qov_core::native::dispatch::submitted {

// How a submitted operation is carried out. Production runs `dispatch::call` and `merge::run` on
// a detached thread; tests replace the parts whose failures they need to provoke.
struct Launch {
    std::function<codec::Outcome<cbor::Bytes>(const CallInput&)> run_call;
    std::function<codec::Outcome<protocol::generated::MergeResponse>(
        protocol::generated::MergeRequest, const std::filesystem::path&, std::string,
        operation::operations::OperationRecorder&)>
        run_merge;
    // Starts the work on a thread of its own; the system's reason when it cannot.
    std::function<std::expected<void, std::string>(std::function<void()>)> start;
};

Launch production_launch();

// Starts the work on a new detached thread with no name and the default stack size.
std::expected<void, std::string> start_detached(std::function<void()> work);

codec::Outcome<cbor::Bytes> submit(const CallInput& input, const Launch& launch);

}  // namespace qov_core::native::dispatch::submitted
