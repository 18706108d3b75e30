// Every input the strict decoder accepts must re-encode to a form that decodes to the same
// value and is a fixed point of encoding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cbor/cbor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qov_core::cbor;
    auto decoded = try_decode(std::span<const std::uint8_t>(data, size));
    if (!decoded) {
        // The text forms must be producible for every refusal.
        (void)decoded.error().display();
        (void)decoded.error().debug();
        return 0;
    }
    const Bytes once = encode(*decoded);
    auto again = try_decode(once);
    if (!again) std::abort();
    if (encode(*again) != once) std::abort();
    return 0;
}
