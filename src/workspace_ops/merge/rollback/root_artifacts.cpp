/*
 * Forwards each look at, replacement or removal of a workspace root file to the checked artifact
 * entry points, turning the texts into byte spans on the way and handing back the results
 * unchanged.
 */
#include "workspace_ops/merge/rollback/root_artifacts.hpp"

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "checked_artifact/artifact/workspace_observation.hpp"

namespace qov_core::workspace_ops::merge::rollback::root_artifact {

namespace {

namespace entry = checked_artifact::entry;

// The span borrows the characters and copies nothing, so the text must outlive the call that uses
// the span. Its length comes from the view, not from a terminator, so a zero byte inside the text
// counts like any other.
entry::ByteSpan bytes_of(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

Result<CheckedArtifactFact> observe(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                    std::string_view relative) {
    return entry::observe_filesystem_artifact_in(fs, root, relative, ErrorCode::MergeRecoveryRequired,
                                                 fmt::format("workspace artifact '{}'", relative));
}

Result<CheckedTransitionState> classify_write(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                              std::string_view relative, std::string_view expected,
                                              std::string_view goal) {
    // `expected` and `goal` must be the same texts that write_checked gets, in the same order;
    // otherwise the answer describes a different replace.
    return entry::classify_replace_merge_root_artifact(fs, root, relative, bytes_of(expected), bytes_of(goal));
}

Result<CheckedTransitionState> classify_remove(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view relative, std::string_view expected) {
    return entry::classify_remove_merge_root_artifact(fs, root, relative, bytes_of(expected));
}

Result<void> write_checked(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                           std::string_view relative, std::string_view expected, std::string_view goal) {
    return entry::replace_merge_root_artifact(fs, root, relative, bytes_of(expected), bytes_of(goal));
}

Result<void> remove_exact(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                          std::string_view relative, std::string_view expected) {
    return entry::remove_merge_root_artifact(fs, root, relative, bytes_of(expected));
}

}  // namespace qov_core::workspace_ops::merge::rollback::root_artifact
