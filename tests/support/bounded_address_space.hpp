#pragma once

#include <functional>

namespace qov_test {

// For the child of an EXPECT_EXIT: runs `accepts` with the address space allowed to grow by one GiB
// above what the process already uses, and exits 0 when it refuses its input, 1 when it accepts
// it, 2 when it runs out of memory on the way, 3 when the limit cannot be set.
[[noreturn]] void exit_with_verdict_within_one_gib(const std::function<bool()>& accepts);

}  // namespace qov_test
