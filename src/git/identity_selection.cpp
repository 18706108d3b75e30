#include "git/identity_selection.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "git/git2_handles.hpp"
#include "git/lock_poison.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"

namespace qov_core::git {

namespace {

using protocol::messages::TransportSelectionSource;

constexpr std::string_view unusable_key_file =
    "selected SSH identity is unavailable or not a regular file; no agent fallback was attempted";

std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found && found->pw_dir && *found->pw_dir) return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

// Absolute against the current directory, without touching the filesystem beyond that.
std::optional<std::filesystem::path> lexically_absolute(const std::filesystem::path& candidate) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(candidate, error);
    if (error || !absolute.is_absolute()) return std::nullopt;
    std::filesystem::path out = absolute.root_path();
    for (const auto& part : absolute.relative_path()) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

std::string config_key(const std::string& remote) { return fmt::format("remote.{}.qovSshIdentity", remote); }

// The repository's own configuration file, never the global or system ones.
Result<ConfigPtr> local_config(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repo) < 0) return libgit2_failure();
    ConfigPtr config(raw);
    git_config* local = nullptr;
    if (git_config_open_level(&local, config.get(), GIT_CONFIG_LEVEL_LOCAL) < 0) return libgit2_failure();
    return ConfigPtr(local);
}

Result<std::optional<std::string>> read_local_key(git_config* local, const std::string& remote) {
    git_buf value = GIT_BUF_INIT;
    const int rc = git_config_get_string_buf(&value, local, config_key(remote).c_str());
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    if (rc < 0) return libgit2_failure();
    std::string text(value.ptr, value.size);
    git_buf_dispose(&value);
    return text;
}

bool valid_override_name(const std::string& name) {
    if (trim_white_space(name).empty() || name.find('\0') != std::string::npos) return false;
    int valid = 0;
    const std::string reference = fmt::format("refs/remotes/{}/HEAD", name);
    return git_reference_name_is_valid(&valid, reference.c_str()) == 0 && valid != 0;
}

// The configuration key's value is resolved against the working directory, or the Git
// directory of a bare repository.
std::filesystem::path configuration_base(git_repository* repo) {
    if (const char* workdir = git_repository_workdir(repo)) return workdir;
    return git_repository_path(repo);
}

Result<RemotePtr> lookup_remote(git_repository* repo, const std::string& name) {
    git_remote* raw = nullptr;
    if (git_remote_lookup(&raw, repo, name.c_str()) < 0) return libgit2_failure();
    return RemotePtr(raw);
}

}  // namespace

Result<Selection> Selection::from_options(const std::filesystem::path& base,
                                          const std::optional<protocol::messages::TransportOptions>& options) {
    Selection selection;
    if (options) {
        if (options->ssh_identity) selection.default_identity = QOV_TRY(resolve_path(base, *options->ssh_identity));
        for (const auto& entry : options->remote_ssh_identities) {
            if (!valid_override_name(entry.remote)) {
                return fail(ErrorCode::InvalidRequest, "invalid remote name in SSH identity override");
            }
            std::filesystem::path path = QOV_TRY(resolve_path(base, entry.ssh_identity));
            if (!selection.remote_overrides.emplace(entry.remote, std::move(path)).second) {
                return fail(ErrorCode::InvalidRequest, "duplicate remote SSH identity override");
            }
        }
    }
    selection.cache = std::make_shared<IdentityCache>();
    return selection;
}

Result<void> Selection::validate_files() const {
    if (default_identity) QOV_TRY(validate_file(*default_identity));
    for (const auto& [name, path] : remote_overrides) QOV_TRY(validate_file(path));
    return {};
}

Result<void> Selection::validate_remote_names(const std::vector<std::string>& names) const {
    for (const auto& [name, path] : remote_overrides) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            return fail(ErrorCode::InvalidRequest, fmt::format("SSH identity override names unused remote {}", name));
        }
    }
    return {};
}

Result<std::filesystem::path> resolve_path(const std::filesystem::path& base, std::string_view text) {
    if (trim_white_space(text).empty() || text.find('\0') != std::string_view::npos) {
        return fail(ErrorCode::InvalidRequest, "SSH identity requires a nonempty file path");
    }
    std::filesystem::path candidate;
    if (text == "~" || text.starts_with("~/")) {
        auto home = home_directory();
        if (!home) return fail(ErrorCode::InvalidRequest, "cannot resolve home directory for SSH identity");
        candidate = *home;
        if (text.size() > 2) candidate /= text.substr(2);
    } else if (text.starts_with('~')) {
        return fail(ErrorCode::InvalidRequest, "SSH identity supports ~/ paths, not ~user paths");
    } else {
        candidate = base / text;
    }
    auto absolute = lexically_absolute(candidate);
    if (!absolute) return fail(ErrorCode::InvalidRequest, "cannot resolve SSH identity path");
    return *absolute;
}

Result<void> validate_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(ErrorCode::PermissionDenied, std::string(unusable_key_file));
    }
    // Non-blocking, so that a file swapped for a FIFO after the check cannot hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail(ErrorCode::PermissionDenied, std::string(unusable_key_file));
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return fail(ErrorCode::PermissionDenied, std::string(unusable_key_file));
    return {};
}

bool is_ssh_destination(std::string_view url) {
    if (url.starts_with("ssh://")) return true;
    if (url.find("://") != std::string_view::npos || std::filesystem::path(url).is_absolute()) return false;
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon <= 1) return false;
    return url.substr(0, colon).find('/') == std::string_view::npos;
}

Result<std::optional<SelectedIdentity>> resolve_remote(const Selection& selection, git_repository* repo,
                                                       const std::optional<std::string>& remote,
                                                       std::string_view url) {
    const auto override_path = [&]() -> const std::filesystem::path* {
        if (!remote) return nullptr;
        const auto found = selection.remote_overrides.find(*remote);
        return found == selection.remote_overrides.end() ? nullptr : &found->second;
    }();

    if (!is_ssh_destination(url)) {
        if (override_path) {
            return fail(ErrorCode::InvalidRequest, "a per-remote SSH identity override names a non-SSH destination");
        }
        return std::nullopt;  // a default identity does not apply to other transports
    }

    std::optional<SelectedIdentity> chosen;
    if (override_path) {
        chosen = SelectedIdentity{*override_path, TransportSelectionSource::InvocationRemote};
    } else if (selection.default_identity) {
        chosen = SelectedIdentity{*selection.default_identity, TransportSelectionSource::InvocationDefault};
    } else if (repo && remote) {
        ConfigPtr local = QOV_TRY(local_config(repo));
        auto configured = QOV_TRY(read_local_key(local.get(), *remote));
        if (configured) {
            std::filesystem::path path = QOV_TRY(resolve_path(configuration_base(repo), *configured));
            chosen = SelectedIdentity{std::move(path), TransportSelectionSource::LocalConfiguration};
        }
    }
    if (chosen) QOV_TRY(validate_file(chosen->path));
    return chosen;
}

Result<std::optional<SelectedIdentity>> for_remote(const Selection& selection, git_repository* repo,
                                                   const std::optional<std::string>& remote, std::string_view url) {
    if (!selection.cache) return resolve_remote(selection, repo, remote, url);
    IdentityCache& cache = *selection.cache;
    std::lock_guard lock(cache.mutex);
    if (cache.poisoned) return fail(ErrorCode::InternalError, "identity resolution lock poisoned");
    PoisonOnUnwind unwind(cache.poisoned);

    IdentityCache::Key key;
    if (repo) key.git_dir = git_repository_path(repo);
    key.remote = remote;
    key.url = std::string(url);
    if (const auto hit = cache.entries.find(key); hit != cache.entries.end()) {
        // The key file may have gone since it was chosen.
        if (hit->second) QOV_TRY(validate_file(hit->second->path));
        return hit->second;
    }
    auto resolved = QOV_TRY(resolve_remote(selection, repo, remote, url));
    cache.entries.emplace(std::move(key), resolved);
    return resolved;
}

Result<std::optional<std::string>> configured_identity(const std::filesystem::path& repo_path,
                                                       const std::string& remote) {
    RepoPtr repo = QOV_TRY(open_repo(repo_path));
    QOV_TRY(lookup_remote(repo.get(), remote));
    ConfigPtr local = QOV_TRY(local_config(repo.get()));
    return read_local_key(local.get(), remote);
}

Result<void> set_configured_identity(const std::filesystem::path& repo_path, const std::string& remote,
                                     const std::optional<std::string>& identity) {
    RepoPtr repo = QOV_TRY(open_repo(repo_path));
    QOV_TRY(lookup_remote(repo.get(), remote));
    ConfigPtr local = QOV_TRY(local_config(repo.get()));
    const std::string key = config_key(remote);
    if (identity) {
        if (git_config_set_string(local.get(), key.c_str(), identity->c_str()) < 0) return libgit2_failure();
        return {};
    }
    const int rc = git_config_delete_entry(local.get(), key.c_str());
    if (rc < 0 && rc != GIT_ENOTFOUND) return libgit2_failure();
    return {};
}

}  // namespace qov_core::git
