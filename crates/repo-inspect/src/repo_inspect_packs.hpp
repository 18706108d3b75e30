#pragma once

// The repository's own pack files, read directly for the one case a walk over the whole history
// meets most: an object stored whole (not as a delta) in a pack. A walk looks up every object it
// meets, blobs included, and libgit2's search of a pack index (a binary search, under two locks)
// cost more than the walk's own work; the index's names are uniformly spread, so a search that
// guesses each position from the name touches a few of its lines instead of a dozen.
//
// Everything here errs one way only: an answer is the entry libgit2 reads from that pack, and
// anything else (a delta, an object in no pack here, an index or pack that does not check out,
// content that does not inflate to its stated size) is no answer, and the caller reads the object
// through libgit2 as before. Packs are searched in libgit2's way, the pack of the last object found
// first; of an object stored in two packs libgit2 may take the other copy, which the caller's
// hash check shows to be the same content.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>
#include <zlib.h>

namespace qov_repo_inspect::packs {

// One object stored whole in a pack: its kind and size as its entry header gives them, and where
// its compressed content starts.
struct Entry {
    git_object_t type = GIT_OBJECT_INVALID;
    std::uint64_t size = 0;
    std::size_t pack = 0;
    std::uint64_t data = 0;
};

class PackSet {
  public:
    // The packs with an index under `pack_dir` whose index and pack check out; those that do not
    // are left out, and so is every pack when the folder cannot be read.
    static std::unique_ptr<PackSet> open(const std::filesystem::path& pack_dir, std::size_t digest_size);
    ~PackSet();
    PackSet(const PackSet&) = delete;
    PackSet& operator=(const PackSet&) = delete;

    // The entry of the object whose digest this is, when a pack here stores it whole.
    std::optional<Entry> find(std::string_view digest);

    // Starts loading the index lines where the search for the digest will look first: a walk
    // learns each object's edges well before it reads them.
    void prefetch(std::string_view digest) const;

    // The entry's content, inflated into a buffer kept for the next call; nothing when it does not
    // inflate to exactly its stated size.
    std::optional<std::string_view> content(const Entry& entry);

  private:
    struct Mapping {
        const unsigned char* data = nullptr;
        std::size_t size = 0;
    };
    struct Pack {
        Mapping index;
        Mapping pack;
        std::uint32_t count = 0;
        const unsigned char* fanout = nullptr;
        const unsigned char* names = nullptr;
        const unsigned char* offsets = nullptr;
        const unsigned char* large_offsets = nullptr;
        std::size_t large_count = 0;
        std::size_t searches = 0;
        bool prefixes_built = false;
        unsigned prefix_bits = 16;
        std::vector<std::uint32_t> prefixes;  // where each prefix of `prefix_bits` starts, and the end
    };
    struct Range {
        std::uint32_t lo = 0;
        std::uint32_t hi = 0;
        std::uint64_t key_lo = 0;
        std::uint64_t key_hi = 0;
    };

    explicit PackSet(std::size_t digest_size) : digest_size_(digest_size) {}
    bool add(const std::filesystem::path& index_path, const std::filesystem::path& pack_path);
    // The position of the digest in the pack's index, or nothing.
    std::optional<std::uint32_t> position(Pack& pack, const unsigned char* digest);
    void build_prefixes(Pack& pack) const;
    static Range range_of(const Pack& pack, const unsigned char* digest);
    static std::uint32_t guess(const Range& range, std::uint64_t wanted);
    std::optional<Entry> entry_at(std::size_t pack, std::uint32_t position) const;

    std::size_t digest_size_;
    std::vector<Pack> packs_;
    std::size_t last_found_ = 0;
    z_stream stream_{};
    bool stream_ready_ = false;
    std::string buffer_;
};

}  // namespace qov_repo_inspect::packs
