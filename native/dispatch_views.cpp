// The two families whose handlers leave their bulk output in a process-wide registry for the
// front end to read back: "diff" (diff output logs) and "log" (commit-log outputs).

#include "dispatch.hpp"
#include "family_road.hpp"
#include "handlers.hpp"
#include "output_streams.hpp"

namespace qov_core::native::dispatch {

namespace gen = protocol::generated;

namespace diff {

codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec) {
    if (spec.name != "diff") return std::unexpected(BoundaryError::unsupported_method(spec.name));
    auto request = checked_request<gen::DiffRequest>(input, spec);
    if (!request) return std::unexpected(std::move(request).error());
    std::string operation_id = shims::operation_id_for(request->meta.request_id);
    auto response = invoke_handler(spec.name, qov_core::diff::handle_diff::handle_diff, input.invocation_dir,
                                   std::move(*request), std::move(operation_id), diff_logs::registry());
    return encoded(response, spec);
}

}  // namespace diff

namespace log {

codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec) {
    if (spec.name != "log") return std::unexpected(BoundaryError::unsupported_method(spec.name));
    return no_backend_road<gen::LogRequest>(input, spec, [&](gen::LogRequest request, std::string operation_id) {
        return invoke_handler(spec.name, operation::commit_log::handler::handle_log, input.invocation_dir,
                              std::move(request), std::move(operation_id), log_outputs::registry());
    });
}

}  // namespace log

}  // namespace qov_core::native::dispatch
