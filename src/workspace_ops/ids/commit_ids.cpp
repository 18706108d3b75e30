/*
 * Builds time-ordered UUID text in two steps: one function reads the clock and the system's
 * randomness and checks the range, the other only arranges bytes, so its output depends on its
 * arguments alone.
 */
#include "workspace_ops/ids/commit_ids.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "model/hex.hpp"

namespace qov_core::workspace_ops::commit_ids {

std::string format_uuid_v7(std::uint64_t millis, std::array<std::uint8_t, 16> bytes) {
    // Shifts by 40, 32, down to 0 bits: 0x0123456789ab fills the bytes 01 23 45 67 89 ab.
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
    // Only the high nibble is replaced, so a random 0x5c becomes 0x7c.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x70);
    // The top two bits become 10: 0xff turns into 0xbf, 0x00 into 0x80.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    const std::span<const std::uint8_t> all(bytes);
    return hex::lower(all.subspan(0, 4)) + '-' + hex::lower(all.subspan(4, 2)) + '-' + hex::lower(all.subspan(6, 2)) +
           '-' + hex::lower(all.subspan(8, 2)) + '-' + hex::lower(all.subspan(10, 6));
}

Result<std::string> new_uuid_v7() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        return fail(ErrorCode::InternalError,
                    fmt::format("system clock before Unix epoch: {} ms before it",
                                -std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count()));
    }
    const auto millis =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    // Higher bits would be silently dropped by the byte shifts, giving an id that sorts as an
    // early one.
    if (millis >= (std::uint64_t{1} << 48)) {
        return fail(ErrorCode::InternalError, "current time exceeds UUIDv7 timestamp range");
    }
    std::array<std::uint8_t, 16> random{};
    if (::getentropy(random.data(), random.size()) != 0) {
        return fail(ErrorCode::InternalError,
                    fmt::format("failed to generate commit marker UUID randomness: {}", std::strerror(errno)));
    }
    return format_uuid_v7(millis, random);
}

}  // namespace qov_core::workspace_ops::commit_ids
