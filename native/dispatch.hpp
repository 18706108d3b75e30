#pragma once

// Routing of `call`: the method table, the name checks, decoding, the handler and encoding.

#include <filesystem>
#include <string>

#include "cbor/cbor.hpp"
#include "codec.hpp"
#include "methods.hpp"

namespace qov_core::native::dispatch {

struct CallInput {
    std::string method;
    std::string request_message;
    std::string response_message;
    cbor::Bytes request_bytes;
    // The process working directory, read by the caller before dispatch.
    std::filesystem::path invocation_dir;
};

codec::Outcome<cbor::Bytes> call(const CallInput& input);

// The families; each serves the methods of its rows of the method table.
namespace read {
codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec);
}

}  // namespace qov_core::native::dispatch
