#pragma once

// Routing of `call`: the method table, the name checks, decoding, the handler and encoding; and
// `submit`, which starts one of the long methods on a thread of its own.

#include <filesystem>
#include <string>
#include <string_view>

#include "cbor/cbor.hpp"
#include "codec.hpp"
#include "methods.hpp"
#include "model/result.hpp"
#include "operation/event_sink.hpp"
#include "operation/operation.hpp"
#include "operation/operation_store.hpp"
#include "protocol/messages/merge.hpp"

namespace qov_core::native::dispatch {

struct CallInput {
    std::string method;
    std::string request_message;
    std::string response_message;
    cbor::Bytes request_bytes;
    // The process working directory, read by the caller before dispatch. Kept as text: only the
    // roads that hand it to a handler make it a path, so a pure method never pays for that.
    std::string invocation_dir;
    // Set only on a submitted operation's thread: the registration its submission made, which
    // the run joins instead of registering the operation id again.
    const operation::operations::OperationRecorder* submitted_run = nullptr;
};

namespace submitted {
struct Launch;
}

// A method's road, made from its row in its family's unit (road.hpp).
struct MethodEntry {
    codec::Outcome<cbor::Bytes> (*call)(const CallInput& input, const MethodSpec& spec);
    // Null for a method that submit refuses.
    codec::Outcome<cbor::Bytes> (*submit)(const CallInput& input, const MethodSpec& spec,
                                          const submitted::Launch& launch);
};

codec::Outcome<cbor::Bytes> call(const CallInput& input);

// The steps of every road that need no message type (the roads are in road.hpp).
codec::Outcome<void> check_names(const CallInput& input, const MethodSpec& spec);

// Accepts one of the nine long methods, registers its operation, starts its thread and answers
// the encoded accepted response at once.
codec::Outcome<cbor::Bytes> submit(const CallInput& input);

namespace merge {
// Runs one merge against its already registered operation record and records the outcome there,
// success or failure: the merge road past its registration, where `call` and `submit` both end.
codec::Outcome<protocol::messages::MergeResponse> run(protocol::messages::MergeRequest request,
                                                       const std::filesystem::path& invocation_dir,
                                                       std::string operation_id,
                                                       operation::operations::OperationRecorder& recorder);

// The merge row's handler: the local family's merge for a request naming a local source, else
// the workspace merge.
Result<protocol::messages::MergeResponse> handle(const operation::Operation& operation,
                                                 protocol::messages::MergeRequest request);

// The answer, framed as the merge that would have run frames it, to a request whose operation
// could not be built for `refusal`.
Result<protocol::messages::MergeResponse> refuse_unbuilt(const std::filesystem::path& invocation_dir,
                                                         const protocol::messages::MergeRequest& request,
                                                         const std::string& operation_id,
                                                         operation::eventemitter::EventSink& sink,
                                                         ModelError refusal);

// The outcome written to the record: a failure as the record's error, an answer as its result.
codec::Outcome<protocol::messages::MergeResponse> recorded(operation::operations::OperationRecorder& recorder,
                                                           const protocol::messages::RequestMeta& meta,
                                                           Result<protocol::messages::MergeResponse> response);
}  // namespace merge

}  // namespace qov_core::native::dispatch
