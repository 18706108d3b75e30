#pragma once

#include <string_view>

namespace qov_core::workspace_ops::workspace_bootstrap {

// The text of the agent guide below its managed header: what an agent must know before it
// works in a workspace. Fixed at build time; every line, the last included, ends with "\n".
std::string_view agent_guide_template();

}  // namespace qov_core::workspace_ops::workspace_bootstrap
