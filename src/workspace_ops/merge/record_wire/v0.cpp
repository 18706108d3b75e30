/*
 * Decodes a version 0 merge record by handing the parsed tree to the generic YAML decoder.
 */
#include "workspace_ops/merge/record_wire/v0.hpp"

namespace qov_core::workspace_ops::merge::record_wire::v0 {

yaml::YamlResult<MergeOperationRecordV0> read_merge_record_v0(const yaml::Value& root) {
    return yaml::decode<MergeOperationRecordV0>(root);
}

}  // namespace qov_core::workspace_ops::merge::record_wire::v0
