#include "commit_log/merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <exception>
#include <limits>
#include <span>
#include <thread>

#include "commit_log/merge_state.hpp"
#include "commit_log/read_budget.hpp"
#include "commit_log/reader_link.hpp"

namespace qov_core::commit_log::merge {

namespace msg = protocol::messages;
using operation::commit_log::CommitLogTarget;
using operation::commit_log::RepositoryMessages;
using operation::commit_log::aggregate::CommitLogAggregateCollector;

namespace {

using Delivery = std::optional<HistoryRead>;
using Link = ReaderLink<Delivery>;

// How many answers each reader may hold ahead of the merge. Every refill of a reader's buffer
// costs the merging thread a wake-up of that reader, which on a busy machine takes it tens of
// microseconds, so a few readers read further ahead than many would; what all of them hold
// together stays bounded.
constexpr std::size_t ahead_of_all_readers = 65536;
constexpr std::size_t most_ahead_of_one_reader = 512;
// Answers the merging thread takes from a reader under one lock, at most, when it takes every
// commit; a log with a limit takes one at a time, so that taking never lets a reader read further
// ahead than the merge has come.
constexpr std::size_t taken_at_once = 64;

std::size_t reader_ahead(std::size_t readers) {
    return std::clamp(ahead_of_all_readers / std::max<std::size_t>(readers, 1), Link::default_max_ahead,
                      most_ahead_of_one_reader);
}

// One repository's reader: it reads while the link has room for another event, under one permit
// for each stretch of reading, and waits for room holding none. A link that the merging thread
// dropped ends it.
void read_history(RepositoryHistory history, ReadingEnd<Delivery> link, ReadBudget& budget) {
    try {
        std::optional<RepositoryMessages> messages;
        {
            const ReadPermit permit = budget.acquire();
            messages.emplace(history.messages());
        }
        while (link->wait_room()) {
            const ReadPermit permit = budget.acquire();
            for (;;) {
                Delivery read;
                if (std::optional<CommitLogEvent> event = messages->next()) {
                    if (auto* entry = std::get_if<CommitLogEntry>(&*event)) {
                        coalesce::MarkerIdentity marker = coalesce::marker_identity(entry->message);
                        const std::optional<std::size_t> key = entry_join_key(*entry, marker);
                        CommitLogGroup alone = coalesce::group_of(std::move(*entry), marker);
                        read.emplace(HistoryRead{std::move(alone), std::move(marker), key});
                    } else {
                        read.emplace(HistoryRead{std::get<CommitLogDegradation>(std::move(*event)),
                                                 coalesce::MarkerIdentity::none(), std::nullopt});
                    }
                }
                const bool end = !read;
                const Handover handed = link->answer(std::move(read));
                if (handed == Handover::Dropped || end) return;
                if (handed == Handover::Full) break;
            }
        }
    } catch (const std::exception& e) {
        if (!link->wait_room()) return;
        link->answer(HistoryRead{std::get<CommitLogDegradation>(operation::commit_log::degradation(
                                     history.target, fmt::format("history reader failed: {}", e.what()))),
                                 coalesce::MarkerIdentity::none(), std::nullopt});
    }
}

// The reader threads of one call; all of them are joined before the call returns.
class ReaderScope {
  public:
    ReaderScope() = default;
    ReaderScope(const ReaderScope&) = delete;
    ReaderScope& operator=(const ReaderScope&) = delete;
    ~ReaderScope() { join(); }

    // Room for every reader first, so that keeping a started thread never fails.
    void reserve(std::size_t count) { threads_.reserve(count); }
    void add(std::thread thread) { threads_.push_back(std::move(thread)); }
    void join() {
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
        threads_.clear();
    }

  private:
    std::vector<std::thread> threads_;
};

// The repository whose head goes next: the latest head by `head_before`, the earlier repository on
// a full tie. Kept as a winner tree over the cursors, each inner node holding the cursor that goes
// first among those below it, so that a cursor whose head changed costs a comparison per level
// rather than one per cursor.
class HeadOrder {
  public:
    void reset(const std::vector<CursorState>& cursors) {
        cursors_ = &cursors;
        leaves_ = std::bit_ceil(std::max<std::size_t>(cursors.size(), 1));
        nodes_.assign(2 * leaves_, none);
        for (std::size_t i = 0; i < cursors.size(); ++i) nodes_[leaves_ + i] = i;
        for (std::size_t node = leaves_ - 1; node >= 1; --node) nodes_[node] = winner(node);
    }
    // The cursor's head changed.
    void update(std::size_t cursor) {
        for (std::size_t node = (leaves_ + cursor) / 2; node >= 1; node /= 2) nodes_[node] = winner(node);
    }
    std::optional<std::size_t> first() const {
        const std::size_t found = nodes_[1];
        if (found == none || !(*cursors_)[found].head) return std::nullopt;
        return found;
    }

  private:
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    bool has_head(std::size_t cursor) const { return cursor != none && (*cursors_)[cursor].head; }
    // Every cursor under the left child comes before every cursor under the right one.
    std::size_t winner(std::size_t node) const {
        const std::size_t left = nodes_[2 * node], right = nodes_[2 * node + 1];
        if (!has_head(left)) return has_head(right) ? right : left;
        if (!has_head(right)) return left;
        return cursor_head_before((*cursors_)[right], (*cursors_)[left]) ? right : left;
    }

    const std::vector<CursorState>* cursors_ = nullptr;
    std::size_t leaves_ = 1;
    std::vector<std::size_t> nodes_;
};

class Merge {
  public:
    Merge(const CommitLogMergeOptions& options, CommitLogAggregateCollector& collector, const MergedEventSink& sink)
        : options_(options), collector_(collector), sink_(sink), budget_(options.read_budget) {}

    CommitLogStreamResult run(std::vector<RepositoryHistory> histories) {
        start(std::move(histories));
        MergeState state(cursors_.size());
        loop(state);
        // Dropping the cursors ends every link, so each reader ends once it is done computing or
        // waiting; only then are they awaited.
        cursors_.clear();
        readers_.join();
        CommitLogStreamResult result;
        result.emitted = emitted_;
        result.peak_buffered = peak_buffered_;
        result.peak_active = budget_.max_active();
        return result;
    }

  private:
    void start(std::vector<RepositoryHistory> histories) {
        cursors_.resize(histories.size());
        readers_.reserve(histories.size());
        std::vector<std::optional<CommitLogDegradation>> unstarted(histories.size());
        const std::size_t ahead = reader_ahead(histories.size());
        // A log without an entry limit takes every commit of every history. Its readers still
        // give one commit each before any reads further ahead: the merge begins only once every
        // history has given its first, and readers that each read their whole bound first kept
        // the last of them waiting for a core.
        const Link::Start start = options_.entry_limit ? Link::Start::Small : Link::Start::FullAfterFirst;
        rank_targets(histories);
        for (std::size_t i = 0; i < histories.size(); ++i) {
            auto link = std::make_shared<Link>(true, ahead, start);
            cursors_[i].reader = MergingEnd<Delivery>(link);
            const CommitLogTarget target = histories[i].target;
            try {
                readers_.add(std::thread(read_history, std::move(histories[i]), ReadingEnd<Delivery>(link),
                                         std::ref(budget_)));
            } catch (const std::exception& e) {
                unstarted[i] = std::get<CommitLogDegradation>(operation::commit_log::degradation(
                    target, fmt::format("could not start history reader: {}", e.what())));
                cursors_[i].done = true;
            }
        }
        for (std::size_t i = 0; i < cursors_.size(); ++i) {
            if (unstarted[i]) emit(std::move(*unstarted[i]));
            else receive_head(i);
        }
        seal_views_.clear();
        for (const CursorState& cursor : cursors_) seal_views_.push_back(SealView::of(cursor));
        heads_.reset(cursors_);
    }

    void rank_targets(const std::vector<RepositoryHistory>& histories) {
        std::vector<std::size_t> by_id(histories.size());
        for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
        std::sort(by_id.begin(), by_id.end(),
                  [&](std::size_t a, std::size_t b) { return histories[a].target.id < histories[b].target.id; });
        std::size_t rank = 0;
        for (std::size_t i = 0; i < by_id.size(); ++i) {
            if (i > 0 && histories[by_id[i - 1]].target.id != histories[by_id[i]].target.id) ++rank;
            cursors_[by_id[i]].target_rank = rank;
        }
    }

    bool below_limit() const { return !options_.entry_limit || emitted_ < *options_.entry_limit; }

    void emit(CommitLogMergedEvent event) {
        if (const auto* group = std::get_if<CommitLogGroup>(&event)) {
            collector_.observe_group(*group);
            ++emitted_;
        } else {
            collector_.observe_degradation(std::get<CommitLogDegradation>(event));
        }
        sink_(std::move(event));
    }

    // The answers the reader gave since the last take, taken together.
    Delivery* next_delivery(CursorState& cursor) const {
        if (cursor.next_taken == cursor.taken.size()) {
            cursor.taken.clear();
            cursor.next_taken = 0;
            if (!cursor.reader->take_some(cursor.taken, options_.entry_limit ? 1 : taken_at_once)) return nullptr;
        }
        return &cursor.taken[cursor.next_taken++];
    }

    void receive_head(std::size_t index) {
        CursorState& cursor = cursors_[index];
        while (!cursor.done) {
            Delivery* received = next_delivery(cursor);
            if (!received || !*received) {
                cursor.done = true;
                return;
            }
            auto& event = (*received)->event;
            if (auto* degradation = std::get_if<CommitLogDegradation>(&event)) {
                emit(std::move(*degradation));
                continue;
            }
            CommitLogGroup& alone = std::get<CommitLogGroup>(event);
            // The group of one entry has the entry's committer time.
            const std::int64_t time = alone.time;
            if (arrivals_ < std::numeric_limits<std::uint64_t>::max()) ++arrivals_;
            cursor.oldest_time = std::min(cursor.oldest_time.value_or(time), time);
            cursor.arrivals.push_back(arrivals_);
            if (cursor.arrivals.size() > arrival_window) cursor.arrivals.pop_front();
            cursor.head = &alone.entries.front();
            cursor.head_group = &alone;
            cursor.head_time = time;
            cursor.head_marker = std::move((*received)->marker);
            cursor.head_join_key = (*received)->join_key;
            return;
        }
    }

    void emit_forced(MergeState& state) {
        while (!state.empty() && below_limit()) {
            auto group = state.take_forced();
            if (!group) return;  // a cycle of predecessors, which joins never form
            emit(std::move(*group));
        }
    }

    void note_buffered(const MergeState& state) {
        peak_buffered_ = std::max<std::uint64_t>(peak_buffered_, state.buffered_entries());
    }

    void loop(MergeState& state) {
        for (;;) {
            state.seal_groups(seal_views_);
            while (below_limit()) {
                auto ready = state.take_ready();
                if (!ready) break;
                emit(std::move(*ready));
            }
            if (!below_limit()) return;

            std::optional<std::size_t> chosen = state.closure_progress_cursor(cursors_);
            if (!chosen) chosen = heads_.first();
            if (!chosen) {
                emit_forced(state);
                return;
            }
            CursorState& cursor = cursors_[*chosen];
            if (!options_.grouping) {
                auto single =
                    operation::commit_log::coalesce::assemble_commit_log_groups(std::span(cursor.head, 1), false);
                cursor.head = nullptr;
                cursor.head_group = nullptr;
                emit(std::move(single.front()));
                if (!below_limit()) return;
            } else {
                state.admit(*chosen, std::move(*cursor.head_group), cursor.head_marker, cursor.head_join_key,
                            arrivals_);
                cursor.head = nullptr;
                cursor.head_group = nullptr;
                note_buffered(state);
                if (options_.entry_limit && state.pending_count() >= *options_.entry_limit - emitted_) {
                    // Enough groups are held to fill the output: complete them with the heads already
                    // read and stop reading.
                    state.absorb_seen_siblings(cursors_);
                    note_buffered(state);
                    emit_forced(state);
                    return;
                }
            }
            receive_head(*chosen);
            seal_views_[*chosen] = SealView::of(cursors_[*chosen]);
            heads_.update(*chosen);
            state.cursor_moved(*chosen);
        }
    }

    const CommitLogMergeOptions& options_;
    CommitLogAggregateCollector& collector_;
    const MergedEventSink& sink_;
    // Declared before the readers, which use it until they are joined.
    ReadBudget budget_;
    ReaderScope readers_;
    std::vector<CursorState> cursors_;
    std::vector<SealView> seal_views_;  // of `cursors_`, as of their latest receipt
    HeadOrder heads_;
    std::uint64_t arrivals_ = 0;
    std::uint64_t emitted_ = 0;
    std::uint64_t peak_buffered_ = 0;
};

}  // namespace

CommitLogMergeOptions CommitLogMergeOptions::from_request(const msg::LogRequest& request, bool has_ranges) {
    CommitLogMergeOptions options;
    const auto& log = request.options;
    if (log && log->limit) {
        if (*log->limit > 0) options.entry_limit = static_cast<std::uint64_t>(*log->limit);
    } else if (!has_ranges && (!log || (!log->since && !log->until))) {
        options.entry_limit = default_entry_limit;
    }
    const auto& policy = request.meta.policy;
    if (policy && policy->concurrency && *policy->concurrency > 0) {
        options.read_budget = static_cast<std::uint64_t>(*policy->concurrency);
    }
    options.grouping = !log || log->coalesce.value_or(true);
    return options;
}

CommitLogStreamResult stream_histories(std::vector<RepositoryHistory> histories, const CommitLogMergeOptions& options,
                                       bool strict, const MergedEventSink& sink) {
    std::vector<CommitLogTarget> targets;
    targets.reserve(histories.size());
    for (const RepositoryHistory& h : histories) targets.push_back(h.target);
    CommitLogAggregateCollector collector(targets, strict);
    CommitLogStreamResult result = Merge(options, collector, sink).run(std::move(histories));
    result.aggregate = std::move(collector).finish();
    return result;
}

CommitLogStreamResult stream_request_histories(request::CommitLogHistories histories, const msg::LogRequest& request,
                                               const MergedEventSink& sink) {
    const CommitLogMergeOptions options = CommitLogMergeOptions::from_request(request, histories.has_ranges);
    return stream_histories(std::move(histories.histories), options, histories.strict, sink);
}

}  // namespace qov_core::commit_log::merge
