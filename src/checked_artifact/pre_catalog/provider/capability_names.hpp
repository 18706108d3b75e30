#pragma once

// The capability layer's vocabulary as the pre-catalog provider names it: the checked results and
// their errors, the host platform, and the path, identity and collision rules.

#include "checked_artifact/capability/checked_fs_error.hpp"
#include "checked_artifact/capability/collision.hpp"
#include "checked_artifact/capability/durable_identity.hpp"
#include "checked_artifact/capability/durable_path.hpp"
#include "checked_artifact/capability/host_platform.hpp"
#include "checked_artifact/capability/path.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider {

using capability::CheckedFsError;
using capability::CheckedPathComponentMode;
using capability::CheckedResult;
using capability::git_backend_failure;
using capability::HostPlatform;
using capability::PlatformCapability;
namespace collision = capability::collision;
namespace durable_identity = capability::durable_identity;
namespace path = capability::path;

}  // namespace qov_core::checked_artifact::pre_catalog::provider
