#pragma once

#include <string>
#include <string_view>

#include "model/result.hpp"

namespace qov_core::git {

// Initialises libgit2 for the whole process on the first call, and with it libssh2, the TLS
// library and OpenSSL; they stay initialised until the process ends. Every later call answers
// with the first call's outcome. Call it before any other libgit2 function, and first on a
// thread that starts the workers, before any starts: set up on a worker, OpenSSL's set-up races
// with a process exit on the main thread, whose exit handlers free what the worker is building.
Result<void> ensure_libgit2_initialized();

// The message of the last libgit2 error on this thread, or `fallback` when there is none.
std::string libgit2_error_text(std::string_view fallback);

}  // namespace qov_core::git
