/*
 * Estimates the size of a repository's object store from file names and pack index headers,
 * without opening an object or a pack, and turns the estimate into limits for a history check. An
 * object is counted once for each place it is stored, so one that is both loose and packed counts
 * twice. Sums and products stop at the largest 64-bit value, because a wrapped total would turn a
 * huge store into a tiny limit.
 */
#include "local_clone/adapters/object_census.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "local_clone/adapters/inventory.hpp"
#include "repo_inspect_support.hpp"

namespace qov_core::local_clone::adapters::object_census {

namespace fs = std::filesystem;
using qov_repo_inspect::support::is_utf8;
using qov_repo_inspect::support::os_error_text;

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The test subtracts instead of adding, so it cannot overflow itself: the maximum less 1, plus 5,
// gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > u64_max - b ? u64_max : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // The zero test comes first to keep the division defined.
    return (b != 0 && a > u64_max / b) ? u64_max : a * b;
}

std::string failure(const fs::path& path, int error_number) {
    return fmt::format("{}: {}", path.native(), os_error_text(error_number));
}

// An empty text passes, so callers check the length as well.
bool hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::expected<std::vector<std::string>, std::string> entries_of(const fs::path& directory) {
    auto names = inventory::directory_entries(directory);
    if (!names) return std::unexpected(failure(directory, names.error()));
    return std::move(*names);
}

// The entry's own type, links not followed.
std::expected<mode_t, std::string> type_of(const fs::path& path) {
    struct stat metadata {};
    if (::lstat(path.c_str(), &metadata) != 0) return std::unexpected(failure(path, errno));
    return metadata.st_mode & S_IFMT;
}

// pread may deliver fewer bytes than asked, so the loop continues from where it stopped; a file
// that ends early is an error and not a short number. The bytes 00 00 01 2c give 300.
std::expected<std::uint32_t, std::string> read_be32(int fd, off_t offset, const fs::path& path) {
    std::array<unsigned char, 4> bytes{};
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(failure(path, errno));
        }
        if (n == 0) return std::unexpected(fmt::format("{}: unexpected end of file", path.native()));
        done += static_cast<std::size_t>(n);
    }
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// The last entry of the fan-out table: the pack's object count.
std::expected<std::uint32_t, std::string> index_object_count(const fs::path& index) {
    const int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(failure(index, errno));
    // Closes the descriptor on every return below, the failures included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const auto magic = read_be32(fd, 0, index);
    if (!magic) return std::unexpected(magic.error());
    // The table has 256 entries of four bytes, so the last one starts at 255 * 4 = 1020.
    off_t offset = 1020;  // version 1: the fan-out table opens the file
    // Version 2 opens with this signature and a version number, eight bytes that shift the last
    // entry to 1028. A version 1 file has its first table entry here instead, a count that would
    // not plausibly be this large.
    if (*magic == 0xFF744F63u) {
        const auto version = read_be32(fd, 4, index);
        if (!version) return std::unexpected(version.error());
        if (*version != 2) {
            return std::unexpected(
                fmt::format("{}: pack index version {} is not one this census reads", index.native(), *version));
        }
        offset = 1028;
    }
    return read_be32(fd, offset, index);
}

}  // namespace

// Any directory, entry or index that cannot be read fails the whole census, so a partial count is
// never returned.
std::expected<ObjectCensus, std::string> census_of(const fs::path& git_dir) {
    const fs::path objects = git_dir / "objects";
    auto names = entries_of(objects);
    if (!names) return std::unexpected(names.error());
    ObjectCensus census;
    for (const std::string& name : *names) {
        if (!is_utf8(name)) continue;
        const fs::path entry = objects / name;
        const auto type = type_of(entry);
        if (!type) return std::unexpected(type.error());
        if (name.size() == 2 && hex(name)) {
            // The type is that of the entry itself, so a link to a directory is skipped too.
            if (*type != S_IFDIR) continue;
            auto loose = entries_of(entry);
            if (!loose) return std::unexpected(loose.error());
            for (const std::string& object : *loose) {
                // The directory name holds the first two digits of the object id, which leaves 38
                // of the 40 digits of SHA-1 or 62 of the 64 of SHA-256. Temporary files with other
                // names are passed over.
                if (!is_utf8(object) || (object.size() != 38 && object.size() != 62) || !hex(object)) continue;
                const auto object_type = type_of(entry / object);
                if (!object_type) return std::unexpected(object_type.error());
                if (*object_type == S_IFREG) census.loose_objects = saturating_add(census.loose_objects, 1);
            }
        } else if (name == "pack" && *type == S_IFDIR) {
            auto packs = entries_of(entry);
            if (!packs) return std::unexpected(packs.error());
            std::vector<fs::path> indexes;
            for (const std::string& pack : *packs) {
                const fs::path path = entry / pack;
                if (path.extension() == ".idx") indexes.push_back(path);
            }
            // Sorted so that, when several indexes are unreadable, the same one is reported each
            // time.
            std::sort(indexes.begin(), indexes.end());
            for (const fs::path& index : indexes) {
                const auto count = index_object_count(index);
                if (!count) return std::unexpected(count.error());
                census.packed_objects = saturating_add(census.packed_objects, *count);
                census.pack_indexes = saturating_add(census.pack_indexes, 1);
            }
        }
    }
    return census;
}

std::uint64_t objects_in_store(const ObjectCensus& census) {
    return saturating_add(census.loose_objects, census.packed_objects);
}

// Ten loose and five packed objects allow 15 * bytes_per_object + base_bytes, cut to max_bytes
// when larger. Even an empty store gets the base amount, unless the cap is lower.
qov_history_check::HistoryLimits connectivity_limits(std::uint64_t roots, const ObjectCensus& census) {
    const std::uint64_t bytes =
        saturating_add(saturating_mul(objects_in_store(census), bytes_per_object), base_bytes);
    // A count of zero roots is raised to one, so the limit passed on is never zero.
    return {.max_roots = roots == 0 ? 1 : roots,
            .max_bytes = std::min(bytes, max_bytes),
            .max_object_size = max_object_size};
}

}  // namespace qov_core::local_clone::adapters::object_census
