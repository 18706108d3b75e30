#include "checked_artifact/artifact/bounded_read.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <stdexcept>

namespace qov_core::checked_artifact::bounded_read {

std::uint64_t limit_for(std::uint64_t len) {
    return len == std::numeric_limits<std::uint64_t>::max() ? len : len + 1;
}

std::optional<filesystem::Bytes> reserve(std::uint64_t limit) {
    filesystem::Bytes out;
    // A length the file system reported is outside input: a refusal, never a crash.
    if (limit > out.max_size()) return std::nullopt;
    try {
        out.reserve(static_cast<std::size_t>(limit));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
    return out;
}

filesystem::IoResult<void> read_up_to(const filesystem::FileSystem& fs, const filesystem::FsFile& file,
                                      std::uint64_t limit, filesystem::Bytes& out) {
    std::array<std::uint8_t, 8192> buffer;
    while (out.size() < limit) {
        const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - out.size()));
        auto got = fs.read_at(file, out.size(), std::span(buffer.data(), ask));
        if (!got) {
            if (got.error().kind == filesystem::IoErrorKind::Interrupted) continue;
            return std::unexpected(std::move(got).error());
        }
        if (*got == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    return {};
}

}  // namespace qov_core::checked_artifact::bounded_read
