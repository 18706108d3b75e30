#pragma once

// Tests derive their backends from the forwarding backend beside the Git interface.

#include "git/forwarding.hpp"

namespace qov_test {

using qov_core::git::forwarding::ForwardingGit;

}  // namespace qov_test
