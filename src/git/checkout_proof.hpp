#pragma once

namespace qov_core::git {

// How a finished participant's checkout is proved: by the full comparison, or by a witness that
// nothing the comparison reads has changed since its last full run in this invocation.
enum class CheckoutProof { Full, Witnessed };

}  // namespace qov_core::git
