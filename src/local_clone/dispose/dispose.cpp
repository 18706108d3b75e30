/*
 * Runs the keep, delete and disband commands of a local family and words their outcomes. keep and
 * delete_member both go through run, which opens the family, passes the request, the locked
 * session and the ports to the disposal procedure, and returns a report or the error built by
 * failure_error. The waiver list tells the two apart: absent means keep, present means delete,
 * even when empty. disband takes its own lock and visits the members itself. Both paths look up
 * the family before locking and reread the index under the lock.
 */
#include "local_clone/dispose/dispose.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "local_clone/adapters/disposal.hpp"
#include "local_clone/create/create.hpp"
#include "local_clone/errors.hpp"

namespace qov_core::local_clone::dispose {

namespace {

namespace fs = std::filesystem;
namespace ld = qov_local_disposal;
namespace de = ld::dispose_error;
namespace se = qov_family_store_contract::store_error;
using model::ModelError;
using qov_family_model::MemberName;
using qov_family_store::YamlFamilyStore;
using qov_family_store_contract::MetadataEffect;
using qov_family_store_contract::path_text;

// Merges several lambdas into one visitor for std::visit. Without the using line, calls would be
// ambiguous, because operators inherited from different bases do not overload each other.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

bool has_effect(const std::vector<ld::DisposeEffect>& effects, ld::DisposeEffect effect) {
    return std::find(effects.begin(), effects.end(), effect) != effects.end();
}

bool has_metadata_effect(const std::vector<MetadataEffect>& effects, MetadataEffect::Kind kind) {
    return std::any_of(effects.begin(), effects.end(), [kind](const MetadataEffect& e) { return e.kind == kind; });
}

// The separator goes in only once the output holds text, so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (const std::string& text : texts) {
        if (!out.empty()) out += separator;
        out += text;
    }
    return out;
}

// What stood in the way and how to go on, by the failure's error.
std::string failure_detail(const ld::DisposeFailure& failure) {
    const std::string own = ld::display(failure.error);
    // A branch that names an error type wins over the generic last one, which answers with the
    // failure's own text. An error type added later falls to that branch and still compiles.
    return std::visit(
        Overloaded{
            [&](const de::UnwaivedHazards& e) {
                // Every finding is named here, since deletion needs a waiver for each; only the
                // items inside one finding are shortened.
                return fmt::format(
                    "unwaived hazard(s): {}; name each accepted loss with --force <hazard,...> to delete, or --keep to "
                    "detach and retain every file; nothing was removed",
                    joined(render_findings(e.findings), "; "));
            },
            [&](const de::UnknownEvidence& e) {
                return fmt::format(
                    "unknown evidence: {}; no force name waives unknown evidence: make it interpretable, or --keep to "
                    "detach and retain every file; nothing was removed",
                    listed(render_reasons(e.reasons)));
            },
            [&](const de::NotRecordedTarget&) {
                return fmt::format("{}; nothing was removed; `qov local list` shows what was observed at the recorded "
                                   "path; --keep detaches the row and retains every file",
                                   own);
            },
            [&](const de::Refused& e) {
                // Other refusals keep their plain text, because the advice about an incomplete or
                // interrupted target fits only a row in the wrong state.
                if (e.refusal.kind != qov_family_model::transition::Refusal::Kind::WrongState) return own;
                return fmt::format("{}; ordinary deletion needs an intact ready target and is not forced past an "
                                   "incomplete or interrupted one; nothing was removed; --keep detaches it and retains "
                                   "every file",
                                   own);
            },
            [&](const de::Store&) {
                // Once DirectoryRemoved is among the effects, the files are gone while the row
                // still stands, so the text must also say how to clear the row.
                if (!has_effect(failure.effects, ld::DisposeEffect::DirectoryRemoved)) return own;
                return fmt::format(
                    "{}; the directory is gone and the row is `disposing`: an explicit dispose removes the stale row",
                    own);
            },
            [&](const de::RemovalStopped& e) {
                std::vector<std::string> remaining;
                for (const fs::path& path : e.remaining) remaining.push_back(path_text(path));
                return fmt::format(
                    "removal stopped ({}); remaining: {}; the row is `disposing` and the remainder is retained for "
                    "inspection; there is no replay and a repeat is refused: clean up by hand, then an explicit "
                    "dispose removes the stale row, or --keep detaches the remainder",
                    e.reason, joined(remaining, ", "));
            },
            [&](const auto&) { return own; },
        },
        failure.error);
}

// Opens the family, runs the disposal and drops the session (releasing the lock) before answering.
template <class Report>
Result<Report> run(const filesystem::FileSystem& fs, std::string_view label, std::string_view working,
                   std::string_view workspace_root, const MemberName& member,
                   std::optional<std::vector<ld::HazardWaiver>> waivers, const adapters::MergeProbe& probe) {
    // `opened` owns the session, so the lock lasts until this function returns. The request and
    // the ports are declared later and so are destroyed before it.
    OpenDisposal opened = QOV_TRY(open(label, workspace_root, member));
    // The waivers are copied into the request, which leaves the original for the choice of context
    // and for the report.
    const ld::DisposeRequest request{member, opened.root, working_directory(working), waivers};
    adapters::disposal::CoreDisposalPorts ports(fs, opened.root, opened.view, member, std::nullopt, probe);
    auto disposed = ld::dispose(request, opened.session, ports);
    if (!disposed) {
        const std::string context =
            waivers ? fmt::format("local dispose `{}` at {}", member.text(), path_text(opened.path))
                    : fmt::format("local dispose `{}` --keep at {}", member.text(), path_text(opened.path));
        return std::unexpected(failure_error(context, disposed.error()));
    }
    // The reports differ in their fields, so the branch is chosen at compile time. Dereferencing
    // the waivers relies on delete_member, the one user of DeleteReport here, passing a list.
    if constexpr (std::is_same_v<Report, KeepReport>) {
        return KeepReport{std::move(opened.path), std::move(*disposed)};
    } else {
        return DeleteReport{std::move(opened.path), std::move(*disposed), std::move(*waivers)};
    }
}

}  // namespace

Result<OpenDisposal> open(std::string_view label, std::string_view workspace_root, const MemberName& member) {
    const fs::path canonical_root = QOV_TRY(create::canonical(fs::path(workspace_root)));
    // Read without the lock, so a workspace in no family is answered before any lock is tried. The
    // view itself is not used further, as the family may change until the lock is held.
    const auto located = YamlFamilyStore::read_view(canonical_root);
    if (!located) return std::unexpected(errors::store_in(label, located.error()));
    if (!*located) return std::unexpected(errors::store_in(label, se::NotInFamily{canonical_root}));
    auto session = YamlFamilyStore::try_lock(canonical_root);
    if (!session) return std::unexpected(errors::store_in(label, session.error()));
    // The root comes from the session and not from the caller's path, because the rows' paths are
    // joined to it.
    const fs::path root = QOV_TRY(create::canonical(session->root()));
    auto index = qov_family_store::read_index(root);
    if (!index) return std::unexpected(errors::store_in(label, index.error()));
    // The family can vanish between the first read and the lock, for instance through a disband,
    // so its absence is tested again.
    if (!*index) return std::unexpected(errors::store_in(label, se::NotInFamily{root}));
    qov_family_model::FamilyView view = std::move(**index);
    const auto row = view.members.find(member);
    // A member without a row is no error at this point; the disposal procedure judges the request.
    // With root /w/main, a row path of ../copy gives /w/copy.
    fs::path path = row != view.members.end() ? ld::resolve(root / row->second.path) : root / member.text();
    return OpenDisposal{root, std::move(*session), std::move(view), std::move(path)};
}

fs::path working_directory(std::string_view text) {
    std::error_code error;
    // The error_code overload keeps a directory that does not resolve from throwing.
    fs::path resolved = fs::canonical(fs::path(text), error);
    if (error) return fs::path(text);
    return resolved;
}

Result<KeepReport> keep(const filesystem::FileSystem& fs, std::string_view working, std::string_view workspace_root,
                        const MemberName& member, const adapters::MergeProbe& open_merge_probe) {
    return run<KeepReport>(fs, keep_label, working, workspace_root, member, std::nullopt, open_merge_probe);
}

Result<DeleteReport> delete_member(const filesystem::FileSystem& fs, std::string_view working,
                                   std::string_view workspace_root, const MemberName& member,
                                   const std::vector<ld::HazardWaiver>& waivers,
                                   const adapters::MergeProbe& open_merge_probe) {
    return run<DeleteReport>(fs, delete_label, working, workspace_root, member, waivers, open_merge_probe);
}

Result<std::optional<DisbandReport>> disband(std::string_view workspace_root) {
    const fs::path canonical_root = QOV_TRY(create::canonical(fs::path(workspace_root)));
    const auto located = YamlFamilyStore::read_view(canonical_root);
    if (!located) return std::unexpected(errors::store_in(disband_label, located.error()));
    // Being in no family is a success with an empty result here, while open turns it into an
    // error.
    if (!*located) return std::optional<DisbandReport>{};
    auto session = YamlFamilyStore::try_lock(canonical_root);
    if (!session) return std::unexpected(errors::store_in(disband_label, session.error()));
    auto index = qov_family_store::read_index(session->root());
    if (!index) return std::unexpected(errors::store_in(disband_label, index.error()));
    if (!*index) return std::optional<DisbandReport>{};
    // The reference points into `index`, a local copy that outlives the loop, so removing pointers
    // does not disturb the iteration.
    const qov_family_model::FamilyView& view = **index;

    // index_removed is set to true ahead of the fact. It holds because the report is returned only
    // after the Disband change has succeeded.
    DisbandReport report{view.family_id.text(), {}, {}, {}, true};
    for (const auto& [name, row] : view.members) {
        // Pointers go first and the index last, because the index is the list of members. If
        // removal stops at the third of five, the index still names all five and a repeat can
        // visit them again; the reverse order would leave pointers with no list to find them by.
        const auto removed = session->remove_pointer(name);
        if (!removed) {
            return std::unexpected(ModelError::make(
                errors::code_of(removed.error()),
                fmt::format("{}: removing member `{}`'s pointer stopped: {}; the index is retained and an explicit "
                            "repeat may finish the disband",
                            disband_label, name.text(), qov_family_store_contract::display(removed.error()))));
        }
        // Pointer and marker are tracked apart, so one member can land in both lists. held_none
        // takes those with neither, such as members cleared by an earlier disband that stopped.
        const bool pointer = has_metadata_effect(removed->effects, MetadataEffect::Kind::PointerRemoved);
        const bool marker = has_metadata_effect(removed->effects, MetadataEffect::Kind::MarkerRemoved);
        if (pointer) report.pointers.push_back(name);
        if (marker) report.markers.push_back(name);
        if (!pointer && !marker) report.held_none.push_back(name);
    }
    if (auto disbanded = session->apply(qov_family_model::transition::change::Disband{}); !disbanded) {
        return std::unexpected(errors::store_in(disband_label, disbanded.error()));
    }
    return std::optional<DisbandReport>(std::move(report));
}

// The effects keep the failure's order and show which durable steps came before the stop; with
// none, the text ends in "effects: []".
ModelError failure_error(std::string_view context, const ld::DisposeFailure& failure) {
    std::vector<std::string> effects;
    for (const ld::DisposeEffect effect : failure.effects) effects.emplace_back(ld::name_of(effect));
    return ModelError::make(errors::dispose_error_code(failure.error),
                            fmt::format("{}: {}; effects: [{}]", context, failure_detail(failure), joined(effects, ", ")));
}

std::string listed(const std::vector<std::string>& texts) {
    constexpr std::size_t shown = 16;
    // Exactly 16 texts are shown whole; with 18, the first 16 are followed by ", and 2 more".
    if (texts.size() <= shown) return joined(texts, ", ");
    const std::vector<std::string> first(texts.begin(), texts.begin() + shown);
    return fmt::format("{}, and {} more", joined(first, ", "), texts.size() - shown);
}

std::vector<std::string> render_findings(const std::vector<ld::HazardFinding>& findings) {
    std::vector<std::string> rendered;
    for (const ld::HazardFinding& finding : findings) {
        std::vector<std::string> items;
        // A finding's own detail stands in for its hazards, which are then not listed.
        if (finding.detail) {
            items.push_back(*finding.detail);
        } else {
            for (const auto& hazard : finding.hazards) {
                items.push_back(hazard.path ? fmt::format("{} ({})", hazard.detail, path_text(fs::path(*hazard.path)))
                                            : hazard.detail);
            }
        }
        rendered.push_back(
            fmt::format("`{}` <{}>: {}", finding.repository.text(), finding.waiver.name(), listed(items)));
    }
    return rendered;
}

std::vector<std::string> render_reasons(const std::vector<qov_repo_contract::UnknownReason>& reasons) {
    std::vector<std::string> rendered;
    for (const auto& reason : reasons) {
        const std::string_view kind = qov_repo_contract::name_of(reason.kind);
        rendered.push_back(reason.path ? fmt::format("{} `{}`: {}", kind, path_text(fs::path(*reason.path)), reason.detail)
                                       : fmt::format("{}: {}", kind, reason.detail));
    }
    return rendered;
}

// Both wordings report success, and the PointerRemoved effect alone chooses between them.
std::string KeepReport::message(const MemberName& member) const {
    return fmt::format("detached local clone `{}`: row removed, {}; every file at {} is retained", member.text(),
                       has_effect(effects, ld::DisposeEffect::PointerRemoved) ? "its pointer and marker removed"
                                                                              : "no pointer of this family stood there",
                       path_text(path));
}

std::string DeleteReport::message(const MemberName& member) const {
    // Without the directory effect no file was deleted, so the waivers stay out of the text even
    // when some were named.
    if (!has_effect(effects, ld::DisposeEffect::DirectoryRemoved)) {
        return fmt::format("removed the stale row of local clone `{}`: nothing stood at {}; no file was removed",
                           member.text(), path_text(path));
    }
    std::string out = fmt::format("deleted local clone `{}`: {} removed, its row removed", member.text(), path_text(path));
    if (!waivers.empty()) {
        std::vector<std::string> names;
        for (const auto waiver : waivers) names.emplace_back(waiver.name());
        out += fmt::format("; forced past: {}", joined(names, ", "));
    }
    return out;
}

std::string DisbandReport::message() const {
    // The totals can exceed the number of members: if two of three hold both pointer and marker
    // and the third neither, they read 2, 2 and 1.
    return fmt::format("disbanded local family {}: {} pointer(s) and {} marker(s) removed, {} member(s) held none, index "
                       "{}; every tree is retained",
                       family_id, pointers.size(), markers.size(), held_none.size(),
                       index_removed ? "removed" : "retained");
}

}  // namespace qov_core::local_clone::dispose
