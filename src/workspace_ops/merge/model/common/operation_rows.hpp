#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "model/error_code.hpp"
#include "yaml/bind.hpp"
#include "yaml/error_code_words.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::workspace_ops::merge::model::common {

// What an operation drift row reports. `MergeOperationDrift` carries the position unchanged.
#define QOV_WORDS_OperationDriftKind(V)                                                     \
    V(BaselineLockChanged, baseline_lock_changed, 0)                                        \
    V(BaselineManifestChanged, baseline_manifest_changed, 1)                                \
    V(RootCandidateMetadataInvalid, root_candidate_metadata_invalid, 2)                     \
    V(RootCandidateStateChanged, root_candidate_state_changed, 3)                           \
    V(RecordUnreadable, record_unreadable, 4)
QOV_YAML_WORD_ENUM(OperationDriftKind)

// Something outside any single participant (the lock, the manifest, the root's candidate, the
// record itself) no longer matches what the merge recorded: one row of the record's
// `operation_drift` list. Keys the row does not declare are not kept.
struct OperationDrift {
    OperationDriftKind kind = OperationDriftKind::BaselineLockChanged;
    std::string message;

    static constexpr std::string_view yaml_name = "struct OperationDrift";
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("kind", &OperationDrift::kind), yaml::field("message", &OperationDrift::message));
    }
    friend bool operator==(const OperationDrift&, const OperationDrift&) = default;
};

// A failure stored with a participant: its `error`. The code is written as its snake_case
// word; `detail` is left out when absent. Keys the error does not declare are not kept.
struct MergeRecordError {
    qov_core::model::ErrorCode code = qov_core::model::ErrorCode::Ok;
    std::string message;
    std::optional<std::string> detail;

    static constexpr std::string_view yaml_name = "struct MergeRecordError";
    static constexpr auto yaml_fields() {
        using R = MergeRecordError;
        return std::tuple(yaml::field("code", &R::code), yaml::field("message", &R::message),
                          yaml::field("detail", &R::detail));
    }
    friend bool operator==(const MergeRecordError&, const MergeRecordError&) = default;
};

}  // namespace qov_core::workspace_ops::merge::model::common
