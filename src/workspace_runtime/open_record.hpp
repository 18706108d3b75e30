#pragma once

// Finding the open merge of a workspace: the one record file `.qov/merge/<merge id>.yaml`.
// Archived records live in `.qov/merge/done/` and are never open. Classification reads each
// record file's header only, so that a command that must merely stay away from an open merge
// never depends on the body being decodable; the stage command and the lifecycle engine decode
// the version 1 record on top of it (open_record/open_v1_record.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::workspace_ops::merge::open_record {

// Which program generation wrote the open record.
enum class OpenRecordForm : std::uint8_t {
    Legacy = 0,  // "qov.merge-operation/v0", written before 0.14
    V1 = 1,
};

// The open record as its file and header name it, without its body.
struct OpenRecordEnvelope {
    std::filesystem::path root;
    std::string merge_id;  // the file name without ".yaml"
    OpenRecordForm form = OpenRecordForm::V1;

    // OpenOperation "this is a pre-0.14 merge; ..." for a legacy record.
    Result<void> refuse_if_pre_014() const;

    friend bool operator==(const OpenRecordEnvelope&, const OpenRecordEnvelope&) = default;
};

// `<root>/.qov/merge`.
std::filesystem::path merge_directory(const std::filesystem::path& root);

// The one open record under the root, or none. Every `.yaml` entry of the merge directory is
// read and its header classified, all of them before they are counted: a record that cannot be
// read or is of a schema this program does not run is refused for what it is, and more than one
// record is MergeRecoveryRequired, since no command can tell which merge the workspace is in. A
// merge that cannot be seen never counts as no merge.
Result<std::optional<OpenRecordEnvelope>> classify_open_record_in(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root);

// The open record of the nearest workspace at or above `start` (its parent when `start` is a
// file), found before any manifest is read: the walk stops at the first directory that holds
// `.qov/merge` (classified there) or `qov.conf/qov.yml` (none). A place whose existence cannot be
// told counts as present.
Result<std::optional<OpenRecordEnvelope>> discover_open_envelope_before_manifest_in(
    const filesystem::FileSystem& fs, const std::filesystem::path& start);

}  // namespace qov_core::workspace_ops::merge::open_record
