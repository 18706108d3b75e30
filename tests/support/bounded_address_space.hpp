#pragma once

#include <functional>

#include <gtest/gtest.h>

namespace qov_test {

// A sanitizer's own mappings do not fit under an address-space limit: a test that bounds it is
// skipped under one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool address_space_can_be_bounded = false;
#else
inline constexpr bool address_space_can_be_bounded = true;
#endif

#define QOV_SKIP_UNLESS_ADDRESS_SPACE_CAN_BE_BOUNDED()                                        \
    if (!::qov_test::address_space_can_be_bounded)                                           \
    GTEST_SKIP() << "a sanitizer's own mappings do not fit under an address-space limit"

// For the child of an EXPECT_EXIT: runs `accepts` with the address space allowed to grow by one GiB
// above what the process already uses, and exits 0 when it refuses its input, 1 when it accepts
// it, 2 when it runs out of memory on the way, 3 when the limit cannot be set.
[[noreturn]] void exit_with_verdict_within_one_gib(const std::function<bool()>& accepts);

}  // namespace qov_test
