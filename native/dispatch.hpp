#pragma once

// Routing of `call`: the method table, the name checks, decoding, the handler and encoding; and
// `submit`, which starts one of the long methods on a thread of its own.

#include <filesystem>
#include <string>

#include "cbor/cbor.hpp"
#include "codec.hpp"
#include "methods.hpp"
#include "operation/operation_store.hpp"
#include "protocol/generated/merge.hpp"

namespace qov_core::native::dispatch {

struct CallInput {
    std::string method;
    std::string request_message;
    std::string response_message;
    cbor::Bytes request_bytes;
    // The process working directory, read by the caller before dispatch.
    std::filesystem::path invocation_dir;
    // Set only on a submitted operation's thread: the registration its submission made, which
    // the run joins instead of registering the operation id again.
    const operation::operations::OperationRecorder* submitted_run = nullptr;
};

codec::Outcome<cbor::Bytes> call(const CallInput& input);

// Accepts one of the nine long methods, registers its operation, starts its thread and answers
// the encoded accepted response at once.
codec::Outcome<cbor::Bytes> submit(const CallInput& input);

// The families; each serves the methods of its rows of the method table.
namespace read {
codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec);
}

namespace materialize {
codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec);
}

namespace git_mutation {
codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec);
}

namespace branch_stash {
codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec);
}

namespace local_family {
codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec);
}

namespace log {
codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec);
}

namespace diff {
codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec);
}

namespace merge {
// Registers the merge's operation exclusively, runs it and encodes its answer.
codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec);

// Runs one merge against its already registered operation record and records the outcome there,
// success or failure.
codec::Outcome<protocol::generated::MergeResponse> run(protocol::generated::MergeRequest request,
                                                       const std::filesystem::path& invocation_dir,
                                                       std::string operation_id,
                                                       operation::operations::OperationRecorder& recorder);
}  // namespace merge

}  // namespace qov_core::native::dispatch
