#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::workspace_bootstrap {

// The settings file of the coding-agent tool, relative to the workspace root; its path and its
// `permissions.deny` list are that tool's format. The system adds one deny rule there so that
// the agent leaves the configuration directory alone. The file belongs to the user: a rule is
// only ever appended, and a file that cannot be rewritten with every other value kept exactly
// is left as it is.
inline constexpr std::string_view agent_settings_file = ".claude/settings.json";
inline constexpr std::string_view agent_settings_deny_rule = "Edit(/qov.conf/**)";

// The whole text of a settings file that did not exist.
std::string fresh_agent_settings_text();

struct AgentSettingsUpdate {
    enum class Outcome { Created, Updated, AlreadyPresent, LeftUntouched };

    Outcome outcome = Outcome::AlreadyPresent;
    // Why the file was left untouched; empty for every other outcome.
    std::string reason;

    // The warning that asks the user to add the rule by hand; none unless left untouched.
    std::optional<std::string> warning() const;

    friend bool operator==(const AgentSettingsUpdate&, const AgentSettingsUpdate&) = default;
};

// Brings the deny rule into the settings file below `root`, creating the file (and its
// directory) when missing; a `.claude` or settings file that is a symbolic link is left
// untouched. Only I/O failures are errors (IoError: unreadable file, contents that are not
// UTF-8, a failed write); every reason not to change the file is an outcome.
Result<AgentSettingsUpdate> ensure_agent_settings_in(const filesystem::FileSystem& fs,
                                                     const std::filesystem::path& root);

}  // namespace qov_core::workspace_ops::workspace_bootstrap
