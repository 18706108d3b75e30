/*
 * Derives the SHA-256 digests that name one observation: target, recovery, snapshot and fresh, or
 * a single one when the private parent is missing. Each starts with a label and takes its items as
 * length-prefixed frames in a fixed order, so neighbouring items cannot run together; a changed
 * order, width or marker changes the digest. derive_ready_digests ties them together: the snapshot
 * goes into fresh, and the target either goes into recovery or must match the evidence in the role
 * rows. The snapshot is fed in two stages, head first, and both can resume from hash states kept
 * beside the index facts.
 */
#include "checked_artifact/pre_catalog/provider/digests.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "checked_artifact/capability/durable_path.hpp"
#include "checked_artifact/labels.hpp"
#include "checked_artifact/protocol/bounded.hpp"
#include "checked_artifact/records/catalog_bootstrap_record.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::digests {

namespace {

using interior::RawCatalogInteriorFactV1;
using roles::CatalogRoleV1;
using roles::RawCatalogEntryFactV1;

// Entry markers: 0 absent, 1 present or a directory, 2 a regular file (or bytes not read), 3 any
// other entry, 4 a retired-actions directory with contents.
enum Marker : std::uint8_t { Absent = 0, Present = 1, File = 2, OtherEntry = 3, RetiredWithContents = 4 };
// Has the value of File but stands in another place: it follows a file's identity, where 1 would
// announce the bytes.
constexpr std::uint8_t not_read = 2;

void text(model::Sha256& state, std::string_view bytes) {
    frame(state, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Big-endian, framed with its own width, so the argument's type is part of the digest: 258 as a
// 16-bit value is a frame of the two bytes 1 and 2, and as a 32-bit value a frame of 0, 0, 1, 2.
// Changing a field's type changes every digest it enters.
template <class Int>
void number(model::Sha256& state, Int value) {
    std::array<std::uint8_t, sizeof(Int)> bytes{};
    for (std::size_t k = 0; k < sizeof(Int); ++k) {
        bytes[k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * (sizeof(Int) - 1 - k)));
    }
    frame(state, bytes);
}

void byte(model::Sha256& state, std::uint8_t value) { number(state, value); }

// The enumerator's numeric value goes into the digest, so renumbering the modes would change the
// target digest.
void mode_byte(model::Sha256& state, CheckedPathComponentMode mode) { byte(state, static_cast<std::uint8_t>(mode)); }

// A file's bytes: 1 and the bytes, or 2 when the file was longer than its bound.
void file_bytes(model::Sha256& state, const std::optional<filesystem::Bytes>& bytes) {
    if (!bytes) return byte(state, not_read);
    byte(state, Present);
    frame(state, *bytes);
}

// Which of the two encodings of the index file enters the block: the snapshot digest takes the
// fact, the historical collision digest the identity.
enum class IndexFileItem { Fact, Identity };

// The items of an index block, a dozen small ones per entry, gathered into one buffer that goes
// into the digest in large pieces: the digest sees the same bytes, at a fraction of the cost of
// one update per item. The buffer is written through a cursor: growing a vector byte by byte
// cost as much as the digest itself.
class FrameBuffer {
public:
    // Everything that goes into the digest is also appended to `kept`, when given.
    explicit FrameBuffer(model::Sha256& state, std::vector<std::uint8_t>* kept = nullptr)
        : state_(state), kept_(kept), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)) {}
    // Bytes still in the buffer reach the digest only here or in flush, so the buffer must be
    // flushed or out of scope before the state is fed by other means, copied or finished.
    ~FrameBuffer() { flush(); }
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    void frame(std::span<const std::uint8_t> bytes) {
        put_be(static_cast<std::uint64_t>(bytes.size()));
        // An item above 65536 bytes would not fit even an empty buffer. Its length is already
        // buffered, so the flush sends that out first and the bytes follow directly, in the right
        // order.
        if (bytes.size() > capacity) {
            flush();
            update(bytes);
            return;
        }
        make_room(bytes.size());
        std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }
    // Must give the same bytes as the free function of this name: an 8-bit 1 becomes nine bytes,
    // the eight-byte length 1 and then the value.
    template <class Int>
    void number(Int value) {
        put_be(static_cast<std::uint64_t>(sizeof(Int)));
        put_be(value);
    }
    void flush() {
        if (used_ == 0) return;
        update(std::span<const std::uint8_t>(buffer_.get(), used_));
        used_ = 0;
    }

private:
    static constexpr std::size_t capacity = 64 * 1024;

    // The kept list gets exactly what the digest gets from this buffer, piece by piece, so feeding
    // the whole list to a state later has the same effect as framing the items again.
    void update(std::span<const std::uint8_t> bytes) {
        state_.update(bytes);
        if (!kept_) return;
        try {
            kept_->insert(kept_->end(), bytes.begin(), bytes.end());
        } catch (const std::bad_alloc&) {
            // Keeping the items saves work later; without the room they are framed again then.
            kept_->clear();
            // The list is emptied because index_block_entries takes a list with anything in it for
            // the complete items. Dropping the pointer stops the next piece from starting a new
            // list that lacks its beginning.
            kept_ = nullptr;
        }
    }

    // Enough only for sizes up to the capacity, as a flush frees no more than that; frame sends
    // larger items around the buffer.
    void make_room(std::size_t size) {
        if (capacity - used_ < size) flush();
    }
    template <class Int>
    void put_be(Int value) {
        make_room(sizeof(Int));
        std::uint8_t* out = buffer_.get() + used_;
        for (std::size_t k = 0; k < sizeof(Int); ++k) {
            out[k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * (sizeof(Int) - 1 - k)));
        }
        used_ += sizeof(Int);
    }

    model::Sha256& state_;
    std::vector<std::uint8_t>* kept_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
};

// An index block in two parts: through its entries, then its worktree rows.
void index_block_entries(model::Sha256& state, const snapshot::IndexSnapshotFacts* facts, IndexFileItem file_item,
                         snapshot::IndexSnapshotFacts::SnapshotHead* kept = nullptr) {
    // A missing index is this one marker. The worktree half adds nothing for it.
    if (!facts) return byte(state, Absent);
    FrameBuffer out(state);
    out.number<std::uint8_t>(Present);
    const auto& file = file_item == IndexFileItem::Fact ? facts->index_fact : facts->index_identity;
    if (file) {
        out.number<std::uint8_t>(Present);
        out.frame(*file);
    } else {
        out.number<std::uint8_t>(Absent);
    }
    if (facts->index_digest) {
        out.number<std::uint8_t>(Present);
        out.frame(*facts->index_digest);
    } else {
        out.number<std::uint8_t>(Absent);
    }
    // The state is read and perhaps replaced below, so the items so far must be in it. With the
    // buffer empty, its destructor adds nothing when the function returns.
    out.flush();
    // The state after the entries is a function of what was fed before them and of the entries:
    // with the same bytes before them and the same carried entries, it is the kept one.
    std::optional<model::Sha256Digest> before;
    if (kept) {
        // Finishing ends a hash, so the digest of the state so far is taken from a copy and the
        // real state stays open for the entries.
        model::Sha256 probe;
        probe.take_state_of(state);
        before = probe.finish();
        if (kept->after && kept->before == *before) return state.take_state_of(*kept->after);
    }
    // Runs on both ways out that fed the entries, so that a later call with the same bytes before
    // them can jump straight to the state after them. `before` is set whenever `kept` is.
    const auto keep = [&] {
        if (!kept) return;
        auto after = std::make_unique<model::Sha256>();
        after->take_state_of(state);
        kept->before = *before;
        kept->after = std::move(after);
    };
    // The entries' items depend on the index bytes alone, so carried facts frame them once.
    auto* framed = facts->framed_entries.get();
    // Empty means not framed yet, or given up. A completed list is never empty, since an index
    // without entries still frames its count.
    if (framed && !framed->empty()) {
        state.update(*framed);
        return keep();
    }
    if (framed) {
        // Their whole size, so that keeping them takes one allocation instead of a copy at every
        // doubling, which on a large index cost far more than the framing: the count, and per
        // entry its path and object id with the lengths of its fifteen items and its thirteen
        // fixed-size values (1 + 4 + 2 + 2 + 9 * 4 bytes).
        std::size_t size = 16;
        // The 16 bytes are the count and its length. An entry with a 10-byte path and a 20-byte
        // object id adds 120 bytes of lengths, 45 of fixed values and those 30, together 195, so
        // an index of one such entry takes 211.
        for (const auto& entry : facts->entries) {
            size += 15 * 8 + 45 + entry.path.bytes().size() + entry.metadata.object_id.bytes().size();
        }
        try {
            framed->reserve(size);
        } catch (const std::bad_alloc&) {
            // It then grows as it is filled, or is given up.
        }
    }
    // Without a list to fill, the items go to the digest alone.
    FrameBuffer entries(state, framed);
    entries.number<std::uint64_t>(facts->entries.size());
    for (const auto& entry : facts->entries) {
        entries.frame(entry.path.bytes());
        entries.number(entry.stage);
        entries.number(entry.mode);
        entries.number(entry.flags);
        entries.number(entry.flags_extended);
        const auto& m = entry.metadata;
        // The order of these nine fields is part of the digest. An item added to the entry also
        // belongs in the size above; that sum only reserves room, so a wrong one costs allocations
        // and does not alter the digest.
        for (std::uint32_t field : {m.ctime.seconds, m.ctime.nanoseconds, m.mtime.seconds, m.mtime.nanoseconds, m.dev,
                                    m.ino, m.uid, m.gid, m.file_size}) {
            entries.number(field);
        }
        entries.frame(m.object_id.bytes());
    }
    // keep copies the state, so the last buffered items have to be in it first.
    entries.flush();
    keep();
}

// Whether two lists of worktree rows are the same. A path that points where the other's does, at
// the same length, is the same bytes: the rows kept beside carried facts point into the index
// listing those facts hold, as every later observation of the same bytes does, so most paths
// are compared without reading them.
bool same_rows(const std::vector<snapshot::TrackedWorktreeEntry>& a,
               const std::vector<snapshot::TrackedWorktreeEntry>& b) {
    // Rows are compared by position. The same rows in another order count as different, as they
    // would in the digest.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind) return false;
        const std::string_view x = a[i].path.view();
        const std::string_view y = b[i].path.view();
        if ((x.data() != y.data() || x.size() != y.size()) && x != y) return false;
    }
    return true;
}

// The second half of the block, to be fed right after the entries into the same state, because its
// items continue theirs.
void index_block_worktree(model::Sha256& state, const snapshot::IndexSnapshotFacts* facts,
                          snapshot::IndexSnapshotFacts::SnapshotWorktree* kept = nullptr) {
    if (!facts) return;
    // The state after the rows is a function of the state before them and of the rows.
    std::optional<model::Sha256Digest> before;
    if (kept) {
        model::Sha256 probe;
        probe.take_state_of(state);
        before = probe.finish();
        // Both comparisons are needed: the digest covers what was fed before the rows but says
        // nothing about the rows themselves.
        if (kept->after && kept->before == *before && same_rows(kept->rows, facts->worktree)) {
            return state.take_state_of(*kept->after);
        }
    }
    {
        // The inner scope ends the buffer, and so flushes it, before the state is copied below.
        FrameBuffer out(state);
        out.number<std::uint64_t>(facts->worktree.size());
        for (const auto& entry : facts->worktree) {
            out.frame(entry.path.bytes());
            out.number(static_cast<std::uint8_t>(entry.kind));
        }
    }
    if (!kept) return;
    try {
        auto after = std::make_unique<model::Sha256>();
        after->take_state_of(state);
        // This copy can run out of memory with the kept rows already changed. The handler then
        // drops `after`, and a null `after` keeps later calls from relying on the rows or on
        // `before`.
        kept->rows = facts->worktree;
        kept->before = *before;
        kept->after = std::move(after);
    } catch (const std::bad_alloc&) {
        // Keeping the state saves work later; without the room the rows are taken again then.
        kept->after.reset();
    }
}

// Passes no kept states. Each of those holds a single prefix, so sharing them with this digest
// would push out what the snapshot digest keeps there.
void index_block(model::Sha256& state, const snapshot::IndexSnapshotFacts* facts, IndexFileItem file_item) {
    index_block_entries(state, facts, file_item);
    index_block_worktree(state, facts);
}

// Feeds the budgets, each slot row and then the action digests. Both lists are preceded by their
// counts, so a row cannot be mistaken for a digest.
void interior_block(model::Sha256& state, const interior::RawCatalogInteriorObservationV1& observation) {
    number(state, observation.budget_entries);
    number(state, observation.budget_native_bytes);
    number<std::uint64_t>(state, observation.rows.size());
    for (const auto& row : observation.rows) {
        text(state, protocol::slots::infrastructure_name(row.slot));
        std::visit(
            [&](const auto& fact) {
                using Fact = std::decay_t<decltype(fact)>;
                if constexpr (std::is_same_v<Fact, RawCatalogInteriorFactV1::RegularFile>) {
                    byte(state, File);
                    frame(state, fact.encoded_identity);
                    file_bytes(state, fact.bytes);
                } else if constexpr (std::is_same_v<Fact, RawCatalogInteriorFactV1::RetiredActions>) {
                    // An empty directory is marker 1 and its identity; one with contents is marker
                    // 4, its identity and two counts. The differing marker tells whether the
                    // counts follow.
                    byte(state, fact.empty() ? Present : RetiredWithContents);
                    frame(state, fact.encoded_identity);
                    if (!fact.empty()) {
                        number(state, fact.retired_rows);
                        number(state, fact.other_entries);
                    }
                } else {
                    // Takes whatever alternative is left, so a new one without a `fact` member
                    // does not compile until it gets its own branch.
                    byte(state, OtherEntry);
                    frame(state, fact.fact);
                }
            },
            row.fact.value);
    }
    number<std::uint64_t>(state, observation.action_digests.size());
    for (const auto& digest : observation.action_digests) frame(state, digest.bytes);
}

// Rows are fed in the order the observation holds them, so that order has to be the same each time
// for equal observations to give equal digests. A directory row carries its whole interior block
// with it.
void role_rows_block(model::Sha256& state, const roles::RawCatalogRoleObservationV1& observation) {
    number<std::uint64_t>(state, observation.rows.size());
    for (const auto& row : observation.rows) {
        frame(state, row.relative_name);
        std::visit(
            [&](const auto& fact) {
                using Fact = std::decay_t<decltype(fact)>;
                if constexpr (std::is_same_v<Fact, RawCatalogEntryFactV1::RegularFile>) {
                    byte(state, File);
                    frame(state, fact.encoded_identity);
                    file_bytes(state, fact.bytes);
                } else if constexpr (std::is_same_v<Fact, RawCatalogEntryFactV1::Directory>) {
                    byte(state, Present);
                    frame(state, fact.encoded_identity);
                    interior_block(state, fact.interior);
                } else {
                    byte(state, OtherEntry);
                    frame(state, fact.fact);
                }
            },
            row.entry.value);
    }
}

Digest32 target_digest(const ObservationInputs& inputs, const path::durable::DurablePathV1& private_parent_path) {
    model::Sha256 state;
    text(state, labels::catalog_target_v1);
    byte(state, inputs.root_kind);
    byte(state, inputs.profile);
    const auto& root = inputs.root;
    // The private parent must be present, as it is dereferenced here. Modes go in beside
    // identities, so the same directories reached under another mode make another target.
    for (const auto* dir : {&root.target, &root.git_directory, &root.common_git_directory, &*root.private_parent}) {
        frame(state, dir->fact.identity.encode_canonical());
        mode_byte(state, dir->mode);
    }
    frame(state, private_parent_path.encode_canonical());
    return state.finish();
}

// The recovery digest for an observation without role rows. That absence is fed as a label in
// place of rows, and the target goes in first, so two targets with the same index still differ.
Digest32 historical_collision_digest(const ObservationInputs& inputs, const Digest32& target) {
    model::Sha256 state;
    text(state, labels::historical_collision_v1);
    frame(state, target);
    frame(state, inputs.domain.version_digest());
    text(state, labels::catalog_roles_initially_absent);
    index_block(state, inputs.index, IndexFileItem::Identity);
    return state.finish();
}

std::unexpected<CheckedFsError> not_uniquely_owned() {
    return std::unexpected(CheckedFsError::ambiguous(
        "catalog recovery roles", "reserved role kind, bytes, or recovery attempt is not uniquely owned"));
}

// The bytes of a role row that must be a regular file read within its bound.
const filesystem::Bytes* read_file_bytes(const RawCatalogEntryFactV1& entry) {
    const auto* file = std::get_if<RawCatalogEntryFactV1::RegularFile>(&entry.value);
    return file && file->bytes ? &*file->bytes : nullptr;
}

// Collects what the rows say about the recovery attempt and requires all of it to agree. An empty
// optional is a success without evidence, as with a lone staging directory or a final directory
// that has no retired record; a conflict or an unusable entry is an error.
CheckedResult<std::optional<RecoverySource>> recovery_evidence(const roles::RawCatalogRoleObservationV1& observation) {
    std::optional<RecoverySource> observed;
    for (const auto& row : observation.rows) {
        switch (row.role) {
            case CatalogRoleV1::Scratch: {
                // The evidence comes from the scratch file's name, yet the file must also have
                // been read within its bound. Its bytes are not decoded here.
                if (!read_file_bytes(row.entry) || !row.scratch_name) return not_uniquely_owned();
                const auto& name = *row.scratch_name;
                QOV_TRY(merge_source(observed, {name.target_digest, name.recovery_digest, name.ownership_token}));
                break;
            }
            case CatalogRoleV1::Active: {
                const auto* bytes = read_file_bytes(row.entry);
                if (!bytes) return not_uniquely_owned();
                QOV_TRY(merge_source(observed, QOV_TRY(decode_source(*bytes))));
                break;
            }
            case CatalogRoleV1::Staging:
                // Staging offers no evidence of its own; only its kind is checked.
                if (!std::holds_alternative<RawCatalogEntryFactV1::Directory>(row.entry.value)) {
                    return not_uniquely_owned();
                }
                break;
            case CatalogRoleV1::Final: {
                const auto* directory = std::get_if<RawCatalogEntryFactV1::Directory>(&row.entry.value);
                if (!directory) return not_uniquely_owned();
                for (const auto& slot_row : directory->interior.rows) {
                    // Of the interior only the retired bootstrap record counts as evidence; the
                    // other slots are passed over.
                    if (slot_row.slot != protocol::slots::InfrastructureSlotV1::CatalogBootstrapRetired) continue;
                    const auto* file = std::get_if<RawCatalogInteriorFactV1::RegularFile>(&slot_row.fact.value);
                    if (!file || !file->bytes) return not_uniquely_owned();
                    QOV_TRY(merge_source(observed, QOV_TRY(decode_source(*file->bytes))));
                }
                break;
            }
        }
    }
    return observed;
}

}  // namespace

void frame(model::Sha256& state, std::span<const std::uint8_t> bytes) { model::append_length_prefixed(state, bytes); }

// Feeds everything that comes before the worktree rows. It needs no role observation, so it can be
// built before there is one.
SnapshotDigestHead::SnapshotDigestHead(const retained::RetainedPlatformRoot& root, std::uint8_t root_kind,
                                       const collision::PrivateControlDomain& domain,
                                       const path::CanonicalPathIdentityV1& private_parent_path,
                                       const snapshot::IndexSnapshotFacts* index)
    : state_(std::make_unique<model::Sha256>()) {
    model::Sha256& state = *state_;
    text(state, labels::pre_catalog_snapshot_v1);
    byte(state, root_kind);
    frame(state, domain.version_digest());
    for (const auto* dir : {&root.target, &root.git_directory, &root.common_git_directory}) {
        frame(state, retained::encode_identity(dir->fact));
    }
    // The marker keeps a missing private parent distinct from a present one, whatever its fact
    // holds.
    if (root.private_parent) {
        byte(state, Present);
        frame(state, root.private_parent->encoded_snapshot_fact());
    } else {
        byte(state, Absent);
    }
    frame(state, private_parent_path.fresh_digest_material());
    index_block_entries(state, index, IndexFileItem::Fact, index ? index->kept_snapshot_head.get() : nullptr);
}

Digest32 snapshot_digest(const ObservationInputs& inputs) {
    return snapshot_digest(inputs, SnapshotDigestHead(inputs.root, inputs.root_kind, inputs.domain,
                                                      inputs.private_parent_path, inputs.index));
}

// Consumes the head, whose state is finished here. The head must have been built from the same
// root, domain, path and index as `inputs`, because only the worktree rows and the role
// observation are added now.
Digest32 snapshot_digest(const ObservationInputs& inputs, SnapshotDigestHead head) {
    model::Sha256& state = *head.state_;
    index_block_worktree(state, inputs.index, inputs.index ? inputs.index->kept_snapshot_worktree.get() : nullptr);
    number(state, inputs.roles.entries_charged);
    number(state, inputs.roles.native_bytes_charged);
    role_rows_block(state, inputs.roles);
    return state.finish();
}

// For callers that do not hold the snapshot digest yet; the other overload avoids hashing the
// snapshot a second time.
CheckedResult<ReadyDigests> derive_ready_digests(const ObservationInputs& inputs) {
    return derive_ready_digests(inputs, snapshot_digest(inputs));
}

CheckedResult<ReadyDigests> derive_ready_digests(const ObservationInputs& inputs, const Digest32& snapshot) {
    const auto durable_path = QOV_TRY(path::durable::DurablePathV1::from_live(inputs.private_parent_path));
    ReadyDigests out;
    out.target = target_digest(inputs, durable_path);
    const auto evidence = QOV_TRY(recovery_evidence(inputs.roles));
    // Without rows the recovery digest is derived; with rows it is read from their evidence.
    // Deriving it again would not do then, since the derived value covers the index and would
    // change along with it. Rows without evidence, such as a staging directory alone, are refused.
    if (inputs.roles.rows.empty()) {
        out.recovery = historical_collision_digest(inputs, out.target);
    } else if (!evidence) {
        return not_uniquely_owned();
    } else if (evidence->target_digest != out.target) {
        return std::unexpected(CheckedFsError::ambiguous("catalog recovery target",
                                                         "durable recovery evidence belongs to another catalog target"));
    } else {
        out.recovery = evidence->recovery_digest;
    }
    // The snapshot digest does not cover the profile, so it is added here: one snapshot under two
    // profiles gives two fresh digests.
    model::Sha256 fresh;
    text(fresh, labels::fresh_observation_v1);
    byte(fresh, inputs.profile);
    frame(fresh, snapshot);
    out.fresh = fresh.finish();
    return out;
}

// Used in place of the ready digests when there is no private parent. The label states the
// absence, and the scan's entry and byte counts go in, so a scan that was charged differently
// gives another digest.
Digest32 derive_missing_digest(std::uint8_t root_kind, std::uint8_t profile, const retained::RetainedPlatformRoot& root,
                               const path::CanonicalPathIdentityV1& private_parent_path) {
    model::Sha256 state;
    text(state, labels::missing_private_parent_v1);
    byte(state, root_kind);
    byte(state, profile);
    for (const auto* dir : {&root.target, &root.git_directory, &root.common_git_directory}) {
        frame(state, dir->encoded_snapshot_fact());
    }
    frame(state, private_parent_path.fresh_digest_material());
    text(state, labels::fixed_child_absent_v1);
    number(state, root.alias_scan.entries);
    number(state, root.alias_scan.native_bytes);
    return state.finish();
}

// Bytes that do not decode as a bounded bootstrap record get the same refusal as conflicting
// evidence. Of a good record only the three fields that identify the attempt are kept.
CheckedResult<RecoverySource> decode_source(std::span<const std::uint8_t> bytes) {
    protocol::bounded::CursorSource source(bytes);
    const auto record = protocol::bounded::read_bounded_record<records::CatalogBootstrapRecordV1>(source);
    if (!record) return not_uniquely_owned();
    return RecoverySource{record->target_digest, record->recovery_digest, record->ownership_token};
}

// The first source is adopted and each later one must equal it. Two scratch names with the same
// target and recovery digests but different ownership tokens are refused.
CheckedResult<void> merge_source(std::optional<RecoverySource>& observed, const RecoverySource& source) {
    if (!observed) {
        observed = source;
    } else if (*observed != source) {
        return not_uniquely_owned();
    }
    return {};
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::digests
