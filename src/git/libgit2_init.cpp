#include "git/libgit2_init.hpp"

#include <git2.h>
#include <openssl/crypto.h>
#include <fmt/format.h>

namespace qov_core::git {

Result<void> ensure_libgit2_initialized() {
    // Never shut down: handles may live in any thread until the process ends.
    static const Result<void> outcome = []() -> Result<void> {
        // OpenSSL (libssh2's crypto and the core's hashes) would free its state from an exit
        // handler, under any operation thread still using it when the process exits; the end of
        // the process reclaims it instead. Only the first initialisation of OpenSSL decides this.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        if (git_libgit2_init() < 0) {
            return fail(ErrorCode::InternalError,
                        fmt::format("libgit2 initialization failed: {}", libgit2_error_text("unknown error")));
        }
        return {};
    }();
    return outcome;
}

std::string libgit2_error_text(std::string_view fallback) {
    const git_error* error = git_error_last();
    if (error == nullptr || error->message == nullptr || error->message[0] == '\0') return std::string(fallback);
    return error->message;
}

}  // namespace qov_core::git
