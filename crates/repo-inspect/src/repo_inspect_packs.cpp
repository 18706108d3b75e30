#include "repo_inspect_packs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace qov_repo_inspect::packs {

namespace {

std::uint32_t be32(const unsigned char* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

std::uint64_t be64(const unsigned char* at) { return (std::uint64_t{be32(at)} << 32) | be32(at + 4); }

// The whole file mapped read-only; nothing when it cannot be opened or is empty.
std::optional<std::pair<const unsigned char*, std::size_t>> map_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    void* data = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (data == MAP_FAILED) return std::nullopt;
    return std::pair{static_cast<const unsigned char*>(data), static_cast<std::size_t>(st.st_size)};
}

void unmap(const unsigned char* data, std::size_t size) {
    if (data != nullptr) ::munmap(const_cast<unsigned char*>(data), size);
}

}  // namespace

std::unique_ptr<PackSet> PackSet::open(const std::filesystem::path& pack_dir, std::size_t digest_size) {
    std::unique_ptr<PackSet> set(new PackSet(digest_size));
    std::error_code error;
    std::vector<std::filesystem::path> indexes;
    for (std::filesystem::directory_iterator it(pack_dir, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path& path = it->path();
        if (path.extension() == ".idx") indexes.push_back(path);
    }
    std::ranges::sort(indexes);
    for (const auto& index : indexes) set->add(index, std::filesystem::path(index).replace_extension(".pack"));
    return set;
}

PackSet::~PackSet() {
    for (const Pack& pack : packs_) {
        unmap(pack.index.data, pack.index.size);
        unmap(pack.pack.data, pack.pack.size);
    }
    if (stream_ready_) inflateEnd(&stream_);
}

// A version 2 index and its pack, as libgit2 checks them when it opens a pack: the index's size
// for its object count, names and fanout in order of their first byte, and a pack of the same
// count whose trailing checksum the index names.
bool PackSet::add(const std::filesystem::path& index_path, const std::filesystem::path& pack_path) {
    const std::size_t d = digest_size_;
    const auto index = map_file(index_path);
    if (!index) return false;
    Pack pack;
    pack.index = {index->first, index->second};
    const auto drop = [&] {
        unmap(pack.index.data, pack.index.size);
        unmap(pack.pack.data, pack.pack.size);
        return false;
    };
    const unsigned char* idx = pack.index.data;
    const std::size_t idx_size = pack.index.size;
    static constexpr unsigned char magic[] = {0xff, 't', 'O', 'c'};
    if (idx_size < 8 + 256 * 4 + 2 * d || std::memcmp(idx, magic, 4) != 0 || be32(idx + 4) != 2) return drop();
    pack.fanout = idx + 8;
    std::uint32_t previous = 0;
    for (int i = 0; i < 256; ++i) {
        const std::uint32_t n = be32(pack.fanout + 4 * i);
        if (n < previous) return drop();
        previous = n;
    }
    pack.count = previous;
    const std::uint64_t fixed = 8 + 256 * 4 + std::uint64_t{pack.count} * (d + 8) + 2 * d;
    if (idx_size < fixed || (idx_size - fixed) % 8 != 0) return drop();
    pack.large_count = (idx_size - fixed) / 8;
    if (pack.count != 0 && pack.large_count > pack.count - 1) return drop();
    pack.names = pack.fanout + 256 * 4;
    pack.offsets = pack.names + std::size_t{pack.count} * (d + 4);
    pack.large_offsets = pack.offsets + std::size_t{pack.count} * 4;
    const unsigned char* pack_checksum = idx + idx_size - 2 * d;

    const auto mapped = map_file(pack_path);
    if (!mapped) return drop();
    pack.pack = {mapped->first, mapped->second};
    const unsigned char* data = pack.pack.data;
    if (pack.pack.size < 12 + d || std::memcmp(data, "PACK", 4) != 0) return drop();
    const std::uint32_t version = be32(data + 4);
    if ((version != 2 && version != 3) || be32(data + 8) != pack.count) return drop();
    if (std::memcmp(data + pack.pack.size - d, pack_checksum, d) != 0) return drop();
    packs_.push_back(pack);
    return true;
}

// Where the names of each leading `prefix_bits` bits start, with about four names to a prefix
// (from 8 bits up to 16): built once a pack has been searched often enough to pay for the one pass
// over its names, it narrows a search to the few names of that prefix, mostly within a line or two
// of the first guess. Nothing when the names are not in strict order.
void PackSet::build_prefixes(Pack& pack) const {
    const std::size_t d = digest_size_;
    pack.prefixes_built = true;
    unsigned bits = 8;
    while (bits < 16 && (std::uint64_t{1} << bits) * 4 < pack.count) ++bits;
    const std::uint32_t slots = std::uint32_t{1} << bits;
    std::vector<std::uint32_t> prefixes(slots + 1, 0);
    std::uint32_t next = 0;  // the first prefix whose start is not yet set
    for (std::uint32_t at = 0; at < pack.count; ++at) {
        const unsigned char* name = pack.names + std::size_t{at} * d;
        // Each name above the one before: what a search that guesses relies on, and what makes a
        // name it finds the one libgit2's search finds.
        if (at > 0 && std::memcmp(name - d, name, d) >= 0) return;
        const std::uint32_t prefix = (std::uint32_t{name[0]} << 8 | name[1]) >> (16 - bits);
        while (next <= prefix) prefixes[next++] = at;
    }
    while (next <= slots) prefixes[next++] = pack.count;
    pack.prefixes = std::move(prefixes);
    pack.prefix_bits = bits;
}

// The positions of the names that share the digest's leading bits, and the bounds of their
// leading 64 bits.
PackSet::Range PackSet::range_of(const Pack& pack, const unsigned char* digest) {
    const unsigned bits = pack.prefix_bits;
    const std::uint32_t prefix = (std::uint32_t{digest[0]} << 8 | digest[1]) >> (16 - bits);
    const std::uint64_t low = std::uint64_t{prefix} << (64 - bits);
    return {pack.prefixes[prefix], pack.prefixes[prefix + 1], low, low | (~std::uint64_t{0} >> bits)};
}

// The first guess of a search: the names are spread evenly, so the digest's share of its range's
// span is its share of the range's positions.
std::uint32_t PackSet::guess(const Range& range, std::uint64_t wanted) {
    // In floating point, which is ample for a guess and far quicker than a 128-bit division.
    const double share = static_cast<double>(wanted - range.key_lo) / (static_cast<double>(range.key_hi - range.key_lo) + 1.0);
    const auto at = range.lo + static_cast<std::uint32_t>(share * (range.hi - range.lo));
    return std::min(at, range.hi - 1);
}

// Until its names are known to be in order, a pack is searched by halving, as libgit2 searches
// it, so that what is found is what libgit2 finds. After that, two guesses from the digest's
// leading bytes, then a step at a time from the last toward the name, as it lies a few names away
// at most; halving what is left should it not (names chosen to crowd one place mislead guesses).
std::optional<std::uint32_t> PackSet::position(Pack& pack, const unsigned char* digest) {
    const std::size_t d = digest_size_;
    if (!pack.prefixes_built && ++pack.searches > pack.count / 64 + 64) build_prefixes(pack);
    const auto name_at = [&](std::uint32_t at) { return pack.names + std::size_t{at} * d; };
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    if (pack.prefixes.empty()) {
        const unsigned first = digest[0];
        lo = first == 0 ? 0 : be32(pack.fanout + 4 * (first - 1));
        hi = be32(pack.fanout + 4 * first);
    } else {
        Range range = range_of(pack, digest);
        lo = range.lo;
        hi = range.hi;
        const std::uint64_t wanted = be64(digest);
        int order = 0;
        for (int guesses = 0; guesses < 2 && hi - lo > 4 && range.key_hi > range.key_lo; ++guesses) {
            if (wanted < range.key_lo || wanted > range.key_hi) break;
            range.lo = lo;
            range.hi = hi;
            const std::uint32_t at = guess(range, wanted);
            order = std::memcmp(name_at(at), digest, d);
            if (order == 0) return at;
            if (order < 0) {
                lo = at + 1;
                range.key_lo = be64(name_at(at));
            } else {
                hi = at;
                range.key_hi = be64(name_at(at));
            }
        }
        // The steps: up from lo, or down from hi, whichever side the last guess left the name on.
        constexpr std::uint32_t steps = 12;
        if (order <= 0) {
            for (const std::uint32_t stop = std::min(hi, lo + steps); lo < stop; ++lo) {
                const int next = std::memcmp(name_at(lo), digest, d);
                if (next == 0) return lo;
                if (next > 0) return std::nullopt;
            }
        } else {
            for (const std::uint32_t stop = hi - std::min(hi - lo, steps); hi > stop; --hi) {
                const int next = std::memcmp(name_at(hi - 1), digest, d);
                if (next == 0) return hi - 1;
                if (next < 0) return std::nullopt;
            }
        }
    }
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const int next = std::memcmp(name_at(mid), digest, d);
        if (next == 0) return mid;
        if (next > 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return std::nullopt;
}

void PackSet::prefetch(std::string_view digest) const {
    if (digest.size() != digest_size_ || packs_.empty()) return;
    const Pack& pack = packs_[last_found_];
    if (pack.prefixes.empty()) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(digest.data());
    const Range range = range_of(pack, bytes);
    if (range.lo >= range.hi) return;
    const std::uint32_t at = guess(range, be64(bytes));
    // A name may straddle two lines.
    const unsigned char* name = pack.names + std::size_t{at} * digest_size_;
    __builtin_prefetch(name);
    __builtin_prefetch(name + digest_size_ - 1);
    __builtin_prefetch(pack.offsets + std::size_t{at} * 4);
}

// The entry at the index position, when it is an object stored whole: its header's kind and size
// read as libgit2 reads them.
std::optional<Entry> PackSet::entry_at(std::size_t which, std::uint32_t position) const {
    const Pack& pack = packs_[which];
    const std::size_t d = digest_size_;
    std::uint64_t offset = be32(pack.offsets + std::size_t{position} * 4);
    if (offset & 0x80000000u) {
        const std::uint64_t large = offset & 0x7fffffffu;
        if (large >= pack.large_count) return std::nullopt;
        offset = be64(pack.large_offsets + large * 8);
    }
    const std::uint64_t end = pack.pack.size - d;
    if (offset < 12 || offset >= end) return std::nullopt;
    const unsigned char* at = pack.pack.data + offset;
    const unsigned char* const stop = pack.pack.data + end;
    unsigned c = *at++;
    const unsigned type = (c >> 4) & 7;
    std::uint64_t size = c & 15;
    for (unsigned shift = 4; c & 0x80; shift += 7) {
        if (at == stop || shift > 57) return std::nullopt;
        c = *at++;
        size += std::uint64_t{c & 0x7f} << shift;
    }
    if (type < GIT_OBJECT_COMMIT || type > GIT_OBJECT_TAG) return std::nullopt;
    return Entry{static_cast<git_object_t>(type), size, which, static_cast<std::uint64_t>(at - pack.pack.data)};
}

std::optional<Entry> PackSet::find(std::string_view digest) {
    if (digest.size() != digest_size_ || packs_.empty()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(digest.data());
    // The pack of the last object found first, as libgit2 searches.
    if (const auto at = position(packs_[last_found_], bytes)) return entry_at(last_found_, *at);
    for (std::size_t i = 0; i < packs_.size(); ++i) {
        if (i == last_found_) continue;
        if (const auto at = position(packs_[i], bytes)) {
            last_found_ = i;
            return entry_at(i, *at);
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> PackSet::content(const Entry& entry) {
    const Pack& pack = packs_[entry.pack];
    const std::uint64_t end = pack.pack.size - digest_size_;
    if (entry.size > (std::uint64_t{1} << 40) || entry.data > end) return std::nullopt;
    if (!stream_ready_) {
        if (inflateInit(&stream_) != Z_OK) return std::nullopt;
        stream_ready_ = true;
    } else if (inflateReset(&stream_) != Z_OK) {
        return std::nullopt;
    }
    // Room past the stated size lets zlib take its fast path to the end of the content, and shows
    // content that runs on past its size.
    constexpr std::size_t slack = 512;
    const std::size_t size = static_cast<std::size_t>(entry.size);
    if (buffer_.size() < size + slack) buffer_.resize(size + slack);
    stream_.next_in = const_cast<unsigned char*>(pack.pack.data + entry.data);
    stream_.avail_in = static_cast<uInt>(std::min<std::uint64_t>(end - entry.data, 0xffffffffu));
    stream_.next_out = reinterpret_cast<unsigned char*>(buffer_.data());
    stream_.avail_out = static_cast<uInt>(size + slack);
    const int rc = inflate(&stream_, Z_FINISH);
    if (rc != Z_STREAM_END || stream_.total_out != size) return std::nullopt;
    return std::string_view(buffer_.data(), size);
}

}  // namespace qov_repo_inspect::packs
