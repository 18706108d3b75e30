#pragma once

#include <string>

namespace qov_test {

// "connect=N server=M": libgit2's process-wide server time-outs as the library reports them.
std::string libgit2_timeouts();

}  // namespace qov_test
