#pragma once

// The warning a merge gives once per invocation when the workspace's filesystem cannot support
// crash recovery (a start with --filesystem-strict is refused instead, and never warns).

#include "checked_artifact/artifact/entry.hpp"
#include "operation/event_emitter.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::start {

// One merge-warning event carrying the decision's warning text, with no member, progress or
// payload; nothing for a decision that supports crash recovery.
void warn_once(operation::eventemitter::EventEmitter& events,
               const checked_artifact::entry::CrashRecoveryDecision& decision);

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::start
