/*
 * Keeps one process-wide libgit2 connect and server time-out pair and fixes it once the first
 * backend exists. Both entry points go through a single TimeoutState, whose setter initialises
 * libgit2 before changing an option. An explicit choice has to come before the first ensure(),
 * which otherwise applies the default and closes the choice.
 */
#include "git/transport_runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <git2.h>
#include <fmt/format.h>

#include "git/libgit2_init.hpp"
#include "git/lock_poison.hpp"

namespace qov_core::git {

namespace {

Result<void> set_libgit2_timeout(TimeoutSetting setting, std::int32_t timeout_ms) {
    // The options belong to libgit2's global state, so the library has to be initialised before
    // they are set.
    QOV_TRY(ensure_libgit2_initialized());
    const int option = setting == TimeoutSetting::ServerConnect ? GIT_OPT_SET_SERVER_CONNECT_TIMEOUT
                                                                : GIT_OPT_SET_SERVER_TIMEOUT;
    if (git_libgit2_opts(option, static_cast<int>(timeout_ms)) < 0) {
        return fail(ErrorCode::GitCommandFailed, libgit2_error_text("libgit2 refused the transport timeout"));
    }
    return {};
}

// Never destroyed: an operation thread may still read it while the process exits.
TimeoutState& process_timeout_state() {
    static TimeoutState* const state = new TimeoutState(set_libgit2_timeout);
    return *state;
}

}  // namespace

TimeoutState::TimeoutState(TimeoutSetter setter) : setter_(std::move(setter)) {}

Result<void> TimeoutState::configure(std::int32_t timeout_ms) {
    if (timeout_ms < 0) return fail(ErrorCode::InvalidRequest, "transport timeout cannot be negative");
    std::lock_guard lock(mutex_);
    // Refused here because the remembered value may not match what libgit2 holds after an
    // exception.
    if (poisoned_) return fail(ErrorCode::InternalError, "transport runtime lock poisoned");
    PoisonOnUnwind unwind(poisoned_);
    // Tested before the backend check, so repeating the value in force still succeeds: after
    // configure(5000) and ensure(), 5000 is accepted and 3000 is refused.
    if (configured_ms_ == timeout_ms) return {};
    if (backend_created_) {
        return fail(ErrorCode::UnsupportedOperation,
                    "transport timeout is process-wide and already in use; choose it before creating a backend");
    }
    // A connect time-out applied before the server time-out fails stays applied.
    QOV_TRY(setter_(TimeoutSetting::ServerConnect, timeout_ms));
    QOV_TRY(setter_(TimeoutSetting::Server, timeout_ms));
    // Recorded only after both settings succeed. If the second fails, the old value stays
    // recorded, and a retry with the new one applies both again.
    configured_ms_ = timeout_ms;
    return {};
}

Result<void> TimeoutState::ensure() {
    // A broken mark is ignored: creating a backend must not depend on an earlier failed call.
    std::lock_guard lock(mutex_);
    PoisonOnUnwind unwind(poisoned_);
    if (!configured_ms_) {
        QOV_TRY(setter_(TimeoutSetting::ServerConnect, default_server_timeout_ms));
        QOV_TRY(setter_(TimeoutSetting::Server, default_server_timeout_ms));
        configured_ms_ = default_server_timeout_ms;
    }
    // Reached only with a time-out in force; a refused default returns earlier and leaves the
    // choice open.
    backend_created_ = true;
    return {};
}

std::optional<std::int32_t> TimeoutState::configured_ms() const {
    std::lock_guard lock(mutex_);
    return configured_ms_;
}

bool TimeoutState::backend_created() const {
    std::lock_guard lock(mutex_);
    return backend_created_;
}

Result<void> configure_server_timeout_ms(std::int32_t timeout_ms) {
    return process_timeout_state().configure(timeout_ms);
}

void ensure_server_timeout() {
    // There is no result to return the error through, so it goes to stderr before the process
    // ends.
    if (auto ensured = process_timeout_state().ensure(); !ensured) {
        const std::string text =
            fmt::format("native transport timeout initialization failed: {}\n", ensured.error().display());
        std::fputs(text.c_str(), stderr);
        std::abort();
    }
}

}  // namespace qov_core::git
