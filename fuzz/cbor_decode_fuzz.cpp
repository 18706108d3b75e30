// Every input the strict decoder accepts must re-encode to a form that decodes to the same
// value and is a fixed point of encoding.
#include <cstdint>
#include <span>

#include "cbor/cbor.hpp"
#include "fuzz_target.hpp"

QOV_FUZZ_TARGET(cbor_decode_fuzz) {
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
    if (!again) qov_fuzz::broken("a re-encoded value does not decode");
    if (encode(*again) != once) qov_fuzz::broken("encoding is not a fixed point");
    return 0;
}
