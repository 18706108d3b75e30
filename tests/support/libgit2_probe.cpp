/*
 * Asks libgit2 itself for its two server time-outs and returns them as text, or returns a message
 * in their place when initialisation or a query fails.
 */
#include "support/libgit2_probe.hpp"

#include <git2.h>
#include <fmt/format.h>

#include "git/libgit2_init.hpp"

namespace qov_test {

std::string libgit2_timeouts() {
    if (auto init = qov_core::git::ensure_libgit2_initialized(); !init) return init.error().display();
    int connect = -1;
    int server = -1;
    if (git_libgit2_opts(GIT_OPT_GET_SERVER_CONNECT_TIMEOUT, &connect) < 0 ||
        git_libgit2_opts(GIT_OPT_GET_SERVER_TIMEOUT, &server) < 0) {
        return "libgit2 refused to report its time-outs";
    }
    return fmt::format("connect={} server={}", connect, server);
}

}  // namespace qov_test
