/*
 * Holds the process-wide seam pointer in one atomic.
 */
#include "call_seam.hpp"

#include <atomic>

namespace qov_call_seam {

namespace {

std::atomic<Seam*> current{nullptr};

}  // namespace

// Acquire pairs with install's release, so callers see a fully constructed seam.
Seam* installed() { return current.load(std::memory_order_acquire); }

Seam* install(Seam* seam) { return current.exchange(seam, std::memory_order_acq_rel); }

}  // namespace qov_call_seam
