// The two families whose handlers leave their bulk output in a process-wide registry for the
// front end to read back: "diff" (diff output logs) and "log" (commit-log outputs).

#include "commit_log/handler.hpp"
#include "diff/handle_diff.hpp"
#include "protocol/messages/commit_log.hpp"
#include "protocol/messages/diff.hpp"
#include "road.hpp"

namespace qov_core::native::dispatch {

QOV_NATIVE_LOG_METHODS(QOV_NATIVE_METHOD_ENTRY)
QOV_NATIVE_DIFF_METHODS(QOV_NATIVE_METHOD_ENTRY)

}  // namespace qov_core::native::dispatch
