#pragma once

// A merge start made durable, and the lifecycle engine's entry for the commands on an open merge.
//
// A start plans under the workspace mutation guard, mints the merge id, freezes the commit
// messages and builds the record; it then drops the guard (the lifecycle's lease is the same
// non-reentrant lease) and goes on to the lifecycle: the volume decision, the record's lease
// with its parents, the record created once, one forward run, and the answer. Until the record
// exists nothing is written but the lease's own parent directories. Because another start can take
// the lease in the gap, the open record is classified again under the lease right before it is
// created, so a workspace never holds two open merges.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "git/repository_support.hpp"
#include "model/result.hpp"
#include "operation/event_emitter.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "protocol/messages/merge.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/plan/plan.hpp"
#include "workspace_ops/merge/runtime/dispatch.hpp"
#include "workspace_ops/merge/v1_lifecycle/service/events.hpp"
#include "workspace_ops/merge/v1_lifecycle/store/checked_store.hpp"
#include "workspace_runtime/mutation_guard.hpp"

namespace qov_core::workspace_ops::merge::start {

// What a start draws on besides its request: the operation's file system, backend and crash
// points, the clock that stamps the record and the source of its merge id.
struct StartServices {
    const operation::OperationServices& services;
    const runtime::dispatch::Clock& clock;
    runtime::dispatch::IdProvider& ids;
};

// A dry run answers from the plan; a start while a merge is open is refused; otherwise the merge
// is created and run by the lifecycle, and its answer carries what the plan knew.
Result<protocol::messages::MergeResponse> handle_start_durable(
    const StartServices& services, const std::filesystem::path& root, const protocol::messages::MergeRequest& request,
    const operation::OperationContext& context, operation::eventemitter::EventEmitter& emitter,
    std::optional<runtime::mutation_guard::WorkspaceMutationGuard> guard);

// The plan's predictions as the answer; writes nothing, takes no lease and mints no id.
Result<protocol::messages::MergeResponse> handle_dry_run(const operation::OperationServices& services,
                                                         const std::filesystem::path& root,
                                                         const protocol::messages::MergeRequest& request,
                                                         const operation::OperationContext& context);

// MergeValidationFailed "merge '{}' cannot name its preservation refs: '{}' is not a valid
// reference name", attached to the first participant whose backup ref the id cannot name.
Result<void> require_preservation_ref_names(const plan::MergePlan& plan, std::string_view merge_id);

// The new record of a planned merge, state executing and every participant planned. The
// workspace id is read again from the manifest.
Result<model::v1::MergeOperationRecordV1> create_record(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root, const plan::MergePlan& plan,
                                                        std::string_view merge_id,
                                                        const runtime::dispatch::Clock& clock,
                                                        const operation::OperationContext& context);

// The lifecycle's start: the volume decision, then the lease and the record's parents (or the
// strict refusal, or one warning and the plain parents), then the record created once, one
// forward run and the answer with the decision's crash-recovery record. `kept` holds the
// repositories the planning opened, for the forward run's observations.
Result<protocol::messages::MergeResponse> handle_start_durable_v1(const operation::OperationServices& services,
                                                                  const std::filesystem::path& root,
                                                                  model::v1::MergeOperationRecordV1 record,
                                                                  bool filesystem_strict,
                                                                  const operation::OperationContext& context,
                                                                  operation::eventemitter::EventEmitter& emitter,
                                                                  git::KeptRepositories kept = {});

// The lifecycle's command: continue, abort, status or gc of the open merge `open_merge_id`.
Result<protocol::messages::MergeResponse> handle_v1_command(const operation::OperationServices& services,
                                                            const std::filesystem::path& root,
                                                            std::string_view open_merge_id,
                                                            const protocol::messages::MergeRequest& request,
                                                            const operation::OperationContext& context,
                                                            operation::eventemitter::EventEmitter& emitter);

// The answer once the lifecycle stopped: the live status of a merge still open (disposition
// below 2), else the archived record's answer once the terminal record is in the archive.
Result<protocol::messages::MergeResponse> respond(const operation::OperationServices& services,
                                                  const v1_lifecycle::store::CheckedV1Store& store,
                                                  const std::filesystem::path& root, std::string_view merge_id,
                                                  std::uint8_t disposition, const operation::OperationContext& context,
                                                  v1_lifecycle::service::LifecycleEvents& events);

}  // namespace qov_core::workspace_ops::merge::start
