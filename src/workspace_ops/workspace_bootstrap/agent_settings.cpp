#include "workspace_ops/workspace_bootstrap/agent_settings.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "artifact/durable_write.hpp"
#include "workspace_ops/workspace_bootstrap/json_emit.hpp"
#include "yaml/decode.hpp"
#include "yaml/node.hpp"
#include "yaml/scalar.hpp"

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

// The decimal value a number text stands for: its significant digits, without leading or trailing
// zeros, times ten to `exponent`. Zero has no digits and no sign.
struct Decimal {
    bool negative = false;
    std::string digits;
    long exponent = 0;

    friend bool operator==(const Decimal&, const Decimal&) = default;
};

// The value of a JSON number text ("-12.50e+3"); none when the text is not one. An exponent
// beyond nine digits is kept at one billion, further than any number the emitter writes.
std::optional<Decimal> decimal_value(std::string_view text) {
    Decimal out;
    std::size_t i = 0;
    auto digits_from = [&text, &i] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return text.substr(start, i - start);
    };
    if (i < text.size() && text[i] == '-') {
        out.negative = true;
        ++i;
    }
    const std::string_view whole = digits_from();
    if (whole.empty() || (whole.size() > 1 && whole.front() == '0')) return std::nullopt;
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fraction = digits_from();
        if (fraction.empty()) return std::nullopt;
    }
    long power = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool down = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        const std::string_view written = digits_from();
        if (written.empty()) return std::nullopt;
        const std::string_view kept = written.substr(written.find_first_not_of('0') == std::string_view::npos
                                                         ? written.size()
                                                         : written.find_first_not_of('0'));
        if (kept.size() > 9) {
            power = 1'000'000'000;
        } else {
            std::from_chars(kept.data(), kept.data() + kept.size(), power);
        }
        if (down) power = -power;
    }
    if (i != text.size()) return std::nullopt;
    out.digits.append(whole).append(fraction);
    out.exponent = power - static_cast<long>(fraction.size());
    out.digits.erase(0, std::min(out.digits.find_first_not_of('0'), out.digits.size()));
    while (!out.digits.empty() && out.digits.back() == '0') {
        out.digits.pop_back();
        ++out.exponent;
    }
    if (out.digits.empty()) return Decimal{};
    return out;
}

// The first plain number of the file whose value the value tree does not hold exactly: an
// integer beyond the 64-bit range or digits beyond a double's are read as the nearest double,
// an exponent out of a double's range as text or zero. The rewrite would change such a number
// while the round-trip check, comparing the tree with itself, passes.
std::optional<std::string> inexact_number(const yaml::Node& node) {
    if (node.is_scalar()) {
        if (node.style != yaml::ScalarStyle::Plain || !node.tag.empty()) return std::nullopt;
        const auto written = decimal_value(node.text);
        if (!written) return std::nullopt;
        std::string emitted;
        if (push_json(yaml::type_plain_scalar(node.text), 0, emitted) && decimal_value(emitted) == written) {
            return std::nullopt;
        }
        return node.text;
    }
    for (const yaml::Node& item : node.items) {
        if (auto found = inexact_number(item)) return found;
    }
    for (const auto& [key, value] : node.entries) {
        if (auto found = inexact_number(key)) return found;
        if (auto found = inexact_number(value)) return found;
    }
    return std::nullopt;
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
            return fail(artifact::io_error(metadata.error(), name));
        }
        if (!metadata) break;
    }
    auto bytes = fs.read(path);
    if (!bytes) {
        if (bytes.error().kind != filesystem::IoErrorKind::NotFound) {
            return fail(artifact::io_error(bytes.error(), path));
        }
        QOV_TRY(write_text(fs, path, fresh_agent_settings_text()));
        return AgentSettingsUpdate{Outcome::Created, {}};
    }
    auto text = artifact::utf8_text(*bytes);
    if (!text) return fail(artifact::io_error(text.error(), path));

    auto document = yaml::compose_document(*text);
    if (!document) return untouched(document.error().display());
    auto tree = yaml::to_value(*document);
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
    if (auto number = inexact_number(*document)) {
        return untouched(fmt::format("number {} cannot be written back exactly", *number));
    }

    QOV_TRY(write_text(fs, path, emitted));
    return AgentSettingsUpdate{Outcome::Updated, {}};
}

}  // namespace qov_core::workspace_ops::workspace_bootstrap
