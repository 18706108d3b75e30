/*
 * Runs a merge from another family workspace in two stages: `prepare` resolves, checks and
 * fetches, then `handle` starts the ordinary merge engine on the import ref that the fetch left.
 * The session holding the family lock travels between the stages inside `PreparedMerge`, so one
 * lock spans both. Order matters within `prepare`: refusals that need no lock come first, the
 * source is resolved again under the lock, and pairing and source ids are compared before the
 * transport exists. The message helpers turn the import's commits and effects into text, which is
 * joined to whatever the engine answers.
 */
#include "local_clone/family_merge/family_merge.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "family_store.hpp"
#include "local_clone/adapters/member_paths.hpp"
#include "local_clone/create/create.hpp"
#include "local_clone/errors.hpp"
#include "local_clone/transport/transport.hpp"
#include "model/text.hpp"
#include "operation/event_emitter.hpp"
#include "operation/operation_context.hpp"
#include "workspace_ops/handle_local.hpp"
#include "workspace_ops/merge/front_door/front_door.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::local_clone::family_merge {

namespace {

namespace fs = std::filesystem;
namespace msg = protocol::messages;
namespace ie = qov_local_import::import_error;
using model::ModelError;
using qov_family_store::YamlFamilyStore;

// Starts with "; " because `summary` appends it straight to a finished text. It applies when no
// imported commit belongs to the root, for example when the selection names members alone.
constexpr std::string_view root_history_sentence =
    "; root history was not integrated by this partial merge. Before disposing the source lane, select @root in a "
    "family merge from the same source/ref to integrate its root commits, or preserve that history in another "
    "retained lane. Disposal still checks all history";

// For messages only: `qualify_selector` returns none for HEAD, and this turns none back into a
// word.
std::string ref_or_head(const std::optional<std::string>& qualified_ref) { return qualified_ref.value_or("HEAD"); }

// The separator is added once `out` holds text, so "a" and "b" with ", " give "a, b" and an empty
// list gives an empty string.
template <class Item, class Format>
std::string joined(const std::vector<Item>& items, std::string_view separator, Format format) {
    std::string out;
    for (const Item& item : items) {
        if (!out.empty()) out += separator;
        out += format(item);
    }
    return out;
}

// The effects an import failure leaves standing; only a failure after a fetch has any.
const std::vector<ImportEffect>* effects_left_by(const ImportError& error) {
    // The result points into `error`, so it is valid only as long as the caller keeps that error
    // alive. The lambda takes its argument by reference for the same reason; a copy would leave
    // the pointer dangling.
    return std::visit(
        [](const auto& e) -> const std::vector<ImportEffect>* {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ie::TransferFailed> || std::is_same_v<E, ie::ReceivedDiffers> ||
                          std::is_same_v<E, ie::Cancelled>) {
                return &e.effects;
            } else {
                return nullptr;
            }
        },
        error);
}

// A further variant of `ImportError` would compile without a change here and be reported as
// ImportIncomplete, so give it a branch of its own if callers must tell it apart.
ErrorCode import_error_code(const ImportError& error) {
    return std::visit(
        [](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ie::InvalidRequest>) return ErrorCode::InvalidRequest;
            else if constexpr (std::is_same_v<E, ie::IncompletePairing>) return ErrorCode::PairingMismatch;
            else if constexpr (std::is_same_v<E, ie::SourceMissing>) return ErrorCode::MergeValidationFailed;
            else if constexpr (std::is_same_v<E, ie::ImportRefExists>) return ErrorCode::PathCollision;
            else if constexpr (std::is_same_v<E, ie::ReceivedDiffers>) return ErrorCode::SourceDrift;
            else return ErrorCode::ImportIncomplete;  // TransferFailed, Cancelled
        },
        error);
}

// What the import hands to the merge engine, and the lock that must outlive it.
struct PreparedMerge {
    // Owns the family lock. Destroying this struct also ends the session, so it has to stay alive
    // until the engine has returned.
    qov_family_store::LockedFamilySession session;
    msg::MergeRequest request;
    std::string summary;
    // Closes the message when the engine fails, while `summary` closes it when the engine
    // succeeds. Both are composed in `prepare`, the one place where the import's result is at
    // hand.
    std::string retained;
};

// Everything before the merge engine; a refusal here is the answer.
Result<PreparedMerge> prepare(const operation::Operation& operation, const msg::MergeRequest& request) {
    const filesystem::FileSystem& files = operation.fs();
    // Comes before all else because the label of the later refusals is built from the selector's
    // source.
    const request::FamilyMergeSelector selector = QOV_TRY(request::validate_family_merge(request));
    const std::string label = label_of(selector.source);
    const fs::path workspace_root =
        QOV_TRY(workspace_ops::request_preamble::resolve_request_workspace_root(operation.start, request.meta));

    // A first look without the lock, so that a workspace outside any family or an unknown source
    // name is refused without taking it.
    const auto located = YamlFamilyStore::read_view(workspace_root);
    if (!located) return std::unexpected(errors::store_in(label, located.error()));
    const std::optional<qov_family_model::FamilyView> first_view =
        *located ? std::optional((*located)->view) : std::nullopt;
    // The bound member is dropped, since only the one resolved under the lock counts. The call
    // still matters: without a family it refuses, and that is what makes the dereference of
    // `*located` below valid.
    QOV_TRY(resolve_family_merge(first_view, selector));
    const fs::path family_root = QOV_TRY(create::canonical((*located)->root));

    const auto manifest = QOV_TRY(artifact::read_manifest_in(files, workspace_root));
    QOV_TRY(workspace_ops::request_preamble::assert_workspace_id(manifest, request.meta.workspace));
    const auto lock = QOV_TRY(artifact::read_lock_in(files, workspace_root));
    std::vector<RepoKey> selected = QOV_TRY(selected_keys(manifest, request.meta.selection));
    // Probed before the lock and the fetch: the engine would otherwise meet the open merge after
    // import refs had been written, and "nothing was imported" would no longer hold.
    if (const auto open = QOV_TRY(workspace_ops::handle_local::open_merge_probe(files, workspace_root))) {
        return fail(ErrorCode::OpenOperation,
                    fmt::format("{}: merge '{}' is open in this workspace; use merge status, merge continue, or merge "
                                "abort; nothing was imported",
                                label, *open));
    }

    // From here the family lock is held; it is never waited for.
    auto session = YamlFamilyStore::try_lock(workspace_root);
    if (!session) return std::unexpected(errors::store_in(label, session.error()));
    const auto reread = session->reread();
    // The family may have changed since the first look, for example by the disposal of the source
    // member, so the rows are read again now that the lock is held.
    if (!reread) return std::unexpected(errors::store_in(label, reread.error()));
    // The view read under the lock decides the source.
    const BoundMember bound = QOV_TRY(resolve_family_merge(*reread, selector));
    // A member's path is joined to the family root, not to the receiving workspace, which may
    // itself be a member.
    const fs::path source_dir = bound.is_root ? family_root : QOV_TRY(create::canonical(family_root / bound.path));

    // The source's lock file supplies the other half of the pairing. A read error keeps its code,
    // but its text is wrapped to say which workspace it came from.
    auto source_lock = artifact::read_lock_in(files, source_dir);
    if (!source_lock) {
        return fail(source_lock.error().code,
                    fmt::format("{}: the lock of `{}` at {}: {}; nothing was imported", label, bound.name,
                                source_dir.native(), source_lock.error().message));
    }
    qov_local_import::TransferId transfer = QOV_TRY(adapters::member_paths::mint_transfer_id());
    // Taken before `transfer` is moved into the import request, because the error texts and the
    // engine's request need it later.
    const std::string import_ref = transfer.import_ref();
    const std::optional<std::string> qualified = qualify_selector(selector.source_ref);
    const qov_local_import::ImportRequest import{std::move(transfer), participants_of(workspace_root, lock),
                                                 participants_of(source_dir, *source_lock), std::move(selected),
                                                 qualified};

    // Pairing is checked by itself before source ids are compared: `identity_mismatches` passes
    // over members that the source lock does not have, so it cannot report a missing counterpart.
    if (auto paired = qov_local_import::pair_participants(import); !paired) {
        return std::unexpected(import_error(label, qualified, bound.name, import_ref, paired.error()));
    }
    // Covers every member that both locks hold, selected or not, so differing source ids on an
    // unselected member also refuse the merge.
    if (const auto mismatches = identity_mismatches(lock, *source_lock); !mismatches.empty()) {
        return fail(ErrorCode::PairingMismatch,
                    fmt::format("{}: import pairing is incomplete; {}; refused before any fetch; nothing was written",
                                label, joined(mismatches, "; ", [](const IdentityMismatch& m) {
                                    return fmt::format("{} records source {} here and {} there", m.member_id, m.here,
                                                       m.there);
                                })));
    }
    transport::BackendLocalTransport transport(operation.git());
    const auto imported = qov_local_import::prepare_import(import, transport, qov_local_import::NeverCancelled{});
    if (!imported) return std::unexpected(import_error(label, qualified, bound.name, import_ref, imported.error()));

    // The engine sees an ordinary start: the import ref replaces the source ref and the family
    // field is cleared. `validate_family_merge` has already put a request of this shape through
    // the engine's checks, with a placeholder ref.
    msg::MergeRequest start = request;
    start.source_ref = import_ref;
    start.local_source_name.reset();
    return PreparedMerge{std::move(*session), std::move(start), summary(qualified, bound.name, *imported),
                         retained_clause(effects_of(*imported))};
}

}  // namespace

std::string label_of(std::string_view source) { return fmt::format("local family merge from `{}`", source); }

Result<BoundMember> resolve_family_merge(const std::optional<qov_family_model::FamilyView>& view,
                                         const request::FamilyMergeSelector& selector) {
    // A null view stands for "no family". The resolution then carries the token and possibly a row
    // state, from which the refusal is worded.
    auto resolution = qov_family_model::resolve::resolve_remote_token(view ? &*view : nullptr, selector.source);
    if (resolution.kind != qov_family_model::resolve::Resolution::Kind::Bound) {
        return std::unexpected(errors::unknown_local(resolution.token, resolution.state));
    }
    return std::move(resolution.bound);
}

Result<std::vector<RepoKey>> selected_keys(const artifact::ManifestArtifact& manifest,
                                           const std::optional<msg::Selection>& selection) {
    std::vector<RepoKey> keys;
    // The target selection decides both membership and order; the keys only mirror it, the root by
    // its own key and a member by its manifest id.
    for (const auto& target : QOV_TRY(workspace_ops::target_selection::resolve_merge_targets(manifest, selection))) {
        keys.push_back(target.is_root() ? RepoKey::root() : RepoKey::member(target.member().id));
    }
    return keys;
}

// With workspace `/w`, a member at `libs/a` becomes the path `libs/a`, the directory `/w/libs/a`
// and a key made from its id. Because the key does not depend on the path, a member has the same
// key in two workspaces that hold it at different places.
std::vector<Participant> participants_of(const fs::path& workspace, const artifact::LockArtifact& lock) {
    std::vector<Participant> participants{{".", workspace, RepoKey::root()}};
    for (const auto& [id, member] : lock.members) {
        participants.push_back({member.path, workspace / member.path, RepoKey::member(id)});
    }
    return participants;
}

std::vector<IdentityMismatch> identity_mismatches(const artifact::LockArtifact& receiving,
                                                  const artifact::LockArtifact& source) {
    std::vector<IdentityMismatch> mismatches;
    for (const auto& [id, member] : receiving.members) {
        const auto there = source.members.find(id);
        // A member without a counterpart, or without a source id on either side, gives nothing to
        // compare and is not a mismatch. Ids `s2` here and `s3` there are one.
        if (there == source.members.end() || !member.source_id || !there->second.source_id) continue;
        if (*member.source_id != *there->second.source_id) {
            mismatches.push_back({id, *member.source_id, *there->second.source_id});
        }
    }
    return mismatches;
}

std::optional<std::string> qualify_selector(const std::optional<std::string>& source_ref) {
    if (!source_ref) return std::nullopt;
    // Examples: " HEAD " gives none, "refs/tags/v1" stays as it is, and "main" gives
    // "refs/heads/main". A tag must be written in full, since a bare "v1" is read as the branch
    // "refs/heads/v1". Blank text would yield "refs/heads/", but `validate_family_merge` refuses
    // it earlier.
    const std::string_view trimmed = model::trim_white_space(*source_ref);
    if (trimmed == "HEAD") return std::nullopt;
    if (trimmed.size() >= 5 && trimmed.starts_with("refs/")) return std::string(trimmed);
    return "refs/heads/" + std::string(trimmed);
}

std::vector<ImportEffect> effects_of(const ImportedSource& imported) {
    std::vector<ImportEffect> effects;
    // One import ref name serves all receivers, so the effects differ by key and commit.
    for (const auto& commit : imported.commits) effects.push_back({imported.import_ref, commit.commit, commit.key});
    return effects;
}

std::string summary(const std::optional<std::string>& qualified_ref, std::string_view bound_name,
                    const ImportedSource& imported) {
    std::string text = fmt::format(
        "imported {} of family member `{}` as {} ({}); the import ref is retained in every receiver and never pruned "
        "by qov",
        ref_or_head(qualified_ref), bound_name, imported.import_ref,
        joined(imported.commits, ", ", [](const qov_local_import::ImportedCommit& commit) {
            return fmt::format("{}={}", commit.key.text(), commit.commit.to_hex());
        }));
    // Also false when no commit was imported at all, in which case the root sentence is added too.
    const bool root_imported = std::ranges::any_of(
        imported.commits, [](const qov_local_import::ImportedCommit& commit) { return commit.key.is_root(); });
    if (!root_imported) text += root_history_sentence;
    return text;
}

std::string retained_clause(const std::vector<ImportEffect>& effects) {
    // Callers pass an empty list for failures that came before any fetch, so this wording must
    // stay true for them.
    if (effects.empty()) return "no import ref was created; nothing was written";
    return fmt::format("retained import refs (ordinary Git refs, never pruned by qov): {}",
                       joined(effects, ", ", [](const ImportEffect& effect) {
                           return fmt::format("{} {} = {}", effect.key.text(), effect.import_ref,
                                              effect.commit.to_hex());
                       }));
}

ModelError import_error(std::string_view label, const std::optional<std::string>& qualified_ref,
                        std::string_view bound_name, std::string_view import_ref, const ImportError& error) {
    // Null (the variant has no effects) and an empty list lead to the same clause, that no import
    // ref was created. The pairing refusal and the failed import both come through here.
    const auto* effects = effects_left_by(error);
    return {import_error_code(error),
            fmt::format("{}: import of {} from `{}` as {} failed: {}; {}; the merge engine was not entered; a retry "
                        "mints a fresh transfer id",
                        label, ref_or_head(qualified_ref), bound_name, import_ref, qov_local_import::display(error),
                        retained_clause(effects ? *effects : std::vector<ImportEffect>{}))};
}

void AfterStarted::deliver(msg::OperationEvent event) {
    // `exchange` returns the earlier value: the first start event sees false and is dropped, a
    // second sees true and passes. The kind is tested first, so other events leave the flag
    // untouched.
    if (event.kind == static_cast<std::int64_t>(operation::eventemitter::EventKind::OperationStarted) &&
        !started_dropped_.exchange(true)) {
        return;
    }
    inner_.deliver(std::move(event));
}

Result<msg::MergeResponse> handle(const operation::Operation& operation, msg::MergeRequest request) {
    operation::eventemitter::EventEmitter events(operation.context, operation.sink(), 0);
    events.operation_started();
    auto prepared = prepare(operation, request);
    if (!prepared) {
        // The engine has not run on this path, so the finished event that pairs with the start
        // above must be sent here.
        events.operation_finished();
        return std::unexpected(std::move(prepared).error());
    }

    // The engine announces and finishes the operation itself; only its second start is dropped.
    AfterStarted after(operation.sink());
    // A copy, so the caller's operation keeps its own sink. `after` lives on this stack frame and
    // must outlast the engine call.
    operation::Operation engine = operation;
    engine.events = &after;
    auto answer = workspace_ops::merge::front_door::handle_merge_with_events(engine, std::move(prepared->request));
    // The family lock goes only now that the engine has returned.
    { const auto released = std::move(prepared->session); }

    // The import refs outlive a failed merge, so the error has to name them; its code stays the
    // engine's own.
    if (!answer) {
        ModelError error = std::move(answer).error();
        error.message = fmt::format("{}; {}", error.message, prepared->retained);
        return std::unexpected(std::move(error));
    }
    auto& message = answer->envelope.meta.message;
    // The engine's text comes first: "merged" would become "merged; imported ...". Without one,
    // the summary stands alone.
    message = message ? fmt::format("{}; {}", *message, prepared->summary) : prepared->summary;
    return answer;
}

Result<msg::MergeResponse> refuse_unbuilt(const msg::MergeRequest& request, const std::string& operation_id,
                                          operation::eventemitter::EventSink& sink, ModelError refusal) {
    const auto context = operation::OperationRequest(msg::ActionKind::Merge, request.meta).context(operation_id);
    if (!context) return std::unexpected(context.error());
    operation::eventemitter::EventEmitter events(*context, sink, 0);
    events.operation_started();
    const auto selector = request::validate_family_merge(request);
    events.operation_finished();
    // A fault in the family fields takes precedence over `refusal`; both answers leave after the
    // finished event.
    if (!selector) return std::unexpected(selector.error());
    return std::unexpected(std::move(refusal));
}

}  // namespace qov_core::local_clone::family_merge
