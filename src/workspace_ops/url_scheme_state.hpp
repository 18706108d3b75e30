#pragma once

// Which URL form (as recorded, SSH or HTTPS) a run that clones or fetches members uses for
// remotes on the built-in public hosting services, and the workspace's remembered choice of it.
//
// An explicit choice of a successful run is kept in `.qov/url-scheme.yml`, local state that is
// never committed, so that later runs use the same form without being told again. A scheme read
// from that file is never written back; only a run that named a scheme changes the file (ssh or
// https replace it, manifest removes it).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "filesystem/file_system.hpp"
#include "git/url_scheme.hpp"
#include "model/result.hpp"
#include "protocol/messages/member_rows.hpp"
#include "yaml/bind.hpp"

namespace qov_core::workspace_ops::url_scheme_state {

using protocol::messages::UrlSchemeSource;

inline constexpr std::string_view url_scheme_schema = "qov.url-scheme/v1";
inline constexpr std::string_view url_scheme_file = ".qov/url-scheme.yml";
inline constexpr std::string_view url_scheme_header =
    "# Written by qov: local runtime state, not committed. Clear with --url-scheme manifest.";

// The remembered preference, as written: all four keys always, in this order.
struct UrlSchemeRecord {
    std::string schema;
    std::string scheme;
    std::string recorded_by;
    std::uint64_t recorded_at_ms = 0;

    static constexpr std::string_view yaml_name = "struct UrlSchemeRecord";
    static constexpr auto yaml_fields() {
        using R = UrlSchemeRecord;
        return std::tuple(yaml::field("schema", &R::schema), yaml::field("scheme", &R::scheme),
                          yaml::field("recorded_by", &R::recorded_by),
                          yaml::field("recorded_at_ms", &R::recorded_at_ms));
    }
    friend bool operator==(const UrlSchemeRecord&, const UrlSchemeRecord&) = default;
};

// The scheme a run uses and what chose it.
struct ResolvedUrlScheme {
    git::UrlScheme scheme = git::UrlScheme::Manifest;
    UrlSchemeSource source = UrlSchemeSource::no_preference;

    friend bool operator==(const ResolvedUrlScheme&, const ResolvedUrlScheme&) = default;
};

std::filesystem::path url_scheme_path(const std::filesystem::path& root);

// The preference file of the workspace: manifest with no source when the file is missing,
// else its scheme with the workspace as source. A file that cannot be read is IoError; one that
// cannot be used (unparsable, another schema, a scheme other than ssh or https) is
// InvalidRequest naming the file and how to clear it.
Result<ResolvedUrlScheme> read_workspace_url_scheme(const std::filesystem::path& root);
Result<ResolvedUrlScheme> read_workspace_url_scheme_in(const filesystem::FileSystem& fs,
                                                       const std::filesystem::path& root);

// A scheme named by the request wins without the file being read; otherwise the workspace's
// preference when a root is given; otherwise manifest.
Result<ResolvedUrlScheme> resolve_url_scheme(const std::optional<std::filesystem::path>& root,
                                             std::optional<protocol::messages::UrlScheme> requested);
Result<ResolvedUrlScheme> resolve_url_scheme_in(const filesystem::FileSystem& fs,
                                                const std::optional<std::filesystem::path>& root,
                                                std::optional<protocol::messages::UrlScheme> requested);

// Remembers a scheme the request named (ssh or https written, manifest removes the file); a
// scheme from any other source changes nothing.
Result<void> record_workspace_url_scheme(const std::filesystem::path& root, const ResolvedUrlScheme& resolved,
                                         std::string_view recorded_by);
Result<void> record_workspace_url_scheme_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                            const ResolvedUrlScheme& resolved, std::string_view recorded_by);

// The workspace root's URL in the scheme's form; UrlSchemeUnavailable when it cannot be given.
Result<git::UrlResolution> resolve_root_url(std::string_view url, git::UrlScheme scheme);

struct MemberRef {
    std::string_view id;
    std::string_view path;
};

// UrlSchemeUnavailable for a refusal, naming the member when one is given, else the root.
ModelError url_scheme_refusal_error(const git::UrlSchemeRefusal& refusal, std::optional<MemberRef> member);

protocol::messages::MemberUrlResolution protocol_url_resolution(const git::UrlResolution& resolution,
                                                                 UrlSchemeSource source);

// An SSH failure on a built-in hosting service gains the remedy that fits it, unless the run
// already uses HTTPS; every other message comes back unchanged.
std::string append_url_scheme_hint(std::string message, std::string_view url, git::UrlScheme scheme);

}  // namespace qov_core::workspace_ops::url_scheme_state
