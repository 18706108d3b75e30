#pragma once

// Open merge records on disk: a workspace root in a temporary directory whose `.qov/merge` holds the
// record files a test writes, read back as the engine reads them.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/merge_record_fixture.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace merge_lifecycle_test {

using StoredV1Record = qov_core::workspace_ops::merge::v1_lifecycle::StoredV1Record;
using Record = qov_test::merge_fixture::Record;

class OpenRecordFiles {
  public:
    OpenRecordFiles();

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path merge_dir() const { return root_ / ".qov" / "merge"; }
    std::filesystem::path record_path(std::string_view merge_id) const;

    // The record as the record writer writes it.
    static std::string text_of(const Record& record);
    // Writes the text as the record file of `merge_id` (the record's own id by default).
    std::filesystem::path write(const std::string& text, std::string_view merge_id) const;
    std::filesystem::path write(const Record& record) const;

    qov_core::Result<StoredV1Record> load(const std::filesystem::path& record_path) const;
    qov_core::Result<StoredV1Record> load_at(const std::filesystem::path& root, const std::filesystem::path& record_path) const;
    // Writes and reads back; a refusal fails the calling test.
    StoredV1Record stored(const Record& record) const;

    static qov_core::operation::OperationServices services();

  private:
    qov_test::TempDir dir_;
    std::filesystem::path root_;
};

// A record held in memory as if read from `root`, for what does not look at the disk.
StoredV1Record in_memory(const Record& record);

}  // namespace merge_lifecycle_test
