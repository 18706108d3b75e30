/*
 * `OperationRequest::context` picks the checks by action kind: a diff gets none, `forall` goes
 * straight to `from_meta`, and the rest pass the structural selection and the credential rule
 * first. `from_meta` then looks at the request id, the SSH options and the attribution, and the
 * first failure decides the error returned. `response_envelope_for` goes through `from_meta` as
 * well, so an answer made from the meta alone meets the same rules.
 */
#include "operation/operation_context.hpp"

#include <algorithm>

#include "model/text.hpp"
#include "operation/structural_selection.hpp"

namespace qov_core::operation {

namespace msg = protocol::messages;

namespace {

// The actions whose requests may carry SSH identity options at all.
bool is_network_action(ActionKind action) {
    // Decides by kind alone, so it lists `Tag` and `Materialize` although some of their forms need
    // no credentials; `uses_network_credentials` makes that finer choice. A kind that returns true
    // there must be listed here too, or `from_meta` would refuse SSH options that the finer rule
    // has just let through.
    switch (action) {
        case ActionKind::InitFromSources:
        case ActionKind::Materialize:
        case ActionKind::Tag:
        case ActionKind::PullHead:
        case ActionKind::PullSnapshot:
        case ActionKind::Push:
        case ActionKind::CloneWorkspace:
        case ActionKind::CloneRepoMember: return true;
        default: return false;
    }
}

// C0 controls, DEL and C1 controls.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The fields taken from the meta as they are; the attribution is the caller's.
OperationContext meta_fields(std::string operation_id, ActionKind action, const RequestMeta& meta) {
    OperationContext context;
    context.operation_id = std::move(operation_id);
    context.request_id = meta.request_id;
    context.schema_version = meta.schema_version;
    context.action = action;
    // A request that leaves dry run out is a real run.
    context.dry_run = meta.dry_run.value_or(false);
    return context;
}

}  // namespace

Result<OperationContext> OperationContext::from_meta(std::string operation_id, ActionKind action,
                                                     const RequestMeta& meta) {
    // The request id travels into operation ids, events and commit trailers, where a line break
    // or other control character would forge or corrupt what follows it.
    const auto request_id = model::code_points(meta.request_id);
    // The test runs on code points because single bytes would mislead: "É" is U+00C9, but its
    // second UTF-8 byte is 0x89, which lies in the C1 range. An empty id has nothing to match and
    // passes.
    if (std::any_of(request_id.begin(), request_id.end(), is_control)) {
        return fail(ErrorCode::InvalidRequest,
                    "request_id contains a control character; use an id of printable characters");
    }
    if (msg::has_ssh_identity_options(meta.transport) && !is_network_action(action)) {
        return fail(ErrorCode::UnsupportedOperation, "SSH identity options require a network operation");
    }
    std::optional<model::OperationAttribution> attribution;
    // An absent attribution stays absent and is no error; one that is present must validate, or no
    // context is built.
    if (meta.attribution) attribution = QOV_TRY(attribution_from_protocol(*meta.attribution));
    OperationContext context = meta_fields(std::move(operation_id), action, meta);
    context.attribution = std::move(attribution);
    return context;
}

OperationRequest OperationRequest::materialize(const msg::MaterializeRequest& request) {
    OperationRequest out(ActionKind::Materialize, request.meta);
    // The target kind is kept because `uses_network_credentials` needs it after the request itself
    // is gone.
    out.materialize_target_ = request.target.kind;
    return out;
}

OperationRequest OperationRequest::tag(const msg::TagRequest& request) {
    OperationRequest out(ActionKind::Tag, request.meta);
    out.tag_op_ = request.op;
    // Only whether a remote is named matters to the credential rule, so the name is not kept.
    out.tag_names_remote_ = request.remote.has_value();
    return out;
}

bool OperationRequest::uses_network_credentials() const {
    switch (kind_) {
        case ActionKind::InitFromSources:
        case ActionKind::PullHead:
        case ActionKind::PullSnapshot:
        case ActionKind::Push:
        case ActionKind::CloneWorkspace:
        case ActionKind::CloneRepoMember: return true;
        case ActionKind::Materialize:
            // Every target kind but a branch counts as network use. An empty optional compares
            // unequal to any value, so a materialize request built with the plain constructor,
            // which records no target, counts as well.
            return materialize_target_ != msg::MaterializeTargetKind::branch;
        case ActionKind::Tag:
            // Here a missing operation means no credentials, the opposite of a missing materialize
            // target above.
            if (!tag_op_) return false;
            switch (*tag_op_) {
                case msg::TagOp::fetch:
                case msg::TagOp::push: return true;
                case msg::TagOp::list:
                // Listing and deleting count as network use only when the request names a remote.
                case msg::TagOp::delete_: return tag_names_remote_;
                case msg::TagOp::create: return false;
            }
            return false;
        default: return false;
    }
}

Result<OperationContext> OperationRequest::context(std::string operation_id) const {
    switch (kind_) {
        // A diff answers an envelope it makes from the request meta itself; nothing of the meta
        // is checked for it.
        case ActionKind::Diff: {
            OperationContext context = meta_fields(std::move(operation_id), kind_, meta_);
            // Converted without `validate`, unlike in `attribution_from_protocol`, so code that
            // receives a diff's context cannot rely on a valid attribution or on a request id free
            // of control characters.
            if (meta_.attribution) context.attribution = model::from_protocol(*meta_.attribution);
            return context;
        }
        // Target resolution for `forall` runs no operation of its own: only the meta's rules hold.
        case ActionKind::Forall: return OperationContext::from_meta(std::move(operation_id), kind_, meta_);
        default: break;
    }
    QOV_TRY(validate_structural_selection(kind_, meta_.selection));
    // Stricter than the test in `from_meta`: creating a tag with SSH options would pass there,
    // because `Tag` is a network kind, but is refused here.
    if (!uses_network_credentials() && msg::has_ssh_identity_options(meta_.transport)) {
        return fail(ErrorCode::UnsupportedOperation,
                    "SSH identity options require a network operation; this operation does not use network "
                    "credentials");
    }
    return OperationContext::from_meta(std::move(operation_id), kind_, meta_);
}

Result<model::OperationAttribution> attribution_from_protocol(const msg::OperationAttribution& attribution) {
    model::OperationAttribution out = model::from_protocol(attribution);
    QOV_TRY(out.validate());
    return out;
}

Result<msg::ResponseEnvelope> response_envelope_for(const RequestMeta& meta, ActionKind action,
                                                    std::string operation_id, msg::AggregateStatus status,
                                                    std::vector<msg::QovError> errors) {
    // The id is passed as a copy because it is moved into the envelope further down. A meta that
    // breaks a rule gives an error instead of an envelope, and the caller's `errors` are then not
    // delivered.
    const OperationContext context = QOV_TRY(OperationContext::from_meta(operation_id, action, meta));
    msg::ResponseEnvelope envelope;
    envelope.meta.request_id = context.request_id;
    envelope.meta.schema_version = context.schema_version;
    envelope.meta.action = context.action;
    envelope.meta.aggregate_status = status;
    envelope.meta.operation_id = std::move(operation_id);
    if (context.attribution) envelope.meta.attribution = model::to_protocol(*context.attribution);
    envelope.errors = std::move(errors);
    return envelope;
}

}  // namespace qov_core::operation
