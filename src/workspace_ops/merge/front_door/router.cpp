/*
 * Joins the router's interface to the start module: each call goes straight on with the router's
 * own backend_ put in front of the caller's arguments, and the Result, answer or error, comes back
 * unchanged.
 */
#include "workspace_ops/merge/runtime/router.hpp"

#include "workspace_ops/merge/start/durable.hpp"

namespace qov_core::workspace_ops::merge::runtime::dispatch {

Result<protocol::messages::MergeResponse> AuthorityV1Router::start(const std::filesystem::path& root,
                                                                   model::v1::MergeOperationRecordV1 record,
                                                                   bool filesystem_strict,
                                                                   const operation::OperationContext& context,
                                                                   operation::eventemitter::EventEmitter& emitter) {
    // The record was taken by value and is moved on here, so this frame must not read it once the
    // call is made.
    return merge::start::handle_start_durable_v1(backend_, root, std::move(record), filesystem_strict, context,
                                                 emitter);
}

Result<protocol::messages::MergeResponse> AuthorityV1Router::command(const std::filesystem::path& root,
                                                                     std::string_view open_merge_id,
                                                                     const protocol::messages::MergeRequest& request,
                                                                     const operation::OperationContext& context,
                                                                     operation::eventemitter::EventEmitter& emitter) {
    // The request stays with the caller and open_merge_id is a view, so the text behind it has to
    // live until this call returns.
    return merge::start::handle_v1_command(backend_, root, open_merge_id, request, context, emitter);
}

}  // namespace qov_core::workspace_ops::merge::runtime::dispatch
