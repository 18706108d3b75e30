#include "workspace_ops/merge/start/warn_once.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::start {

void warn_once(operation::eventemitter::EventEmitter& events,
               const checked_artifact::entry::CrashRecoveryDecision& decision) {
    using operation::eventemitter::EventKind;
    using operation::eventemitter::EventLevel;
    if (auto warning = decision.crash_recovery_warning())
        events.emit_with_payload(EventKind::MergeWarning, EventLevel::Warning, {.message = std::move(*warning)});
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::start
