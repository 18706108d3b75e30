// Addresses of unknown record keys: their order, the identities of list rows, and what the
// extraction collects or refuses.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest_text.hpp"
#include "tree.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/extract.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/identity.hpp"

namespace {

namespace yaml = qov_core::yaml;
namespace uf = qov_core::workspace_ops::merge::record_wire::unknown_fields;
using merge_model_test::child;
using merge_model_test::identity_text;
using merge_model_test::locator_texts;
using merge_model_test::map_child;
using merge_model_test::row;
using merge_model_test::tree;
using IV = uf::IdentityValue;

// Builds a row identity with the fields in the order given, without sorting or checking them. The
// order tests depend on that, because identities are compared field by field from the front;
// `occurrence` stays 0 unless a case is about telling repeated rows apart.
uf::SemanticIdentity id(std::string kind, std::vector<uf::IdentityField> fields, std::uint64_t occurrence = 0) {
    return {std::move(kind), std::move(fields), occurrence};
}
uf::UnknownFieldLocator at(uf::ContainerPath path, std::string field) { return {std::move(path), std::move(field)}; }

// Many pairs make a part that is compared later point the other way, so that a comparison done in
// the wrong sequence fails. For example `child("z")` must come before `map_child("a")`: if keys
// were compared ahead of the segment type, "z" would land after "a".
TEST(UnknownFieldLocatorOrder, EachPairIsStrictlyOrdered) {
    struct Case {
        std::string name;
        uf::UnknownFieldLocator lower, higher;
    };
    // The order goes from the outside in: container path, then field name; within a row segment
    // the kind, the fields and last the occurrence. Text is compared byte by byte, so the string
    // "10" precedes "9" because '1' is below '9', and "1" precedes "1.0" as its prefix. Bytes
    // count as unsigned: the byte c3 is 195 and follows 'z', which is 122, while as a signed char
    // it would be -61 and come first. Values of different types rank null, bool, number, string,
    // so the number 9 precedes the string "0".
    const std::vector<Case> cases = {
        {"child before map child, whatever the keys", at({child("z")}, "f"), at({map_child("a")}, "f")},
        {"map child before row", at({map_child("z")}, "f"), at({row(id("a", {}))}, "f")},
        {"key that is a prefix first", at({child("ab")}, "f"), at({child("abc")}, "f")},
        {"keys by bytes: upper case first", at({child("B")}, "f"), at({child("a")}, "f")},
        {"keys by unsigned bytes", at({map_child("z")}, "f"), at({map_child("\xc3\xa9")}, "f")},
        {"identity kind first", at({row(id("a", {{"z", IV::string("z")}}))}, "f"),
         at({row(id("b", {{"a", IV::null()}}))}, "f")},
        {"field name before value", at({row(id("k", {{"a", IV::string("z")}}))}, "f"),
         at({row(id("k", {{"b", IV::null()}}))}, "f")},
        {"null before bool", at({row(id("k", {{"v", IV::null()}}))}, "f"),
         at({row(id("k", {{"v", IV::boolean(false)}}))}, "f")},
        {"false before true", at({row(id("k", {{"v", IV::boolean(false)}}))}, "f"),
         at({row(id("k", {{"v", IV::boolean(true)}}))}, "f")},
        {"bool before number", at({row(id("k", {{"v", IV::boolean(true)}}))}, "f"),
         at({row(id("k", {{"v", IV::number("0")}}))}, "f")},
        {"number before string", at({row(id("k", {{"v", IV::number("9")}}))}, "f"),
         at({row(id("k", {{"v", IV::string("0")}}))}, "f")},
        {"numbers by text, prefix first", at({row(id("k", {{"v", IV::number("1")}}))}, "f"),
         at({row(id("k", {{"v", IV::number("1.0")}}))}, "f")},
        {"strings by text, not by value", at({row(id("k", {{"v", IV::string("10")}}))}, "f"),
         at({row(id("k", {{"v", IV::string("9")}}))}, "f")},
        {"shorter field list first", at({row(id("k", {{"v", IV::null()}}))}, "f"),
         at({row(id("k", {{"v", IV::null()}, {"w", IV::null()}}))}, "f")},
        {"occurrence last", at({row(id("k", {{"v", IV::string("b")}}, 1))}, "f"),
         at({row(id("k", {{"v", IV::string("b")}}, 2))}, "f")},
        {"container that is a prefix first", at({child("a")}, "z"), at({child("a"), child("a")}, "a")},
        {"root before any container", at({}, "zz"), at({child("a")}, "a")},
        {"field by bytes once containers agree", at({child("a")}, "ab"), at({child("a")}, "b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(c.lower, c.higher);
        // The reverse check catches a comparison that answers true both ways, which would pass the
        // line above; keys of an ordered container need a strict order.
        EXPECT_FALSE(c.higher < c.lower);
        EXPECT_NE(c.lower, c.higher);
    }
    // Two locators built separately from the same parts are equal, so equality goes by content.
    // The occurrence is 1 on both sides, which shows that a non-zero count does not upset it.
    EXPECT_EQ(at({row(id("k", {{"v", IV::null()}}, 1))}, "f"), at({row(id("k", {{"v", IV::null()}}, 1))}, "f"));
}

using IdentityFn = std::function<uf::ManifestResult<uf::SemanticIdentity>(const yaml::Mapping&)>;

// The identity of a flow mapping text as "[kind field=value ...]", or "refused: " and the detail.
std::string identity_of(const IdentityFn& fn, const std::string& text) {
    // `v` has to stay in scope while `m` is used, because `get_if` returns a pointer into the
    // value it is called on.
    yaml::Value v = tree(text);
    const yaml::Mapping* m = v.get_if<yaml::Mapping>();
    // A case whose text is not a mapping gets a text that no case expects, so it shows up as a
    // plain mismatch and the null pointer is not dereferenced.
    if (m == nullptr) return "test text is not a mapping";
    auto result = fn(*m);
    // Success and refusal are folded into one string, which lets a single table hold both; the
    // prefix keeps a refusal from being taken for an identity, whose text starts with a bracket.
    return result ? identity_text(*result) : "refused: " + result.error().detail;
}

// An identity is made of selected fields, and keys outside that selection leave it unchanged. A
// candidate hash goes by `path` alone, so its `sha256` may differ, while a conflict row takes
// both. A required field that is absent refuses the row; an optional one that is absent becomes
// null and still takes its place in the field list, as `expected_branch=null` does for a
// participant drift.
TEST(RowIdentity, EachKindNamesItsRowByItsFields) {
    namespace ident = uf::identity;
    // `participant_drift` takes a second argument, so it is wrapped with that argument set to 0 to
    // fit the one-argument `IdentityFn`.
    const IdentityFn drift = [](const yaml::Mapping& m) { return ident::participant_drift(m, 0); };
    struct Case {
        std::string name;
        IdentityFn fn;
        std::string text, expected;
    };
    // Five fields shared by the pending action cases, kept without braces so that a case can
    // append more keys before it closes the mapping.
    const std::string action = "kind: merge, target_branch: main, before_commit: b, source_commit: s, "
                               "commit_message: m";
    // This text has its own braces because it is put in as the value of `author` and `committer`.
    // The two numbers come out unquoted in the identity, as `7` and `-60`, which tells them from
    // strings.
    const std::string person = "{name: n, email: e, time_seconds: 7, timezone_offset_minutes: -60}";
    // Nested mappings are flattened into dotted names. A `commit_spec` mapping gives nine fields,
    // the tree plus four for each person, while a null or absent one gives the single field
    // `commit_spec=null`. The hand-off of a preservation works differently: when null it adds no
    // field, and for `backup_ref` it is left out even when present. An owner problem is reported
    // first in rows that also lack `name` or `target_commit`. Tagged values, lists and mappings
    // are refused where a scalar is needed.
    const std::vector<Case> cases = {
        {"candidate hash", ident::candidate_hash, "{path: a.yml, sha256: x}", R"([candidate_hash path="a.yml"])"},
        {"conflict", ident::conflict, "{path: a, sha256: x}", R"([conflict_evidence path="a" sha256="x"])"},
        {"operation drift", ident::operation_drift, "{kind: lock_changed, message: m}",
         R"([operation_drift kind="lock_changed"])"},
        {"participant drift, absent fields null", drift, "{kind: head_moved, live_head: c, message: m}",
         R"([participant_drift kind="head_moved" expected_branch=null live_branch=null expected_head=null )"
         R"(live_head="c" expected_merge_head=null live_merge_head=null])"},
        {"participant error scope", ident::participant_error_scope, "{path: apps/web, state: failed}",
         R"([participant_error_scope path="apps/web" target_kind=null])"},
        {"participant error", ident::participant_error, "{code: GitFailed, message: m}",
         R"([participant_error code="GitFailed" detail=null])"},
        {"pending action without commit_spec", ident::pending_action, "{" + action + "}",
         R"([pending_action kind="merge" target_branch="main" before_commit="b" source_commit="s" )"
         R"(commit_message="m" expected_result=null commit_spec=null])"},
        {"pending action with null commit_spec and result", ident::pending_action,
         "{" + action + ", expected_result: null, commit_spec: null}",
         R"([pending_action kind="merge" target_branch="main" before_commit="b" source_commit="s" )"
         R"(commit_message="m" expected_result=null commit_spec=null])"},
        {"pending action with commit_spec", ident::pending_action,
         "{" + action + ", commit_spec: {tree_oid: t, author: " + person + ", committer: " + person + "}}",
         R"([pending_action kind="merge" target_branch="main" before_commit="b" source_commit="s" )"
         R"(commit_message="m" expected_result=null commit_spec.tree_oid="t" commit_spec.author.name="n" )"
         R"(commit_spec.author.email="e" commit_spec.author.time_seconds=7 )"
         R"(commit_spec.author.timezone_offset_minutes=-60 commit_spec.committer.name="n" )"
         R"(commit_spec.committer.email="e" commit_spec.committer.time_seconds=7 )"
         R"(commit_spec.committer.timezone_offset_minutes=-60])"},
        {"recovery context", ident::recovery_context, "{origin_state: preserving}",
         R"([recovery_context origin_state="preserving"])"},
        {"pending rollback of a step", ident::pending_rollback,
         "{kind: selected_root_metadata, next_step: restore, member_id: x}",
         R"([pending_rollback kind="selected_root_metadata"])"},
        {"pending rollback of a participant", ident::pending_rollback,
         "{kind: participant, member_id: mem_a, action: reset_integrated, terminal_state: rolled_back}",
         R"([pending_rollback kind="participant" member_id="mem_a" action="reset_integrated" )"
         R"(terminal_state="rolled_back"])"},
        {"stash with hand-off", ident::pending_preservation,
         "{kind: stash, owner: {kind: publication_root}, message: m, head_commit: h, preimage_sha256: p, "
         "root_publication_handoff: {prefix: marker, index: 2}}",
         R"([pending_preservation kind="stash" owner.kind="publication_root" message="m" head_commit="h" )"
         R"(preimage_sha256="p" root_publication_handoff.prefix="marker" root_publication_handoff.index=2])"},
        {"reset with null hand-off", ident::pending_preservation,
         "{kind: reset_attached_ref, owner: {kind: participant, member_id: mem_a}, branch: main, "
         "expected_commit: e, restore_commit: r, root_publication_handoff: null}",
         R"([pending_preservation kind="reset_attached_ref" owner.kind="participant" owner.member_id="mem_a" )"
         R"(branch="main" expected_commit="e" restore_commit="r"])"},
        {"backup ref never carries a hand-off", ident::pending_preservation,
         "{kind: backup_ref, owner: {kind: publication_root}, name: refs/x, target_commit: t, "
         "root_publication_handoff: {prefix: marker, index: 1}}",
         R"([pending_preservation kind="backup_ref" owner.kind="publication_root" name="refs/x" target_commit="t"])"},
        {"number keeps its printed text", ident::candidate_hash, "{path: 1.0}", "[candidate_hash path=1.0]"},
        {"integer and its digit text differ", ident::candidate_hash, "{path: '1'}", R"([candidate_hash path="1"])"},

        {"missing path", ident::candidate_hash, "{sha256: x}", "refused: candidate hash.path is missing"},
        {"missing sha", ident::conflict, "{path: a}", "refused: conflict evidence.sha256 is missing"},
        {"missing drift kind", ident::operation_drift, "{message: m}", "refused: operation drift.kind is missing"},
        {"list as drift kind", ident::operation_drift, "{kind: [a]}",
         "refused: operation drift kind is not a scalar identity field"},
        {"tagged scalar", ident::candidate_hash, "{path: !x a}", "refused: path is not a scalar identity field"},
        {"mapping as optional field", drift, "{kind: k, live_head: {a: 1}}",
         "refused: participant drift.live_head is not a scalar identity field"},
        {"tagged error code", ident::participant_error, "{code: !c x}", "refused: error code is not a scalar identity field"},
        {"tagged scope path", ident::participant_error_scope, "{path: !p x}",
         "refused: participant.path is not a scalar identity field"},
        {"missing action field", ident::pending_action, "{kind: merge}",
         "refused: pending action.target_branch is missing"},
        {"sequence as action field", ident::pending_action,
         "{kind: merge, target_branch: [main], before_commit: b, source_commit: s, commit_message: m}",
         "refused: target_branch is not a scalar identity field"},
        {"spec not a mapping", ident::pending_action, "{" + action + ", commit_spec: t}",
         "refused: pending action.commit_spec is not a mapping"},
        {"spec without tree", ident::pending_action, "{" + action + ", commit_spec: {author: " + person + "}}",
         "refused: commit spec.tree_oid is missing"},
        {"spec without author", ident::pending_action, "{" + action + ", commit_spec: {tree_oid: t}}",
         "refused: commit spec.author is missing"},
        {"author not a mapping", ident::pending_action,
         "{" + action + ", commit_spec: {tree_oid: t, author: a, committer: " + person + "}}",
         "refused: commit spec.author is not a mapping"},
        {"committer without email", ident::pending_action,
         "{" + action + ", commit_spec: {tree_oid: t, author: " + person + ", committer: {name: n}}}",
         "refused: commit spec.committer.email is missing"},
        {"missing origin", ident::recovery_context, "{}", "refused: recovery context.origin_state is missing"},
        {"rollback without member", ident::pending_rollback, "{kind: participant, action: a, terminal_state: t}",
         "refused: pending rollback.member_id is missing"},
        {"rollback kind not text", ident::pending_rollback, "{kind: 3}", "refused: pending rollback.kind is not a string"},
        {"preservation without owner", ident::pending_preservation, "{kind: backup_ref, name: n, target_commit: t}",
         "refused: pending preservation.owner is missing"},
        {"owner not a mapping", ident::pending_preservation, "{kind: backup_ref, owner: root}",
         "refused: preservation owner is not a mapping"},
        {"owner without member", ident::pending_preservation, "{kind: backup_ref, owner: {kind: participant}}",
         "refused: preservation owner.member_id is missing"},
        {"unknown preservation kind", ident::pending_preservation, "{kind: copy, owner: {kind: publication_root}}",
         "refused: pending preservation kind is unknown"},
        {"hand-off not a mapping", ident::pending_preservation,
         "{kind: stash, owner: {kind: publication_root}, message: m, head_commit: h, preimage_sha256: p, "
         "root_publication_handoff: 3}",
         "refused: pending preservation.root_publication_handoff is not a mapping"},
        {"hand-off without index", ident::pending_preservation,
         "{kind: stash, owner: {kind: publication_root}, message: m, head_commit: h, preimage_sha256: p, "
         "root_publication_handoff: {prefix: marker}}",
         "refused: root publication handoff.index is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole text is compared, so the order of the fields, the nulls and the quotes around
        // strings are all under test, not just the values.
        EXPECT_EQ(identity_of(c.fn, c.text), c.expected);
    }
}

TEST(RowIdentity, NumbersAndTextsThatLookAlikeStayApart) {
    // Both the mapping pointer and the result are dereferenced unchecked, so the texts given here
    // must be mappings with a scalar `path`. The tree is a temporary that lasts to the end of the
    // return statement, and the identity is handed back by value.
    auto of = [](const std::string& text) { return *uf::identity::candidate_hash(*tree(text).get_if<yaml::Mapping>()); };
    // 1 and 1.0 are the same quantity, yet their printed texts differ, so they address different
    // rows.
    EXPECT_NE(of("{path: 1}"), of("{path: 1.0}"));
    EXPECT_NE(of("{path: 1}"), of("{path: '1'}"));
    EXPECT_EQ(of("{path: 1}"), of("{path: 1}"));
}

// Checks how an identity already held is worked out again for a mapping: its kind picks the rule,
// and the fields come from the mapping. Preservation evidence is the exception, since its rows
// carry no owner and the held identity itself is returned.
TEST(RowIdentity, ForAMappingGoesByTheNamedKind) {
    // A named value is needed because `m` refers into it until the last check of this test. Inside
    // this body the name hides the `row` helper.
    const yaml::Value row = tree("{path: a, sha256: x}");
    const yaml::Mapping& m = *row.get_if<yaml::Mapping>();
    auto same = uf::identity::identity_for_mapping(m, id("candidate_hash", {}));
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(identity_text(*same), R"([candidate_hash path="a"])");

    const auto owner = uf::identity::preservation_owner("participant:mem_a");
    const yaml::Value evidence = tree("{backup_commit: c}");
    auto kept = uf::identity::identity_for_mapping(*evidence.get_if<yaml::Mapping>(), owner);
    ASSERT_TRUE(kept.has_value());
    // The row says nothing about `participant:mem_a`, so equality with `owner` shows the identity
    // was passed through and not derived from the row.
    EXPECT_EQ(*kept, owner);
    // A row with unknown keys alone gives nothing to show that it is preservation evidence, so the
    // owner is not simply handed back.
    const yaml::Value bare = tree("{note: n}");
    EXPECT_EQ(uf::identity::identity_for_mapping(*bare.get_if<yaml::Mapping>(), owner).error().detail,
              "preservation evidence row has no known fields");
    // `m` was accepted for `candidate_hash` above, so this refusal comes from the kind alone.
    EXPECT_EQ(uf::identity::identity_for_mapping(m, id("member_audit", {})).error().detail,
              "unknown semantic identity kind 'member_audit'");
}

}  // namespace
