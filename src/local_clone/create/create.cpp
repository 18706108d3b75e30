/*
 * Carries out a request for a local clone of a workspace and words its outcome. clone_local wraps
 * run in start and finish events; run validates the request, lets place find the family root and
 * the copy source, captures that source, and then takes the store session under which the family
 * is founded if needed and the clone installed. The checks that can refuse a request early come
 * before the session, so their messages can say that nothing was reserved. The error builders and
 * CreateReport::message turn what happened, including partial effects, into one line of text.
 */
#include "local_clone/create/create.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "artifact/manifest.hpp"
#include "family_store.hpp"
#include "local_clone/adapters/exclusions.hpp"
#include "local_clone/adapters/git_config.hpp"
#include "local_clone/adapters/member_paths.hpp"
#include "local_clone/errors.hpp"
#include "local_clone/request.hpp"
#include "operation/event_emitter.hpp"
#include "operation/operation_context.hpp"
#include "refcopy.hpp"
#include "repo_inspect_support.hpp"
#include "workspace_ops/handle_local.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::local_clone::create {

namespace fs = std::filesystem;
namespace msg = protocol::messages;
namespace install_ns = qov_workspace_install;
using model::ErrorCode;
using model::ModelError;
using qov_family_model::MemberName;

namespace {

// The switch has no default, so a compiler can warn when an enumerator is added; the last return
// covers a value outside the enumeration.
std::string_view mode_name(msg::LocalCloneMode mode) {
    switch (mode) {
        case msg::LocalCloneMode::verbatim: return "verbatim";
        case msg::LocalCloneMode::clean: return "clean";
        case msg::LocalCloneMode::bare: return "bare";
    }
    return "verbatim";
}

// Compares whole components, so /a/b and /a/bc differ even though one string begins with the
// other. The four-iterator form also makes paths of unequal length differ without reading past the
// shorter one. Callers pass resolved paths, since links are not looked at here.
bool same_components(const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The test subtracts because a + b could wrap before being compared. With b = 3 and a one below
// the maximum, a is greater than maximum - 3, so the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The family root's repository must have a committed HEAD and committed configuration files.
Result<void> require_ready_root(const git::GitRepository& backend, const MemberName& name,
                                const fs::path& family_root) {
    // Reasons are collected rather than returned one at a time, so a root with no commit and
    // uncommitted configuration gets both in a single refusal, joined by "; ".
    std::vector<std::string> reasons;
    const auto head = QOV_TRY(backend.head(family_root));
    if (!head.oid) reasons.emplace_back("the workspace root has no committed HEAD");
    const auto status = QOV_TRY(backend.status(family_root));
    std::string uncommitted;
    for (const auto& entry : status.entries) {
        // Just these two paths block the clone. A changed src/a.txt in the same status is skipped,
        // while both configuration files changed gives "qov.conf/qov.yml, qov.conf/qov.lock.yml",
        // in the order status lists them.
        if (entry.path != "qov.conf/qov.yml" && entry.path != "qov.conf/qov.lock.yml") continue;
        if (!uncommitted.empty()) uncommitted += ", ";
        uncommitted += entry.path;
    }
    if (!uncommitted.empty()) reasons.push_back(fmt::format("managed workspace configuration is uncommitted ({})", uncommitted));
    if (reasons.empty()) return {};
    std::string joined;
    for (const auto& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
    return std::unexpected(ModelError::make(
        ErrorCode::InvalidRequest,
        fmt::format("local clone `{}` refused before reservation: source workspace {} is not ready for a local family "
                    "because {}; commit the initial QOV configuration and its integrity marker first. Ordinary "
                    "worktree changes and repositories inside registered members remain valid verbatim clone input; "
                    "do not run `qov init` on another directory to bypass this refusal",
                    name.text(), family_root.native(), joined)));
}

// Holds references to clone_local's arguments, so it must not outlive that call.
struct Command {
    const operation::Operation& operation;
    const msg::CloneLocalWorkspaceRequest& request;
};

// The order of the steps matters: whatever can be refused by reading comes first, then the store
// session, the git boundary, the founding of a family and finally the install. Moving a step past
// the founding would make its "nothing was reserved" text untrue.
Result<msg::CloneLocalWorkspaceResponse> run(const Command& command) {
    const auto validated = QOV_TRY(request::validate_clone_local(command.request));
    const MemberName& name = validated.name;
    const operation::Operation& op = command.operation;
    const fs::path workspace_root =
        QOV_TRY(workspace_ops::request_preamble::resolve_request_workspace_root(op.start, command.request.meta));
    const std::string label = fmt::format("local clone ({} mode)", mode_name(validated.mode));
    // Only verbatim clones are built; the others are refused before the source is examined.
    if (validated.mode != msg::LocalCloneMode::verbatim) return std::unexpected(errors::unsupported(label));

    const Placement placement = QOV_TRY(place(workspace_root));
    QOV_TRY(require_ready_root(op.git(), name, placement.family_root));

    namespace member_paths = adapters::member_paths;
    // Three forms of one place: the requested destination, the intended path used for the install
    // and in messages, and the path recorded in the member's row, which place() joins to the
    // family root when it looks for a member.
    const fs::path destination =
        QOV_TRY(member_paths::destination_path(op.start, validated.dest, placement.family_root, name));
    const fs::path intended = QOV_TRY(member_paths::intended_destination(destination));
    const std::string row_path = QOV_TRY(member_paths::recorded_path(placement.family_root, intended));

    // Inside the body `fs` is the captured file-system service and hides the namespace alias. The
    // parameter type still finds the alias, because a name before :: is not looked up among
    // variables. The same probe serves the capture here and the install ports later.
    const adapters::install::MergeProbe probe = [fs = op.services.fs](const fs::path& workspace) {
        return workspace_ops::handle_local::open_merge_probe(*fs, workspace);
    };
    auto capture = adapters::install::capture_source(*op.services.fs, placement.source_root, probe);
    if (!capture) return std::unexpected(port_error(name, intended, capture.error()));
    QOV_TRY(reject_unregistered_workspace_repositories(capture->included, placement.source_root, name));

    // The git boundary below belongs to the family root, so it needs the root's manifest. The
    // captured one is right when the source is the root; a set source_path means the source is a
    // member, and then the root's manifest is read instead.
    artifact::ManifestArtifact manifest = capture->manifest;
    if (placement.source_path) {
        auto root_manifest = artifact::read_manifest_in(op.fs(), placement.family_root);
        if (!root_manifest) {
            return std::unexpected(ModelError::make(
                root_manifest.error().code,
                fmt::format("local clone `{}` -> {}: the family root's manifest at {}: {}; nothing was reserved",
                            name.text(), intended.native(), placement.family_root.native(),
                            root_manifest.error().message)));
        }
        manifest = std::move(*root_manifest);
    }

    // The session lives until run returns. place() looked at the family before this session
    // existed, so the view is read again here and the founding decision rests on that second
    // reading.
    auto session = qov_family_store::YamlFamilyStore::try_lock(placement.source_root);
    if (!session) return std::unexpected(errors::store_in(label, session.error()));
    auto view = session->reread();
    if (!view) return std::unexpected(errors::store_in(label, view.error()));

    // Must stay ahead of the founding and the install: root_boundary_error tells the user that
    // nothing was reserved.
    if (auto boundary = adapters::git_config::ensure_managed_exclude(op.fs(), op.git(), placement.family_root, manifest);
        !boundary) {
        return std::unexpected(root_boundary_error(name, intended, placement.family_root, boundary.error()));
    }

    std::string family_id;
    // True when the reread view is empty, so this call has to found the family. It is used again
    // after the install, for undoing the founding on failure and for the ", founded" suffix on
    // success.
    const bool founded = !view->has_value();
    if (!founded) {
        family_id = (*view)->family_id.text();
    } else {
        // An id that place() saw is kept even if the reread view is empty; a new one is minted
        // only when place() found no family. The root gets its own allocation id, separate from
        // the clone's below.
        family_id = placement.family_id ? *placement.family_id : QOV_TRY(member_paths::mint_family_id()).text();
        const auto root_allocation = QOV_TRY(member_paths::mint_allocation_id());
        if (auto made = session->found(family_id, root_allocation.text()); !made) {
            return std::unexpected(errors::store_in(label, made.error()));
        }
    }
    // The clone's own allocation id. The same text goes into the install request and into the
    // ports, and the two must agree.
    const auto allocation = QOV_TRY(member_paths::mint_allocation_id());

    install_ns::InstallRequest install_request{
        .name = name,
        .family_root = placement.family_root,
        .source = placement.source_root,
        .destination = intended,
        .row_path = row_path,
        .allocation_id = allocation.text(),
        .exclusions = capture->exclusions,
        .source_path = placement.source_path,
        .branch = std::nullopt,
        .copy_strategy = 0,
        .mode = qov_family_model::CloneMode::Verbatim,
        .object_stores = adapters::install::object_stores(capture->included),
    };
    // The capture is moved into the ports here, so the request above, which takes its exclusions
    // and object stores from it, has to be built first, and nothing below may read the capture.
    adapters::install::CoreInstallPorts ports(op.services, placement.family_root, family_id, allocation.text(),
                                              placement.source_root, std::move(*capture), probe);
    const qov_refcopy::SystemTreeCopier copier;
    auto installed =
        install_ns::install(install_request, *session, copier, ports, qov_copy_contract::NeverCancelled{});
    if (!installed) {
        bool founded_family_kept = false;
        if (founded) {
            // Assume the family stays until disbanding it has succeeded. If the install reports
            // any effect, or if Disband fails, the flag remains true and failure_error can mention
            // the empty index.
            founded_family_kept = true;
            // A family founded only for this clone goes again when nothing of the clone was made.
            if (installed.error().effects.empty()) {
                founded_family_kept = !session->apply(qov_family_model::transition::change::Disband{}).has_value();
            }
        }
        return std::unexpected(failure_error(name, intended, installed.error(), founded_family_kept));
    }

    // Built after the install because the ports hand over the verifications gathered by then. A
    // result without a git part counts as 0 removed remotes.
    CreateReport report{
        .destination = intended,
        .row_path = row_path,
        .family_root = placement.family_root,
        .family_id = family_id,
        .copy = installed->copy,
        .removed_remotes = installed->git ? installed->git->removed_remotes.size() : 0,
        .verifications = ports.verifications(),
        .founded = founded,
    };
    msg::CloneLocalWorkspaceResponse response;
    response.envelope =
        workspace_ops::preamble_records::response_envelope(op.context, msg::AggregateStatus::Ok, {});
    response.envelope.meta.message = report.message(name);
    return response;
}

}  // namespace

Result<msg::CloneLocalWorkspaceResponse> clone_local(const operation::Operation& operation,
                                                     msg::CloneLocalWorkspaceRequest request) {
    // The start directory and the context were checked when the operation was built, before any event.
    operation::eventemitter::EventEmitter events(operation.context, operation.sink(), 0);
    events.operation_started();
    // A refusal comes back as a value, so the finish event is sent for failed clones as well as
    // for successful ones.
    auto response = run(Command{operation, request});
    events.operation_finished();
    return response;
}

// fs::canonical resolves links and needs the whole path to exist, so a missing directory ends here
// as an IoError. The error_code overload reports operating-system errors without throwing.
Result<fs::path> canonical(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) {
        return std::unexpected(ModelError::make(
            ErrorCode::IoError, fmt::format("{} does not resolve: {}", path.native(),
                                            qov_repo_inspect::support::os_error_text(error.value()))));
    }
    return resolved;
}

// Has three good outcomes: no family, where the source is its own root; the family root itself;
// and a ready member, the one case that sets source_path. The paths returned are resolved ones, so
// they can be compared by component.
Result<Placement> place(const fs::path& workspace_root) {
    // The qualification is needed: with a std::filesystem::path argument, a bare canonical would
    // also find the standard library's function and be ambiguous.
    const fs::path source_root = QOV_TRY(create::canonical(workspace_root));
    const auto located = qov_family_store::YamlFamilyStore::read_view(workspace_root);
    if (!located) {
        const ModelError converted = errors::store(located.error());
        return std::unexpected(ModelError::make(converted.code, fmt::format("local clone: {}", converted.message)));
    }
    if (!*located) return Placement{source_root, source_root, std::nullopt, std::nullopt};
    const qov_family_store_contract::LocatedView& view = **located;
    Placement placement{QOV_TRY(create::canonical(view.root)), source_root, std::nullopt, view.view.family_id.text()};
    // source_path stays empty here, which tells run that the captured manifest is already the
    // root's.
    if (same_components(placement.family_root, source_root)) return placement;

    for (const auto& [member, row] : view.view.members) {
        std::error_code error;
        const fs::path directory = fs::canonical(placement.family_root / row.path, error);
        // A row whose directory does not resolve cannot be the source, so it is passed over and
        // does not fail the search.
        if (error || !same_components(directory, source_root)) continue;
        // Tested after the directory has matched, so an unready sibling does not block a clone
        // taken from another member.
        if (row.state != qov_family_model::RowState::Ready) {
            return std::unexpected(ModelError::make(
                ErrorCode::InvalidRequest,
                fmt::format("local clone: `{}` is {}, not ready; only the root or a ready family member is a copy source",
                            member.text(), qov_family_model::text_of(row.state))));
        }
        // The recorded path is checked before it leaves this function, and the validated text is
        // stored rather than the row's raw value.
        const auto validated = qov_family_model::path::validate(row.path);
        if (!validated) {
            return std::unexpected(ModelError::make(
                ErrorCode::InvalidRequest, fmt::format("member `{}` has an unusable recorded path: {}", member.text(),
                                                       validated.error().display())));
        }
        placement.source_path = validated->text();
        return placement;
    }
    // Reached when a family was located but the source is neither its root nor the resolved
    // directory of a row.
    return std::unexpected(ModelError::make(
        ErrorCode::InvalidRequest,
        fmt::format("local clone: {} reaches family {} through its pointer but is not a recorded member of it; repair "
                    "the family before cloning from here",
                    source_root.native(), view.view.family_id.text())));
}

// Names every offending repository in one refusal. Those are the included repositories whose label
// starts with the inventory's nested prefix; with none, the list stays empty and the check passes.
Result<void> reject_unregistered_workspace_repositories(
    const std::vector<adapters::inventory::IncludedRepository>& included, const fs::path& source_root,
    const MemberName& name) {
    std::string listed;
    for (const auto& repository : included) {
        if (!repository.label().starts_with(adapters::inventory::nested_prefix)) continue;
        if (!listed.empty()) listed += ", ";
        listed += repository.relative_path.native();
    }
    if (listed.empty()) return {};
    return std::unexpected(ModelError::make(
        ErrorCode::InvalidRequest,
        fmt::format("local clone `{}` refused before reservation: source workspace {} contains unregistered Git "
                    "repositories at {}; a QOV workspace may contain only its root and registered member "
                    "repositories. Nested repositories and submodules inside a registered member remain that "
                    "member's responsibility",
                    name.text(), source_root.native(), listed)));
}

// The closing words hold only for failures before a family is founded or a row allocated, so this
// must not be used for errors from the install itself.
ModelError port_error(const MemberName& name, const fs::path& destination,
                      const install_ns::InstallPortError& error) {
    return ModelError::make(errors::code_of(error),
                            fmt::format("local clone `{}` -> {}: inventory source failed: {}; nothing was reserved",
                                        name.text(), destination.native(), install_ns::display(error)));
}

ModelError root_boundary_error(const MemberName& name, const fs::path& destination, const fs::path& family_root,
                               const install_ns::InstallPortError& error) {
    return ModelError::make(
        errors::code_of(error),
        fmt::format("local clone `{}` -> {}: the family root's git boundary at {}: {}; nothing was reserved",
                    name.text(), destination.native(), family_root.native(), install_ns::display(error)));
}

// Chooses the closing advice from the furthest row effect reached. RowReady is tested before
// RowAllocated, so a list holding both is reported as a ready clone and not as one left
// `creating`. founded_family_kept counts only when neither row effect is present.
ModelError failure_error(const MemberName& name, const fs::path& destination,
                         const install_ns::InstallFailure& failure, bool founded_family_kept) {
    using install_ns::InstallEffect;
    std::string effects;
    for (const InstallEffect effect : failure.effects) {
        if (!effects.empty()) effects += ", ";
        effects += install_ns::name_of(effect);
    }
    const auto has = [&](InstallEffect effect) {
        return std::find(failure.effects.begin(), failure.effects.end(), effect) != failure.effects.end();
    };
    std::string tail;
    if (has(InstallEffect::RowReady)) {
        // The ready row is on disk although its last write did not report durable success: the
        // clone is whole and recorded, so the row is never called `creating` here.
        tail = fmt::format("the row `{0}` is ready and {1} holds the clone, but the family index's last write was not "
                           "confirmed durable (`qov local list` reports the row)",
                           name.text(), destination.native());
    } else if (has(InstallEffect::RowAllocated)) {
        tail = fmt::format("the `creating` row `{0}` and {1} are retained for inspection (`qov local list` reports it; "
                           "`qov local dispose {0} --keep` detaches it)",
                           name.text(), destination.native());
    } else if (founded_family_kept) {
        tail = "nothing was reserved; the family founded for this create keeps its empty index";
    } else {
        tail = "nothing was reserved";
    }
    return ModelError::make(errors::install_error_code(failure.error),
                            fmt::format("local clone `{}` -> {}: {}; effects: [{}]; {}", name.text(),
                                        destination.native(), failure.display(), effects, tail));
}

// With 3 native and 2 ordinary files the text begins "5 files copied (3 natively, 2 ordinarily)".
// Object totals over the verified repositories saturate instead of wrapping to a small number.
std::string CreateReport::message(const MemberName& name) const {
    const std::string copied =
        copy ? fmt::format("{} files copied ({} natively, {} ordinarily), {} directories, {} symlinks, {} logical bytes",
                           saturating_add(copy->native_files, copy->ordinary_files), copy->native_files,
                           copy->ordinary_files, copy->directories, copy->symlinks, copy->logical_bytes)
             : std::string("no copy report");
    std::uint64_t verified = 0;
    std::uint64_t in_store = 0;
    std::chrono::nanoseconds elapsed{0};
    for (const auto& verification : verifications) {
        verified = saturating_add(verified, verification.objects_read);
        in_store = saturating_add(in_store, adapters::object_census::objects_in_store(verification.census));
        elapsed += verification.elapsed;
    }
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // Whole seconds and the remainder are converted separately, and a part of a millisecond is
    // dropped: 2,345,678,901 ns is 2 s plus 345,678,901 ns, giving 2000 + 345 = 2345 ms.
    const std::uint64_t milliseconds = static_cast<std::uint64_t>(whole.count()) * 1000 +
                                       static_cast<std::uint64_t>((elapsed - whole).count()) / 1'000'000;
    return fmt::format(
        "created local clone `{}` at {} (verbatim; recorded as {}; {}; {} remote URL(s) removed; dest-complete: {} {}, "
        "{} objects verified of {} in store, {} ms; family {}{})",
        name.text(), destination.native(), row_path, copied, removed_remotes, verifications.size(),
        verifications.size() == 1 ? "repository" : "repositories", verified, in_store, milliseconds, family_id,
        founded ? ", founded" : "");
}

}  // namespace qov_core::local_clone::create
