#include "workspace_ops/workspace_bootstrap/agent_files.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/durable_write.hpp"
#include "model/text.hpp"
#include "workspace_runtime/conf_gate.hpp"
#include "workspace_ops/workspace_bootstrap/agent_guide_template.hpp"
#include "workspace_ops/workspace_bootstrap/agent_settings.hpp"

namespace qov_core::workspace_ops::workspace_bootstrap {

namespace {

constexpr std::string_view header_prefix = "<!-- qov-managed-file: sha256=";
constexpr std::string_view header_suffix = " -->";
constexpr std::size_t digest_digits = 64;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The digits of a trusted header line, or none when the line is not one.
std::optional<std::string_view> header_digits(std::string_view line) {
    if (line.size() != header_prefix.size() + digest_digits + header_suffix.size()) return std::nullopt;
    if (!line.starts_with(header_prefix) || !line.ends_with(header_suffix)) return std::nullopt;
    const std::string_view digits = line.substr(header_prefix.size(), digest_digits);
    if (!std::all_of(digits.begin(), digits.end(), is_hex_digit)) return std::nullopt;
    return digits;
}

// A guide whose header still records the digest of the text below it has not been edited since
// some version of the system wrote it. Line ends written as "\r\n" by an editor or a checkout
// are tolerated around the header.
bool header_matches_body(std::string_view text) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    while (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view body = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (body.starts_with("\r\n")) {
        body.remove_prefix(2);
    } else if (body.starts_with('\n')) {
        body.remove_prefix(1);
    }
    const auto digits = header_digits(line);
    if (!digits) return false;
    const std::string actual = artifact::sha256_hex(bytes_of(body));
    return std::equal(digits->begin(), digits->end(), actual.begin(), actual.end(),
                      [](char a, char b) { return ascii_lower(a) == b; });
}

bool may_overwrite_guide(std::string_view text) {
    return text == managed_agents_qov_contents() || header_matches_body(text);
}

std::string_view trim(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A name in the root that is a symbolic link may lead anywhere, also out of the workspace; such a
// file is neither read nor written through.
Result<bool> is_link_in(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto metadata = fs.metadata(path);
    if (metadata) return metadata->kind == filesystem::FsKind::Symlink;
    if (metadata.error().kind == filesystem::IoErrorKind::NotFound) return false;
    return fail(artifact::io_error(metadata.error(), path));
}

std::string linked_agents_warning() {
    const std::string_view line = agents_reference_line.substr(0, agents_reference_line.size() - 1);
    return fmt::format("left {0} untouched ({0} is a symbolic link); add the line \"{1}\" to it by hand", agents_file,
                       line);
}

Result<void> stage(const git::GitRepository& git, const std::filesystem::path& root, std::string_view path) {
    QOV_TRY(git.stage_paths(root, git::Strings{std::string(path)}));
    return {};
}

}  // namespace

std::string managed_agents_qov_contents() {
    const std::string_view guide = agent_guide_template();
    return fmt::format("{}{}{}\n\n{}", header_prefix, artifact::sha256_hex(bytes_of(guide)), header_suffix, guide);
}

std::optional<std::string> agents_with_qov_reference(const std::optional<std::string>& current) {
    const std::string_view wanted = agents_reference_line.substr(0, agents_reference_line.size() - 1);
    if (current) {
        std::string_view rest = *current;
        while (true) {
            const std::size_t newline = rest.find('\n');
            if (trim(rest.substr(0, newline)) == wanted) return std::nullopt;
            if (newline == std::string_view::npos) break;
            rest.remove_prefix(newline + 1);
        }
    }
    std::string text = current.value_or(std::string());
    if (!text.empty()) {
        if (!text.ends_with('\n')) text.push_back('\n');
        if (!text.ends_with("\n\n")) text.push_back('\n');
    }
    text.append(agents_reference_line);
    return text;
}

Result<std::optional<std::string>> read_optional_text_in(const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& path) {
    auto bytes = fs.read(path);
    if (!bytes) {
        if (bytes.error().kind == filesystem::IoErrorKind::NotFound) return std::optional<std::string>();
        return fail(artifact::io_error(bytes.error(), path));
    }
    auto text = artifact::utf8_text(*bytes);
    if (!text) return fail(artifact::io_error(text.error(), path));
    return std::optional<std::string>(std::move(*text));
}

Result<bool> path_exists_in(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto metadata = fs.metadata(path);
    if (metadata) return true;
    if (metadata.error().kind == filesystem::IoErrorKind::NotFound) return false;
    return fail(artifact::io_error(metadata.error(), path));
}

Result<void> preflight_workspace_bootstrap_files_in(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& root, bool force) {
    // A linked guide has no header the system wrote, so it is as untrusted as an edited one.
    const bool linked_guide = QOV_TRY(is_link_in(fs, root / agent_guide_file));
    std::optional<std::string> guide;
    if (!linked_guide) guide = QOV_TRY(read_optional_text_in(fs, root / agent_guide_file));
    if (!force && (linked_guide || (guide && !may_overwrite_guide(*guide)))) {
        return fail(ErrorCode::PermissionDenied,
                    "AGENTS_QOV.md has local edits or is missing a trusted qov-managed-file header; rerun with "
                    "--force to overwrite");
    }
    if (!QOV_TRY(is_link_in(fs, root / agents_file))) QOV_TRY(read_optional_text_in(fs, root / agents_file));
    return {};
}

Result<BootstrapOutcome> ensure_agent_files_in(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                               const std::filesystem::path& root, bool force) {
    QOV_TRY(preflight_workspace_bootstrap_files_in(fs, root, force));
    const std::string managed = managed_agents_qov_contents();
    // Past the preflight a linked guide is forced: the link itself is replaced, its target kept.
    std::optional<std::string> guide;
    if (!QOV_TRY(is_link_in(fs, root / agent_guide_file))) {
        guide = QOV_TRY(read_optional_text_in(fs, root / agent_guide_file));
    }
    const bool write_guide = !guide || *guide != managed;
    const bool linked_agents = QOV_TRY(is_link_in(fs, root / agents_file));
    std::optional<std::string> new_agents;
    if (!linked_agents) new_agents = agents_with_qov_reference(QOV_TRY(read_optional_text_in(fs, root / agents_file)));

    BootstrapOutcome outcome;
    const AgentSettingsUpdate settings = QOV_TRY(ensure_agent_settings_in(fs, root));
    if (auto warning = settings.warning()) outcome.warnings.push_back(std::move(*warning));
    if (linked_agents) outcome.warnings.push_back(linked_agents_warning());

    if (write_guide) QOV_TRY(artifact::write_atomic_in(fs, root / agent_guide_file, managed));
    // Staged also when it was already current, so that a guide left unstaged by an interrupted
    // run is picked up.
    if (QOV_TRY(path_exists_in(fs, root / agent_guide_file))) QOV_TRY(stage(git, root, agent_guide_file));
    if (new_agents) {
        QOV_TRY(artifact::write_atomic_in(fs, root / agents_file, *new_agents));
        QOV_TRY(stage(git, root, agents_file));
    }
    const bool settings_written = settings.outcome == AgentSettingsUpdate::Outcome::Created ||
                                  settings.outcome == AgentSettingsUpdate::Outcome::Updated;
    if (settings_written && QOV_TRY(path_exists_in(fs, root / agent_settings_file))) {
        QOV_TRY(stage(git, root, agent_settings_file));
    }
    return outcome;
}

Result<BootstrapOutcome> ensure_workspace_bootstrap_files_in(const filesystem::FileSystem& fs,
                                                             const git::GitRepository& git,
                                                             const std::filesystem::path& root, bool force) {
    BootstrapOutcome outcome = QOV_TRY(ensure_agent_files_in(fs, git, root, force));
    if (auto warning = QOV_TRY(adopt_conf_integrity_in(fs, git, root))) outcome.warnings.push_back(std::move(*warning));
    return outcome;
}

}  // namespace qov_core::workspace_ops::workspace_bootstrap
