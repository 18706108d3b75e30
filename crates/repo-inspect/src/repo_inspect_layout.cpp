/*
 * Decides whether a repository stays inside the inspected directory and returns its RepositoryInfo
 * or an error. inspect_layout drives the work: it takes the environment's hazards, looks at .git,
 * opens the repository with libgit2 and makes its directories canonical, then appends the hazards
 * of alternates, metadata links, partial clones and the configuration. Hazards pile up in one list
 * and come back together as Unsupported, whereas a ReadFailed ends the inspection at once. The
 * object format and HEAD are read only when the list is empty.
 */
#include "repo_inspect_layout.hpp"

#include <cerrno>

#include <sys/stat.h>

#include <fmt/format.h>

#include "repo_inspect.hpp"
#include "repo_inspect_config_scan.hpp"
#include "repo_inspect_oid.hpp"
#include "repo_inspect_support.hpp"

namespace qov_repo_inspect::layout {

namespace fs = std::filesystem;
namespace hazard = qov_repo_contract::hazard;
namespace layout_error = qov_repo_contract::layout_error;
using qov_repo_contract::HeadState;
using qov_repo_contract::RepositoryInfo;

namespace {

// Existence without following a final symbolic link; every error counts as absence.
bool exists_no_follow(const fs::path& path) {
    struct stat metadata {};
    return ::lstat(path.c_str(), &metadata) == 0;
}

// A symbolic link does not count, even when it points to a regular file.
bool is_regular_no_follow(const fs::path& path) {
    struct stat metadata {};
    return ::lstat(path.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode);
}

fs::path joined(const fs::path& base, std::string_view relative) {
    // An empty entry stands for the base itself; base / "" would add a trailing separator to the
    // path.
    return relative.empty() ? base : base / fs::path(std::string(relative));
}

void append(std::vector<LayoutHazard>& out, std::vector<LayoutHazard> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

LayoutError read_failed(const fs::path& inspected, std::string detail) {
    return layout_error::ReadFailed{inspected, std::move(detail)};
}

}  // namespace

// Canonical form needs an existing path and resolves every link in it, so the containment checks
// compare real locations. The error names the inspected path, while its detail names the one that
// failed.
std::expected<fs::path, LayoutError> real_or_read_failed(const fs::path& inspected, const fs::path& second) {
    std::error_code error;
    fs::path canonical = fs::canonical(second, error);
    if (error) {
        return std::unexpected(
            read_failed(inspected, fmt::format("{}: {}", second.native(), support::os_error_text(error.value()))));
    }
    return canonical;
}

std::vector<fs::path> dedup_bases(const fs::path& git_dir, const fs::path& common_dir) {
    // Directories that contain each other are the same. In an ordinary repository both are .git,
    // so each check runs once; a linked worktree has its own Git directory and both are checked.
    if (paths::contains(git_dir, common_dir) && paths::contains(common_dir, git_dir)) return {git_dir};
    return {git_dir, common_dir};
}

// Looks for each alternates file under each base. Links are not followed, so a dangling link
// counts as well.
std::vector<LayoutHazard> alternates_hazards(const fs::path& git_dir, const fs::path& common_dir) {
    std::vector<LayoutHazard> out;
    for (const fs::path& base : dedup_bases(git_dir, common_dir)) {
        for (const std::string_view file : alternates_files) {
            const fs::path path = joined(base, file);
            // Its content is not read: an empty file still tells Git to look elsewhere tomorrow.
            if (exists_no_follow(path)) out.push_back(hazard::Alternates{path});
        }
    }
    return out;
}

std::vector<LayoutHazard> metadata_link_hazards(const fs::path& root, const fs::path& git_dir,
                                                const fs::path& common_dir) {
    std::vector<LayoutHazard> out;
    for (const fs::path& base : dedup_bases(git_dir, common_dir)) {
        for (const std::string_view entry : metadata_paths) {
            const fs::path path = joined(base, entry);
            // A missing entry is no hazard, since not every repository has all of them. The test
            // comes first and does not follow links, so a dangling link gets past it and is
            // reported below as unresolvable instead of passing for absent.
            if (!exists_no_follow(path)) continue;
            std::error_code error;
            const fs::path canonical = fs::canonical(path, error);
            if (error) {
                out.push_back(hazard::UnresolvableConfig{
                    "metadata", fmt::format("{}: {}", path.native(), support::os_error_text(error.value()))});
                continue;
            }
            // With root "/r", a "/r/.git/logs" that links to "/mnt/logs" is a hazard, while a link
            // to "/r/other" is not.
            if (!paths::contains(root, canonical)) out.push_back(hazard::EscapingMetadataLink{path, canonical});
        }
    }
    return out;
}

std::vector<LayoutHazard> partial_clone_hazards(const fs::path& common_dir) {
    std::vector<LayoutHazard> out;
    const fs::path config_path = common_dir / "config";
    git_config* raw = nullptr;
    // Failures to open or read the configuration give no hazard here: the configuration scan
    // reports an unreadable file.
    if (git_config_open_ondisk(&raw, config_path.c_str()) == 0) {
        const support::Config config(raw);
        git_config_iterator* raw_iterator = nullptr;
        if (git_config_iterator_new(&raw_iterator, config.get()) == 0) {
            const support::ConfigIterator iterator(raw_iterator);
            git_config_entry* entry = nullptr;
            while (git_config_next(&entry, iterator.get()) == 0) {
                const std::string name =
                    support::ascii_lower(support::utf8_lossy(entry->name != nullptr ? entry->name : ""));
                // Only the name decides; the value is not read. After lower-casing,
                // "remote.Origin.promisor" becomes "remote.origin.promisor" and matches both the
                // prefix and the suffix.
                if (name.starts_with("extensions.partialclone") ||
                    (name.starts_with("remote.") && name.ends_with(".promisor"))) {
                    out.push_back(
                        hazard::PartialClone{fmt::format("{} is configured; promised objects are not local", name)});
                }
            }
        }
    }
    // Drops whatever the steps above left behind, so that a later libgit2_message does not report
    // it.
    git_error_clear();

    std::error_code error;
    fs::directory_iterator listing(common_dir / "objects" / "pack", error);
    // Without a readable pack directory, the hazards found in the configuration are still
    // returned.
    if (error) return out;
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        if (error) break;
        const std::string name = listing->path().filename().native();
        // Git marks a promisor pack with a .promisor file beside it, so the name is enough and no
        // pack is opened.
        if (name.size() >= 9 && name.ends_with(".promisor")) {
            out.push_back(hazard::PartialClone{fmt::format("{} is a promisor pack", listing->path().native())});
        }
    }
    return out;
}

std::expected<HeadState, LayoutError> head_state(git_repository* repository, const fs::path& inspected) {
    git_reference* raw = nullptr;
    // HEAD is looked up without being resolved, so a symbolic HEAD still shows which reference it
    // names.
    if (git_reference_lookup(&raw, repository, "HEAD") != 0) {
        return std::unexpected(read_failed(inspected, support::libgit2_message()));
    }
    const support::Reference head(raw);
    const auto format = oid::format_of(repository);
    if (!format) return std::unexpected(read_failed(inspected, format.error()));

    if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
        const char* target = git_reference_symbolic_target(head.get());
        if (target == nullptr || !support::is_utf8(target)) {
            return std::unexpected(read_failed(inspected, support::libgit2_message()));
        }
        git_oid id{};
        const int rc = git_reference_name_to_id(&id, repository, target);
        // The named branch does not exist yet, as in a new repository before its first commit.
        // This is a valid state, and it keeps the reference name.
        if (rc == GIT_ENOTFOUND) return qov_repo_contract::head::Unborn{target};
        if (rc != 0) return std::unexpected(read_failed(inspected, support::libgit2_message()));
        auto converted = oid::to_contract_oid(*format, id);
        if (!converted) return std::unexpected(read_failed(inspected, converted.error()));
        return qov_repo_contract::head::Branch{target, *converted};
    }
    // A direct HEAD holds an object id instead of a reference name, which is the detached state.
    const git_oid* id = git_reference_target(head.get());
    if (id == nullptr) return std::unexpected(read_failed(inspected, "HEAD is neither symbolic nor direct"));
    auto converted = oid::to_contract_oid(*format, *id);
    if (!converted) return std::unexpected(read_failed(inspected, converted.error()));
    return qov_repo_contract::head::Detached{*converted};
}

// Inside gives no hazard and Outside repeats the configured text. Escapes adds the link that
// leaves the root: the text "hooks" with a link "/r/hooks" to "/x" gives "hooks (/r/hooks -> /x)".
std::optional<LayoutHazard> hazard_for(std::string_view label, std::string_view text,
                                       const paths::Resolution& resolution) {
    if (std::holds_alternative<paths::resolution::Inside>(resolution)) return std::nullopt;
    if (std::holds_alternative<paths::resolution::Outside>(resolution)) {
        return hazard::EscapingConfig{std::string(label), std::string(text)};
    }
    if (const auto* escapes = std::get_if<paths::resolution::Escapes>(&resolution)) {
        return hazard::EscapingConfig{
            std::string(label),
            fmt::format("{} ({} -> {})", text, escapes->link.native(), escapes->target.native())};
    }
    // Unresolvable is the one alternative expected here; std::get throws on another, so a new kind
    // of resolution needs its own branch above.
    return hazard::UnresolvableConfig{std::string(label), std::get<paths::resolution::Unresolvable>(resolution).detail};
}

std::expected<RepositoryInfo, LayoutError> inspect_layout(const LocalRepoInspector& inspector, const fs::path& path) {
    std::vector<LayoutHazard> hazards = inspector.environment().overrides();

    const fs::path dot_git = path / ".git";
    // Checked before the open, so that a .git file leading nowhere is still reported as a hazard.
    if (is_regular_no_follow(dot_git)) hazards.push_back(hazard::GitFile{dot_git});

    git_repository* raw = nullptr;
    // Without NO_SEARCH, libgit2 would climb to the parent directories and could open a repository
    // that merely encloses path.
    const int opened = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    if (opened == GIT_ENOTFOUND) {
        git_error_clear();
        // Hazards win over NotRepository: a plain directory inspected while GIT_DIR is set is
        // Unsupported, not NotRepository.
        if (!hazards.empty()) return std::unexpected(layout_error::Unsupported{path, std::move(hazards)});
        return std::unexpected(layout_error::NotRepository{path});
    }
    if (opened != 0) return std::unexpected(read_failed(path, support::libgit2_message()));
    const support::Repository repository(raw);

    const auto git_dir = real_or_read_failed(path, git_repository_path(repository.get()));
    if (!git_dir) return std::unexpected(git_dir.error());
    const auto common_dir = real_or_read_failed(path, git_repository_commondir(repository.get()));
    if (!common_dir) return std::unexpected(common_dir.error());

    const char* workdir = git_repository_workdir(repository.get());
    const bool bare = git_repository_is_bare(repository.get()) == 1 || workdir == nullptr;
    std::optional<fs::path> worktree;
    if (workdir != nullptr) {
        std::error_code error;
        fs::path canonical = fs::canonical(workdir, error);
        // A working directory that cannot be made canonical leaves worktree empty instead of
        // failing; only the configuration scan uses it.
        if (!error) worktree = std::move(canonical);
    }

    const auto root = real_or_read_failed(path, path);
    if (!root) return std::unexpected(root.error());

    // Names the linked worktree's Git directory, so it can appear beside the hazard for the .git
    // file, which names that file.
    if (git_repository_is_worktree(repository.get()) == 1) hazards.push_back(hazard::GitFile{*git_dir});
    if (!paths::contains(*root, *common_dir)) hazards.push_back(hazard::ExternalCommonDir{*common_dir});
    append(hazards, alternates_hazards(*git_dir, *common_dir));
    append(hazards, metadata_link_hazards(*root, *git_dir, *common_dir));
    append(hazards, partial_clone_hazards(*common_dir));
    append(hazards, config_scan::hazards(*root, *git_dir, *common_dir, worktree));
    if (!hazards.empty()) return std::unexpected(layout_error::Unsupported{path, std::move(hazards)});

    // Read only after the verdict on hazards, so an unreadable HEAD cannot hide them behind a
    // ReadFailed.
    const auto format = oid::format_of(repository.get());
    if (!format) return std::unexpected(read_failed(path, format.error()));
    auto head = head_state(repository.get(), path);
    if (!head) return std::unexpected(head.error());
    return RepositoryInfo{*root, *git_dir, *common_dir, std::move(*head), bare, *format};
}

}  // namespace qov_repo_inspect::layout
