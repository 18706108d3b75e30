/*
 * Runs one stash request: it finds the root and manifest, reads the lock, completes saves that
 * were cut short, and passes the request to the handler for its operation. List takes an unguarded
 * way in, the other operations the guarded one, and both fill the same root and manifest for the
 * steps that follow.
 */
#include "workspace_ops/handle_stash/handle_stash.hpp"

#include <optional>
#include <utility>

#include "artifact/lock.hpp"
#include "workspace_runtime/guarded_preamble.hpp"
#include "workspace_ops/handle_stash/commands.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::workspace_ops::handle_stash {

namespace msg = protocol::messages;
using merge::runtime::mutation_guard::WorkspaceMutationKind;

Result<msg::StashResponse> handle_stash(const operation::Operation& operation, msg::StashRequest request) {
    const auto& start = operation.start;
    const auto& context = operation.context;
    const auto& services = operation.services;
    const git::GitRepository& git = operation.git();

    std::filesystem::path root;
    artifact::ManifestArtifact manifest;
    // Held until the answer is built.
    std::optional<guarded_preamble::GuardedWorkspace> guarded;
    // This branch leaves guarded empty, which later also keeps list from settling saves. It must
    // check the workspace id itself, as it does not pass through the guarded entry.
    if (request.op == msg::StashOp::list) {
        root = QOV_TRY(request_preamble::resolve_request_workspace_root(start, request.meta));
        manifest = QOV_TRY(artifact::read_manifest_in(*services.fs, root));
        QOV_TRY(request_preamble::assert_workspace_id(manifest, request.meta.workspace));
    } else {
        guarded = QOV_TRY(guarded_preamble::enter_guarded_workspace(services, start, request.meta,
                                                                   WorkspaceMutationKind::stash, context.dry_run));
        root = guarded->root;
        manifest = guarded->manifest;
    }
    const auto lock = QOV_TRY(artifact::read_lock_in(*services.fs, root));
    // Settling writes records, so a dry run skips it. It precedes the dispatch so that a restore
    // sees the settled states.
    if (guarded && !context.dry_run) QOV_TRY(commands::settle_interrupted_saves(*services.fs, git, root, manifest));

    switch (request.op) {
        case msg::StashOp::push:
            return commands::handle_stash_push(*services.fs, git, root, manifest, request, context);
        case msg::StashOp::list:
            return commands::handle_stash_list(*services.fs, git, root, manifest, lock, request, context);
        case msg::StashOp::apply:
        case msg::StashOp::pop:
        case msg::StashOp::drop:
            return commands::handle_stash_restore(*services.fs, git, root, manifest, lock, request, context);
    }
    // Reached only if op holds a value that no case names.
    return fail(ErrorCode::InternalError, "unknown stash operation");
}

}  // namespace qov_core::workspace_ops::handle_stash
