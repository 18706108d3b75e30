#pragma once

// The error of a merge record that did not decode, by the step of the decode road that failed, in
// the words of store::compatibility_errors.

#include <filesystem>
#include <string_view>

#include "model/error.hpp"
#include "workspace_ops/merge/record_wire/decode.hpp"

namespace qov_core::workspace_ops::merge::store::compatibility_errors {

// The error of a failed decode of the record at `path`, whose file names `merge_id`. An archived
// record gets the archive's one contradiction text for everything but an unsupported schema; an
// open one the detail of its failure.
qov_core::model::ModelError decode_error(const std::filesystem::path& path, std::string_view merge_id, bool archived,
                                         const record_wire::RecordDecodeError& error);

}  // namespace qov_core::workspace_ops::merge::store::compatibility_errors
