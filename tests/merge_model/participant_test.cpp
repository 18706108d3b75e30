// The participant record, the participants map, and the participant's protocol error and row.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "support/hex.hpp"
#include "tree.hpp"
#include "workspace_ops/merge/model/common.hpp"

namespace {

namespace yaml = qov_core::yaml;
namespace lifecycle = qov_core::workspace_ops::merge::model::lifecycle;
using namespace qov_core::workspace_ops::merge::model::common;
using qov_core::model::ErrorCode;
using qov_core::protocol::messages::MergeRepoSummary;
using qov_core::protocol::messages::TargetKind;
using merge_model_test::keys_of;
using merge_model_test::text_of;
using merge_model_test::tree;
using qov_core::cbor::Cbor;
using qov_core::cbor::encode;
using qov_test::to_hex;

// The seven keys that are always written, in written order, so that an expected text can begin
// with them. The state stands last and the text ends in a line break: a test can append more keys,
// add a second state, or cut the text at the state and put another word there.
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

// Gives a value to each optional key of the record, so that one dropped in writing or reading
// shows up as a difference. The always-written fields repeat the values of the text above, since
// the two are compared.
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
    // One offset is positive and one negative, 60 and -90 minutes, so a lost sign would show. The
    // parts given as empty braces leave no key in the written text.
    action.commit_spec = PendingCommitSpec{"t1", {"A", "a@x", 1, 60, {}}, {"C", "c@x", 2, -90, {}}, {}};
    r.pending_action = action;
    PreservationEvidence kept;
    // Only the backup half is set. The stash half is then written as null, while the other empty
    // values of this evidence leave no key.
    kept.backup_ref = "refs/qov/merge/m1/mem_a/head";
    kept.backup_commit = "k1";
    r.preservation = {kept};
    ParticipantDrift drift;
    drift.kind = ParticipantDriftKind::WorktreeModified;
    drift.message = "participant 'mem_a' at 'libs/a': working tree changed";
    drift.live_head = "h1";
    r.drift = {drift};
    // A key the record has no field for is kept here and written after the known ones, so reading
    // and writing do not lose it.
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
    // The drift message holds a colon followed by a space, which a plain YAML scalar cannot, so it
    // is written in single quotes with its own quotes doubled. Unset texts inside a drift entry
    // are written as null, unlike the optional keys of the record itself, which are left out.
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
    // The text is parsed again instead of decoding the tree at hand, so the quoting and the block
    // text must survive as well as the fields.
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
        // The three spellings end in one form: writing gives exactly the seven required keys
        // again, whichever way the empty values came in.
        EXPECT_EQ(text_of(yaml::encode(*r)), required) << extra;
    }
}

TEST(ParticipantRecord, StateAndTargetKindTakeOnlyTheirWords) {
    // The base text already ends with a state, so this line repeats the key; the reader refuses it
    // and does not let the last value win.
    auto merged = yaml::decode<MergeParticipantRecord>(tree(required + "state: merged\n"));
    ASSERT_FALSE(merged.has_value());  // a second state
    EXPECT_EQ(merged.error().message, "duplicate field `state`");

    // Cuts off the state line. This works because the text has no earlier "state:".
    std::string base = required.substr(0, required.find("state:"));
    auto word = yaml::decode<MergeParticipantRecord>(tree(base + "state: merged\n"));
    ASSERT_TRUE(word.has_value());
    EXPECT_EQ(word->state, lifecycle::ParticipantState::Merged);
    // Words are matched with their case: merged is read, Merged is refused, and the error's path
    // names the field.
    auto display = yaml::decode<MergeParticipantRecord>(tree(base + "state: Merged\n"));
    ASSERT_FALSE(display.has_value());
    EXPECT_TRUE(display.error().message.starts_with("unknown variant `Merged`, expected one of `planned`, "));
    EXPECT_EQ(display.error().path, "state");
    // An unquoted 3 is an integer in YAML and is refused here, although protocol rows do carry the
    // state as a number.
    auto number = yaml::decode<MergeParticipantRecord>(tree(base + "state: 3\n"));
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(number.error().message, "invalid type: integer `3`, expected enum ParticipantState");

    std::string kindless = base + "state: merged\n";
    // The first "member" in the text is the value of target_kind, and 6 is its length.
    kindless.replace(kindless.find("member"), 6, "repo");
    auto kind = yaml::decode<MergeParticipantRecord>(tree(kindless));
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kind.error().message, "unknown variant `repo`, expected `member` or `root`");
}

// Sets the always-written fields except the state, which keeps its default. Tests below rely on
// that default being Planned: decoded entries with "state: planned" must equal this row, and its
// number on the wire is 0.
MergeParticipantRecord participant_row(std::string path, lifecycle::MergeTargetKind kind) {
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
    // The entries are given out of order on purpose for the check below. '@root' needs its quotes,
    // as a plain YAML scalar cannot begin with @.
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
    // Byte order yields this list: @ (0x40) comes before m (0x6D), and B (0x42) before a (0x61).
    EXPECT_EQ(keys_of(written), (std::vector<std::string>{"@root", "mem_B", "mem_a", "mem_b"}));
    EXPECT_EQ(read->at("@root"), participant_row(".", lifecycle::MergeTargetKind::Root));
    EXPECT_EQ(read->at("mem_a"), participant_row("a", lifecycle::MergeTargetKind::Member));
    // The written tree has another entry order than the input, yet it must decode to an equal map.
    EXPECT_EQ(yaml::decode<MergeParticipants>(written), *read);
}

TEST(Participants, ReadRefusals) {
    // A null and a tagged empty map both read as no participants, not as an error.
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
    // The path tells where the error lies: a wrong outer type or a bad key leaves it empty, while
    // an error inside an entry carries that entry's id. A tag does not make a key different, so !t
    // mem_a collides with mem_a. In {path: b} several fields are missing, and the one named is
    // target_kind, the first after path.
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
    MergeParticipantRecord r = participant_row("libs/a", lifecycle::MergeTargetKind::Member);
    // With no stored error the result is empty, not an error with blank texts.
    EXPECT_FALSE(r.protocol_error("mem_a").has_value());

    // The stored error has only a code, a message and a detail. The id is the caller's argument,
    // and path and target kind come from the participant that holds the error.
    r.error = MergeRecordError{ErrorCode::GitCommandFailed, "merge failed", std::nullopt};
    const auto member = r.protocol_error("mem_a");
    ASSERT_TRUE(member.has_value());
    EXPECT_EQ(member->code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(member->message, "merge failed");
    EXPECT_EQ(member->member_id, "mem_a");
    EXPECT_EQ(member->member_path, "libs/a");
    EXPECT_EQ(member->detail, std::nullopt);
    EXPECT_EQ(member->target_kind, qov_core::protocol::messages::TargetKind::Member);
    EXPECT_EQ(member->record_context, std::nullopt);

    // The root takes the same way with its own id, path and kind. It also has a detail, which the
    // member case leaves empty.
    MergeParticipantRecord root = participant_row(".", lifecycle::MergeTargetKind::Root);
    root.error = MergeRecordError{ErrorCode::MergeDrift, "drifted", "why"};
    const auto at_root = root.protocol_error("@root");
    ASSERT_TRUE(at_root.has_value());
    EXPECT_EQ(at_root->member_id, "@root");
    EXPECT_EQ(at_root->member_path, ".");
    EXPECT_EQ(at_root->detail, "why");
    EXPECT_EQ(at_root->target_kind, qov_core::protocol::messages::TargetKind::Root);
    // It encodes as a protocol message like any other error.
    const auto cbor = at_root->to_cbor();
    EXPECT_EQ(qov_core::protocol::messages::QovError::from_cbor(cbor), *at_root);
}

// The row of a record that holds everything: what the row shows is copied key by key; what it
// does not show (the merge head expected, the conflict snapshot, the pending action, the
// preservation rows, the commit message, unrecognised keys) leaves no trace.
TEST(ParticipantRow, FullRecordFillsEveryRecordKey) {
    MergeParticipantRecord r = full_record();
    ParticipantDrift missing;
    missing.kind = ParticipantDriftKind::RepositoryMissing;
    missing.message = "gone";
    r.drift.push_back(missing);
    // Kept to show that making a row leaves the record unchanged.
    const MergeParticipantRecord before = r;

    const MergeRepoSummary row = r.to_protocol("mem_a", "feature");
    EXPECT_EQ(r, before);
    EXPECT_EQ(row.member_id, "mem_a");
    EXPECT_EQ(row.target_kind, TargetKind::Member);
    EXPECT_EQ(row.path, "libs/a");
    EXPECT_EQ(row.source_ref, "feature");
    EXPECT_EQ(row.source_commit, "s1");
    EXPECT_EQ(row.target_branch, "main");
    EXPECT_EQ(row.before_commit, "b1");
    EXPECT_EQ(row.resulting_commit, "r1");
    // The record's drift has a live head, h1, but the row's own live_head is not filled from it.
    EXPECT_EQ(row.live_head, std::nullopt);
    EXPECT_EQ(row.state, 4);  // conflicted
    EXPECT_EQ(row.planned_action, std::nullopt);
    EXPECT_EQ(row.simulated, std::nullopt);
    EXPECT_EQ(row.conflict_paths, (std::vector<std::string>{"src/x.c", "README"}));
    EXPECT_EQ(row.continuable, std::nullopt);
    EXPECT_EQ(row.abortable, std::nullopt);
    // Empty although the record holds a ResolveConflict action, so a reader of the row cannot
    // conclude that nothing is pending.
    EXPECT_EQ(row.pending_action, std::nullopt);

    const Cbor written = row.to_cbor();
    // Drift and error are looked up in the encoded map, at keys 16 and 17, so that the numbers on
    // the wire are checked too.
    const Cbor* drift = written.find(16);
    ASSERT_NE(drift, nullptr);
    const qov_core::cbor::Array* drift_rows = drift->get_if<qov_core::cbor::Array>();
    ASSERT_NE(drift_rows, nullptr);
    // The size is asserted before the entries are indexed. Each entry is a map of eight pairs
    // (A8). The first message has 53 characters, and CBOR puts a length above 23 in a byte of its
    // own, hence 78 35; the four characters of "gone" fit in the head byte 64.
    ASSERT_EQ(drift_rows->size(), 2u);
    // Worktree modified (model 6) is 4 on the wire, with only its live head among the texts.
    EXPECT_EQ(to_hex(encode((*drift_rows)[0])),
              "A8 01 04 02 78 35 70 61 72 74 69 63 69 70 61 6E 74 20 27 6D 65 6D 5F 61 27 20 61 74 20 27 6C "
              "69 62 73 2F 61 27 3A 20 77 6F 72 6B 69 6E 67 20 74 72 65 65 20 63 68 61 6E 67 65 64 "
              "03 F6 04 F6 05 F6 06 62 68 31 07 F6 08 F6");
    // Repository missing (model 13) is 9.
    EXPECT_EQ(to_hex(encode((*drift_rows)[1])), "A8 01 09 02 64 67 6F 6E 65 03 F6 04 F6 05 F6 06 F6 07 F6 08 F6");
    // The stored error, about this target: {1: 40 MergeDrift, 2: "drifted", 3: "mem_a",
    // 4: "libs/a", 5: "detail", 6: 1 member, 7: null}
    EXPECT_EQ(to_hex(encode(*written.find(17))),
              "A7 01 18 28 02 67 64 72 69 66 74 65 64 03 65 6D 65 6D 5F 61 04 66 6C 69 62 73 2F 61 "
              "05 66 64 65 74 61 69 6C 06 01 07 F6");
}

// A root participant with nothing but the always-written fields: the whole row, byte for byte.
TEST(ParticipantRow, BareRootRowExactBytes) {
    const MergeRepoSummary bare = participant_row(".", lifecycle::MergeTargetKind::Root).to_protocol("@root", "feature");
    // B2 opens a map of 18 pairs, so a value that is not set still takes its key: as null (F6), or
    // as an empty array (80) for the two lists. Root is target kind 0, where the member in the
    // error of the test above is 1.
    EXPECT_EQ(to_hex(encode(bare.to_cbor())),
              // {1: "@root", 2: 0 root, 3: ".", 4: "feature", 5: "s", 6: "main", 7: "b",
              "B2 01 65 40 72 6F 6F 74 02 00 03 61 2E 04 67 66 65 61 74 75 72 65 05 61 73 06 64 6D 61 69 6E 07 61 62 "
              // 8: null, 9: null, 10: 0 planned, 11: null, 12: null, 13: [], 14: null, 15: null,
              "08 F6 09 F6 0A 00 0B F6 0C F6 0D 80 0E F6 0F F6 "
              // 16: [], 17: null, 18: null}
              "10 80 11 F6 12 F6");
}

TEST(ParticipantRow, ErrorKeyIsTheTargetsError) {
    MergeParticipantRecord r = participant_row(".", lifecycle::MergeTargetKind::Root);
    EXPECT_EQ(r.to_protocol("@root", "feature").error, std::nullopt);

    r.state = lifecycle::ParticipantState::Failed;
    r.error = MergeRecordError{ErrorCode::GitCommandFailed, "merge failed", std::nullopt};
    const MergeRepoSummary failed = r.to_protocol("@root", "feature");
    EXPECT_EQ(failed.state, 5);
    // The row's error must be what protocol_error gives for the same id, so the two cannot come to
    // differ unnoticed. In the bytes below, code 23 is the largest number that fits in a CBOR head
    // byte, hence a bare 17, while 40 in the test above takes two bytes, 18 28.
    EXPECT_EQ(failed.error, r.protocol_error("@root"));
    // {1: 23 GitCommandFailed, 2: "merge failed", 3: "@root", 4: ".", 5: null (no detail),
    // 6: 0 root, 7: null}
    EXPECT_EQ(to_hex(encode(*failed.to_cbor().find(17))),
              "A7 01 17 02 6C 6D 65 72 67 65 20 66 61 69 6C 65 64 03 65 40 72 6F 6F 74 04 61 2E 05 F6 06 00 07 F6");
}

TEST(ParticipantRow, StateIsItsPositionNumber) {
    MergeParticipantRecord r = participant_row("a", lifecycle::MergeTargetKind::Member);
    // Runs through the table of YAML words, so a state added there is tested without a change
    // here. The number is cast to the enum and must come back from the row unchanged, which ties
    // the table's numbers, the enum values and the wire numbers together.
    for (const auto& word : lifecycle::ParticipantState_yaml_words) {
        r.state = static_cast<lifecycle::ParticipantState>(word.number);
        EXPECT_EQ(r.to_protocol("mem_a", "feature").state, word.number) << word.word;
    }
}

}  // namespace
