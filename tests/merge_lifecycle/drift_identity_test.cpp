/*
 * Checks how a drift row is recognised again by its content. An identity is taken from a list and
 * an index, compared with single rows through matches, and turned back into an index through
 * select. One helper builds the rows, so they differ only where a test makes them differ. The last
 * test pins the YAML of a payload that carries an identity and shows that the occurrence number
 * changes the payload's hash.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace_ops/merge/v1_lifecycle/authority/binding.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/drift_identity.hpp"
#include "yaml/emit.hpp"

namespace {

namespace authority = qov_core::workspace_ops::merge::v1_lifecycle::authority;
using authority::ParticipantDriftIdentity;
using qov_core::workspace_ops::merge::model::common::ParticipantDrift;
using qov_core::workspace_ops::merge::model::common::ParticipantDriftKind;

// Rows made here share the same forty-character live head and leave the live branch, the expected
// head and both merge heads unset, so two of them can differ only in kind, message and expected
// branch.
ParticipantDrift row(ParticipantDriftKind kind, std::string message, std::optional<std::string> expected_branch = {}) {
    ParticipantDrift d;
    d.kind = kind;
    d.message = std::move(message);
    d.expected_branch = std::move(expected_branch);
    d.live_head = std::string(40, 'b');
    return d;
}

// The occurrence counts rows of equal identity, so it is 0 for the first row and 1 for the second.
// Both identities still match both rows, because matches looks at a row's content and not at its
// place in the list.
TEST(DriftIdentity, MessageAndOccurrenceTakeNoPart) {
    const std::vector<ParticipantDrift> rows{row(ParticipantDriftKind::HeadAdvanced, "first"),
                                             row(ParticipantDriftKind::HeadAdvanced, "second")};
    const auto first = ParticipantDriftIdentity::of(rows, 0);
    const auto second = ParticipantDriftIdentity::of(rows, 1);
    EXPECT_EQ(first.occurrence, 0u);
    EXPECT_EQ(second.occurrence, 1u);
    for (const auto& identity : {first, second}) {
        EXPECT_TRUE(identity.matches(rows[0]));
        EXPECT_TRUE(identity.matches(rows[1]));
    }
}

TEST(DriftIdentity, EveryFieldButTheMessageCounts) {
    const ParticipantDrift base = row(ParticipantDriftKind::BranchChanged, "m", "main");
    // The vector is a temporary that is gone after this statement, so the identity must own its
    // field values for the later matches calls to be valid.
    const auto identity = ParticipantDriftIdentity::of(std::vector{base}, 0);
    struct Change {
        const char* name;
        void (*apply)(ParticipantDrift&);
    };
    // Each entry alters one field. A field that base sets is cleared or given another value, and
    // an unset one is set, so presence counts as well as content. The value "mainx" begins with
    // "main", which would expose a comparison by prefix.
    const Change changes[] = {
        {"kind", [](ParticipantDrift& d) { d.kind = ParticipantDriftKind::HeadAdvanced; }},
        {"expected branch absent", [](ParticipantDrift& d) { d.expected_branch.reset(); }},
        {"expected branch other", [](ParticipantDrift& d) { d.expected_branch = "mainx"; }},
        {"live branch", [](ParticipantDrift& d) { d.live_branch = "x"; }},
        {"expected head", [](ParticipantDrift& d) { d.expected_head = "x"; }},
        {"live head absent", [](ParticipantDrift& d) { d.live_head.reset(); }},
        {"expected merge head", [](ParticipantDrift& d) { d.expected_merge_head = "x"; }},
        {"live merge head", [](ParticipantDrift& d) { d.live_merge_head = ""; }},
    };
    for (const Change& change : changes) {
        // A fresh copy of base for each entry keeps one change from hiding the effect of another.
        ParticipantDrift changed = base;
        change.apply(changed);
        EXPECT_FALSE(identity.matches(changed)) << change.name;
    }
    // The counterpart to the loop: a changed message alone must still match.
    ParticipantDrift other_message = base;
    other_message.message = "another";
    EXPECT_TRUE(identity.matches(other_message));
}

// Rows 0, 2 and 3 share an identity, while row 1 has a kind of its own. Index 3 gets occurrence 2,
// since two equal rows stand before it, and select must lead back to 3 and not to the first match.
TEST(DriftIdentity, SelectionByOccurrence) {
    const std::vector<ParticipantDrift> rows{row(ParticipantDriftKind::HeadAdvanced, "a"),
                                             row(ParticipantDriftKind::WorktreeModified, "b"),
                                             row(ParticipantDriftKind::HeadAdvanced, "c"),
                                             row(ParticipantDriftKind::HeadAdvanced, "d")};
    for (std::size_t i : {0u, 2u, 3u}) {
        const auto identity = ParticipantDriftIdentity::of(rows, i);
        EXPECT_EQ(identity.select(rows), i);
    }
    EXPECT_EQ(ParticipantDriftIdentity::of(rows, 1).select(rows), 1u);
    auto beyond = ParticipantDriftIdentity::of(rows, 3);
    // The three matching rows are numbered 0 to 2, so occurrence 3 asks for a fourth. The answer
    // is nullopt, not the last match.
    beyond.occurrence = 3;
    EXPECT_EQ(beyond.select(rows), std::nullopt);
}

// The exact text fixes the key order and the explicit null for unset fields. The identity block
// has an occurrence but no message, and the drift block has a message but no occurrence.
TEST(DriftIdentity, PayloadForm) {
    const std::vector<ParticipantDrift> rows{row(ParticipantDriftKind::HeadAdvanced, "moved")};
    const authority::ParticipantDriftPayload payload{"mem_app", ParticipantDriftIdentity::of(rows, 0), rows[0]};
    const std::string head(40, 'b');
    EXPECT_EQ(qov_core::yaml::emit(qov_core::yaml::encode(payload)).value(),
              "member_id: mem_app\n"
              "identity:\n"
              "  kind: head_advanced\n  expected_branch: null\n  live_branch: null\n  expected_head: null\n"
              "  live_head: " + head + "\n  expected_merge_head: null\n  live_merge_head: null\n  occurrence: 0\n"
              "drift:\n"
              "  kind: head_advanced\n  message: moved\n  expected_branch: null\n  live_branch: null\n"
              "  expected_head: null\n  live_head: " + head + "\n  expected_merge_head: null\n  live_merge_head: null\n");
    // The occurrence is bound: two rows of the same identity bind differently.
    auto second = payload;
    second.identity.occurrence = 1;
    EXPECT_NE(authority::payload_hash(payload).value(), authority::payload_hash(second).value());
}

}  // namespace
