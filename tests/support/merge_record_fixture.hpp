#pragma once

// A valid version 1 merge record to mutate: a finalizing merge of "feature" into "main" over a
// workspace with two members in its manifest and lock, one of them (mem_app) selected, and
// optionally the workspace root. Ids are consistent, the baseline's digests are those of the
// embedded texts, the frozen commit messages are the canonical ones, and the acceptance, when
// asked for, is the one the acceptance builder derives. Each test changes what its case needs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace_ops/merge/acceptance/v1.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "operation/operation_context.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"

namespace qov_test::merge_fixture {

using Record = qov_core::workspace_ops::merge::model::v1::MergeOperationRecordV1;
using CommittedRootMetadata = qov_core::workspace_ops::merge::acceptance::v1::CommittedRootMetadata;

inline const std::string workspace_id = "ws_demo";
inline const std::string merge_id = "mrg_01";
inline const std::string operation_id = "op_req1";
inline const std::string source_ref = "feature";

// Commits: each participant's before, source and result.
inline const std::string app_before(40, '1');
inline const std::string app_source(40, '3');
inline const std::string app_result(40, '2');
inline const std::string root_before(40, 'a');
inline const std::string root_source(40, 'c');
inline const std::string root_result(40, 'b');
inline const std::string lib_commit(40, '4');

// The context of a merge command answering about these records: request "req1" of operation
// `operation_id`, schema version "1".
inline qov_core::operation::OperationContext merge_context() {
    qov_core::operation::OperationContext c;
    c.operation_id = operation_id;
    c.request_id = "req1";
    c.schema_version = "1";
    c.action = qov_core::protocol::messages::ActionKind::Merge;
    return c;
}

// The baseline texts. The lock starts with a comment, keeps an unknown top-level key and an
// unknown row key, and lists mem_lib before mem_app; mem_app's row has the keys path, source_id,
// source_kind, commit, branch, dirty, materialized. The manifest also lists an active mem_new
// that has no lock row.
std::string manifest_text();
std::string lock_text();

struct MergeFixture {
    Record record;
    // Present when the root is selected: the root's committed manifest and lock (equal to the
    // baseline's texts unless a test changes them).
    std::optional<CommittedRootMetadata> committed_root;
};

// Selected [mem_app], or [mem_app, "@root"]; state finalizing, publication at
// preparing_candidate without a candidate, no acceptance yet. The input of the acceptance
// builder, not a valid record on its own: a publication block needs a frozen acceptance.
MergeFixture merge_record(bool with_root);

// The same with the acceptance frozen by the acceptance builder (which must accept it).
MergeFixture accepted_record(bool with_root);
// The acceptance frozen for a record a test has changed first (its baseline texts, say).
MergeFixture accepted_from(MergeFixture fixture);

// What the engine would capture from a root that stayed where acceptance left it: attached to
// "main" at the frozen base commit, a conf-integrity marker and two boundary texts.
qov_core::workspace_ops::merge::acceptance::v1_candidate::CandidateInputs candidate_inputs(const Record& record);
inline const std::string marker_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// The accepted record with its candidate frozen as the engine does: the candidate, its marker
// path and lock digest in the publication block, the step still preparing_candidate.
MergeFixture candidate_record(bool with_root);
MergeFixture candidate_from(MergeFixture accepted);
// A candidate record taken to completion: evidence committed and published.
Record completed_from(MergeFixture published);

// One valid record of each kind the merge writes, each a small step from the records above:
// accepted and candidate (with and without the root), executing with mem_app's frozen
// fast-forward (with and without a planned root), awaiting_resolution with mem_app conflicted, preserving with mem_app's stash in
// create_stash, rolling_back with the root's reset pending (and the same in recovery_required),
// completed with a published candidate, aborted with mem_app rolled back.
struct NamedRecord {
    std::string name;
    Record record;
};
std::vector<NamedRecord> valid_records();

// The single record of valid_records() with this name.
Record valid_record(std::string_view name);

}  // namespace qov_test::merge_fixture
