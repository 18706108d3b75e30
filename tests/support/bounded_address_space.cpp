/*
 * Measures the mapped size of the process, caps its address space above that and turns the
 * callback's outcome into an exit status.
 */
#include "support/bounded_address_space.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>

#include <sys/resource.h>
#include <unistd.h>

namespace qov_test {

namespace {

std::uint64_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    // Stays 0 when the read fails, which makes the limit exactly one GiB.
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

void exit_with_verdict_within_one_gib(const std::function<bool()>& accepts) {
    const rlim_t limit = address_space_in_use() + (rlim_t{1} << 30);
    const rlimit bounded{limit, limit};
    if (setrlimit(RLIMIT_AS, &bounded) != 0) std::_Exit(3);
    try {
        std::_Exit(accepts() ? 1 : 0);
    } catch (const std::bad_alloc&) {
        std::_Exit(2);
    }
}

}  // namespace qov_test
