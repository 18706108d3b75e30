/*
 * Gathers what a disposal needs to know about one member's workspace, judges whether its history
 * survives elsewhere, and then removes it. Observation walks the repositories included in the
 * target and records, for each one it can open, its layout, work and history; a repository it
 * cannot open becomes an unknown reason instead. The history check compares protected roots with
 * the paired repositories of the surviving workspaces, and the removal hands the tree to the
 * remover. Observation has to run first, because it sets the canonical target that the history
 * check tests witnesses against and the marker head that removal compares again.
 */
#include "local_clone/adapters/disposal.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "artifact/manifest.hpp"
#include "family_store.hpp"
#include "history_check.hpp"
#include "local_clone/adapters/generated_marker.hpp"
#include "local_clone/adapters/removal.hpp"
#include "repo_contract_diagnostic.hpp"
#include "repo_inspect.hpp"
#include "repo_inspect_support.hpp"

namespace qov_core::local_clone::adapters::disposal {

namespace {

namespace fs = std::filesystem;
namespace ld = qov_local_disposal;
namespace ev = qov_work_detector::evidence;
namespace layout_error = qov_repo_contract::layout_error;
namespace outcome = qov_history_check::history_outcome;
using qov_family_model::RowState;
using qov_family_store_contract::path_text;
using qov_repo_contract::Observation;
using qov_repo_contract::ProtectedRoot;
using qov_repo_contract::RepoKey;
using qov_repo_contract::UnknownKind;
using qov_repo_contract::UnknownReason;
using qov_repo_contract::WorkObservation;

constexpr std::string_view stash_bundles = ".qov/stash/bundles";

// Both ends are passed to the comparison, so paths of different lengths are unequal: `a` does not
// match `a/b`, though it is a prefix of it.
bool same_components(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A path's components as UTF-8, invalid bytes replaced, joined by "/".
std::string slash_text(const fs::path& path) {
    std::string out;
    for (const fs::path& component : path) {
        if (!out.empty()) out += '/';
        out += path_text(component);
    }
    return out;
}

// Layout errors outside the two named alternatives fall through to UnsupportedLayout, so an
// alternative added later lands there unless it gets a branch here.
UnknownKind layout_unknown_kind(const qov_repo_contract::LayoutError& error) {
    if (std::holds_alternative<layout_error::ReadFailed>(error)) return UnknownKind::Unreadable;
    if (std::holds_alternative<layout_error::Unimplemented>(error)) return UnknownKind::Unimplemented;
    return UnknownKind::UnsupportedLayout;
}

// The probe's answer has two layers: a failed probe is an error, and a successful one may still
// hold no merge. The failure must not be folded into Absent, or a merge that could not be read
// would look like none.
qov_work_detector::EvidenceState open_merge_of(const MergeProbe& probe, const fs::path& target) {
    const auto merge = probe(target);
    if (!merge) return ev::Uninterpretable{merge.error().message};
    if (!*merge) return ev::Absent{};
    return ev::Present{fmt::format("merge `{}` is open", **merge)};
}

// This build reads no stash coordination record, so any record makes the target undecidable.
qov_work_detector::EvidenceState stash_records_of(const fs::path& target, const qov_family_model::MemberName& member) {
    const fs::path directory = target / stash_bundles;
    const auto names = inventory::directory_entries(directory);
    if (!names) {
        // A directory that does not exist simply holds no records. Other errors, such as a
        // permission failure, leave open whether records exist, so they are reported as
        // uninterpretable.
        if (names.error() == ENOENT) return ev::Absent{};
        return ev::Uninterpretable{fmt::format("{}: {}", path_text(directory),
                                               qov_repo_inspect::support::os_error_text(names.error()))};
    }
    // Selection is by extension alone: `a.yaml` counts, while `a.yml` and `a.yaml.tmp` do not. The
    // records are not opened.
    const auto n = std::count_if(names->begin(), names->end(),
                                 [](const std::string& name) { return fs::path(name).extension() == ".yaml"; });
    if (n == 0) return ev::Absent{};
    return ev::Uninterpretable{fmt::format(
        "{} qov stash record(s) under {}: this build does not decode qov stash coordination records (design §5.1 "
        "needs their surviving copies and referenced objects verified), so the lane cannot be deleted while any "
        "exists; pop or drop the qov stash in the lane first, or `qov local dispose {} --keep` detaches the lane and "
        "retains every file",
        n, path_text(directory), member.text())};
}

std::string pending_text(const std::vector<ProtectedRoot>& pending) {
    std::string out;
    for (const ProtectedRoot& root : pending) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} {}", qov_repo_contract::diagnostic(root.source), root.object.to_hex());
    }
    return out;
}

}  // namespace

CoreDisposalPorts::CoreDisposalPorts(const filesystem::FileSystem& fs, fs::path root, qov_family_model::FamilyView view,
                                     qov_family_model::MemberName member, std::optional<std::string> marker_head,
                                     MergeProbe open_merge_probe)
    : fs_(fs),
      root_(std::move(root)),
      view_(std::move(view)),
      member_(std::move(member)),
      marker_head_(std::move(marker_head)),
      open_merge_probe_(std::move(open_merge_probe)) {}

// A missing family row is the one case returned as an error. Later doubts are pushed into
// `evidence.unknown`, so the caller gets them together with whatever could be observed.
std::expected<ld::TargetEvidence, ld::PortError> CoreDisposalPorts::observe_target(const fs::path& target) {
    const auto row = view_.members.find(member_);
    if (row == view_.members.end()) {
        return std::unexpected(ld::port_error::Evidence{fmt::format("no family row named `{}`", member_.text())});
    }
    ld::TargetEvidence evidence{
        {}, {}, qov_family_store::YamlFamilyStore::observe_member_target(root_, view_.family_id.text(), row->second)};
    // A missing target returns with no repositories and no unknown reasons, and `deletion_target_`
    // is left as it was.
    if (evidence.observation.kind == qov_family_model::TargetObservation::Kind::Missing) return evidence;
    std::error_code error;
    // Kept before any repository is inspected, so that `check_history` has it even when the
    // listing below fails. Links are resolved here, since a witness reached through another
    // spelling of the same path must still be recognised as lying inside.
    deletion_target_ = fs::canonical(target, error);
    if (error) deletion_target_ = qov_local_disposal::resolve(target);

    const auto included = inventory::included_repositories(fs_, target, {});
    if (!included) {
        evidence.unknown.push_back(UnknownReason{UnknownKind::Unreadable, std::nullopt, included.error()});
        return evidence;
    }
    // The target's own records count for its root repository alone.
    const qov_work_detector::QovEvidence own{open_merge_of(open_merge_probe_, target), stash_records_of(target, member_),
                                             {}};
    const auto inspector = qov_repo_inspect::LocalRepoInspector::for_process();
    for (const auto& repository : *included) {
        const std::string key = repository.key.text();
        auto info = inspector.inspect_layout(repository.path);
        if (!info) {
            evidence.unknown.push_back(UnknownReason{layout_unknown_kind(info.error()), std::nullopt,
                                                     fmt::format("{}: {}", key, qov_repo_contract::display(info.error()))});
            // One unreadable repository does not stop the loop; the remaining ones are still
            // observed, and the reason names this one by its key.
            continue;
        }
        auto work = inspector.observe_work(*info);
        if (repository.key.is_root()) {
            // This may rewrite `work` by dropping the marker's entry, and it replaces the head
            // given to the constructor, even with nullopt. `remove_directory` later relies on the
            // value set here.
            marker_head_ = generated_marker::discount_generated_marker(fs_, repository.path, work);
        }
        if (work.is_known()) {
            WorkObservation kept = work.value();
            // Nested included repositories are observed in their own turn of the loop, so their
            // entries are dropped from the repository that encloses them. An observation that is
            // not known has no entries to filter and passes through unchanged.
            strip_structural_work(kept, structural_paths(repository, *included));
            work = Observation<WorkObservation>::known(std::move(kept));
        }
        auto history = inspector.inventory_history(*info);
        evidence.repositories.push_back(ld::RepositoryEvidence{
            repository.key.is_root() ? own : qov_work_detector::QovEvidence{}, std::move(*info), repository.key,
            std::move(work), std::move(history)});
    }
    return evidence;
}

// Each protected root needs one witness that preserves it, and different witnesses may cover
// different roots. With roots A and B, a first witness lacking only B leaves B pending; a second
// lacking only A then clears B, and the verdict is Preserved.
ld::HistoryVerdict CoreDisposalPorts::check_history(const ld::HistoryQuery& query) {
    const std::string key = query.repository.text();
    // The inventory's own doubts come first: a list of roots it could not complete proves nothing.
    if (!query.roots.unknown.empty()) return ld::verdict::Unknown{query.roots.unknown};
    const auto paired = witnesses(fs_, root_, view_, member_, query.repository);
    // Tested before the roots are looked at, so a repository without a paired witness is
    // Unpreserved even when it has no protected root.
    if (paired.empty()) {
        return ld::verdict::Unpreserved{fmt::format("no surviving family repository is paired with {}", key)};
    }
    // The roots that no witness has yet been shown to preserve. The list only shrinks, and the
    // loop stops as soon as it is empty.
    std::vector<ProtectedRoot> pending = query.roots.roots;
    std::vector<UnknownReason> unknown;
    const auto inspector = qov_repo_inspect::LocalRepoInspector::for_process();
    for (const WitnessPath& witness : paired) {
        if (pending.empty()) break;
        const std::string label = fmt::format("{} ({})", witness.candidate, path_text(witness.path));
        const auto info = inspector.inspect_layout(witness.path);
        if (!info) {
            unknown.push_back(UnknownReason{UnknownKind::Unreadable, std::nullopt,
                                            fmt::format("witness `{}` at {}: {}", witness.candidate,
                                                        path_text(witness.path), qov_repo_contract::display(info.error()))});
            // A witness that cannot be opened leaves the pending roots alone; a later witness may
            // still clear them.
            continue;
        }
        // A repository inside the tree about to be deleted cannot keep that tree's history.
        if (deletion_target_) {
            // Both directories are tested because a linked worktree keeps its objects in the
            // common directory. A witness standing outside the target could otherwise borrow its
            // objects from inside it and lose them with the removal.
            const std::pair<std::string_view, const fs::path*> stores[] = {{"git directory", &info->git_dir},
                                                                            {"common directory", &info->common_dir}};
            const auto inside = std::find_if(std::begin(stores), std::end(stores), [&](const auto& store) {
                return qov_local_disposal::lies_under(*store.second, *deletion_target_);
            });
            if (inside != std::end(stores)) {
                unknown.push_back(UnknownReason{
                    UnknownKind::UnsupportedLayout, std::nullopt,
                    fmt::format("witness `{}` at {}: its {} {} lies inside the deletion target {}, so it cannot "
                                "preserve that target's history",
                                witness.candidate, path_text(witness.path), inside->first, path_text(*inside->second),
                                path_text(*deletion_target_))});
                continue;
            }
        }
        const auto reader = qov_repo_inspect::LocalObjectReader::open(*info);
        // The check is given the full set of roots, not just the pending ones, so its result can
        // be read on its own and then intersected with `pending` below.
        const auto checked = qov_history_check::check_history(query.roots, {qov_history_check::Witness{label, query.repository}},
                                                              reader, witness_limits,
                                                              qov_history_check::NeverCancelled{});
        if (std::holds_alternative<outcome::Preserved>(checked)) {
            pending.clear();
        } else if (const auto* unpreserved = std::get_if<outcome::Unpreserved>(&checked)) {
            // A root that this witness does not list as unpreserved was preserved by it, so it
            // leaves the pending list. Matching is by object id, so roots from different sources
            // that name the same object are cleared or kept together.
            std::erase_if(pending, [&](const ProtectedRoot& root) {
                return std::none_of(unpreserved->items.begin(), unpreserved->items.end(),
                                    [&](const auto& item) { return item.root.object == root.object; });
            });
        } else {
            // An undecided check clears no root, even if part of it succeeded; its reasons matter
            // only if roots are still pending at the end.
            const auto& reasons = std::get<outcome::Unknown>(checked).reasons;
            unknown.insert(unknown.end(), reasons.begin(), reasons.end());
        }
    }
    // The order of these verdicts matters. Once every root is covered, doubts about other
    // witnesses no longer count and are dropped. While roots remain, any doubt outranks
    // Unpreserved, because the undecided witness might hold them.
    if (pending.empty()) return ld::verdict::Preserved{};
    if (!unknown.empty()) return ld::verdict::Unknown{std::move(unknown)};
    return ld::verdict::Unpreserved{
        fmt::format("{} protected root(s) of {} are preserved whole in no surviving family repository: {}",
                    pending.size(), key, pending_text(pending))};
}

std::expected<void, ld::RemovalFailure> CoreDisposalPorts::remove_directory(const fs::path& target) {
    // The admission is repeated just before deletion, as the tree may have changed since it was
    // observed. A moved HEAD gives another id and a marker no longer admitted gives nullopt, and
    // both differ from the kept head. Without a kept head there is nothing to compare and the test
    // is skipped.
    if (marker_head_ && generated_marker::admitted_marker_head(fs_, target) != marker_head_) {
        return std::unexpected(ld::RemovalFailure{
            {target},
            ld::port_error::AtPath{target, "generated marker evidence changed after observation; no files removed"}});
    }
    return removal::remove_tree(target);
}

std::vector<WitnessPath> witnesses(const filesystem::FileSystem& fs, const fs::path& root,
                                   const qov_family_model::FamilyView& view, const qov_family_model::MemberName& member,
                                   const RepoKey& key) {
    std::vector<WitnessPath> candidates{{"root", root}};
    for (const auto& [name, row] : view.members) {
        // The member being disposed of must be skipped, or its own repositories would vouch for
        // themselves.
        if (name == member || row.state != RowState::Ready) continue;
        candidates.push_back({name.text(), root / row.path});
    }
    // A workspace's root repository stands at the workspace's own path, so no manifest is read and
    // every candidate is returned, whether or not a repository can be opened there.
    if (key.is_root()) return candidates;
    std::vector<WitnessPath> paired;
    for (const WitnessPath& candidate : candidates) {
        const auto manifest = artifact::read_manifest_in(fs, candidate.path);
        if (!manifest) continue;
        // Pairing goes by member id, and the path comes from the candidate's own manifest. A
        // member kept at `libs/a` in one workspace and at `parts/a` in another is still paired.
        const auto found = std::find_if(manifest->members.begin(), manifest->members.end(),
                                        [&](const artifact::ManifestMember& m) { return m.id == key.member_id(); });
        if (found == manifest->members.end()) continue;
        paired.push_back({candidate.candidate, candidate.path / found->path});
    }
    return paired;
}

void strip_structural_work(WorkObservation& observation, const std::vector<fs::path>& structural) {
    std::vector<std::string> texts;
    for (const fs::path& path : structural) texts.push_back(slash_text(path));
    std::erase_if(observation.entries, [&](const qov_repo_contract::WorkEntry& entry) {
        std::string_view path = entry.path;
        if (path.ends_with('/')) path.remove_suffix(1);
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
            // The character after the prefix must be a slash. With the structural path `sub/b`,
            // the entries `sub/b/` and `sub/b/x` are dropped, while `sub/bc` is kept because its
            // sixth character is `c`.
            return path == text || (path.size() > text.size() && path.starts_with(text) && path[text.size()] == '/');
        });
    });
}

std::vector<fs::path> structural_paths(const inventory::IncludedRepository& repository,
                                       const std::vector<inventory::IncludedRepository>& included) {
    std::vector<fs::path> paths;
    if (repository.key.is_root()) paths = {".qov", "qov.conf/.tmp"};
    for (const auto& other : included) {
        if (same_components(other.relative_path, repository.relative_path)) continue;
        if (!qov_local_disposal::lies_under(other.relative_path, repository.relative_path)) continue;
        fs::path remainder;
        auto component = other.relative_path.begin();
        // Steps past as many components as the repository's own path has, which relies on the
        // `lies_under` test above. For a repository at `m/a` and another at `m/a/sub/b`, two
        // components are skipped and `sub/b` remains.
        for (auto skip = repository.relative_path.begin(); skip != repository.relative_path.end(); ++skip) ++component;
        for (; component != other.relative_path.end(); ++component) remainder /= *component;
        paths.push_back(std::move(remainder));
    }
    return paths;
}

}  // namespace qov_core::local_clone::adapters::disposal
