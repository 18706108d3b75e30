// What a decode may allocate is bounded by its input, however the containers in it nest.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"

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

std::uint64_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Runs in a child whose address space may grow by one GiB: the one MiB input is refused without
// running out of memory on the way (exit 2) and is not decoded (exit 1).
[[noreturn]] void decode_within_one_gib(const Bytes& input) {
    const rlim_t limit = address_space_in_use() + (rlim_t{1} << 30);
    const rlimit bounded{limit, limit};
    if (setrlimit(RLIMIT_AS, &bounded) != 0) std::_Exit(3);
    try {
        auto decoded = qov_core::cbor::try_decode(input);
        std::_Exit(decoded ? 1 : 0);
    } catch (const std::bad_alloc&) {
        std::_Exit(2);
    }
}

TEST(CborDecodeReserve, NestedContainersShareOneAllowanceOfTheInput) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own mappings do not fit under an address-space limit";
#endif
    // 500 levels that each reserved for the bytes left would take 20 GB for arrays, 12 GB for maps.
    EXPECT_EXIT(decode_within_one_gib(nested_claims(0x9a, 500)), testing::ExitedWithCode(0), "") << "arrays";
    EXPECT_EXIT(decode_within_one_gib(nested_claims(0xba, 500)), testing::ExitedWithCode(0), "") << "maps";
}

}  // namespace
