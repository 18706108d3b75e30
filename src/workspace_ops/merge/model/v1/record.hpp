#pragma once

// The version 1 merge record: the whole content of one merge record file, created when a merge
// starts, rewritten as a whole at every transition and archived at the end. It is the only version
// ever written. The writer (yaml::encode, emitted by yaml::emit) puts the twenty keys in their
// fixed order, leaves `mode` out when it is normal and leaves out every absent block and an empty
// `operation_drift` (never a null), then the top-level keys this version does not know, in
// ascending byte order, so that a rewrite keeps them; the record store digests the same value, so
// the order and the left-out rules fix both the bytes and the digest of a record.
//
// Inside workspace_ops::merge, `model` is the merge model; the core's own model is spelled
// `qov_core::model`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "workspace_ops/merge/model/common/baseline.hpp"
#include "workspace_ops/merge/model/common/operation_rows.hpp"
#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/model/common/publication.hpp"
#include "workspace_ops/merge/model/common/lifecycle.hpp"
#include "workspace_ops/merge/model/v1/acceptance.hpp"
#include "workspace_ops/merge/model/v1/journal.hpp"
#include "yaml/decode.hpp"

namespace qov_core::workspace_ops::merge::model::v1 {

struct MergeOperationRecordV1 {
    // The pair of version::current_record_version in every record this version writes.
    std::string schema;
    std::uint32_t record_schema_version = 0;
    std::string writer_version;  // the version of the program that created the record
    std::string workspace_id;
    std::string merge_id;  // also the stem of the record's file name
    std::string operation_id;
    lifecycle::OperationState state = lifecycle::OperationState::Executing;
    std::string source_ref;  // the merge source as the request named it
    lifecycle::MergeExecutionMode mode = lifecycle::MergeExecutionMode::Normal;
    // Milliseconds since the Unix epoch in decimal, as text; written quoted, so it reads back as
    // the same text.
    std::string created_at;
    common::MergeBaseline baseline;
    std::vector<std::string> selected_targets;  // in the order the merge chose
    common::MergeParticipants participants;     // "@root" first, then member ids in byte order
    std::optional<common::PublicationProgress> publication;
    std::vector<common::OperationDrift> operation_drift;
    std::optional<acceptance::AcceptedWorkspaceV1> accepted_workspace;
    std::optional<journal::RecoveryContextV1> recovery_context;
    std::optional<journal::PendingRollbackActionV1> pending_rollback;
    std::optional<journal::PendingPreservationActionV1> pending_preservation;
    std::optional<journal::PreservationPublicationHandoffV1> preservation_publication_handoff;
    // Every other top-level key. Keys nested inside the blocks are carried across rewrites by the
    // unknown-key manifest, not here.
    yaml::UnknownFields unknown_fields;

    static constexpr std::string_view yaml_name = "struct MergeOperationRecordV1";
    static constexpr auto yaml_tagged_unknown = yaml::TaggedUnknown::EnumInput;
    static constexpr auto yaml_fields() {
        using R = MergeOperationRecordV1;
        return std::tuple(
            yaml::field("schema", &R::schema), yaml::field("record_schema_version", &R::record_schema_version),
            yaml::field("writer_version", &R::writer_version), yaml::field("workspace_id", &R::workspace_id),
            yaml::field("merge_id", &R::merge_id), yaml::field("operation_id", &R::operation_id),
            yaml::field("state", &R::state), yaml::field("source_ref", &R::source_ref),
            yaml::field_or_default("mode", &R::mode), yaml::field("created_at", &R::created_at),
            yaml::field("baseline", &R::baseline), yaml::field("selected_targets", &R::selected_targets),
            yaml::field("participants", &R::participants), yaml::field("publication", &R::publication),
            yaml::field_or_default("operation_drift", &R::operation_drift),
            yaml::field("accepted_workspace", &R::accepted_workspace),
            yaml::field("recovery_context", &R::recovery_context),
            yaml::field("pending_rollback", &R::pending_rollback),
            yaml::field("pending_preservation", &R::pending_preservation),
            yaml::field("preservation_publication_handoff", &R::preservation_publication_handoff));
    }
    static constexpr auto yaml_unknown_fields() { return &MergeOperationRecordV1::unknown_fields; }
    friend bool operator==(const MergeOperationRecordV1&, const MergeOperationRecordV1&) = default;
};

// The twenty keys the version 1 document knows, in written order; every other top-level key is
// an unknown one.
inline constexpr auto merge_record_v1_keys = yaml::declared_keys<MergeOperationRecordV1>();

// The record from the strictly parsed tree of a file whose header classified as version 1; the
// reader's own fault texts ("missing field `merge_id`", ...) on refusal. The value tree is the
// root mapping; a participant id given twice is refused rather than one record replacing the
// other.
yaml::YamlResult<MergeOperationRecordV1> read_merge_record_v1(const yaml::Value& root);

}  // namespace qov_core::workspace_ops::merge::model::v1
