#pragma once

// A request id no other request of this test process uses, since the module refuses a reused
// operation id for the rest of the process; the process id keeps runs in parallel apart.

#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qov_test {

inline std::string unique_request_id(std::string_view prefix, std::string_view label) {
    static std::atomic<int> counter{0};
    return fmt::format("{}-{}-{}-{}", prefix, label, ::getpid(), ++counter);
}

}  // namespace qov_test
