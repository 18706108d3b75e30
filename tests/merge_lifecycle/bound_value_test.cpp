/*
 * Checks when a value bound to a stored merge record still counts as authority for a step. A value
 * is bound to the record's identity, place and file digest, and to three strings that name its
 * slot; a match compares all of these with a record given later. The tests bind a value, then
 * change the file, an in-memory copy or the slot, and expect the match to fail. The remaining
 * tests cover path spelling and the payload digest, including payloads that cannot be encoded.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "open_record_files.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/binding.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/payloads.hpp"

namespace {

namespace fx = qov_test::merge_fixture;
namespace fs = std::filesystem;
namespace authority = qov_core::workspace_ops::merge::v1_lifecycle::authority;
namespace journal = qov_core::workspace_ops::merge::model::v1::journal;
using authority::BoundValue;
using merge_lifecycle_test::OpenRecordFiles;
using merge_lifecycle_test::StoredV1Record;

// The fixture record is const and shared by the tests' steps, so a test that needs another version
// edits a copy and writes that.
class BoundValueTest : public ::testing::Test {
  protected:
    // Loads the file again, so content and digest come from the disk as it is now and not from an
    // earlier StoredV1Record.
    StoredV1Record reread(const fs::path& path) {
        auto again = files.load(path);
        EXPECT_TRUE(again) << again.error().message;
        return std::move(*again);
    }

    OpenRecordFiles files;
    const fx::Record record = fx::valid_record("executing");
};

TEST_F(BoundValueTest, MatchesTheSameBytesReadAgain) {
    const StoredV1Record stored = files.stored(record);
    // After the record come the three slot strings and last the payload. The payload equals the
    // first slot string here only because both name the participant.
    auto bound = BoundValue<std::string>::make(stored, "mem_app", "participant_action", "not_started", "mem_app");
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->binding(), authority::ProofBinding::of(stored));
    EXPECT_EQ(bound->payload_digest(), authority::payload_hash(std::string("mem_app")).value());
    // The match is made against a second load, which shows that authority follows the values and
    // not the object it was bound from.
    EXPECT_TRUE(bound->matches(reread(stored.record_path), "mem_app", "participant_action", "not_started"));
}

TEST_F(BoundValueTest, AnotherSlotDoesNotMatchAlthoughTheDigestIsTheSame) {
    const StoredV1Record stored = files.stored(record);
    auto bound = BoundValue<bool>::make(stored, "@publication", "classify_publication", "required", true);
    ASSERT_TRUE(bound);
    // Each line changes one of the three slot strings and leaves the other two, so no single
    // string can be dropped from the comparison.
    EXPECT_FALSE(bound->matches(stored, "@operation", "classify_publication", "required"));
    EXPECT_FALSE(bound->matches(stored, "@publication", "validate_migrated_results", "required"));
    EXPECT_FALSE(bound->matches(stored, "@publication", "classify_publication", "none"));
    // The digest covers the payload alone: `true` hashes the same under "none" as under
    // "required". Equal digests therefore do not prove that two values belong to the same slot.
    auto other_slot = BoundValue<bool>::make(stored, "@publication", "classify_publication", "none", true);
    EXPECT_EQ(other_slot->payload_digest(), bound->payload_digest());
}

TEST_F(BoundValueTest, AnyByteChangedRetiresTheAuthority) {
    const StoredV1Record stored = files.stored(record);
    // With an empty payload there is nothing but the record and the slot to tell one authority
    // from another.
    auto bound = BoundValue<authority::EmptyPayload>::make(stored, "@operation", "enter_finalizing", "executing", {});
    ASSERT_TRUE(bound);
    // A trailing blank line: the same record, other bytes.
    std::ofstream(stored.record_path, std::ios::binary | std::ios::app) << "\n";
    const StoredV1Record whitespace = reread(stored.record_path);
    // The decoded records are equal, so the failed match below can only come from the digest of
    // the file bytes.
    EXPECT_EQ(whitespace.record, stored.record);
    EXPECT_FALSE(bound->matches(whitespace, "@operation", "enter_finalizing", "executing"));
    // A rewrite that keeps every id and path.
    fx::Record changed = record;
    // Workspace, merge and operation ids stay as they were and the file is written to the same
    // path. Comparing identity without the digest would accept this record.
    changed.source_ref = "feature2";
    files.write(changed);
    EXPECT_FALSE(bound->matches(reread(stored.record_path), "@operation", "enter_finalizing", "executing"));
}

TEST_F(BoundValueTest, AnotherRecordOrPlaceDoesNotMatch) {
    const StoredV1Record stored = files.stored(record);
    auto bound = BoundValue<std::string>::make(stored, "@operation", "step", "status", "x");
    ASSERT_TRUE(bound);
    struct Change {
        const char* name;
        void (*apply)(StoredV1Record&);
    };
    // Each row changes one field of an in-memory copy. Changing an id leaves source_sha256 as
    // loaded, so the ids and paths must be compared in their own right and not only through the
    // digest. The last row flips a single bit in the final byte of the 32, which a comparison of a
    // prefix would miss.
    const Change changes[] = {
        {"workspace id", [](StoredV1Record& s) { s.record.workspace_id = "ws_other"; }},
        {"merge id", [](StoredV1Record& s) { s.record.merge_id = "mrg_02"; }},
        {"operation id", [](StoredV1Record& s) { s.record.operation_id = "op_other"; }},
        {"root", [](StoredV1Record& s) { s.root = s.root.parent_path() / "ws2"; }},
        {"record path", [](StoredV1Record& s) { s.record_path = s.record_path.parent_path() / "mrg_02.yaml"; }},
        {"digest", [](StoredV1Record& s) { s.source_sha256[31] ^= 0x80; }},
    };
    for (const Change& change : changes) {
        // A fresh copy for each row keeps the changes from adding up, so a failure points to the
        // one field named.
        StoredV1Record other = stored;
        change.apply(other);
        // same_record already covers every field in the table, the digest included; matches then
        // adds the slot.
        EXPECT_FALSE(bound->binding().same_record(other)) << change.name;
        EXPECT_FALSE(bound->matches(other, "@operation", "step", "status")) << change.name;
    }
}

TEST_F(BoundValueTest, PathsAreComparedByComponents) {
    const StoredV1Record stored = files.stored(record);
    auto bound = BoundValue<std::string>::make(stored, "@operation", "step", "status", "x");
    ASSERT_TRUE(bound);
    // The same file named with a doubled separator reads as the same place.
    const fs::path doubled = fs::path(files.root().native() + "/.qov//merge/" + record.merge_id + ".yaml");
    auto same = files.load(doubled);
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_TRUE(bound->matches(*same, "@operation", "step", "status"));
    EXPECT_TRUE(stored.same_source_as(*same));
}

TEST_F(BoundValueTest, PayloadThatCannotBeWrittenIsNotBound) {
    const StoredV1Record stored = files.stored(record);
    // The byte C0 never occurs in valid UTF-8. The refusal comes when the value is bound, so no
    // authority exists whose payload has no digest.
    const auto refused = BoundValue<std::string>::make(stored, "m", "participant_action", "not_started", "bad\xC0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, qov_core::ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(refused.error().message, "cannot canonically bind v1 transition payload: text is not valid UTF-8");
    // The issuer binds the same way.
    const authority::AuthorityIssuer issuer(stored);
    EXPECT_FALSE(issuer.bind("m", "s", "t", std::string("\xFF")));
    // The issuer already holds the record, so bind takes just the slot and payload, and its result
    // matches like one from make.
    EXPECT_TRUE(issuer.bind("m", "s", "t", std::string("ok")).value().matches(stored, "m", "s", "t"));
}

TEST_F(BoundValueTest, AbsentOptionalFieldsAreBoundAsNull) {
    authority::PreservationPayload without;
    without.owner = journal::PreservationOwnerV1::participant("mem_app");
    // Copied from `without`, so the two payloads share an owner and differ in `pending` alone. Any
    // difference between the digests must come from that field.
    authority::PreservationPayload with = without;
    with.pending = journal::PendingPreservationActionV1{
        journal::PendingPreservationActionV1::BackupRef{with.owner, "refs/qov/merge/mrg_01/mem_app/head", fx::app_result}};
    EXPECT_NE(authority::payload_hash(without).value(), authority::payload_hash(with).value());
}

}  // namespace
