/*
 * Walks an object graph depth first to decide whether protected roots, and all that lies below
 * them, are present. `check_history` starts from the eligible roots the reader retains,
 * `check_connectivity` from the protected roots themselves. Both settle the cheap refusals first,
 * then `run` one `Verifier` and consume it with the matching conclude method. Each object is read
 * at most once and its state kept in `NodeStates`; a missing object makes the objects above it
 * incomplete and the walk goes on. Cancellation, a crossed limit or any other read error ends the
 * walk as `Unknown`, never as a verdict on the history.
 */
#include "history_check.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace qov_history_check {

namespace contract = qov_repo_contract;
using contract::UnknownKind;

namespace {

// Lies under "refs/qov/", which is also a transient prefix, so `is_eligible_witness_root` has to
// test this one first.
constexpr std::string_view import_ref_prefix = "refs/qov/local-imports/";

// Refs that Git or this system remove on their own when an operation ends.
constexpr std::string_view transient_refs[] = {
    "ORIG_HEAD",   "MERGE_HEAD",  "FETCH_HEAD",  "AUTO_MERGE",
    "REVERT_HEAD", "REBASE_HEAD", "BISECT_HEAD", "CHERRY_PICK_HEAD",
};
constexpr std::string_view transient_prefixes[] = {"refs/bisect/", "refs/rewritten/", "refs/qov/"};

// 20 for a SHA-1 id, 32 for SHA-256.
std::uint64_t id_bytes(const ObjectId& id) { return id.bytes().size(); }

// The bytes of a root's source texts, as the bookkeeping counts them.
std::uint64_t source_text_bytes(const contract::RootSource& source) {
    return std::visit(
        [](const auto& s) -> std::uint64_t {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, contract::source::Ref> || std::is_same_v<S, contract::source::AnnotatedTag>) {
                return s.name.size();
            } else if constexpr (std::is_same_v<S, contract::source::Reflog>) {
                return s.reference.size();
            } else if constexpr (std::is_same_v<S, contract::source::CoordinationRecord>) {
                return s.record.size() + s.object.size();
            } else if constexpr (std::is_same_v<S, contract::source::Other>) {
                return s.detail.size();
            } else {
                // Sources without a text of their own add nothing to the charge.
                return 0;
            }
        },
        source);
}

UnknownReason reason(UnknownKind kind, std::string detail) { return UnknownReason{kind, std::nullopt, std::move(detail)}; }

UnknownReason cancelled_reason() {
    return reason(UnknownKind::Cancelled, "history verification was cancelled before it completed");
}

UnknownReason root_limit_reason(std::size_t count, std::uint64_t max_roots) {
    return reason(UnknownKind::LimitExceeded, fmt::format("{} protected roots exceed the {} root limit", count, max_roots));
}

// `open` handles `Missing` before coming here, so during the walk a missing object is a finding
// and not a reason to stop. An error without a branch of its own counts as `Unreadable`.
UnknownReason reader_reason(const contract::ReadError& error) {
    UnknownKind kind = UnknownKind::Unreadable;
    if (std::holds_alternative<contract::read_error::TooLarge>(error)) {
        kind = UnknownKind::LimitExceeded;
    } else if (std::holds_alternative<contract::read_error::Unimplemented>(error)) {
        kind = UnknownKind::Unimplemented;
    }
    return reason(kind, contract::display(error));
}

// One reason per root whose evidence this walk cannot interpret; empty when every root is walkable.
std::vector<UnknownReason> unsupported_evidence(const std::vector<ProtectedRoot>& roots) {
    // All such roots are collected rather than stopping at the first, so the outcome names each of
    // them.
    std::vector<UnknownReason> reasons;
    for (const ProtectedRoot& root : roots) {
        if (const auto* other = std::get_if<contract::source::Other>(&root.source)) {
            reasons.push_back(reason(UnknownKind::UnsupportedEvidence,
                                     fmt::format("protected root {} is evidence this verifier does not interpret: {}",
                                                 root.object.to_hex(), other->detail)));
        }
    }
    return reasons;
}

// `Open` is an object that was read and whose edges are still being walked. `Complete` means
// nothing below it is missing. `Incomplete` means the object itself, or something below it, is
// missing.
enum class NodeState : std::uint8_t { Open, Complete, Incomplete };

// The node state of every visited object: the walk's one collection that grows with the history,
// looked up for every edge it meets. An ordered tree of ids cost a string allocation per object
// and a dozen comparisons per lookup; this open-addressing table keeps each digest in its slot.
// Slots are placed by a seeded mix of the digest, so that ids chosen to share leading bytes do not
// crowd one place of the table.
class NodeStates {
  public:
    // `random_device` yields 32 bits a call, so two calls fill the 64-bit seed.
    NodeStates() : seed_(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)) {}

    // Null when the id was never visited. The pointer is good only until the next `set`, which may
    // move the table.
    const NodeState* find(const ObjectId& id) const {
        // Before the first `set` there are no slots, and `place` would compute its mask from a
        // count of 0.
        if (slot_count_ == 0) return nullptr;
        const Slot* slot = &slots_[place(id)];
        return slot->size != 0 ? &slot->state : nullptr;
    }
    bool contains(const ObjectId& id) const { return find(id) != nullptr; }

    // Starts loading the line where the id's probe begins. A table that outgrows the caches
    // misses on nearly every lookup, and the walk looks up each edge only after it has read the
    // objects before it; a load started when the edge is first seen is there by then.
    void prefetch(const ObjectId& id) const {
        // Only a hint: skipping it changes no result, but `home` cannot be called without slots.
        if (slot_count_ == 0) return;
        const std::string& bytes = id.bytes();
        // A slot may straddle two lines.
        const Slot& slot = slots_[home(bytes.data(), bytes.size())];
        __builtin_prefetch(slot.digest.data());
        __builtin_prefetch(&slot.state);
    }

    void set(const ObjectId& id, NodeState state) {
        // Keeps the table at most half full, counting the entry about to be added. With 1024 slots
        // the 512th entry still fits (512 * 2 = 1024), while the next call, with 512 used, gives
        // 1026 and doubles the table. The first call finds 0 slots and allocates.
        if ((used_ + 1) * 2 > slot_count_) grow();
        Slot& slot = slots_[place(id)];
        // An id already present keeps its slot and only its state changes, as when `Open` becomes
        // `Complete`.
        if (slot.size == 0) {
            const std::string& bytes = id.bytes();
            // Relies on ids of at most 32 bytes, the length of `digest`.
            std::memcpy(slot.digest.data(), bytes.data(), bytes.size());
            slot.size = static_cast<std::uint8_t>(bytes.size());
            slot.format = id.format();
            ++used_;
        }
        slot.state = state;
    }

  private:
    // Slots come from `calloc`, so these initializers do not run for them: a slot of zero bytes
    // must read as empty, and a field added here must accept zero as its start value.
    struct Slot {
        std::array<std::uint8_t, 32> digest{};
        std::uint8_t size = 0;  // 0 for an empty slot; ids are never empty
        contract::ObjectFormat format = contract::ObjectFormat::Sha1;
        NodeState state = NodeState::Open;
    };

    // The format is compared too, so equal bytes in two formats remain two ids.
    static bool holds(const Slot& slot, const std::string& bytes, contract::ObjectFormat format) {
        return slot.size == bytes.size() && slot.format == format &&
               std::memcmp(slot.digest.data(), bytes.data(), bytes.size()) == 0;
    }

    // Where a digest's probe starts. Every byte of the digest goes into the mix: ids that share
    // their first eight bytes would otherwise all start at one slot, and each insert would probe
    // past every earlier one.
    std::size_t home(const void* digest, std::size_t size) const {
        const auto* bytes = static_cast<const unsigned char*>(digest);
        std::uint64_t h = seed_;
        // Takes the digest eight bytes at a time; a 20-byte id gives words of 8, 8 and 4 bytes,
        // the last filled up with the zeros `word` starts with.
        for (std::size_t at = 0; at < size; at += sizeof h) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + at, std::min(size - at, sizeof word));
            h ^= word;
            h ^= h >> 33;
            h *= 0xff51afd7ed558ccdULL;
            h ^= h >> 33;
        }
        // The mask keeps only the low bits, ten of them for 1024 slots, and works as a remainder
        // only because the count is a power of two. The shifts above carry high bits down to where
        // the mask sees them.
        return static_cast<std::size_t>(h) & (slot_count_ - 1);
    }

    // The slot that holds the id, or the empty slot where it belongs.
    std::size_t place(const ObjectId& id) const {
        const std::string& bytes = id.bytes();
        const std::size_t mask = slot_count_ - 1;
        // Steps to the next slot and wraps at the end. It terminates because at least half the
        // slots are empty, and an empty slot proves the id absent because entries are never
        // removed.
        for (std::size_t at = home(bytes.data(), bytes.size());; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (slot.size == 0 || holds(slot, bytes, id.format())) return at;
        }
    }

    void grow() {
        const std::size_t count = slot_count_ == 0 ? 1024 : slot_count_ * 2;
        // Zeroed slots are empty ones; calloc hands over a large table as fresh zero pages instead of
        // writing every byte of it.
        SlotArray fresh(static_cast<Slot*>(std::calloc(count, sizeof(Slot))));
        // Thrown before anything is exchanged, so the old table is still whole.
        if (!fresh) throw std::bad_alloc();
        SlotArray old = std::exchange(slots_, std::move(fresh));
        // The count has to change before the loop, because `home` masks with `slot_count_` and
        // would otherwise place entries for the old size.
        const std::size_t old_count = std::exchange(slot_count_, count);
        const std::size_t mask = count - 1;
        for (std::size_t i = 0; i < old_count; ++i) {
            const Slot& slot = old[i];
            if (slot.size == 0) continue;
            // Entries of the old table are distinct, so the first empty slot will do and no ids
            // are compared. `used_` stays as it was.
            std::size_t at = home(slot.digest.data(), slot.size);
            while (slots_[at].size != 0) at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    // Memory from `calloc` must go back through `free`; the default deleter would use `delete[]`.
    struct FreeSlots {
        void operator()(Slot* slots) const { std::free(slots); }
    };
    using SlotArray = std::unique_ptr<Slot[], FreeSlots>;

    // Fixed for the life of the table, since the place of every stored entry depends on it.
    std::uint64_t seed_;
    SlotArray slots_;             // a power of two in size, at most half used
    std::size_t slot_count_ = 0;
    std::size_t used_ = 0;
};

// One object on the path from the current walk root down to where the walk stands. Edges before
// `next_edge` have been moved out and must not be read again.
struct Frame {
    ObjectId object;
    std::vector<ObjectId> edges;
    std::size_t next_edge = 0;
    // The first missing object met below this one, set whenever `complete` turns false.
    std::optional<ObjectId> first_missing;
    bool complete = true;
    // Bytes charged for the frame, given back by `release` when it leaves the stack.
    std::uint64_t cost = 0;
};

// What visiting one object gave: its frame, or that it is missing.
using Visit = std::optional<Frame>;

// The state of one walk. Every entry it keeps is charged against the byte limit the moment it is
// created, so the figure follows the walk's depth plus its permanent per-object entries.
class Verifier {
  public:
    Verifier(const ObjectReader& reader, const Cancellation& cancellation, const HistoryLimits& limits)
        : reader_(reader), cancellation_(cancellation), limits_(limits) {}

    // Records the roots and walks from each walk root in order.
    std::expected<void, UnknownReason> run(const std::vector<ProtectedRoot>& protected_roots,
                                           const std::vector<ProtectedRoot>& walk_roots) {
        // The protected set has to be full before the first `open`, which consults it to attribute
        // roots. A duplicate root is charged again although the set holds it once.
        for (const ProtectedRoot& root : protected_roots) {
            if (auto charged = charge(id_bytes(root.object) + 80); !charged) return charged;
            protected_.insert(root.object);
        }
        for (const ProtectedRoot& root : walk_roots) {
            if (auto charged = charge(id_bytes(root.object) + source_text_bytes(root.source) + 112); !charged) {
                return charged;
            }
        }
        for (std::size_t i = 0; i < walk_roots.size(); ++i) {
            // An index into `walk_roots`. `conclude` looks it up in its `witness_roots`, so both
            // must be given the same vector in the same order.
            current_walk_root_ = i;
            const ObjectId& start = walk_roots[i].object;
            // A start that an earlier root reached is not walked again, and its attribution stays
            // with that earlier root.
            if (states_.contains(start)) continue;
            auto visited = open(start);
            if (!visited) return std::unexpected(std::move(visited.error()));
            // The start itself is missing; `open` has recorded that, and the walk goes on with the
            // next root.
            if (!*visited) continue;
            std::vector<Frame> stack;
            stack.push_back(std::move(**visited));
            // An explicit stack in place of recursion, so a long chain of commits grows the heap
            // and not the call stack.
            while (!stack.empty()) {
                Frame& top = stack.back();
                if (top.next_edge < top.edges.size()) {
                    // Each edge is taken once: a missing one is remembered by its own copy.
                    ObjectId edge = std::move(top.edges[top.next_edge++]);
                    // Any known state, `Open` included, keeps the object from being read twice, so
                    // the walk would end even on a cycle.
                    if (const NodeState* state = states_.find(edge)) {
                        if (*state == NodeState::Incomplete) {
                            // Passes on the object that is really missing, not the edge leading to
                            // it. If B points to a missing C, a second parent of B also reports C.
                            const auto below = missing_below_.find(edge);
                            mark_incomplete(top, below != missing_below_.end() ? below->second : edge);
                        }
                        continue;
                    }
                    auto child = open(edge);
                    if (!child) return std::unexpected(std::move(child.error()));
                    if (!*child) {
                        // The missing child gets no frame; its parent is marked and goes on with
                        // its next edge.
                        mark_incomplete(stack.back(), edge);
                    } else {
                        stack.push_back(std::move(**child));  // `top` is not used past this point
                    }
                    continue;
                }
                // All edges are settled here, so the state is final. The frame is moved out first
                // because `top` refers to the element that `pop_back` destroys.
                Frame finished = std::move(top);
                stack.pop_back();
                // Only the frame's own cost is returned; the charges for the visited entry and the
                // maps stay, as those entries do.
                release(finished.cost);
                states_.set(finished.object, finished.complete ? NodeState::Complete : NodeState::Incomplete);
                if (!finished.complete && finished.first_missing) {
                    const ObjectId& missing = *finished.first_missing;
                    if (auto charged = charge(id_bytes(finished.object) + id_bytes(missing) + 112); !charged) {
                        return charged;
                    }
                    missing_below_.insert_or_assign(finished.object, missing);
                    // Hands the missing object one level up. With A to B to C and C missing, B is
                    // marked when C is opened and A when B finishes, both naming C.
                    if (!stack.empty()) mark_incomplete(stack.back(), missing);
                }
            }
        }
        return {};
    }

    HistoryOutcome conclude(const std::vector<ProtectedRoot>& protected_roots,
                            const std::vector<ProtectedRoot>& witness_roots,
                            const std::vector<Witness>& witnesses) && {
        std::optional<RepoKey> coverage_key;
        // Only a sole witness can be named as the holder; with two or more, the coverage entries
        // carry no key.
        if (witnesses.size() == 1) coverage_key = witnesses.front().key;
        std::vector<RootCoverage> coverage;
        std::vector<UnpreservedItem> items;
        for (const ProtectedRoot& root : protected_roots) {
            const std::string hex = root.object.to_hex();
            const NodeState* state = states_.find(root.object);
            // Never visited: no walk root leads to this object, so nothing is known to be missing
            // below it either.
            if (state == nullptr) {
                items.push_back({root, fmt::format("no eligible retained witness root reaches {}", hex), std::nullopt});
            } else if (*state == NodeState::Complete) {
                const auto attributed = attribution_.find(root.object);
                // The recorded index is checked against the list before it is used to pick the
                // covering root.
                if (attributed != attribution_.end() && attributed->second < witness_roots.size()) {
                    coverage.push_back({root, witness_roots[attributed->second], coverage_key});
                } else {
                    items.push_back({root, fmt::format("coverage of {} could not be attributed to a witness root", hex),
                                     std::nullopt});
                }
            } else {
                items.push_back(
                    {root,
                     fmt::format("the witness graph below {} is incomplete; the history is not self-contained there", hex),
                     recorded_missing(root.object)});
            }
        }
        // A single unpreserved root decides the outcome; the coverage gathered for the others is
        // then dropped.
        if (!items.empty()) return history_outcome::Unpreserved{std::move(items)};
        std::vector<RepoKey> keys;
        keys.reserve(witnesses.size());
        for (const Witness& witness : witnesses) keys.push_back(witness.key);
        return history_outcome::Preserved{std::move(keys), std::move(coverage), protected_roots.size(), objects_read_,
                                          peak_};
    }

    ConnectivityOutcome conclude_connectivity(const std::vector<ProtectedRoot>& protected_roots) && {
        std::vector<MissingObject> missing;
        for (const ProtectedRoot& root : protected_roots) {
            const NodeState* state = states_.find(root.object);
            if (state != nullptr && *state == NodeState::Complete) continue;
            // A root that is itself missing is recorded as its own missing object; the root also
            // stands in when nothing was recorded.
            missing.push_back({root, recorded_missing(root.object).value_or(root.object)});
        }
        if (!missing.empty()) return connectivity_outcome::MissingObjects{std::move(missing)};
        return connectivity_outcome::Connected{protected_roots.size(), objects_read_, peak_};
    }

  private:
    std::expected<void, UnknownReason> charge(std::uint64_t bytes) {
        // Stops at the largest value instead of wrapping, because a wrapped total would be small
        // and slip under the limit.
        total_ = bytes > std::numeric_limits<std::uint64_t>::max() - total_ ? std::numeric_limits<std::uint64_t>::max()
                                                                             : total_ + bytes;
        peak_ = std::max(peak_, total_);
        // Reaching the limit exactly is allowed; one byte more ends the walk.
        if (total_ > limits_.max_bytes) {
            return std::unexpected(reason(
                UnknownKind::LimitExceeded, fmt::format("history verification bookkeeping reached {} bytes, above the {} "
                                                        "byte limit",
                                                        total_, limits_.max_bytes)));
        }
        return {};
    }

    // Clamped at 0 so that the unsigned total cannot wrap.
    void release(std::uint64_t bytes) { total_ = bytes > total_ ? 0 : total_ - bytes; }

    // Later missing objects do not replace the first, so the report names the one met earliest in
    // edge order.
    static void mark_incomplete(Frame& frame, const ObjectId& missing) {
        frame.complete = false;
        if (!frame.first_missing) frame.first_missing = missing;
    }

    std::optional<ObjectId> recorded_missing(const ObjectId& object) const {
        const auto below = missing_below_.find(object);
        if (below == missing_below_.end()) return std::nullopt;
        return below->second;
    }

    // Reads one object: its frame, nothing when it is missing, or why the walk ends.
    std::expected<Visit, UnknownReason> open(const ObjectId& object) {
        // Asked once per object, so a cancellation takes effect before the next read.
        if (cancellation_.is_cancelled()) return std::unexpected(cancelled_reason());
        // Charged before the read and never released, since the visited entry stays; a 20-byte id
        // adds 101.
        if (auto charged = charge(id_bytes(object) + 81); !charged) return std::unexpected(std::move(charged.error()));
        auto record = reader_.read_object(object, limits_.max_object_size);
        if (!record) {
            if (std::holds_alternative<contract::read_error::Missing>(record.error())) {
                // Recorded as visited, so other edges to the same missing object do not ask the
                // reader again.
                states_.set(object, NodeState::Incomplete);
                if (auto charged = charge(2 * id_bytes(object) + 112); !charged) {
                    return std::unexpected(std::move(charged.error()));
                }
                // A missing object names itself, which lets parents look it up like any other
                // incomplete one.
                missing_below_.insert_or_assign(object, object);
                return Visit{};
            }
            return std::unexpected(reader_reason(record.error()));
        }
        ++objects_read_;
        states_.set(object, NodeState::Open);
        // Attributes a protected root to the walk root that reaches it first. Objects that are not
        // protected get no entry.
        if (protected_.contains(object) && !attribution_.contains(object)) {
            if (auto charged = charge(id_bytes(object) + 88); !charged) return std::unexpected(std::move(charged.error()));
            attribution_.emplace(object, current_walk_root_);
        }
        // Two edges with 20-byte ids cost 112 + 2 * (20 + 32) = 216, charged in one step once the
        // sum is known.
        std::uint64_t cost = 112;
        for (const ObjectId& edge : record->edges) {
            cost += id_bytes(edge) + 32;
            states_.prefetch(edge);
        }
        if (auto charged = charge(cost); !charged) return std::unexpected(std::move(charged.error()));
        // The record names the object asked for, and its id is taken rather than copied: an id
        // owns its bytes on the heap, and a walk reads every object once.
        ObjectId held = record->id == object ? std::move(record->id) : object;
        // The frame holds the id that was asked for, so the final state lands in the slot set to
        // `Open` above. `cost` must equal what was just charged, or the later release would skew
        // the total.
        return Visit{Frame{std::move(held), std::move(record->edges), 0, std::nullopt, true, cost}};
    }

    // Held by reference, as is the cancellation: both must outlive the verifier. The limits are
    // copied.
    const ObjectReader& reader_;
    const Cancellation& cancellation_;
    HistoryLimits limits_;
    // Bytes charged now; `peak_` is the highest value it has had and is what the outcomes report.
    std::uint64_t total_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t objects_read_ = 0;
    std::size_t current_walk_root_ = 0;
    NodeStates states_;
    // For each incomplete object, one missing object at or below it; a missing object maps to
    // itself.
    std::map<ObjectId, ObjectId> missing_below_;
    std::set<ObjectId> protected_;
    // For each protected root reached, the index of the walk root that got there first.
    std::map<ObjectId, std::size_t> attribution_;
};

}  // namespace

// HEAD, annotated tags and lasting refs can vouch for history; reflogs, coordination records and
// the remaining sources cannot.
bool is_eligible_witness_root(const ProtectedRoot& root) {
    return std::visit(
        [](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, contract::source::Head> ||
                          std::is_same_v<S, contract::source::AnnotatedTag>) {
                return true;
            } else if constexpr (std::is_same_v<S, contract::source::Ref>) {
                const std::string_view name = s.name;
                // These names must match in full, whereas the prefixes below cover whole
                // namespaces.
                if (std::ranges::find(transient_refs, name) != std::end(transient_refs)) return false;
                // Has to come before the prefix test: "refs/qov/local-imports/x" is eligible,
                // while any other name under "refs/qov/" is not.
                if (name.starts_with(import_ref_prefix)) return true;
                return std::ranges::none_of(transient_prefixes,
                                            [&](std::string_view prefix) { return name.starts_with(prefix); });
            } else {
                return false;
            }
        },
        root.source);
}

HistoryOutcome check_history(const ProtectedRoots& protected_roots, const std::vector<Witness>& witnesses,
                             const ObjectReader& reader, const HistoryLimits& limits,
                             const Cancellation& cancellation) {
    using history_outcome::Unknown;
    const std::vector<ProtectedRoot>& roots = protected_roots.roots;
    if (cancellation.is_cancelled()) return Unknown{{cancelled_reason()}};
    if (roots.size() > limits.max_roots) return Unknown{{root_limit_reason(roots.size(), limits.max_roots)}};
    if (auto unsupported = unsupported_evidence(roots); !unsupported.empty()) return Unknown{std::move(unsupported)};
    // With nothing to protect, the history counts as preserved without the reader being asked.
    if (roots.empty()) return history_outcome::Preserved{};
    if (witnesses.empty()) {
        std::vector<UnpreservedItem> items;
        for (const ProtectedRoot& root : roots) {
            items.push_back(
                {root, fmt::format("no surviving witness repository was offered for {}", root.object.to_hex()),
                 std::nullopt});
        }
        return history_outcome::Unpreserved{std::move(items)};
    }
    // The retained roots are fetched only after the checks that need no reading.
    auto retained = reader.retained_roots();
    if (!retained) return Unknown{{reader_reason(retained.error())}};
    std::vector<ProtectedRoot> witness_roots;
    for (ProtectedRoot& root : *retained) {
        // If no root passes, the walk has no start and every protected root ends as unreached.
        if (is_eligible_witness_root(root)) witness_roots.push_back(std::move(root));
    }
    // The limit covers both lists together: 60 protected and 50 witness roots exceed a limit of
    // 100, though each list alone would fit.
    if (static_cast<std::uint64_t>(roots.size()) + witness_roots.size() > limits.max_roots) {
        return Unknown{{reason(UnknownKind::LimitExceeded,
                               fmt::format("{} protected and {} witness roots exceed the {} root limit", roots.size(),
                                           witness_roots.size(), limits.max_roots))}};
    }
    Verifier verifier(reader, cancellation, limits);
    if (auto walked = verifier.run(roots, witness_roots); !walked) return Unknown{{std::move(walked.error())}};
    // The outcome takes what the walk gathered, so the verifier is spent after this call.
    return std::move(verifier).conclude(roots, witness_roots, witnesses);
}

ConnectivityOutcome check_connectivity(const ProtectedRoots& protected_roots, const ObjectReader& reader,
                                       const HistoryLimits& limits, const Cancellation& cancellation) {
    using connectivity_outcome::Unknown;
    const std::vector<ProtectedRoot>& roots = protected_roots.roots;
    if (cancellation.is_cancelled()) return Unknown{{cancelled_reason()}};
    // A gap in the list of roots ends as `Unknown` at once, since `Connected` for a partial list
    // would claim too much.
    if (!protected_roots.unknown.empty()) return Unknown{protected_roots.unknown};
    if (roots.size() > limits.max_roots) return Unknown{{root_limit_reason(roots.size(), limits.max_roots)}};
    if (auto unsupported = unsupported_evidence(roots); !unsupported.empty()) return Unknown{std::move(unsupported)};
    if (roots.empty()) return connectivity_outcome::Connected{};
    Verifier verifier(reader, cancellation, limits);
    // The protected roots are also the starting points, so each is either visited in its own right
    // or reached from an earlier one.
    if (auto walked = verifier.run(roots, roots); !walked) return Unknown{{std::move(walked.error())}};
    return std::move(verifier).conclude_connectivity(roots);
}

}  // namespace qov_history_check
