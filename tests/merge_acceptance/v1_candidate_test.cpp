// Building the publication candidate of a version 1 merge and the evidence commit's inputs.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/marker.hpp"
#include "support/merge_record_fixture.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/acceptance/v1_candidate.hpp"

namespace {

namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace cand = merge::acceptance::v1_candidate;
using merge::acceptance::digest;
using merge::model::v1::acceptance::AcceptedRootBaseV1;
using merge::model::v1::acceptance::MemberAcceptanceV1;
using qov_core::ErrorCode;
using qov_core::artifact::MarkerArtifact;
namespace lifecycle = merge::model::lifecycle;

// Checks how a version 1 merge record becomes the candidate that is published: its lock, marker
// and integrity texts with their digests, and the list of files to write. Data runs from a fixture
// record through acceptance, which freezes the root's base and the lock, into the candidate
// builder together with the root head observed at that moment. Marker expectations are mostly
// checked by parsing the generated YAML back, so they cover the text and not just the fields that
// fed it. Refusal cases each start from a freshly built record, change it or the observed head,
// and compare the error code and usually the exact message, which begins with the prefix below
// when the record itself is at fault.
const std::string rejected = "merge 'mrg_01' candidate rejected: ";

// Copies the whole byte range by iterators, so an embedded zero byte does not cut the text short
// and an empty vector gives an empty string.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Runs the same checks for a merge of members only and for one in which the root takes part, since
// the marker's before commit and its merge section differ between the two.
TEST(BuildV1Candidate, FreezesTheAcceptedBytes) {
    for (bool with_root : {false, true}) {
        SCOPED_TRACE(with_root ? "with_root" : "members_only");
        const fx::MergeFixture f = fx::accepted_record(with_root);
        const auto& accepted = *f.record.accepted_workspace;
        auto payload = cand::build_v1_candidate(f.record, fx::candidate_inputs(f.record));
        // Stops the test here on a refusal, because everything below reads through the payload.
        ASSERT_TRUE(payload.has_value()) << payload.error().message;
        const auto& c = payload->candidate;
        EXPECT_EQ(payload->marker_path, "qov.conf/markers/" + fx::marker_id + ".yaml");
        EXPECT_EQ(payload->lock_sha256, digest(accepted.lock.exact_yaml));
        EXPECT_EQ(c.marker_id, fx::marker_id);
        EXPECT_EQ(c.root_branch, "main");
        EXPECT_EQ(c.actor_id, "unknown");
        // The candidate carries the lock text from before the merge beside the accepted one, and
        // both must match the record byte for byte.
        EXPECT_EQ(c.baseline_lock_yaml, accepted.metadata_base.lock_exact_yaml);
        EXPECT_EQ(c.lock_yaml, accepted.lock.exact_yaml);
        // The boundary is held as digests on both sides, here of the two literal texts the fixture
        // supplies.
        EXPECT_EQ(c.baseline_boundary_sha256, digest("boundary before\n"));
        EXPECT_EQ(c.boundary_sha256, digest("boundary after\n"));
        EXPECT_EQ(c.marker_sha256, digest(c.marker_yaml));
        ASSERT_TRUE(c.conf_integrity.has_value());
        EXPECT_EQ(text_of(*c.conf_integrity->baseline), "previous marker\n");
        const std::string& manifest = accepted.metadata_base.manifest_exact_yaml;
        const std::string& lock = accepted.lock.exact_yaml;
        // The expected integrity text is computed afresh from the manifest of the metadata base
        // and the newly accepted lock. Pairing the manifest with the baseline lock instead would
        // give a text that does not describe what is being published.
        EXPECT_EQ(c.conf_integrity->yaml,
                  *qov_core::artifact::conf_integrity_for_bytes(
                      {reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()},
                      {reinterpret_cast<const std::uint8_t*>(lock.data()), lock.size()}));
        EXPECT_TRUE(c.unknown_fields.empty());

        // Parsing the marker back shows that the published text is readable and holds these values
        // after serialisation.
        auto marker = MarkerArtifact::from_yaml(c.marker_yaml);
        ASSERT_TRUE(marker.has_value()) << marker.error().message;
        EXPECT_EQ(marker->qov_commit_id, fx::marker_id);
        EXPECT_EQ(marker->workspace_id, fx::workspace_id);
        EXPECT_FALSE(marker->origin_url_hash.has_value());
        EXPECT_EQ(marker->created_at, f.record.created_at);
        EXPECT_EQ(marker->root.path, ".");
        // The publication goes on top of whatever the merge left at the root. With the root
        // merged, that is its merge result; with members only, it is the commit the root already
        // had.
        EXPECT_EQ(marker->root.before_commit, with_root ? fx::root_result : fx::root_before);
        EXPECT_EQ(marker->root.branch, "main");
        EXPECT_EQ(marker->selected_targets, f.record.selected_targets);
        // The root is listed even when only members were merged, because the publication itself
        // adds a commit there.
        EXPECT_EQ(marker->committed_targets, (std::vector<std::string>{"mem_app", "@root"}));
        EXPECT_EQ(marker->members.size(), 2u);
        ASSERT_TRUE(marker->merge.has_value());
        EXPECT_EQ(marker->merge->root_merge_commit.has_value(), with_root);
    }
}

// Targets whose commit moved keep their order from the selection. The root is in the list in every
// case, and is appended at the end when the merge itself did not move it. So a selection of @root,
// mem_app with both moved stays in that order, while an unmoved root with a moved member gives
// mem_app, @root.
TEST(BuildV1Candidate, CommittedTargetsAlwaysEndWithTheRoot) {
    struct Case {
        std::string name;
        bool with_root;
        std::function<void(fx::MergeFixture&)> change;  // applied before acceptance
        std::vector<std::string> committed;
    };
    const std::vector<Case> cases = {
        {"member_moved", false, [](auto&) {}, {"mem_app", "@root"}},
        {"nothing_moved", false,
         [](auto& f) {
             // A result equal to the commit before the merge means the member did not move, so it
             // drops out and @root is left alone.
             f.record.participants.at("mem_app").resulting_commit = fx::app_before;
         },
         {"@root"}},
        {"root_first_both_moved", true, [](auto& f) { f.record.selected_targets = {"@root", "mem_app"}; },
         {"@root", "mem_app"}},
        {"root_unmoved_member_moved", true,
         [](auto& f) {
             // The root's result is held both in the participant and in the committed root handed
             // to acceptance, so both are set back to keep the two in agreement.
             f.record.participants.at("@root").resulting_commit = fx::root_before;
             f.committed_root->commit = fx::root_before;
         },
         {"mem_app", "@root"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a record that is not yet accepted, because acceptance freezes the results
        // and a later change would not be reflected in it.
        fx::MergeFixture f = fx::merge_record(c.with_root);
        c.change(f);
        auto accepted = merge::acceptance::v1::build_v1_acceptance(f.record, f.committed_root);
        ASSERT_TRUE(accepted.has_value()) << accepted.error().error.message;
        f.record.accepted_workspace = std::move(*accepted);
        auto payload = cand::build_v1_candidate(f.record, fx::candidate_inputs(f.record));
        ASSERT_TRUE(payload.has_value()) << payload.error().message;
        EXPECT_EQ(MarkerArtifact::from_yaml(payload->candidate.marker_yaml)->committed_targets, c.committed);
    }
}

// Covers a root whose branch has no commit yet: it can still be published on, and the marker then
// has no before commit.
TEST(BuildV1Candidate, UnbornRootPublishesWithoutBeforeCommit) {
    fx::MergeFixture f = fx::merge_record(false);
    f.record.baseline.root_head.reset();
    f.record.accepted_workspace = *merge::acceptance::v1::build_v1_acceptance(f.record, std::nullopt);
    // Confirms that clearing the baseline head really led acceptance to the unborn base on main,
    // so the checks below exercise that case.
    ASSERT_EQ(f.record.accepted_workspace->root.base,
              AcceptedRootBaseV1{AcceptedRootBaseV1::UnbornAttached{"main"}});
    cand::CandidateInputs inputs = fx::candidate_inputs(f.record);
    // The observed head has to be unborn as well, or it would not match the frozen base and the
    // build would be refused as drift.
    inputs.root_head.oid.reset();
    auto payload = cand::build_v1_candidate(f.record, inputs);
    ASSERT_TRUE(payload.has_value()) << payload.error().message;
    EXPECT_FALSE(MarkerArtifact::from_yaml(payload->candidate.marker_yaml)->root.before_commit.has_value());
    auto base = cand::publication_base(f.record);
    // Success with an empty commit is distinct from an error: the base is known, and there is
    // simply no parent commit.
    ASSERT_TRUE(base.has_value());
    EXPECT_FALSE(base->commit.has_value());
    // An unborn root that gained a commit since has moved.
    inputs.root_head.oid = fx::root_before;
    EXPECT_EQ(cand::build_v1_candidate(f.record, inputs).error().code, ErrorCode::MergeDrift);
}

TEST(BuildV1Candidate, Refusals) {
    const std::string drift = "workspace root '@root' at '.': workspace root changed after acceptance was frozen";
    struct Case {
        std::string name;
        std::function<void(fx::MergeFixture&, cand::CandidateInputs&)> change;
        ErrorCode code;
        // Left empty when only the code is compared, as for the manifest that cannot be parsed.
        std::string message;
    };
    // The first four cases break different parts of the ready state (step, existing candidate,
    // operation state, publication) and share one message. The head cases leave the record alone
    // and change only what was observed, which is why they report drift and not a damaged record.
    const std::vector<Case> cases = {
        {"still_validating",
         [](auto& f, auto&) { f.record.publication->step = lifecycle::PublicationStep::ValidatingResults; },
         ErrorCode::CandidateIntegrityMismatch, rejected + "record is not candidate-ready"},
        {"candidate_already_there", [](auto& f, auto&) { f.record.publication->candidate.emplace(); },
         ErrorCode::CandidateIntegrityMismatch, rejected + "record is not candidate-ready"},
        {"not_finalizing", [](auto& f, auto&) { f.record.state = lifecycle::OperationState::Executing; },
         ErrorCode::CandidateIntegrityMismatch, rejected + "record is not candidate-ready"},
        {"no_publication", [](auto& f, auto&) { f.record.publication.reset(); }, ErrorCode::CandidateIntegrityMismatch,
         rejected + "record is not candidate-ready"},
        {"accepted_missing", [](auto& f, auto&) { f.record.accepted_workspace.reset(); },
         ErrorCode::CandidateIntegrityMismatch, rejected + "accepted workspace is missing"},
        {"accepted_lock_other_workspace",
         [](auto& f, auto&) {
             // Swaps the first workspace id for another of the same seven characters, so the lock
             // stays well formed and only the identity check can object.
             auto& lock = f.record.accepted_workspace->lock.exact_yaml;
             lock.replace(lock.find("ws_demo"), 7, "ws_else");
         },
         ErrorCode::CandidateIntegrityMismatch, rejected + "accepted metadata identifies a different workspace"},
        {"accepted_manifest_unreadable",
         [](auto& f, auto&) { f.record.accepted_workspace->metadata_base.manifest_exact_yaml = "schema: ["; },
         ErrorCode::ManifestInvalid, ""},
        {"no_publication_branch", [](auto& f, auto&) { f.record.accepted_workspace->root.publication_branch.reset(); },
         ErrorCode::CandidateIntegrityMismatch, rejected + "accepted publication branch is missing"},
        {"detached_base",
         [](auto& f, auto&) {
             // Keeps the publication branch but detaches the base. The next case does the reverse,
             // keeping the base and naming another branch, and both end in the same refusal.
             f.record.accepted_workspace->root.base.value = AcceptedRootBaseV1::BornDetached{fx::root_before};
         },
         ErrorCode::CandidateIntegrityMismatch, rejected + "accepted root cannot publish on the frozen branch"},
        {"base_on_other_branch",
         [](auto& f, auto&) { f.record.accepted_workspace->root.publication_branch = "release"; },
         ErrorCode::CandidateIntegrityMismatch, rejected + "accepted root cannot publish on the frozen branch"},
        {"head_moved", [](auto&, auto& in) { in.root_head.oid = std::string(40, 'f'); }, ErrorCode::MergeDrift, drift},
        {"head_detached", [](auto&, auto& in) { in.root_head.detached = true; }, ErrorCode::MergeDrift, drift},
        {"head_rebranched", [](auto&, auto& in) { in.root_head.branch = "other"; }, ErrorCode::MergeDrift, drift},
        {"head_unborn", [](auto&, auto& in) { in.root_head.oid.reset(); }, ErrorCode::MergeDrift, drift},
        {"section_refusal_passes",
         [](auto& f, auto&) { f.record.participants.at("mem_app").conflict_paths = {"a"}; }, ErrorCode::MergeDrift,
         "member 'mem_app' at 'apps/web': participant has unresolved merge state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx::MergeFixture f = fx::accepted_record(false);
        // Taken before the change, so the inputs match the record as accepted and a case can
        // disturb either side on its own.
        cand::CandidateInputs inputs = fx::candidate_inputs(f.record);
        c.change(f, inputs);
        auto payload = cand::build_v1_candidate(f.record, inputs);
        ASSERT_FALSE(payload.has_value());
        EXPECT_EQ(payload.error().code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(payload.error().message, c.message);
        }
        // In these cases drift names a participant, either @root or mem_app, while the other
        // errors concern the merge as a whole and carry no member id.
        EXPECT_EQ(payload.error().member_id.has_value(), c.code == ErrorCode::MergeDrift);
    }
}

// Fixes the order as well as the content: lock, marker, then the integrity file.
TEST(CandidateFiles, ListsLockMarkerAndConfIntegrityInOrder) {
    fx::MergeFixture f = fx::candidate_record(true);
    const auto& publication = *f.record.publication;
    auto files = cand::candidate_files(f.record);
    ASSERT_TRUE(files.has_value()) << files.error().message;
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[0].path, "qov.conf/qov.lock.yml");
    EXPECT_EQ(text_of((*files)[0].contents), publication.candidate->lock_yaml);
    EXPECT_EQ((*files)[1].path, *publication.candidate_marker_path);
    EXPECT_EQ(text_of((*files)[1].contents), publication.candidate->marker_yaml);
    EXPECT_EQ((*files)[2].path, "qov.conf/markers/conf-integrity.yml");
    EXPECT_EQ(text_of((*files)[2].contents), publication.candidate->conf_integrity->yaml);

    // The integrity part is optional. Without it the list shrinks to two files and the call still
    // succeeds.
    f.record.publication->candidate->conf_integrity.reset();
    ASSERT_EQ(cand::candidate_files(f.record)->size(), 2u);

    struct Case {
        std::string name;
        std::function<void(fx::MergeFixture&)> change;
        std::string detail;
    };
    // Each case removes one level of what the list is built from, going inward from the
    // publication, and each gets its own detail so that the missing piece can be told from the
    // message.
    const std::vector<Case> cases = {
        {"no_publication", [](auto& g) { g.record.publication.reset(); }, "publication progress is missing"},
        {"no_candidate", [](auto& g) { g.record.publication->candidate.reset(); }, "publication candidate is missing"},
        {"no_marker_path", [](auto& g) { g.record.publication->candidate_marker_path.reset(); },
         "candidate marker path is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fx::MergeFixture g = fx::candidate_record(false);
        c.change(g);
        auto refused = cand::candidate_files(g.record);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::CandidateIntegrityMismatch);
        EXPECT_EQ(refused.error().message, rejected + c.detail);
    }
}

TEST(CandidateEvidence, CompositionMessageAndDigest) {
    const fx::MergeFixture f = fx::merge_record(false);
    // The message is a subject with the source ref, a blank line, then one trailer line for each
    // id, with no newline at the end.
    EXPECT_EQ(cand::composition_message(f.record), "qov merge: feature\n\nQOV-Merge-ID: mrg_01\nQOV-Operation-ID: op_req1");
    // The other checks call digest for their expected values, so this literal is what pins its
    // form here: 64 lowercase hex digits with no algorithm prefix.
    EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
