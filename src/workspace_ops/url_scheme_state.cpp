#include "workspace_ops/url_scheme_state.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "artifact/durable_write.hpp"
#include "cbor/cbor.hpp"
#include "filesystem/native/native_file_system.hpp"

namespace qov_core::workspace_ops::url_scheme_state {

namespace msg = protocol::messages;

namespace {

ModelError unreadable(const std::filesystem::path& path, std::string_view reason) {
    return ModelError(ErrorCode::InvalidRequest,
                      fmt::format("workspace URL-scheme preference {} is unreadable: {}; delete the file, or run with "
                                  "--url-scheme manifest to clear it",
                                  path.string(), reason));
}

// Milliseconds since the epoch: 0 before it, the largest value when the count does not fit.
std::uint64_t now_ms() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    const auto secs = duration_cast<seconds>(since);
    const auto millis = duration_cast<milliseconds>(since - secs).count();
    const unsigned __int128 total =
        static_cast<unsigned __int128>(secs.count()) * 1000u + static_cast<unsigned __int128>(millis);
    if (total > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(total);
}

}  // namespace

std::filesystem::path url_scheme_path(const std::filesystem::path& root) { return root / url_scheme_file; }

Result<ResolvedUrlScheme> read_workspace_url_scheme(const std::filesystem::path& root) {
    return read_workspace_url_scheme_in(*filesystem::native::NativeFileSystem::shared(), root);
}

Result<ResolvedUrlScheme> read_workspace_url_scheme_in(const filesystem::FileSystem& fs,
                                                       const std::filesystem::path& root) {
    const auto path = url_scheme_path(root);
    auto bytes = fs.read(path);
    if (!bytes) {
        if (bytes.error().kind == filesystem::IoErrorKind::NotFound) return ResolvedUrlScheme{};
        return fail(ErrorCode::IoError, fmt::format("cannot read {}: {}", path.string(), bytes.error().text()));
    }
    auto text = artifact::utf8_text(*bytes);
    if (!text) return fail(ErrorCode::IoError, fmt::format("cannot read {}: {}", path.string(), text.error().text()));
    auto record = yaml::from_text<UrlSchemeRecord>(*text);
    if (!record) return fail(unreadable(path, record.error().display()));
    if (record->schema != url_scheme_schema) {
        return fail(unreadable(path, fmt::format("unsupported schema {}", record->schema)));
    }
    const auto scheme = git::UrlScheme::parse(record->scheme);
    if (!scheme) return fail(unreadable(path, fmt::format("unknown scheme {}", cbor::debug_quote(record->scheme))));
    if (*scheme == git::UrlScheme::Manifest) {
        return fail(unreadable(path, "a recorded preference must be ssh or https"));
    }
    return ResolvedUrlScheme{*scheme, UrlSchemeSource::workspace};
}

Result<ResolvedUrlScheme> resolve_url_scheme(const std::optional<std::filesystem::path>& root,
                                             std::optional<msg::UrlScheme> requested) {
    return resolve_url_scheme_in(*filesystem::native::NativeFileSystem::shared(), root, requested);
}

Result<ResolvedUrlScheme> resolve_url_scheme_in(const filesystem::FileSystem& fs,
                                                const std::optional<std::filesystem::path>& root,
                                                std::optional<msg::UrlScheme> requested) {
    if (requested) return ResolvedUrlScheme{git::UrlScheme(*requested), UrlSchemeSource::invocation};
    if (root) return read_workspace_url_scheme_in(fs, *root);
    return ResolvedUrlScheme{};
}

Result<void> record_workspace_url_scheme(const std::filesystem::path& root, const ResolvedUrlScheme& resolved,
                                         std::string_view recorded_by) {
    return record_workspace_url_scheme_in(*filesystem::native::NativeFileSystem::shared(), root, resolved, recorded_by);
}

Result<void> record_workspace_url_scheme_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                            const ResolvedUrlScheme& resolved, std::string_view recorded_by) {
    if (resolved.source != UrlSchemeSource::invocation) return {};
    const auto path = url_scheme_path(root);
    if (resolved.scheme == git::UrlScheme::Manifest) {
        auto removed = fs.remove_file(path);
        if (!removed && removed.error().kind != filesystem::IoErrorKind::NotFound) {
            return fail(ErrorCode::IoError, fmt::format("cannot remove {}: {}", path.string(), removed.error().text()));
        }
        return {};
    }
    const UrlSchemeRecord record{std::string(url_scheme_schema), std::string(resolved.scheme.name()),
                                 std::string(recorded_by), now_ms()};
    auto yaml_text = yaml::to_text(record);
    if (!yaml_text) {
        return fail(ErrorCode::InternalError,
                    fmt::format("cannot encode URL-scheme preference: {}", yaml_text.error().display()));
    }
    const std::string text = fmt::format("{}\n{}", url_scheme_header, *yaml_text);
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto staged = QOV_TRY(artifact::stage_durably(fs, path, std::span(data, text.size())));
    return artifact::publish_staged(fs, staged, path);
}

Result<git::UrlResolution> resolve_root_url(std::string_view url, git::UrlScheme scheme) {
    auto resolution = git::derive(url, scheme);
    if (!resolution) return fail(url_scheme_refusal_error(resolution.error(), std::nullopt));
    return std::move(*resolution);
}

ModelError url_scheme_refusal_error(const git::UrlSchemeRefusal& refusal, std::optional<MemberRef> member) {
    if (!member) {
        return ModelError(ErrorCode::UrlSchemeUnavailable, fmt::format("workspace root: {}", refusal.display()));
    }
    ModelError error(ErrorCode::UrlSchemeUnavailable,
                     fmt::format("member '{}' ({}): {}", member->id, member->path, refusal.display()));
    error.member_id = std::string(member->id);
    error.member_path = std::string(member->path);
    return error;
}

msg::MemberUrlResolution protocol_url_resolution(const git::UrlResolution& resolution, UrlSchemeSource source) {
    msg::MemberUrlResolution row;
    row.recorded_url = resolution.url;
    row.effective_url = resolution.resolved;
    row.url_scheme = resolution.scheme.wire();
    row.scheme_source = source;
    row.rewritten = resolution.changed;
    row.known_host = resolution.on_known_host;
    return row;
}

std::string append_url_scheme_hint(std::string message, std::string_view url, git::UrlScheme scheme) {
    if (scheme == git::UrlScheme::Https || !git::uses_ssh(url)) return message;
    const auto host = git::known_host(url);
    if (!host) return message;
    if (message.find("no usable identity in the ssh-agent") != std::string::npos) {
        return message + "; for public repositories, retry with --url-scheme https or set QOV_URL_SCHEME=https";
    }
    if (message.find("invalid or unknown remote ssh hostkey") != std::string::npos) {
        return fmt::format("{}; run ssh -T git@{} once to record the host key, or retry with --url-scheme https",
                           message, git::known_git_hosts[*host]);
    }
    return message;
}

}  // namespace qov_core::workspace_ops::url_scheme_state
