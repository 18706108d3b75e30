#pragma once

// Where the front door sends what it does not answer itself: a start to the engine that makes the
// merge durable, and a command on an open merge to the lifecycle engine. One interface, so that the
// start path receives its onward route rather than reaching for it.

#include <filesystem>
#include <string_view>

#include "git/backend.hpp"
#include "model/result.hpp"
#include "operation/event_emitter.hpp"
#include "operation/operation_context.hpp"
#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"

namespace qov_core::workspace_ops::merge::runtime::dispatch {

class V1Router {
  public:
    virtual ~V1Router() = default;
    // Makes the built record the open merge and runs it forward once.
    virtual Result<protocol::messages::MergeResponse> start(const std::filesystem::path& root,
                                                            model::v1::MergeOperationRecordV1 record,
                                                            bool filesystem_strict,
                                                            const operation::OperationContext& context,
                                                            operation::eventemitter::EventEmitter& emitter) = 0;
    // Continue, abort, status or gc of the open merge.
    virtual Result<protocol::messages::MergeResponse> command(const std::filesystem::path& root,
                                                              std::string_view open_merge_id,
                                                              const protocol::messages::MergeRequest& request,
                                                              const operation::OperationContext& context,
                                                              operation::eventemitter::EventEmitter& emitter) = 0;
};

// The lifecycle engine over one Git backend.
class AuthorityV1Router final : public V1Router {
  public:
    explicit AuthorityV1Router(const git::Git2Repository& backend) : backend_(backend) {}

    Result<protocol::messages::MergeResponse> start(const std::filesystem::path& root,
                                                    model::v1::MergeOperationRecordV1 record, bool filesystem_strict,
                                                    const operation::OperationContext& context,
                                                    operation::eventemitter::EventEmitter& emitter) override;
    Result<protocol::messages::MergeResponse> command(const std::filesystem::path& root, std::string_view open_merge_id,
                                                      const protocol::messages::MergeRequest& request,
                                                      const operation::OperationContext& context,
                                                      operation::eventemitter::EventEmitter& emitter) override;

  private:
    const git::Git2Repository& backend_;
};

}  // namespace qov_core::workspace_ops::merge::runtime::dispatch
