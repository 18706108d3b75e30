#include "commit_log/merge_state.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace qov_core::commit_log::merge {

namespace {

using Key = std::pair<std::string_view, std::string_view>;

Key key_of(const CommitLogEntry& entry) { return {entry.target.id, entry.commit_id}; }

Key smallest_key(const PendingGroup& group) { return key_of(group.group.entries[group.least_entry]); }

std::int64_t cutoff(std::int64_t group_time) {
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    return group_time < lowest + join_window_seconds ? lowest : group_time - join_window_seconds;
}

bool within_join_window(const CommitLogGroup& group, const CommitLogEntry& entry) {
    std::int64_t low = entry.committer.time, high = low;
    for (const CommitLogEntry& e : group.entries) {
        low = std::min(low, e.committer.time);
        high = std::max(high, e.committer.time);
    }
    // Unsigned, so that no time a commit may record overflows the difference.
    return static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) <=
           static_cast<std::uint64_t>(join_window_seconds);
}

std::size_t combine(std::size_t seed, std::string_view text) {
    return seed ^ (std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// An entry with a marker joins only a marker group of its commit id, an entry without one only a
// single or heuristic group of the same message and author; an entry with an invalid marker joins
// nothing. A new group takes its first entry's key, so groups need no key of their own.
std::optional<std::size_t> entry_join_key(const CommitLogEntry& entry, const coalesce::MarkerIdentity& marker) {
    switch (marker.kind) {
        case coalesce::MarkerIdentity::Kind::CommitId: return combine(1, marker.commit_id);
        case coalesce::MarkerIdentity::Kind::None:
            return combine(combine(combine(2, entry.message), entry.author.name), entry.author.email);
        case coalesce::MarkerIdentity::Kind::Invalid: break;
    }
    return std::nullopt;
}

namespace {

// `group_before`, which the order of unblocked groups compares with at every step: a function
// of this file alone can be inlined there, an exported one is called through the module's
// procedure linkage table.
bool goes_before(const PendingGroup& a, const PendingGroup& b) {
    if (a.group.time != b.group.time) return a.group.time > b.group.time;
    const Key ka = smallest_key(a), kb = smallest_key(b);
    if (ka != kb) return ka < kb;
    return a.sequence < b.sequence;
}

}  // namespace

bool group_before(const PendingGroup& a, const PendingGroup& b) { return goes_before(a, b); }

// Inline, and used only in this file, for the reason `goes_before` is.
inline bool MergeState::GoesFirst::operator()(const PendingGroup* a, const PendingGroup* b) const {
    return goes_before(*a, *b);
}

bool head_before(const CommitLogEntry& a, const CommitLogEntry& b) {
    if (a.committer.time != b.committer.time) return a.committer.time > b.committer.time;
    return std::tie(a.target.id, a.commit_id) < std::tie(b.target.id, b.commit_id);
}

// Inline, as the hottest lookups of the merge, for the reason `goes_before` is.
inline const PendingGroup* MergeState::find(std::uint64_t sequence) const {
    // Pending groups are kept in sequence order, and sequences ascend by at least one, so a group
    // lies no further in than its distance from the first. Groups mostly go out oldest first,
    // which leaves no gap before most groups: the group is then right there, and only a group
    // behind a gap costs a search.
    if (sequences_.empty() || sequence < sequences_.front()) return nullptr;
    const std::size_t last = std::min<std::uint64_t>(sequence - sequences_.front(), sequences_.size() - 1);
    if (sequences_[last] == sequence) return groups_[last].get();
    const auto end = sequences_.begin() + static_cast<std::ptrdiff_t>(last) + 1;
    const auto at = std::lower_bound(sequences_.begin(), end, sequence);
    return at != end && *at == sequence ? groups_[static_cast<std::size_t>(at - sequences_.begin())].get() : nullptr;
}

inline PendingGroup* MergeState::find(std::uint64_t sequence) {
    return const_cast<PendingGroup*>(std::as_const(*this).find(sequence));
}

void MergeState::add_predecessor(PendingGroup& group, std::uint64_t predecessor) {
    if (!group.predecessors.insert(predecessor)) return;
    ++group.waiting_predecessors;
    find(predecessor)->successors.push_back(group.sequence);
}

bool MergeState::depends_on(std::uint64_t start, std::uint64_t sought) const {
    std::unordered_set<std::uint64_t> visited{start};
    std::vector<std::uint64_t> stack{start};
    while (!stack.empty()) {
        const PendingGroup* group = find(stack.back());
        stack.pop_back();
        if (!group) continue;
        if (group->predecessors.contains(sought)) return true;
        for (std::uint64_t p : group->predecessors) {
            if (visited.insert(p).second) stack.push_back(p);
        }
    }
    return false;
}

bool MergeState::try_join(std::size_t repository, CommitLogEntry& entry, const coalesce::MarkerIdentity& marker,
                          std::optional<std::size_t> key) {
    if (!key) return false;
    // The group that took the repository's previous commit, while it is still pending.
    const PendingGroup* previous = last_group_[repository] ? find(*last_group_[repository]) : nullptr;
    const std::uint64_t previous_sequence = previous ? previous->sequence : 0;
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        if (join_keys_[i] != key) continue;
        PendingGroup& candidate = *groups_[i];
        if (candidate.sealed || !coalesce::accepts(candidate.group, entry, marker) ||
            !within_join_window(candidate.group, entry)) {
            continue;
        }
        // Joining a group that the repository's previous group waits for would close a cycle.
        if (previous && depends_on(previous_sequence, candidate.sequence)) continue;

        // Out of the order while its time and least entry change, so the order never sees them move.
        const bool listed = !is_blocked(candidate);
        if (listed) unblocked_.erase(&candidate);
        const CommitLogEntry& least = candidate.group.entries[candidate.least_entry];
        if (key_of(entry) < key_of(least)) candidate.least_entry = candidate.group.entries.size();
        coalesce::join(candidate.group, std::move(entry));
        to_scan_.push_back(candidate.sequence);
        candidate.members.insert(repository);
        if (previous) add_predecessor(candidate, previous_sequence);
        if (!is_blocked(candidate)) unblocked_.insert(&candidate);
        last_group_[repository] = candidate.sequence;
        ++buffered_;
        entry = {};
        return true;
    }
    return false;
}

void MergeState::admit(std::size_t repository, CommitLogGroup&& alone, const coalesce::MarkerIdentity& marker,
                       std::optional<std::size_t> join_key, std::uint64_t arrival) {
    if (try_join(repository, alone.entries.front(), marker, join_key)) return;
    std::unique_ptr<PendingGroup> group = new_group();
    group->sequence = next_sequence_++;
    group->group = std::move(alone);
    group->members.insert(repository);
    group->arrival = arrival;
    to_scan_.push_back(group->sequence);
    sequences_.push_back(group->sequence);
    join_keys_.push_back(join_key);
    groups_.push_back(std::move(group));
    PendingGroup& added = *groups_.back();
    if (last_group_[repository] && find(*last_group_[repository])) add_predecessor(added, *last_group_[repository]);
    if (!is_blocked(added)) unblocked_.insert(&added);
    last_group_[repository] = added.sequence;
    ++buffered_;
}

void MergeState::absorb_seen_siblings(std::span<CursorState> cursors) {
    for (std::size_t i = 0; i < cursors.size(); ++i) {
        if (cursors[i].head && try_join(i, *cursors[i].head, cursors[i].head_marker, cursors[i].head_join_key)) {
            cursors[i].head = nullptr;
        }
    }
}

inline bool MergeState::keeps_unsealed(const PendingGroup& group, std::size_t repository,
                                       const SealView& cursor) const {
    // The cheap tests first; the set lookup last.
    if (cursor.done) return false;
    if (cursor.has_oldest_time && cursor.oldest_time < cutoff(group.group.time)) return false;
    if (cursor.window_full && cursor.window_start > group.arrival) return false;
    return !group.members.contains(repository);
}

void MergeState::seal_groups(std::span<const SealView> cursors) {
    ++seal_pass_;
    std::vector<std::uint64_t> scan = std::move(to_scan_);
    to_scan_.clear();
    for (std::uint64_t sequence : scan) {
        PendingGroup* group = find(sequence);
        if (!group || group->sealed || group->scanned_in == seal_pass_) continue;
        group->scanned_in = seal_pass_;
        std::size_t r = group->seal_scan_from;
        while (r < cursors.size() && !keeps_unsealed(*group, r, cursors[r])) ++r;
        group->seal_scan_from = r;
        group->sealed = r == cursors.size();
        if (group->sealed) {
            if (is_blocked(*group)) ++sealed_blocked_;
            continue;
        }
        std::vector<std::uint64_t>& waiting = waiting_on_[r];
        waiting.push_back(sequence);
        // A repository that stays put collects entries of groups that went or moved on: drop them
        // before they outgrow the pending groups.
        if (waiting.size() > 2 * groups_.size() + 64) {
            std::erase_if(waiting, [&](std::uint64_t s) {
                const PendingGroup* g = find(s);
                return !g || g->sealed || g->seal_scan_from != r;
            });
            std::sort(waiting.begin(), waiting.end());
            waiting.erase(std::unique(waiting.begin(), waiting.end()), waiting.end());
        }
    }
    scan.clear();
    // Kept for the next pass, so that passes allocate nothing once warm.
    if (to_scan_.empty()) to_scan_ = std::move(scan);
}

void MergeState::cursor_moved(std::size_t repository) {
    std::vector<std::uint64_t>& waiting = waiting_on_[repository];
    to_scan_.insert(to_scan_.end(), waiting.begin(), waiting.end());
    waiting.clear();
}

std::optional<CommitLogGroup> MergeState::take_first(bool sealed_only) {
    // An older sealed group never overtakes a newer one that still waits for its siblings: the
    // wait is bounded by the same windows that seal it.
    if (unblocked_.empty() || (sealed_only && !(*unblocked_.begin())->sealed)) return std::nullopt;
    PendingGroup& first = **unblocked_.begin();
    unblocked_.erase(unblocked_.begin());
    CommitLogGroup out = std::move(first.group);
    buffered_ -= out.entries.size();
    const auto at = std::lower_bound(sequences_.begin(), sequences_.end(), first.sequence);
    const auto index = at - sequences_.begin();
    // Held here until its successors are released, since they are read from it.
    std::unique_ptr<PendingGroup> gone = std::move(groups_[static_cast<std::size_t>(index)]);
    groups_.erase(groups_.begin() + index);
    join_keys_.erase(join_keys_.begin() + index);
    sequences_.erase(at);
    for (std::uint64_t s : gone->successors) {
        PendingGroup* waiting = find(s);
        if (!waiting || --waiting->waiting_predecessors != 0) continue;
        if (waiting->sealed) --sealed_blocked_;
        unblocked_.insert(waiting);
    }
    spare_.push_back(std::move(gone));
    return out;
}

std::unique_ptr<PendingGroup> MergeState::new_group() {
    if (spare_.empty()) return std::make_unique<PendingGroup>();
    std::unique_ptr<PendingGroup> group = std::move(spare_.back());
    spare_.pop_back();
    SortedSet<std::size_t> members = std::move(group->members);
    SortedSet<std::uint64_t> predecessors = std::move(group->predecessors);
    std::vector<std::uint64_t> successors = std::move(group->successors);
    members.clear();
    predecessors.clear();
    successors.clear();
    // Every other field as a new group has it.
    *group = PendingGroup{};
    group->members = std::move(members);
    group->predecessors = std::move(predecessors);
    group->successors = std::move(successors);
    return group;
}

std::optional<CommitLogGroup> MergeState::take_ready() { return take_first(true); }
std::optional<CommitLogGroup> MergeState::take_forced() { return take_first(false); }

std::optional<std::size_t> MergeState::closure_progress_cursor(std::span<const CursorState> cursors) const {
    // A sealed group whose predecessors have all gone out waits for nothing; when no sealed group
    // waits, there is nothing to look for.
    if (sealed_blocked_ == 0) return std::nullopt;
    // Every group that some sealed group waits for, directly or through others.
    std::unordered_set<std::uint64_t> visited;
    std::unordered_set<std::uint64_t> awaited;
    std::vector<std::uint64_t> stack;
    for (const std::unique_ptr<PendingGroup>& g : groups_) {
        if (g->sealed && visited.insert(g->sequence).second) stack.push_back(g->sequence);
    }
    while (!stack.empty()) {
        const PendingGroup* group = find(stack.back());
        stack.pop_back();
        if (!group) continue;
        for (std::uint64_t p : group->predecessors) {
            awaited.insert(p);
            if (visited.insert(p).second) stack.push_back(p);
        }
    }
    const PendingGroup* candidate = nullptr;
    for (const std::unique_ptr<PendingGroup>& g : groups_) {
        if (g->sealed || !awaited.contains(g->sequence) || is_blocked(*g)) continue;
        if (!candidate || goes_before(*g, *candidate)) candidate = g.get();
    }
    if (!candidate) return std::nullopt;

    std::optional<std::size_t> best;
    for (std::size_t r = 0; r < cursors.size(); ++r) {
        if (!cursors[r].head || !keeps_unsealed(*candidate, r, SealView::of(cursors[r]))) continue;
        if (!best || cursor_head_before(cursors[r], cursors[*best])) best = r;
    }
    return best;
}

}  // namespace qov_core::commit_log::merge
