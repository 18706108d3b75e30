#pragma once

// Finding the open merge of a workspace: the one record file `.qov/merge/<merge id>.yaml`.
// Archived records live in `.qov/merge/done/` and are never open.

#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::merge::open_record {

// The open record as its file names it, without its contents.
struct OpenRecordEnvelope {
    std::filesystem::path root;
    std::string merge_id;  // the file name without ".yaml"

    friend bool operator==(const OpenRecordEnvelope&, const OpenRecordEnvelope&) = default;
};

// `<root>/.qov/merge`.
std::filesystem::path merge_directory(const std::filesystem::path& root);

// The one open record under the root, or none. Every `.yaml` entry of the merge directory counts,
// whatever its type; more than one is MergeRecoveryRequired, since no command can tell which
// merge the workspace is in. A listing that fails, or a record name that is not UTF-8, is
// MergeRecordUnreadable: a merge that cannot be seen must not count as no merge.
Result<std::optional<OpenRecordEnvelope>> classify_open_record_in(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root);
Result<std::optional<OpenRecordEnvelope>> classify_open_record(const std::filesystem::path& root);

}  // namespace qov_core::workspace_ops::merge::open_record
