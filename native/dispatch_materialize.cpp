#include "dispatch.hpp"
#include "family_road.hpp"
#include "handlers.hpp"

namespace qov_core::native::dispatch::materialize {

namespace gen = protocol::generated;
namespace lifecycle = workspace_ops::handle_materialize;
namespace repo_lifecycle = workspace_ops::handle_repo_lifecycle;

codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec) {
    const std::filesystem::path& dir = input.invocation_dir;
    const std::string_view name = spec.name;
    if (name == "tag") {
        return backend_road<gen::TagRequest>(
            input, spec, [&](git::Git2Repository& repository, gen::TagRequest request, std::string operation_id) {
                // The services go before the backend they were taken from.
                const operation_context::OperationServices services = repository.operation_services();
                return invoke_handler(name, workspace_ops::handle_tag::handle_tag_with_services, services, repository,
                                      dir, std::move(request), std::move(operation_id));
            });
    }
    if (name == "capture") {
        return backend_road<gen::CaptureRequest>(input, spec, with_backend(name, dir, lifecycle::handle_capture));
    }
    if (name == "snapshot") {
        return backend_road<gen::SnapshotRequest>(input, spec, with_backend(name, dir, lifecycle::handle_snapshot));
    }
    if (name == "materialize") {
        return event_road<gen::MaterializeRequest>(input, spec, gen::ActionKind::Materialize,
                                                   with_events(name, dir, lifecycle::handle_materialize));
    }
    if (name == "clone_workspace") {
        return event_road<gen::CloneWorkspaceRequest>(
            input, spec, gen::ActionKind::CloneWorkspace,
            with_events(name, dir, lifecycle::handle_clone_workspace_request));
    }
    if (name == "clone_repo_member") {
        return event_road<gen::CloneRepoMemberRequest>(
            input, spec, gen::ActionKind::CloneRepoMember,
            with_events(name, dir, repo_lifecycle::handle_clone_repo_member));
    }
    if (name == "attach_repo_member") {
        return event_road<gen::AttachRepoMemberRequest>(
            input, spec, gen::ActionKind::AttachRepoMember,
            with_events(name, dir, repo_lifecycle::handle_attach_repo_member));
    }
    return std::unexpected(BoundaryError::unsupported_method(name));
}

}  // namespace qov_core::native::dispatch::materialize
