#pragma once

// Our own reader of the Git index file (`<Git directory>/index`, versions 2 to 4). The root
// managed index is written through libgit2 but proven with this reader, so the proof sees the
// bytes on disk rather than the library's view of them. It accepts only the narrow, canonical
// shape a managed index may have and refuses everything unusual instead of interpreting it:
// conflicted or flagged entries, noncanonical paths, unknown modes, entries out of order, and
// every extension except the cache tree. It only reads; a refusal leaves nothing behind.
//
// Every refusal is `PreservationEvidenceMismatch` with a fixed message, except a failure to read
// the file, which is `IoError` with the failure's text.

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/file_system.hpp"
#include "model/result.hpp"

namespace qov_core::git::index_format {

// Bytes of an object id and of the trailer hash: SHA-1 or SHA-256.
inline constexpr std::size_t sha1_hash_length = 20;
inline constexpr std::size_t sha256_hash_length = 32;

struct RawEntry {
    std::string path;    // bytes, after version 4 prefix expansion
    std::string oid_hex;  // lower case
    std::uint32_t mode = 0;
    std::uint16_t flags = 0;           // bit 15 assume-valid, 14 extended, 12-13 stage, 0-11 name length
    std::uint16_t extended_flags = 0;  // 0 when absent
    std::uint8_t stage = 0;

    friend bool operator==(const RawEntry&, const RawEntry&) = default;
};

struct CacheTreeNode {
    std::string path;  // "" for the root, else the parent's path, "/" and the component
    std::int32_t entry_count = 0;  // -1: invalidated

    friend bool operator==(const CacheTreeNode&, const CacheTreeNode&) = default;
};

struct RawIndex {
    std::vector<RawEntry> entries;  // strictly ascending by path
    std::optional<std::vector<CacheTreeNode>> cache_tree;  // pre-order; absent without TREE
    std::uint32_t version = 0;
};

// The comparison row of one index entry that a managed rewrite must leave alone; stat data and
// timestamps are not part of it.
struct CanonicalEntry {
    std::string path;
    std::uint8_t stage = 0;
    std::string oid_hex;
    std::uint32_t mode = 0;
    std::uint16_t extended_flags = 0;
    bool assume_valid = false;

    friend auto operator<=>(const CanonicalEntry&, const CanonicalEntry&) = default;
};

// Bits of an entry's 16-bit flags.
inline constexpr std::uint16_t flag_assume_valid = 0x8000;
inline constexpr std::uint16_t flag_extended = 0x4000;
inline constexpr std::uint16_t stage_mask = 0x3000;
inline constexpr std::uint16_t name_length_mask = 0x0FFF;

// Whether `trailer` is the object format's hash (by its length: SHA-1 or SHA-256) of `body`.
bool trailer_matches(std::span<const std::uint8_t> body, std::span<const std::uint8_t> trailer);

// Whether `path` sorts strictly after `previous` as Git orders index paths: bytes as unsigned,
// then length.
bool strictly_after(std::string_view previous, std::string_view path);

// A cursor over the index bytes without the trailer. Reading past `end` is "Git index framing
// is truncated"; a missing delimiter is "Git index delimiter is missing".
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::size_t end) : bytes_(bytes), end_(end) {}

    Result<std::uint16_t> u16();
    Result<std::uint32_t> u32();
    Result<std::span<const std::uint8_t>> take(std::size_t n);
    // The bytes before the delimiter; the delimiter is consumed.
    Result<std::span<const std::uint8_t>> until(std::uint8_t delimiter);
    // Git's offset varint (the version 4 strip length).
    Result<std::uint64_t> varint();

    std::size_t position() const { return position_; }
    std::size_t end() const { return end_; }
    bool at_end() const { return position_ == end_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t end_ = 0;
    std::size_t position_ = 0;
};

// The index up to its first entry: the trailer checked, the signature, a version from 2 to 4 and
// the announced entry count, with a reader over the bytes before the trailer left at the first
// entry.
struct Framing {
    Reader reader;
    std::uint32_t version = 0;
    std::uint32_t count = 0;
};
Result<Framing> read_framing(std::span<const std::uint8_t> bytes, std::size_t hash_length);
// The same without the trailer's check, for a reader that checks it with trailer_matches itself.
Result<Framing> read_framing_without_trailer(std::span<const std::uint8_t> bytes, std::size_t hash_length);

// The path of the entry that began at `entry_start`, read after its flags. A version 4 path is
// rebuilt in `previous`, which holds the path of the entry before it; other versions read the path
// and its NUL padding, which must be zeros. The length in `flags` must match the path. The view is
// into `previous` (version 4) or into the bytes, where a NUL follows it.
Result<std::string_view> read_entry_path(Reader& reader, std::uint32_t version, std::size_t entry_start,
                                         std::uint16_t flags, std::string& previous);

// One extension after the entries: its four-byte signature and its payload.
struct Extension {
    std::span<const std::uint8_t> signature;
    std::span<const std::uint8_t> payload;
};
Result<Extension> read_extension(Reader& reader);

// The index of the open repository: its Git directory's "index", in its object format.
Result<RawIndex> read(const filesystem::FileSystem& fs, git_repository* repo);

// The same over bytes already read, with the hash length of the object format.
Result<RawIndex> parse(std::span<const std::uint8_t> bytes, std::size_t hash_length);

// After a managed rewrite: the root node and every node at or above a managed path must be
// invalidated. An index without a cache tree passes.
Result<void> require_managed_tree_invalidation(const RawIndex& index, const std::vector<std::string>& managed_paths);

// The whole TREE payload; `root_id`, when given, gets the root's tree id (empty when the root is
// invalidated), a view into the payload.
Result<std::vector<CacheTreeNode>> parse_cache_tree(std::span<const std::uint8_t> payload, std::size_t hash_length,
                                                    std::span<const std::uint8_t>* root_id = nullptr);

// One node and, below it, its subtrees; appends in pre-order. Children are walked with an
// explicit stack so that a deeply nested payload cannot exhaust the call stack. `top_id`, when
// given, gets the first node's tree id (empty when invalidated).
Result<void> parse_tree_node(Reader& reader, std::size_t hash_length, const std::string& parent_path, bool is_root,
                             std::vector<CacheTreeNode>& nodes, std::span<const std::uint8_t>* top_id = nullptr);

// A cache-tree count: optional sign, decimal digits, within 32 bits.
Result<std::int32_t> decimal(std::span<const std::uint8_t> digits);

// The entries at exactly this path, in file order.
std::vector<RawEntry> entries_at(const RawIndex& index, std::string_view path);

// The rows of every entry at none of the managed paths, in file order.
std::vector<CanonicalEntry> unrelated_rows(const RawIndex& index, const std::vector<std::string>& managed_paths);

}  // namespace qov_core::git::index_format
