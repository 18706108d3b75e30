#pragma once

#include <string>

#include "model/sha256.hpp"
#include "workspace_ops/merge/record_wire/archive/archive.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::archive_result {

// An archived record proven readable: the exact bytes of `.qov/merge/done/<merge id>.yaml`, what
// was decoded from them, and the SHA-256 of those bytes, so that a later step can tell the file
// was not replaced meanwhile.
struct ValidatedArchivedMerge {
    std::string bytes;
    record_wire::archive::ValidatedArchivedRecord record;
    qov_core::model::Sha256Digest digest{};
};

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::archive_result
