/*
 * Carries a verbatim workspace clone from the frozen source to the published destination.
 * capture_source records the source's repositories, snapshot, manifest and marker once, and
 * CoreInstallPorts holds that capture as the reference for its later steps. Observing a non-empty
 * destination checks each copied repository against it, rechecking captures the source anew and
 * compares, and publishing writes the captured manifest bytes. Allocation remembers whether it
 * created the directory, because publishing then widens that directory's mode. Plans for other
 * clone modes are answered with NotImplemented.
 */
#include "local_clone/adapters/install.hpp"

#include <cerrno>
#include <limits>
#include <span>

#include <sys/stat.h>

#include <fmt/format.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"
#include "artifact/lock.hpp"
#include "call_seam.hpp"
#include "family_store.hpp"
#include "history_check.hpp"
#include "local_clone/adapters/exclusions.hpp"
#include "local_clone/adapters/generated_marker.hpp"
#include "repo_contract_diagnostic.hpp"
#include "repo_inspect_support.hpp"

namespace qov_core::local_clone::adapters::install {

namespace fs = std::filesystem;
namespace port_error = qov_workspace_install::port_error;
using qov_repo_contract::diagnostic;
using qov_repo_inspect::support::os_error_text;
using qov_workspace_install::ConfigurationPlan;
using qov_workspace_install::ConfigurationReport;
using qov_workspace_install::DestinationObservation;
using qov_workspace_install::GitInstallReport;
using qov_workspace_install::PortResult;
using qov_workspace_install::SourceSnapshot;

namespace {

// capture_source gives this answer when the marker is not committed unchanged and the integrity
// check does not report a match either.
constexpr std::string_view not_verified =
    "source integrity marker is not verified and cannot be regenerated without overwriting source work; reconcile "
    "the source configuration before cloning";

// Paths relative to the workspace root that observe_destination reports when they exist in the
// destination; residual() adds the worktree directories, which depend on the repositories found.
constexpr std::string_view fixed_residual[] = {".qov/local-family.lock", ".qov/catalog-final",
                                               ".qov/checked-artifacts", ".qov/stash/bundles"};

// A dangling symbolic link counts as present. Any lookup error, a denied permission included,
// counts as absent.
bool exists_no_follow(const fs::path& path) {
    struct stat metadata {};
    return ::lstat(path.c_str(), &metadata) == 0;
}

// Here a dangling link counts as absent, because the target has to exist.
bool exists_following(const fs::path& path) {
    struct stat metadata {};
    return ::stat(path.c_str(), &metadata) == 0;
}

qov_workspace_install::InstallPortError at_path(const fs::path& path, std::string detail) {
    return port_error::AtPath{path, std::move(detail)};
}

// Whether the directory has any entry but "." and "..", or the error number of the listing.
std::expected<bool, int> has_entries(const fs::path& directory) {
    const auto names = inventory::directory_entries(directory);
    if (!names) return std::unexpected(names.error());
    return !names->empty();
}

std::string head_text(const std::optional<qov_repo_contract::ObjectId>& id) { return id ? id->to_hex() : "unborn"; }

// A head state that is neither a branch nor detached has no commit. Two such heads compare equal
// in verify, so a copy without a commit agrees with a source without one.
std::optional<qov_repo_contract::ObjectId> head_commit(const qov_repo_contract::HeadState& head) {
    if (const auto* branch = std::get_if<qov_repo_contract::head::Branch>(&head)) return branch->commit;
    if (const auto* detached = std::get_if<qov_repo_contract::head::Detached>(&head)) return detached->commit;
    return std::nullopt;
}

// When the root object itself is gone, the text names where the root comes from and its id; for an
// object further down it gives the object's id and the root it was reached from, as in "<object>
// (below <root>)".
std::string missing_text(const qov_history_check::MissingObject& missing) {
    if (missing.object == missing.root.object) {
        return fmt::format("{} at {}", diagnostic(missing.root.source), missing.root.object.to_hex());
    }
    return fmt::format("{} (below {})", missing.object.to_hex(), missing.root.object.to_hex());
}

bool is_verbatim(const ConfigurationPlan& plan) { return plan.mode == qov_family_model::CloneMode::Verbatim; }

}  // namespace

PortResult<SourceCapture> capture_source(const filesystem::FileSystem& file_system, const fs::path& source_root,
                                         const MergeProbe& merge_probe) {
    SourceCapture capture;
    // The repositories are found with the general exclusions first, since the worktree directories
    // to exclude follow from the git directories found. The exclusions kept in the capture are
    // then built again with those directories added.
    auto included = inventory::included_repositories(file_system, source_root, exclusions::verbatim_exclusions());
    if (!included) {
        return std::unexpected(
            port_error::Layout{qov_repo_contract::layout_error::ReadFailed{source_root, included.error()}});
    }
    capture.included = std::move(*included);
    std::vector<fs::path> worktrees;
    for (const auto& repository : capture.included) {
        worktrees.push_back(exclusions::worktrees_of(repository.relative_git_dir()));
    }
    capture.exclusions = exclusions::verbatim_exclusions(worktrees);

    // The probe's answer goes into the snapshot, so it has to come first; a merge store that
    // cannot be probed ends the capture.
    const auto open_merge = merge_probe(source_root);
    if (!open_merge) {
        return std::unexpected(
            port_error::Configuration{fmt::format("source merge store: {}", open_merge.error().message)});
    }
    const auto inspector = qov_repo_inspect::LocalRepoInspector::for_process();
    auto snapshot = inventory::snapshot(inspector, source_root, capture.included, *open_merge);
    if (!snapshot) return std::unexpected(std::move(snapshot).error());
    capture.snapshot = std::move(*snapshot);

    auto manifest = artifact::read_manifest_in(file_system, source_root);
    if (!manifest) {
        return std::unexpected(port_error::Configuration{fmt::format("source manifest: {}", manifest.error().message)});
    }
    capture.manifest = std::move(*manifest);

    // The manifest is kept in two forms: decoded for the managed exclude block, and as raw bytes
    // for publishing and for the recheck. The outer result carries a read error and the inner one
    // absence, so a file that has gone since the decoding above is reported as ENOENT.
    const auto manifest_bytes = inventory::read_file_bytes(source_root / artifact::manifest_file);
    if (!manifest_bytes || !*manifest_bytes) {
        return std::unexpected(port_error::Configuration{fmt::format(
            "source configuration bytes: {}", os_error_text(manifest_bytes ? ENOENT : manifest_bytes.error()))});
    }
    capture.manifest_bytes = **manifest_bytes;
    // Unlike the manifest, the marker may be absent: only a read error fails, and absence is
    // recorded as such for the recheck.
    const auto marker_bytes = inventory::read_file_bytes(source_root / artifact::conf_integrity_file);
    if (!marker_bytes) {
        return std::unexpected(port_error::Configuration{
            fmt::format("source configuration bytes: {}", os_error_text(marker_bytes.error()))});
    }
    capture.marker_bytes = *marker_bytes;

    capture.marker_committed = generated_marker::source_marker_is_committed(source_root);
    // An uncommitted marker passes only if it matches the configuration it stands for. Otherwise
    // the capture is refused, so later steps may rely on the marker being either committed or
    // matching.
    if (!capture.marker_committed) {
        const auto verdict =
            artifact::inspect_conf_integrity_in(file_system, source_root);
        if (!std::holds_alternative<artifact::ConfIntegrityVerdict::Matches>(verdict.value)) {
            return std::unexpected(port_error::Configuration{std::string(not_verified)});
        }
    }
    return capture;
}

// Keeps the capture's order, which becomes the order of the lines in the Git install report.
std::vector<git_config::DestinationRepository> destination_repositories(
    const std::vector<inventory::IncludedRepository>& included) {
    std::vector<git_config::DestinationRepository> out;
    for (const auto& repository : included) out.push_back({repository.label(), repository.relative_path});
    return out;
}

// The fixed paths plus one worktree directory per repository: with three repositories, 4 + 3 = 7
// candidates. They are candidates only; the caller tests which of them exist.
std::vector<fs::path> residual(const std::vector<inventory::IncludedRepository>& included) {
    std::vector<fs::path> out;
    for (const std::string_view path : fixed_residual) out.emplace_back(path);
    for (const auto& repository : included) out.push_back(exclusions::worktrees_of(repository.relative_git_dir()));
    return out;
}

// Relative to the workspace root: a git directory "libs/a/.git" gives "libs/a/.git/objects".
std::vector<fs::path> object_stores(const std::vector<inventory::IncludedRepository>& included) {
    std::vector<fs::path> out;
    for (const auto& repository : included) out.push_back(repository.relative_git_dir() / "objects");
    return out;
}

// The source root must already be in canonical form, since snapshot_source compares it with the
// output of fs::canonical.
CoreInstallPorts::CoreInstallPorts(operation::OperationServices services, fs::path family_root, std::string family_id,
                                   std::string allocation_id, fs::path source_root, SourceCapture capture,
                                   MergeProbe merge_probe)
    : inspector_(qov_repo_inspect::LocalRepoInspector::for_process()),
      services_(std::move(services)),
      family_root_(std::move(family_root)),
      family_id_(std::move(family_id)),
      allocation_id_(std::move(allocation_id)),
      source_root_(std::move(source_root)),
      capture_(std::move(capture)),
      merge_probe_(std::move(merge_probe)) {}

// Reads no repository: it returns the snapshot taken at capture, so everything after it is
// measured against one frozen state. Resolving the path first lets a symbolic link to the captured
// root pass, while a path that does not exist or leads elsewhere is refused.
PortResult<SourceSnapshot> CoreInstallPorts::snapshot_source(const fs::path& source) {
    std::error_code error;
    const fs::path canonical = fs::canonical(source, error);
    if (error || canonical != source_root_) {
        return std::unexpected(
            at_path(source, fmt::format("the source is not the captured workspace {}", source_root_.native())));
    }
    return capture_.snapshot;
}

// Findings about the copy go into the observation's problems and the call still succeeds; an error
// is returned only when the destination itself, its listing or its family record cannot be read.
PortResult<DestinationObservation> CoreInstallPorts::observe_destination(const fs::path& destination) {
    DestinationObservation observation;
    struct stat metadata {};
    if (::lstat(destination.c_str(), &metadata) != 0) {
        // A missing destination is a normal answer, returned as the untouched observation.
        if (errno == ENOENT) return observation;
        return std::unexpected(at_path(destination, os_error_text(errno)));
    }
    observation.exists = true;
    // A file or a symbolic link, even one to an empty directory, counts as occupied and is not
    // looked into further.
    if (!S_ISDIR(metadata.st_mode)) {
        observation.non_empty = true;
        observation.symbolic_link = S_ISLNK(metadata.st_mode);
        return observation;
    }
    const auto any = has_entries(destination);
    if (!any) return std::unexpected(at_path(destination, os_error_text(any.error())));
    observation.non_empty = *any;
    // The manifest must be reachable, through a link if need be, while for .qov the bare entry is
    // enough, so a dangling .qov link still marks a workspace.
    observation.is_workspace =
        exists_following(destination / artifact::manifest_file) || exists_no_follow(destination / ".qov");

    const auto family =
        qov_family_store::YamlFamilyStore::observe_workspace(destination, family_id_, family_root_, allocation_id_);
    using Kind = qov_family_store_contract::FamilyObservation::Kind;
    if (family.kind == Kind::Malformed) return std::unexpected(at_path(destination, family.detail));
    if (family.kind == Kind::Present) {
        observation.holds_index = family.holds_index;
        observation.pointer = family.pointer;
    }
    observation.holds_merge_store = exists_no_follow(destination / ".qov/merge");

    // An empty directory has no copy to verify, and checking it would report each repository as
    // missing.
    if (observation.non_empty) {
        for (const fs::path& candidate : residual(capture_.included)) {
            if (exists_no_follow(destination / candidate)) observation.residual.push_back(candidate);
        }
        // Cleared first so that observing twice does not list the same repository's verification
        // twice.
        verifications_.clear();
        for (const auto& repository : capture_.included) verify(destination, repository, observation.problems);
    }
    return observation;
}

// Checks one copied repository in stages, each needing the one before: it exists, its layout
// reads, its roots are fully known, its store can be counted, its objects are connected. A failed
// stage adds a problem and ends the check. A differing HEAD is the exception: it is noted and the
// check goes on, so a repository can have both a problem and a verification entry.
void CoreInstallPorts::verify(const fs::path& destination, const inventory::IncludedRepository& repository,
                              std::vector<std::string>& problems) {
    const std::string key = repository.key.text();
    const fs::path directory = repository.relative_path.empty() ? destination : destination / repository.relative_path;
    // A bare repository is its own git directory; the others hold it under .git.
    const fs::path git_dir = repository.bare ? directory : directory / ".git";
    if (!exists_no_follow(git_dir)) {
        problems.push_back(fmt::format("{}: no repository at {}", key, directory.native()));
        return;
    }
    const auto info = inspector_.inspect_layout(directory);
    if (!info) {
        problems.push_back(fmt::format("{}: {}", key, qov_repo_contract::display(info.error())));
        return;
    }
    // Captured and copied repositories are paired by key. If the snapshot has no entry with this
    // key, HEAD is not compared.
    for (const auto& captured : capture_.snapshot.repositories) {
        if (captured.key != repository.key) continue;
        const auto copied = head_commit(info->head);
        if (copied != captured.head) {
            problems.push_back(fmt::format("{}: HEAD {} is not the frozen source HEAD {}", key, head_text(copied),
                                           head_text(captured.head)));
        }
        break;
    }
    const auto inventory = inspector_.inventory_history(*info);
    if (!inventory.is_known()) {
        problems.push_back(
            fmt::format("{}: the protected-root inventory is unknown: {}", key, diagnostic(inventory.reasons())));
        return;
    }
    // A partly known inventory is refused too: a root that is not listed would not be walked, and
    // the connectivity check could succeed without it.
    if (!inventory.value().unknown.empty()) {
        problems.push_back(fmt::format("{}: the protected-root inventory is incomplete: {}", key,
                                       diagnostic(inventory.value().unknown)));
        return;
    }
    const auto census = object_census::census_of(info->common_dir);
    if (!census) {
        problems.push_back(fmt::format("{}: the destination object store could not be counted: {}", key, census.error()));
        return;
    }
    // The ceiling for the walk is derived from this store's own root count and census, so it
    // differs between repositories. The object count serves only the messages below.
    const std::uint64_t roots = inventory.value().roots.size();
    const auto limits = object_census::connectivity_limits(roots, *census);
    const std::uint64_t objects = object_census::objects_in_store(*census);
    const auto reader = qov_repo_inspect::LocalObjectReader::open(*info);
    // The steady clock keeps the measured duration independent of changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    const auto outcome =
        qov_history_check::check_connectivity(inventory.value(), reader, limits, qov_history_check::NeverCancelled{});
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    namespace outcome_of = qov_history_check::connectivity_outcome;
    // Running into the ceiling is a problem and not a pass: nothing was shown to be missing, but
    // nothing was shown to be complete.
    if (const auto* unknown = std::get_if<outcome_of::Unknown>(&outcome)) {
        problems.push_back(fmt::format(
            "{}: object connectivity could not be established within the verification ceiling ({} objects in the "
            "store, {} roots, {} bytes of bookkeeping allowed): {}",
            key, objects, roots, limits.max_bytes, diagnostic(unknown->reasons)));
    } else if (const auto* missing = std::get_if<outcome_of::MissingObjects>(&outcome)) {
        std::string list;
        for (const auto& object : missing->missing) {
            if (!list.empty()) list += ", ";
            list += missing_text(object);
        }
        problems.push_back(fmt::format("{}: objects missing from the destination store ({} objects in the store, {} "
                                       "roots): {}",
                                       key, objects, roots, list));
    } else {
        // std::get throws if the outcome holds anything but Connected, so an alternative added to
        // the variant needs its own branch above.
        const auto& connected = std::get<outcome_of::Connected>(outcome);
        verifications_.push_back({repository.key, elapsed, connected.roots_checked, connected.objects_read, *census});
    }
}

// Either creates the directory or accepts an existing empty one. Only the first case is remembered
// in created_destination_, so publish_manifest leaves the mode of a directory that was already
// there alone.
PortResult<void> CoreInstallPorts::allocate_destination(const fs::path& destination) {
    // Private until the install publishes it: a stopped install never leaves a wider directory.
    const int made = qov_call_seam::through({"mkdir", destination.native(), {}},
                                            [&] { return ::mkdir(destination.c_str(), 0700); });
    if (made == 0) {
        created_destination_ = destination;
        return {};
    }
    // Copied at once, because the lookup and the listing below may overwrite errno.
    const int error_number = errno;
    if (error_number == EEXIST) {
        struct stat metadata {};
        // lstat refuses a symbolic link even when it leads to an empty directory. A directory that
        // cannot be listed is refused as well, with the same message as an occupied one.
        if (::lstat(destination.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode)) {
            const auto any = has_entries(destination);
            if (any && !*any) return {};
        }
        return std::unexpected(at_path(destination, "the destination exists and is not an empty directory"));
    }
    return std::unexpected(at_path(destination, os_error_text(error_number)));
}

PortResult<void> CoreInstallPorts::construct_repositories(const qov_workspace_install::ConstructionRequest&) {
    return std::unexpected(
        port_error::NotImplemented{"construct_repositories (clean and bare clones are LCM3.1 and LCM2.3)"});
}

// Runs on the copied repositories: addresses are removed first, then the exclude block is written
// from the captured manifest and the destination's lock. If the second step fails, the addresses
// already removed stay removed.
PortResult<GitInstallReport> CoreInstallPorts::install_destination_git(const fs::path& destination) {
    auto removed = git_config::install_destination_git(destination, destination_repositories(capture_.included));
    if (!removed) return std::unexpected(std::move(removed).error());
    if (auto exclude = git_config::ensure_managed_exclude(*services_.fs, *services_.git, destination, capture_.manifest); !exclude) {
        return std::unexpected(std::move(exclude).error());
    }
    return GitInstallReport{std::move(*removed)};
}

// Repeats the whole capture, so whatever makes capture_source refuse a source also fails here. The
// configuration is compared with the capture held by this object, the repositories with the
// snapshot passed in.
PortResult<void> CoreInstallPorts::recheck_source(const SourceSnapshot& snapshot) {
    auto now = capture_source(*services_.fs, source_root_, merge_probe_);
    if (!now) return std::unexpected(std::move(now).error());
    // Raw bytes are compared, so an edit that decodes to the same manifest still counts as a
    // change, and so does a marker that appears, vanishes or changes its committed state.
    if (now->manifest_bytes != capture_.manifest_bytes || now->marker_bytes != capture_.marker_bytes ||
        now->marker_committed != capture_.marker_committed) {
        return std::unexpected(
            port_error::Configuration{"source configuration changed during clone; retry from a stable source"});
    }
    return inventory::recheck(snapshot, now->snapshot);
}

PortResult<ConfigurationReport> CoreInstallPorts::recapture_configuration(const ConfigurationPlan& plan) {
    if (!is_verbatim(plan)) {
        return std::unexpected(port_error::NotImplemented{"recapture_configuration for clean and bare clones"});
    }
    // A destination without a lock passes. A lock that is there has to decode, but nothing from it
    // enters the report, which is returned empty.
    if (exists_following(plan.destination / artifact::lock_file)) {
        if (const auto lock = artifact::read_lock_in(*services_.fs, plan.destination); !lock) {
            return std::unexpected(
                port_error::Configuration{fmt::format("the copied lock does not decode: {}", lock.error().message)});
        }
    }
    return ConfigurationReport{};
}

// The order matters: manifest first, then the marker that depends on it, then the directory's
// mode, and last the integrity check whose result is returned. A marker that does not match gives
// false, not an error.
PortResult<bool> CoreInstallPorts::publish_manifest(const ConfigurationPlan& plan) {
    if (!is_verbatim(plan)) {
        return std::unexpected(port_error::NotImplemented{"publish_manifest for clean and bare clones"});
    }
    const filesystem::FileSystem& fs = *services_.fs;
    const auto& bytes = capture_.manifest_bytes;
    // The captured bytes are written instead of an encoding of the decoded manifest, so the
    // published file equals the source byte for byte, layout and comments included.
    if (auto written = artifact::write_atomic_bytes_in(
            fs, plan.destination / artifact::manifest_file,
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        !written) {
        return std::unexpected(port_error::Configuration{fmt::format("destination manifest: {}", written.error().message)});
    }
    // A marker that is not committed is not regenerated; capture_source let it through because it
    // matched the source's configuration.
    if (capture_.marker_committed) {
        if (auto refreshed = artifact::refresh_conf_integrity_marker_in(fs, plan.destination); !refreshed) {
            return std::unexpected(port_error::Configuration{refreshed.error().message});
        }
    }
    // The directory this install created takes the source root's mode now that it is whole.
    if (created_destination_ && *created_destination_ == plan.destination) {
        struct stat source {};
        if (::stat(source_root_.c_str(), &source) != 0) {
            return std::unexpected(at_path(source_root_, os_error_text(errno)));
        }
        // The mask keeps the permission, set-id and sticky bits and drops the file type: 040755
        // becomes 0755. chmod is not subject to the umask, so the destination gets exactly these
        // bits.
        const mode_t mode = source.st_mode & 07777;
        if (qov_call_seam::through({"chmod", plan.destination.native(), {}},
                                   [&] { return ::chmod(plan.destination.c_str(), mode); }) != 0) {
            return std::unexpected(at_path(plan.destination, os_error_text(errno)));
        }
    }
    return std::holds_alternative<artifact::ConfIntegrityVerdict::Matches>(
        artifact::inspect_conf_integrity_in(fs, plan.destination).value);
}

}  // namespace qov_core::local_clone::adapters::install
