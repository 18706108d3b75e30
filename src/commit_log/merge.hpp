#pragma once

// The histories of a log request merged into one stream, newest first. Each repository is read
// on a reader thread of its own, which reads a bounded stretch ahead of what the merging thread
// has taken (see reader_link.hpp) and reads only while it holds a permit of the shared read
// budget. Commits of one workspace commit
// in several repositories come out as one group; no repository's commits ever come out of that
// repository's own order; reading stops for every repository once the entry limit is met.
//
// Every reader thread is started and ended within one call: the call returns only after all of
// them have ended, whatever stopped the stream. A repository whose reader cannot be started, or
// whose reader fails, yields a degradation like any other unreadable repository.

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "commit_log/request.hpp"
#include "operation/commit_log/aggregate.hpp"
#include "operation/commit_log/coalesce.hpp"
#include "protocol/messages/commit_log.hpp"

namespace qov_core::commit_log::merge {

using operation::commit_log::CommitLogDegradation;
using operation::commit_log::RepositoryHistory;
using operation::commit_log::coalesce::CommitLogGroup;

using CommitLogMergedEvent = std::variant<CommitLogGroup, CommitLogDegradation>;
// Called on the merging thread, one event at a time, in output order; the event is the sink's
// to keep.
using MergedEventSink = std::function<void(CommitLogMergedEvent&&)>;

inline constexpr std::uint64_t default_entry_limit = 50;
inline constexpr std::uint64_t default_read_budget = 50;

struct CommitLogMergeOptions {
    std::optional<std::uint64_t> entry_limit;  // groups to emit; none means all
    std::uint64_t read_budget = default_read_budget;
    bool grouping = true;

    static CommitLogMergeOptions from_request(const protocol::messages::LogRequest& request, bool has_ranges);
};

struct CommitLogStreamResult {
    operation::commit_log::aggregate::CommitLogAggregateCollector::Finished aggregate;
    std::uint64_t emitted = 0;        // groups, degradations not counted
    std::uint64_t peak_buffered = 0;  // entries held in pending groups at once
    std::uint64_t peak_active = 0;    // repositories reading at once
};

// Every event is observed by the aggregate collector before the sink gets it. Never fails: a
// repository's problems arrive as degradations, and what the sink does with an event is its own.
CommitLogStreamResult stream_request_histories(request::CommitLogHistories histories,
                                               const protocol::messages::LogRequest& request,
                                               const MergedEventSink& sink);

CommitLogStreamResult stream_histories(std::vector<RepositoryHistory> histories, const CommitLogMergeOptions& options,
                                       bool strict, const MergedEventSink& sink);

}  // namespace qov_core::commit_log::merge
