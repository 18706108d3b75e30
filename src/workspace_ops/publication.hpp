#pragma once

// What the publication of the workspace root relies on: the transport attempts an operation's
// backend logged, put on its answer or its error.

#include "model/error.hpp"
#include "operation/operation_context.hpp"
#include "operation_context/operation_services.hpp"
#include "protocol/generated/response_meta.hpp"

namespace qov_core::workspace_ops::publication {

// The attempts logged so far by the services' backend, then the entries the meta already had;
// none at all leaves the meta without a transport list.
void attach_transport(const operation_context::OperationServices& services,
                      protocol::generated::ResponseMeta& meta);

// The same for a failure: when any attempt is known, the error gets a failed response meta of
// the operation that lists them all (the logged ones first, then those the error carried);
// otherwise the error comes back unchanged.
ModelError attach_transport_error(const operation_context::OperationServices& services, ModelError error,
                                  const operation::OperationContext& context);

}  // namespace qov_core::workspace_ops::publication
