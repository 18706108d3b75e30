// Keys a merge record part does not declare: seven parts keep them with their values and write
// them back after their declared keys, the other seven drop them.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree.hpp"
#include "workspace_ops/merge/model/common.hpp"

namespace {

namespace yaml = qov_core::yaml;
using namespace qov_core::workspace_ops::merge::model::common;
using merge_model_test::keys_of;
using merge_model_test::text_of;
using merge_model_test::tree;

// One row of the parameter table. The std::function members hide the concrete record type, so
// parts of different types can stand in one vector and run through the same tests.
struct Part {
    std::string type;
    bool keeps;
    std::string body;                  // the declared keys of a valid mapping, in flow form
    std::vector<std::string> written;  // the keys that the body writes back
    // Reads and writes back a node; the error message when the read fails.
    std::function<yaml::YamlResult<yaml::Value>(const yaml::Value&)> rewrite;
    // Whether two nodes read to equal values.
    std::function<bool(const yaml::Value&, const yaml::Value&)> read_equal;
};

// googletest finds this by argument-dependent lookup and prints the type name for a parameter,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const Part& p, std::ostream* os) { *os << p.type; }

// T cannot be deduced and has to be named at the call. keeps and written are stated by hand and
// not derived from T, so they act as the expectation that the decoder and encoder are held to.
template <class T>
Part part(std::string type, bool keeps, std::string body, std::vector<std::string> written) {
    return Part{std::move(type), keeps, std::move(body), std::move(written),
                [](const yaml::Value& node) -> yaml::YamlResult<yaml::Value> {
                    auto read = yaml::decode<T>(node);
                    if (!read) return std::unexpected(read.error());
                    return yaml::encode(*read);
                },
                [](const yaml::Value& a, const yaml::Value& b) {
                    auto x = yaml::decode<T>(a);
                    auto y = yaml::decode<T>(b);
                    // Two unreadable nodes would otherwise just look unequal, and a test that
                    // expects inequality would pass for the wrong reason. The return line repeats
                    // the test because EXPECT_TRUE does not stop, and x and y may only be
                    // dereferenced when both were read.
                    EXPECT_TRUE(x.has_value() && y.has_value());
                    return x.has_value() && y.has_value() && *x == *y;
                }};
}

// The keys stand in the order in which the part writes them, so this text and the written list of
// PublicationCandidate in parts() have to change together.
const std::string candidate_body =
    "marker_id: m, root_branch: main, actor_id: a, baseline_lock_yaml: b, lock_yaml: l, marker_yaml: k, "
    "baseline_boundary_text: bb, boundary_text: t, baseline_boundary_sha256: x, marker_sha256: y, boundary_sha256: z";

// written can be longer than the body. ConfIntegrityPublication is given only yaml but also writes
// baseline, ahead of it, and PreservationEvidence is given only reset_commit but writes five keys.
// MergeRecordError, in contrast, writes just the two it was given. A new row therefore needs the
// keys the encoder really writes, in its order.
const std::vector<Part>& parts() {
    static const std::vector<Part> all = {
        part<MergeBaseline>("MergeBaseline", true, "lock_sha256: l, manifest_sha256: m",
                            {"lock_sha256", "manifest_sha256"}),
        part<MergeParticipantRecord>("MergeParticipantRecord", true,
                                     "path: a, target_kind: member, target_branch: main, before_commit: b, "
                                     "source_commit: s, commit_message: m, state: planned",
                                     {"path", "target_kind", "target_branch", "before_commit", "source_commit",
                                      "commit_message", "state"}),
        part<PendingMergeAction>("PendingMergeAction", true,
                                 "kind: fast_forward, target_branch: main, before_commit: b, source_commit: s, "
                                 "commit_message: m, expected_result: fast_forward",
                                 {"kind", "target_branch", "before_commit", "source_commit", "commit_message",
                                  "expected_result"}),
        part<PendingCommitSpec>("PendingCommitSpec", true,
                                "tree_oid: t, author: {name: a, email: e, time_seconds: 1, "
                                "timezone_offset_minutes: 0}, committer: {name: c, email: e, time_seconds: 2, "
                                "timezone_offset_minutes: 60}",
                                {"tree_oid", "author", "committer"}),
        part<PendingGitSignature>("PendingGitSignature", true,
                                  "name: a, email: e, time_seconds: -1, timezone_offset_minutes: -60",
                                  {"name", "email", "time_seconds", "timezone_offset_minutes"}),
        part<PublicationCandidate>("PublicationCandidate", true, candidate_body,
                                   {"marker_id", "root_branch", "actor_id", "baseline_lock_yaml", "lock_yaml",
                                    "marker_yaml", "baseline_boundary_text", "boundary_text",
                                    "baseline_boundary_sha256", "marker_sha256", "boundary_sha256"}),
        part<ConfIntegrityPublication>("ConfIntegrityPublication", true, "yaml: 'a: 1'", {"baseline", "yaml"}),
        part<ConflictFileEvidence>("ConflictFileEvidence", false, "path: a, sha256: s", {"path", "sha256"}),
        part<MergeRecordError>("MergeRecordError", false, "code: io_error, message: m", {"code", "message"}),
        part<PreservationEvidence>("PreservationEvidence", false, "reset_commit: r",
                                   {"backup_ref", "backup_commit", "stash_id", "stash_object_id", "reset_commit"}),
        part<PublicationProgress>("PublicationProgress", false, "step: complete", {"step"}),
        part<PublicationCandidateHash>("PublicationCandidateHash", false, "path: p, sha256: s", {"path", "sha256"}),
        part<ParticipantDrift>("ParticipantDrift", false, "kind: head_diverged, message: m",
                               {"kind", "message", "expected_branch", "live_branch", "expected_head", "live_head",
                                "expected_merge_head", "live_merge_head"}),
        part<OperationDrift>("OperationDrift", false, "kind: record_unreadable, message: m", {"kind", "message"}),
    };
    return all;
}

// The body's first key, differing only in the case of its first letter.
std::string other_case(const Part& p) {
    std::string key = p.written.front();
    // Works only for a lower-case ASCII first letter, which each written list in parts() has. For
    // example, lock_sha256 becomes Lock_sha256, which must then be treated as an unknown key
    // because names are matched by exact case.
    key[0] = static_cast<char>(key[0] - 'a' + 'A');
    return key;
}

class UnknownKeys : public testing::TestWithParam<Part> {};

TEST_P(UnknownKeys, AreKeptAscendingAfterTheDeclaredKeysOrDropped) {
    const Part& p = GetParam();
    // Read in descending order, ahead of and among the declared keys.
    const yaml::Value input = tree("{zz_last: [1, -2, 2.5], " + other_case(p) + ": t, " + p.body +
                                   ", aa_first: {n: -1, f: 1.0, s: '7', m: {b: 1, a: ~}}}");
    auto written = p.rewrite(input);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    std::vector<std::string> expected = p.written;
    if (p.keeps) {
        // Upper-case letters sort before lower-case ones in byte order, so the kept keys end up
        // as, say, Lock_sha256, aa_first, zz_last, although the input gave zz_last first.
        expected.insert(expected.end(), {other_case(p), "aa_first", "zz_last"});
        const yaml::Mapping& map = *written->get_if<yaml::Mapping>();
        // Values unchanged: integers stay integers (negative ones negative), floats floats,
        // strings strings, nested mappings in their order.
        EXPECT_EQ(*map.find("zz_last"), tree("[1, -2, 2.5]"));
        EXPECT_EQ(*map.find("aa_first"), tree("{n: -1, f: 1.0, s: '7', m: {b: 1, a: ~}}"));
        // Value equality does not look at the order of mapping keys, as
        // TakePartInEqualityOnlyWhereKept shows, so the text is what proves that b still stands
        // before a. It also shows that 1.0 keeps its decimal point, that '7' stays quoted and that
        // ~ is written as null.
        EXPECT_EQ(text_of(*map.find("aa_first")), "n: -1\nf: 1.0\ns: '7'\nm:\n  b: 1\n  a: null\n");
    }
    EXPECT_EQ(keys_of(*written), expected);
    // Written back and read again, nothing changes.
    auto again = p.rewrite(*written);
    ASSERT_TRUE(again.has_value());
    // The first pass may reorder keys and add declared ones that were left out, so the comparison
    // is with its output and not with the input.
    EXPECT_EQ(*again, *written);
}

TEST_P(UnknownKeys, TaggedInputInsideAKeptValueIsRefused) {
    const Part& p = GetParam();
    // The tag sits inside a list inside the unknown value, so a check of the outermost node alone
    // would not find it. The message names the field extra and not the place within it.
    auto read = p.rewrite(tree("{" + p.body + ", extra: {list: [1, !thing x]}}"));
    if (p.keeps) {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message, "tagged (enum) input is not supported in the unrecognised field `extra`");
    } else {
        // A plain part does not look at the value it skips.
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(keys_of(*read), p.written);
    }
}

// Compares one value with three others: the same keys in another order, a changed number, and no
// unknown key at all. Order never matters. The other two differ for a part that keeps its keys and
// are equal for a part that drops them, hence the expected value !p.keeps.
TEST_P(UnknownKeys, TakePartInEqualityOnlyWhereKept) {
    const Part& p = GetParam();
    const yaml::Value one = tree("{" + p.body + ", extra: {a: 1, b: 2}}");
    EXPECT_EQ(p.read_equal(one, tree("{" + p.body + ", extra: {b: 2, a: 1}}")), true);
    EXPECT_EQ(p.read_equal(one, tree("{" + p.body + ", extra: {a: 1, b: 3}}")), !p.keeps);
    EXPECT_EQ(p.read_equal(one, tree("{" + p.body + "}")), !p.keeps);
}

// The type name becomes part of the test name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Parts, UnknownKeys, testing::ValuesIn(parts()),
                         [](const auto& info) { return info.param.type; });

// Nested parts keep their own keys: a key inside `author` stays inside `author`.
TEST(UnknownKeysNested, StayWithTheRecordThatHoldsThem) {
    // Three levels each hold one unknown key with a name of its own: the action, its commit spec
    // and the author. A key that slipped to an outer or inner level would show up in the wrong
    // unknown_fields below.
    auto action = yaml::decode<PendingMergeAction>(tree(
        "kind: true_merge\n"
        "target_branch: main\n"
        "before_commit: b\n"
        "source_commit: s\n"
        "commit_message: m\n"
        "expected_result: commit\n"
        "commit_spec:\n"
        "  tree_oid: t\n"
        "  author: {name: a, email: e, time_seconds: 1, timezone_offset_minutes: 0, extra: 1}\n"
        "  committer: {name: c, email: e, time_seconds: 2, timezone_offset_minutes: 0}\n"
        "  spec_extra: x\n"
        "action_extra: y\n"));
    ASSERT_TRUE(action.has_value()) << action.error().message;
    EXPECT_EQ(action->unknown_fields, (yaml::UnknownFields{{"action_extra", yaml::Value("y")}}));
    ASSERT_TRUE(action->commit_spec.has_value());
    EXPECT_EQ(action->commit_spec->unknown_fields, (yaml::UnknownFields{{"spec_extra", yaml::Value("x")}}));
    EXPECT_EQ(action->commit_spec->author.unknown_fields, (yaml::UnknownFields{{"extra", yaml::Value(1)}}));
    // The author's extra key must not leak into the other signature, which is of the same kind.
    EXPECT_TRUE(action->commit_spec->committer.unknown_fields.empty());
    // Each unknown key is written after the declared keys of its own level: extra follows the
    // author's offset, spec_extra follows the whole committer block, and action_extra comes last.
    // The signatures were read in flow form and are written in block form.
    EXPECT_EQ(text_of(yaml::encode(*action)),
              "kind: true_merge\n"
              "target_branch: main\n"
              "before_commit: b\n"
              "source_commit: s\n"
              "commit_message: m\n"
              "expected_result: commit\n"
              "commit_spec:\n"
              "  tree_oid: t\n"
              "  author:\n"
              "    name: a\n"
              "    email: e\n"
              "    time_seconds: 1\n"
              "    timezone_offset_minutes: 0\n"
              "    extra: 1\n"
              "  committer:\n"
              "    name: c\n"
              "    email: e\n"
              "    time_seconds: 2\n"
              "    timezone_offset_minutes: 0\n"
              "  spec_extra: x\n"
              "action_extra: y\n");
}

// A part kept in a record with an unknown key and the same part without it are not equal; a
// copy is.
TEST(UnknownKeysNested, CopiesCarryThemAlong) {
    auto record = yaml::decode<MergeParticipantRecord>(
        tree("{path: a, target_kind: member, target_branch: main, before_commit: b, source_commit: s, "
             "commit_message: m, state: planned, future: {x: 1}}"));
    ASSERT_TRUE(record.has_value());
    const MergeParticipantRecord copy = *record;
    EXPECT_EQ(copy, *record);
    EXPECT_EQ(copy.unknown_fields.at("future"), tree("{x: 1}"));
    // The change is made on a second copy, so the record stays as it was read. Only the value
    // under future differs, which means that the inequality below can come from nothing but the
    // unknown keys.
    MergeParticipantRecord changed = copy;
    changed.unknown_fields.at("future") = tree("{x: 2}");
    EXPECT_NE(changed, *record);
}

}  // namespace
