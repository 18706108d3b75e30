#pragma once

// The door through which the merge lifecycle changes single files of the workspace root: it
// creates the merge record, replaces and removes root artifacts during rollback, writes
// preservation bundles and the root's preserved files. Each entry point binds one
// workspace-relative file to a fresh CheckedArtifact under its kind's fixed label and code,
// checks what that kind requires of the parent, forwards to the exact operation and drops the
// artifact before it returns; nothing is kept between calls. Refusals of the artifact itself pass
// unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "checked_artifact/artifact/checked_artifact.hpp"
#include "checked_artifact/artifact/entry.hpp"
#include "filesystem/file_system.hpp"
#include "git/preservation_root_files.hpp"
#include "model/result.hpp"

namespace qov_core::checked_artifact::entry {

using ByteSpan = std::span<const std::uint8_t>;
using OptionalBytes = std::optional<ByteSpan>;

// Which side of an exact transition (expected prior content to goal content) the live file is on.
enum class CheckedTransitionState : std::uint8_t {
    Prior = 0,        // nothing of the transition is visible: perform it
    Completed = 1,    // the goal holds: treat it as done
    Interrupted = 2,  // an interrupted change is under way: perform it again to complete it
    Neither = 3,      // neither side holds: recovery is required
};

CheckedTransitionState transition_state(CheckedArtifactStage stage);
CheckedTransitionState transition_state(CheckedArtifactProgress progress);

// Creates the record file once. With no decision, a supported one, or an unsupported one whose
// root still gives handle identities, through a checked artifact whose parent must already be
// there, after taking back what an earlier creation of other bytes left when it stopped before
// the record appeared (the caller holds the merge's lease); otherwise by a verified write that
// never replaces what is at the target.
Result<void> create_merge_store_record(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                       std::string_view relative, ByteSpan bytes,
                                       const std::optional<CrashRecoveryDecision>& decision);

// Root artifacts of the selected root (manifest, lock, markers), named "workspace artifact '{}'".
Result<void> replace_merge_root_artifact(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                         std::string_view relative, ByteSpan expected, ByteSpan goal);
Result<void> remove_merge_root_artifact(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                        std::string_view relative, ByteSpan expected);
Result<CheckedTransitionState> classify_replace_merge_root_artifact(const filesystem::FileSystem& fs,
                                                                    const std::filesystem::path& root,
                                                                    std::string_view relative, ByteSpan expected,
                                                                    ByteSpan goal);
Result<CheckedTransitionState> classify_remove_merge_root_artifact(const filesystem::FileSystem& fs,
                                                                   const std::filesystem::path& root,
                                                                   std::string_view relative, ByteSpan expected);

// Preservation bundles; their parent must be there and unchanged. An absent expected value
// means the bundle is expected to be absent.
Result<bool> observe_merge_preservation_bundle(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view relative, OptionalBytes expected);
Result<void> replace_merge_preservation_bundle(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view relative, OptionalBytes expected, ByteSpan goal);
Result<CheckedTransitionState> classify_merge_preservation_bundle(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root,
                                                                  std::string_view relative, OptionalBytes expected,
                                                                  ByteSpan goal);

// The root's preserved files; an absent goal removes the file.
Result<void> replace_merge_preservation_workspace(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                  std::string_view relative, OptionalBytes expected,
                                                  OptionalBytes goal);
Result<CheckedTransitionState> classify_merge_preservation_workspace(const filesystem::FileSystem& fs,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view relative, OptionalBytes expected,
                                                                     OptionalBytes goal);

// The file steps of root preservation as the Git backend takes them: the root's preserved files
// above, and the exact observation of any file (the Git directory's boundary file among them)
// under the same label and code.
std::shared_ptr<const git::RootPreservationFiles> root_preservation_files();

}  // namespace qov_core::checked_artifact::entry
