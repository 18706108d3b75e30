/*
 * Finds the Git repositories of a workspace tree with a stack-driven walk, then reads each one's
 * layout, HEAD, local branches and remotes into a snapshot beside a digest of the manifest and
 * lock. The walk's list is the input of the snapshot, and two snapshots taken at different times
 * are the input of the recheck. Directory entries, branch names, remote names and the repository
 * list are sorted on the way, so that an unchanged source compares equal whatever order the disk
 * or libgit2 lists things in. The low-level readers return bare error numbers, and their callers
 * add the path and the text.
 */
#include "local_clone/adapters/inventory.hpp"

#include <algorithm>
#include <map>
#include <span>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/conf_paths.hpp"
#include "artifact/manifest.hpp"
#include "repo_inspect_support.hpp"
#include "repo_inspect_work.hpp"

namespace qov_core::local_clone::adapters::inventory {

namespace fs = std::filesystem;
namespace port_error = qov_workspace_install::port_error;
using qov_repo_contract::LayoutHazard;
using qov_repo_contract::RepoKey;
using qov_repo_inspect::support::is_utf8;
using qov_repo_inspect::support::libgit2_message;
using qov_repo_inspect::support::os_error_text;
using qov_workspace_install::CapturedRepository;
using qov_workspace_install::PortResult;
using qov_workspace_install::SourceSnapshot;

namespace {

// Gives one spelling to equal paths: "./libs/a/" and "libs/a" both become {"libs", "a"}. A ".." is
// kept, so a path containing one matches no directory of the walk.
std::vector<std::string> parts_of(const fs::path& path) {
    std::vector<std::string> out;
    for (const fs::path& part : path) {
        if (!part.empty() && part != ".") out.push_back(part.native());
    }
    return out;
}

std::string failure(const fs::path& path, int error_number) {
    return fmt::format("{}: {}", path.native(), os_error_text(error_number));
}

// Judges the entry itself, so a link to a directory is not a directory here. A failed lstat also
// answers false.
bool is_kind_no_follow(const fs::path& path, mode_t kind) {
    struct stat metadata {};
    return ::lstat(path.c_str(), &metadata) == 0 && (metadata.st_mode & S_IFMT) == kind;
}

// All three entries are required: HEAD as neither a directory nor a link, and real directories for
// the other two. An entry that cannot be examined means "not bare" and is not reported as an
// error.
bool looks_bare(const fs::path& directory) {
    struct stat head {};
    if (::lstat((directory / "HEAD").c_str(), &head) != 0) return false;
    if (S_ISDIR(head.st_mode) || S_ISLNK(head.st_mode)) return false;
    return is_kind_no_follow(directory / "objects", S_IFDIR) && is_kind_no_follow(directory / "refs", S_IFDIR);
}

std::expected<std::vector<std::string>, std::string> sorted_entries(const fs::path& directory) {
    auto names = directory_entries(directory);
    if (!names) return std::unexpected(failure(directory, names.error()));
    std::sort(names->begin(), names->end());
    return std::move(*names);
}

// A HEAD that is neither on a branch nor detached yields no commit.
std::optional<qov_repo_contract::ObjectId> head_commit(const qov_repo_contract::HeadState& head) {
    if (const auto* branch = std::get_if<qov_repo_contract::head::Branch>(&head)) return branch->commit;
    if (const auto* detached = std::get_if<qov_repo_contract::head::Detached>(&head)) return detached->commit;
    return std::nullopt;
}

qov_workspace_install::InstallPortError read_failed(const fs::path& path, std::string detail) {
    return port_error::Layout{qov_repo_contract::layout_error::ReadFailed{path, std::move(detail)}};
}

std::expected<std::vector<std::string>, std::string> branch_names(git_repository* repository) {
    git_branch_iterator* raw = nullptr;
    if (git_branch_iterator_new(&raw, repository, GIT_BRANCH_LOCAL) != 0) return std::unexpected(libgit2_message());
    // Owns the iterator from here, so the error returns inside the loop release it too.
    std::unique_ptr<git_branch_iterator, decltype(&git_branch_iterator_free)> iterator(raw, git_branch_iterator_free);
    std::vector<std::string> names;
    while (true) {
        git_reference* reference = nullptr;
        git_branch_t type{};
        const int rc = git_branch_next(&reference, &type, iterator.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) return std::unexpected(libgit2_message());
        const qov_repo_inspect::support::Reference owned(reference);
        const char* name = nullptr;
        if (git_branch_name(&name, reference) != 0) return std::unexpected(libgit2_message());
        // The name points into the reference, so it is copied while the reference is still held.
        // Names that are not UTF-8 are left out of the list.
        if (name != nullptr && is_utf8(name)) names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::expected<std::vector<std::string>, std::string> remote_names(git_repository* repository) {
    git_strarray list{};
    if (git_remote_list(&list, repository) != 0) return std::unexpected(libgit2_message());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < list.count; ++i) {
        if (list.strings[i] != nullptr && is_utf8(list.strings[i])) names.emplace_back(list.strings[i]);
    }
    // The names were copied above, so the array that libgit2 allocated can be released.
    git_strarray_dispose(&list);
    std::sort(names.begin(), names.end());
    return names;
}

// A member matches the first current repository with its id; the root matches the root.
const CapturedRepository* find_by_key(const std::vector<CapturedRepository>& list, const RepoKey& key) {
    for (const CapturedRepository& repository : list) {
        if (repository.key == key) return &repository;
    }
    return nullptr;
}

}  // namespace

fs::path IncludedRepository::relative_git_dir() const { return bare ? relative_path : relative_path / ".git"; }

std::string IncludedRepository::label() const { return key.text(); }

std::expected<std::vector<IncludedRepository>, std::string> included_repositories(
    const filesystem::FileSystem& file_system, const fs::path& root,
    const std::vector<qov_copy_contract::Exclusion>& exclusions) {
    // Keyed by components, so that the manifest's spelling of a path does not matter. When two
    // members share a path, emplace keeps the first.
    std::map<std::vector<std::string>, std::string> members;
    // Without a readable manifest the map stays empty and the walk goes on: repositories below the
    // root then get nested keys. A missing manifest is refused later, when the snapshot reads the
    // file itself.
    if (const auto manifest =
            artifact::read_manifest_in(file_system, root)) {
        for (const auto& member : manifest->members) members.emplace(parts_of(member.path), member.id);
    }

    std::vector<IncludedRepository> found;
    std::vector<fs::path> stack{fs::path()};
    while (!stack.empty()) {
        const fs::path relative = std::move(stack.back());
        stack.pop_back();
        // Joining an empty path would add a separator ("/w" would become "/w/") and change the
        // path shown in errors.
        const fs::path directory = relative.empty() ? root : root / relative;
        auto names = sorted_entries(directory);
        if (!names) return std::unexpected(names.error());

        bool git_entry = false;
        std::vector<fs::path> subdirectories;
        for (const std::string& name : *names) {
            const fs::path child = relative / name;
            // Exclusions are tested before the entry is examined, so an excluded entry cannot fail
            // the walk, and an excluded ".git" does not mark its directory as a repository.
            if (std::any_of(exclusions.begin(), exclusions.end(),
                            [&](const qov_copy_contract::Exclusion& e) { return e.matches(child); })) {
                continue;
            }
            struct stat metadata {};
            // lstat reports a link as a link, so a link to a directory is never queued. An entry
            // that vanishes after the listing fails the whole walk.
            if (::lstat((root / child).c_str(), &metadata) != 0) return std::unexpected(failure(root / child, errno));
            // Any kind of entry with this name counts, including the plain file that a linked
            // worktree or submodule has. It is never queued, so the walk stays out of it.
            if (name == ".git") {
                git_entry = true;
            } else if (S_ISDIR(metadata.st_mode)) {
                subdirectories.push_back(child);
            }
        }
        const bool bare = !git_entry && looks_bare(directory);
        const auto member = members.find(parts_of(relative));
        // The root is kept out because a member path of "." also has no components and would
        // otherwise match it.
        const bool is_member = !relative.empty() && member != members.end();
        if (git_entry || bare) {
            // A member with id "a" at "libs/a" gets the key "a"; a repository at "vendor/x" that
            // the manifest does not list gets "nested:vendor/x".
            RepoKey key = relative.empty() ? RepoKey::root()
                          : is_member     ? RepoKey::member(member->second)
                                          : RepoKey::member(fmt::format("{}{}", nested_prefix, relative.generic_string()));
            found.push_back({relative, relative.empty() ? root : root / relative, std::move(key), bare});
        }
        // A member ends the descent even when it holds no repository. A nested repository with a
        // ".git" is still entered, so one at "vendor/x/sub" is found as well, and the root is
        // entered even when it is bare.
        if (!relative.empty() && (bare || is_member)) continue;
        // Pushed in reverse so that they are popped in name order. This settles which failure is
        // met first when several directories cannot be read.
        for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it) stack.push_back(*it);
    }
    // Comparing components puts "a/b" before "a-b", since "a" is less than "a-b"; comparing whole
    // strings would reverse them, because "-" sorts before "/".
    std::sort(found.begin(), found.end(), [](const IncludedRepository& a, const IncludedRepository& b) {
        if (a.relative_path.empty() != b.relative_path.empty()) return a.relative_path.empty();
        return parts_of(a.relative_path) < parts_of(b.relative_path);
    });
    return found;
}

PortResult<SourceSnapshot> snapshot(const qov_repo_contract::RepoInspector& inspector, const fs::path& root,
                                    const std::vector<IncludedRepository>& included,
                                    const std::optional<std::string>& open_merge) {
    SourceSnapshot out;
    std::vector<LayoutHazard> hazards;
    for (const IncludedRepository& repository : included) {
        auto info = inspector.inspect_layout(repository.path);
        if (!info) {
            // A repository with hazards is not captured, but the loop goes on to collect those of
            // the others. A different kind of failure in a later repository returns at once and
            // takes the place of the hazards gathered so far.
            if (auto* unsupported = std::get_if<qov_repo_contract::layout_error::Unsupported>(&info.error())) {
                hazards.insert(hazards.end(), unsupported->hazards.begin(), unsupported->hazards.end());
                continue;
            }
            return std::unexpected(port_error::Layout{std::move(info).error()});
        }
        auto opened = qov_repo_inspect::work::open(info->git_dir);
        if (!opened) return std::unexpected(read_failed(repository.path, opened.error()));
        auto branches = branch_names(opened->get());
        if (!branches) return std::unexpected(read_failed(repository.path, branches.error()));
        auto remotes = remote_names(opened->get());
        if (!remotes) return std::unexpected(read_failed(repository.path, remotes.error()));
        // Taken before the layout is moved into the list below; afterwards its HEAD would be read
        // from a moved-from object.
        std::optional<qov_repo_contract::ObjectId> head = head_commit(info->head);
        out.repositories.push_back(
            {std::move(*info), std::move(*branches), std::move(*remotes), repository.key, std::move(head)});
    }
    if (!hazards.empty()) {
        return std::unexpected(port_error::Layout{qov_repo_contract::layout_error::Unsupported{root, std::move(hazards)}});
    }

    const fs::path manifest_path = root / artifact::manifest_file;
    const auto manifest = read_file_bytes(manifest_path);
    // Two cases meet here: the read failed, or the file does not exist, which the reader reports
    // as success without bytes and which therefore needs ENOENT supplied. For the lock below, only
    // a failed read is an error.
    if (!manifest || !*manifest) {
        return std::unexpected(port_error::Configuration{
            fmt::format("{}: {}", manifest_path.native(), os_error_text(manifest ? ENOENT : manifest.error()))});
    }
    const fs::path lock_path = root / artifact::lock_file;
    const auto lock = read_file_bytes(lock_path);
    if (!lock) {
        return std::unexpected(
            port_error::Configuration{fmt::format("{}: {}", lock_path.native(), os_error_text(lock.error()))});
    }
    std::string digested = **manifest;
    // The separator keeps the boundary between the files in the digest: "ab" with "c" must not
    // digest like "a" with "bc". A missing lock digests like an empty one.
    digested.push_back('\0');
    if (*lock) digested += **lock;
    out.configuration_digest = fmt::format(
        "sha256:{}", artifact::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(digested.data()),
                                                    digested.size())));
    out.open_merge = open_merge;
    return out;
}

// The checks run from the workspace files to the single repositories, and only the first
// difference is reported.
PortResult<void> recheck(const SourceSnapshot& before, const SourceSnapshot& now) {
    if (before == now) return {};
    const auto drift = [](std::string detail) { return std::unexpected(port_error::SourceDrift{std::move(detail)}); };
    if (before.configuration_digest != now.configuration_digest) return drift("the source manifest or lock changed");
    if (before.open_merge != now.open_merge) return drift("the source's open qov merge state changed");
    // Lost and changed repositories are looked for before new ones, so a nested repository moved
    // from "x" to "y" is reported as "nested:x" gone and not as "nested:y" appeared.
    for (const CapturedRepository& earlier : before.repositories) {
        const CapturedRepository* current = find_by_key(now.repositories, earlier.key);
        if (current == nullptr) return drift(fmt::format("repository {} is gone", earlier.key.text()));
        if (!(*current == earlier)) return drift(fmt::format("repository {} changed", earlier.key.text()));
    }
    for (const CapturedRepository& current : now.repositories) {
        if (find_by_key(before.repositories, current.key) == nullptr) {
            return drift(fmt::format("repository {} appeared", current.key.text()));
        }
    }
    // Reached when the snapshots differ in something the checks above do not tell apart, such as
    // the order of the same repositories.
    return drift("the source changed");
}

std::expected<std::vector<std::string>, int> directory_entries(const fs::path& directory) {
    DIR* stream = ::opendir(directory.c_str());
    if (stream == nullptr) return std::unexpected(errno);
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            // Saved first, because closedir may overwrite errno.
            const int error_number = errno;
            ::closedir(stream);
            if (error_number != 0) return std::unexpected(error_number);
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

// An existing empty file gives an empty string, which callers can tell from the absent value of a
// missing file. Links are followed, so a dangling one counts as missing.
std::expected<std::optional<std::string>, int> read_file_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(errno);
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal arrived before any data was read; the same read is simply tried again.
            if (errno == EINTR) continue;
            const int error_number = errno;
            ::close(fd);
            return std::unexpected(error_number);
        }
        if (n == 0) break;
        // A read may return less than the buffer holds, so only the n bytes received are added,
        // and the loop ends at a read of zero bytes.
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace qov_core::local_clone::adapters::inventory
