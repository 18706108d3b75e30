// Collecting the unknown keys of a parsed merge record, and the shapes that stop it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest_text.hpp"
#include "support/git_fixture.hpp"
#include "support/source_tree.hpp"
#include "tree.hpp"
#include "workspace_ops/merge/record_wire/unknown_fields/extract.hpp"

namespace {

namespace yaml = qov_core::yaml;
namespace uf = qov_core::workspace_ops::merge::record_wire::unknown_fields;
using merge_model_test::locator_texts;
using merge_model_test::strict_tree;
using merge_model_test::tree;
using Texts = std::vector<std::string>;

// The locators of a version 1 record text, or one "refused: " line.
Texts v1_locators(const std::string& text) {
    // The text goes through tree rather than strict_tree, so the strict record reader has no say
    // here and a refusal comes from the extractor. Text that cannot be parsed has already failed
    // the test inside tree and arrives as null.
    auto m = uf::extract::extract_v1(tree(text));
    // Success and refusal share one list type, so a single EXPECT_EQ covers both. When a record
    // expected to pass is refused, the reason shows up in the printed difference.
    return m ? locator_texts(*m) : Texts{"refused: " + m.error().detail};
}
// The version 0 twin of v1_locators. The two extractors know different sets of keys, so the same
// text can give different locators.
Texts v0_locators(const std::string& text) {
    auto m = uf::extract::extract_v0(tree(text));
    return m ? locator_texts(*m) : Texts{"refused: " + m.error().detail};
}

// Unlike the other tests here, this one reads its record through strict_tree, so it also shows
// that unknown keys survive the strict reader and reach the extractor.
TEST(UnknownFieldExtraction, TheGoldenRecordKeepsItsTopLevelAndLockRowKeys) {
    const std::string text = qov_test::read_file(qov_test::source_file("tests/merge_model/golden") / "record_v1_full.yaml");
    auto manifest = uf::extract::extract_v1(strict_tree(text));
    // The checks below dereference the manifest, so a refusal has to end the test here.
    ASSERT_TRUE(manifest.has_value()) << manifest.error().detail;
    EXPECT_EQ(locator_texts(*manifest),
              (Texts{"added_later", "zz_future", "accepted_workspace/member_audit/<mem_app>/lock_member.pinned_by"}));
    // Kept exactly as read.
    const auto& future = manifest->entries.rbegin()->second;
    // begin and rbegin pick the first and last entries in the manifest's own order, not in the
    // order of the golden text. A new unknown key in that text can therefore change which entry
    // these two checks look at.
    EXPECT_EQ(manifest->entries.begin()->second, yaml::Value("kept"));
    EXPECT_EQ(future, yaml::Value("release"));
}

// Covers a record in which every key is declared, with null blocks and an empty list among them.
// The key '@root' is quoted because a plain YAML scalar may not begin with @.
TEST(UnknownFieldExtraction, ARecordWithoutUnknownKeysGivesAnEmptyManifest) {
    EXPECT_EQ(v1_locators("{schema: s, merge_id: m, baseline: {lock_sha256: l}, participants: {'@root': {path: .}}, "
                          "publication: null, accepted_workspace: null, operation_drift: []}"),
              Texts{});
}

// The input runs against the expected order at each level: x stands last in the text,
// metadata_base stands before member_audit, and mem_b before mem_a. A top-level key comes first
// because its address has no container steps, even though x sorts after accepted_workspace as
// text. The nested ones then follow by container name and member id.
TEST(UnknownFieldExtraction, ManifestOrderIsAddressOrderNotFileOrder) {
    EXPECT_EQ(v1_locators("{accepted_workspace: {metadata_base: {x: 1}, member_audit: {"
                          "  mem_b: {kind: absent, y: 1}, mem_a: {kind: absent, y: 2}}}, x: 0}"),
              (Texts{"x", "accepted_workspace/member_audit/<mem_a>.y", "accepted_workspace/member_audit/<mem_b>.y",
                     "accepted_workspace/metadata_base.x"}));
}

// Puts undeclared keys into many containers of one record and checks the address of each. List
// rows are addressed by identity fields instead of by position, so a locator still names its row
// after other rows are added or moved. The exception is a repeated drift row, which also carries a
// count.
TEST(UnknownFieldExtraction, EveryContainerAddressesItsKeys) {
    // Most unknown keys have a short name of their own, so a key filed under the wrong container
    // shows at once. Some containers have none on purpose: committer and the drift row of kind j
    // give no locator. The last block has only kind and prefix, and prefix is reported because the
    // no_candidate kind does not know it, although the handoff inside pending_preservation does.
    const std::string record = R"({
      schema: s, note: 0,
      baseline: {lock_sha256: l, b: 1},
      participants: {
        mem_a: {
          path: apps/a, target_kind: member, p: 1,
          conflict_snapshot: [{path: f, sha256: h, c: 1}],
          error: {code: GitFailed, message: m, e: 1},
          pending_action: {kind: merge, target_branch: main, before_commit: b, source_commit: s,
            commit_message: m, a: 1,
            commit_spec: {tree_oid: t, s: 1,
              author: {name: n, email: e, time_seconds: 1, timezone_offset_minutes: 0, w: 1},
              committer: {name: n, email: e, time_seconds: 1, timezone_offset_minutes: 0}}},
          preservation: [{backup_commit: c, noop_commit: n, r: 1}],
          drift: [{kind: k, message: m, d: 0}, {kind: j, message: m}, {kind: k, message: m2, d: 1}]}},
      publication: {step: s, q: 1, candidate_hashes: [{path: p, sha256: h, h: 1}],
        candidate: {marker_id: m, k: 1, conf_integrity: {yaml: y, i: 1}},
        root_preservation: [{backup_ref: r, t: 1}]},
      operation_drift: [{kind: o, message: m, o: 1}],
      recovery_context: {origin_state: preserving, r: 1},
      pending_rollback: {kind: participant, member_id: mem_a, action: a, terminal_state: t, note: 1},
      pending_preservation: {kind: stash, owner: {kind: participant, member_id: mem_a, ow: 1}, phase: p,
        message: m, head_commit: h, preimage_sha256: i, stash_object_id: {algorithm: sha1, digest_hex: d, so: 1},
        root_publication_handoff: {prefix: marker, index: 1, rh: 1}, pp: 1},
      preservation_publication_handoff: {kind: no_candidate, prefix: marker}})";
    // The closing bracket is left off so that both drift locators can be built from this text. The
    // first and third rows share kind k and have no branches or heads, so their identities are
    // equal: the first ends in \"].d\" and the third in \" #1].d\". Their messages, m and m2,
    // differ but take no part in the identity.
    const std::string drift = "participants/<mem_a>/drift/[participant_drift kind=\"k\" expected_branch=null "
                              "live_branch=null expected_head=null live_head=null expected_merge_head=null "
                              "live_merge_head=null";
    // The identity of a pending action takes in the fields of its nested commit spec, down to both
    // signatures. Strings are quoted and numbers are bare, and expected_result, which the record
    // leaves out, is written as null. The unknown keys a, s and w do not appear in it. The same
    // prefix then serves for the action and for the blocks inside it.
    const std::string action = "participants/<mem_a>/pending_action/[pending_action kind=\"merge\" "
                               "target_branch=\"main\" before_commit=\"b\" source_commit=\"s\" commit_message=\"m\" "
                               "expected_result=null commit_spec.tree_oid=\"t\" commit_spec.author.name=\"n\" "
                               "commit_spec.author.email=\"e\" commit_spec.author.time_seconds=1 "
                               "commit_spec.author.timezone_offset_minutes=0 commit_spec.committer.name=\"n\" "
                               "commit_spec.committer.email=\"e\" commit_spec.committer.time_seconds=1 "
                               "commit_spec.committer.timezone_offset_minutes=0]";
    // Not each declared field belongs to the identity. The record also gives phase and
    // stash_object_id, but neither appears here, so a change to them leaves the address as it is.
    const std::string stash = "pending_preservation/[pending_preservation kind=\"stash\" owner.kind=\"participant\" "
                              "owner.member_id=\"mem_a\" message=\"m\" head_commit=\"h\" preimage_sha256=\"i\" "
                              "root_publication_handoff.prefix=\"marker\" root_publication_handoff.index=1]";
    // A container's own keys come before those of the blocks inside it, as with the action's .a
    // ahead of /commit_spec.s. Sibling blocks follow by name and not by place in the text, so
    // operation_drift precedes participants. Preservation rows take their owner from where they
    // stand, participant:mem_a or publication-root, and not from their own fields. The error row
    // is addressed under a scope made of the participant's path and target_kind.
    EXPECT_EQ(v1_locators(record),
              (Texts{
                  "note",
                  "baseline.b",
                  "operation_drift/[operation_drift kind=\"o\"].o",
                  "participants/<mem_a>.p",
                  "participants/<mem_a>/conflict_snapshot/[conflict_evidence path=\"f\" sha256=\"h\"].c",
                  drift + "].d",
                  drift + " #1].d",
                  action + ".a",
                  action + "/commit_spec.s",
                  action + "/commit_spec/author.w",
                  "participants/<mem_a>/preservation/[preservation_evidence owner=\"participant:mem_a\"].r",
                  "participants/<mem_a>/[participant_error_scope path=\"apps/a\" target_kind=\"member\"]/error/"
                  "[participant_error code=\"GitFailed\" detail=null].e",
                  stash + ".pp",
                  stash + "/owner.ow",
                  stash + "/root_publication_handoff.rh",
                  stash + "/stash_object_id.so",
                  "pending_rollback/[pending_rollback kind=\"participant\" member_id=\"mem_a\" action=\"a\" "
                  "terminal_state=\"t\"].note",
                  "preservation_publication_handoff.prefix",
                  "publication.q",
                  "publication/candidate.k",
                  "publication/candidate/conf_integrity.i",
                  "publication/candidate_hashes/[candidate_hash path=\"p\"].h",
                  "publication/root_preservation/[preservation_evidence owner=\"publication-root\"].t",
                  "recovery_context/[recovery_context origin_state=\"preserving\"].r",
              }));
}

// Reads one text with both extractors, so a difference in the result can only come from the keys
// each version declares.
TEST(UnknownFieldExtraction, KeysTheVersionKnowsDifferBetweenVersions) {
    const std::string record = "{participants: {mem_a: {preservation: [{backup_commit: c, noop_commit: n}]}}, "
                               "accepted_workspace: {lock: {x: 1}}, recovery_context: {origin_state: o}}";
    // Version 1 knows accepted_workspace, recovery_context and noop_commit, which leaves only the
    // x inside the lock block.
    EXPECT_EQ(v1_locators(record), (Texts{"accepted_workspace/lock.x"}));
    // Version 0 knows none of the three, so each is reported itself. accepted_workspace becomes
    // one entry with its whole content, and the x inside it gets no locator of its own because the
    // extractor does not look into a block it has no shape for.
    EXPECT_EQ(v0_locators(record), (Texts{"accepted_workspace", "recovery_context",
                                          "participants/<mem_a>/preservation/[preservation_evidence "
                                          "owner=\"participant:mem_a\"].noop_commit"}));
}

// An acceptance of kind absent does not declare integration, yet the extractor still knows the
// shape of that block. It therefore reports the block as an unknown key and also walks into it for
// keys that the block itself does not declare.
TEST(UnknownFieldExtraction, ASubBlockTheKindDoesNotKnowIsKeptWholeAndVisited) {
    auto m = uf::extract::extract_v1(tree("{accepted_workspace: {member_audit: {mem_a: {kind: absent, "
                                          "integration: {branch: main, extra: 1}}}}}"));
    ASSERT_TRUE(m.has_value()) << m.error().detail;
    EXPECT_EQ(locator_texts(*m), (Texts{"accepted_workspace/member_audit/<mem_a>.integration",
                                        "accepted_workspace/member_audit/<mem_a>/integration.extra"}));
    // The first entry holds the full block, with extra still in it, although extra has an entry of
    // its own as well. Code that puts entries back into a record has to expect this overlap.
    EXPECT_EQ(m->entries.begin()->second, tree("{branch: main, extra: 1}"));
}

// The value under an unknown key is not searched further: inner, deeper and list give no locators,
// and only baseline.later is listed.
TEST(UnknownFieldExtraction, AnUnknownValueIsCarriedWholeWithItsTags) {
    auto m = uf::extract::extract_v1(tree("{baseline: {later: !mark {inner: {deeper: 1}, list: [!t x]}}}"));
    ASSERT_TRUE(m.has_value()) << m.error().detail;
    ASSERT_EQ(locator_texts(*m), Texts{"baseline.later"});
    // The entry must still be a tagged node. Dropping the tag and keeping the mapping beneath it
    // would make get_if return null, and the assertion below then ends the test before the pointer
    // is used.
    const yaml::Tagged* tagged = m->entries.begin()->second.get_if<yaml::Tagged>();
    ASSERT_NE(tagged, nullptr);
    EXPECT_EQ(tagged->tag, "!mark");
    // The expected tree has its own !t tag in the list, so the comparison also covers a tag deeper
    // inside the value.
    EXPECT_EQ(*tagged->value, tree("{inner: {deeper: 1}, list: [!t x]}"));
}

// Null counts as absent for these blocks. That does not hold for every block: the table in
// ShapesThatStopExtraction has baseline, metadata_base and lock_member refused when they are null.
TEST(UnknownFieldExtraction, NullBlocksThatMayBeAbsentContributeNothing) {
    EXPECT_EQ(v1_locators("{publication: null, accepted_workspace: null, recovery_context: null, "
                          "pending_rollback: null, pending_preservation: null, preservation_publication_handoff: null, "
                          "participants: {mem_a: {error: null, pending_action: null}}}"),
              Texts{});
    // The same rule one level down, for the candidate in a publication and the commit_spec in an
    // action. The action's other fields are filled in, so commit_spec is the only null in it.
    EXPECT_EQ(v1_locators("{publication: {candidate: null}, participants: {mem_a: {pending_action: {kind: k, "
                          "target_branch: t, before_commit: b, source_commit: s, commit_message: m, "
                          "commit_spec: null}}}}"),
              Texts{});
}

// Each row holds one shape that stops extraction and the exact detail text it must give. A refusal
// gives no partial manifest, even when other parts of the record could be read.
TEST(UnknownFieldExtraction, ShapesThatStopExtraction) {
    struct Case {
        std::string text, detail;
    };
    // Fills in the plain fields of a pending action, so that the row using it gets as far as its
    // bad commit_spec and is refused for that alone.
    const std::string action = "kind: merge, target_branch: main, before_commit: b, source_commit: s, "
                               "commit_message: m";
    // The rows cover wrong node types, missing or unknown kinds, and repeated identities. The
    // repeats show which fields count: candidate hashes x and y collide because they share path a,
    // and operation drift messages a and b collide because they share kind k. Two preservation
    // rows in one list collide whatever they hold, since the owner comes from the place and not
    // from the row.
    const std::vector<Case> cases = {
        {"[a]", "merge record is not a mapping"},
        {"{1: x}", "unknown field key is not a string"},
        {"{baseline: null}", "baseline is not a mapping"},
        {"{participants: []}", "participants is not a mapping"},
        {"{participants: {3: {}}}", "participant key is not a string"},
        {"{participants: {mem_a: x}}", "participant is not a mapping"},
        {"{participants: {mem_a: {conflict_snapshot: {}}}}", "conflict_snapshot is not a sequence"},
        {"{participants: {mem_a: {conflict_snapshot: [x]}}}", "conflict evidence is not a mapping"},
        {"{participants: {mem_a: {conflict_snapshot: [{path: a, sha256: h}, {path: a, sha256: h}]}}}",
         "conflict evidence identity is duplicated"},
        {"{participants: {mem_a: {error: x}}}", "participant error is not a mapping"},
        {"{participants: {mem_a: {error: {message: m}}}}", "participant error.code is missing"},
        {"{participants: {mem_a: {pending_action: []}}}", "pending action is not a mapping"},
        {"{participants: {mem_a: {pending_action: {" + action + ", commit_spec: []}}}}",
         "pending action.commit_spec is not a mapping"},
        {"{participants: {mem_a: {preservation: {}}}}", "preservation is not a sequence"},
        {"{participants: {mem_a: {preservation: [{backup_commit: c}, {backup_commit: c}]}}}",
         "preservation evidence owner 'participant:mem_a' is duplicated"},
        {"{participants: {mem_a: {preservation: [x]}}}", "preservation evidence is not a mapping"},
        {"{participants: {mem_a: {drift: {}}}}", "participant drift is not a sequence"},
        {"{participants: {mem_a: {drift: [x]}}}", "participant drift is not a mapping"},
        {"{participants: {mem_a: {drift: [{message: m}]}}}", "participant drift.kind is missing"},
        {"{publication: []}", "publication is not a mapping"},
        {"{publication: {candidate_hashes: {}}}", "candidate hashes is not a sequence"},
        {"{publication: {candidate_hashes: [x]}}", "candidate hash is not a mapping"},
        {"{publication: {candidate_hashes: [{path: a, sha256: x}, {path: a, sha256: y}]}}",
         "candidate hash identity is duplicated"},
        {"{publication: {candidate: x}}", "publication candidate is not a mapping"},
        {"{publication: {candidate: {conf_integrity: x}}}", "configuration integrity publication is not a mapping"},
        {"{publication: {root_preservation: [{backup_ref: a}, {backup_ref: b}]}}",
         "preservation evidence owner 'publication-root' is duplicated"},
        {"{operation_drift: {}}", "operation drift is not a sequence"},
        {"{operation_drift: [x]}", "operation drift is not a mapping"},
        {"{operation_drift: [{kind: k, message: a}, {kind: k, message: b}]}", "operation drift identity is duplicated"},
        {"{accepted_workspace: []}", "accepted workspace is not a mapping"},
        {"{accepted_workspace: {metadata_base: null}}", "accepted metadata base is not a mapping"},
        {"{accepted_workspace: {metadata_base: {source: x}}}", "accepted metadata source is not a mapping"},
        {"{accepted_workspace: {metadata_base: {source: {}}}}", "accepted metadata source.kind is missing"},
        {"{accepted_workspace: {metadata_base: {source: {kind: git}}}}", "accepted metadata source kind is unknown"},
        {"{accepted_workspace: {lock: x}}", "accepted lock is not a mapping"},
        {"{accepted_workspace: {member_audit: []}}", "member audit is not a mapping"},
        {"{accepted_workspace: {member_audit: {1: {kind: absent}}}}", "member-audit key is not a string"},
        {"{accepted_workspace: {member_audit: {m: x}}}", "member acceptance is not a mapping"},
        {"{accepted_workspace: {member_audit: {m: {kind: [x]}}}}", "member acceptance.kind is not a string"},
        {"{accepted_workspace: {member_audit: {m: {kind: lost}}}}", "member acceptance kind is unknown"},
        {"{accepted_workspace: {member_audit: {m: {kind: absent, integration: x}}}}",
         "accepted integration is not a mapping"},
        {"{accepted_workspace: {member_audit: {m: {kind: selected, final_checkout: x}}}}",
         "accepted checkout is not a mapping"},
        {"{accepted_workspace: {member_audit: {m: {kind: selected, lock_member: null}}}}",
         "accepted lock member is not a mapping"},
        {"{accepted_workspace: {root: x}}", "accepted root is not a mapping"},
        {"{accepted_workspace: {root: {base: x}}}", "accepted root base is not a mapping"},
        {"{accepted_workspace: {root: {base: {kind: orphan}}}}", "accepted root base kind is unknown"},
        {"{accepted_workspace: {root: {baseline_artifact_hashes: x}}}", "root artifact hashes is not a mapping"},
        {"{recovery_context: x}", "recovery context is not a mapping"},
        {"{recovery_context: {origin_state: !o x}}", "recovery origin is not a scalar identity field"},
        {"{pending_rollback: x}", "pending rollback is not a mapping"},
        {"{pending_rollback: {}}", "pending rollback.kind is missing"},
        {"{pending_rollback: {kind: 1}}", "pending rollback.kind is not a string"},
        {"{pending_rollback: {kind: undo}}", "pending rollback kind is unknown"},
        {"{pending_rollback: {kind: participant, action: a, terminal_state: t}}",
         "pending rollback.member_id is missing"},
        {"{pending_preservation: x}", "pending preservation is not a mapping"},
        {"{pending_preservation: {kind: move}}", "pending preservation kind is unknown"},
        {"{pending_preservation: {kind: backup_ref, owner: x, name: n, target_commit: t}}",
         "preservation owner is not a mapping"},
        {"{pending_preservation: {kind: backup_ref, owner: {kind: user}, name: n, target_commit: t}}",
         "preservation owner kind is unknown"},
        {"{pending_preservation: {kind: stash, owner: {kind: publication_root}, message: m, head_commit: h, "
         "preimage_sha256: p, stash_object_id: x}}",
         "stash object id is not a mapping"},
        {"{preservation_publication_handoff: x}", "preservation publication handoff is not a mapping"},
        {"{preservation_publication_handoff: {prefix: p}}", "preservation publication handoff.kind is missing"},
        {"{preservation_publication_handoff: {kind: later}}", "preservation publication handoff kind is unknown"},
    };
    for (const auto& c : cases) {
        // All rows share the one check below, so the trace is what tells which text failed.
        SCOPED_TRACE(c.text);
        // Compares the whole list, so a record that is accepted by mistake fails here with its
        // locators, and a changed wording fails as well.
        EXPECT_EQ(v1_locators(c.text), Texts{"refused: " + c.detail});
    }
}

// In the first record the k rows carry x values 0, 1 and 2 and become the plain address, #1 and
// #2. The j row standing between them does not raise the count, because only rows of equal
// identity are counted, and it is listed first because j sorts before k. In the second record the
// paths 1 and '1' keep their types, so the rows are neither duplicates nor given a count, and the
// quotes in the locator tell them apart.
TEST(UnknownFieldExtraction, RowsTheListsAllowToRepeat) {
    // Drift rows repeat and are told apart by how many equal rows stand before them.
    EXPECT_EQ(v1_locators("{participants: {m: {drift: [{kind: k, x: 0}, {kind: j, x: 9}, {kind: k, x: 1}, "
                          "{kind: k, x: 2}]}}}"),
              (Texts{"participants/<m>/drift/[participant_drift kind=\"j\" expected_branch=null live_branch=null "
                     "expected_head=null live_head=null expected_merge_head=null live_merge_head=null].x",
                     "participants/<m>/drift/[participant_drift kind=\"k\" expected_branch=null live_branch=null "
                     "expected_head=null live_head=null expected_merge_head=null live_merge_head=null].x",
                     "participants/<m>/drift/[participant_drift kind=\"k\" expected_branch=null live_branch=null "
                     "expected_head=null live_head=null expected_merge_head=null live_merge_head=null #1].x",
                     "participants/<m>/drift/[participant_drift kind=\"k\" expected_branch=null live_branch=null "
                     "expected_head=null live_head=null expected_merge_head=null live_merge_head=null #2].x"}));
    // Two candidate hashes that differ only by number against text are two rows.
    EXPECT_EQ(v1_locators("{publication: {candidate_hashes: [{path: 1, x: a}, {path: '1', x: b}]}}"),
              (Texts{"publication/candidate_hashes/[candidate_hash path=1].x",
                     "publication/candidate_hashes/[candidate_hash path=\"1\"].x"}));
}

}  // namespace
