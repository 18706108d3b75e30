// The publication hand-off seen by an abort's reverse entry, on a live root: a merge with nothing
// of a publication hands off nothing without reading the workspace; a finalizing one hands off
// exactly the written prefix and index form, the evidence commit still to make, or first the
// evidence commit made but not journalled; a root no prefix explains, or a predecessor that is not
// the stored record, refuses the entry.

#include "finalization_support.hpp"

#include <gmock/gmock.h>

#include "workspace/discovery.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"
#include "workspace_ops/merge/integrity.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/handoff.hpp"
#include "workspace_ops/merge/v1_lifecycle/transition/reverse_entry.hpp"

namespace merge_finalization_test {
namespace {

namespace handoff = fin::handoff;
namespace reverse_entry = merge::v1_lifecycle::transition::reverse_entry;
namespace candidate_build = merge::acceptance::v1_candidate;
using Step = lifecycle::PublicationStep;
using Fact = a::PublicationHandoffFact;
using Prefix = a::PublicationHandoffPrefix;
using Index = a::PublicationHandoffIndex;

const std::string not_exact = "workspace root '@root' at '.': publication state is not an exact reversible handoff";

class Handoff : public FinalizationTest {
  protected:
    void SetUp() override {
        workspace({{"ff", SourceShape::FastForward}});
        candidate_ = ws().with_candidate(settled(ws().record()));
    }

    // The abort's visit of the record on disk, as the engine makes it.
    qov_core::Result<handoff::HandoffAuthority> visit() const {
        const auto at = stored();
        const auto view = reverse_entry::preview_reverse_entry(at, Q::Abort, reverse_entry::ActionFree{});
        if (!view) throw std::logic_error(view.error().message);
        auto permit = a::ReverseEntryInspectionPermit::issue(a::AuthorityIssuer(at), {});
        if (!permit) throw std::logic_error(permit.error().message);
        const handoff::PublicationHandoffVisitor visitor(services_);
        auto answer = reverse_entry::visit_reverse_entry(std::move(*permit), at, *view, visitor);
        if (answer) {
            if (const auto* token = std::get_if<a::VerifiedPublicationHandoff>(&*answer)) {
                EXPECT_TRUE(token->matches(at));
                EXPECT_EQ(token->payload().request, Q::Abort);
                EXPECT_EQ(token->payload().kind, view->kind());
                EXPECT_EQ(token->payload().anticipated_model_sha256.bytes, view->anticipated_sha256());
            }
        }
        return answer;
    }
    // The hand-off fact of a visit that must succeed with one.
    Fact handed_off() const {
        auto answer = visit();
        if (!answer) throw std::logic_error(answer.error().message);
        const auto* token = std::get_if<a::VerifiedPublicationHandoff>(&*answer);
        if (token == nullptr) throw std::logic_error("the visit answered the evidence result");
        return token->payload().publication;
    }
    void expect_refused(const std::string& why) const {
        SCOPED_TRACE(why);
        const auto answer = visit();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(answer.error().member_id, "@root");
        EXPECT_EQ(answer.error().message, not_exact);
    }

    void at_step(Step step) {
        candidate_.publication->step = step;
        write(candidate_);
    }
    const merge::model::common::PublicationCandidate& candidate() const { return *candidate_.publication->candidate; }

    Record candidate_;
};

TEST_F(Handoff, AMergeWithoutAPublicationHandsOffNothingWithoutReadingTheWorkspace) {
    write(ws().record());
    // A root every check would refuse: nothing looks at it.
    fs::rename(conf(), root() / "conf.real");
    fs::create_directory_symlink("conf.real", conf());
    git_->calls.clear();
    EXPECT_EQ(handed_off(), Fact{Fact::NoCandidate{}});
    EXPECT_EQ(git_->total(), 0);
}

TEST_F(Handoff, AFinalizingMergeHandsOffExactlyWhatItsPublicationWrote) {
    // Settled and accepted, nothing of a candidate yet; then a hand-edited lock.
    write(accepted(settled(ws().record())));
    EXPECT_EQ(handed_off(), Fact{Fact::NoCandidate{}});
    const std::string lock = qov_test::read_file(conf() / "qov.lock.yml");
    qov_test::write_file(conf() / "qov.lock.yml", lock + "# edited\n");
    expect_refused("lock edited before the candidate");
    qov_test::write_file(conf() / "qov.lock.yml", lock);

    at_step(Step::PreparingCandidate);
    EXPECT_EQ(handed_off(), (Fact{Fact::Candidate{Prefix::Baseline, Index::Pre}}));

    // Before the evidence commit it is pending; made but not journalled, it is answered first.
    at_step(Step::CommittingEvidence);
    EXPECT_EQ(handed_off(), Fact{Fact::EvidencePending{}});
    const auto evidence = commit_evidence(candidate_);
    const auto first = visit();
    ASSERT_TRUE(first.has_value()) << first.error().debug();
    const auto* result = std::get_if<a::VerifiedEvidenceResult>(&*first);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->payload(), fin::publication::evidence_payload(candidate_, evidence));
    EXPECT_TRUE(result->matches(stored()));

    // Journalled, the candidate stands at its baseline.
    record_evidence(candidate_, evidence);
    at_step(Step::CommittingEvidence);
    EXPECT_EQ(handed_off(), (Fact{Fact::Candidate{Prefix::Baseline, Index::Pre}}));

    // After the marker and the lock writes, exactly those are handed off.
    at_step(Step::PublishingCandidate);
    qov_test::write_file(root() / *candidate_.publication->candidate_marker_path, candidate().marker_yaml);
    qov_test::write_file(conf() / "qov.lock.yml", candidate().lock_yaml);
    EXPECT_EQ(handed_off(), (Fact{Fact::Candidate{Prefix::Lock, Index::Pre}}));

    // A lock the user edited matches no prefix.
    qov_test::write_file(conf() / "qov.lock.yml", candidate().lock_yaml + "# edited\n");
    expect_refused("lock edited while publishing");
    qov_test::write_file(conf() / "qov.lock.yml", candidate().lock_yaml);

    // Everything written and staged: the complete publication, also once it is verified.
    qov_test::write_file(qov_core::workspace::workspace_exclude_path(root()), candidate().boundary_text);
    ASSERT_TRUE(merge::integrity::publish(*services_.fs, root(), candidate()).has_value());
    const auto files = candidate_build::candidate_files(candidate_).value();
    std::vector<std::string> paths;
    for (const auto& file : files) paths.push_back(file.path);
    ASSERT_TRUE(services_.git->stage_paths(root(), paths).has_value());
    const Fact complete{Fact::Candidate{Prefix::Boundary, Index::Staged}};
    EXPECT_EQ(handed_off(), complete);
    at_step(Step::Complete);
    EXPECT_EQ(handed_off(), complete);

    // A root HEAD moved by the user after the evidence makes it not live.
    qov_test::commit_file(root(), "notes.txt", "notes\n", "user work");
    expect_refused("HEAD moved");
}

TEST_F(Handoff, APredecessorThatIsNotTheStoredRecordIsRefusedBeforeAnyRead) {
    at_step(Step::PreparingCandidate);
    const auto at = stored();
    struct Case {
        std::string name;
        std::function<void(Record&)> edit;
    };
    const std::vector<Case> cases{
        {"state", [](Record& r) { r.state = OState::Halted; }},
        {"source ref", [](Record& r) { r.source_ref += "x"; }},
        {"created at", [](Record& r) { r.created_at = "1"; }},
        {"mode", [](Record& r) { r.mode = lifecycle::MergeExecutionMode::NoFf; }},
        {"baseline", [](Record& r) { r.baseline.root_branch = "other"; }},
        {"selected targets", [](Record& r) { r.selected_targets.push_back("mem_other"); }},
        {"participant", [](Record& r) { r.participants.at("mem_ff").commit_message += "x"; }},
        {"publication", [](Record& r) { r.publication->step = Step::CommittingEvidence; }},
        {"no publication, still finalizing", [](Record& r) { r.publication.reset(); }},
        {"operation drift",
         [](Record& r) {
             r.operation_drift.push_back({merge::model::common::OperationDriftKind::RecordUnreadable, "x"});
         }},
        {"accepted workspace", [](Record& r) { r.accepted_workspace.reset(); }},
        {"recovery origin",
         [](Record& r) { r.recovery_context = merge::model::v1::journal::RecoveryContextV1{Origin::Finalizing}; }},
        {"unrecognised key", [](Record& r) { r.unknown_fields.emplace("x_later", qov_core::yaml::Value("kept")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Record predecessor = at.record;
        c.edit(predecessor);
        git_->calls.clear();
        const auto answer = handoff::inspect_handoff(services_, at, predecessor, Q::Abort,
                                                     a::ReverseEntryKind::DirectRollback, a::PayloadDigest{});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(answer.error().message, "publication-bearing reverse entry must use an action-free predecessor");
        EXPECT_EQ(git_->total(), 0);
    }
}

}  // namespace
}  // namespace merge_finalization_test
