// Freezing the accepted workspace of a version 1 merge.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/lock.hpp"
#include "support/merge_record_fixture.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/acceptance/v1.hpp"
#include "yaml/emit.hpp"
#include "yaml/node.hpp"

namespace {

namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace acc = merge::acceptance::v1;
namespace yaml = qov_core::yaml;
using merge::acceptance::digest;
using merge::model::v1::acceptance::AcceptedMetadataSourceV1;
using merge::model::v1::acceptance::AcceptedRootBaseV1;
using merge::model::v1::acceptance::MemberAcceptanceV1;
using qov_core::ErrorCode;
using qov_core::artifact::LockArtifact;
namespace lifecycle = merge::model::lifecycle;

// Expected refusals are matched whole, so this text must carry the id of the fixture's record. The
// RenderCompleteLock tests pass "mrg_01" themselves and get the same opening.
const std::string prefix = "merge record 'mrg_01' acceptance input is incomplete: ";
// Goes in front of the prefix when the fault lies in metadata read from the root's own commit. The
// same kind of fault in the operation baseline is expected without it.
const std::string build_root_label = "workspace root '@root' at '.': ";

// Both results are dereferenced unchecked, so only text already known to parse may be passed. Text
// that may be broken belongs in the code under test, which returns an error for it.
yaml::Value tree_of(const std::string& text) { return *yaml::to_value(*yaml::compose_document(text)); }

// Gives the keys in the order the mapping holds them, not sorted, so that a test can compare row
// and key order. The value must be a mapping whose keys are all strings, since neither lookup is
// checked for null.
std::vector<std::string> keys_of(const yaml::Value& map) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : *map.get_if<yaml::Mapping>()) keys.push_back(*k.get_if<std::string>());
    return keys;
}

// Order matters in the result: rows already in the lock are expected first and added ones after
// them. The text must have a members mapping.
std::vector<std::string> member_ids(const std::string& lock_text) {
    const yaml::Value tree = tree_of(lock_text);
    return keys_of(*tree.get_if<yaml::Mapping>()->find("members"));
}

// The member must have a row in the text, because the result of the lookup is dereferenced without
// a check.
std::vector<std::string> row_keys(const std::string& lock_text, const std::string& id) {
    const yaml::Value tree = tree_of(lock_text);
    return keys_of(*tree.get_if<yaml::Mapping>()->find("members")->get_if<yaml::Mapping>()->find(std::string_view(id)));
}

// The typed lock the acceptance must produce: the base lock with mem_app's row at its result.
LockArtifact expected_lock(const std::string& base_text) {
    // Starting from the parsed base keeps the other rows and fields as that base has them, so a
    // change to any row but mem_app's shows up as a difference.
    LockArtifact lock = *LockArtifact::from_yaml(base_text);
    // The subscript creates the row when the base has none, as with the committed lock of the
    // selected-root test, which lists only mem_lib. The fields are therefore set one by one, even
    // those that an existing row already holds.
    auto& row = lock.members["mem_app"];
    row.path = "apps/web";
    row.source_id = "src_app";
    row.commit = fx::app_result;
    row.branch = "main";
    row.detached = false;
    row.dirty = false;
    row.materialized = true;
    return lock;
}

// Key order of a row taken from an existing lock entry. It differs from the next list only in
// having detached before branch, and that difference tells a reused entry from a fresh one.
const std::vector<std::string> rewritten_row = {"dirty",  "path",   "source_id", "source_kind",
                                                "commit", "detached", "branch",  "materialized"};
// Key order of a row that no lock had before, with branch before detached.
const std::vector<std::string> appended_row = {"dirty",  "path",   "source_id", "source_kind",
                                               "commit", "branch", "detached",  "materialized"};

// Covers the plain path from record to accepted block: the baseline is taken as the metadata
// source, one row is rewritten, the result is hashed, and the members and the root are described
// beside it.
TEST(BuildV1Acceptance, MembersOnlyRewritesOnlyTheSelectedRow) {
    // False leaves the root out of the merge, so there is no committed root metadata to pass and
    // the second argument below is empty. Passing some would be refused, as the
    // committed_without_root case shows.
    const fx::MergeFixture f = fx::merge_record(false);
    auto accepted = acc::build_v1_acceptance(f.record, std::nullopt);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().error.message;

    EXPECT_EQ(accepted->metadata_base.source, AcceptedMetadataSourceV1{AcceptedMetadataSourceV1::OperationBaseline{}});
    EXPECT_EQ(accepted->metadata_base.manifest_exact_yaml, fx::manifest_text());
    // The base keeps the baseline lock byte for byte, with its comment. Only the separate accepted
    // lock below is emitted anew.
    EXPECT_EQ(accepted->metadata_base.lock_exact_yaml, fx::lock_text());
    EXPECT_EQ(accepted->metadata_base.lock_sha256, f.record.baseline.lock_sha256);
    EXPECT_EQ(accepted->operation_baseline_lock_sha256, f.record.baseline.lock_sha256);

    // Row order, the unselected row with its unknown key and the unknown top-level key survive;
    // only the comment and the layout are lost.
    const std::string& text = accepted->lock.exact_yaml;
    // The whole text is compared, so a change in the emitter's layout or quoting fails here too.
    // The quotes around the commits matter: lib_commit is all digits and would be read back as a
    // number without them.
    EXPECT_EQ(text,
              "schema: qov.lock/v0\nworkspace_id: ws_demo\nmanifest_schema: qov.workspace/v0\nmembers:\n"
              "  mem_lib:\n    path: libs/core\n    source_id: src_lib\n    source_kind: git\n"
              "    commit: '" + fx::lib_commit + "'\n    note: kept\n"
              "  mem_app:\n    dirty: false\n    path: apps/web\n    source_id: src_app\n    source_kind: git\n"
              "    commit: '" + fx::app_result + "'\n    detached: false\n    branch: main\n    materialized: true\n"
              "extra:\n- 1\n- 2\n");
    EXPECT_EQ(row_keys(text, "mem_app"), rewritten_row);
    EXPECT_EQ(*LockArtifact::from_yaml(text), expected_lock(fx::lock_text()));
    // The digest covers the newly emitted text, not the baseline lock it was made from, whose own
    // digest was checked above.
    EXPECT_EQ(accepted->lock.sha256, digest(text));

    // There are three entries although the lock has two rows: the audit also records a member that
    // has no row.
    ASSERT_EQ(accepted->member_audit.size(), 3u);
    // std::get throws when the entry holds another alternative, so a member classified wrongly
    // fails the test here instead of giving a misleading field comparison.
    const auto& app = std::get<MemberAcceptanceV1::Selected>(accepted->member_audit.at("mem_app").value);
    EXPECT_EQ(app.integration.before_commit, fx::app_before);
    EXPECT_EQ(app.integration.resulting_commit, fx::app_result);
    EXPECT_EQ(app.final_checkout.commit, fx::app_result);
    EXPECT_EQ(app.lock_member.detached, false);
    const auto& lib = std::get<MemberAcceptanceV1::UnselectedPresent>(accepted->member_audit.at("mem_lib").value);
    // The one unknown field is the "note: kept" key of mem_lib's row, which the audit must carry
    // along with the known ones.
    EXPECT_EQ(lib.lock_member.unknown_fields.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<MemberAcceptanceV1::Absent>(accepted->member_audit.at("mem_new").value));

    // With the root not selected, the merge did not move it, so its base is the commit from before
    // the merge. The selected-root test expects root_result in the same place.
    const AcceptedRootBaseV1 base{AcceptedRootBaseV1::BornAttached{fx::root_before, "main"}};
    EXPECT_EQ(accepted->root.base, base);
    EXPECT_EQ(accepted->root.publication_branch, "main");
    EXPECT_EQ(accepted->root.baseline_artifact_hashes.manifest_worktree_sha256, f.record.baseline.manifest_sha256);

    // Building a second time from the same record must give an equal block: the result may depend
    // on nothing but its input, and the first call must not have changed that input.
    auto again = acc::build_v1_acceptance(f.record, std::nullopt);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *accepted);
}

// Two sources meet here: the root's merged commit supplies the lock to rewrite, and the operation
// baseline supplies only the row which that lock lacks.
TEST(BuildV1Acceptance, SelectedRootTakesItsCommittedMetadataAndSeedsMissingRowsFromTheBaseline) {
    fx::MergeFixture f = fx::merge_record(true);
    // The root's commit dropped mem_app's row: it comes back from the baseline's entry, at the end.
    const std::string committed_lock =
        "schema: qov.lock/v0\nworkspace_id: ws_demo\nmanifest_schema: qov.workspace/v0\nmembers:\n"
        "  mem_lib: {path: libs/core, source_id: src_lib, source_kind: git}\n";
    // Only the lock text is replaced. The commit must stay root_result, because a committed commit
    // that differs from the root participant's result is refused.
    f.committed_root->lock_yaml = committed_lock;
    auto accepted = acc::build_v1_acceptance(f.record, f.committed_root);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().error.message;
    EXPECT_EQ(accepted->metadata_base.source,
              AcceptedMetadataSourceV1{AcceptedMetadataSourceV1::SelectedRootResult{fx::root_result}});
    EXPECT_EQ(accepted->metadata_base.lock_exact_yaml, committed_lock);
    EXPECT_EQ(accepted->metadata_base.lock_sha256, digest(committed_lock));
    EXPECT_EQ(member_ids(accepted->lock.exact_yaml), (std::vector<std::string>{"mem_lib", "mem_app"}));
    // The seeded row has the key order of a rewritten row, not of an appended one. That shows it
    // was copied from the baseline's entry and then updated, not written from nothing.
    EXPECT_EQ(row_keys(accepted->lock.exact_yaml, "mem_app"), rewritten_row);
    // The expectation is built from the committed lock and not from the baseline, so nothing but
    // mem_app's row may come over from the baseline.
    EXPECT_EQ(*LockArtifact::from_yaml(accepted->lock.exact_yaml), expected_lock(committed_lock));
    const AcceptedRootBaseV1 base{AcceptedRootBaseV1::BornAttached{fx::root_result, "main"}};
    EXPECT_EQ(accepted->root.base, base);
    EXPECT_EQ(accepted->member_audit.count("mem_app"), 1u);
}

TEST(BuildV1Acceptance, MemberInNoLockGetsAFreshRowInWriterOrder) {
    fx::MergeFixture f = fx::merge_record(false);
    // A copy of mem_app's participant is already ready and has a result, so only the path needs
    // changing. It has to agree with the identity frozen for mem_new, since a differing
    // participant path is refused.
    auto app = f.record.participants.at("mem_app");
    app.path = "libs/new";
    f.record.participants.emplace("mem_new", app);
    // The participant and the target go together: a target without a participant is refused as
    // missing.
    f.record.selected_targets.push_back("mem_new");
    auto accepted = acc::build_v1_acceptance(f.record, std::nullopt);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().error.message;
    // The new row goes after the existing ones, whose order does not change.
    EXPECT_EQ(member_ids(accepted->lock.exact_yaml), (std::vector<std::string>{"mem_lib", "mem_app", "mem_new"}));
    EXPECT_EQ(row_keys(accepted->lock.exact_yaml, "mem_new"), appended_row);
    EXPECT_TRUE(std::holds_alternative<MemberAcceptanceV1::Selected>(accepted->member_audit.at("mem_new").value));
}

// A repeated target is neither an error nor a second row. The first block is built before the id
// is added again, so both calls see the same record but for the duplicate.
TEST(BuildV1Acceptance, TargetListedTwiceGivesTheSameBlock) {
    fx::MergeFixture f = fx::merge_record(false);
    const auto once = acc::build_v1_acceptance(f.record, std::nullopt);
    f.record.selected_targets.push_back("mem_app");
    const auto twice = acc::build_v1_acceptance(f.record, std::nullopt);
    ASSERT_TRUE(once.has_value());
    ASSERT_TRUE(twice.has_value()) << twice.error().error.message;
    EXPECT_EQ(*twice, *once);
}

// With no member selected there is no row to rewrite, yet the lock still passes through the parser
// and the emitter instead of being copied.
TEST(BuildV1Acceptance, RootOnlyWritesTheMetadataLockBack) {
    fx::MergeFixture f = fx::merge_record(true);
    f.record.selected_targets = {"@root"};
    // Takes mem_app out of the participants as well, so that the record describes a merge of the
    // root alone.
    f.record.participants.erase("mem_app");
    auto accepted = acc::build_v1_acceptance(f.record, f.committed_root);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().error.message;
    EXPECT_EQ(accepted->lock.exact_yaml, *yaml::emit(tree_of(fx::lock_text())));
    // A '#' would mean that the source bytes were handed on unchanged, since emitting the parsed
    // tree drops comments.
    EXPECT_EQ(accepted->lock.exact_yaml.find('#'), std::string::npos);
    for (const auto& [id, entry] : accepted->member_audit)
        EXPECT_FALSE(std::holds_alternative<MemberAcceptanceV1::Selected>(entry.value)) << id;
}

// Once a candidate lock has been persisted, its bytes win over a new rendering as long as both say
// the same. The agreement is judged by content: the added comment line and line break do not
// count.
TEST(BuildV1Acceptance, PersistedCandidateLockIsKeptByteForByte) {
    fx::MergeFixture f = fx::merge_record(false);
    auto rendered = acc::build_v1_acceptance(f.record, std::nullopt);
    ASSERT_TRUE(rendered.has_value());
    // Same rows, other layout.
    const std::string persisted = "# candidate\n" + *yaml::emit(tree_of(rendered->lock.exact_yaml)) + "\n";
    // The fixture's record must already have a publication, because it is dereferenced here. The
    // new candidate gets no more than its lock text, which is all this path needs.
    f.record.publication->candidate.emplace();
    f.record.publication->candidate->lock_yaml = persisted;
    auto accepted = acc::build_v1_acceptance(f.record, std::nullopt);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().error.message;
    EXPECT_EQ(accepted->lock.exact_yaml, persisted);
    // The digest follows the persisted bytes. The digest of the fresh rendering would not match
    // the text stored beside it.
    EXPECT_EQ(accepted->lock.sha256, digest(persisted));
}

// The same detached root is refused in the moved_with_detached_root case, where mem_app has a new
// result. Here the result equals the commit before the merge, so nothing has to be published and
// no branch is needed.
TEST(BuildV1Acceptance, UnmovedMergeNeedsNoPublicationBranch) {
    fx::MergeFixture f = fx::merge_record(false);
    // Only the branch is cleared. The head commit stays, which makes the base detached; clearing
    // both leaves no root checkout at all and is refused.
    f.record.baseline.root_branch.reset();
    f.record.participants.at("mem_app").resulting_commit = fx::app_before;
    auto accepted = acc::build_v1_acceptance(f.record, std::nullopt);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().error.message;
    EXPECT_EQ(accepted->root.base, AcceptedRootBaseV1{AcceptedRootBaseV1::BornDetached{fx::root_before}});
    EXPECT_FALSE(accepted->root.publication_branch.has_value());
}

// The flag drift is compared with metadata_drift and does not follow from the code:
// AcceptanceInputDrift is expected with both values, so each case has to state it.
struct BuildRefusalCase {
    std::string name;
    bool with_root;
    std::function<void(fx::MergeFixture&)> change;
    ErrorCode code;
    std::string message;
    bool drift;
};

// Keeps text and digest in step. With a stale digest the build would stop at the digest check and
// never reach the fault that the case is about.
void set_manifest(fx::MergeFixture& f, std::string text) {
    // The digest is taken first, because the next line moves the text away.
    f.record.baseline.manifest_sha256 = digest(text);
    f.record.baseline.manifest_yaml = std::move(text);
}

// Replaces the first occurrence only. When the searched text is absent, std::string::replace
// throws out_of_range, so a fixture that no longer contains it fails the test instead of leaving
// the input unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Each case starts from a record that would be accepted and breaks it in one respect, then
// compares code, whole message and drift flag. A change that breaks two things at once would test
// whichever check comes first.
TEST(BuildV1Acceptance, Refusals) {
    // This refusal has its own wording without the common prefix, and comes with ManifestInvalid
    // instead of AcceptanceInputDrift.
    const std::string identity = "member 'mem_app' at 'apps/web': merge record 'mrg_01' selected member identity "
                                 "changed before acceptance";
    const std::vector<BuildRefusalCase> cases = {
        {"manifest_bytes_missing", false, [](auto& f) { f.record.baseline.manifest_yaml.reset(); },
         ErrorCode::AcceptanceInputDrift, prefix + "operation baseline manifest bytes are missing", false},
        {"lock_bytes_missing", false, [](auto& f) { f.record.baseline.lock_yaml.reset(); },
         ErrorCode::AcceptanceInputDrift, prefix + "operation baseline lock bytes are missing", false},
        {"upper_case_digest", false,
         [](auto& f) {
             // The digest still stands for the same bytes, with "ab" written as "AB", but it is
             // compared as text, so upper case counts as a mismatch.
             for (char& c : f.record.baseline.manifest_sha256) c = static_cast<char>(std::toupper(c));
         },
         ErrorCode::AcceptanceInputDrift, prefix + "operation baseline exact bytes do not match their digest", false},
        {"lock_digest", false, [](auto& f) { f.record.baseline.lock_sha256 = digest("x"); },
         ErrorCode::AcceptanceInputDrift, prefix + "operation baseline exact bytes do not match their digest", false},
        {"manifest_invalid", false, [](auto& f) { set_manifest(f, "schema: [\n"); }, ErrorCode::AcceptanceInputDrift,
         prefix + "accepted manifest bytes are invalid", false},
        {"lock_invalid", false,
         [](auto& f) {
             // This is valid YAML but not a valid lock, as members is a number. The matching
             // digest set next lets it get as far as the lock reader.
             f.record.baseline.lock_yaml = "members: 5\n";
             f.record.baseline.lock_sha256 = digest("members: 5\n");
         },
         ErrorCode::AcceptanceInputDrift, prefix + "accepted lock bytes are invalid", false},
        {"baseline_other_workspace", false,
         [](auto& f) { set_manifest(f, replaced(fx::manifest_text(), "id: ws_demo", "id: ws_other")); },
         ErrorCode::AcceptanceInputDrift, prefix + "accepted metadata workspace identity changed", false},
        {"root_participant_not_selected", true, [](auto& f) { f.record.selected_targets = {"mem_app"}; },
         ErrorCode::AcceptanceInputDrift, prefix + "selected root identity or result is inconsistent", false},
        {"selected_root_conflicted", true,
         [](auto& f) { f.record.participants.at("@root").state = lifecycle::ParticipantState::Conflicted; },
         ErrorCode::AcceptanceInputDrift, prefix + "selected root identity or result is inconsistent", false},
        {"selected_root_elsewhere", true, [](auto& f) { f.record.participants.at("@root").path = "root"; },
         ErrorCode::AcceptanceInputDrift, prefix + "selected root identity or result is inconsistent", false},
        {"committed_commit_differs", true, [](auto& f) { f.committed_root->commit = fx::root_before; },
         ErrorCode::AcceptanceInputDrift, prefix + "metadata source does not match selected-root participation", false},
        {"committed_without_root", false,
         [](auto& f) { f.committed_root = fx::CommittedRootMetadata{fx::root_result, "", ""}; },
         ErrorCode::AcceptanceInputDrift, prefix + "metadata source does not match selected-root participation", false},
        {"root_without_committed", true, [](auto& f) { f.committed_root.reset(); }, ErrorCode::AcceptanceInputDrift,
         prefix + "metadata source does not match selected-root participation", false},
        {"committed_lock_other_workspace", true,
         [](auto& f) { f.committed_root->lock_yaml = replaced(fx::lock_text(), "ws_demo", "ws_other"); },
         ErrorCode::AcceptanceInputDrift,
         build_root_label + prefix + "accepted metadata workspace identity changed", true},
        {"selected_participant_missing", false, [](auto& f) { f.record.selected_targets.push_back("mem_gone"); },
         ErrorCode::AcceptanceInputDrift, prefix + "selected participant is missing", false},
        {"selected_result_missing", false,
         [](auto& f) { f.record.participants.at("mem_app").resulting_commit.reset(); }, ErrorCode::AcceptanceInputDrift,
         prefix + "selected participant result is missing", false},
        {"selected_not_ready", false,
         [](auto& f) { f.record.participants.at("mem_app").state = lifecycle::ParticipantState::Failed; },
         ErrorCode::AcceptanceInputDrift, prefix + "selected participant result is not acceptance-ready", false},
        {"no_frozen_identity", false,
         [](auto& f) {
             // The copy is ready and has a result, so the checks on state and result pass and only
             // the missing frozen identity is left to refuse it.
             f.record.participants.emplace("mem_x", f.record.participants.at("mem_app"));
             f.record.selected_targets.push_back("mem_x");
         },
         ErrorCode::AcceptanceInputDrift, prefix + "selected member has no frozen identity", true},
        {"committed_source_id_changed", true,
         [](auto& f) { f.committed_root->manifest_yaml = replaced(fx::manifest_text(), "src_app", "src_other"); },
         ErrorCode::ManifestInvalid, identity, true},
        {"participant_path_differs", false,
         [](auto& f) { f.record.participants.at("mem_app").path = "apps/other"; }, ErrorCode::ManifestInvalid,
         "member 'mem_app' at 'apps/other': merge record 'mrg_01' selected member identity changed before acceptance",
         true},
        // The general reader types an unquoted all-digit commit as a number; the rewrite would
        // change it, and the read-back check refuses instead of publishing a changed row.
        {"committed_lock_row_does_not_survive_rewrite", true,
         [](auto& f) { f.committed_root->lock_yaml = replaced(fx::lock_text(), "'" + fx::lib_commit + "'", fx::lib_commit); },
         ErrorCode::AcceptanceInputDrift,
         build_root_label + prefix + "complete lock YAML differs from its typed model", true},
        {"candidate_lock_unreadable", false,
         [](auto& f) {
             f.record.publication->candidate.emplace();
             f.record.publication->candidate->lock_yaml = "schema: [";
         },
         ErrorCode::AcceptanceInputDrift, prefix + "accepted lock bytes are invalid", false},
        {"candidate_lock_differs", false,
         [](auto& f) {
             // The baseline lock is readable but lacks the merge's result in mem_app's row, so it
             // fails the comparison with the complete lock and not the parsing.
             f.record.publication->candidate.emplace();
             f.record.publication->candidate->lock_yaml = fx::lock_text();
         },
         ErrorCode::AcceptanceInputDrift, prefix + "persisted candidate lock differs from the complete accepted lock",
         false},
        {"root_without_commit_hashes", true, [](auto& f) { f.record.baseline.lock_commit_sha256.reset(); },
         ErrorCode::AcceptanceInputDrift, prefix + "selected root has no committed baseline artifact hashes", false},
        {"no_root_checkout", false,
         [](auto& f) {
             // Both must go: with the branch alone cleared the head still gives a detached base,
             // and the refusal becomes that of the next case.
             f.record.baseline.root_head.reset();
             f.record.baseline.root_branch.reset();
         },
         ErrorCode::AcceptanceInputDrift, prefix + "operation baseline has no accepted root checkout", false},
        {"moved_with_detached_root", false, [](auto& f) { f.record.baseline.root_branch.reset(); },
         ErrorCode::AcceptanceInputDrift, prefix + "publication-required acceptance has no attached root branch",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case keeps one case's change from reaching the next.
        fx::MergeFixture f = fx::merge_record(c.with_root);
        c.change(f);
        // The committed metadata comes from the fixture and not from a fixed argument, so that a
        // case can add, alter or remove it.
        auto accepted = acc::build_v1_acceptance(f.record, f.committed_root);
        // A failed ASSERT leaves the whole test function, so the cases after an unexpected
        // acceptance do not run. The EXPECT lines below let the loop go on.
        ASSERT_FALSE(accepted.has_value());
        EXPECT_EQ(accepted.error().error.code, c.code);
        EXPECT_EQ(accepted.error().error.message, c.message);
        EXPECT_EQ(accepted.error().metadata_drift, c.drift);
    }
}

// The same broken manifest in the baseline gives the general "accepted manifest bytes are
// invalid". From the root's commit the reader's own code and message are kept, with the root named
// in front.
TEST(BuildV1Acceptance, CommittedMetadataReaderErrorsPassThroughOnTheRoot) {
    fx::MergeFixture f = fx::merge_record(true);
    f.committed_root->manifest_yaml = "schema: [\n";
    auto accepted = acc::build_v1_acceptance(f.record, f.committed_root);
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().error.code, ErrorCode::ManifestInvalid);
    // Only the start is compared, because the rest is the parser's own description of the fault.
    EXPECT_TRUE(accepted.error().error.message.starts_with(build_root_label + "failed to parse artifact YAML: "))
        << accepted.error().error.message;
    EXPECT_EQ(accepted.error().error.member_id, "@root");
    EXPECT_TRUE(accepted.error().metadata_drift);
}

// Calls the rewriting step directly, with inputs that the checks of the full build would stop
// earlier or word differently.
TEST(RenderCompleteLock, RefusesTreesItCannotRewrite) {
    namespace support = acc::support;
    // The typed lock supplies the values for the selected rows, while the texts supply the trees
    // to be rewritten. Both have to agree on the members, or the selected id is refused as absent.
    const LockArtifact complete = expected_lock(fx::lock_text());
    const std::string good = fx::lock_text();
    // The metadata text is the one rewritten, the baseline text is where a missing row can be
    // taken from, and selected names the rows to rewrite.
    struct Case {
        std::string name;
        std::string metadata;
        std::string baseline;
        support::SelectedMembers selected;
        std::string detail;
    };
    // In the last case the empty row is a mapping and can be filled in, but the resulting text is
    // not a valid lock, so the refusal comes from reading the result back.
    const std::vector<Case> cases = {
        {"metadata_unreadable", "a: [", good, {"mem_app"}, "accepted lock YAML is invalid"},
        {"baseline_unreadable", good, "a: [", {"mem_app"}, "baseline lock YAML is invalid"},
        {"absent_from_complete", good, good, {"mem_zzz"}, "selected member is absent from the complete lock"},
        {"members_a_sequence", "schema: x\nmembers: [1]\n", good, {"mem_app"}, "accepted lock members are not a mapping"},
        {"no_members", "schema: x\n", good, {"mem_app"}, "accepted lock members are not a mapping"},
        {"row_a_scalar", "members: {mem_app: 5}\n", good, {"mem_app"}, "selected lock row is not a mapping"},
        {"rewritten_not_valid", "members: {mem_app: {}}\n", good, {"mem_app"}, "accepted lock bytes are invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = support::render_complete_lock("mrg_01", c.metadata, c.baseline, complete, c.selected);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().message, prefix + c.detail);
        // At this level an error names no member, and the root label is absent too.
        EXPECT_FALSE(text.error().member_id.has_value());
    }
}

// A tag on the members mapping must not hide the rows from the rewrite, nor be lost from the text.
TEST(RenderCompleteLock, LooksThroughTagsAndKeepsThem) {
    const std::string tagged = replaced(fx::lock_text(), "members:\n", "members: !rows\n");
    auto text = acc::support::render_complete_lock("mrg_01", tagged, fx::lock_text(), expected_lock(fx::lock_text()),
                                                   {"mem_app"});
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_NE(text->find("members: !rows"), std::string::npos) << *text;
    // The typed lock equals that of the untagged text, so the tag changes nothing in what is read.
    EXPECT_EQ(*LockArtifact::from_yaml(*text), expected_lock(fx::lock_text()));
}

// Whether a publication is needed is decided from the record and its frozen block alone. Before
// answering, the two are checked against each other, so a record changed after the freeze is
// refused.
TEST(ClassifyFrozenV1Publication, FollowsTheFrozenBlock) {
    struct Case {
        std::string name;
        bool with_root;
        std::function<void(fx::MergeFixture&)> change;
        std::string refusal;  // empty: the answer below
        bool required = false;
    };
    // The last two cases share a message: a changed root result and a root dropped from the
    // targets both break the match with the frozen source. Removing the root's participant has a
    // message of its own.
    const std::vector<Case> cases = {
        {"member_moved", false, [](auto&) {}, "", true},
        {"root_moved", true, [](auto&) {}, "", true},
        {"nothing_moved", false,
         [](auto& f) {
             // The result is set back first and the block is then built again from it. Without the
             // rebuild the frozen block would still describe a member that moved.
             f.record.participants.at("mem_app").resulting_commit = fx::app_before;
             f.record.accepted_workspace = *acc::build_v1_acceptance(f.record, std::nullopt);
         },
         "", false},
        {"missing", false, [](auto& f) { f.record.accepted_workspace.reset(); }, "accepted workspace is missing"},
        {"baseline_source_with_root_selected", false, [](auto& f) { f.record.selected_targets.push_back("@root"); },
         "frozen acceptance lost its selected-root metadata source"},
        {"no_branch", false, [](auto& f) { f.record.accepted_workspace->root.publication_branch.reset(); },
         "frozen publication input has no attached root branch"},
        {"root_participant_gone", true, [](auto& f) { f.record.participants.erase("@root"); },
         "selected root is missing"},
        {"root_result_changed", true, [](auto& f) { f.record.participants.at("@root").resulting_commit = "f"; },
         "frozen selected-root result no longer matches acceptance"},
        {"root_no_longer_selected", true, [](auto& f) { f.record.selected_targets = {"mem_app"}; },
         "frozen selected-root result no longer matches acceptance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This fixture already has its accepted workspace, so a case changes either the record or
        // the block after the freeze.
        fx::MergeFixture f = fx::accepted_record(c.with_root);
        c.change(f);
        auto required = acc::classify_frozen_v1_publication(f.record);
        if (c.refusal.empty()) {
            ASSERT_TRUE(required.has_value()) << required.error().message;
            EXPECT_EQ(*required, c.required);
        } else {
            ASSERT_FALSE(required.has_value());
            // All refusals of this step share one code, so the message alone tells them apart.
            EXPECT_EQ(required.error().code, ErrorCode::AcceptanceInputDrift);
            EXPECT_EQ(required.error().message, prefix + c.refusal);
        }
    }
}

}  // namespace
