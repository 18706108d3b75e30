#include "dispatch.hpp"
#include "family_road.hpp"
#include "handlers.hpp"

namespace qov_core::native::dispatch::branch_stash {

namespace gen = protocol::generated;

codec::Outcome<cbor::Bytes> call(const CallInput& input, const MethodSpec& spec) {
    const std::filesystem::path& dir = input.invocation_dir;
    const std::string_view name = spec.name;
    if (name == "stash") {
        return backend_road<gen::StashRequest>(input, spec,
                                               with_backend(name, dir, workspace_ops::handle_stash::handle_stash));
    }
    if (name == "branch") {
        return backend_road<gen::BranchRequest>(input, spec,
                                                with_backend(name, dir, workspace_ops::handle_branch::handle_branch));
    }
    return std::unexpected(BoundaryError::unsupported_method(name));
}

}  // namespace qov_core::native::dispatch::branch_stash
