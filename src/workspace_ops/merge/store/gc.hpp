#pragma once

// Removing archived merge records from `.qov/merge/done/`: one named record, after merge gc has
// deleted its backup refs, or, without a name, the retention rule (store/retention.hpp). Both run
// under the workspace mutator lock merge gc holds and take no lock of their own.

#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::merge::store::gc {

// Without an id: the retention rule. With one: MergeRecoveryRequired "invalid merge record id
// '{}'" for an id that cannot name a file, OperationNotFound "archived merge record '{}' was not
// found" when there is no archived file of it, the archive reader's refusal (and nothing removed)
// when the file is not the terminal record of that id; then the file is removed and the archive
// directory flushed (IoError when either fails).
Result<void> collect(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                     const std::optional<std::string>& merge_id);

}  // namespace qov_core::workspace_ops::merge::store::gc
