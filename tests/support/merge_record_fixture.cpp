#include "support/merge_record_fixture.hpp"

#include <stdexcept>

#include "workspace_ops/merge/acceptance/commit_message.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/model/version.hpp"

namespace qov_test::merge_fixture {

namespace merge = qov_core::workspace_ops::merge;
namespace lifecycle = merge::model::lifecycle;
using merge::acceptance::digest;
using merge::model::common::MergeParticipantRecord;

std::string manifest_text() {
    return "schema: qov.workspace/v0\n"
           "workspace:\n"
           "  id: ws_demo\n"
           "members:\n"
           "- id: mem_app\n"
           "  path: apps/web\n"
           "  type: git\n"
           "  source_id: src_app\n"
           "  active: true\n"
           "  remotes: []\n"
           "- id: mem_lib\n"
           "  path: libs/core\n"
           "  type: git\n"
           "  source_id: src_lib\n"
           "  active: true\n"
           "  remotes: []\n"
           "- id: mem_new\n"
           "  path: libs/new\n"
           "  type: git\n"
           "  source_id: src_new\n"
           "  active: true\n"
           "  remotes: []\n";
}

std::string lock_text() {
    return "# written by hand\n"
           "schema: qov.lock/v0\n"
           "workspace_id: ws_demo\n"
           "manifest_schema: qov.workspace/v0\n"
           "members:\n"
           "  mem_lib:\n"
           "    path: libs/core\n"
           "    source_id: src_lib\n"
           "    source_kind: git\n"
           "    commit: '" + lib_commit + "'\n"
           "    note: kept\n"
           "  mem_app:\n"
           "    path: apps/web\n"
           "    source_id: src_app\n"
           "    source_kind: git\n"
           "    commit: '" + app_before + "'\n"
           "    branch: main\n"
           "    dirty: true\n"
           "    materialized: false\n"
           "extra: [1, 2]\n";
}

namespace {

MergeParticipantRecord participant(std::string path, lifecycle::MergeTargetKind kind, const std::string& before,
                                   const std::string& source, const std::string& result) {
    MergeParticipantRecord p;
    p.path = std::move(path);
    p.target_kind = kind;
    p.target_branch = "main";
    p.before_commit = before;
    p.source_commit = source;
    auto message = merge::acceptance::final_member_commit_message(std::nullopt, source_ref, p.target_branch, merge_id,
                                                                   operation_id);
    p.commit_message = *message;
    p.state = lifecycle::ParticipantState::Merged;
    p.resulting_commit = result;
    return p;
}

}  // namespace

MergeFixture merge_record(bool with_root) {
    MergeFixture fixture;
    Record& r = fixture.record;
    const auto& version = merge::model::version::current_record_version;
    r.schema = std::string(version.schema);
    r.record_schema_version = version.version;
    r.writer_version = "1.0.12";
    r.workspace_id = workspace_id;
    r.merge_id = merge_id;
    r.operation_id = operation_id;
    r.state = lifecycle::OperationState::Finalizing;
    r.source_ref = source_ref;
    r.created_at = "1765900000000";
    r.baseline.manifest_yaml = manifest_text();
    r.baseline.lock_yaml = lock_text();
    r.baseline.manifest_sha256 = digest(manifest_text());
    r.baseline.lock_sha256 = digest(lock_text());
    r.baseline.manifest_commit_sha256 = r.baseline.manifest_sha256;
    r.baseline.lock_commit_sha256 = r.baseline.lock_sha256;
    r.baseline.root_head = root_before;
    r.baseline.root_branch = "main";
    r.selected_targets = {"mem_app"};
    r.participants.emplace("mem_app", participant("apps/web", lifecycle::MergeTargetKind::Member, app_before,
                                                  app_source, app_result));
    if (with_root) {
        r.selected_targets.push_back("@root");
        r.participants.emplace("@root", participant(".", lifecycle::MergeTargetKind::Root, root_before, root_source,
                                                    root_result));
        fixture.committed_root = CommittedRootMetadata{root_result, manifest_text(), lock_text()};
    }
    r.publication.emplace();
    r.publication->step = lifecycle::PublicationStep::PreparingCandidate;
    return fixture;
}

MergeFixture accepted_record(bool with_root) {
    MergeFixture fixture = merge_record(with_root);
    auto accepted = merge::acceptance::v1::build_v1_acceptance(fixture.record, fixture.committed_root);
    if (!accepted) throw std::logic_error("fixture acceptance refused: " + accepted.error().error.message);
    fixture.record.accepted_workspace = std::move(*accepted);
    return fixture;
}

qov_core::workspace_ops::merge::acceptance::v1_candidate::CandidateInputs candidate_inputs(const Record& record) {
    qov_core::workspace_ops::merge::acceptance::v1_candidate::CandidateInputs inputs;
    inputs.conf_integrity_baseline = "previous marker\n";
    inputs.marker_id = marker_id;
    inputs.actor_id = "unknown";
    inputs.root_head.branch = "main";
    const auto* participant = record.participants.contains("@root") ? &record.participants.at("@root") : nullptr;
    inputs.root_head.oid = participant ? *participant->resulting_commit : root_before;
    inputs.baseline_boundary_text = "boundary before\n";
    inputs.boundary_text = "boundary after\n";
    return inputs;
}

MergeFixture candidate_record(bool with_root) {
    MergeFixture fixture = accepted_record(with_root);
    auto payload = merge::acceptance::v1_candidate::build_v1_candidate(fixture.record, candidate_inputs(fixture.record));
    if (!payload) throw std::logic_error("fixture candidate refused: " + payload.error().message);
    auto& publication = *fixture.record.publication;
    publication.candidate = std::move(payload->candidate);
    publication.candidate_marker_path = std::move(payload->marker_path);
    publication.candidate_lock_sha256 = std::move(payload->lock_sha256);
    return fixture;
}

}  // namespace qov_test::merge_fixture
