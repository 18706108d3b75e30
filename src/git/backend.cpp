#include "git/backend.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <git2.h>

#include "git/repository_support.hpp"

namespace qov_core::git {

namespace {

constexpr int default_transport_timeout_ms = 3000;

void initialize_libgit2_once() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

// The first backend of the process fixes libgit2's server connect and server time-outs for the
// whole process; later backends leave them as they are.
void fix_transport_timeouts_for_first_backend() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (git_libgit2_opts(GIT_OPT_SET_SERVER_CONNECT_TIMEOUT, default_transport_timeout_ms) < 0 ||
            git_libgit2_opts(GIT_OPT_SET_SERVER_TIMEOUT, default_transport_timeout_ms) < 0) {
            // Only a broken libgit2 refuses its own default; no input reaches this.
            std::fputs("native transport timeout initialization failed\n", stderr);
            std::abort();
        }
    });
}

}  // namespace

Git2Repository Git2Repository::make() {
    initialize_libgit2_once();
    fix_transport_timeouts_for_first_backend();
    return Git2Repository(std::make_shared<TransportObservations>(), true);
}

std::shared_ptr<TransportObservations> Git2Repository::transport_observations() const { return transport_log_; }

Result<Path> Git2Repository::create_repo(const Path& path) const { return create_repository(path); }

}  // namespace qov_core::git
