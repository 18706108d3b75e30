// The participant record, the participants map and the participant's protocol error.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree.hpp"
#include "workspace_ops/merge/model/common.hpp"

namespace {

namespace yaml = qov_core::yaml;
namespace lifecycle = qov_core::workspace_ops::merge::model::lifecycle;
using namespace qov_core::workspace_ops::merge::model::common;
using qov_core::model::ErrorCode;
using merge_model_test::keys_of;
using merge_model_test::text_of;
using merge_model_test::tree;

const std::string required =
    "path: libs/a\n"
    "target_kind: member\n"
    "target_branch: main\n"
    "before_commit: b1\n"
    "source_commit: s1\n"
    "commit_message: |\n"
    "  Merge s1 into main\n"
    "\n"
    "  QOV-Merge-ID: m1\n"
    "state: conflicted\n";

MergeParticipantRecord full_record() {
    MergeParticipantRecord r;
    r.path = "libs/a";
    r.target_kind = lifecycle::MergeTargetKind::Member;
    r.target_branch = "main";
    r.before_commit = "b1";
    r.source_commit = "s1";
    r.commit_message = "Merge s1 into main\n\nQOV-Merge-ID: m1\n";
    r.state = lifecycle::ParticipantState::Conflicted;
    r.resulting_commit = "r1";
    r.expected_merge_head = "s1";
    r.conflict_paths = {"src/x.c", "README"};
    r.conflict_snapshot = {ConflictFileEvidence{"src/x.c", "d1"}, ConflictFileEvidence{"README", "d2"}};
    r.error = MergeRecordError{ErrorCode::MergeDrift, "drifted", "detail"};
    PendingMergeAction action;
    action.kind = PendingMergeActionKind::ResolveConflict;
    action.target_branch = "main";
    action.before_commit = "b1";
    action.source_commit = "s1";
    action.commit_message = r.commit_message;
    action.expected_result = PendingMergeExpectedResult::Commit;
    action.commit_spec = PendingCommitSpec{"t1", {"A", "a@x", 1, 60, {}}, {"C", "c@x", 2, -90, {}}, {}};
    r.pending_action = action;
    PreservationEvidence kept;
    kept.backup_ref = "refs/qov/merge/m1/mem_a/head";
    kept.backup_commit = "k1";
    r.preservation = {kept};
    ParticipantDrift drift;
    drift.kind = ParticipantDriftKind::WorktreeModified;
    drift.message = "participant 'mem_a' at 'libs/a': working tree changed";
    drift.live_head = "h1";
    r.drift = {drift};
    r.unknown_fields["later"] = yaml::Value(true);
    return r;
}

TEST(ParticipantRecord, FullRecordWritesEveryKeyInOrderAndReadsBackEqual) {
    const MergeParticipantRecord r = full_record();
    const yaml::Value written = yaml::encode(r);
    EXPECT_EQ(keys_of(written),
              (std::vector<std::string>{"path", "target_kind", "target_branch", "before_commit", "source_commit",
                                        "commit_message", "state", "resulting_commit", "expected_merge_head",
                                        "conflict_paths", "conflict_snapshot", "error", "pending_action",
                                        "preservation", "drift", "later"}));
    EXPECT_EQ(text_of(written),
              required +
                  "resulting_commit: r1\n"
                  "expected_merge_head: s1\n"
                  "conflict_paths:\n"
                  "- src/x.c\n"
                  "- README\n"
                  "conflict_snapshot:\n"
                  "- path: src/x.c\n"
                  "  sha256: d1\n"
                  "- path: README\n"
                  "  sha256: d2\n"
                  "error:\n"
                  "  code: merge_drift\n"
                  "  message: drifted\n"
                  "  detail: detail\n"
                  "pending_action:\n"
                  "  kind: resolve_conflict\n"
                  "  target_branch: main\n"
                  "  before_commit: b1\n"
                  "  source_commit: s1\n"
                  "  commit_message: |\n"
                  "    Merge s1 into main\n"
                  "\n"
                  "    QOV-Merge-ID: m1\n"
                  "  expected_result: commit\n"
                  "  commit_spec:\n"
                  "    tree_oid: t1\n"
                  "    author:\n"
                  "      name: A\n"
                  "      email: a@x\n"
                  "      time_seconds: 1\n"
                  "      timezone_offset_minutes: 60\n"
                  "    committer:\n"
                  "      name: C\n"
                  "      email: c@x\n"
                  "      time_seconds: 2\n"
                  "      timezone_offset_minutes: -90\n"
                  "preservation:\n"
                  "- backup_ref: refs/qov/merge/m1/mem_a/head\n"
                  "  backup_commit: k1\n"
                  "  stash_id: null\n"
                  "  stash_object_id: null\n"
                  "drift:\n"
                  "- kind: worktree_modified\n"
                  "  message: 'participant ''mem_a'' at ''libs/a'': working tree changed'\n"
                  "  expected_branch: null\n"
                  "  live_branch: null\n"
                  "  expected_head: null\n"
                  "  live_head: h1\n"
                  "  expected_merge_head: null\n"
                  "  live_merge_head: null\n"
                  "later: true\n");
    auto back = yaml::decode<MergeParticipantRecord>(tree(text_of(written)));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, r);
}

TEST(ParticipantRecord, NothingOptionalIsWrittenWhenItHoldsNothing) {
    // Empty lists, nulls and missing keys all read as nothing and are not written back.
    for (const std::string& extra :
         {std::string(), std::string("conflict_paths: []\nconflict_snapshot: []\npreservation: []\ndrift: []\n"),
          std::string("resulting_commit: ~\nexpected_merge_head: ~\nerror: ~\npending_action: ~\ndrift: ~\n"
                      "conflict_paths: ~\nconflict_snapshot: ~\npreservation: ~\n")}) {
        auto r = yaml::decode<MergeParticipantRecord>(tree(required + extra));
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_FALSE(r->resulting_commit || r->expected_merge_head || r->error || r->pending_action);
        EXPECT_TRUE(r->conflict_paths.empty() && r->conflict_snapshot.empty() && r->preservation.empty() &&
                    r->drift.empty());
        EXPECT_EQ(text_of(yaml::encode(*r)), required) << extra;
    }
}

TEST(ParticipantRecord, StateAndTargetKindTakeOnlyTheirWords) {
    auto merged = yaml::decode<MergeParticipantRecord>(tree(required + "state: merged\n"));
    ASSERT_FALSE(merged.has_value());  // a second state
    EXPECT_EQ(merged.error().message, "duplicate field `state`");

    std::string base = required.substr(0, required.find("state:"));
    auto word = yaml::decode<MergeParticipantRecord>(tree(base + "state: merged\n"));
    ASSERT_TRUE(word.has_value());
    EXPECT_EQ(word->state, lifecycle::ParticipantState::Merged);
    auto display = yaml::decode<MergeParticipantRecord>(tree(base + "state: Merged\n"));
    ASSERT_FALSE(display.has_value());
    EXPECT_TRUE(display.error().message.starts_with("unknown variant `Merged`, expected one of `planned`, "));
    EXPECT_EQ(display.error().path, "state");
    auto number = yaml::decode<MergeParticipantRecord>(tree(base + "state: 3\n"));
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(number.error().message, "invalid type: integer `3`, expected enum ParticipantState");

    std::string kindless = base + "state: merged\n";
    kindless.replace(kindless.find("member"), 6, "repo");
    auto kind = yaml::decode<MergeParticipantRecord>(tree(kindless));
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kind.error().message, "unknown variant `repo`, expected `member` or `root`");
}

MergeParticipantRecord row(std::string path, lifecycle::MergeTargetKind kind) {
    MergeParticipantRecord r;
    r.path = std::move(path);
    r.target_kind = kind;
    r.target_branch = "main";
    r.before_commit = "b";
    r.source_commit = "s";
    r.commit_message = "m";
    return r;
}

TEST(Participants, WrittenWithTheRootFirstThenAscendingIds) {
    auto read = yaml::decode<MergeParticipants>(
        tree("mem_b: {path: b, target_kind: member, target_branch: main, before_commit: b, source_commit: s, "
             "commit_message: m, state: planned}\n"
             "mem_a: {path: a, target_kind: member, target_branch: main, before_commit: b, source_commit: s, "
             "commit_message: m, state: planned}\n"
             "mem_B: {path: B, target_kind: member, target_branch: main, before_commit: b, source_commit: s, "
             "commit_message: m, state: planned}\n"
             "'@root': {path: ., target_kind: root, target_branch: main, before_commit: b, source_commit: s, "
             "commit_message: m, state: planned}\n"));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    const yaml::Value written = yaml::encode(*read);
    EXPECT_EQ(keys_of(written), (std::vector<std::string>{"@root", "mem_B", "mem_a", "mem_b"}));
    EXPECT_EQ(read->at("@root"), row(".", lifecycle::MergeTargetKind::Root));
    EXPECT_EQ(read->at("mem_a"), row("a", lifecycle::MergeTargetKind::Member));
    EXPECT_EQ(yaml::decode<MergeParticipants>(written), *read);
}

TEST(Participants, ReadRefusals) {
    EXPECT_TRUE(yaml::decode<MergeParticipants>(tree("~"))->empty());
    EXPECT_TRUE(yaml::decode<MergeParticipants>(tree("!t {}"))->empty());
    const std::string entry =
        "{path: a, target_kind: member, target_branch: main, before_commit: b, source_commit: s, "
        "commit_message: m, state: planned}";
    struct Case {
        std::string text;
        std::string message;
        std::string path;
    };
    for (const Case& c : std::vector<Case>{
             {"[a]", "invalid type: sequence, expected a map", ""},
             {"text", "invalid type: string \"text\", expected a map", ""},
             {"{1: " + entry + "}", "invalid type: integer `1`, expected a string", ""},
             {"{mem_a: " + entry + ", !t mem_a: " + entry + "}", "duplicate entry with key `mem_a`", ""},
             {"{mem_a: " + entry + ", mem_b: {path: b}}", "missing field `target_kind`", "mem_b"},
             {"{mem_a: [a]}", "invalid type: sequence, expected struct MergeParticipantRecord", "mem_a"},
         }) {
        auto read = yaml::decode<MergeParticipants>(tree(c.text));
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error().message, c.message) << c.text;
        EXPECT_EQ(read.error().path, c.path) << c.text;
    }
}

TEST(ParticipantRecord, ProtocolErrorOfTheTarget) {
    MergeParticipantRecord r = row("libs/a", lifecycle::MergeTargetKind::Member);
    EXPECT_FALSE(r.protocol_error("mem_a").has_value());

    r.error = MergeRecordError{ErrorCode::GitCommandFailed, "merge failed", std::nullopt};
    const auto member = r.protocol_error("mem_a");
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(member->code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(member->message, "merge failed");
    EXPECT_EQ(member->member_id, "mem_a");
    EXPECT_EQ(member->member_path, "libs/a");
    EXPECT_EQ(member->detail, std::nullopt);
    EXPECT_EQ(member->target_kind, qov_core::protocol::generated::TargetKind::Member);
    EXPECT_EQ(member->record_context, std::nullopt);

    MergeParticipantRecord root = row(".", lifecycle::MergeTargetKind::Root);
    root.error = MergeRecordError{ErrorCode::MergeDrift, "drifted", "why"};
    const auto at_root = root.protocol_error("@root");
    ASSERT_TRUE(at_root.has_value());
    EXPECT_EQ(at_root->member_id, "@root");
    EXPECT_EQ(at_root->member_path, ".");
    EXPECT_EQ(at_root->detail, "why");
    EXPECT_EQ(at_root->target_kind, qov_core::protocol::generated::TargetKind::Root);
    // It encodes as a protocol message like any other error.
    const auto cbor = at_root->to_cbor();
    EXPECT_EQ(qov_core::protocol::generated::QovError::from_cbor(cbor), *at_root);
}

}  // namespace
