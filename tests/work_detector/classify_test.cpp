/*
 * Checks how an observed worktree and the recorded evidence become a list of hazards, a list of
 * unknown reasons, a truncation flag and a verdict. A test fills in just the parts it is about,
 * leaves the rest empty, and mostly compares whole lists, so a surplus entry, a changed order or a
 * reworded detail fails too. The verdict follows from the lists: a reason in the unknown list
 * outweighs any hazards, hazards alone give Hazardous, and two empty lists give Clean.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "work_detector.hpp"

namespace {

using namespace qov_repo_contract;
using namespace qov_work_detector;

// Evidence with nothing in it: no merge record, no stash record and an empty list of further named
// records. Tests pass it so that every result comes from the observation alone.
const QovEvidence nothing{evidence::Absent{}, evidence::Absent{}, {}};

TEST(WorkClassify, WorkEntriesCarryTheirLabelAndContent) {
    WorkObservation observed;
    // The middle field tells whether the content is binary: false reads as "text content" and true
    // as "binary content". The ignored entry has no value there, and its detail says nothing about
    // content.
    observed.entries = {{"a", false, WorkKind::Staged},
                        {"b", true, WorkKind::Untracked},
                        {"c/", std::nullopt, WorkKind::Ignored}};
    const WorkClassification classified = classify_work(observed, nothing);
    // The hazards keep the order of the observed entries and carry their paths unchanged.
    EXPECT_EQ(classified.hazards,
              (std::vector<Hazard>{
                  {hazard_kind::Work{WorkKind::Staged}, "a", "staged change, text content"},
                  {hazard_kind::Work{WorkKind::Untracked}, "b", "untracked file, binary content"},
                  {hazard_kind::Work{WorkKind::Ignored}, "c/", "ignored user data (ignored does not mean disposable)"}}));
    EXPECT_EQ(classified.verdict, WorkVerdict::Hazardous);
    EXPECT_FALSE(classified.details_truncated);
    // The empty observation fixes the other end of the scale: no hazards, no unknown reasons,
    // nothing truncated, and a Clean verdict.
    EXPECT_EQ(classify_work({}, nothing), (WorkClassification{{}, {}, false, WorkVerdict::Clean}));
}

struct StashCase {
    std::uint64_t entries;
    std::string detail;
};

// One entry takes the singular and three the plural. The count yields a single hazard without a
// path, however many entries there are.
TEST(WorkClassify, NativeStashCountIsSpelledWithItsEnding) {
    for (const StashCase& c : {StashCase{1, "1 native stash entry"}, StashCase{3, "3 native stash entries"}}) {
        WorkObservation observed;
        observed.native_stash_entries = c.entries;
        EXPECT_EQ(classify_work(observed, nothing).hazards,
                  (std::vector<Hazard>{{hazard_kind::NativeStash{}, std::nullopt, c.detail}}));
    }
}

// Each flag against each worktree state: a hazard, an unknown reason of a kind, or nothing.
struct SuppressedCase {
    // Becomes the last part of the test's name, so it must be unique and may hold only letters,
    // digits and underscores.
    std::string name;
    SuppressionFlag flag;
    WorktreeState worktree;
    // Lists the path among those whose absence is explained by a sparse checkout.
    bool sparse_absent;
    // The full expected detail text; without a value the case expects no hazard at all.
    std::optional<std::string> hazard;
    std::optional<UnknownKind> unknown_kind;
    // Compared only when unknown_kind has a value, so the other cases leave it empty.
    std::string unknown_detail;
};

class WorkClassifySuppressed : public ::testing::TestWithParam<SuppressedCase> {};

TEST_P(WorkClassifySuppressed, FollowsTheFlagAndTheWorktree) {
    const SuppressedCase& c = GetParam();
    WorkObservation observed;
    observed.suppressed = {{"p", c.flag, c.worktree}};
    if (c.sparse_absent) observed.sparse_absent = {"p"};
    const WorkClassification classified = classify_work(observed, nothing);
    // The expected lists are built from the case and stay empty where it names nothing, so both
    // are always compared and an unexpected hazard or reason is caught.
    std::vector<Hazard> hazards;
    if (c.hazard) hazards.push_back({hazard_kind::Suppressed{}, "p", *c.hazard});
    std::vector<UnknownReason> unknown;
    if (c.unknown_kind) unknown.push_back({*c.unknown_kind, "p", c.unknown_detail});
    EXPECT_EQ(classified.hazards, hazards);
    EXPECT_EQ(classified.unknown, unknown);
}

// These endings begin with a space because the flag's wording goes in front: "skip-worktree" +
// differs gives "skip-worktree path: the worktree bytes differ from the index".
const std::string differs = " path: the worktree bytes differ from the index";
const std::string unobserved = " path: the worktree bytes could not be observed";

// Differing bytes are a hazard under all three flags. An absent path is harmless for
// AssumeUnchanged and SkipWorktree when the sparse list explains it; otherwise the first gives a
// hazard and the second an unknown reason. The flag Other stays unknown even when the bytes match
// or the absence is sparse, because its meaning is not interpreted. Bytes that could not be
// observed give an unknown reason of kind Unreadable, not a hazard.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkClassifySuppressed,
    ::testing::Values(
        SuppressedCase{"assume_matches", SuppressionFlag::AssumeUnchanged, WorktreeState::Matches, false, {}, {}, ""},
        SuppressedCase{"assume_differs", SuppressionFlag::AssumeUnchanged, WorktreeState::Differs, false,
                       "assume-unchanged" + differs, {}, ""},
        SuppressedCase{"assume_absent", SuppressionFlag::AssumeUnchanged, WorktreeState::Absent, false,
                       "assume-unchanged path: absent from the worktree", {}, ""},
        SuppressedCase{"assume_absent_sparse", SuppressionFlag::AssumeUnchanged, WorktreeState::Absent, true, {}, {},
                       ""},
        SuppressedCase{"assume_unobserved", SuppressionFlag::AssumeUnchanged, WorktreeState::Unobserved, false, {},
                       UnknownKind::Unreadable, "assume-unchanged" + unobserved},
        SuppressedCase{"skip_differs", SuppressionFlag::SkipWorktree, WorktreeState::Differs, false,
                       "skip-worktree" + differs, {}, ""},
        SuppressedCase{"skip_absent", SuppressionFlag::SkipWorktree, WorktreeState::Absent, false, {},
                       UnknownKind::UnsupportedIndexFlag,
                       "skip-worktree path: absent with no recorded valid sparse absence"},
        SuppressedCase{"skip_absent_sparse", SuppressionFlag::SkipWorktree, WorktreeState::Absent, true, {}, {}, ""},
        SuppressedCase{"other_matches", SuppressionFlag::Other, WorktreeState::Matches, false, {},
                       UnknownKind::UnsupportedIndexFlag,
                       "uninterpreted index flag: the bytes match the index, but what else the flag suppresses is "
                       "not interpreted"},
        SuppressedCase{"other_differs", SuppressionFlag::Other, WorktreeState::Differs, false,
                       "uninterpreted index flag" + differs, {}, ""},
        SuppressedCase{"other_absent_even_sparse", SuppressionFlag::Other, WorktreeState::Absent, true, {},
                       UnknownKind::UnsupportedIndexFlag,
                       "uninterpreted index flag: the path is absent and the flag is not interpreted"},
        SuppressedCase{"other_unobserved", SuppressionFlag::Other, WorktreeState::Unobserved, false, {},
                       UnknownKind::Unreadable, "uninterpreted index flag" + unobserved}),
    [](const auto& info) { return info.param.name; });

TEST(WorkClassify, DetailsPast128AreEmptiedButEntriesKept) {
    // The two counts sit on either side of the limit: 128 entries keep all their details, while
    // 130 lose those at index 128 and 129.
    for (const std::size_t count : {std::size_t{128}, std::size_t{130}}) {
        WorkObservation observed;
        for (std::size_t i = 0; i < count; ++i) observed.entries.push_back({std::to_string(i), false, WorkKind::Staged});
        const WorkClassification classified = classify_work(observed, nothing);
        ASSERT_EQ(classified.hazards.size(), count);
        EXPECT_EQ(classified.details_truncated, count > 128) << count;
        // Index 127 is the 128th entry, the last one that keeps its detail.
        EXPECT_EQ(classified.hazards[127].detail, "staged change, text content");
        for (std::size_t i = 128; i < count; ++i) {
            EXPECT_EQ(classified.hazards[i].detail, "") << i;
            // The path survives although the detail is emptied, so a caller can still name every
            // affected entry.
            EXPECT_EQ(classified.hazards[i].path, std::to_string(i));
        }
    }
    // The unknown list is bounded the same way, and alone makes the verdict.
    WorkObservation observed;
    // One reason more than the limit: the last, with path "128", keeps its kind and path but loses
    // its detail "x".
    for (int i = 0; i < 129; ++i) observed.unknown.push_back({UnknownKind::Unreadable, std::to_string(i), "x"});
    const WorkClassification classified = classify_work(observed, nothing);
    EXPECT_TRUE(classified.details_truncated);
    EXPECT_EQ(classified.unknown.back(), (UnknownReason{UnknownKind::Unreadable, "128", ""}));
    // There is no hazard in this observation, so the unknown reasons decide the verdict by
    // themselves.
    EXPECT_EQ(classified.verdict, WorkVerdict::Unknown);
}

TEST(WorkClassify, EvidenceRecordsInOrderAndUninterpretableMakesTheVerdictUnknown) {
    WorkObservation observed;
    observed.native_operation = NativeOperation::Merge;
    // The first two positions are the merge record and the stash record, and the list holds
    // further records under their own names. Here the merge is open, the stash record cannot be
    // interpreted, and one of the two named records is absent.
    const QovEvidence evidence{evidence::Present{"merge m1 is open"},
                               evidence::Uninterpretable{"unreadable yaml"},
                               {{"qov commit marker", evidence::Present{"c1"}}, {"other", evidence::Absent{}}}};
    const WorkClassification classified = classify_work(observed, evidence);
    // The native operation comes first, then the merge record, the stash record and the named
    // records in list order. The name becomes the prefix of the detail, as in "qov commit marker:
    // c1", and the absent record "other" leaves no trace.
    EXPECT_EQ(classified.hazards,
              (std::vector<Hazard>{
                  {hazard_kind::OpenNativeOperation{}, std::nullopt, "unfinished native git merge"},
                  {hazard_kind::OpenQovMerge{}, std::nullopt, "qov merge record: merge m1 is open"},
                  {hazard_kind::UninterpretableEvidence{}, std::nullopt, "qov stash record: unreadable yaml"},
                  {hazard_kind::OpenQovRecord{}, std::nullopt, "qov commit marker: c1"}}));
    // The uninterpretable record appears twice, as a hazard above and as an unknown reason here.
    // This second entry is what turns the verdict from Hazardous to Unknown.
    EXPECT_EQ(classified.unknown, (std::vector<UnknownReason>{{UnknownKind::UnsupportedEvidence, std::nullopt,
                                                               "qov stash record: unreadable yaml"}}));
    EXPECT_EQ(classified.verdict, WorkVerdict::Unknown);
}

TEST(WorkClassify, UnknownObservationKeepsItsReasonsAndTheSystemsRecords) {
    const UnknownReason unopenable{UnknownKind::Unreadable, std::nullopt, "/x/.git: could not open"};
    // The whole observation failed, so there are no entries to classify and its reason must pass
    // through unchanged, including the missing path.
    const auto observation = Observation<WorkObservation>::unknown({unopenable});
    EXPECT_EQ(classify_observed_work(observation, nothing),
              (WorkClassification{{}, {unopenable}, false, WorkVerdict::Unknown}));
    // Evidence is handed over separately from the observation, so an open merge is still reported
    // as a hazard when the worktree could not be observed. The verdict remains Unknown.
    const QovEvidence merge_open{evidence::Present{"m"}, evidence::Absent{}, {}};
    EXPECT_EQ(classify_observed_work(observation, merge_open),
              (WorkClassification{{{hazard_kind::OpenQovMerge{}, std::nullopt, "qov merge record: m"}},
                                  {unopenable},
                                  false,
                                  WorkVerdict::Unknown}));
}

}  // namespace
