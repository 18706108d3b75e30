/*
 * Gives a call its operation record and closes that record when the call fails. The request id
 * becomes the operation id, which decides whether the recorder of an earlier submission is
 * rejoined or a new one registered, and a failure is later written through that same recorder.
 * What the operation runs on is built separately, from what the method carries.
 */
#include "shims.hpp"

#include <fmt/format.h>

#include "checked_artifact/artifact/merge_entry.hpp"
#include "output_streams.hpp"

namespace qov_core::native::shims {

std::string operation_id_for(std::string_view request_id) { return fmt::format("op_{}", request_id); }

workspace_ops::run_operation::Grounds request_grounds(Carries carries) {
    auto grounds = workspace_ops::run_operation::Grounds::native(false);
    switch (carries) {
        case Carries::nothing: break;
        // These four share one git backend setup; only the remotes flag differs, and
        // talks_to_remotes decides it from the same value.
        case Carries::backend:
        case Carries::remote:
        case Carries::events:
        case Carries::remote_events:
            grounds.git = git::Git2Repository::make().with_root_preservation_files(
                checked_artifact::entry::root_preservation_files());
            grounds.remotes = detail::talks_to_remotes(carries);
            break;
        case Carries::log_outputs: grounds.log_outputs = &log_outputs::registry(); break;
        case Carries::diff_logs: grounds.diff_logs = &diff_logs::registry(); break;
    }
    return grounds;
}

codec::Outcome<ops::OperationRecorder> register_run(const std::string& operation_id,
                                                    const ops::OperationRecorder* submitted) {
    // Both conditions matter: a recorder for a different id is ignored and the id registered
    // afresh. Request "7" rejoins only a recorder whose id is "op_7".
    if (submitted != nullptr && submitted->operation_id() == operation_id) return submitted->rejoin();
    auto recorder = ops::store().begin_exclusive(operation_id);
    if (!recorder) return std::unexpected(BoundaryError::store_refusal(std::move(recorder).error()));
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
