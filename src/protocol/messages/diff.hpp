#pragma once

// The messages of the diff method and the records of its output log. The request and its options
// are only read; the answer and the output records are only written. The file entries and
// summaries travel in the answer; the rendered patch or raw text goes record by record to a diff
// output log that the front end reads back by id.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/cbor.hpp"
#include "model/result.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/member_rows.hpp"
#include "protocol/messages/request_meta.hpp"
#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

// ------------------------------------------------------------------ request

// 0 and 1 are streamed to an output log; 8 and 9 are refused; the summary formats carry file
// entries and summary only, and the core treats them alike (their meaning is the front end's).
#define QOV_VALUES_DiffOutputFormat(V)                                                           \
    V(patch, 0) V(raw, 1) V(summary_2, 2) V(summary_3, 3) V(summary_4, 4) V(summary_5, 5)         \
    V(summary_6, 6) V(summary_7, 7) V(patch_with_raw, 8) V(patch_with_stat, 9) V(summary_10, 10)
QOV_WIRE_ENUM(DiffOutputFormat)

#define QOV_VALUES_DiffAlgorithm(V) V(default_, 0) V(myers, 1) V(minimal, 2) V(patience, 3)
QOV_WIRE_ENUM(DiffAlgorithm)

#define QOV_VALUES_DiffWhitespaceMode(V)                                                          \
    V(none, 0) V(ignore_all_space, 1) V(ignore_space_change, 2) V(ignore_space_at_eol, 3)         \
    V(ignore_blank_lines, 4)
QOV_WIRE_ENUM(DiffWhitespaceMode)

#define QOV_VALUES_DiffManifestMode(V) V(full, 0) V(any_difference, 1)
QOV_WIRE_ENUM(DiffManifestMode)

// Every option may be null, meaning its default. The integers keep any signed value; the diff
// handler clamps them.
#define QOV_FIELDS_DiffOptions(F)                           \
    F(std::optional<DiffOutputFormat>, output_format)       \
    F(std::optional<std::int64_t>, unified)                 \
    F(std::optional<std::int64_t>, inter_hunk_context)      \
    F(std::optional<DiffAlgorithm>, algorithm)              \
    F(std::optional<DiffWhitespaceMode>, whitespace)        \
    F(std::optional<bool>, find_renames)                    \
    F(std::optional<bool>, find_copies)                     \
    F(std::optional<std::int64_t>, rename_threshold)        \
    F(std::optional<std::int64_t>, rename_limit)            \
    F(std::optional<bool>, binary)                          \
    F(std::optional<bool>, text)                            \
    F(std::optional<bool>, full_index)                      \
    F(std::optional<std::int64_t>, abbrev)                  \
    F(std::optional<bool>, reverse)                         \
    F(std::optional<bool>, null_terminated)                 \
    F(std::optional<std::string>, src_prefix)               \
    F(std::optional<std::string>, dst_prefix)               \
    F(std::optional<bool>, no_prefix)                       \
    F(std::optional<std::string>, line_prefix)              \
    F(std::optional<std::string>, ignore_submodules)        \
    F(std::optional<std::string>, diff_filter)              \
    F(std::optional<DiffManifestMode>, manifest_mode)       \
    F(std::optional<bool>, boundary_entries)
QOV_MESSAGE(DiffOptions)

// Refuses the options this version does not offer, reporting only the first, in this order:
// find_copies, diff_filter, ignore_submodules, full_index, abbrev, output_format 8 or 9.
// A negative abbrev is an invalid request rather than an unsupported one.
Result<void> reject_unsupported_diff_options(const DiffOptions& options);

// `reserved` is accepted and not acted on.
#define QOV_FIELDS_DiffRequest(F)                 \
    F(RequestMeta, meta)                          \
    F(std::optional<std::string>, reserved)       \
    F(std::vector<std::string>, revisions)        \
    F(std::vector<std::string>, paths)            \
    F(std::optional<DiffOptions>, options)        \
    F(std::optional<bool>, cached)                \
    F(std::optional<bool>, merge_base)            \
    F(std::optional<bool>, tagged)
QOV_MESSAGE(DiffRequest)

// ------------------------------------------------------------------ answer

// `root` is true for the workspace root, whose other keys are null; members leave `root` null.
#define QOV_FIELDS_DiffRepoScope(F)               \
    F(std::optional<bool>, root)                  \
    F(std::optional<std::string>, member_id)      \
    F(std::optional<std::string>, path)           \
    F(std::optional<SourceKind>, source_kind)
QOV_MESSAGE(DiffRepoScope)

#define QOV_VALUES_DiffComparisonMode(V) \
    V(index_to_worktree, 0) V(tree_to_index, 1) V(tree_to_worktree, 2) V(tree_to_tree, 3)
QOV_WIRE_ENUM(DiffComparisonMode)

// A null revision means HEAD; `merge_base` is null when it does not apply.
#define QOV_FIELDS_DiffComparison(F)       \
    F(DiffComparisonMode, mode)            \
    F(std::optional<std::string>, old)     \
    F(std::optional<std::string>, new_)    \
    F(std::optional<bool>, merge_base)
QOV_MESSAGE(DiffComparison)

#define QOV_FIELDS_DiffParsedTarget(F)                 \
    F(std::string, target)                             \
    F(DiffRepoScope, scope)                            \
    F(DiffComparison, comparison)                      \
    F(std::vector<std::string>, paths)                 \
    F(std::optional<std::string>, old_oid)             \
    F(std::optional<std::string>, new_oid)             \
    F(std::optional<std::string>, merge_base_oid)      \
    F(std::optional<std::string>, old_snapshot_id)     \
    F(std::optional<std::string>, new_snapshot_id)
QOV_MESSAGE(DiffParsedTarget)

#define QOV_VALUES_DiffExclusionReason(V) V(not_recorded, 0) V(not_diffable, 1)
QOV_WIRE_ENUM(DiffExclusionReason)

#define QOV_FIELDS_DiffExcludedTarget(F)          \
    F(DiffRepoScope, scope)                       \
    F(DiffExclusionReason, reason)                \
    F(std::optional<std::string>, snapshot_id)    \
    F(std::optional<std::string>, message)
QOV_MESSAGE(DiffExcludedTarget)

// 4 is not used.
#define QOV_VALUES_DiffFileStatus(V) \
    V(added, 0) V(modified, 1) V(deleted, 2) V(renamed, 3) V(type_changed, 5) V(conflicted, 6)
QOV_WIRE_ENUM(DiffFileStatus)

// Modes are the file mode numbers (0o100644 ...), null for a side that does not exist; the line
// counts are null for binary files; `binary` is true or null, never false.
#define QOV_FIELDS_DiffFileEntry(F)                 \
    F(std::string, file_id)                         \
    F(DiffRepoScope, scope)                         \
    F(DiffFileStatus, status)                       \
    F(std::optional<std::string>, old_path)         \
    F(std::optional<std::string>, new_path)         \
    F(std::optional<std::int64_t>, old_mode)        \
    F(std::optional<std::int64_t>, new_mode)        \
    F(std::optional<std::int64_t>, similarity)      \
    F(std::optional<std::int64_t>, additions)       \
    F(std::optional<std::int64_t>, deletions)       \
    F(std::optional<bool>, binary)
QOV_MESSAGE(DiffFileEntry)

// The id of a repository's changed file: the member id ("@root" for the workspace root), "#",
// and the file's position in that repository's diff, counted from 0.
std::string diff_file_id(std::string_view target, std::size_t index);

#define QOV_FIELDS_DiffRepoSummary(F) \
    F(DiffRepoScope, scope)           \
    F(bool, changed)                  \
    F(std::int64_t, files)            \
    F(std::int64_t, additions)        \
    F(std::int64_t, deletions)        \
    F(std::int64_t, entry_count)
QOV_MESSAGE(DiffRepoSummary)

#define QOV_FIELDS_DiffSummary(F)                  \
    F(bool, changed)                               \
    F(std::int64_t, repo_count)                    \
    F(std::int64_t, changed_repos)                 \
    F(std::int64_t, files)                         \
    F(std::int64_t, additions)                     \
    F(std::int64_t, deletions)                     \
    F(std::vector<DiffRepoSummary>, repos_summary)
QOV_MESSAGE(DiffSummary)

// `log_id` is "difflog_" and a decimal counter; `stream_kind` is 1 in every reference built.
#define QOV_FIELDS_DiffOutputLogRef(F)      \
    F(std::string, log_id)                  \
    F(DiffOutputFormat, output_format)      \
    F(std::optional<std::int64_t>, stream_kind)
QOV_MESSAGE(DiffOutputLogRef)

#define QOV_FIELDS_DiffManifestResponse(F)           \
    F(ResponseEnvelope, envelope)                    \
    F(std::vector<DiffFileEntry>, files)             \
    F(std::optional<DiffSummary>, summary)           \
    F(std::vector<DiffParsedTarget>, targets)        \
    F(std::optional<DiffOutputLogRef>, output_log)   \
    F(std::vector<DiffExcludedTarget>, excluded)
QOV_MESSAGE(DiffManifestResponse)

// ------------------------------------------------------------------ output log records

#define QOV_VALUES_DiffOutputRecordKind(V) V(content, 0) V(file_start, 1) V(file_end, 2) V(stale, 3)
QOV_WIRE_ENUM(DiffOutputRecordKind)

// Per file a log holds file_start, then one content or one stale record, then file_end.
// `entry` is filled only when the request asked for boundary entries.
#define QOV_FIELDS_DiffOutputRecord(F)                \
    F(DiffOutputRecordKind, kind)                     \
    F(std::optional<DiffRepoScope>, scope)            \
    F(std::optional<std::string>, file_id)            \
    F(std::optional<DiffFileEntry>, entry)            \
    F(std::optional<cbor::Bytes>, content)            \
    F(std::optional<bool>, stale)                     \
    F(std::optional<std::string>, message)
QOV_MESSAGE(DiffOutputRecord)

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in diff.cpp.
#define QOV_CODECS_diff(C)                                  \
    C(messages::DiffOptions)                               \
    C(messages::DiffRequest)                               \
    C(messages::DiffRepoScope)                             \
    C(messages::DiffComparison)                            \
    C(messages::DiffParsedTarget)                          \
    C(messages::DiffExcludedTarget)                        \
    C(messages::DiffFileEntry)                             \
    C(messages::DiffRepoSummary)                           \
    C(messages::DiffSummary)                               \
    C(messages::DiffOutputLogRef)                          \
    C(messages::DiffManifestResponse)                      \
    C(messages::DiffOutputRecord)

namespace qov_core::protocol {
QOV_CODECS_diff(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
