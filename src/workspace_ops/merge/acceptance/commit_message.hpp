#pragma once

// The commit messages a merge writes. They are composed once, when the merge starts, and frozen
// in the record; the Git side only ever writes them. Every message ends with the two trailers
// that tie the commit to its merge and operation, with no line feed after the last, so that a
// commit found after a crash can be recognised by its exact bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace qov_core::workspace_ops::merge::acceptance {

// The longest custom message a merge takes, in bytes.
inline constexpr std::size_t max_custom_message_bytes = 64 * 1024;

// The user's message as a commit body: CR LF and lone CR become LF, trailing LFs are dropped and
// everything else (leading blanks, inner blank lines, trailing spaces) is kept. A NUL byte, a text
// longer than max_custom_message_bytes or a body that is blank is refused (MergeValidationFailed).
Result<std::string> normalize_custom_body(std::string_view text);

// Refuses a custom message exactly as final_member_commit_message would, before anything is
// planned.
Result<void> validate_custom_commit_message(std::string_view text);

// One participant's frozen message: the normalised custom body, or "Merge '<source>' into
// '<target>'", then a blank line and the merge and operation trailers.
Result<std::string> final_member_commit_message(const std::optional<std::string>& custom_message,
                                                std::string_view source_ref, std::string_view target_branch,
                                                std::string_view merge_id, std::string_view operation_id);

// What every merge commit message ends with: a blank line and the merge and operation trailers.
std::string message_trailers(std::string_view merge_id, std::string_view operation_id);

// The root publication's evidence commit message.
std::string composition_message(std::string_view source_ref, std::string_view merge_id,
                                std::string_view operation_id);

}  // namespace qov_core::workspace_ops::merge::acceptance
