// Feeds arbitrary bytes, as the coding-agent tool's settings file of a workspace, to the step that
// brings the deny rule into it. The file belongs to the user: it is rewritten only when every value
// survives, so whatever the step does, a second run must find the rule there and change nothing,
// and a file left untouched must keep its bytes.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "filesystem/native/native_file_system.hpp"
#include "fuzz_target.hpp"
#include "scratch_root.hpp"
#include "workspace_ops/workspace_bootstrap/agent_settings.hpp"

namespace {

namespace bootstrap = qov_core::workspace_ops::workspace_bootstrap;
using Outcome = bootstrap::AgentSettingsUpdate::Outcome;

std::string settings_bytes() {
    std::ifstream in(qov_fuzz::scratch_root() / bootstrap::agent_settings_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

QOV_FUZZ_TARGET(settings_json_fuzz) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qov_fuzz::put_scratch_file(bootstrap::agent_settings_file, text);
    const auto& fs = *qov_core::filesystem::native::NativeFileSystem::shared();

    auto first = bootstrap::ensure_agent_settings_in(fs, qov_fuzz::scratch_root());
    if (!first) {
        // Only a file that cannot be read as text is an error; every other reason is an outcome.
        if (first.error().code != qov_core::ErrorCode::IoError) qov_fuzz::broken("a settings file fails otherwise");
        return 0;
    }
    switch (first->outcome) {
        case Outcome::Created: qov_fuzz::broken("an existing settings file is reported as created");
        case Outcome::LeftUntouched:
            if (first->reason.empty() || !first->warning()) qov_fuzz::broken("an untouched file has no reason");
            if (settings_bytes() != text) qov_fuzz::broken("a file left untouched was changed");
            return 0;
        case Outcome::AlreadyPresent:
            if (settings_bytes() != text) qov_fuzz::broken("a file that holds the rule was changed");
            return 0;
        case Outcome::Updated: break;
    }

    const std::string updated = settings_bytes();
    auto second = bootstrap::ensure_agent_settings_in(fs, qov_fuzz::scratch_root());
    if (!second || second->outcome != Outcome::AlreadyPresent) qov_fuzz::broken("an updated file lacks the rule");
    if (settings_bytes() != updated) qov_fuzz::broken("a second run changed the updated file");
    return 0;
}
