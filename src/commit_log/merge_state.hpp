#pragma once

// The merging thread's bookkeeping: what each repository has delivered so far (`CursorState`)
// and the groups that may still grow (`MergeState`). A group is emitted only once it is sealed,
// that is once no other repository can still deliver a commit that would join it, and only after
// every group it depends on: a group that takes a repository's commit depends on the group that
// took that repository's previous commit, so each repository's own order survives clocks that
// disagree. A join that would close a cycle of dependencies is refused, so some pending group is
// always free to go.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "commit_log/reader_link.hpp"
#include "operation/commit_log/coalesce.hpp"
#include "operation/commit_log/history.hpp"

namespace qov_core::commit_log::merge {

using operation::commit_log::CommitLogDegradation;
using operation::commit_log::CommitLogEntry;
using operation::commit_log::CommitLogEvent;
using operation::commit_log::coalesce::CommitLogGroup;
namespace coalesce = operation::commit_log::coalesce;

// Commits of one workspace commit are joined only while their committer times span at most this.
inline constexpr std::int64_t join_window_seconds = 60;
// A group stops waiting for a repository that delivered this many commits since the group began.
inline constexpr std::size_t arrival_window = 64;

// Equal for an entry and a pending group whenever the group may take the entry; none for an
// entry that joins nothing (`marker` is the entry's `marker_identity`).
std::optional<std::size_t> entry_join_key(const CommitLogEntry& entry, const coalesce::MarkerIdentity& marker);

// What a reader hands over: an event of its history, and for an entry the marker its message
// carries and its join key, which the reader works out so that the merging thread never parses
// or hashes a message.
struct HistoryRead {
    // An entry comes as the group of itself alone, made by the reader, so that a commit that
    // begins a group costs the merging thread no allocation.
    std::variant<CommitLogGroup, CommitLogDegradation> event;
    coalesce::MarkerIdentity marker;
    std::optional<std::size_t> join_key;
};

// One repository as the merging thread sees it, in target order.
struct CursorState {
    std::optional<std::int64_t> oldest_time;  // smallest committer time received so far
    MergingEnd<std::optional<HistoryRead>> reader;  // an empty read is the end of the history
    // Taken from the reader, not yet received, from `next_taken` on.
    std::vector<std::optional<HistoryRead>> taken;
    std::size_t next_taken = 0;
    std::deque<std::uint64_t> arrivals;  // arrival numbers of the latest entries, at most `arrival_window`
    // Received, not yet admitted: the entry of a group of `taken`, which keeps it until the next
    // is received. Moving each entry out to a place of its own cost the merging thread a copy of
    // its bytes.
    CommitLogEntry* head = nullptr;
    CommitLogGroup* head_group = nullptr;  // the group of `head` alone
    // The committer time of `head`, as its group holds it, and where the repository's target id
    // sorts among all targets (equal ids, equal ranks): ordering the heads by these reads no
    // entry, each of which another thread wrote, and a read of one cost the merge a cache miss.
    std::int64_t head_time = 0;
    std::size_t target_rank = 0;
    coalesce::MarkerIdentity head_marker;  // the marker of `head`
    std::optional<std::size_t> head_join_key;  // the join key of `head`
    bool done = false;
};

// What sealing reads of a cursor, kept for every cursor side by side: a sealing pass looks at
// many repositories for every group it scans, and reading each from its cursor cost a cache miss
// per look. The merge refreshes a cursor's view whenever the cursor receives something.
struct SealView {
    std::int64_t oldest_time = 0;  // when `has_oldest_time`
    // The earliest of the latest `arrival_window` arrivals, when the cursor has had that many.
    std::uint64_t window_start = 0;
    bool has_oldest_time = false;
    bool window_full = false;
    bool done = false;

    static SealView of(const CursorState& cursor) {
        SealView view;
        view.has_oldest_time = cursor.oldest_time.has_value();
        view.oldest_time = cursor.oldest_time.value_or(0);
        view.window_full = cursor.arrivals.size() >= arrival_window;
        view.window_start = view.window_full ? cursor.arrivals.front() : 0;
        view.done = cursor.done;
        return view;
    }
};

// A small set kept as a sorted vector: a group holds a few members and predecessors, and a tree
// node for each cost the merging thread an allocation and a free per commit.
template <class T>
class SortedSet {
  public:
    bool contains(const T& value) const { return std::binary_search(items_.begin(), items_.end(), value); }
    // False when the value was there already.
    bool insert(const T& value) {
        const auto at = std::lower_bound(items_.begin(), items_.end(), value);
        if (at != items_.end() && *at == value) return false;
        items_.insert(at, value);
        return true;
    }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    // Empty, keeping the room it had.
    void clear() { items_.clear(); }

  private:
    std::vector<T> items_;
};

struct PendingGroup {
    CommitLogGroup group;
    std::uint64_t sequence = 0;
    SortedSet<std::size_t> members;          // cursor indexes
    SortedSet<std::uint64_t> predecessors;   // groups to emit before this one
    std::uint64_t arrival = 0;              // arrival count when the group began
    bool sealed = false;

    // Kept so that no step of the merge rescans what it already knows:
    std::size_t waiting_predecessors = 0;  // predecessors still pending
    std::vector<std::uint64_t> successors;  // pending groups that have this one among their predecessors
    std::size_t least_entry = 0;            // the entry with the smallest (target id, commit id)
    // Every repository before this one has stopped keeping the group unsealed, and none starts
    // again: a repository only ever moves further past a group.
    std::size_t seal_scan_from = 0;
    std::uint64_t scanned_in = 0;  // the last sealing pass that looked at the group
};

// Whether `a` goes out before `b`: the later time first, then the smaller (target id, commit id)
// over each group's entries; equal groups keep creation order.
bool group_before(const PendingGroup& a, const PendingGroup& b);

// The order of repository heads: the latest committer time first, then target id, then commit id.
bool head_before(const CommitLogEntry& a, const CommitLogEntry& b);
// `head_before` of two cursors' heads, which both have one.
inline bool cursor_head_before(const CursorState& a, const CursorState& b) {
    if (a.head_time != b.head_time) return a.head_time > b.head_time;
    if (a.target_rank != b.target_rank) return a.target_rank < b.target_rank;
    return head_before(*a.head, *b.head);
}

class MergeState {
  public:
    explicit MergeState(std::size_t repositories) : last_group_(repositories), waiting_on_(repositories) {}

    // The entry joins a pending group, or begins one after the repository's previous group;
    // `marker` is the entry's `marker_identity` and `join_key` its `entry_join_key`.
    // `alone` is the group of the entry alone (`coalesce::group_of`), which a new group takes as it
    // is.
    void admit(std::size_t repository, CommitLogGroup&& alone, const coalesce::MarkerIdentity& marker,
               std::optional<std::size_t> join_key, std::uint64_t arrival);
    // Joins the entry to the first pending group that can take it; the entry is moved from only
    // when it joins.
    bool try_join(std::size_t repository, CommitLogEntry& entry, const coalesce::MarkerIdentity& marker,
                  std::optional<std::size_t> join_key);
    // Every head that can join a pending group does, and leaves its cursor.
    void absorb_seen_siblings(std::span<CursorState> cursors);

    // Seals the groups that no repository keeps open any longer. A group stays unsealed for the
    // repository its scan stopped at until that repository receives something or the group takes
    // an entry, so only new groups, groups that grew and the groups of repositories that moved
    // are looked at again.
    void seal_groups(std::span<const SealView> cursors);
    // The repository's cursor received something (or its end) since the last sealing pass.
    void cursor_moved(std::size_t repository);
    bool is_blocked(const PendingGroup& group) const { return group.waiting_predecessors != 0; }
    // Whether the group `start` must wait, through predecessors, for the group `sought`.
    bool depends_on(std::uint64_t start, std::uint64_t sought) const;

    // The unblocked group that goes out first, when it is sealed.
    std::optional<CommitLogGroup> take_ready();
    // The unblocked group that goes out first, sealed or not; used once reading has stopped.
    std::optional<CommitLogGroup> take_forced();

    // A repository whose next commit may let a sealed group that waits on others go out.
    std::optional<std::size_t> closure_progress_cursor(std::span<const CursorState> cursors) const;

    bool empty() const { return groups_.empty(); }
    std::size_t pending_count() const { return groups_.size(); }
    std::size_t buffered_entries() const { return buffered_; }

  private:
    const PendingGroup* find(std::uint64_t sequence) const;
    PendingGroup* find(std::uint64_t sequence);
    // Makes `predecessor`, a pending group, one of the group's predecessors.
    void add_predecessor(PendingGroup& group, std::uint64_t predecessor);
    bool keeps_unsealed(const PendingGroup& group, std::size_t repository, const SealView& cursor) const;
    std::optional<CommitLogGroup> take_first(bool sealed_only);
    // A pending group for a new group to take: one that went out, as new, or a new one.
    std::unique_ptr<PendingGroup> new_group();

    // Creation order, so sequences ascend; held by pointer, so that a group leaving the middle
    // moves no other group. `sequences_` holds their sequences in the same order, side by side,
    // so that finding a group searches them without visiting a group.
    std::vector<std::unique_ptr<PendingGroup>> groups_;
    // Groups that went out, kept with the room of their sets: a group allocated and freed them
    // all, several allocations and frees of the merging thread for every commit.
    std::vector<std::unique_ptr<PendingGroup>> spare_;
    std::vector<std::uint64_t> sequences_;
    // Which entries each group may take, side by side likewise: an entry whose join key differs
    // is never accepted, so a join visits only the groups of its key, and none is visited to
    // learn that its key differs. Fixed at creation, as a group's kind family and first entry
    // are; none for a group that takes nothing.
    std::vector<std::optional<std::size_t>> join_keys_;
    std::vector<std::optional<std::uint64_t>> last_group_;
    // Unsealed groups by the repository their scan stopped at, and the groups to scan at the next
    // pass; either may name a group more than once or one that has gone, which a pass skips.
    std::vector<std::vector<std::uint64_t>> waiting_on_;
    std::vector<std::uint64_t> to_scan_;
    // The groups that wait for no predecessor, in output order, so that the next to go out is
    // found without looking at every pending group. A group leaves the order while it changes.
    struct GoesFirst {
        bool operator()(const PendingGroup* a, const PendingGroup* b) const;
    };
    std::set<PendingGroup*, GoesFirst> unblocked_;
    // Sealed groups that still wait for a predecessor; a sealed group never gains one.
    std::size_t sealed_blocked_ = 0;
    std::uint64_t seal_pass_ = 0;
    std::uint64_t next_sequence_ = 0;
    std::size_t buffered_ = 0;
};


}  // namespace qov_core::commit_log::merge
