/*
 * Tests a reader for Git's index file in two ways. The first part describes an index with
 * EntrySpec and IndexSpec, turns it into bytes with body_of, adds a matching checksum with
 * with_trailer and hands the result to parse, so a malformed body gets past the checksum and
 * reaches the check it is meant for. The second part lets Git and libgit2 write real indexes and
 * compares what read returns with what libgit2 lists. Between them, the queries and the cache-tree
 * invalidation rule are tested on RawIndex values filled by hand.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <optional>
#include <set>

#include "filesystem/native/native_file_system.hpp"
#include "git/index_format.hpp"
#include "git/repository_support.hpp"
#include "support/git_fixture.hpp"

#include "outcome_fixture.hpp"

namespace {

using namespace qov_core::git;
using namespace qov_core::git::index_format;
using qov_core::ErrorCode;
using qov_test::git_ok;
using qov_test::write_file;
using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------------ hand-built index bytes

void put16(Bytes& out, std::uint16_t v) {
    // Index numbers are big-endian, whatever the host uses: 0x4001 becomes the bytes 40 01.
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
// The shift has to be signed, since the loop ends when it drops from 0 to -8; an unsigned one
// would wrap around and never fall below zero. The value 100 becomes 00 00 00 64.
void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Adds neither a length nor a NUL. Callers write these themselves, which lets a test leave them
// out.
void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Describes one entry as it is to be written, right or wrong. The optional fields override values
// that body_of would otherwise derive, so a test changes one detail and the rest stays consistent.
struct EntrySpec {
    // In version 4 this is still the full expanded path, because the length in the flags is
    // derived from it even when only a suffix is written.
    std::string path;
    std::uint32_t mode = 0100644;
    std::uint16_t high_flags = 0;  // assume-valid, extended and stage bits
    std::optional<std::uint16_t> extended_flags;
    std::optional<std::uint16_t> name_length;  // else derived from the path
    std::optional<Bytes> strip;                // version 4 varint bytes, else 0
    // After the first entry a version 4 test has to set strip and suffix. With the defaults, strip
    // 0 keeps the whole previous path and the full path is appended to it.
    std::optional<std::string> suffix;         // version 4 path bytes written, else the path
    std::uint8_t pad = 0;                      // the byte written as padding after the NUL
    bool terminate = true;                     // write the path's NUL and padding

    // The setters return a reference so that calls can be chained on a temporary. That temporary
    // ends with the full expression, so the result has to be copied or passed on at once.
    EntrySpec& with_mode(std::uint32_t m) { mode = m; return *this; }
    // Replaces the whole set of high flags. Called after with_extended, it would clear the 0x4000
    // bit while the extended word is still written.
    EntrySpec& with_flags(std::uint16_t f) { high_flags = f; return *this; }
    // Sets the bit that announces the extended word together with the word itself, so the two
    // agree. A word of 0 is still written, because presence is what counts.
    EntrySpec& with_extended(std::uint16_t x) { high_flags |= 0x4000; extended_flags = x; return *this; }
    EntrySpec& with_name_length(std::uint16_t n) { name_length = n; return *this; }
    EntrySpec& with_strip(Bytes b, std::string s) { strip = std::move(b); suffix = std::move(s); return *this; }
    EntrySpec& with_pad(std::uint8_t b) { pad = b; return *this; }
    EntrySpec& unterminated() { terminate = false; return *this; }
};

EntrySpec E(std::string path) {
    EntrySpec e;
    e.path = std::move(path);
    return e;
}

// The signature is written as it stands and should be four bytes long to keep the framing right;
// the payload size is written from the vector.
struct Extension {
    std::string signature;
    Bytes payload;
};

struct IndexSpec {
    std::uint32_t version = 2;
    std::optional<std::uint32_t> count;  // else the number of entries
    std::vector<EntrySpec> entries;
    std::vector<Extension> extensions;
    // Decides two things at once: the number of object id bytes in each entry and, through
    // with_trailer, the checksum algorithm.
    std::size_t hash_length = sha1_hash_length;
    std::string signature = "DIRC";

    IndexSpec& entry(EntrySpec e) { entries.push_back(std::move(e)); return *this; }
    IndexSpec& extension(std::string sig, Bytes payload) {
        extensions.push_back({std::move(sig), std::move(payload)});
        return *this;
    }
    IndexSpec& with_count(std::uint32_t n) { count = n; return *this; }
    IndexSpec& sha256() { hash_length = sha256_hash_length; return *this; }
    IndexSpec& with_signature(std::string sig) { signature = std::move(sig); return *this; }
};

// Starts an index without entries, to be extended by chained calls.
IndexSpec I(std::uint32_t version = 2) {
    IndexSpec spec;
    spec.version = version;
    return spec;
}

// Writes everything except the checksum, without validating the description. Tests that need
// broken framing append bytes to this result before they add the trailer.
Bytes body_of(const IndexSpec& spec) {
    Bytes out;
    put_text(out, spec.signature);
    put32(out, spec.version);
    put32(out, spec.count.value_or(static_cast<std::uint32_t>(spec.entries.size())));
    for (const EntrySpec& e : spec.entries) {
        // Padding is counted from the start of the entry and not of the file, whose 12-byte header
        // is no multiple of 8.
        const std::size_t start = out.size();
        // Ten words make up the 40 bytes of file data at the start of an entry. Word 6, counted
        // from 0, is the mode; the others hold a filler.
        for (int word = 0; word < 10; ++word) put32(out, word == 6 ? e.mode : 7);
        out.insert(out.end(), spec.hash_length, 0xab);
        // The length field has 12 bits, so it stops at 0xFFF: a path of 5000 bytes is stored as
        // 4095. A test may override it to produce a mismatch.
        const std::uint16_t name_length =
            e.name_length.value_or(static_cast<std::uint16_t>(std::min<std::size_t>(e.path.size(), 0xFFF)));
        // The length takes the low 12 bits and the high flags the top four, so OR joins them
        // without overlap as long as a test keeps to those ranges.
        put16(out, static_cast<std::uint16_t>(e.high_flags | name_length));
        if (e.extended_flags) put16(out, *e.extended_flags);
        // Version 4 stores how many bytes to drop from the end of the previous path, then the new
        // suffix and a single NUL. It has no padding to a multiple of 8.
        if (spec.version == 4) {
            if (e.strip) {
                out.insert(out.end(), e.strip->begin(), e.strip->end());
            } else {
                out.push_back(0);
            }
            put_text(out, e.suffix.value_or(e.path));
            if (e.terminate) out.push_back(0);
        } else {
            put_text(out, e.path);
            if (e.terminate) {
                // One NUL is written in any case, then the pad byte repeats up to the next
                // multiple of 8. For "x" with SHA-256 that is 40 + 32 + 2 + 1 + 1 = 76 bytes, so
                // four more follow to reach 80.
                out.push_back(0);
                while ((out.size() - start) % 8 != 0) out.push_back(e.pad);
            }
        }
    }
    // Each extension is a signature, a 32-bit size and the payload, one after the other with no
    // padding between them.
    for (const Extension& x : spec.extensions) {
        put_text(out, x.signature);
        put32(out, static_cast<std::uint32_t>(x.payload.size()));
        out.insert(out.end(), x.payload.begin(), x.payload.end());
    }
    return out;
}

Bytes with_trailer(Bytes body, std::size_t hash_length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A length of 20 selects SHA-1 and any other value SHA-256. OpenSSL reports the real digest
    // size in length, and just that many bytes of the larger buffer are appended.
    EVP_Digest(body.data(), body.size(), digest, &length, hash_length == 20 ? EVP_sha1() : EVP_sha256(), nullptr);
    body.insert(body.end(), digest, digest + length);
    return body;
}

// The checksum is computed last, over the finished body. A test that changes a byte afterwards
// gets a trailer mismatch, whatever else is wrong.
Bytes index_bytes(const IndexSpec& spec) { return with_trailer(body_of(spec), spec.hash_length); }

Bytes tree_payload(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A TREE payload text with a 20-byte tree id after every valid node.
std::string node(std::string_view name, std::string_view counts) {
    // Order matters here: name, NUL, counts, line feed, then the id. So node("", "3 2") gives 1 +
    // 3 + 1 + 20 = 25 bytes, and node("", "-1 0") gives 6.
    std::string out(name);
    out.push_back('\0');
    out.append(counts);
    out.push_back('\n');
    // A leading minus marks an invalidated node, which has no tree id. The id is always 20 bytes,
    // so these payloads fit SHA-1 only, and the SHA-256 test builds its own.
    if (!counts.starts_with("-")) out.append(20, '\x11');
    return out;
}

using qov_git_test::outcome;
using qov_git_test::mismatch;

IndexSpec one_entry(EntrySpec entry, std::uint32_t version = 2) { return I(version).entry(std::move(entry)); }

// The index has the single entry "a" whatever the payload claims, so a refusal comes from the
// cache tree and not from the entries.
IndexSpec with_tree(std::string payload) { return one_entry(E("a")).extension("TREE", tree_payload(payload)); }

// ------------------------------------------------------------------ refusals

struct RefusalCase {
    std::string name;
    // A function and not ready bytes, so each index is built inside the loop under the case's
    // trace. The lambdas capture the helpers by reference, which works because the loop runs in
    // the same scope.
    std::function<Bytes()> bytes;
    std::string message;
};

TEST(IndexFormatRead, RefusesEveryMalformedShapeWithItsText) {
    // Shared by unsupported flags, merge stages, odd modes and bad path components. The reader
    // does not tell these apart in its text.
    const std::string flagged = "Git index contains a conflicted, flagged, or noncanonical entry";
    const auto one = [](EntrySpec e, std::uint32_t version = 2) { return index_bytes(one_entry(std::move(e), version)); };
    const auto tree = [](std::string payload) { return index_bytes(with_tree(std::move(payload))); };
    const auto extension = [](std::string sig) { return index_bytes(I().extension(std::move(sig), {})); };
    // Each case breaks one rule and keeps the rest valid. The shortest one has 31 bytes, one less
    // than a 12-byte header plus a 20-byte SHA-1 trailer. In the last varint case the body ends on
    // a byte with its continuation bit set, so the reader must stop at the trailer instead of
    // taking digest bytes as more input.
    const std::vector<RefusalCase> cases = {
        {"shorter than header and trailer", [] { return Bytes(31, 0); }, "Git index is truncated"},
        {"trailer mismatch",
         [&] {
             Bytes b = one(E("a"));
             // Offset 20 lies in the first entry, behind the 12-byte header. The change comes
             // after the checksum was made, so only the trailer check can notice it.
             b[20] ^= 1;
             return b;
         },
         "Git index trailer checksum does not match"},
        {"sha256 bytes read as sha1", [] { return index_bytes(I().sha256()); }, "Git index trailer checksum does not match"},
        {"signature", [] { return index_bytes(I().with_signature("DIRX")); }, "Git index signature is not DIRC"},
        {"version 1", [] { return index_bytes(I(1)); }, "Git index version 1 is unsupported"},
        {"version 5", [] { return index_bytes(I(5)); }, "Git index version 5 is unsupported"},
        {"count larger than entries", [] { return index_bytes(I().entry(E("a")).with_count(2)); },
         "Git index framing is truncated"},
        {"huge announced count", [] { return index_bytes(I().with_count(0xFFFFFFFF)); }, "Git index framing is truncated"},
        {"path without NUL", [&] { return one(E("a").unterminated()); }, "Git index delimiter is missing"},
        {"extended flag in version 2", [&] { return one(E("a").with_extended(0)); }, "version 2 index has extended flags"},
        {"skip-worktree in version 3", [&] { return one(E("a").with_extended(0x4000), 3); }, flagged},
        {"intent-to-add in version 4", [&] { return one(E("a").with_extended(0x2000), 4); }, flagged},
        {"extended bit with zero extended flags", [&] { return one(E("a").with_extended(0), 3); }, flagged},
        {"assume-valid", [&] { return one(E("a").with_flags(0x8000)); }, flagged},
        {"stage 2", [&] { return one(E("a").with_flags(0x2000)); }, flagged},
        {"mode 100600", [&] { return one(E("a").with_mode(0100600)); }, flagged},
        {"mode 040000", [&] { return one(E("a").with_mode(040000)); }, flagged},
        {"dot-dot component", [&] { return one(E("a/../b")); }, flagged},
        {"dot component", [&] { return one(E("./a")); }, flagged},
        {"leading slash", [&] { return one(E("/a")); }, flagged},
        {"trailing slash", [&] { return one(E("a/")); }, flagged},
        {"empty component", [&] { return one(E("a//b")); }, flagged},
        {"empty path", [&] { return one(E("")); }, flagged},
        {"name length flag", [&] { return one(E("abc").with_name_length(2)); }, "Git index path length flag does not match"},
        {"long path without 0xFFF", [&] { return one(E(std::string(5000, 'p')).with_name_length(4094)); },
         "Git index path length flag does not match"},
        {"padding not zero", [&] { return one(E("ab").with_pad(1)); }, "Git index entry padding is not zero"},
        {"descending", [] { return index_bytes(I().entry(E("b")).entry(E("a"))); },
         "Git index entries are not strictly ordered"},
        {"same path twice", [] { return index_bytes(I().entry(E("a")).entry(E("a"))); },
         "Git index entries are not strictly ordered"},
        {"v4 first strip not zero", [&] { return one(E("a").with_strip({1}, "a"), 4); },
         "version 4 index path prefix is invalid"},
        {"v4 strip longer than previous",
         [] { return index_bytes(I(4).entry(E("ab")).entry(E("c").with_strip({3}, "c"))); },
         "version 4 index path prefix is invalid"},
        {"v4 varint overflows", [&] { return one(E("a").with_strip(Bytes(10, 0xFF), "a"), 4); },
         "version 4 index varint overflows"},
        {"v4 varint runs out", [&] { return one(E("").with_strip({0x80}, "").unterminated(), 4); },
         "Git index framing is truncated"},
        {"UNTR", [&] { return extension("UNTR"); }, "Git index extension 'UNTR' is unsupported"},
        {"link", [&] { return extension("link"); }, "Git index extension 'link' is unsupported"},
        {"REUC", [&] { return extension("REUC"); }, "Git index extension 'REUC' is unsupported"},
        {"EOIE", [&] { return extension("EOIE"); }, "Git index extension 'EOIE' is unsupported"},
        {"IEOT", [&] { return extension("IEOT"); }, "Git index extension 'IEOT' is unsupported"},
        {"sdir", [&] { return extension("sdir"); }, "Git index extension 'sdir' is unsupported"},
        {"signature not UTF-8", [&] { return extension("T\xffRE"); }, "Git index extension 'T\xEF\xBF\xBDRE' is unsupported"},
        {"second TREE",
         [] {
             // Both payloads are well formed on their own, so the repetition is what gets refused.
             return index_bytes(I().extension("TREE", tree_payload(node("", "-1 0")))
                                    .extension("TREE", tree_payload(node("", "-1 0"))));
         },
         "Git index extension 'TREE' is unsupported"},
        {"extension header cut",
         [] {
             // Leaves 3 of the 8 bytes of an extension header in front of a correct trailer.
             Bytes body = body_of(I());
             put_text(body, "TRE");
             return with_trailer(body, 20);
         },
         "Git index framing is truncated"},
        {"extension payload longer than file",
         [] {
             Bytes body = body_of(I());
             put_text(body, "TREE");
             // Announces 100 payload bytes where none follow; what comes next is the trailer,
             // which does not belong to the payload.
             put32(body, 100);
             return with_trailer(body, 20);
         },
         "Git index framing is truncated"},
        {"count with space", [&] { return tree(node("", " 3 0")); }, "cache-tree count is invalid"},
        {"count not UTF-8", [&] { return tree(node("", "\xff 0")); }, "cache-tree count is not ASCII"},
        {"count beyond 32 bits", [&] { return tree(node("", "2147483648 0")); }, "cache-tree count is invalid"},
        {"empty count", [&] { return tree(node("", " 0")); }, "cache-tree count is invalid"},
        {"entry count -2", [&] { return tree(node("", "-2 0")); }, "cache-tree entry count is invalid"},
        {"subtree count -1", [&] { return tree(node("", "1 -1")); }, "cache-tree subtree count is invalid"},
        {"root with a name", [&] { return tree(node("x", "-1 0")); }, "cache-tree node path is noncanonical"},
        {"child without a name", [&] { return tree(node("", "-1 1") + node("", "-1 0")); },
         "cache-tree node path is noncanonical"},
        {"child with a slash", [&] { return tree(node("", "-1 1") + node("a/b", "-1 0")); },
         "cache-tree node path is noncanonical"},
        {"child dot-dot", [&] { return tree(node("", "-1 1") + node("..", "-1 0")); },
         "cache-tree node path is noncanonical"},
        {"child dot", [&] { return tree(node("", "-1 1") + node(".", "-1 0")); }, "cache-tree node path is noncanonical"},
        {"missing subtree", [&] { return tree(node("", "-1 1")); }, "Git index delimiter is missing"},
        {"missing line feed", [&] { return tree(std::string("\0-1 0", 5)); }, "Git index delimiter is missing"},
        {"missing tree id", [&] { return tree(std::string("\0" "1 0\n", 5)); }, "Git index framing is truncated"},
        {"trailing payload", [&] { return tree(node("", "-1 0") + "x"); }, "cache-tree payload has trailing bytes"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is parsed as SHA-1. That is why the index built for SHA-256 fails on its
        // trailer and not on a later check.
        EXPECT_EQ(outcome(parse(c.bytes(), sha1_hash_length)), mismatch(c.message));
    }
}

// ------------------------------------------------------------------ accepted shapes

TEST(IndexFormatRead, EmptyIndexIsHeaderAndTrailerInEitherObjectFormat) {
    const Bytes sha1 = index_bytes(I());
    // 12 header bytes and 20 checksum bytes; with SHA-256 below it is 12 + 32 = 44.
    ASSERT_EQ(sha1.size(), 32u);
    const auto read1 = parse(sha1, sha1_hash_length);
    ASSERT_TRUE(read1) << read1.error().message;
    EXPECT_TRUE(read1->entries.empty());
    EXPECT_FALSE(read1->cache_tree.has_value());
    EXPECT_EQ(read1->version, 2u);

    const Bytes sha256_empty = index_bytes(I().sha256());
    ASSERT_EQ(sha256_empty.size(), 44u);
    EXPECT_TRUE(parse(sha256_empty, sha256_hash_length));

    // SHA-256: 32-byte ids in entries and in the cache tree, and a SHA-256 trailer.
    std::string payload("\0" "1 0\n", 5);
    payload.append(32, '\x22');
    // Version 3 is accepted here without extended flags on the entry; the version allows them but
    // does not demand them.
    const Bytes bytes = index_bytes(I(3).sha256().entry(E("x")).extension("TREE", tree_payload(payload)));
    const auto read256 = parse(bytes, sha256_hash_length);
    ASSERT_TRUE(read256) << read256.error().message;
    ASSERT_EQ(read256->entries.size(), 1u);
    // Each id byte is written as 0xab, so 32 of them read back as 64 hex digits.
    std::string ab64;
    for (int i = 0; i < 32; ++i) ab64 += "ab";
    EXPECT_EQ(read256->entries[0].oid_hex, ab64);
    EXPECT_EQ(*read256->cache_tree, (std::vector<CacheTreeNode>{{"", 1}}));
    // The same bytes under the other object format fail the trailer before anything else.
    EXPECT_EQ(outcome(parse(bytes, sha1_hash_length)), mismatch("Git index trailer checksum does not match"));
}

TEST(IndexFormatRead, PaddingNameLengthAndOrdering) {
    // With SHA-1 the fixed part is 62 bytes: "a" leaves room for exactly one NUL, "ab" needs eight.
    const std::string long_path(4096, 'q');
    // The order is bytewise, with "/" (0x2F) before "b" (0x62), so "a/b" comes before "ab". The
    // modes cover a regular file, an executable, a symbolic link and a submodule.
    const IndexSpec spec = I().entry(E("a"))
                               .entry(E("a/b").with_mode(0100755))
                               .entry(E("ab").with_mode(0120000))
                               .entry(E("ab/c").with_mode(0160000))
                               .entry(E(std::string(4095, 'p')))
                               .entry(E(long_path));
    const Bytes bytes = index_bytes(spec);
    const auto index = parse(bytes, sha1_hash_length);
    ASSERT_TRUE(index) << index.error().message;
    std::vector<std::string> paths;
    for (const RawEntry& e : index->entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "ab", "ab/c", std::string(4095, 'p'), long_path}));
    EXPECT_EQ(index->entries[1].mode, 0100755u);
    // 4095 is the last length that fits the field. The next path, with 4096 bytes, has the same
    // flag value, so a reader has to find the end by the NUL.
    EXPECT_EQ(index->entries[4].flags & 0xFFF, 0xFFF);
    EXPECT_EQ(index->entries[0].oid_hex, std::string("abababababababababababababababababababab"));
    // The first entry takes 64 bytes (one NUL), the second 72 (62 + 3 + seven NULs).
    EXPECT_EQ(bytes[12 + 63], 0);
    EXPECT_EQ(bytes[12 + 64], 0);  // the second entry's first ctime byte
}

TEST(IndexFormatRead, Version4ExpandsPrefixes) {
    // "dir/a" less 1 byte is "dir/", and with "b" it becomes "dir/b". Dropping all 5 bytes of that
    // leaves nothing, so "e/f" stands alone.
    IndexSpec spec = I(4).entry(E("dir/a"))
                         .entry(E("dir/b").with_strip({1}, "b"))
                         .entry(E("e/f").with_strip({5}, "e/f"));  // the whole previous path stripped
    const auto index = parse(index_bytes(spec), sha1_hash_length);
    ASSERT_TRUE(index) << index.error().message;
    ASSERT_EQ(index->entries.size(), 3u);
    EXPECT_EQ(index->entries[1].path, "dir/b");
    EXPECT_EQ(index->entries[2].path, "e/f");
    EXPECT_EQ(index->version, 4u);

    // 0x80 0x00 is 128 in Git's offset varint: more than "e/f" holds.
    spec.entry(E("g").with_strip({0x80, 0x00}, "g"));
    // The index is encoded again with four entries and a new checksum, so the strip length is the
    // one thing wrong: 128 bytes cannot be dropped from a path of 3.
    EXPECT_EQ(outcome(parse(index_bytes(spec), sha1_hash_length)), mismatch("version 4 index path prefix is invalid"));
}

TEST(IndexFormatRead, Version4VarintIsGitsOffsetEncoding) {
    // 0x80 0x00 is 128 in Git's offset varint (not 0 as in a plain base-128 varint).
    const std::vector<std::pair<Bytes, std::uint64_t>> cases = {
        {{0x00}, 0}, {{0x7F}, 127}, {{0x80, 0x00}, 128}, {{0x81, 0x7F}, 383}, {{0xFF, 0x7F}, 16511}};
    // For each further byte the value so far is increased by one, shifted left by 7 and joined
    // with the low 7 bits. For 0x81 0x7F that is (1 + 1) * 128 + 127 = 383.
    for (const auto& [bytes, value] : cases) {
        Reader reader(bytes, bytes.size());
        const auto read = reader.varint();
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, value);
        // Shows that the reader used up every byte, so a continuation bit was neither ignored nor
        // followed too far.
        EXPECT_TRUE(reader.at_end());
    }
    // The largest value that fits, then one more continuation byte.
    Bytes max{0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0x7F};
    // By the same rule these nine bytes come to 2^63 - 1, which still fits in 64 bits.
    Reader fits(max, max.size());
    EXPECT_TRUE(fits.varint());
}

TEST(IndexFormatRead, CacheTreeNodesAndCounts) {
    // Nodes come depth first, and the second number tells how many subtrees follow. The root has
    // two, "a" and "c"; "a" has one, so "b" belongs to it and its full path becomes "a/b". The
    // root claims 3 entries while the index has one, and the reader accepts that.
    const std::string payload = node("", "3 2") + node("a", "-1 1") + node("b", "1 0") + node("c", "+1 0");
    const auto index = parse(index_bytes(with_tree(payload)), sha1_hash_length);
    ASSERT_TRUE(index) << index.error().message;
    ASSERT_TRUE(index->cache_tree);
    EXPECT_EQ(*index->cache_tree, (std::vector<CacheTreeNode>{{"", 3}, {"a", -1}, {"a/b", 1}, {"c", 1}}));

    // The smallest value is written as a subtraction because 2147483648 does not fit in an int, so
    // a minus sign in front of it would act on a wider type. A plus sign, leading zeros and "-0"
    // are accepted; blanks, exponents and out-of-range values are not.
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> counts = {
        {"3", 3}, {"+3", 3}, {"03", 3}, {"-0", 0}, {"-1", -1}, {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1}, {" 3", std::nullopt}, {"3 ", std::nullopt}, {"+", std::nullopt},
        {"", std::nullopt}, {"1e3", std::nullopt}, {"-2147483649", std::nullopt}};
    for (const auto& [text, value] : counts) {
        SCOPED_TRACE(text);
        const auto parsed = decimal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (value) {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(*parsed, *value);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message, "cache-tree count is invalid");
        }
    }
}

TEST(IndexFormatInvalidation, RootAndManagedAncestorsMustBeInvalidated) {
    // This path has two ancestors in the cache tree, the root and "qov.conf". Both need the count
    // -1 once the file has changed.
    const std::vector<std::string> managed = {"qov.conf/qov.lock.yml"};
    struct Case {
        std::string name;
        std::vector<CacheTreeNode> nodes;
        bool passes;
    };
    // "qov.conf/markers" may stay valid at 4, since no managed path lies below it. "qov" and
    // "qov.con" are prefixes of the text but not parent directories, so ancestors have to be
    // matched by whole components.
    const std::vector<Case> cases = {
        {"all invalidated", {{"", -1}, {"qov.conf", -1}, {"qov.conf/markers", 4}, {"src", 2}}, true},
        {"root valid", {{"", 5}, {"qov.conf", -1}}, false},
        {"ancestor valid", {{"", -1}, {"qov.conf", 2}}, false},
        {"prefix that is not an ancestor", {{"", -1}, {"qov", 2}, {"qov.con", 1}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawIndex index;
        index.cache_tree = c.nodes;
        const auto r = require_managed_tree_invalidation(index, managed);
        EXPECT_EQ(r.has_value(), c.passes);
        if (!r) {
            EXPECT_EQ(r.error().message, "cache-tree root or managed ancestor was not invalidated");
        }
    }
    // A node at a managed marker's directory counts once a managed path lies below it.
    RawIndex marker;
    marker.cache_tree = std::vector<CacheTreeNode>{{"", -1}, {"qov.conf", -1}, {"qov.conf/markers", 1}};
    // The node that was allowed to stay valid in the first case is now an ancestor of the managed
    // path, and its count of 1 is refused.
    EXPECT_FALSE(require_managed_tree_invalidation(marker, {"qov.conf/markers/m.yaml"}));
    // An index without any cache tree passes, as there is no node that could be stale.
    EXPECT_TRUE(require_managed_tree_invalidation(RawIndex{}, managed));
}

TEST(IndexFormatQueries, EntriesAtAPathAndUnrelatedRows) {
    RawIndex index;
    // The entries are filled by hand and do not go through parse. That allows 0x8001, path length
    // 1 plus the assume-valid bit, which parse would refuse.
    index.entries = {{"a", "11", 0100644, 1, 0, 0}, {"b", "22", 0100755, 0x8001, 0, 0}, {"c", "33", 0100644, 1, 0, 0}};
    EXPECT_EQ(entries_at(index, "b").size(), 1u);
    EXPECT_TRUE(entries_at(index, "d").empty());
    // The paths passed in are left out and the others are returned, so naming "a" and "c" leaves
    // "b".
    const auto rows = unrelated_rows(index, {"a", "c"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (CanonicalEntry{"b", 0, "22", 0100755, 0, true}));
}

// ------------------------------------------------------------------ indexes Git and libgit2 wrote

struct LibraryEntry {
    std::string path;
    std::string oid;
    std::uint32_t mode;
    int stage;
    // Memberwise equality lets the tests compare two whole vectors, so a difference in order fails
    // as well as one in content.
    friend bool operator==(const LibraryEntry&, const LibraryEntry&) = default;
};

class IndexFormatRepository : public qov_test::GitTest {
protected:
    RepoPtr open(const std::filesystem::path& path) {
        auto repo = open_repo(path);
        EXPECT_TRUE(repo.has_value());
        // The handle sits inside the result object and is an lvalue there, so it has to be moved
        // out to pass on ownership.
        return std::move(*repo);
    }

    std::vector<LibraryEntry> library_view(const std::filesystem::path& path) {
        RepoPtr repo = open(path);
        IndexPtr index = *open_index(repo.get());
        std::vector<LibraryEntry> out;
        for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
            // The entry belongs to the index, so its path and id are copied into our own strings
            // before the handles are released at the end of the function.
            const git_index_entry* e = git_index_get_byindex(index.get(), i);
            out.push_back({e->path, oid_hex(e->id), e->mode, git_index_entry_stage(e)});
        }
        return out;
    }

    // If reading fails, the failure is recorded, an empty list is returned and raw keeps its old
    // value. Callers that pass raw therefore check its content afterwards.
    std::vector<LibraryEntry> our_view(const std::filesystem::path& path, RawIndex* raw = nullptr) {
        RepoPtr repo = open(path);
        auto index = read(*qov_core::filesystem::native::NativeFileSystem::shared(), repo.get());
        EXPECT_TRUE(index) << index.error().message;
        if (!index) return {};
        std::vector<LibraryEntry> out;
        for (const RawEntry& e : index->entries) out.push_back({e.path, e.oid_hex, e.mode, e.stage});
        if (raw) *raw = *index;
        return out;
    }

    std::filesystem::path populated(const std::string& name) {
        const auto repo = repo_with_commit(name);
        write_file(repo / "src/main.c", "int main;\n");
        write_file(repo / "src/lib/util.c", "util\n");
        write_file(repo / "tool.sh", "#!/bin/sh\n");
        // Sets the executable bit, so that this entry is stored as mode 100755 beside the regular
        // files and the symbolic link.
        std::filesystem::permissions(repo / "tool.sh", std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
        std::filesystem::create_symlink("src/main.c", repo / "link");
        // "-" (0x2D) sorts before "/" (0x2F), so this path comes ahead of the files in "src".
        // Sorting by directory first would give a different order.
        write_file(repo / "src-b", "ordering against src/\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "tree"});
        return repo;
    }
};

TEST_F(IndexFormatRepository, GitWrittenIndexesOfEveryVersionReadAsTheLibrarySeesThem) {
    const auto repo = populated("repo");
    for (const std::string version : {"2", "3", "4"}) {
        SCOPED_TRACE(version);
        git_ok(repo, {"update-index", "--index-version", version});
        git_ok(repo, {"status", "--porcelain"});  // lets Git rewrite the index with its cache tree
        RawIndex raw;
        const auto ours = our_view(repo, &raw);
        EXPECT_EQ(ours, library_view(repo));
        // README from the first commit plus the five paths added by populated.
        EXPECT_EQ(ours.size(), 6u);
        ASSERT_TRUE(raw.cache_tree.has_value());
        std::set<std::string> nodes;
        for (const CacheTreeNode& n : *raw.cache_tree) nodes.insert(n.path);
        EXPECT_EQ(nodes, (std::set<std::string>{"", "src", "src/lib"}));
        // The first node is the root. Its count covers all entries below it, nested ones too, and
        // a positive number means that Git left the cache tree valid.
        EXPECT_EQ(raw.cache_tree->front().entry_count, 6);
        // Git writes version 2 instead of 3 when no entry needs extended flags, as is the case
        // here, so the number on disk cannot be compared for "3".
        if (version != "3") {
            EXPECT_EQ(raw.version, std::stoul(version));
        }
    }
}

TEST_F(IndexFormatRepository, LibraryWrittenIndexReadsAsTheLibrarySeesIt) {
    const auto repo = populated("repo");
    write_file(repo / "src/new.c", "new\n");
    {
        // The handles live in their own block so that they are released before the repository is
        // opened again for reading.
        RepoPtr handle = open(repo);
        IndexPtr index = *open_index(handle.get());
        // The new file lies in "src" and the removed one at the top, so these changes do not touch
        // "src/lib".
        ASSERT_EQ(git_index_add_bypath(index.get(), "src/new.c"), 0);
        ASSERT_EQ(git_index_remove_bypath(index.get(), "README"), 0);
        ASSERT_EQ(git_index_write(index.get()), 0);
    }
    RawIndex raw;
    EXPECT_EQ(our_view(repo, &raw), library_view(repo));
    ASSERT_TRUE(raw.cache_tree.has_value());
    // The library invalidated the root and "src" for the paths it changed.
    for (const CacheTreeNode& n : *raw.cache_tree) {
        if (n.path == "" || n.path == "src") {
            EXPECT_EQ(n.entry_count, -1) << n.path;
        }
    }
}

TEST_F(IndexFormatRepository, FlaggedEntryAndMissingIndexAreRefused) {
    const auto repo = populated("repo");
    // Git records this in the extended flags of the entry, so the refusal seen with hand-built
    // bytes is tested here on a file that Git wrote.
    git_ok(repo, {"update-index", "--skip-worktree", "README"});
    RepoPtr handle = open(repo);
    const auto fs = qov_core::filesystem::native::NativeFileSystem::shared();
    EXPECT_EQ(outcome(read(*fs, handle.get())),
              mismatch("Git index contains a conflicted, flagged, or noncanonical entry"));

    // A new repository has no index file until something is added. That is reported as an I/O
    // error and not treated as an empty index.
    const auto fresh = dir("fresh");
    qov_test::init_repo(fresh);
    RepoPtr empty = open(fresh);
    const auto missing = read(*fs, empty.get());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::IoError);
}

TEST_F(IndexFormatRepository, ConflictedMergeIsRefused) {
    const auto repo = repo_with_commit("repo");
    // The conflict has to be prepared first, as the merge then leaves several stages of the same
    // path in the index. Those are refused with the same text as flagged entries.
    qov_test::make_conflict(repo);
    qov_test::start_conflicted_merge(repo);
    RepoPtr handle = open(repo);
    EXPECT_EQ(outcome(read(*qov_core::filesystem::native::NativeFileSystem::shared(), handle.get())),
              mismatch("Git index contains a conflicted, flagged, or noncanonical entry"));
}

}  // namespace
