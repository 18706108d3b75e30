#include "process_exit.hpp"

#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>

namespace qov_core::native::process_exit {

namespace {

std::atomic<std::size_t> work_in_flight{0};

void end_before_exit_handlers(int status, void*) {
    if (work_in_flight.load() == 0) return;
    // What the process wrote through C's streams still reaches its files.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

WorkInFlight::WorkInFlight() { work_in_flight.fetch_add(1); }

WorkInFlight::WorkInFlight(WorkInFlight&& other) noexcept { other.counted_ = false; }

WorkInFlight::~WorkInFlight() {
    if (counted_) work_in_flight.fetch_sub(1);
}

void install_exit_guard() {
    static std::once_flag once;
    // glibc's on_exit: the handler learns the exit status, which it must end the process with.
    std::call_once(once, [] { ::on_exit(end_before_exit_handlers, nullptr); });
}

}  // namespace qov_core::native::process_exit
