// The acceptance evidence of a version 1 record: the accepted workspace block, the member audit and
// the accepted lock rows, with their exact written form and their readers, the rows on both of
// their roads (the record's strict tree and lock text).

#include "workspace_ops/merge/model/v1/acceptance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sample_ids.hpp"
#include "tree.hpp"
#include "yaml/bind.hpp"
#include "yaml/decode.hpp"

namespace {

namespace yaml = qov_core::yaml;
using namespace qov_core::workspace_ops::merge::model::v1::acceptance;
using merge_model_test::block_of;
using merge_model_test::pair_digest;
using merge_model_test::read_and_rewrite;
using merge_model_test::ReaderCase;
using merge_model_test::sha1_a;
using merge_model_test::sha1_b;
using merge_model_test::strict_tree;
using merge_model_test::text_of;
using qov_core::artifact::ArtifactSourceKind;

using Source = AcceptedMetadataSourceV1;
using Base = AcceptedRootBaseV1;
using AuditEntry = MemberAcceptanceV1;

// Stands for the root's commit wherever one appears below. Forty hex digits is the length of a
// full SHA-1.
const std::string sha1_r(40, 'e');

// Sets every known key except upstream, which stays empty and is therefore written as `upstream:
// null`. Nothing is put in unknown_fields; callers add kept keys themselves.
AcceptedLockMemberV1 lock_row(std::string path, std::string commit) {
    AcceptedLockMemberV1 row;
    row.path = std::move(path);
    row.source_id = "src_app";
    row.source_kind = ArtifactSourceKind::Git;
    row.commit = std::move(commit);
    row.branch = "main";
    row.detached = false;
    row.dirty = false;
    row.materialized = true;
    return row;
}

// The written form of lock_row("apps/web", sha1_b): nine keys in fixed order, with the unset
// upstream as null. Kept keys would follow the last line, so a test can append them to this
// string.
const std::string app_row_text = "path: apps/web\nsource_id: src_app\nsource_kind: git\ncommit: " + sha1_b +
                                 "\nbranch: main\ndetached: false\nupstream: null\ndirty: false\nmaterialized: true\n";

// Every variant and every optional key present: the root is selected, so the metadata comes from its
// resulting commit and the base is attached.
AcceptedWorkspaceV1 full_block() {
    AcceptedWorkspaceV1 block;
    // Each digest in the block is made from a different pair, so two fields swapped by the writer
    // or the reader change the text instead of passing unnoticed.
    block.operation_baseline_lock_sha256 = pair_digest("a1");
    block.metadata_base = {Source{Source::SelectedRootResult{sha1_r}}, "manifest text\n", pair_digest("b2"),
                           "lock text\n", pair_digest("c3")};
    block.lock = {"accepted lock\n", pair_digest("d4")};
    // The integration's resulting commit, the final checkout and the lock row all name sha1_b: the
    // member ended on the commit it was integrated to, and the lock records that one.
    block.member_audit["mem_app"] =
        AuditEntry{AuditEntry::Selected{{"main", sha1_a, sha1_b}, {"main", sha1_b}, lock_row("apps/web", sha1_b)}};
    AcceptedLockMemberV1 kept = lock_row("libs/kept", sha1_a);
    // Added in the reverse of their written order. The writer puts kept keys in byte order, so
    // `origin` comes out before `zz_later`, both after `materialized`.
    kept.unknown_fields["zz_later"] = yaml::Value(true);
    kept.unknown_fields["origin"] = yaml::Value("vendor");
    block.member_audit["mem_kept"] = AuditEntry{AuditEntry::UnselectedPresent{kept}};
    // The capital M is deliberate work for the ordering: 'M' sorts before 'm' in byte order, so
    // this entry, added last, is written first. An order that ignored case would put it between
    // mem_app and mem_kept.
    block.member_audit["Mem_gone"] = AuditEntry{AuditEntry::Absent{}};
    // The four hashes go in as lock worktree, manifest worktree, lock commit, manifest commit.
    // That is the order of the written keys too, with the lock ahead of the manifest in each pair.
    block.root = {Base{Base::BornAttached{sha1_r, "main"}},
                  "main",
                  {pair_digest("f5"), pair_digest("a6"), pair_digest("b7"), pair_digest("c8")}};
    return block;
}

// The exact text expected for full_block(). The embedded files end in a newline, so they appear as
// `|` blocks. The indentation of the selected member's `path` is split over two literals, two
// spaces at the end of one and four at the start of the next, which makes the six that its sibling
// keys have. Editing either literal alone breaks the nesting.
const std::string full_block_text =
    "operation_baseline_lock_sha256: " + pair_digest("a1") +
    "\nmetadata_base:\n  source:\n    kind: selected_root_result\n    commit: " + sha1_r +
    "\n  manifest_exact_yaml: |\n    manifest text\n  manifest_sha256: " + pair_digest("b2") +
    "\n  lock_exact_yaml: |\n    lock text\n  lock_sha256: " + pair_digest("c3") +
    "\nlock:\n  exact_yaml: |\n    accepted lock\n  sha256: " + pair_digest("d4") +
    "\nmember_audit:\n  Mem_gone:\n    kind: absent\n  mem_app:\n    kind: selected\n    integration:\n"
    "      branch: main\n      before_commit: " +
    sha1_a + "\n      resulting_commit: " + sha1_b +
    "\n    final_checkout:\n      branch: main\n      commit: " + sha1_b + "\n    lock_member:\n  " +
    "    path: apps/web\n      source_id: src_app\n      source_kind: git\n      commit: " + sha1_b +
    "\n      branch: main\n      detached: false\n      upstream: null\n      dirty: false\n"
    "      materialized: true\n  mem_kept:\n    kind: unselected_present\n    lock_member:\n      path: libs/kept\n"
    "      source_id: src_app\n      source_kind: git\n      commit: " +
    sha1_a +
    "\n      branch: main\n      detached: false\n      upstream: null\n      dirty: false\n"
    "      materialized: true\n      origin: vendor\n      zz_later: true\n"
    "root:\n  base:\n    kind: born_attached\n    commit: " +
    sha1_r +
    "\n    symbolic_branch: main\n  publication_branch: main\n  baseline_artifact_hashes:\n"
    "    lock_worktree_sha256: " +
    pair_digest("f5") + "\n    manifest_worktree_sha256: " + pair_digest("a6") +
    "\n    lock_commit_sha256: " + pair_digest("b7") + "\n    manifest_commit_sha256: " + pair_digest("c8") + "\n";

// ------------------------------------------------------------------ writers

TEST(AcceptanceWriter, WritesEveryKeyInTableOrderAndReadsBackEqual) {
    // Goes all the way round: value to text, text through the strict tree to a value, and that
    // value to a tree again. The text comparison fixes key order and quoting, the value comparison
    // shows that nothing was lost on reading, and the last one compares the two encoded trees.
    const AcceptedWorkspaceV1 block = full_block();
    const std::string text = text_of(yaml::encode(block));
    EXPECT_EQ(text, full_block_text);
    auto read = yaml::decode<AcceptedWorkspaceV1>(strict_tree(text));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, block);
    EXPECT_EQ(yaml::encode(*read), yaml::encode(block));
}

TEST(AcceptanceWriter, AbsentOptionalTextsAreWrittenAsNull) {
    // A detached root without the files in its head: nothing to publish onto, no commit digests.
    AcceptedWorkspaceV1 block = full_block();
    // This variant carries no commit, so `kind` is the only key under `source` and
    // manifest_exact_yaml follows it directly, which the first search below relies on.
    block.metadata_base.source = Source{Source::OperationBaseline{}};
    block.member_audit.clear();
    // Short words serve as digests here and still read back equal, so the reader takes a digest as
    // plain text and does not check its length or alphabet.
    block.root = {Base{Base::BornDetached{sha1_r}}, std::nullopt, {"lw", "mw", std::nullopt, std::nullopt}};
    const yaml::Value written = yaml::encode(block);
    const std::string text = text_of(written);
    EXPECT_NE(text.find("  source:\n    kind: operation_baseline\n  manifest_exact_yaml:"), std::string::npos) << text;
    // An empty audit is written as `{}` and not left out. It has to be, because the reader refuses
    // a block without member_audit, while publication_branch and the two commit digests may be
    // missing.
    EXPECT_NE(text.find("\nmember_audit: {}\nroot:\n  base:\n    kind: born_detached\n    commit: " + sha1_r +
                        "\n  publication_branch: null\n  baseline_artifact_hashes:\n    lock_worktree_sha256: lw\n"
                        "    manifest_worktree_sha256: mw\n    lock_commit_sha256: null\n"
                        "    manifest_commit_sha256: null\n"),
              std::string::npos)
        << text;
    // The keys left out of a mapping read the same as the nulls.
    auto read = yaml::decode<RootPublicationInputV1>(
        block_of("{baseline_artifact_hashes: {manifest_worktree_sha256: mw, lock_worktree_sha256: lw}, "
                 "base: {commit: " +
                 sha1_r + ", kind: born_detached}}"));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // The input above lists its keys in another order and omits three of them, yet equals the root
    // that was written with nulls. Key order and the choice between null and absent carry no
    // meaning here.
    EXPECT_EQ(*read, block.root);
}

// An unborn branch has no commit yet, so this variant has no commit key at all rather than a null
// one.
TEST(AcceptanceWriter, AnUnbornRootWritesItsBranchAlone) {
    EXPECT_EQ(text_of(yaml::encode(Base{Base::UnbornAttached{"main"}})),
              "kind: unborn_attached\nsymbolic_branch: main\n");
}

TEST(AcceptanceValues, RowsDifferingOnlyInAKeptKeyAreUnequal) {
    // The comparisons build on each other: first a kept key present on one side only, then the
    // same key with different values. Both the names and the values of kept keys must count in
    // equality, or a changed row could pass for the old one.
    const AcceptedLockMemberV1 plain = lock_row("apps/web", sha1_a);
    AcceptedLockMemberV1 kept = plain;
    kept.unknown_fields["note"] = yaml::Value("x");
    EXPECT_NE(plain, kept);
    AcceptedLockMemberV1 other_value = kept;
    other_value.unknown_fields["note"] = yaml::Value("y");
    EXPECT_NE(kept, other_value);
    AcceptedLockMemberV1 not_detached_known = plain;
    not_detached_known.detached.reset();
    EXPECT_NE(plain, not_detached_known);  // absent is not false
}

// ------------------------------------------------------------------ readers of the record's tree

class AcceptanceReaders : public testing::TestWithParam<ReaderCase> {};

// Each case folds success and failure into one string: the value written back, `absent` for a
// null, or `refused: ` and the message. A single comparison then covers what was read, what was
// dropped and why something was turned down.
TEST_P(AcceptanceReaders, ReadAsTheTablesSay) {
    const ReaderCase& c = GetParam();
    EXPECT_EQ(c.read(block_of(c.input)), c.expected);
}

// One reader per type under test. The case tables pick the type by naming one of these, so the
// same input text could be run against any of them.
const auto block = read_and_rewrite<AcceptedWorkspaceV1>;
const auto source = read_and_rewrite<Source>;
const auto base = read_and_rewrite<Base>;
const auto entry = read_and_rewrite<AuditEntry>;

// A whole block around the given metadata base, audit and root.
std::string block_text(const std::string& metadata_base, const std::string& audit, const std::string& root) {
    // The arguments are flow YAML and are pasted in unchanged. The baseline digest and the lock
    // are filled with valid words, so a refusal comes from the part the caller passed. For
    // instance, `~` as the metadata base gives `metadata_base: ~`.
    return "{operation_baseline_lock_sha256: l, metadata_base: " + metadata_base +
           ", lock: {exact_yaml: x, sha256: s}, member_audit: " + audit + ", root: " + root + "}";
}
const std::string a_base =
    "{source: {kind: operation_baseline}, manifest_exact_yaml: m, manifest_sha256: ms, "
    "lock_exact_yaml: k, lock_sha256: ks}";
// Leaves out publication_branch and both commit digests, which are optional, so this is the
// smallest root that still reads.
const std::string a_root =
    "{base: {kind: born_detached, commit: c}, baseline_artifact_hashes: "
    "{lock_worktree_sha256: lw, manifest_worktree_sha256: mw}}";
// Holds only the three required keys of a row. When it is written back, the other six appear as
// null.
const std::string row_flow = "{path: p, source_id: s, source_kind: git}";
// Lists of three or more variants are worded `one of ...`, while a list of two is worded with
// `or`, as the unknown_source case shows.
const std::string three_bases = "one of `born_attached`, `born_detached`, `unborn_attached`";
const std::string three_entries = "one of `selected`, `unselected_present`, `absent`";

// A null where a plain struct such as metadata_base is expected reads as an empty mapping, so the
// refusal names its first required key, `source`, just as `{}` for the root names `base`. With
// several keys missing, the first in table order is reported: lock before root. A value of the
// wrong type is refused as soon as it is met, so digest_as_a_number reports the integer although
// nearly every other key is missing too. A null for the whole block is not an error but reads as
// absent.
INSTANTIATE_TEST_SUITE_P(
    AcceptedWorkspace, AcceptanceReaders,
    testing::Values(
        ReaderCase{"null_is_absent", block, "~", "absent"},
        ReaderCase{"a_sequence", block, "[a]", "refused: invalid type: sequence, expected struct AcceptedWorkspaceV1"},
        ReaderCase{"null_metadata_base_names_source", block, block_text("~", "{}", a_root),
                   "refused: missing field `source`"},
        ReaderCase{"empty_root_names_base", block, block_text(a_base, "{}", "{}"), "refused: missing field `base`"},
        ReaderCase{"without_lock_and_root_names_lock", block,
                   "{operation_baseline_lock_sha256: l, metadata_base: " + a_base + ", member_audit: {}}",
                   "refused: missing field `lock`"},
        ReaderCase{"without_member_audit", block,
                   "{operation_baseline_lock_sha256: l, metadata_base: " + a_base +
                       ", lock: {exact_yaml: x, sha256: s}, root: " + a_root + "}",
                   "refused: missing field `member_audit`"},
        ReaderCase{"digest_as_a_number", block, "{operation_baseline_lock_sha256: 12}",
                   "refused: invalid type: integer `12`, expected a string"},
        ReaderCase{"audit_as_a_sequence", block, block_text(a_base, "[]", a_root),
                   "refused: invalid type: sequence, expected a map"},
        ReaderCase{"audit_key_not_a_string", block, block_text(a_base, "{1: {kind: absent}}", a_root),
                   "refused: invalid type: integer `1`, expected a string"},
        ReaderCase{"a_key_no_field_names_is_skipped", source, "{kind: selected_root_result, note: {a: 1}, commit: c}",
                   "kind: selected_root_result\ncommit: c\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A variant may be written as a mapping with `kind` in any place or as a sequence with the kind
// first. Sequence lengths in the messages leave the kind out: `[selected_root_result]` has length
// 0 and `[operation_baseline, c]` has length 1. The mapping form ignores a surplus commit on the
// baseline, but the sequence form refuses the surplus element. Tags fail in two ways: on the enum
// itself the message names the type, and on a value inside it the refusal is the general one about
// enum input.
INSTANTIATE_TEST_SUITE_P(
    SourceAndBase, AcceptanceReaders,
    testing::Values(
        ReaderCase{"baseline_ignores_a_commit", source, "{kind: operation_baseline, commit: c}",
                   "kind: operation_baseline\n"},
        ReaderCase{"positional_root_result", source, "[selected_root_result, c]",
                   "kind: selected_root_result\ncommit: c\n"},
        ReaderCase{
            "positional_root_result_short", source, "[selected_root_result]",
            "refused: invalid length 0, expected struct variant AcceptedMetadataSourceV1::SelectedRootResult with 1 "
            "element"},
        ReaderCase{"positional_baseline_long", source, "[operation_baseline, c]",
                   "refused: invalid length 1, expected 0 elements in sequence"},
        ReaderCase{"unknown_source", source, "{kind: root}",
                   "refused: unknown variant `root`, expected `operation_baseline` or `selected_root_result`"},
        ReaderCase{"source_as_text", source, "operation_baseline",
                   "refused: invalid type: string \"operation_baseline\", expected internally tagged enum "
                   "AcceptedMetadataSourceV1"},
        ReaderCase{"kind_last", base, "{commit: c, symbolic_branch: main, kind: born_attached}",
                   "kind: born_attached\ncommit: c\nsymbolic_branch: main\n"},
        ReaderCase{"kind_in_another_case", base, "{kind: Born_attached, commit: c, symbolic_branch: main}",
                   "refused: unknown variant `Born_attached`, expected " + three_bases},
        ReaderCase{"attached_without_branch", base, "{kind: born_attached, commit: c}",
                   "refused: missing field `symbolic_branch`"},
        ReaderCase{"tagged_commit_inside_base", base, "{kind: born_detached, commit: !sha c}",
                   "refused: untagged and internally tagged enums do not support enum input"},
        ReaderCase{"tagged_base", base, "!b {kind: born_detached, commit: c}",
                   "refused: invalid type: enum, expected internally tagged enum AcceptedRootBaseV1"},
        ReaderCase{"empty_sequence", base, "[]", "refused: missing field `kind`"},
        ReaderCase{
            "positional_attached_short", base, "[born_attached, c]",
            "refused: invalid length 1, expected struct variant AcceptedRootBaseV1::BornAttached with 2 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

// Strictness depends on depth. A surplus key beside `kind` is dropped, whereas a key inside a lock
// row is kept. The tag in tag_deep_inside sits in such a kept key and is refused before the
// missing source_id is noticed. A tag on the kind word alone is looked through. Integration and
// checkout accept a sequence, so `[main, a, b]` gives branch, before and resulting commit, but a
// lock row must be a mapping. Inside an entry a null struct is refused as a unit value and not
// read as an empty mapping, unlike metadata_base in the block.
INSTANTIATE_TEST_SUITE_P(
    MemberEntry, AcceptanceReaders,
    testing::Values(
        ReaderCase{"absent_drops_a_left_over_row", entry, "{kind: absent, lock_member: " + row_flow + "}", "kind: absent\n"},
        ReaderCase{"positional_absent_long", entry, "[absent, x]",
                   "refused: invalid length 1, expected 0 elements in sequence"},
        ReaderCase{"kind_last", entry, "{lock_member: " + row_flow + ", kind: unselected_present}",
                   "kind: unselected_present\nlock_member:\n  path: p\n  source_id: s\n  source_kind: git\n"
                   "  commit: null\n  branch: null\n  detached: null\n  upstream: null\n  dirty: null\n"
                   "  materialized: null\n"},
        ReaderCase{"capital_kind", entry, "{kind: Selected}",
                   "refused: unknown variant `Selected`, expected " + three_entries},
        ReaderCase{"hyphenated_kind", entry, "{kind: unselected-present}",
                   "refused: unknown variant `unselected-present`, expected " + three_entries},
        ReaderCase{"tagged_kind_is_its_word", entry, "{kind: !w absent}", "kind: absent\n"},
        ReaderCase{"kind_not_a_string", entry, "{kind: 1}",
                   "refused: invalid type: integer `1`, expected variant identifier"},
        ReaderCase{"without_kind", entry, "{lock_member: " + row_flow + "}", "refused: missing field `kind`"},
        ReaderCase{"selected_missing_integration_and_row", entry,
                   "{kind: selected, final_checkout: {branch: b, commit: c}}", "refused: missing field `integration`"},
        ReaderCase{
            "selected_extra_key_is_not_kept", entry,
            "{kind: selected, integration: [main, a, b], final_checkout: [main, b], lock_member: " + row_flow + ", note: x}",
            "kind: selected\nintegration:\n  branch: main\n  before_commit: a\n  resulting_commit: b\n"
            "final_checkout:\n  branch: main\n  commit: b\nlock_member:\n  path: p\n  source_id: s\n"
            "  source_kind: git\n  commit: null\n  branch: null\n  detached: null\n  upstream: null\n"
            "  dirty: null\n  materialized: null\n"},
        ReaderCase{"entry_as_text", entry, "absent",
                   "refused: invalid type: string \"absent\", expected internally tagged enum MemberAcceptanceV1"},
        ReaderCase{"tagged_entry", entry, "!e {kind: absent}",
                   "refused: invalid type: enum, expected internally tagged enum MemberAcceptanceV1"},
        ReaderCase{"tag_deep_inside", entry, "{kind: unselected_present, lock_member: {path: p, x: [1, !t 2]}}",
                   "refused: untagged and internally tagged enums do not support enum input"},
        ReaderCase{"null_integration", entry, "{kind: selected, integration: ~}",
                   "refused: invalid type: unit value, expected struct AcceptedIntegrationRefV1"},
        ReaderCase{"integration_short", entry, "{kind: selected, integration: [main]}",
                   "refused: invalid length 1, expected struct AcceptedIntegrationRefV1 with 3 elements"},
        ReaderCase{"checkout_as_text", entry, "{kind: selected, integration: [m, a, b], final_checkout: main}",
                   "refused: invalid type: string \"main\", expected struct AcceptedAttachedCheckoutV1"},
        ReaderCase{"checkout_short", entry, "{kind: selected, integration: [m, a, b], final_checkout: [main]}",
                   "refused: invalid length 1, expected struct AcceptedAttachedCheckoutV1 with 2 elements"},
        ReaderCase{"checkout_without_commit", entry,
                   "{kind: selected, integration: [m, a, b], final_checkout: {branch: m}}",
                   "refused: missing field `commit`"},
        ReaderCase{"positional_selected_short", entry, "[selected, [m, a, b]]",
                   "refused: invalid length 1, expected struct variant MemberAcceptanceV1::Selected with 3 elements"},
        ReaderCase{"positional_unselected_short", entry, "[unselected_present]",
                   "refused: invalid length 0, expected struct variant MemberAcceptanceV1::UnselectedPresent with 1 "
                   "element"},
        ReaderCase{"positional_row", entry, "[unselected_present, [p, s, git]]",
                   "refused: invalid type: sequence, expected struct AcceptedLockMemberV1"},
        ReaderCase{"null_row", entry, "{kind: unselected_present, lock_member: ~}",
                   "refused: invalid type: unit value, expected struct AcceptedLockMemberV1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The three tags sit on the block, on a plain string and on the audit map, none of them within a
// source, base or audit entry. There they have no effect on the value, while inside those variants
// a tag is refused. This is a plain TEST, so it runs once and not for each case of the tables.
TEST(AcceptanceReaders, ATagIsLookedThroughOutsideTheVariants) {
    auto read = yaml::decode<AcceptedWorkspaceV1>(
        block_of("!acc {operation_baseline_lock_sha256: !h l, metadata_base: " + a_base +
                 ", lock: {exact_yaml: x, sha256: s}, member_audit: !audit {}, root: " + a_root + "}"));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->operation_baseline_lock_sha256, "l");
}

TEST(AcceptanceReaders, AuditReadsInAnyOrderAndNullAsEmpty) {
    auto read = yaml::decode<AcceptedWorkspaceV1>(
        block_of(block_text(a_base, "{mem_b: {kind: absent}, Mem_c: {kind: absent}, mem_a: {kind: absent}}", a_root)));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // The input order is mem_b, Mem_c, mem_a. Writing sorts by byte value, so the capital comes
    // first and the result does not depend on how the record listed its members.
    EXPECT_EQ(merge_model_test::keys_of(yaml::encode(read->member_audit)),
              (std::vector<std::string>{"Mem_c", "mem_a", "mem_b"}));
    // A null audit is accepted as empty, although a missing member_audit key is refused. Written
    // back it becomes `{}`, so the null does not survive a rewrite.
    auto empty = yaml::decode<AcceptedWorkspaceV1>(block_of(block_text(a_base, "~", a_root)));
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_TRUE(empty->member_audit.empty());
    EXPECT_NE(text_of(yaml::encode(*empty)).find("\nmember_audit: {}\n"), std::string::npos);
}

// ------------------------------------------------------------------ lock rows on both roads

// A lock document as the acceptance reads lock texts: its `members` rows, every other key ignored.
struct LockRows {
    std::map<std::string, AcceptedLockMemberV1> members;
    static constexpr std::string_view yaml_name = "struct LockRows";
    // Only `members` is named, which is why keys such as schema or other in a lock text pass
    // without being read into anything.
    static constexpr auto yaml_fields() { return std::tuple(yaml::field("members", &LockRows::members)); }
};

// The row written back, or the refusal, read from lock text.
std::string from_lock_text(const std::string& text) {
    auto read = yaml::from_text<LockRows>(text);
    // Uses the same `refused: ` prefix as the record reader's results, so the expectations for the
    // two roads can be compared word for word.
    if (!read) return "refused: " + read.error().message;
    // Checked before begin() is dereferenced, which an empty map would not allow. It also reports
    // a text with two rows, where showing only the first would hide the other.
    if (read->members.size() != 1) return "rows: " + std::to_string(read->members.size());
    return text_of(yaml::encode(read->members.begin()->second));
}

// One row text with an expected result for each road. Both are spelled out even when equal, so a
// rule that changes on one road alone shows up as a failure of that case.
struct RowCase {
    const char* name;
    std::string row;        // flow text of the row
    std::string lock_text;  // what the lock-text road gives
    std::string record;     // what the record road gives
};

// GoogleTest finds this through the argument's namespace and prints the case name in failures; for
// a struct it cannot print it would show raw bytes.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class LockRowRoads : public testing::TestWithParam<RowCase> {};

TEST_P(LockRowRoads, FollowOneSetOfKeyRules) {
    const RowCase& c = GetParam();
    // The row is placed after `mem_a: ` on the same line, so a case must give it as one-line flow
    // text. The keys around `members` show that the rest of a lock is ignored.
    EXPECT_EQ(from_lock_text("schema: qov.lock/v0\nmembers:\n  mem_a: " + c.row + "\nother: [1]\n"), c.lock_text);
    EXPECT_EQ(read_and_rewrite<AcceptedLockMemberV1>(block_of(c.row)), c.record);
}

// The six optional keys in their written order. Cases that set one of them must spell out the
// whole list, since this string fits only rows where all six are empty.
const std::string nulls_after_kind =
    "commit: null\nbranch: null\ndetached: null\nupstream: null\ndirty: null\nmaterialized: null\n";
const std::string five_kinds = "one of `git`, `archive`, `package`, `local`, `generated`";

// numeric_branch is the one case where the roads part: lock text takes the plain 123 as a string
// and writes it quoted, so that it stays a string when read again, while the record's tree has
// already made it an integer and refuses it. The kept keys arrive as zeta, then alpha, mixed among
// the known ones, and are written as alpha, then zeta after all nine. A local tag inside a kept
// value is refused on both roads, even within a list.
INSTANTIATE_TEST_SUITE_P(
    Rows, LockRowRoads,
    testing::Values(
        RowCase{"six_absent_keys_written_as_null", "{path: p, source_id: s, source_kind: package}",
                "path: p\nsource_id: s\nsource_kind: package\n" + nulls_after_kind,
                "path: p\nsource_id: s\nsource_kind: package\n" + nulls_after_kind},
        RowCase{"null_reads_as_absent", "{path: p, source_id: s, source_kind: local, commit: ~, dirty: null}",
                "path: p\nsource_id: s\nsource_kind: local\n" + nulls_after_kind,
                "path: p\nsource_id: s\nsource_kind: local\n" + nulls_after_kind},
        RowCase{"numeric_branch", "{path: p, source_id: s, source_kind: git, branch: 123}",
                "path: p\nsource_id: s\nsource_kind: git\ncommit: null\nbranch: '123'\ndetached: null\nupstream: null\n"
                "dirty: null\nmaterialized: null\n",
                "refused: invalid type: integer `123`, expected a string"},
        RowCase{"kept_keys_after_the_nine_in_byte_order",
                "{zeta: [1, {b: 2}], path: p, alpha: x, source_id: s, source_kind: generated, materialized: true}",
                "path: p\nsource_id: s\nsource_kind: generated\ncommit: null\nbranch: null\ndetached: null\n"
                "upstream: null\ndirty: null\nmaterialized: true\nalpha: x\nzeta:\n- 1\n- b: 2\n",
                "path: p\nsource_id: s\nsource_kind: generated\ncommit: null\nbranch: null\ndetached: null\n"
                "upstream: null\ndirty: null\nmaterialized: true\nalpha: x\nzeta:\n- 1\n- b: 2\n"},
        RowCase{"locally_tagged_kept_value", "{path: p, source_id: s, source_kind: git, note: [!local x]}",
                "refused: untagged and internally tagged enums do not support enum input",
                "refused: untagged and internally tagged enums do not support enum input"},
        RowCase{"without_source_id", "{path: p, source_kind: git}", "refused: missing field `source_id`",
                "refused: missing field `source_id`"},
        RowCase{"capitalised_source_kind", "{path: p, source_id: s, source_kind: Git}",
                "refused: unknown variant `Git`, expected " + five_kinds,
                "refused: unknown variant `Git`, expected " + five_kinds},
        RowCase{"flag_as_text", "{path: p, source_id: s, source_kind: git, dirty: 'no'}",
                "refused: invalid type: string \"no\", expected a boolean",
                "refused: invalid type: string \"no\", expected a boolean"},
        RowCase{"row_as_text", "p", "refused: invalid type: string \"p\", expected struct AcceptedLockMemberV1",
                "refused: invalid type: string \"p\", expected struct AcceptedLockMemberV1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LockRowRoads, OnlyLockTextCanRepeatAKeyOrLeaveARowEmpty) {
    // The strict record reader refuses these texts before a row reader sees them.
    EXPECT_EQ(from_lock_text("members:\n  mem_a: {path: p, path: q, source_id: s, source_kind: git}\n"),
              "refused: duplicate field `path`");
    // A repeated key that the row does not know is not refused: the last value wins, so n is kept
    // as 2. Only the known keys, such as path, report a duplicate.
    EXPECT_EQ(from_lock_text("members:\n  mem_a: {path: p, source_id: s, source_kind: git, n: 1, n: 2}\n"),
              "path: p\nsource_id: s\nsource_kind: git\n" + nulls_after_kind + "n: 2\n");
    // A row with nothing after its colon is a null and reads as an empty mapping, so the refusal
    // names path, the first required key.
    EXPECT_EQ(from_lock_text("members:\n  mem_a:\n"), "refused: missing field `path`");
    // Two members with the same id are refused by the map and not merged, although each row is
    // valid by itself. Otherwise one of the two paths would vanish silently.
    EXPECT_EQ(
        from_lock_text("members:\n  mem_a: {path: p, source_id: s, source_kind: git}\n  mem_a: {path: q, source_id: s, "
                       "source_kind: git}\n"),
        "refused: duplicate entry with key `mem_a`");
}

TEST(LockRowRoads, ARowFromLockTextEqualsTheSameRowInTheRecord) {
    // The text has no upstream, while app_row_text shows it as null. The vendor mapping is a key
    // the row does not know, so nested kept values are compared as well.
    const std::string row_text =
        "{path: apps/web, source_id: src_app, source_kind: git, commit: " + sha1_b +
        ", branch: main, detached: false, dirty: false, materialized: true, vendor: {tier: 1}}";
    auto lock = yaml::from_text<LockRows>("members:\n  mem_app: " + row_text + "\n");
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    auto in_record = yaml::decode<AcceptedLockMemberV1>(block_of(row_text));
    ASSERT_TRUE(in_record.has_value()) << in_record.error().message;
    // Compares the values and not their texts, so a kept value that came out with a different type
    // on one road would count as a difference even if it printed alike.
    EXPECT_EQ(lock->members.at("mem_app"), *in_record);
    EXPECT_EQ(text_of(yaml::encode(*in_record)), app_row_text + "vendor:\n  tier: 1\n");
}

TEST(LockRowRoads, AliasExpansionIsBoundedOnLockText) {
    std::string bomb = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // Each level is a list of ten aliases to the level before it. a0 holds 10 words, a1 stands for
    // 100, and a9 for 10 to the power of 10, all from a text of ten short lines.
    for (int level = 1; level < 10; ++level) {
        const std::string prev = "*a" + std::to_string(level - 1);
        bomb += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i) bomb += (i > 0 ? ", " : "") + prev;
        bomb += "]\n";
    }
    // The alias is placed in a key the row does not know, because such values are kept. Reading
    // the row would mean building the whole expansion and not just skipping over it.
    bomb += "members:\n  mem_a: {path: p, source_id: s, source_kind: git, bomb: *a9}\n";
    // The steady clock does not jump when the system time is set, so the measured span is real.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(from_lock_text(bomb), "refused: repetition limit exceeded");
    // The right message is not enough: the refusal must come while the expansion is still small.
    // Ten billion words could not be built within a second, so this bound fails if the limit is
    // applied only afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    // An ordinary lock that names one value twice still reads.
    EXPECT_EQ(
        from_lock_text("members:\n  mem_a: {path: p, source_id: &src src_shared, source_kind: git, mirror: *src}\n"),
        "path: p\nsource_id: src_shared\nsource_kind: git\n" + nulls_after_kind + "mirror: src_shared\n");
}

}  // namespace
