/*
 * Loads merge records from files and checks which are accepted, which error the others give, and
 * when two loaded records count as the same source. Each test owns an OpenRecordFiles with its own
 * root, writes a record or raw text under it, and loads it back as a StoredV1Record. Most refusals
 * are compared by code and by the whole message, so a changed wording fails here too. The last
 * test changes one part at a time of a copy of a loaded record to show that same_source_as() looks
 * at each of them.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "model/sha256.hpp"
#include "open_record_files.hpp"

namespace {

namespace fx = qov_test::merge_fixture;
namespace fs = std::filesystem;
using merge_lifecycle_test::OpenRecordFiles;
using merge_lifecycle_test::StoredV1Record;
using qov_core::ErrorCode;

TEST(StoredRecord, ReadsTheRecordWithItsProvenance) {
    OpenRecordFiles files;
    const auto record = fx::valid_record("executing");
    // The extra line becomes a top-level key only because the emitted text ends with a newline and
    // the key starts in the first column.
    const std::string text = OpenRecordFiles::text_of(record) + "zz_later: kept\n";
    const fs::path path = files.write(text, record.merge_id);
    auto stored = files.load(path);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->record.merge_id, record.merge_id);
    EXPECT_EQ(stored->root, files.root());
    EXPECT_EQ(stored->record_path, path);
    // The digest covers the exact text of the file, the unknown line included, and not a
    // re-encoding of the decoded record.
    EXPECT_EQ(stored->source_sha256, qov_core::model::sha256(text));
    EXPECT_FALSE(stored->unknown_fields.empty());
    // The unknown key is kept in two places: in the collected unknown fields above, and in the raw
    // YAML value, where it is found by name.
    const qov_core::yaml::Mapping* root = stored->value.get_if<qov_core::yaml::Mapping>();
    ASSERT_NE(root, nullptr);
    EXPECT_NE(root->find("zz_later"), nullptr);
}

struct Refusal {
    const char* name;
    ErrorCode code;
    std::string message;
};

// The first assertion returns from this helper when the load succeeded, so error() is not read
// from a result that holds a value. The calling test still goes on.
void expect_refused(const qov_core::Result<StoredV1Record>& loaded, ErrorCode code, const std::string& message) {
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, code);
    EXPECT_EQ(loaded.error().message, message);
}

// The text is valid in each place, so the location is the only reason left for a refusal.
TEST(StoredRecord, RecordOutsideItsOpenLocationIsRefused) {
    OpenRecordFiles files;
    const auto record = fx::valid_record("executing");
    const std::string text = OpenRecordFiles::text_of(record);
    const std::string expected = "v1 record is not at its canonical open location";
    // Four near misses: an unrelated directory, the place of archived records, the directory one
    // level too high, and a path of the right shape that belongs to the directory above the root.
    for (const fs::path& dir : {files.root() / "elsewhere", files.merge_dir() / "done", files.root() / ".qov",
                               files.root().parent_path() / ".qov" / "merge"}) {
        fs::create_directories(dir);
        const fs::path copy = dir / (record.merge_id + ".yaml");
        std::ofstream(copy, std::ios::binary) << text;
        expect_refused(files.load(copy), ErrorCode::MergeRecordUnreadable, expected);
    }
    // A path without a parent.
    expect_refused(files.load(fs::path(record.merge_id + ".yaml")), ErrorCode::MergeRecordUnreadable, expected);
}

TEST(StoredRecord, BytesThatDoNotDecodeAreRefusedWithTheDecodeFailure) {
    OpenRecordFiles files;
    // Good YAML with a merge_id but no schema: the failure is reported from the header stage.
    expect_refused(files.load(files.write("merge_id: mrg_01\n", "mrg_01")), ErrorCode::MergeRecordUnreadable,
                   "v1 decode failed: Header { error: Malformed(MissingSchema) }");
    expect_refused(files.load(files.write("a: 1\na: 2\n", "mrg_01")), ErrorCode::MergeRecordUnreadable,
                   "v1 decode failed: Raw { error: StrictYamlError { kind: DuplicateKey, line: Some(2), column: Some(3), "
                   "detail: \"duplicate mapping key\" } }");
    // A record that reads but breaks a record rule: the validator's error in its debug form.
    auto record = fx::valid_record("executing");
    // The name selects a target for which the record has no participant; the text is well formed
    // and only validation can object.
    record.selected_targets.push_back("mem_missing");
    const auto invalid = files.load(files.write(record));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code, ErrorCode::MergeRecordUnreadable);
    // The message is pinned up to the validator's code; the rest of it is left open.
    EXPECT_TRUE(invalid.error().message.starts_with("v1 decode failed: Validation { header: MergeRecordHeader { "
                                                    "schema: \"qov.merge-operation/v1\", record_schema_version: 1 }, "
                                                    "error: ModelError { code: "))
        << invalid.error().message;
}

// The content is valid and lies in the right directory. Only the file name, mrg_other.yaml,
// disagrees with the merge_id inside.
TEST(StoredRecord, FileStemMustBeTheMergeId) {
    OpenRecordFiles files;
    const auto record = fx::valid_record("executing");
    expect_refused(files.load(files.write(OpenRecordFiles::text_of(record), "mrg_other")), ErrorCode::MergeRecordUnreadable,
                   "v1 record id does not match its file name");
}

TEST(StoredRecord, RootThatCannotBeCanonicalisedIsAnIoError) {
    OpenRecordFiles files;
    const fs::path path = files.write(fx::valid_record("executing"));
    // The record itself is good. Only the root given to load_at() does not exist, which yields
    // IoError and not MergeRecordUnreadable.
    const auto loaded = files.load_at(files.root() / "missing", path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, ErrorCode::IoError);
}

TEST(StoredRecord, RootThroughASymbolicLinkIsCanonicalised) {
    OpenRecordFiles files;
    const auto record = fx::valid_record("executing");
    const fs::path path = files.write(record);
    // The link lies beside the root and names the same directory, so the two paths below lead to
    // the same file and differ only in spelling.
    const fs::path link = files.root().parent_path() / "link";
    fs::create_directory_symlink(files.root(), link);
    // The record path is compared with the canonical root, so the canonical path is accepted ...
    auto stored = files.load_at(link, path);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->root, files.root());
    // ... and a path through the link is not at the canonical location.
    expect_refused(files.load_at(link, link / ".qov" / "merge" / (record.merge_id + ".yaml")),
                   ErrorCode::MergeRecordUnreadable, "v1 record is not at its canonical open location");
}

// Two loads of an untouched file must agree before the changes below can mean anything.
TEST(StoredRecord, SameSourceComparesEveryPart) {
    OpenRecordFiles files;
    const StoredV1Record base = files.stored(fx::valid_record("executing"));
    auto again = files.load(base.record_path);
    ASSERT_TRUE(again);
    EXPECT_TRUE(base.same_source_as(*again));

    // The services take no part.
    StoredV1Record other_services = base;
    other_services.services = {};
    EXPECT_TRUE(base.same_source_as(other_services));

    // The changes need no captures, so plain function pointers are enough.
    struct Change {
        const char* name;
        void (*apply)(StoredV1Record&);
    };
    // Each entry changes one part and leaves the rest equal, so if the comparison forgot a part,
    // exactly that entry would fail, under its own name.
    const Change changes[] = {
        {"digest", [](StoredV1Record& s) { s.source_sha256[0] ^= 1; }},
        {"root", [](StoredV1Record& s) { s.root /= "x"; }},
        {"record path", [](StoredV1Record& s) { s.record_path = s.record_path.parent_path() / "y.yaml"; }},
        {"record", [](StoredV1Record& s) { s.record.source_ref += "x"; }},
        {"value", [](StoredV1Record& s) { s.value = qov_core::yaml::Value(qov_core::yaml::Mapping{}); }},
        {"unknown fields",
         [](StoredV1Record& s) {
             s.unknown_fields.entries.emplace(qov_core::workspace_ops::merge::record_wire::unknown_fields::UnknownFieldLocator{},
                                              qov_core::yaml::Value(1));
         }},
    };
    for (const Change& change : changes) {
        // A fresh copy for each entry, so that changes do not add up and hide one another.
        StoredV1Record changed = base;
        change.apply(changed);
        // Compared from both sides, because a one-sided check could miss something present only in
        // the other record.
        EXPECT_FALSE(base.same_source_as(changed)) << change.name;
        EXPECT_FALSE(changed.same_source_as(base)) << change.name;
    }
}

}  // namespace
