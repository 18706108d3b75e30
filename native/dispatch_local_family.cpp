#include "dispatch.hpp"
#include "family_road.hpp"
#include "handlers.hpp"

namespace qov_core::native::dispatch::local_family {

namespace gen = protocol::generated;

codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec) {
    const std::filesystem::path& dir = input.invocation_dir;
    const std::string_view name = spec.name;
    if (name == "local_family") {
        return event_road<gen::LocalFamilyRequest>(
            input, spec, gen::ActionKind::LocalFamily,
            with_events(name, dir, workspace_ops::handle_local::handle_local_family));
    }
    if (name == "clone_local_workspace") {
        return event_road<gen::CloneLocalWorkspaceRequest>(input, spec, gen::ActionKind::CloneLocalWorkspace,
                                                           with_events(name, dir, local_clone::create::clone_local));
    }
    return std::unexpected(BoundaryError::unsupported_method(name));
}

}  // namespace qov_core::native::dispatch::local_family
