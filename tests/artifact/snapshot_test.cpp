/*
 * Exercises snapshot records from text to disk: rendering and parsing, the validation rules and
 * their order, the stricter rule for new ids, and reading, writing and listing files under
 * qov.conf/snapshots. Most tests start from a valid record of the fixture header and change one
 * thing. Reading is more lenient than writing, so some files have to be put together by hand
 * because to_yaml refuses to produce them. The file tests use a temporary workspace root and also
 * pin how a file's name relates to the id inside it.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/snapshot.hpp"
#include "records_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_artifact_test;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_test::write_file;

// Expected from the id check for creation, from to_yaml and from write_snapshot alike, so the
// three have to agree on the wording.
const std::string reserved_spelling =
    "snapshot_id must not contain adjacent dots or start/end with a dot because those spellings are reserved for "
    "revision ranges";

TEST(SnapshotText, RendersTheGoldenFileAndReadsItBackEqual) {
    const std::string expected = golden("snapshot_full.yaml");
    const auto text = full_snapshot().to_yaml();
    ASSERT_TRUE(text) << text.error().debug();
    EXPECT_EQ(*text, expected);
    // Selected members are a list, so equality also covers their order: mem_lib stays before
    // mem_app although the row map sorts the other way.
    EXPECT_EQ(SnapshotArtifact::from_yaml(expected), full_snapshot());
}

TEST(SnapshotText, EmptyListsAreWrittenAsFlowCollectionsAndEmptyValuesReadAsEmpty) {
    const SnapshotArtifact snapshot = empty_snapshot("s1");
    const std::string text = "schema: qov.snapshot/v0\nworkspace_id: ws_demo\nsnapshot_id: s1\ncreated_at: unix-ms:1\n"
                             "created_by:\n  actor_id: bob\nselected_members: []\nmembers: {}\n";
    EXPECT_EQ(snapshot.to_yaml(), text);
    EXPECT_EQ(SnapshotArtifact::from_yaml(text), snapshot);
    // Keys in another order, empty values for both collections, an unknown key that is dropped.
    const auto lenient = SnapshotArtifact::from_yaml(
        "members:\nselected_members:\nnote: x\ncreated_by: {actor_id: bob, extra: 1}\ncreated_at: unix-ms:1\n"
        "snapshot_id: s1\nworkspace_id: ws_demo\nschema: qov.snapshot/v0\n");
    ASSERT_TRUE(lenient) << lenient.error().debug();
    EXPECT_EQ(*lenient, snapshot);
    // Writing the leniently read record gives the standard key order again, with no trace of the
    // unknown keys "note" and "extra".
    EXPECT_EQ(lenient->to_yaml(), text);
}

// The detail leaves out the prefix common to all parse errors, which the test body puts in front
// of it.
struct SnapshotParseCase {
    const char* name;
    std::string text;
    std::string detail;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// contents of the struct.
void PrintTo(const SnapshotParseCase& c, std::ostream* os) { *os << c.name; }

class SnapshotParseRefusals : public testing::TestWithParam<SnapshotParseCase> {};

TEST_P(SnapshotParseRefusals, Table) {
    const auto read = SnapshotArtifact::from_yaml(GetParam().text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ModelError(ErrorCode::ManifestInvalid, "failed to parse artifact YAML: " + GetParam().detail));
}

const std::string snapshot_head = "schema: qov.snapshot/v0\nworkspace_id: ws_demo\nsnapshot_id: s1\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotParseRefusals,
    testing::Values(
        SnapshotParseCase{"first_missing_key_in_order", "members: {}\nschema: qov.snapshot/v0\n",
                          "missing field `workspace_id` at line 1 column 1"},
        SnapshotParseCase{"selected_members_required",
                          snapshot_head + "created_at: x\ncreated_by: {actor_id: a}\nmembers: {}\n",
                          "missing field `selected_members` at line 1 column 1"},
        SnapshotParseCase{"actor_required", snapshot_head + "created_at: x\ncreated_by:\n",
                          "created_by: missing field `actor_id` at line 5 column 12"},
        SnapshotParseCase{"created_by_of_wrong_shape", snapshot_head + "created_by: [a]\n",
                          "created_by: invalid type: sequence, expected struct CreatedByArtifact at line 4 column 13"},
        SnapshotParseCase{"document_of_wrong_shape", "- a\n",
                          "invalid type: sequence, expected struct SnapshotArtifact at line 1 column 1"},
        SnapshotParseCase{"key_twice", snapshot_head + "snapshot_id: s2\n",
                          "duplicate field `snapshot_id` at line 4 column 1"},
        // A member id given twice is refused by name, never settled by letting one row win.
        SnapshotParseCase{"member_twice", snapshot_head + "members:\n  mem_a: {path: a, source_kind: git}\n"
                                                          "  mem_a: {path: b, source_kind: git}\n",
                          "members: duplicate entry with key `mem_a` at line 6 column 3"},
        SnapshotParseCase{"empty_text", "", "EOF while parsing a value"}),
    [](const auto& info) { return std::string(info.param.name); });

// ErrorCode::Ok in the code field marks a change that must leave the snapshot valid; the message
// is then unused.
struct SnapshotRuleCase {
    const char* name;
    std::function<void(SnapshotArtifact&)> change;
    ErrorCode code;
    std::string message;
};

void PrintTo(const SnapshotRuleCase& c, std::ostream* os) { *os << c.name; }

class SnapshotValidation : public testing::TestWithParam<SnapshotRuleCase> {};

TEST_P(SnapshotValidation, ReportsTheFirstBrokenRule) {
    // The starting record is valid, so an error can only come from what the case changes.
    SnapshotArtifact snapshot = full_snapshot();
    GetParam().change(snapshot);
    const auto checked = snapshot.validate_for_read();
    if (GetParam().code == ErrorCode::Ok) {
        EXPECT_TRUE(checked) << checked.error().debug();
        EXPECT_TRUE(snapshot.to_yaml()) << snapshot.to_yaml().error().debug();
        return;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), ModelError(GetParam().code, GetParam().message));
    // Rendering validates too and must give the same error, so a record with one of these faults
    // cannot be turned into text.
    EXPECT_EQ(snapshot.to_yaml().error(), checked.error());
}

// Where a case breaks two rules, the one checked earlier must win: the schema before workspace_id,
// workspace_id before snapshot_id, created_at before the actor. "@root" is refused as a selected
// member, since a snapshot selects by mem_ id only. A row may lack a source id, but one that is
// given must have the src_ form. The last case shows that the selection and the rows are
// independent: a selected id needs no row, and a row need not be selected.
INSTANTIATE_TEST_SUITE_P(
    Order, SnapshotValidation,
    testing::Values(
        SnapshotRuleCase{"schema_first", [](auto& s) { s.schema = "qov.snapshot/v1"; s.workspace_id = "x"; },
                         ErrorCode::SchemaUnsupported, "unsupported schema qov.snapshot/v1; expected qov.snapshot/v0"},
        SnapshotRuleCase{"workspace_id", [](auto& s) { s.workspace_id = "ws_"; s.snapshot_id = ""; },
                         ErrorCode::InvalidRequest,
                         "workspace_id must start with ws_ and contain only portable characters"},
        SnapshotRuleCase{"blank_snapshot_id", [](auto& s) { s.snapshot_id = "   "; }, ErrorCode::InvalidRequest,
                         "snapshot_id must not be empty"},
        SnapshotRuleCase{"snapshot_id_with_blank", [](auto& s) { s.snapshot_id = " a"; }, ErrorCode::InvalidRequest,
                         "snapshot_id must contain only portable slug characters"},
        SnapshotRuleCase{"blank_created_at", [](auto& s) { s.created_at = "\t"; s.created_by.actor_id = ""; },
                         ErrorCode::InvalidRequest, "created_at must not be empty"},
        SnapshotRuleCase{"blank_actor", [](auto& s) { s.created_by.actor_id = " "; }, ErrorCode::InvalidRequest,
                         "created_by.actor_id must not be empty"},
        SnapshotRuleCase{"selected_member", [](auto& s) { s.selected_members.push_back("@root"); },
                         ErrorCode::InvalidRequest,
                         "selected member must start with mem_ and contain only portable characters"},
        SnapshotRuleCase{"member_key", [](auto& s) { s.members["mem"] = bare_row("x"); }, ErrorCode::InvalidRequest,
                         "member id must start with mem_ and contain only portable characters"},
        SnapshotRuleCase{"row_path_escaping", [](auto& s) { s.members["mem_doc"].path = "../x"; },
                         ErrorCode::PathEscape, "member path escapes the workspace"},
        SnapshotRuleCase{"row_source_id_form", [](auto& s) { s.members["mem_doc"].source_id = "mem_doc"; },
                         ErrorCode::InvalidRequest,
                         "member.source_id must start with src_ and contain only portable characters"},
        SnapshotRuleCase{"selected_without_row_and_row_not_selected",
                         [](auto& s) { s.selected_members = {"mem_zzz"}; }, ErrorCode::Ok, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only adjacent, leading or trailing dots are reserved, so single inner dots as in "a.b.c" pass.
// "a b.." breaks both rules and gets the slug message.
TEST(SnapshotIds, CreationRefusesTheSpellingsOfRevisionRanges) {
    const struct {
        const char* id;
        std::string message;  // empty when accepted
    } cases[] = {{"a..b", reserved_spelling},
                 {".a", reserved_spelling},
                 {"a.", reserved_spelling},
                 {"..", reserved_spelling},
                 {"a.b.c", ""},
                 {"v1_0-rc", ""},
                 // The slug rule comes first.
                 {"a b..", "snapshot_id must contain only portable slug characters"},
                 {"", "snapshot_id must not be empty"}};
    for (const auto& c : cases) {
        const auto checked = validate_snapshot_id_for_creation(c.id);
        if (c.message.empty()) {
            EXPECT_TRUE(checked) << c.id;
            continue;
        }
        ASSERT_FALSE(checked) << c.id;
        EXPECT_EQ(checked.error(), ModelError(ErrorCode::InvalidRequest, c.message)) << c.id;
    }
}

TEST(SnapshotIds, AReservedSpellingIsReadableButNeverWritten) {
    qov_test::TempDir tmp;
    const SnapshotArtifact snapshot = empty_snapshot("a..b");
    // The rule for reading accepts the id that to_yaml refuses on the next line; this gap keeps
    // existing files usable.
    EXPECT_TRUE(snapshot.validate_for_read());
    EXPECT_EQ(snapshot.to_yaml().error(), ModelError(ErrorCode::InvalidRequest, reserved_spelling));
    EXPECT_EQ(write_snapshot(tmp.path(), snapshot).error(), ModelError(ErrorCode::InvalidRequest, reserved_spelling));
    // The refusal comes before any directory is made, so a failed write leaves nothing behind.
    EXPECT_FALSE(fs::exists(tmp / "qov.conf"));

    // An existing file spelled so, written by another hand, still reads.
    const std::string text = *empty_snapshot("ab").to_yaml();
    // to_yaml will not render "a..b", so the text of a valid snapshot is cut at its snapshot_id
    // line and joined again at created_at, with the reserved id in between.
    fs::create_directories(tmp / "qov.conf/snapshots");
    write_file(tmp / "qov.conf/snapshots/a..b.yaml", text.substr(0, text.find("snapshot_id")) + "snapshot_id: a..b\n" +
                                                         text.substr(text.find("created_at")));
    EXPECT_EQ(read_snapshot(tmp.path(), "a..b"), snapshot);
}

TEST(SnapshotFiles, WritesReadsAndReplacesUnderTheId) {
    qov_test::TempDir tmp;
    // No directory is prepared here, so write_snapshot has to create qov.conf/snapshots itself.
    ASSERT_TRUE(write_snapshot(tmp.path(), full_snapshot()));
    EXPECT_EQ(qov_test::read_file(tmp / "qov.conf/snapshots/release-1.0.yaml"), golden("snapshot_full.yaml"));
    EXPECT_EQ(read_snapshot(tmp.path(), "release-1.0"), full_snapshot());

    // The id is unchanged, so the second write lands on the same file and must replace it without
    // an error.
    SnapshotArtifact changed = full_snapshot();
    changed.created_by.actor_id = "carol";
    ASSERT_TRUE(write_snapshot(tmp.path(), changed));
    EXPECT_EQ(read_snapshot(tmp.path(), "release-1.0"), changed);
    // Only the record file is there: no temporary file survives the publication.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "qov.conf/snapshots"), fs::directory_iterator()), 1);
}

TEST(SnapshotFiles, ReadRefusals) {
    qov_test::TempDir tmp;
    // No such file exists: the path is only computed from the id, and a missing file shows up
    // later, when it is read.
    EXPECT_EQ(snapshot_path(tmp.path(), "x"), tmp / "qov.conf/snapshots/x.yaml");
    // An id that is not a slug never reaches the filesystem, whatever the path would name.
    fs::create_directories(tmp / "qov.conf/snapshots");
    // This is a valid snapshot exactly where snapshots/../escape.yaml would lead. If the id were
    // not checked first, the read would get as far as this file and the expected slug error would
    // not appear.
    write_file(tmp / "qov.conf/escape.yaml", *empty_snapshot("escape").to_yaml());
    EXPECT_EQ(read_snapshot(tmp.path(), "../escape").error(),
              ModelError(ErrorCode::InvalidRequest, "snapshot_id must contain only portable slug characters"));
    EXPECT_EQ(snapshot_path(tmp.path(), " ").error(), ModelError(ErrorCode::InvalidRequest, "snapshot_id must not be empty"));

    // "gone" is a proper slug, so this failure comes from opening the file, and the message ends
    // with the full path.
    EXPECT_EQ(read_snapshot(tmp.path(), "gone").error(),
              ModelError(ErrorCode::IoError,
                         "No such file or directory (os error 2): " + (tmp / "qov.conf/snapshots/gone.yaml").native()));

    // The record is valid in itself; it is refused because its file name and its embedded id
    // disagree.
    write_file(tmp / "qov.conf/snapshots/renamed.yaml", *empty_snapshot("original").to_yaml());
    EXPECT_EQ(read_snapshot(tmp.path(), "renamed").error(),
              ModelError(ErrorCode::InvalidRequest,
                         "snapshot filename id 'renamed' does not match embedded snapshot_id 'original'"));
}

// The snapshots directory of a workspace, with files written by hand.
class SnapshotListing : public testing::Test {
  protected:
    fs::path dir() const { return tmp_ / "qov.conf/snapshots"; }
    // The file name and the record are given separately, so a test can make them disagree. The
    // snapshot must be one that to_yaml accepts, because the result is dereferenced unchecked. The
    // directory is made on first use, so a test that needs it absent must not call this.
    void put(std::string_view name, const SnapshotArtifact& snapshot) const {
        fs::create_directories(dir());
        write_file(dir() / name, *snapshot.to_yaml());
    }
    // GoogleTest builds a new fixture object for each test, so files put here by one test are not
    // seen by the next.
    qov_test::TempDir tmp_;
};

TEST_F(SnapshotListing, AMissingDirectoryListsNothing) {
    // An absent directory is a success with an empty list, not an error, and the same holds when
    // the workspace root itself does not exist.
    EXPECT_EQ(list_snapshots(tmp_.path()), std::vector<SnapshotArtifact>{});
    EXPECT_EQ(snapshot_ids_for_operand_parsing(tmp_.path()), std::vector<std::string>{});
    EXPECT_EQ(list_snapshots(tmp_ / "no/such/root"), std::vector<SnapshotArtifact>{});
}

TEST_F(SnapshotListing, FileNameOrderAndIdOrderDiffer) {
    put("a.yaml", empty_snapshot("a"));
    put("a-b.yaml", empty_snapshot("a-b"));
    put("B.yaml", empty_snapshot("B"));
    // Not record files: another extension or case, a name that is only an extension, and the
    // temporary file of a durable write in progress.
    for (const char* name : {"c.yml", "d.YAML", ".yaml", "e.yaml.77.0.tmp", "noext"}) write_file(dir() / name, "not yaml: [");

    // The stray files hold text that does not parse, so a listing that succeeds cannot have read
    // them as records.
    const auto listed = list_snapshots(tmp_.path());
    ASSERT_TRUE(listed) << listed.error().debug();
    std::vector<std::string> listed_ids;
    for (const auto& s : *listed) listed_ids.push_back(s.snapshot_id);
    // "-" sorts before the "." of the extension, upper case before lower case.
    EXPECT_EQ(listed_ids, (std::vector<std::string>{"B", "a-b", "a"}));
    // The bare ids sort without the extension: "a" is a prefix of "a-b" and so comes first, the
    // reverse of the file name order above.
    EXPECT_EQ(snapshot_ids_for_operand_parsing(tmp_.path()), (std::vector<std::string>{"B", "a", "a-b"}));
}

TEST_F(SnapshotListing, OneBadFileFailsTheWholeListingButNotTheIds) {
    put("a.yaml", empty_snapshot("a"));
    put("z.yaml", empty_snapshot("z"));
    // A snapshot with schema v9 would not pass to_yaml, so valid text is rendered first and its
    // version edited; the first "/v0" is the one in the schema line.
    std::string other_schema = *empty_snapshot("x").to_yaml();
    other_schema.replace(other_schema.find("/v0"), 3, "/v9");
    write_file(dir() / "has space.yaml", other_schema);
    // a.yaml sorts before the bad file and reads well, but no partial list is returned. The error
    // is that of the file itself, without its name.
    EXPECT_EQ(list_snapshots(tmp_.path()).error(),
              ModelError(ErrorCode::SchemaUnsupported, "unsupported schema qov.snapshot/v9; expected qov.snapshot/v0"));
    // The id list opens no file; a stem that is not a slug is passed over.
    EXPECT_EQ(snapshot_ids_for_operand_parsing(tmp_.path()), (std::vector<std::string>{"a", "z"}));

    // With this file gone, the directory made next is the only entry that can fail.
    fs::remove(dir() / "has space.yaml");
    fs::create_directory(dir() / "sub.yaml");
    // Entries are not filtered by kind: a directory so named is read, and fails.
    EXPECT_EQ(list_snapshots(tmp_.path()).error(),
              ModelError(ErrorCode::IoError, "invalid input parameter: " + (dir() / "sub.yaml").native()));
    // The directory's stem is a proper slug, so it counts as an id: names alone decide, and an id
    // listed here may still fail to read.
    EXPECT_EQ(snapshot_ids_for_operand_parsing(tmp_.path()), (std::vector<std::string>{"a", "sub", "z"}));
}

TEST_F(SnapshotListing, AFileListsUnderItsEmbeddedId) {
    put("renamed.yaml", empty_snapshot("original"));
    const auto listed = list_snapshots(tmp_.path());
    ASSERT_TRUE(listed) << listed.error().debug();
    EXPECT_EQ(*listed, std::vector<SnapshotArtifact>{empty_snapshot("original")});
    // The two listings differ for the same file: one gives the id in the record, the other the
    // stem of the name. Unlike read_snapshot, list_snapshots does not compare them.
    EXPECT_EQ(snapshot_ids_for_operand_parsing(tmp_.path()), std::vector<std::string>{"renamed"});
}

TEST_F(SnapshotListing, ADirectoryThatIsAFileIsAnIoError) {
    fs::create_directories(tmp_ / "qov.conf");
    // A plain file takes the place of the snapshots directory. Only a missing directory counts as
    // empty; one that exists but cannot be listed is reported by both functions, with no path in
    // the message.
    write_file(dir(), "");
    EXPECT_EQ(list_snapshots(tmp_.path()).error(), ModelError(ErrorCode::IoError, "Not a directory (os error 20)"));
    EXPECT_EQ(snapshot_ids_for_operand_parsing(tmp_.path()).error(),
              ModelError(ErrorCode::IoError, "Not a directory (os error 20)"));
}

}  // namespace
