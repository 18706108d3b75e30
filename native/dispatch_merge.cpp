#include "dispatch.hpp"
#include "shims.hpp"

namespace qov_core::native::dispatch::merge {

codec::Outcome<protocol::generated::MergeResponse> run(protocol::generated::MergeRequest request,
                                                       const std::filesystem::path& /*invocation_dir*/,
                                                       std::string /*operation_id*/,
                                                       operation::operations::OperationRecorder& recorder) {
    // The merge front door has not landed yet; the record still gets its outcome.
    BoundaryError failure = BoundaryError::runtime("merge is not built yet");
    shims::record_failure(recorder, request.meta, protocol::generated::ActionKind::Merge, failure);
    return std::unexpected(std::move(failure));
}

}  // namespace qov_core::native::dispatch::merge
