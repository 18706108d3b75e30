#pragma once

// The validated, request-independent facts of one operation, built first by every handler, and
// the envelope of answers that no running handler produces.

#include <optional>
#include <string>
#include <vector>

#include "model/attribution.hpp"
#include "model/result.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::operation {

using protocol::messages::ActionKind;
using protocol::messages::RequestMeta;

struct OperationContext {
    std::string operation_id;
    std::string request_id;
    std::string schema_version;
    ActionKind action = ActionKind::Status;
    bool dry_run = false;
    std::optional<model::OperationAttribution> attribution;

    // Builds a context from a request meta alone: SSH options only with a network action, then
    // the attribution's conversion and validation.
    static Result<OperationContext> from_meta(std::string operation_id, ActionKind action, const RequestMeta& meta);
};

// A decoded request as far as the context needs it: its kind, its meta, and what decides
// whether it uses network credentials.
class OperationRequest {
  public:
    // Requests whose kind alone decides.
    OperationRequest(ActionKind kind, RequestMeta meta) : kind_(kind), meta_(std::move(meta)) {}
    static OperationRequest materialize(const protocol::messages::MaterializeRequest& request);
    static OperationRequest tag(const protocol::messages::TagRequest& request);

    ActionKind kind() const { return kind_; }

    // Structural selection check, then the SSH-option rule, then `OperationContext::from_meta`.
    Result<OperationContext> context(std::string operation_id) const;

  private:
    bool uses_network_credentials() const;

    ActionKind kind_;
    RequestMeta meta_;
    std::optional<protocol::messages::MaterializeTargetKind> materialize_target_;
    std::optional<protocol::messages::TagOp> tag_op_;
    bool tag_names_remote_ = false;
};

Result<model::OperationAttribution> attribution_from_protocol(const protocol::messages::OperationAttribution& attribution);

// An envelope with no member rows, the given status and errors, for an answer built from the
// request meta alone.
Result<protocol::messages::ResponseEnvelope> response_envelope_for(const RequestMeta& meta, ActionKind action,
                                                                    std::string operation_id,
                                                                    protocol::messages::AggregateStatus status,
                                                                    std::vector<protocol::messages::QovError> errors);

}  // namespace qov_core::operation
