#include "shims.hpp"

#include <fmt/format.h>

#include "checked_artifact/artifact/merge_entry.hpp"

namespace qov_core::native::shims {

std::string operation_id_for(std::string_view request_id) { return fmt::format("op_{}", request_id); }

git::Git2Repository request_backend() {
    return git::Git2Repository::make().with_root_preservation_files(checked_artifact::entry::root_preservation_files());
}

codec::Outcome<ops::OperationRecorder> register_run(const std::string& operation_id,
                                                    const ops::OperationRecorder* submitted) {
    if (submitted != nullptr && submitted->operation_id() == operation_id) return submitted->rejoin();
    auto recorder = ops::store().begin_exclusive(operation_id);
    if (!recorder) return std::unexpected(BoundaryError::runtime(std::move(recorder).error().message));
    return std::move(*recorder);
}

void record_failure(ops::OperationRecorder& recorder, const msg::RequestMeta& meta, msg::ActionKind action,
                    const BoundaryError& failure) {
    // Refused only when the record already holds a result, which then stays.
    if (failure.model) {
        static_cast<void>(recorder.finish_model_error(meta, action, *failure.model));
    } else {
        static_cast<void>(recorder.finish_error(meta.request_id, meta.schema_version, action, failure.type_and_text()));
    }
}

}  // namespace qov_core::native::shims
