/*
 * Opens the copied repositories one at a time, deletes from each one's own configuration the
 * remote addresses that fail the keep test, and reports which remotes lost one.
 * install_destination_git walks the list, and strip_one handles a single repository, first
 * collecting the entries to drop and then deleting them. ensure_managed_exclude is a separate step
 * on the root repository: it needs an existing .git and a lock that reads without error before it
 * has the exclude block written. Failures come back as Configuration errors, and deletions made
 * before a failure are not rolled back.
 */
#include "local_clone/adapters/git_config.hpp"

#include <algorithm>
#include <optional>

#include <sys/stat.h>

#include <fmt/format.h>
#include <git2.h>

#include "git/libgit2_init.hpp"
#include "repo_factory.hpp"
#include "repo_inspect_support.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_ops/boundary/sync_workspace_boundary.hpp"

namespace qov_core::local_clone::adapters::git_config {

namespace fs = std::filesystem;
namespace port_error = qov_workspace_install::port_error;
namespace support = qov_repo_inspect::support;
using qov_workspace_install::InstallPortError;

namespace {

InstallPortError configuration(const fs::path& directory, std::string_view detail) {
    return port_error::Configuration{fmt::format("{}: {}", directory.native(), detail)};
}

// The remote's name of a "remote.<name>.url" or "remote.<name>.pushurl" entry, as the reader
// reports the entry (section and variable lower case).
std::optional<std::string> address_remote(std::string_view name) {
    if (!name.starts_with("remote.")) return std::nullopt;
    for (const std::string_view variable : {std::string_view(".url"), std::string_view(".pushurl")}) {
        // The length test keeps prefix and suffix from sharing a dot: "remote.url" has 10
        // characters, not more than 7 + 4, so it names no remote. "remote.origin.url" has 17, so
        // the name is the 17 - 7 - 4 = 6 characters from position 7, "origin". Dots inside a
        // remote's name are kept.
        if (name.size() > 7 + variable.size() && name.ends_with(variable)) {
            return std::string(name.substr(7, name.size() - 7 - variable.size()));
        }
    }
    return std::nullopt;
}

// An entry to delete, as owned copies: what the iterator hands out is valid only until its next
// step. The full entry name drives the deletion, the remote's name goes into the report.
struct Noted {
    std::string entry;
    std::string remote;
};

std::expected<std::vector<std::string>, InstallPortError> strip_one(const fs::path& directory) {
    git_repository* raw_repository = nullptr;
    // NO_SEARCH stops libgit2 from walking up the tree. Without it a member directory that holds
    // no repository would open the workspace's root repository and have that one edited instead.
    if (git_repository_open_ext(&raw_repository, directory.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
        return std::unexpected(configuration(directory, support::libgit2_message()));
    }
    const support::Repository repository(raw_repository);
    ::git_config* raw_all = nullptr;
    if (git_repository_config(&raw_all, repository.get()) != 0) {
        return std::unexpected(configuration(directory, support::libgit2_message()));
    }
    const support::Config all(raw_all);
    ::git_config* raw_local = nullptr;
    // Only the repository's own level is opened, so addresses in the user's or the system's
    // configuration are neither read nor deleted.
    if (git_config_open_level(&raw_local, all.get(), GIT_CONFIG_LEVEL_LOCAL) != 0) {
        return std::unexpected(configuration(directory, support::libgit2_message()));
    }
    const support::Config local(raw_local);

    // Every entry is read before anything is removed.
    std::vector<Noted> noted;
    {
        git_config_iterator* raw_iterator = nullptr;
        if (git_config_iterator_new(&raw_iterator, local.get()) != 0) {
            return std::unexpected(configuration(directory, support::libgit2_message()));
        }
        const support::ConfigIterator iterator(raw_iterator);
        while (true) {
            git_config_entry* entry = nullptr;
            const int rc = git_config_next(&entry, iterator.get());
            if (rc == GIT_ITEROVER) break;
            if (rc != 0) return std::unexpected(configuration(directory, support::libgit2_message()));
            const std::string_view name = entry->name != nullptr ? entry->name : "";
            // Checked before the filter on remotes, so an unreadable name in any section fails the
            // repository, at a point where nothing has been deleted from it yet.
            if (!support::is_utf8(name)) {
                return std::unexpected(configuration(
                    directory, fmt::format("configuration entry name is not valid UTF-8: {}", support::utf8_lossy(name))));
            }
            const auto remote = address_remote(name);
            if (!remote) continue;
            // A bare key and a value that is not text are removed like a rejected address: neither
            // can be shown to stay on another host.
            const bool kept = entry->value != nullptr && support::is_utf8(entry->value) &&
                              qov_repo_factory::origin_is_kept(entry->value);
            if (!kept) noted.push_back({std::string(name), *remote});
        }
    }

    std::vector<std::string> removed;
    for (const Noted& note : noted) {
        // The pattern matches any value, so the deletion goes by entry name and not by the single
        // value that was turned down.
        if (git_config_delete_multivar(local.get(), note.entry.c_str(), ".*") != 0) {
            // The first attempt's error is cleared so that the message reported below belongs to
            // the second attempt.
            git_error_clear();
            if (git_config_delete_entry(local.get(), note.entry.c_str()) != 0) {
                return std::unexpected(
                    configuration(directory, fmt::format("{}: {}", note.entry, support::libgit2_message())));
            }
        }
        // A remote that loses both its url and its pushurl is reported once.
        if (std::find(removed.begin(), removed.end(), note.remote) == removed.end()) removed.push_back(note.remote);
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}

}  // namespace

std::expected<std::vector<std::string>, InstallPortError> install_destination_git(
    const fs::path& destination, const std::vector<DestinationRepository>& repositories) {
    if (auto initialised = git::ensure_libgit2_initialized(); !initialised) {
        return std::unexpected(port_error::Configuration{initialised.error().message});
    }
    std::vector<std::string> report;
    for (const DestinationRepository& repository : repositories) {
        // Joining an empty path would leave a trailing separator, "/w/" for "/w", so the root
        // repository takes the destination as it stands.
        const fs::path directory = repository.path.empty() ? destination : destination / repository.path;
        auto removed = strip_one(directory);
        if (!removed) return std::unexpected(std::move(removed).error());
        for (const std::string& remote : *removed) report.push_back(fmt::format("{}: {}", repository.label, remote));
    }
    return report;
}

qov_workspace_install::PortResult<void> ensure_managed_exclude(const filesystem::FileSystem& fs,
                                                               const git::GitRepository& git, const fs::path& root,
                                                               const artifact::ManifestArtifact& manifest) {
    struct stat metadata {};
    // The link itself is examined, so .git may be a directory, a file or a symbolic link here;
    // only its absence or a failed lookup ends the operation.
    if (::lstat((root / ".git").c_str(), &metadata) != 0) {
        return std::unexpected(port_error::Configuration{
            fmt::format("{}: no root repository to hold the managed exclude block", root.native())});
    }
    const auto lock = workspace_ops::preamble_records::read_lock_or_empty_in(fs, root, manifest.workspace.id);
    if (!lock) {
        return std::unexpected(
            port_error::Configuration{fmt::format("{}: lock: {}", root.native(), lock.error().message)});
    }
    if (auto written = workspace_ops::sync_workspace_boundary::ensure_workspace_exclude_in(fs, git, root, manifest,
                                                                                          *lock);
        !written) {
        return std::unexpected(port_error::Configuration{
            fmt::format("{}: managed exclude block: {}", root.native(), written.error().message)});
    }
    return {};
}

}  // namespace qov_core::local_clone::adapters::git_config
