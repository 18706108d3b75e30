#include "workspace_ops/workspace_bootstrap/agent_settings.hpp"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "artifact/durable_write.hpp"
#include "workspace_ops/workspace_bootstrap/json_emit.hpp"
#include "yaml/decode.hpp"
#include "yaml/node.hpp"

namespace qov_core::workspace_ops::workspace_bootstrap {

namespace {

using Outcome = AgentSettingsUpdate::Outcome;

AgentSettingsUpdate untouched(std::string reason) { return {Outcome::LeftUntouched, std::move(reason)}; }

// JSON is read with the YAML reader: it types JSON's scalars the way the emitter writes them,
// and keeps mapping entries in file order.
yaml::YamlResult<yaml::Value> parse(std::string_view text) {
    auto node = yaml::compose_document(text);
    if (!node) return std::unexpected(std::move(node).error());
    return yaml::to_value(*node);
}

// The node under any tags, for changing it in place. A box hands out only const access, but the
// value it owns is not itself const, so changing it through the tree's owner is sound.
yaml::Value& untagged_mut(yaml::Value& value) {
    return const_cast<yaml::Value&>(yaml::untagged(value));
}

// The value under `key` in the mapping, appended as `empty` at the end when the key is missing.
yaml::Value& entry_or_append(yaml::Mapping& map, std::string_view key, yaml::Value empty) {
    if (yaml::Value* found = map.find(yaml::Value(key))) return *found;
    map.push_back(yaml::Value(key), std::move(empty));
    return map.entries.back().second;
}

bool holds_rule(const yaml::Sequence& deny) {
    for (const yaml::Value& item : deny) {
        const std::string* text = yaml::untagged(item).get_if<std::string>();
        if (text != nullptr && *text == agent_settings_deny_rule) return true;
    }
    return false;
}

Result<void> write_text(const filesystem::FileSystem& fs, const std::filesystem::path& path, std::string_view text) {
    return artifact::write_atomic_in(fs, path, text);
}

}  // namespace

std::string fresh_agent_settings_text() {
    yaml::Sequence deny{yaml::Value(agent_settings_deny_rule)};
    yaml::Mapping permissions;
    permissions.push_back(yaml::Value("deny"), yaml::Value(std::move(deny)));
    yaml::Mapping top;
    top.push_back(yaml::Value("permissions"), yaml::Value(std::move(permissions)));
    std::string out;
    push_json(yaml::Value(std::move(top)), 0, out);
    out.push_back('\n');
    return out;
}

std::optional<std::string> AgentSettingsUpdate::warning() const {
    if (outcome != Outcome::LeftUntouched) return std::nullopt;
    return fmt::format("left {} untouched ({}); add {} to its permissions.deny by hand", agent_settings_file, reason,
                       agent_settings_deny_rule);
}

Result<AgentSettingsUpdate> ensure_agent_settings_in(const filesystem::FileSystem& fs,
                                                     const std::filesystem::path& root) {
    const std::filesystem::path path = root / agent_settings_file;
    // The directory or the file may be a link that leads out of the workspace; neither is
    // followed.
    for (const std::filesystem::path& name : {path.parent_path(), path}) {
        auto metadata = fs.metadata(name);
        if (metadata && metadata->kind == filesystem::FsKind::Symlink) {
            return untouched(fmt::format("{} is a symbolic link", name.lexically_relative(root).generic_string()));
        }
        if (!metadata && metadata.error().kind != filesystem::IoErrorKind::NotFound) {
            return fail(artifact::io_error(metadata.error()));
        }
        if (!metadata) break;
    }
    auto bytes = fs.read(path);
    if (!bytes) {
        if (bytes.error().kind != filesystem::IoErrorKind::NotFound) return fail(artifact::io_error(bytes.error()));
        QOV_TRY(write_text(fs, path, fresh_agent_settings_text()));
        return AgentSettingsUpdate{Outcome::Created, {}};
    }
    auto text = artifact::utf8_text(*bytes);
    if (!text) return fail(artifact::io_error(text.error()));

    auto tree = parse(*text);
    if (!tree) return untouched(tree.error().display());

    yaml::Mapping* top = untagged_mut(*tree).get_if<yaml::Mapping>();
    if (top == nullptr) return untouched("top level is not a JSON object");
    yaml::Mapping* permissions =
        untagged_mut(entry_or_append(*top, "permissions", yaml::Value(yaml::Mapping{}))).get_if<yaml::Mapping>();
    if (permissions == nullptr) return untouched("`permissions` is not a JSON object");
    yaml::Sequence* deny =
        untagged_mut(entry_or_append(*permissions, "deny", yaml::Value(yaml::Sequence{}))).get_if<yaml::Sequence>();
    if (deny == nullptr) return untouched("`permissions.deny` is not a JSON array");
    if (holds_rule(*deny)) return AgentSettingsUpdate{Outcome::AlreadyPresent, {}};
    deny->push_back(yaml::Value(agent_settings_deny_rule));

    std::string emitted;
    if (!push_json(*tree, 0, emitted)) return untouched("file holds non-JSON values");
    emitted.push_back('\n');

    // The rewrite must keep every value of the user's file exactly; the emitter's text is read
    // back and compared with what it was meant to hold.
    auto reread = parse(emitted);
    if (!reread) return untouched(fmt::format("emitted JSON did not re-read: {}", reread.error().display()));
    if (!(*reread == *tree)) return untouched("emitted JSON did not round-trip to the same value");

    QOV_TRY(write_text(fs, path, emitted));
    return AgentSettingsUpdate{Outcome::Updated, {}};
}

}  // namespace qov_core::workspace_ops::workspace_bootstrap
