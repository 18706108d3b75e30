#pragma once

// The producer of a diff output log: for every planned file of every target, in plan order, a
// start record, the file's rendered bytes (or a note that the working tree no longer shows the
// planned change), and an end record. It runs once on the request's thread and always leaves the
// log finished: sealed after the last file, closed as failed when a diff or a rendering fails
// (the failed file leaves no record), closed when a stop was asked for.

#include <vector>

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

struct ProducerTarget {
    git::RepoPtr repository;
    model::RepoDiffComparison comparison;
    model::RepoDiffOptions options;
    render::options::RenderOptions render;
    protocol::messages::DiffRepoScope scope;
    std::vector<ProducerEntry> entries;
    // The entries' bytes from the diff that planned them, when there is one: used as they are
    // while its witness holds, in place of diffing the entries again.
    std::optional<render::patch::PlannedBytes> planned;
};

// Output format 1 renders raw lines, every other format patches.
Result<void> run_producer(const log_service::DiffLog& log, std::vector<ProducerTarget> targets,
                          bool include_file_entries, std::int64_t output_format);

// A start (kind 1) or end (kind 2) record: the scope, the file id and, when given, the entry.
protocol::messages::DiffOutputRecord boundary_record(protocol::messages::DiffOutputRecordKind kind,
                                                      const protocol::messages::DiffRepoScope& scope,
                                                      const std::string& file_id,
                                                      const std::optional<protocol::messages::DiffFileEntry>& file);

}  // namespace qov_core::diff::output
