/*
 * Checks the raw bytes of a Git index step by step and turns them into owned rows, or stops at the
 * first thing it does not accept. Control runs from read, which loads the file and picks the hash
 * length, to parse, which takes the framing, then the announced entries, then the extensions. One
 * Reader cursor is shared by all those steps, so each must consume exactly its own bytes for the
 * next to start in the right place. Entries must also be read in file order, because a version 4
 * path is built from the one before it. The cache-tree payload is walked with a second Reader, and
 * the checks and queries at the end work on the finished RawIndex alone.
 */
#include "git/index_format.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "git/repository_support.hpp"
#include "model/hex.hpp"
#include "model/text.hpp"

namespace qov_core::git::index_format {

namespace {

std::unexpected<ModelError> mismatch(std::string message) {
    return fail(ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

constexpr std::string_view truncated = "Git index framing is truncated";

// The view aliases the bytes without copying, so it lasts only as long as their buffer, and it may
// hold NULs or invalid UTF-8.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool canonical_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        // For the last component find returns npos, which min clamps to the path's size; start
        // then becomes size + 1 and ends the loop. "a/b" is checked as "a" and "b", while "a//b"
        // yields an empty component and is refused.
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = slash + 1;
    }
    return true;
}

bool supported_mode(std::uint32_t mode) {
    // Octal modes as Git stores them: regular file, executable file, symbolic link and gitlink. A
    // directory mode (040000), as a sparse index uses, is refused.
    return mode == 0100644 || mode == 0100755 || mode == 0120000 || mode == 0160000;
}

Result<RawEntry> read_entry(Reader& reader, std::uint32_t version, std::size_t hash_length, std::string& previous) {
    // Taken before the first word, because the padding after the path is counted from the start of
    // the entry.
    const std::size_t entry_start = reader.position();
    RawEntry entry;
    // The fixed part is ten 32-bit words: two each for ctime and mtime, then device, inode, mode,
    // uid, gid and size. Counting from zero the mode is word 6; the others are read only to move
    // the cursor past them.
    for (int word = 0; word < 10; ++word) {
        const std::uint32_t value = QOV_TRY(reader.u32());
        if (word == 6) entry.mode = value;
    }
    entry.oid_hex = hex::lower(QOV_TRY(reader.take(hash_length)));
    entry.flags = QOV_TRY(reader.u16());
    // The second flag word exists only when this bit is set. It has to be consumed before the path
    // or the path would start two bytes early, even though the check below refuses every extended
    // entry.
    if ((entry.flags & flag_extended) != 0) {
        if (version == 2) return mismatch("version 2 index has extended flags");
        entry.extended_flags = QOV_TRY(reader.u16());
    }
    // The two stage bits come down to 0 to 3: flags 0x2005 give stage 2 and a name length of 5.
    entry.stage = static_cast<std::uint8_t>((entry.flags & stage_mask) >> 12);
    // Copied into the entry because the returned view may point into `previous`, which the next
    // version 4 entry rewrites.
    entry.path = std::string(QOV_TRY(read_entry_path(reader, version, entry_start, entry.flags, previous)));
    if (!canonical_path(entry.path) || entry.stage != 0 || (entry.flags & (flag_assume_valid | flag_extended)) != 0 ||
        entry.extended_flags != 0 || !supported_mode(entry.mode)) {
        return mismatch("Git index contains a conflicted, flagged, or noncanonical entry");
    }
    return entry;
}

// What one node's bytes yield. The subtree count is kept beside the node because only the walk
// needs it, and `id` is a view into the payload.
struct NodeHeader {
    CacheTreeNode node;
    std::int32_t subtrees = 0;
    std::span<const std::uint8_t> id;  // empty when the node is invalidated
};

// A node is its name and a NUL, the entry count and a space, the subtree count and a newline, then
// possibly an id. "src", NUL, "3 0", newline is followed by an id; with "-1 0" the next node
// starts right after the newline.
Result<NodeHeader> read_node(Reader& reader, std::size_t hash_length, const std::string& parent_path, bool is_root) {
    const std::string_view name = as_text(QOV_TRY(reader.until(0)));
    const bool name_ok = is_root ? name.empty()
                                 : !name.empty() && name.find('/') == std::string_view::npos && name != "." &&
                                       name != "..";
    if (!name_ok) return mismatch("cache-tree node path is noncanonical");
    const std::int32_t entry_count = QOV_TRY(decimal(QOV_TRY(reader.until(' '))));
    const std::int32_t subtrees = QOV_TRY(decimal(QOV_TRY(reader.until('\n'))));
    if (entry_count < -1) return mismatch("cache-tree entry count is invalid");
    if (subtrees < 0) return mismatch("cache-tree subtree count is invalid");
    NodeHeader header;
    // An invalidated node (-1) stores no id; taking one there would swallow the start of the next
    // node.
    if (entry_count >= 0) header.id = QOV_TRY(reader.take(hash_length));
    if (is_root) {
        header.node.path = "";
    } else if (parent_path.empty()) {
        header.node.path = std::string(name);
    } else {
        header.node.path = parent_path + "/" + std::string(name);
    }
    header.node.entry_count = entry_count;
    header.subtrees = subtrees;
    return header;
}

}  // namespace

// ------------------------------------------------------------------ reader

bool trailer_matches(std::span<const std::uint8_t> body, std::span<const std::uint8_t> trailer) {
    // Any trailer length other than 20 selects SHA-256, and the length comparison below then
    // refuses everything but 32.
    const EVP_MD* md = trailer.size() == sha1_hash_length ? EVP_sha1() : EVP_sha256();
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // A digest that could not be computed says nothing about the bytes, so it leaves as an
    // exception and not as a false result.
    if (EVP_Digest(body.data(), body.size(), digest.data(), &length, md, nullptr) != 1) throw std::bad_alloc();
    return length == trailer.size() && std::equal(trailer.begin(), trailer.end(), digest.begin());
}

// Equal paths give false, so parse refuses duplicates along with disorder. "a-b" sorts before
// "a/b", since '-' is 0x2D and '/' is 0x2F.
bool strictly_after(std::string_view previous, std::string_view path) {
    // A string view orders its characters as unsigned bytes, then by length.
    return previous < path;
}

Result<std::uint16_t> Reader::u16() {
    const auto bytes = QOV_TRY(take(2));
    // Big-endian: the bytes 0x12 0x34 give 0x1234.
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

Result<std::uint32_t> Reader::u32() {
    const auto bytes = QOV_TRY(take(4));
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

Result<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
    // Compared with what remains and not as position_ + n, which could wrap for a huge n. It
    // relies on position_ never exceeding end_; a refusal leaves the cursor where it was.
    if (n > end_ - position_) return mismatch(std::string(truncated));
    const auto out = bytes_.subspan(position_, n);
    position_ += n;
    return out;
}

Result<std::span<const std::uint8_t>> Reader::until(std::uint8_t delimiter) {
    // The search stops at end_, so a matching byte inside the trailer cannot serve as the
    // delimiter.
    const auto rest = bytes_.subspan(position_, end_ - position_);
    const auto found = std::find(rest.begin(), rest.end(), delimiter);
    if (found == rest.end()) return mismatch("Git index delimiter is missing");
    const auto length = static_cast<std::size_t>(found - rest.begin());
    position_ += length + 1;
    return rest.first(length);
}

// Seven bits per byte, high group first, with one added at each continuation so that no value has
// two encodings. 0x80 0x00 gives (0 + 1) << 7 = 128, and 0x81 0x05 gives (1 + 1) * 128 + 5 = 261.
Result<std::uint64_t> Reader::varint() {
    std::uint8_t byte = QOV_TRY(take(1))[0];
    std::uint64_t value = byte & 0x7F;
    while ((byte & 0x80) != 0) {
        // The shift below can produce the largest 64-bit value exactly, so the increment needs its
        // own guard before it wraps to zero.
        if (value == std::numeric_limits<std::uint64_t>::max()) return mismatch("version 4 index varint overflows");
        value += 1;
        byte = QOV_TRY(take(1))[0];
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 7)) {
            return mismatch("version 4 index varint overflows");
        }
        value = (value << 7) | (byte & 0x7F);
    }
    return value;
}

// ------------------------------------------------------------------ framing

Result<Framing> read_framing(std::span<const std::uint8_t> bytes, std::size_t hash_length) {
    // Twelve bytes are the signature, the version and the entry count. Without this check the
    // subtraction below would wrap on a short file.
    if (bytes.size() < 12 + hash_length) return mismatch("Git index is truncated");
    const std::size_t end = bytes.size() - hash_length;
    // The hash covers every byte before the trailer and is checked before any field is
    // interpreted.
    if (!trailer_matches(bytes.first(end), bytes.subspan(end))) {
        return mismatch("Git index trailer checksum does not match");
    }
    return read_framing_without_trailer(bytes, hash_length);
}

Result<Framing> read_framing_without_trailer(std::span<const std::uint8_t> bytes, std::size_t hash_length) {
    // Repeated here because callers may come in directly, without read_framing.
    if (bytes.size() < 12 + hash_length) return mismatch("Git index is truncated");
    const std::size_t end = bytes.size() - hash_length;
    Framing framing{Reader(bytes, end)};
    if (as_text(QOV_TRY(framing.reader.take(4))) != "DIRC") return mismatch("Git index signature is not DIRC");
    framing.version = QOV_TRY(framing.reader.u32());
    if (framing.version < 2 || framing.version > 4) {
        return mismatch(fmt::format("Git index version {} is unsupported", framing.version));
    }
    framing.count = QOV_TRY(framing.reader.u32());
    return framing;
}

Result<std::string_view> read_entry_path(Reader& reader, std::uint32_t version, std::size_t entry_start,
                                         std::uint16_t flags, std::string& previous) {
    std::string_view path;
    if (version == 4) {
        // The varint says how many bytes to drop from the end of the previous path. With
        // "src/main.c" before it, a strip of 6 and the suffix "util.c" give "src/util.c". The
        // first entry starts from an empty `previous`, so its strip must be 0.
        const std::uint64_t strip = QOV_TRY(reader.varint());
        if (strip > previous.size()) return mismatch("version 4 index path prefix is invalid");
        const std::string_view suffix = as_text(QOV_TRY(reader.until(0)));
        previous.resize(previous.size() - static_cast<std::size_t>(strip));
        previous.append(suffix);
        path = previous;
    } else {
        path = as_text(QOV_TRY(reader.until(0)));
        // The terminating NUL is already consumed; further NULs bring the entry to a multiple of
        // 8. With SHA-1, 62 bytes precede the path, so "a.txt" and its NUL end at 68 and four more
        // bytes follow. Version 4 entries have no padding.
        while ((reader.position() - entry_start) % 8 != 0) {
            const std::span<const std::uint8_t> pad = QOV_TRY(reader.take(1));
            if (pad[0] != 0) return mismatch("Git index entry padding is not zero");
        }
    }
    // The field has 12 bits, so a path of 4095 bytes or more is recorded as 4095; one of 5000
    // bytes must carry 0xFFF.
    if ((flags & name_length_mask) != std::min<std::size_t>(path.size(), name_length_mask)) {
        return mismatch("Git index path length flag does not match");
    }
    return path;
}

Result<Extension> read_extension(Reader& reader) {
    Extension extension;
    extension.signature = QOV_TRY(reader.take(4));
    const std::uint32_t length = QOV_TRY(reader.u32());
    // The length comes from the file, but take refuses one that runs past the end and nothing is
    // allocated for it.
    extension.payload = QOV_TRY(reader.take(length));
    return extension;
}

// ------------------------------------------------------------------ whole index

Result<RawIndex> read(const filesystem::FileSystem& fs, git_repository* repo) {
    const std::filesystem::path path = std::filesystem::path(git_repository_path(repo)) / "index";
    auto bytes = fs.read(path);
    if (!bytes) return fail(io_error(bytes.error().text()));
    // The index does not record its own hash length, so it has to come from the repository's
    // object format.
    const std::size_t hash_length =
        git_repository_oid_type(repo) == GIT_OID_SHA1 ? sha1_hash_length : sha256_hash_length;
    // RawIndex holds copies and no views, so it outlives the local buffer.
    return parse(*bytes, hash_length);
}

Result<RawIndex> parse(std::span<const std::uint8_t> bytes, std::size_t hash_length) {
    auto [reader, version, count] = QOV_TRY(read_framing(bytes, hash_length));
    RawIndex index;
    index.version = version;
    // The announced count only bounds the loop; storage grows with the entries actually read.
    std::string previous;  // version 4: the path the next one is rebuilt from
    for (std::uint32_t i = 0; i < count; ++i) {
        RawEntry entry = QOV_TRY(read_entry(reader, version, hash_length, previous));
        // The first entry has no predecessor, and back() on an empty vector would be undefined.
        if (i > 0 && !strictly_after(index.entries.back().path, entry.path)) {
            return mismatch("Git index entries are not strictly ordered");
        }
        index.entries.push_back(std::move(entry));
    }

    while (!reader.at_end()) {
        const Extension extension = QOV_TRY(read_extension(reader));
        // A second TREE is refused with the same message as an unknown extension. The signature
        // can be arbitrary bytes, hence the lossy conversion for the message.
        if (as_text(extension.signature) != "TREE" || index.cache_tree) {
            return mismatch(fmt::format("Git index extension '{}' is unsupported",
                                        model::lossy_utf8(as_text(extension.signature))));
        }
        index.cache_tree = QOV_TRY(parse_cache_tree(extension.payload, hash_length));
    }
    return index;
}

// ------------------------------------------------------------------ cache tree

Result<std::vector<CacheTreeNode>> parse_cache_tree(std::span<const std::uint8_t> payload, std::size_t hash_length,
                                                    std::span<const std::uint8_t>* root_id) {
    // This payload has no trailer, so the reader's end is its full size and no node can read on
    // into the next extension.
    Reader reader(payload, payload.size());
    std::vector<CacheTreeNode> nodes;
    QOV_TRY(parse_tree_node(reader, hash_length, "", true, nodes, root_id));
    if (!reader.at_end()) return mismatch("cache-tree payload has trailing bytes");
    return nodes;
}

Result<void> parse_tree_node(Reader& reader, std::size_t hash_length, const std::string& parent_path, bool is_root,
                             std::vector<CacheTreeNode>& nodes, std::span<const std::uint8_t>* top_id) {
    // Each pending frame: the path of a node whose subtrees are being read, and how many remain.
    struct Frame {
        std::string path;
        std::int32_t remaining = 0;
    };
    NodeHeader top = QOV_TRY(read_node(reader, hash_length, parent_path, is_root));
    if (top_id != nullptr) *top_id = top.id;
    std::vector<Frame> stack;
    // The path is copied into the frame before the node is moved into the output.
    stack.push_back({top.node.path, top.subtrees});
    nodes.push_back(std::move(top.node));
    while (!stack.empty()) {
        // A node whose subtrees are all read is dropped, which brings its parent back to the top.
        // A root with children "a" and "b", where "a" holds "x", comes out as "", "a", "a/x", "b".
        if (stack.back().remaining == 0) {
            stack.pop_back();
            continue;
        }
        // Counted off before the child's own frame goes on top. An exaggerated count simply runs
        // out of payload, and read_node then fails.
        --stack.back().remaining;
        NodeHeader child = QOV_TRY(read_node(reader, hash_length, stack.back().path, false));
        Frame frame{child.node.path, child.subtrees};
        nodes.push_back(std::move(child.node));
        stack.push_back(std::move(frame));
    }
    return {};
}

Result<std::int32_t> decimal(std::span<const std::uint8_t> digits) {
    const std::string_view text = as_text(digits);
    if (!model::is_valid_utf8(text)) return mismatch("cache-tree count is not ASCII");
    std::string_view number = text;
    bool negative = false;
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    // A sign on its own leaves an empty number and is refused.
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return mismatch("cache-tree count is invalid");
    }
    std::int64_t magnitude = 0;
    for (const char c : number) {
        magnitude = magnitude * 10 + (c - '0');
        // Bounding the value at every digit keeps the 64-bit arithmetic from overflowing on long
        // digit strings. The bound is 2147483648 because -2147483648 is representable; the
        // positive value passes here and is refused after the sign is applied.
        if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
            return mismatch("cache-tree count is invalid");
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
        return mismatch("cache-tree count is invalid");
    }
    return static_cast<std::int32_t>(value);
}

Result<void> require_managed_tree_invalidation(const RawIndex& index, const std::vector<std::string>& managed_paths) {
    if (!index.cache_tree) return {};
    for (const CacheTreeNode& node : *index.cache_tree) {
        // The root counts as covering even when no managed paths are given. The added "/" keeps
        // matches on component boundaries: "src" covers "src/a.txt", but "sr" does not.
        const bool covers = node.path.empty() || std::any_of(managed_paths.begin(), managed_paths.end(),
                                                             [&](const std::string& managed) {
                                                                 return managed == node.path ||
                                                                        managed.starts_with(node.path + "/");
                                                             });
        if (covers && node.entry_count != -1) {
            return mismatch("cache-tree root or managed ancestor was not invalidated");
        }
    }
    return {};
}

// ------------------------------------------------------------------ queries

std::vector<RawEntry> entries_at(const RawIndex& index, std::string_view path) {
    std::vector<RawEntry> out;
    for (const RawEntry& entry : index.entries) {
        // An index from parse has strictly ascending paths, so at most one entry matches.
        if (entry.path == path) out.push_back(entry);
    }
    return out;
}

std::vector<CanonicalEntry> unrelated_rows(const RawIndex& index, const std::vector<std::string>& managed_paths) {
    std::vector<CanonicalEntry> out;
    for (const RawEntry& entry : index.entries) {
        // Only an exact match is left out: with "src" managed, "src/a.txt" still gets a row.
        if (std::find(managed_paths.begin(), managed_paths.end(), entry.path) != managed_paths.end()) continue;
        // For an index from parse the stage, extended flags and assume-valid columns are zero or
        // false, because read_entry refuses anything else.
        out.push_back(CanonicalEntry{entry.path, entry.stage, entry.oid_hex, entry.mode, entry.extended_flags,
                                     (entry.flags & flag_assume_valid) != 0});
    }
    return out;
}

}  // namespace qov_core::git::index_format
