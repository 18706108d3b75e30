// What a decode may allocate is bounded by its input, however the containers in it nest.

#include <cstdint>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "support/bounded_address_space.hpp"

namespace {

using qov_core::cbor::Bytes;

// `levels` containers, each declaring 2^32 - 1 entries and holding the next as its first, then
// zero bytes up to one MiB: the input is refused, but each level, if it trusted the bytes left,
// would reserve room for half a million elements or more.
Bytes nested_claims(std::uint8_t head, int levels) {
    Bytes input;
    for (int i = 0; i < levels; ++i) input.insert(input.end(), {head, 0xff, 0xff, 0xff, 0xff});
    input.resize(std::size_t{1} << 20, 0x00);
    return input;
}

// Exits 0 when the input is refused without running out of memory on the way (see the helper).
[[noreturn]] void decode_within_one_gib(const Bytes& input) {
    qov_test::exit_with_verdict_within_one_gib([&] { return qov_core::cbor::try_decode(input).has_value(); });
}

TEST(CborDecodeReserve, NestedContainersShareOneAllowanceOfTheInput) {
    QOV_SKIP_UNLESS_ADDRESS_SPACE_CAN_BE_BOUNDED();
    // 500 levels that each reserved for the bytes left would take 20 GB for arrays, 12 GB for maps.
    EXPECT_EXIT(decode_within_one_gib(nested_claims(0x9a, 500)), testing::ExitedWithCode(0), "") << "arrays";
    EXPECT_EXIT(decode_within_one_gib(nested_claims(0xba, 500)), testing::ExitedWithCode(0), "") << "maps";
}

}  // namespace
