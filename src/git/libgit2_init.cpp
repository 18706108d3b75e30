#include "git/libgit2_init.hpp"

#include <time.h>

#include <new>

#include <git2.h>
#include <git2/sys/filter.h>
#include <openssl/crypto.h>
#include <fmt/format.h>

namespace qov_core::git {

namespace {

// libgit2 maps a working-tree file into memory to diff it when no filter applies to it; a
// process that truncates or rewrites that file in place meanwhile turns the next read of the
// mapping into SIGBUS, which kills the reading process. This filter applies whenever libgit2
// reads a working-tree file to compare it (to the object database, unsafe conversions allowed:
// diffs and the hashing of status), so libgit2 reads such a file with read(2), where a file that
// changes underneath ends in a clean error. It hands every byte on unchanged.
struct ForwardingStream {
    git_writestream base;
    git_writestream* next;
};

int forward_write(git_writestream* stream, const char* buffer, size_t len) {
    git_writestream* next = reinterpret_cast<ForwardingStream*>(stream)->next;
    return next->write(next, buffer, len);
}

int forward_close(git_writestream* stream) {
    git_writestream* next = reinterpret_cast<ForwardingStream*>(stream)->next;
    return next->close(next);
}

void forward_free(git_writestream* stream) { delete reinterpret_cast<ForwardingStream*>(stream); }

int no_map_check(git_filter*, void**, const git_filter_source* source, const char**) {
    const bool comparing = git_filter_source_mode(source) == GIT_FILTER_TO_ODB &&
                           (git_filter_source_flags(source) & GIT_FILTER_ALLOW_UNSAFE) != 0;
    return comparing ? 0 : GIT_PASSTHROUGH;
}

int no_map_stream(git_writestream** out, git_filter*, void**, const git_filter_source*, git_writestream* next) {
    auto* stream = new (std::nothrow) ForwardingStream{};
    if (stream == nullptr) return -1;
    stream->base.write = forward_write;
    stream->base.close = forward_close;
    stream->base.free = forward_free;
    stream->next = next;
    *out = &stream->base;
    return 0;
}

git_filter no_map_filter() {
    git_filter filter{};
    git_filter_init(&filter, GIT_FILTER_VERSION);
    filter.attributes = nullptr;  // every path
    filter.check = no_map_check;
    filter.stream = no_map_stream;
    return filter;
}

}  // namespace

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
        // libgit2 reads the local time zone (signatures, dates) from several threads at once;
        // the C library sets it up on first use without a lock, so it is done here, once.
        ::tzset();
        static git_filter filter = no_map_filter();
        if (git_filter_register("qov-read-not-map", &filter, 0) < 0) {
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
