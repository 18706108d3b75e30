/*
 * Decodes a version 1 merge record through its declared field list.
 */
#include "workspace_ops/merge/model/v1/record.hpp"

namespace qov_core::workspace_ops::merge::model::v1 {

// Changing the number of declared fields stops the build.
static_assert(merge_record_v1_keys.size() == 20);

yaml::YamlResult<MergeOperationRecordV1> read_merge_record_v1(const yaml::Value& root) {
    return yaml::decode<MergeOperationRecordV1>(root);
}

}  // namespace qov_core::workspace_ops::merge::model::v1
