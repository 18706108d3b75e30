// Putting kept unknown keys back into a rewritten merge record, and the two manifest rewrites
// that transitions apply first.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest_text.hpp"
#include "support/git_fixture.hpp"
#include "support/source_tree.hpp"
#include "tree.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/extract.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/identity.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/overlay.hpp"
#include "yaml/emit.hpp"

namespace {

namespace yaml = qov_core::yaml;
namespace uf = qov_core::workspace_ops::merge::record_wire::unknown_fields;
using merge_model_test::child;
using merge_model_test::keys_of;
using merge_model_test::locator_texts;
using merge_model_test::map_child;
using merge_model_test::row;
using merge_model_test::strict_tree;
using merge_model_test::text_of;
using merge_model_test::tree;
using Texts = std::vector<std::string>;

// A failed extraction marks the test as failed and yields an empty manifest, so the caller runs on
// with no entries. The check is an `EXPECT` because an `ASSERT` returns without a value and cannot
// be used in a function that returns one.
uf::UnknownFieldManifest manifest_of(const yaml::Value& record) {
    auto m = uf::extract::extract_v1(record);
    EXPECT_TRUE(m.has_value()) << m.error().detail;
    return m ? *m : uf::UnknownFieldManifest{};
}

// The detail of a failed re-application, or the locators of the manifest it returns.
Texts apply(const uf::UnknownFieldManifest& current, yaml::Value& replacement) {
    auto applied = current.apply_surviving(replacement);
    return applied ? locator_texts(*applied) : Texts{"refused: " + applied.error().detail};
}

std::string resolved(const std::string& text, const uf::ContainerPath& path) {
    const yaml::Value record = tree(text);
    auto found = uf::overlay::resolve_container(record, path);
    if (!found) return "refused: " + found.error().detail;
    // A null pointer is a normal answer, meaning that the container no longer exists, and is kept
    // apart from a refusal. `record` is a local because `found` points into it.
    return *found == nullptr ? "gone" : text_of(yaml::Value(**found));
}

uf::SemanticIdentity hash_row(std::string path) {
    return {"candidate_hash", {{"path", uf::IdentityValue::string(std::move(path))}}, 0};
}
// Builds the identity of a drift row that has only its kind. The six other fields must be there as
// nulls and in this order, as `participant_drift` lists them, or the identity would match no row.
// `occurrence` counts rows of equal identity from 0.
uf::SemanticIdentity drift_row(std::string kind, std::uint64_t occurrence) {
    std::vector<uf::IdentityField> fields{{"kind", uf::IdentityValue::string(std::move(kind))}};
    for (const char* key : {"expected_branch", "live_branch", "expected_head", "live_head", "expected_merge_head",
                            "live_merge_head"}) {
        fields.emplace_back(key, uf::IdentityValue::null());
    }
    return {"participant_drift", std::move(fields), occurrence};
}

TEST(ResolveContainer, FollowsKeysRowsAndTags) {
    const std::string record = "{publication: {candidate_hashes: [{path: a, sha256: x}, {path: b, sha256: y}], "
                               "candidate: null}, recovery_context: !t {origin_state: preserving}, "
                               "participants: {m: {drift: [{kind: k}, {kind: j}, {kind: k, n: 1}]}}, s: [1]}";
    const uf::ContainerPath hashes{child("publication"), child("candidate_hashes")};
    struct Case {
        std::string name;
        uf::ContainerPath path;
        std::string expected;
    };
    // A missing or null container gives "gone", while a shape that does not fit the path is
    // refused. A row segment works on a list, by searching its rows, and on a mapping, by
    // comparing that mapping's own identity; the tag on `recovery_context` does not hide it.
    // Repeated drift rows are counted per identity: for `drift_row("k", 1)` the row at index 0 is
    // number 0, `j` is passed over, and the row at index 2 is number 1, hence `n: 1`.
    const std::vector<Case> cases = {
        {"row of a list by identity", {hashes[0], hashes[1], row(hash_row("b"))}, "path: b\nsha256: y\n"},
        {"row that is gone", {hashes[0], hashes[1], row(hash_row("c"))}, "gone"},
        {"null key", {child("publication"), child("candidate")}, "gone"},
        {"missing key", {child("baseline")}, "gone"},
        {"single block in place, through a tag",
         {child("recovery_context"),
          row({"recovery_context", {{"origin_state", uf::IdentityValue::string("preserving")}}, 0})},
         "origin_state: preserving\n"},
        {"single block of another identity",
         {child("recovery_context"),
          row({"recovery_context", {{"origin_state", uf::IdentityValue::string("rolling_back")}}, 0})},
         "gone"},
        {"counted drift row", {child("participants"), map_child("m"), child("drift"), row(drift_row("k", 1))},
         "kind: k\nn: 1\n"},
        {"container not a mapping", {child("s")}, "refused: unknown-field container is not a mapping"},
        {"key through a list", {child("s"), child("x")}, "refused: unknown-field path traverses a non-mapping value"},
        {"row through a scalar", {child("recovery_context"), child("origin_state"), row(hash_row("a"))},
         "refused: identity path traverses neither a mapping nor a sequence"},
        {"row of an unknown kind", {hashes[0], hashes[1], row({"catalog_row", {}, 0})},
         "refused: unknown semantic identity kind 'catalog_row'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolved(record, c.path), c.expected);
    }
    EXPECT_EQ(resolved("{p: [x]}", {child("p"), row(hash_row("a"))}), "refused: identity sequence row is not a mapping");
    // A candidate hash goes by `path`, so both rows answer to `a` although their hashes differ.
    // The lookup refuses instead of picking one, since a key could then land in the wrong row.
    EXPECT_EQ(resolved("{p: [{path: a, sha256: x}, {path: a, sha256: y}]}", {child("p"), row(hash_row("a"))}),
              "refused: identity sequence contains a duplicate identity");
}

// Holds five unknown keys, one in each of five containers: `x` at the root, `own` in both
// participants, `extra` in the error and `later` in the publication.
const std::string current_record = R"({
  x: 1,
  participants: {
    mem_a: {path: apps/a, target_kind: member, own: 1, error: {code: GitFailed, message: m, extra: 2}},
    mem_b: {path: apps/b, target_kind: member, own: 3}},
  publication: {step: s, later: 4}})";

TEST(ApplySurviving, KeysFollowTheirContainers) {
    const uf::UnknownFieldManifest current = manifest_of(tree(current_record));
    ASSERT_EQ(current.entries.size(), 5u);

    // mem_b is gone, mem_a moved (its error's keys are bound to the old path), publication emptied.
    yaml::Value replacement = tree("{participants: {mem_a: {path: apps/moved, target_kind: member, "
                                   "error: {code: GitFailed, message: m}}}, publication: null}");
    // `own` survives because its participant is addressed by the map key `mem_a`. The error's
    // address also contains the participant's path, so after the move from `apps/a` to
    // `apps/moved` it no longer resolves and `extra` is dropped, though the error itself is
    // unchanged.
    EXPECT_EQ(apply(current, replacement), (Texts{"x", "participants/<mem_a>.own"}));
    EXPECT_EQ(replacement, tree("{participants: {mem_a: {path: apps/moved, target_kind: member, "
                                "error: {code: GitFailed, message: m}, own: 1}}, publication: null, x: 1}"));
}

TEST(ApplySurviving, ReinsertedKeysGoToTheEndOfTheirMapping) {
    const uf::UnknownFieldManifest current = manifest_of(tree(current_record));
    yaml::Value replacement = tree("{participants: {mem_a: {path: apps/a, target_kind: member, "
                                   "error: {code: GitFailed, message: m}}, mem_b: {path: apps/b, target_kind: member}}, "
                                   "publication: {step: t}}");
    auto applied = current.apply_surviving(replacement);
    ASSERT_TRUE(applied.has_value()) << applied.error().detail;
    // Nothing was dropped, so the returned manifest equals the one applied. The changed `step` has
    // no part in this, as it is a known field and not part of an address.
    EXPECT_EQ(*applied, current);
    const yaml::Mapping& root = *replacement.get_if<yaml::Mapping>();
    // `x` came first in the source record but ends up last: positions are not remembered, and
    // re-inserted keys are appended.
    EXPECT_EQ(keys_of(replacement), (Texts{"participants", "publication", "x"}));
    EXPECT_EQ(keys_of(*root.find("publication")), (Texts{"step", "later"}));
    const yaml::Value& mem_a = *root.find("participants")->get_if<yaml::Mapping>()->find("mem_a");
    EXPECT_EQ(keys_of(mem_a), (Texts{"path", "target_kind", "error", "own"}));
    EXPECT_EQ(keys_of(*mem_a.get_if<yaml::Mapping>()->find("error")), (Texts{"code", "message", "extra"}));
}

TEST(ApplySurviving, AReplacementMayCarryOnlyWhatSurvives) {
    const uf::UnknownFieldManifest current = manifest_of(tree(current_record));
    struct Case {
        std::string name, replacement;
        Texts expected;
    };
    // A replacement is checked by address and value together. `x: 1` at the root is accepted
    // because the manifest holds just that, while `x: 2` and an `x` inside `publication` are
    // refused under the same message. Keys whose containers are absent, such as those of the
    // participants here, are left out without an error.
    const std::vector<Case> cases = {
        {"a surviving key with the same value passes, written once", "{x: 1, publication: {step: s, later: 4}}",
         {"x", "publication.later"}},
        {"a surviving key with another value", "{x: 2}", {"refused: replacement contains unauthorized unknown field 'x'"}},
        {"a key never seen", "{y: 1}", {"refused: replacement contains unauthorized unknown field 'y'"}},
        {"a kept key under a container that did not hold it", "{publication: {step: s, x: 1}}",
         {"refused: replacement contains unauthorized unknown field 'x'"}},
        {"a replacement that cannot be read for keys", "{publication: []}", {"refused: publication is not a mapping"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        yaml::Value replacement = tree(c.replacement);
        EXPECT_EQ(apply(current, replacement), c.expected);
    }
    yaml::Value once = tree("{x: 1}");
    ASSERT_EQ(apply(current, once), Texts{"x"});
    // The locator list cannot show a key written twice, so the keys of the mapping itself are
    // checked.
    EXPECT_EQ(keys_of(once), Texts{"x"});
}

std::string golden_record() {
    return qov_test::read_file(qov_test::source_file("tests/merge_model/golden") / "record_v1_full.yaml");
}

TEST(ApplySurviving, ARecordRewrittenFromItsModelKeepsEveryKeyOnce) {
    // The model itself keeps the top-level keys and those of participants and accepted lock rows;
    // the others come back only through the manifest. Each is written once.
    std::string text = golden_record();
    const std::string row_key = "  member_id: mem_app\n";
    // The search starts at `pending_preservation:` so that an earlier line with the same member is
    // not taken. If either text is missing, `at` is `npos` and the test stops before inserting.
    const std::size_t at = text.find(row_key, text.find("pending_preservation:"));
    ASSERT_NE(at, std::string::npos);
    text.insert(at + row_key.size(), "    since: 3\n");
    const std::string origin = "  origin_state: rolling_back\n";
    // Each insertion searches the text again, since an earlier one shifts later offsets. The
    // leading spaces decide which mapping the new key joins.
    text.insert(text.find(origin) + origin.size(), "  cause: power\n");
    // A participant keeps its own unknown keys in its model and writes them after its fields.
    text.insert(text.find("publication:\n"), "    reviewed_by: ops\n");
    const yaml::Value original = strict_tree(text);
    const uf::UnknownFieldManifest current = manifest_of(original);
    ASSERT_EQ(current.entries.size(), 6u);

    auto record = qov_core::workspace_ops::merge::model::v1::read_merge_record_v1(original);
    ASSERT_TRUE(record.has_value()) << record.error().message;
    yaml::Value replacement = yaml::encode(*record);
    auto applied = current.apply_surviving(replacement);
    ASSERT_TRUE(applied.has_value()) << applied.error().detail;
    EXPECT_EQ(*applied, current);
    // Comparing printed text is stricter than comparing manifests: known fields and the order of
    // keys must match too. The keys added above must therefore stand where the rewrite puts them.
    EXPECT_EQ(text_of(replacement), text_of(original));
}

TEST(DriftRetirement, DropsTheRetiredRowAndMovesLaterOnesDown) {
    // The rows of kind `k` in `m` have n 0, 1 and 2 and so occurrences 0, 1 and 2; `j` stands
    // between them and has its own count.
    const yaml::Value record = tree("{participants: {m: {drift: [{kind: k, n: 0}, {kind: k, n: 1}, {kind: j, n: 9}, "
                                    "{kind: k, n: 2}]}, o: {drift: [{kind: k, n: 7}]}}}");
    const uf::UnknownFieldManifest current = manifest_of(record);
    // Retiring occurrence 1 removes the key with n 1 and renumbers occurrence 2 to 1. Without
    // that, the manifest applied to the shortened list would put n 1 on the last `k` row and lose
    // n 2, because the row once counted as 2 is now counted as 1.
    auto retired = current.after_participant_drift_retirement("m", drift_row("k", 1));
    ASSERT_TRUE(retired.has_value()) << retired.error().detail;
    // Each key's value n tells the drift row it came from.
    EXPECT_EQ(retired->entries.size(), 4u);
    auto value_at = [&](const std::string& participant, const uf::SemanticIdentity& id) -> std::string {
        uf::UnknownFieldLocator l{{child("participants"), map_child(participant), child("drift"), row(id)}, "n"};
        auto it = retired->entries.find(l);
        return it == retired->entries.end() ? "none" : text_of(it->second);
    };
    EXPECT_EQ(value_at("m", drift_row("k", 0)), "0\n");
    EXPECT_EQ(value_at("m", drift_row("k", 1)), "2\n");
    EXPECT_EQ(value_at("m", drift_row("k", 2)), "none");
    EXPECT_EQ(value_at("m", drift_row("j", 0)), "9\n");
    EXPECT_EQ(value_at("o", drift_row("k", 0)), "7\n");

    // The rewritten manifest fits the record with the row removed.
    yaml::Value without = tree("{participants: {m: {drift: [{kind: k}, {kind: j}, {kind: k}]}, o: {drift: [{kind: k}]}}}");
    auto applied = retired->apply_surviving(without);
    ASSERT_TRUE(applied.has_value()) << applied.error().detail;
    EXPECT_EQ(without, tree("{participants: {m: {drift: [{kind: k, n: 0}, {kind: j, n: 9}, {kind: k, n: 2}]}, "
                            "o: {drift: [{kind: k, n: 7}]}}}"));
}

TEST(DerivedAcceptedLockMembers, AdmitsNewKeysOnlyOnLockMemberRows) {
    // The first placeholder adds keys inside `lock_member`, the second adds them in
    // `accepted_workspace` beside `member_audit`.
    const std::string audit = "{accepted_workspace: {member_audit: {mem_a: {kind: selected, lock_member: {path: a%s}}}"
                              "%s}, x: 1}";
    auto with = [&](const std::string& row_extra, const std::string& audit_extra) {
        std::string t = audit;
        // Each `find` takes the first placeholder left, so the row text must be filled in before
        // the other.
        t.replace(t.find("%s"), 2, row_extra);
        t.replace(t.find("%s"), 2, audit_extra);
        return manifest_of(tree(t));
    };
    uf::UnknownFieldManifest current = manifest_of(tree("{x: 1}"));

    auto admitted = current;
    ASSERT_TRUE(admitted.authorize_derived_accepted_lock_members(with(", pinned_by: release", "")).has_value());
    EXPECT_EQ(locator_texts(admitted), (Texts{"x", "accepted_workspace/member_audit/<mem_a>/lock_member.pinned_by"}));

    struct Case {
        std::string name;
        uf::UnknownFieldManifest derived;
        std::string detail;
    };
    // The first two cases carry `x: 1` unchanged, so the new key alone causes the refusal. A key
    // one level above `lock_member` is refused although it belongs to the same member, and a key
    // already held may not change its value.
    const std::vector<Case> refused = {
        {"one level higher", manifest_of(tree("{accepted_workspace: {member_audit: {mem_a: {kind: selected, "
                                              "pinned_by: release}}}, x: 1}")),
         "derived v1 record introduced unauthorized unknown field 'pinned_by'"},
        {"on the audit itself", with("", ", note: n"), "derived v1 record introduced unauthorized unknown field 'note'"},
        {"a held key changed", manifest_of(tree("{x: 2}")), "unknown field 'x' changed while deriving accepted lock audit"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto manifest = current;
        auto result = manifest.authorize_derived_accepted_lock_members(c.derived);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().detail, c.detail);
    }
}

}  // namespace
