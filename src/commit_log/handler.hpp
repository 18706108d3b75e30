#pragma once

// The `log` method: the request's histories are opened, merged into one grouped history and
// written, one record per group and per degradation, to a new commit-log output, which is sealed
// and named in the answer; the front end reads it back in batches. Repository problems never fail
// the request: they travel as degradation records and only decide the answer's status. A failure
// to write the output releases it, so a failed log leaves nothing registered.

#include <filesystem>
#include <string>

#include "cbor/cbor.hpp"
#include "commit_log/merge.hpp"
#include "model/result.hpp"
#include "operation/commit_log/history.hpp"
#include "operation/commit_log/output_registry.hpp"
#include "operation/operation.hpp"
#include "protocol/messages/commit_log.hpp"

namespace qov_core::commit_log::handler {

// The output goes to the operation's commit-log outputs.
Result<protocol::messages::LogResponse> handle_log(const operation::Operation& operation,
                                                    protocol::messages::LogRequest request);

// One output record. A group shows its entries sorted by target id, then commit id; the first of
// them gives the subject, body, identities and times. Texts are made valid UTF-8.
Result<protocol::messages::LogOutputRecord> project_merged_event(const merge::CommitLogMergedEvent& event,
                                                                  bool include_bodies);

// The canonical encoding of a group's record: the bytes of encoding `project_merged_event`'s record
// of the group, written without the projection; its refusal is the projection's.
Result<cbor::Bytes> encode_group_record(const operation::commit_log::coalesce::CommitLogGroup& group,
                                        bool include_bodies);

protocol::messages::GitObjectIdentity project_identity(const operation::commit_log::CommitLogIdentity& identity);

}  // namespace qov_core::commit_log::handler
