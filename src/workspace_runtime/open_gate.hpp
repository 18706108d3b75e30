#pragma once

// Which commands may run while a merge is open. A merge record lists the repositories it works
// on and the exact commits it expects to find there; a command that moves a branch, rewrites a
// lock or changes membership under it would make the merge unrecoverable, so only what the
// merge never looks at passes: the SSH identity of a remote (per-repository Git configuration),
// and, under a version 1 record, staging in its conflicted participants (limited by
// merge/open_record/stage_targets.hpp).

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/result.hpp"
#include "workspace_runtime/mutation_kind.hpp"
#include "workspace_runtime/open_record.hpp"

namespace qov_core::workspace_ops::merge::runtime::open_gate {

// Bit n lets the command of kind n through.
inline constexpr std::uint32_t v1_open_mask = 0x076C16A7;
// A record written before 0.14 knows nothing of resolving conflicts through stage.
inline constexpr std::uint32_t legacy_open_mask = 0x076C16A5;

// Passes when no record is open or the open record's mask has the kind's bit; otherwise
// OpenOperation, in the version 1 or the pre-0.14 words.
Result<void> enforce_open_merge_gate_for_envelope(const std::optional<open_record::OpenRecordEnvelope>& envelope,
                                                  mutation_guard::WorkspaceMutationKind kind);

// OpenOperation "merge '{}' is open; this command is blocked until it is recovered; use merge
// status, merge continue, or merge abort".
qov_core::model::ModelError open_merge_blocked_error(std::string_view merge_id);

// What a merge start answers when its re-check under the guard finds a version 1 record open.
qov_core::model::ModelError open_merge_start_error(std::string_view merge_id);

}  // namespace qov_core::workspace_ops::merge::runtime::open_gate
