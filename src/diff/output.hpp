#pragma once

// The producer of a diff output log: for every planned file of every target, in plan order, a
// start record, the file's rendered bytes (or a note that the working tree no longer shows the
// planned change), and an end record. It runs once on the request's thread and always leaves the
// log finished: sealed after the last file, closed as failed when a diff or a rendering fails
// (the failed file leaves no record), closed when a stop was asked for.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "cbor/cbor.hpp"
#include "diff/log_service.hpp"
#include "diff/render/options.hpp"
#include "diff/render/patch.hpp"
#include "git/diff_service_records.hpp"
#include "git/git2_handles.hpp"
#include "protocol/messages/diff.hpp"

namespace qov_core::diff::output {

struct ProducerEntry {
    model::RepoDiffEntry entry;
    protocol::messages::DiffFileEntry file;  // key 1 is the file id
};

// A file's start, content and end records, encoded.
using EncodedFile = std::array<cbor::Bytes, 3>;

struct ProducerTarget {
    // Opened from `directory` only when the entries are diffed again.
    git::RepoPtr repository;
    std::filesystem::path directory;
    model::RepoDiffComparison comparison;
    model::RepoDiffOptions options;
    render::options::RenderOptions render;
    protocol::messages::DiffRepoScope scope;
    std::vector<ProducerEntry> entries;
    // The entries' bytes from the diff that planned them, when there is one: used as they are
    // while its witness holds, in place of diffing the entries again.
    std::optional<render::patch::PlannedBytes> planned;
    // The records `encode_planned` makes of those bytes, when they were encoded beforehand.
    std::vector<EncodedFile> encoded;
};

// The records of each file as the producer writes them from the planning diff's bytes, one per
// file in its order (`files` and `bytes` side by side). Made where a target is planned, side by
// side with the other targets, so that the producer has only to check that the bytes still hold.
std::vector<EncodedFile> encode_planned(const protocol::messages::DiffRepoScope& scope,
                                        const std::vector<protocol::messages::DiffFileEntry>& files,
                                        const std::vector<std::string>& bytes, bool include_file_entries);

// Output format 1 renders raw lines, every other format patches.
Result<void> run_producer(const log_service::DiffLog& log, std::vector<ProducerTarget> targets,
                          bool include_file_entries, std::int64_t output_format);

// A start (kind 1) or end (kind 2) record: the scope, the file id and, when given, the entry.
protocol::messages::DiffOutputRecord boundary_record(protocol::messages::DiffOutputRecordKind kind,
                                                      const protocol::messages::DiffRepoScope& scope,
                                                      const std::string& file_id,
                                                      const std::optional<protocol::messages::DiffFileEntry>& file);

}  // namespace qov_core::diff::output
