#pragma once

// The retention rule of archived merge records: the 20 most recently modified records without
// preservation evidence stay, and so does every record that has such evidence (a backup ref the
// user may still need) or cannot be read (it stays until a gc names it); the older rest is
// removed. Retention never fails because of a record it cannot read.

#include <cstddef>
#include <filesystem>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/record_wire/v0.hpp"

namespace qov_core::workspace_ops::merge::store::retention {

inline constexpr std::size_t kept_records = 20;

// Whether any participant's preservation rows or the publication's root preservation rows name a
// backup ref.
bool has_preservation_evidence(const record_wire::v0::MergeOperationRecordV0& record);

// Lists `.qov/merge/done` (its listing error is returned), keeps what the rule keeps and removes
// the rest newest-last; the first removal that fails stops the pass with IoError, removals before
// it standing. The directory is flushed whenever it exists, also when nothing was removed.
Result<void> enforce(const filesystem::FileSystem& fs, const std::filesystem::path& root);

}  // namespace qov_core::workspace_ops::merge::store::retention
