/*
 * Checks how finished merge records are read back from their archived YAML, in both the version 1
 * and the legacy version 0 layout. Fixture records are built, altered in one respect, and either
 * serialized and passed to decode_archived or handed directly to the projection, cleanup and audit
 * functions beneath it. A successful decode yields a projection, row counts and a cleanup plan,
 * and the last test turns these into client responses. Many tests start from a record that is
 * accepted, so that a refusal can be traced to the single change made to it. The legacy builders
 * at the top must keep lock text and digests in step, because the later tests rely on them being
 * consistent.
 */
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/messages/response_meta.hpp"
#include "support/merge_record_fixture.hpp"
#include "tree.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/response/record_projection.hpp"
#include "workspace_ops/merge/record_wire/archive/archive.hpp"
#include "workspace_ops/merge/record_wire/archive/cleanup.hpp"
#include "workspace_ops/merge/record_wire/archive/v0.hpp"
#include "workspace_ops/merge/record_wire/archive/v0_audit.hpp"
#include "workspace_ops/merge/response/responses.hpp"
#include "yaml/bind.hpp"

namespace {

namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace archive = merge::record_wire::archive;
namespace projection = merge::model::archive_projection;
namespace msg = qov_core::protocol::messages;
namespace lifecycle = merge::model::lifecycle;
using merge::acceptance::digest;
using merge::model::common::PreservationEvidence;
using merge_model_test::record_text;
using qov_core::ErrorCode;
using V0 = merge::record_wire::v0::MergeOperationRecordV0;
using Acceptance = projection::ArchivedAcceptanceProjection;


// Throws when the pattern is absent, so a reworded fixture breaks the test loudly instead of
// letting it run on unaltered text. Only the first occurrence is replaced; a pattern that appears
// in several lock rows therefore changes just the earliest one.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("text lacks " + from);
    return text.replace(at, from.size(), to);
}

// The fixture lock with mem_app's row a clean checkout of its start.
std::string clean_lock_text() {
    return replaced(fx::lock_text(), "    dirty: true\n    materialized: false\n",
                    "    detached: false\n    dirty: false\n    materialized: true\n");
}

// A legacy record that completed with mem_app up to date and a publication that had nothing to
// publish.
V0 legacy_completed() {
    // The version 1 fixture supplies only identity, baseline, targets and participants. Everything
    // that makes the record terminal is set by hand below, since the source is still executing.
    const fx::Record v1 = fx::valid_record("executing");
    V0 r;
    r.schema = "qov.merge-operation/v0";
    r.record_schema_version = 0;
    r.writer_version = v1.writer_version;
    r.workspace_id = v1.workspace_id;
    r.merge_id = v1.merge_id;
    r.operation_id = v1.operation_id;
    r.state = lifecycle::OperationState::Completed;
    r.source_ref = v1.source_ref;
    r.created_at = v1.created_at;
    r.baseline = v1.baseline;
    // Text and digests have to change together: the new lock text is stored first, then hashed,
    // and the same digest serves as the committed one. Any test that edits lock_yaml later has to
    // repeat these steps.
    r.baseline.lock_yaml = clean_lock_text();
    r.baseline.lock_sha256 = digest(*r.baseline.lock_yaml);
    r.baseline.lock_commit_sha256 = r.baseline.lock_sha256;
    r.selected_targets = v1.selected_targets;
    r.participants = v1.participants;
    auto& app = r.participants.at("mem_app");
    // An up-to-date participant has no action left to run and ends where it began, so the pending
    // action is cleared and the resulting commit equals the commit before the merge.
    app.pending_action.reset();
    app.state = lifecycle::ParticipantState::UpToDate;
    app.resulting_commit = app.before_commit;
    // Only the step is filled in. With no candidate present, the accepted lock can come only from
    // the baseline, which the projection reports as origin 1.
    r.publication.emplace();
    r.publication->step = lifecycle::PublicationStep::Complete;
    return r;
}

// The version-independent part of a version 1 record under the version 0 header.
V0 legacy_of(const fx::Record& v1) {
    // Positional initialization: the values must follow the declaration order of the version 0
    // struct, so a reordered or inserted field there has to be mirrored here. The closing empty
    // braces leave the last field at its default.
    return {"qov.merge-operation/v0", 0,           v1.writer_version, v1.workspace_id,     v1.merge_id,
            v1.operation_id,          v1.state,    v1.source_ref,     v1.mode,             v1.created_at,
            v1.baseline,              v1.selected_targets, v1.participants, v1.publication, v1.operation_drift,
            {}};
}

// A legacy record that completed through a published candidate: the completed fixture over a
// clean lock, without the configuration-integrity file, which legacy candidates never held.
V0 legacy_published() {
    fx::MergeFixture f = fx::merge_record(false);
    // The clean lock goes in before the accepted, candidate and completed steps run, so each of
    // them receives a record whose baseline already holds the clean text and its matching digests.
    f.record.baseline.lock_yaml = clean_lock_text();
    f.record.baseline.lock_sha256 = digest(*f.record.baseline.lock_yaml);
    f.record.baseline.lock_commit_sha256 = f.record.baseline.lock_sha256;
    V0 r = legacy_of(fx::completed_from(fx::candidate_from(fx::accepted_from(std::move(f)))));
    auto& hashes = r.publication->candidate_hashes;
    // Two rows remain after this removal. The later tests depend on that count, both when they
    // compare the size and when they overwrite row 1 with row 0.
    std::erase_if(hashes, [](const auto& row) { return row.path == "qov.conf/markers/conf-integrity.yml"; });
    return r;
}

std::optional<msg::MergeRecordCompatibilityContext> context_of(const qov_core::ModelError& error) {
    // The context is copied out into an optional, so a missing context and a present one can both
    // be compared by value with a case's expectation.
    if (!error.record_context) return std::nullopt;
    return *error.record_context;
}

// The merge id is part of the text, so this constant fits only records requested as mrg_01. The
// case that asks for MRG_01 spells out its own message.
const std::string contradictory = "archived merge record 'mrg_01' is unreadable: archive envelope or terminal state is "
                                  "contradictory";

// Separates two kinds of refusal: a record whose schema and version agree but belong to a format
// this reader does not support, and a record that is unreadable because its header, id or content
// does not hold together.
TEST(DecodeArchived, RefusalsNameTheirReasonAndContext) {
    using Wave = msg::MergeRecordRequiredWave;
    const std::string completed = record_text(fx::valid_record("completed"));
    // Edits schema and version independently, which allows a mismatched pair. For example,
    // with_header("qov.merge-operation/v1", 2) keeps the schema line as it was and changes only
    // the version to 2.
    const auto with_header = [&](const std::string& schema, int version) {
        return replaced(replaced(completed, "schema: qov.merge-operation/v1", "schema: " + schema),
                        "record_schema_version: 1", "record_schema_version: " + std::to_string(version));
    };
    // Builds the context expected for mrg_01. The wave is set only where the message names a
    // required one, and the last field stays empty in every case.
    const auto context = [](const std::string& schema, std::int64_t version, std::optional<Wave> wave) {
        return msg::MergeRecordCompatibilityContext{"mrg_01", schema, version, wave, std::nullopt};
    };
    struct Case {
        std::string name, text, expected_id;
        ErrorCode code;
        std::string message;
        std::optional<msg::MergeRecordCompatibilityContext> context;
    };
    // Versions 2 to 4 are recognized and name the wave they need; version 9 is unsupported too,
    // but without a wave. Schema v1 paired with version 2 counts as unreadable, not unsupported,
    // yet its context still reports both header values. Text with no usable header has no context
    // at all. The id comparison is case-sensitive, and there the context carries the requested id
    // MRG_01, not the one stored in the record.
    const std::vector<Case> cases{
        {"v2", with_header("qov.merge-operation/v2", 2), "mrg_01", ErrorCode::UnsupportedRecordVersion,
         "merge record 'mrg_01' uses schema 'qov.merge-operation/v2' version 2, which requires A2 (v2 branch "
         "lifecycle); use a compatible newer QOV",
         context("qov.merge-operation/v2", 2, Wave::A2)},
        {"v3", with_header("qov.merge-operation/v3", 3), "mrg_01", ErrorCode::UnsupportedRecordVersion,
         "merge record 'mrg_01' uses schema 'qov.merge-operation/v3' version 3, which requires A3 (v3 snapshot "
         "source); use a compatible newer QOV",
         context("qov.merge-operation/v3", 3, Wave::A3)},
        {"v4", with_header("qov.merge-operation/v4", 4), "mrg_01", ErrorCode::UnsupportedRecordVersion,
         "merge record 'mrg_01' uses schema 'qov.merge-operation/v4' version 4, which requires A4 (v4 partial "
         "composition); use a compatible newer QOV",
         context("qov.merge-operation/v4", 4, Wave::A4)},
        {"unrecognized", with_header("qov.merge-operation/v9", 9), "mrg_01", ErrorCode::UnsupportedRecordVersion,
         "merge record 'mrg_01' uses unrecognized schema 'qov.merge-operation/v9' version 9; use a compatible newer QOV",
         context("qov.merge-operation/v9", 9, std::nullopt)},
        {"v1_with_version_2", with_header("qov.merge-operation/v1", 2), "mrg_01", ErrorCode::ArchivedRecordUnreadable,
         contradictory, context("qov.merge-operation/v1", 2, std::nullopt)},
        {"yaml_garbage", "schema: [unclosed\n", "mrg_01", ErrorCode::ArchivedRecordUnreadable, contradictory,
         std::nullopt},
        {"no_header", "merge_id: mrg_01\n", "mrg_01", ErrorCode::ArchivedRecordUnreadable, contradictory, std::nullopt},
        {"merge_id_case", completed, "MRG_01", ErrorCode::ArchivedRecordUnreadable,
         "archived merge record 'MRG_01' is unreadable: archive envelope or terminal state is contradictory",
         msg::MergeRecordCompatibilityContext{"MRG_01", "qov.merge-operation/v1", 1, std::nullopt, std::nullopt}},
        {"invalid_record", replaced(completed, "workspace_id: ws_demo\n", "workspace_id: ws_\n"), "mrg_01",
         ErrorCode::ArchivedRecordUnreadable, contradictory, context("qov.merge-operation/v1", 1, std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = archive::decode_archived(c.text, c.expected_id);
        // The assertion guards the error() calls below, which need a failed result. It also leaves
        // the whole test on failure, so the remaining cases would not run.
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().code, c.code);
        EXPECT_EQ(decoded.error().message, c.message);
        EXPECT_EQ(context_of(decoded.error()), c.context);
    }
}

// Outcome 0 stands for a completed merge and 1 for an aborted one. A completed record must expose
// the workspace it installed, while an aborted one must say that nothing was accepted.
TEST(DecodeArchived, TerminalVersion1RecordsProjectTheirAcceptance) {
    auto completed = archive::decode_archived(record_text(fx::valid_record("completed")), "mrg_01");
    ASSERT_TRUE(completed.has_value()) << completed.error().message;
    EXPECT_EQ(completed->projection.record_schema_version, 1);
    EXPECT_EQ(completed->projection.outcome, 0);
    // get_if yields null when the variant holds another alternative, so the pointer is asserted
    // before use. It points into completed, which has to stay alive for as long as it is read.
    const auto* installed = std::get_if<Acceptance::InstalledV1>(&completed->projection.acceptance.value);
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->accepted, *fx::valid_record("completed").accepted_workspace);
    EXPECT_EQ(completed->rows.counts.merged, 1);
    EXPECT_TRUE(completed->cleanup.owners.empty());

    auto aborted = archive::decode_archived(record_text(fx::valid_record("aborted")), "mrg_01");
    ASSERT_TRUE(aborted.has_value()) << aborted.error().message;
    EXPECT_EQ(aborted->projection.outcome, 1);
    EXPECT_TRUE(std::holds_alternative<Acceptance::NotAccepted>(aborted->projection.acceptance.value));

    // An open record is not an archive.
    auto open = archive::decode_archived(record_text(fx::valid_record("accepted")), "mrg_01");
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().message, contradictory);

    // The published marker must repeat the record.
    fx::Record moved = fx::valid_record("completed");
    // This first projection is the control: the untouched record is accepted, so the refusal after
    // the next edit can only come from the changed source commit, which no longer agrees with what
    // was published.
    auto direct = archive::v1::project(moved);
    ASSERT_TRUE(direct.has_value());
    moved.participants.at("mem_app").source_commit = std::string(40, '9');
    EXPECT_FALSE(archive::v1::project(moved).has_value());
}

TEST(DecodeArchived, ALegacyRecordReadsThroughItsOwnProjection) {
    // Legacy text enters through the same decode_archived call as version 1 text, and the result
    // shows that the version 0 path was taken: schema version 0 and a legacy acceptance
    // alternative.
    auto decoded = archive::decode_archived(record_text(legacy_completed()), "mrg_01");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->projection.record_schema_version, 0);
    EXPECT_TRUE(std::holds_alternative<Acceptance::LegacyAcceptedWorkspace>(decoded->projection.acceptance.value));
    EXPECT_EQ(decoded->rows.counts.up_to_date, 1);
}

// Cleanup may name a ref for collection only if its full path follows from the merge id and its
// owner. One bad row refuses the whole plan; the other refs are not returned as a partial result.
TEST(ArchivedCleanup, OnlyCanonicalMergeOwnedRefsAreCollected) {
    const std::string app_ref = "refs/qov/merge/mrg_01/mem_app/head";
    // The root participant is keyed as "@root" but its ref uses plain "root". A ref containing
    // "@root" is therefore refused, as the root_named_by_id case shows.
    const std::string root_ref = "refs/qov/merge/mrg_01/root/head";
    // Fills in only the ref and its commit; the other four evidence fields stay empty. Rows with a
    // stash or a reset commit are written out in full where they are needed.
    const auto row = [](std::optional<std::string> ref, std::optional<std::string> commit) {
        return PreservationEvidence{std::move(ref), std::move(commit), std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt};
    };
    struct Case {
        std::string name;
        std::function<void(fx::Record&)> change;
        std::optional<std::size_t> reason;  // none: collected
    };
    // The expected index tells the refusals apart. Index 0 covers rows whose own evidence is
    // wrong: a stash id for mrg_02, a ref without a commit, or a commit in upper-case hex. Index 1
    // covers refs outside the expected path, and index 2 a second row for the same owner, even
    // when both rows are identical.
    const std::vector<Case> cases{
        {"last_component_not_head", [&](fx::Record& r) {
             r.participants.at("mem_app").preservation = {row("refs/qov/merge/mrg_01/mem_app/tail", fx::app_result)};
         }, 1},
        {"root_named_by_id", [&](fx::Record& r) {
             r.participants.at("@root").preservation = {row("refs/qov/merge/mrg_01/@root/head", fx::root_result)};
         }, 1},
        {"foreign_namespace", [&](fx::Record& r) {
             r.participants.at("mem_app").preservation = {row("refs/heads/backup", fx::app_result)};
         }, 1},
        {"two_rows_for_one_owner", [&](fx::Record& r) {
             r.participants.at("mem_app").preservation = {row(app_ref, fx::app_result), row(app_ref, fx::app_result)};
         }, 2},
        {"wrong_stash_id", [&](fx::Record& r) {
             r.participants.at("mem_app").preservation = {
                 {app_ref, fx::app_result, "stash_mrg_02", fx::app_source, std::nullopt, std::nullopt}};
         }, 0},
        {"ref_without_commit", [&](fx::Record& r) { r.participants.at("mem_app").preservation = {row(app_ref, std::nullopt)}; },
         0},
        {"upper_case_commit", [&](fx::Record& r) {
             r.participants.at("mem_app").preservation = {row(app_ref, std::string(40, 'A'))};
         }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh record, so changes do not pile up. This fixture includes the
        // "@root" participant, which the root case looks up with at(), a call that throws on a
        // missing key.
        fx::Record r = fx::valid_record("accepted_with_root");
        c.change(r);
        const auto built = archive::cleanup::from_v1(r);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(), *c.reason);
    }

    fx::Record r = fx::valid_record("accepted");
    // Backup refs are gathered from two places: the participant's own preservation rows and the
    // publication's root rows. The stash id here ends in this record's merge id, so it is accepted
    // and sets stash_recorded.
    r.participants.at("mem_app").preservation = {
        {app_ref, fx::app_result, "stash_mrg_01", fx::app_source, std::nullopt, std::nullopt}};
    r.publication->root_preservation = {row(root_ref, fx::root_result)};
    const auto built = archive::cleanup::from_v1(r);
    ASSERT_TRUE(built.has_value());
    EXPECT_TRUE(built->stash_recorded);
    // Each owner holds member id, checkout path, ref and commit, with "." as the root's path.
    // Because owners form a set, the comparison does not depend on the order in which they were
    // found.
    const std::set<archive::cleanup::ArchivedBackupRefOwner> expected{
        {"@root", ".", root_ref, fx::root_result}, {"mem_app", "apps/web", app_ref, fx::app_result}};
    EXPECT_EQ(built->owners, expected);

    // A row that only marks a reset: nothing to collect in version 1, contradictory in version 0.
    fx::Record reset = fx::valid_record("accepted");
    reset.participants.at("mem_app").preservation = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, fx::app_result}};
    const auto v1 = archive::cleanup::from_v1(reset);
    ASSERT_TRUE(v1.has_value());
    EXPECT_TRUE(v1->owners.empty());
    EXPECT_FALSE(v1->stash_recorded);
    V0 legacy = legacy_completed();
    // Both versions get exactly the same row, so the differing results come from the rules of each
    // version and not from the evidence.
    legacy.participants.at("mem_app").preservation = reset.participants.at("mem_app").preservation;
    const auto v0 = archive::cleanup::from_v0(legacy);
    ASSERT_FALSE(v0.has_value());
    EXPECT_EQ(v0.error(), 0u);
    // A cleanup refusal also makes the full decode fail. The specific index is not passed on: the
    // caller sees the general message about a contradictory record.
    auto unreadable = archive::decode_archived(record_text(legacy), "mrg_01");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().message, contradictory);
}

// A completed legacy record leads to one of three results: a proven workspace, evidence with a
// list of gaps, or a refusal. Missing proof gives gaps, while a missing publication gives a
// refusal.
TEST(LegacyProjection, WhatALegacyRecordProves) {
    {
        auto projected = archive::v0::project(legacy_completed());
        ASSERT_TRUE(projected.has_value());
        EXPECT_EQ(projected->outcome, 0);
        const auto* workspace = std::get_if<Acceptance::LegacyAcceptedWorkspace>(&projected->acceptance.value);
        ASSERT_NE(workspace, nullptr);
        // Origin 1 goes with a lock taken from the baseline, because this record published no
        // candidate. The published record further down yields origin 0 and the candidate's lock.
        EXPECT_EQ(workspace->origin, 1);
        EXPECT_EQ(workspace->lock_exact_yaml, clean_lock_text());
        // The accepted workspace lists more than the merged members: first the selected one, then
        // one that was present but not selected, then one that is absent.
        ASSERT_EQ(workspace->members.size(), 3u);
        EXPECT_EQ(workspace->members[0].member_id, "mem_app");
        EXPECT_EQ(workspace->members[0].kind, projection::AcceptedMemberV1Projection::Kind::Selected);
        EXPECT_EQ(workspace->members[1].kind, projection::AcceptedMemberV1Projection::Kind::UnselectedPresent);
        EXPECT_EQ(workspace->members[2].kind, projection::AcceptedMemberV1Projection::Kind::Absent);
        EXPECT_EQ(workspace->root.base_kind, 0);
        EXPECT_EQ(workspace->root.commit, fx::root_before);
    }
    {
        V0 r = legacy_completed();
        // Only the text is removed; the baseline digest remains in the record. The evidence still
        // reports no lock digest, so a digest without its text is not presented as an accepted
        // lock. The member list shrinks from three to the single participant.
        r.baseline.lock_yaml.reset();
        auto projected = archive::v0::project(r);
        ASSERT_TRUE(projected.has_value());
        const auto* evidence = std::get_if<Acceptance::LegacyEvidence>(&projected->acceptance.value);
        ASSERT_NE(evidence, nullptr);
        EXPECT_EQ(evidence->gaps, (std::set<projection::LegacyAcceptanceGap>{
                                      projection::LegacyAcceptanceGap::AcceptedLockUnrecorded,
                                      projection::LegacyAcceptanceGap::MemberAuditIncomplete}));
        EXPECT_FALSE(evidence->lock_sha256.has_value());
        ASSERT_EQ(evidence->members.size(), 1u);
        EXPECT_TRUE(evidence->members[0].participant);
        EXPECT_TRUE(evidence->root.has_value());

        // Works on the same record, whose lock text is already gone. That is why the check asks
        // whether the root gap is contained instead of comparing the whole set.
        r.baseline.root_head.reset();
        r.baseline.root_branch.reset();
        auto rootless = archive::v0::project(r);
        ASSERT_TRUE(rootless.has_value());
        EXPECT_TRUE(std::get<Acceptance::LegacyEvidence>(rootless->acceptance.value)
                        .gaps.contains(projection::LegacyAcceptanceGap::AcceptedRootUnproven));
    }
    {
        V0 r = legacy_completed();
        // An abort needs all three edits to be coherent: the operation state, the participant
        // state and the absence of a publication.
        r.state = lifecycle::OperationState::Aborted;
        r.participants.at("mem_app").state = lifecycle::ParticipantState::Aborted;
        r.publication.reset();
        auto projected = archive::v0::project(r);
        ASSERT_TRUE(projected.has_value());
        EXPECT_EQ(projected->outcome, 1);
        EXPECT_TRUE(std::holds_alternative<Acceptance::NotAccepted>(projected->acceptance.value));
    }
    {
        V0 r = legacy_completed();
        // The state still says completed, but nothing records how the merge was published. This is
        // refused outright instead of being returned as evidence with gaps.
        r.publication.reset();
        EXPECT_FALSE(archive::v0::project(r).has_value());
    }
}

TEST(LegacyProjection, APublishedCandidateProvesTheWorkspaceOrNamesItsGaps) {
    using Gap = projection::LegacyAcceptanceGap;
    {
        const V0 r = legacy_published();
        auto projected = archive::v0::project(r);
        ASSERT_TRUE(projected.has_value());
        const auto* workspace = std::get_if<Acceptance::LegacyAcceptedWorkspace>(&projected->acceptance.value);
        ASSERT_NE(workspace, nullptr);
        EXPECT_EQ(workspace->origin, 0);
        // Here the accepted lock is the candidate's, while the digest of the baseline lock is kept
        // in a separate field. The two must not be swapped, since one describes the result and the
        // other the starting point.
        EXPECT_EQ(workspace->lock_exact_yaml, r.publication->candidate->lock_yaml);
        EXPECT_EQ(workspace->lock_sha256, *r.publication->candidate_lock_sha256);
        EXPECT_EQ(workspace->operation_baseline_lock_sha256, r.baseline.lock_sha256);
        ASSERT_FALSE(workspace->members.empty());
        // The integration records the target branch, the commit it started from and the commit the
        // merge produced.
        EXPECT_EQ(workspace->members[0].integration,
                  (projection::AcceptedIntegrationProjection{"main", fx::app_before, fx::app_result}));
    }
    {
        V0 r = legacy_published();
        // Removing just the digest is enough to lose the proof, although the candidate's lock text
        // is still there. The exact set comparison shows that no other gap appears, and the
        // composition commit and both file hashes survive as evidence.
        r.publication->candidate_lock_sha256.reset();
        auto projected = archive::v0::project(r);
        ASSERT_TRUE(projected.has_value());
        const auto& evidence = std::get<Acceptance::LegacyEvidence>(projected->acceptance.value);
        EXPECT_EQ(evidence.gaps, std::set<Gap>{Gap::AcceptedLockUnrecorded});
        EXPECT_EQ(evidence.composition_commit, r.publication->composition_commit);
        EXPECT_EQ(evidence.candidate_hashes.size(), 2u);
    }
    {
        // Published without composition evidence: the candidate's evidence is incomplete.
        V0 r = legacy_published();
        r.publication->composition_commit.reset();
        r.publication->composition_tree.reset();
        r.publication->candidate_hashes.clear();
        auto projected = archive::v0::project(r);
        ASSERT_TRUE(projected.has_value());
        EXPECT_TRUE(std::get<Acceptance::LegacyEvidence>(projected->acceptance.value).gaps.contains(
            Gap::PublicationEvidenceIncomplete));
    }
    // These records contradict themselves, so no projection is returned, not even one with gaps.
    // Candidate hashes must keep their order and may not repeat, the creation time must match the
    // one the marker was built with, and a completed record may not still be verifying its
    // publication.
    const std::vector<std::pair<std::string, std::function<void(V0&)>>> refusals{
        {"hashes_out_of_order", [](V0& r) { std::reverse(r.publication->candidate_hashes.begin(),
                                                         r.publication->candidate_hashes.end()); }},
        {"hash_repeated", [](V0& r) { r.publication->candidate_hashes[1] = r.publication->candidate_hashes[0]; }},
        {"aborted_without_rolled_back_participant", [](V0& r) {
             r.state = lifecycle::OperationState::Aborted;
             r.participants.at("mem_app").state = lifecycle::ParticipantState::Aborted;
             r.participants.at("mem_app").resulting_commit.reset();
         }},
        {"marker_written_at_another_time", [](V0& r) { r.created_at = "1765900000001"; }},
        {"still_publishing", [](V0& r) { r.publication->step = lifecycle::PublicationStep::VerifyingPublication; }},
    };
    for (const auto& [name, change] : refusals) {
        SCOPED_TRACE(name);
        // Built anew for each refusal, so that one change cannot hide or cause the failure of the
        // next.
        V0 r = legacy_published();
        change(r);
        EXPECT_FALSE(archive::v0::project(r).has_value());
    }
}

TEST(LegacyProjection, TargetBranchesFollowTheBranchNameRules) {
    // Each name breaks one rule: a path component starting with a dot, two dots in a row, a
    // component ending in ".lock", and a full ref path where a short branch name is expected.
    for (const std::string branch : {"feature/.hidden", "a..b", "x.lock/y", "refs/heads/x"}) {
        V0 r = legacy_completed();
        r.participants.at("mem_app").target_branch = branch;
        EXPECT_FALSE(archive::v0::project(r).has_value()) << branch;
    }
    // The frozen message names the branch, so a valid branch needs no other change.
    V0 r = legacy_completed();
    r.participants.at("mem_app").target_branch = "feature/x";
    // The lock row moves to the same branch as the participant, and both digests are recomputed
    // from the edited text, so the record stays consistent in every place that mentions the
    // branch.
    r.baseline.lock_yaml = replaced(*r.baseline.lock_yaml, "    branch: main\n", "    branch: feature/x\n");
    r.baseline.lock_sha256 = digest(*r.baseline.lock_yaml);
    r.baseline.lock_commit_sha256 = r.baseline.lock_sha256;
    EXPECT_TRUE(archive::v0::project(r).has_value());
}

// A row can be complete, consistent or contradictory. A value that is missing only weakens the
// result to consistent, whereas a value that is present and wrong is a contradiction.
TEST(LegacyAudit, LockRowsAgainstTheParticipant) {
    using archive::v0_audit::CheckoutRow;
    // The participant is copied on purpose: at() returns a reference into the temporary record,
    // which is destroyed at the end of this statement, so binding a reference here would leave it
    // dangling.
    const auto app = legacy_completed().participants.at("mem_app");
    // This row agrees with the participant on path, commit and branch and describes a clean,
    // materialized checkout. Every case starts from a copy of it and changes only what its name
    // says.
    qov_core::artifact::ResolvedMemberArtifact clean{"apps/web", "src_app", qov_core::artifact::ArtifactSourceKind::Git,
                                                      fx::app_before, "main", false, std::nullopt, false, true};
    struct Case {
        std::string name;
        std::function<void(qov_core::artifact::ResolvedMemberArtifact&)> change;
        CheckoutRow expected;
    };
    const std::vector<Case> cases{
        {"clean", [](auto&) {}, CheckoutRow::Complete},
        {"dirty", [](auto& row) { row.dirty = true; }, CheckoutRow::Contradiction},
        {"materialized_absent", [](auto& row) { row.materialized.reset(); }, CheckoutRow::Consistent},
        {"materialized_false", [](auto& row) { row.materialized = false; }, CheckoutRow::Contradiction},
        {"no_commit_no_branch", [](auto& row) { row.commit.reset(); row.branch.reset(); }, CheckoutRow::Consistent},
        {"other_commit", [](auto& row) { row.commit = fx::app_source; }, CheckoutRow::Contradiction},
        {"other_path", [](auto& row) { row.path = "apps/other"; }, CheckoutRow::Contradiction},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = clean;
        c.change(row);
        EXPECT_EQ(archive::v0_audit::validate_checkout_row(row, app, fx::app_before), c.expected);
    }
}

// Selecting the root makes the audit incomplete, not contradicted. The member list can still be
// produced, and it leaves the root out.
TEST(LegacyAudit, TheRootIsNeverAuditedButItsMembersAreListed) {
    V0 r = legacy_completed();
    auto root = fx::valid_record("accepted_with_root").participants.at("@root");
    // The root is made up to date in the same way as the member, with its result equal to its
    // starting commit, so its presence is what the audit reacts to and not an unfinished state.
    root.state = lifecycle::ParticipantState::UpToDate;
    root.resulting_commit = root.before_commit;
    r.participants.emplace("@root", root);
    r.selected_targets.push_back("@root");
    const auto manifest = qov_core::artifact::ManifestArtifact::from_yaml(*r.baseline.manifest_yaml);
    const auto lock = qov_core::artifact::LockArtifact::from_yaml(*r.baseline.lock_yaml);
    // Both parses have to succeed before the next line dereferences them.
    ASSERT_TRUE(manifest && lock);
    const auto audit = archive::v0_audit::complete_audit(r, &*manifest, *lock, &*lock);
    ASSERT_FALSE(audit.has_value());
    EXPECT_EQ(audit.error(), archive::v0_audit::AuditFailure::Incomplete);
    const auto members = archive::v0_audit::legacy_members(r, &*lock);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].member_id, "mem_app");
    EXPECT_EQ(members[1].member_id, "mem_lib");
    // The second member comes from the lock alone: it took no part in the merge, so it has a lock
    // row but no integration.
    EXPECT_FALSE(members[1].participant);
    EXPECT_FALSE(members[1].integration.has_value());
    EXPECT_TRUE(members[1].lock_member.has_value());

    // A dirty row of a selected member contradicts the audit.
    V0 dirty = legacy_completed();
    // A copy is edited so that the original lock stays clean and can still be passed as the last
    // argument. Only the audited lock differs between the two.
    auto dirty_lock = *lock;
    dirty_lock.members.at("mem_app").dirty = true;
    EXPECT_EQ(archive::v0_audit::complete_audit(dirty, &*manifest, dirty_lock, &*lock).error(),
              archive::v0_audit::AuditFailure::Contradicted);
}

TEST(ArchivedResponses, AnArchivedMergeAnswersWithItsProjectionAndRows) {
    qov_core::operation::OperationContext context;
    context.operation_id = "op_req1";
    context.request_id = "req1";
    context.schema_version = "1";
    context.action = msg::ActionKind::Merge;
    auto archived = archive::decode_archived(record_text(fx::valid_record("completed")), "mrg_01");
    ASSERT_TRUE(archived.has_value());
    // The terminal answer takes the whole decoded archive, so it can report counts and repository
    // rows as well as the projection.
    auto answer = merge::response::archived_terminal_response("mrg_01", *archived, context);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_EQ(answer->state, msg::MergeOperationState::Completed);
    EXPECT_FALSE(answer->open);
    EXPECT_EQ(answer->counts.merged, 1);
    EXPECT_EQ(answer->repos.size(), 1u);
    EXPECT_EQ(answer->publication_step, 6);
    ASSERT_TRUE(answer->record.has_value());
    EXPECT_TRUE(answer->record->archived);
    EXPECT_EQ(answer->record->terminal_outcome, 0);
    EXPECT_EQ(answer->record->acceptance->kind, msg::MergeAcceptanceKind::installed);

    auto aborted = archive::decode_archived(record_text(fx::valid_record("aborted")), "mrg_01");
    ASSERT_TRUE(aborted.has_value());
    // The status answer is given only the projection, without the decoded rows, which is why its
    // repository list is empty. An aborted merge reports Noop here, where the completed one
    // reported Ok.
    auto status = merge::response::archived_status_response("mrg_01", aborted->projection, context);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->envelope.meta.aggregate_status, msg::AggregateStatus::Noop);
    EXPECT_EQ(status->state, msg::MergeOperationState::Aborted);
    EXPECT_EQ(status->record->acceptance->kind, msg::MergeAcceptanceKind::none);
    EXPECT_TRUE(status->repos.empty());

    auto legacy = archive::v0::project(legacy_completed());
    ASSERT_TRUE(legacy.has_value());
    const auto projected = merge::model::record_projection::project_archived(*legacy);
    EXPECT_EQ(projected.record_version, 0);
    ASSERT_TRUE(projected.acceptance.has_value());
    EXPECT_EQ(projected.acceptance->kind, msg::MergeAcceptanceKind::legacy_workspace);
    // The legacy code repeats the projection's origin: 1 for a lock taken from the baseline. The
    // audit lists the same three members as the projected workspace.
    EXPECT_EQ(projected.acceptance->legacy_code, 1);
    EXPECT_EQ(projected.acceptance->legacy_workspace->member_audit.size(), 3u);

    auto odd = *legacy;
    // Only outcomes 0 and 1 occur in the decoded records above. A projection with 2 is refused as
    // an internal error, so an unknown outcome is not reported to the client as some ordinary
    // state.
    odd.outcome = 2;
    auto refused = merge::response::archived_status_response("mrg_01", odd, context);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::InternalError);
    EXPECT_EQ(refused.error().message, "terminal response does not match the validated archived merge record");
}

}  // namespace
