#pragma once

#include <cstdint>

namespace qov_core::workspace_ops::merge::runtime::mutation_guard {

// The code by which a mutating command names itself to the mutation guard and to the
// configuration gate. Only the named codes are passed by commands; the others exist on the wire
// of the gates' rules and keep their numbers.
enum class WorkspaceMutationKind : std::uint32_t {
    remote_identity = 0,
    stage = 1,
    branch = 3,
    capture = 4,
    commit = 6,
    materialize = 13,
    pull = 14,
    push = 15,
    repository_structure = 16,  // repo add, create, clone, attach, detach, sync
    snapshot = 17,
    stash = 20,
    tag = 23,
    merge = 27,
};

}  // namespace qov_core::workspace_ops::merge::runtime::mutation_guard
