#include "dispatch.hpp"
#include "family_road.hpp"
#include "handlers.hpp"

namespace qov_core::native::dispatch::git_mutation {

namespace gen = protocol::generated;

codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec) {
    const std::filesystem::path& dir = input.invocation_dir;
    const std::string_view name = spec.name;
    if (name == "push") {
        return event_road<gen::PushRequest>(
            input, spec, gen::ActionKind::Push,
            with_events(name, dir, workspace_ops::push_member::handle_push_with_events_in));
    }
    if (name == "stage") {
        return backend_road<gen::StageRequest>(input, spec,
                                               with_backend(name, dir, workspace_ops::handle_stage::handle_stage));
    }
    if (name == "commit") {
        return backend_road<gen::CommitRequest>(input, spec,
                                                with_backend(name, dir, workspace_ops::handle_commit::handle_commit));
    }
    if (name == "pull_head") {
        return event_road<gen::PullHeadRequest>(
            input, spec, gen::ActionKind::PullHead,
            with_events(name, dir, workspace_ops::pull_head_member_preflight::handle_pull_head_with_events));
    }
    if (name == "pull_snapshot") {
        return event_road<gen::PullSnapshotRequest>(
            input, spec, gen::ActionKind::PullSnapshot,
            with_events(name, dir, workspace_ops::handle_materialize::handle_pull_snapshot));
    }
    return std::unexpected(BoundaryError::unsupported_method(name));
}

}  // namespace qov_core::native::dispatch::git_mutation
