#pragma once

// What the observations are written in: the authority's tokens, payloads, bindings and keys, and
// the facts a resolution is made of.

#include "workspace_ops/merge/v1_lifecycle/resolve/facts.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe {

using namespace authority;
using namespace resolve;

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe
