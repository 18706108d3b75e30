#pragma once

// The legacy version 0 merge record ("qov.merge-operation/v0"): never written, only read from
// the archive to answer status, collect garbage and find the backup refs it names. Its keys are
// the first fifteen of the version 1 document; every other top-level key is kept, not refused.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "workspace_ops/merge/model/common/baseline.hpp"
#include "workspace_ops/merge/model/common/operation_rows.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/model/common/publication.hpp"
#include "workspace_ops/merge/model/common/lifecycle.hpp"
#include "yaml/decode.hpp"

namespace qov_core::workspace_ops::merge::record_wire::v0 {

struct MergeOperationRecordV0 {
    std::string schema;
    std::uint32_t record_schema_version = 0;
    std::string writer_version;
    std::string workspace_id;
    std::string merge_id;
    std::string operation_id;
    merge::model::lifecycle::OperationState state{};
    std::string source_ref;
    merge::model::lifecycle::MergeExecutionMode mode = merge::model::lifecycle::MergeExecutionMode::Normal;
    std::string created_at;
    merge::model::common::MergeBaseline baseline;
    std::vector<std::string> selected_targets;
    std::map<std::string, merge::model::common::MergeParticipantRecord> participants;  // by target id
    std::optional<merge::model::common::PublicationProgress> publication;
    std::vector<merge::model::common::OperationDrift> operation_drift;
    yaml::UnknownFields unknown_fields;  // every other top-level key, by key

    static constexpr std::string_view yaml_name = "struct MergeOperationRecordV0";
    static constexpr auto yaml_fields() {
        using R = MergeOperationRecordV0;
        return std::tuple(
            yaml::field("schema", &R::schema), yaml::field("record_schema_version", &R::record_schema_version),
            yaml::field("writer_version", &R::writer_version), yaml::field("workspace_id", &R::workspace_id),
            yaml::field("merge_id", &R::merge_id), yaml::field("operation_id", &R::operation_id),
            yaml::field("state", &R::state), yaml::field("source_ref", &R::source_ref),
            // Missing reads as normal; a null is refused like any value that is not a word.
            yaml::field_or_default("mode", &R::mode), yaml::field("created_at", &R::created_at),
            yaml::field("baseline", &R::baseline),
            yaml::null_as_empty(yaml::field("selected_targets", &R::selected_targets)),
            yaml::field("participants", &R::participants), yaml::field("publication", &R::publication),
            yaml::null_as_empty(yaml::field_or_default("operation_drift", &R::operation_drift)));
    }
    static constexpr auto yaml_unknown_fields() { return &MergeOperationRecordV0::unknown_fields; }
};

// The record from the strictly parsed tree of a file whose header classified as version 0; the
// reader's own fault texts ("missing field `mode`", ...) on refusal.
yaml::YamlResult<MergeOperationRecordV0> read_merge_record_v0(const yaml::Value& root);

}  // namespace qov_core::workspace_ops::merge::record_wire::v0
