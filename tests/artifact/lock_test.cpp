/*
 * Pins the text form of a lock and the checks on the way in and out: rendering, parsing,
 * validation and reading from a workspace directory. Golden files and fixture locks are compared
 * in both directions, so a change to key order, omissions or defaults shows up as a text
 * difference. Two tables drive the refusals: one feeds broken text to the parser, the other breaks
 * a valid lock in memory and validates it. Errors are mostly compared whole, code and message
 * together, which makes the wording and the reported positions part of the contract.
 */
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "artifact/lock.hpp"
#include "records_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_artifact_test;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_test::write_file;

// Rendering must reproduce the golden file byte for byte, and parsing that file must give back an
// equal record. Both directions are needed: a field dropped by the writer and the reader alike
// would survive a plain round trip, but not the comparison with the file.
TEST(LockText, RendersTheGoldenFilesAndReadsThemBackEqual) {
    const struct {
        const char* file;
        LockArtifact lock;
    } cases[] = {{"lock_empty.yml", empty_lock()}, {"lock_rows.yml", rows_lock()}};
    for (const auto& c : cases) {
        const std::string expected = golden(c.file);
        const auto text = c.lock.to_yaml();
        ASSERT_TRUE(text) << text.error().debug();
        EXPECT_EQ(*text, expected) << c.file;
        const auto read = LockArtifact::from_yaml(expected);
        ASSERT_TRUE(read) << read.error().debug();
        EXPECT_EQ(*read, c.lock) << c.file;
    }
    // Spells out one golden file in full, so that regenerating the files cannot silently change
    // the form of an empty lock, where members is written as {}.
    EXPECT_EQ(golden("lock_empty.yml"),
              "schema: qov.lock/v0\nworkspace_id: ws_empty\nmanifest_schema: qov.workspace/v0\nmembers: {}\n");
}

// An explicit false and an unset flag are different values and must stay so through text: false is
// written out, unset leaves the key out, and each reads back as itself.
TEST(LockText, DirtyFalseIsWrittenAndDiffersFromAbsent) {
    LockArtifact with_false = empty_lock();
    ResolvedMemberArtifact row;
    row.path = "a";
    row.source_id = "src_a";
    row.dirty = false;
    with_false.members["mem_a"] = row;
    // Copied before the flag is cleared, so the two locks differ in that one field.
    LockArtifact without = with_false;
    without.members["mem_a"].dirty.reset();

    EXPECT_NE(with_false, without);
    EXPECT_NE(with_false.members["mem_a"], without.members["mem_a"]);
    // The row never sets source_kind, yet git is written: it is the default and is not omitted.
    const std::string members_false = "members:\n  mem_a:\n    path: a\n    source_id: src_a\n    source_kind: git\n    dirty: false\n";
    EXPECT_TRUE(with_false.to_yaml()->ends_with(members_false)) << *with_false.to_yaml();
    EXPECT_TRUE(without.to_yaml()->ends_with("    source_kind: git\n")) << *without.to_yaml();
    EXPECT_EQ(LockArtifact::from_yaml(*with_false.to_yaml()), with_false);
    EXPECT_EQ(LockArtifact::from_yaml(*without.to_yaml()), without);
    // A null value reads as absent.
    EXPECT_EQ(LockArtifact::from_yaml(*without.to_yaml() + "    dirty: ~\n"), without);
}

// Unset optional fields are left out of the tree rather than stored as null, so this local row has
// exactly three entries, in the same order as in the file.
TEST(LockText, ARowAsAValueTreeHasTheFileKeysAndOmissions) {
    const auto row = rows_lock().members.at("mem_lib");
    const qov_core::yaml::Value value = row.to_yaml_value();
    const auto* map = value.get_if<qov_core::yaml::Mapping>();
    ASSERT_NE(map, nullptr);
    // Must be an ASSERT: the indexing below would run past the end of a shorter mapping.
    ASSERT_EQ(map->size(), 3u);
    EXPECT_EQ(map->entries[0].first, qov_core::yaml::Value("path"));
    EXPECT_EQ(map->entries[1].first, qov_core::yaml::Value("source_id"));
    EXPECT_EQ(map->entries[2], std::pair(qov_core::yaml::Value("source_kind"), qov_core::yaml::Value("local")));
}

// Reading is more forgiving than writing. A bare "members:" counts as an empty map, flow style is
// accepted and unknown keys are ignored, while writing returns to the one standard form.
TEST(LockText, ReadsLenientFormsAndDropsUnknownKeys) {
    const auto read = LockArtifact::from_yaml(
        "# a comment\n"
        "schema: qov.lock/v0\n"
        "workspace_id: ws_x\n"
        "note: dropped\n"
        "manifest_schema: qov.workspace/v0\n"
        "members:\n");
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_TRUE(read->members.empty());
    EXPECT_EQ(read->to_yaml(), "schema: qov.lock/v0\nworkspace_id: ws_x\nmanifest_schema: qov.workspace/v0\nmembers: {}\n");

    const auto both = LockArtifact::from_yaml(
        "schema: qov.lock/v0\nworkspace_id: ws_x\nmanifest_schema: qov.workspace/v0\nmembers:\n"
        "  mem_a: {path: a, source_id: src_a, source_kind: git, branch: main, detached: true, extra: 1}\n");
    ASSERT_TRUE(both) << both.error().debug();
    EXPECT_EQ(both->members.at("mem_a").branch, "main");
    EXPECT_EQ(both->members.at("mem_a").detached, true);
    // Nothing follows detached, so the unknown key extra, which came last in the input, was not
    // carried over.
    EXPECT_TRUE(both->to_yaml()->ends_with("    branch: main\n    detached: true\n"));
}

// One text the parser must refuse. The name is printed on failure and also becomes the test's
// suffix, so it has to be unique and made of letters, digits and underscores.
struct LockParseCase {
    const char* name;
    std::string members;  // the text after "members:"
    // The message after the common "failed to parse artifact YAML: " prefix, position included.
    std::string detail;
};

// GoogleTest finds this by argument-dependent look-up and prints the case name instead of a dump
// of the struct's bytes.
void PrintTo(const LockParseCase& c, std::ostream* os) { *os << c.name; }

class LockParseRefusals : public testing::TestWithParam<LockParseCase> {};

const std::string lock_head = "schema: qov.lock/v0\nworkspace_id: ws_x\nmanifest_schema: qov.workspace/v0\n";

// The case text is joined directly to the colon, so each case brings its own leading space or
// newline.
TEST_P(LockParseRefusals, Table) {
    const auto read = LockArtifact::from_yaml(lock_head + "members:" + GetParam().members);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ModelError(ErrorCode::ManifestInvalid, "failed to parse artifact YAML: " + GetParam().detail));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockParseRefusals,
    testing::Values(
        // A member id given twice is refused by name, never settled by letting the later row win.
        LockParseCase{"member_id_twice",
                      "\n  mem_a:\n    path: a\n    source_id: src_a\n    source_kind: git\n"
                      "  mem_a:\n    path: b\n    source_id: src_b\n    source_kind: git\n",
                      "members: duplicate entry with key `mem_a` at line 9 column 3"},
        LockParseCase{"empty_row", "\n  mem_a:\n", "members.mem_a: missing field `path` at line 5 column 9"},
        LockParseCase{"path_before_source_kind", "\n  mem_a:\n    source_id: src_a\n",
                      "members.mem_a: missing field `path` at line 6 column 5"},
        LockParseCase{"missing_source_kind", "\n  mem_a:\n    path: a\n",
                      "members.mem_a: missing field `source_kind` at line 6 column 5"},
        LockParseCase{"unknown_kind", "\n  mem_a: {path: a, source_kind: svn}\n",
                      "members.mem_a.source_kind: unknown variant `svn`, expected one of `git`, `archive`, `package`, "
                      "`local`, `generated` at line 5 column 33"},
        LockParseCase{"quoted_flag", "\n  mem_a: {path: a, source_kind: git, dirty: 'false'}\n",
                      "members.mem_a.dirty: invalid type: string \"false\", expected a boolean at line 5 column 45"},
        LockParseCase{"row_of_wrong_shape", "\n  mem_a: [a]\n",
                      "members.mem_a: invalid type: sequence, expected struct ResolvedMemberArtifact at line 5 column 10"},
        LockParseCase{"members_of_wrong_shape", " [a]\n",
                      "members: invalid type: sequence, expected a map at line 4 column 10"},
        LockParseCase{"top_level_key_twice", " {}\nschema: qov.lock/v0\n",
                      "duplicate field `schema` at line 5 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LockText, RowPathsReadFromATextPassTheMemberPathRules) {
    // Lock texts also come from commits of other clones; a row's path is later cloned into,
    // checked out and removed, so it is refused before anything uses it.
    const struct {
        const char* path;
        ModelError error;
    } cases[] = {{"../../home/x", ModelError(ErrorCode::PathEscape, "member path escapes the workspace")},
                 {"/etc", ModelError(ErrorCode::PathEscape, "member path must be relative")},
                 {"./a", ModelError(ErrorCode::PathEscape, "member path must not contain '.' components")},
                 {".qov/locks", ModelError(ErrorCode::PathReserved, "member path uses a reserved QOV prefix")}};
    for (const auto& c : cases) {
        const auto read = LockArtifact::from_yaml(lock_head + "members:\n  mem_a: {path: '" + c.path +
                                                  "', source_id: src_a, source_kind: git}\n");
        ASSERT_FALSE(read) << c.path;
        // The path rule's own code and message come through unchanged, without the YAML prefix
        // that parse failures carry.
        EXPECT_EQ(read.error(), c.error) << c.path;
    }
}

// Both workspace_id and manifest_schema are absent, and the first of them is named. The position
// is the start of the top-level mapping, as there is no key to point at.
TEST(LockText, MissingTopLevelKeysAreNamedInOrder) {
    const auto read = LockArtifact::from_yaml("members: {}\nschema: qov.lock/v0\n");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "failed to parse artifact YAML: missing field `workspace_id` at line 1 column 1");
}

// One edit to a valid lock and the result validation must give. An Ok code means the edit is
// allowed, and the message is then not looked at.
struct LockRuleCase {
    const char* name;
    std::function<void(LockArtifact&)> change;
    ErrorCode code;
    std::string message;
};

void PrintTo(const LockRuleCase& c, std::ostream* os) { *os << c.name; }

class LockValidation : public testing::TestWithParam<LockRuleCase> {};

TEST_P(LockValidation, ReportsTheFirstBrokenRule) {
    LockArtifact lock = rows_lock();
    GetParam().change(lock);
    const auto checked = lock.validate();
    // Allowed edits stop here, since the checks below read an error that a successful result does
    // not have.
    if (GetParam().code == ErrorCode::Ok) {
        EXPECT_TRUE(checked) << checked.error().debug();
        return;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), ModelError(GetParam().code, GetParam().message));
    // Rendering validates too and returns the same error, so a broken lock never becomes text.
    EXPECT_EQ(lock.to_yaml().error(), checked.error());
}

const std::string not_empty = " must not be empty";

// Cases that break two rules fix the order of the checks: schema, then manifest_schema, then
// workspace_id. Rows are checked in member id order, so a blank branch in mem_app is reported
// before a blank commit in mem_lib. Text made of spaces or a newline counts as empty, and a bare
// src_ prefix is not an id. A schema with another version is unsupported, but one with no version
// at all is invalid. The last two cases are allowed: commit text need not look like an object id.
INSTANTIATE_TEST_SUITE_P(
    Order, LockValidation,
    testing::Values(
        LockRuleCase{"schema_before_manifest_schema",
                     [](auto& l) { l.schema = "qov.lock/v1"; l.manifest_schema = "x"; }, ErrorCode::SchemaUnsupported,
                     "unsupported schema qov.lock/v1; expected qov.lock/v0"},
        LockRuleCase{"manifest_schema_before_workspace_id",
                     [](auto& l) { l.manifest_schema = "qov.workspace/v1"; l.workspace_id = "x"; },
                     ErrorCode::SchemaUnsupported, "unsupported schema qov.workspace/v1; expected qov.workspace/v0"},
        LockRuleCase{"manifest_schema_without_version", [](auto& l) { l.manifest_schema = "qov.workspace"; },
                     ErrorCode::ManifestInvalid, "invalid schema qov.workspace"},
        LockRuleCase{"workspace_id", [](auto& l) { l.workspace_id = "ws_a+b"; }, ErrorCode::InvalidRequest,
                     "workspace_id must start with ws_ and contain only portable characters"},
        LockRuleCase{"member_id", [](auto& l) { l.members["Mem_x"] = l.members["mem_app"]; },
                     ErrorCode::InvalidRequest, "member id must start with mem_ and contain only portable characters"},
        LockRuleCase{"row_path_escaping", [](auto& l) { l.members["mem_app"].path = "../outside"; },
                     ErrorCode::PathEscape, "member path escapes the workspace"},
        LockRuleCase{"row_path_absolute", [](auto& l) { l.members["mem_app"].path = "/etc"; }, ErrorCode::PathEscape,
                     "member path must be relative"},
        LockRuleCase{"row_path_reserved", [](auto& l) { l.members["mem_lib"].path = ".qov/x"; },
                     ErrorCode::PathReserved, "member path uses a reserved QOV prefix"},
        LockRuleCase{"source_id_required", [](auto& l) { l.members["mem_lib"].source_id.reset(); },
                     ErrorCode::InvalidRequest, "resolved member source_id is required"},
        LockRuleCase{"source_id_form", [](auto& l) { l.members["mem_lib"].source_id = "src_"; },
                     ErrorCode::InvalidRequest,
                     "member.source_id must start with src_ and contain only portable characters"},
        LockRuleCase{"blank_commit", [](auto& l) { l.members["mem_app"].commit = "  "; }, ErrorCode::InvalidRequest,
                     "commit" + not_empty},
        LockRuleCase{"blank_branch", [](auto& l) { l.members["mem_app"].branch = ""; }, ErrorCode::InvalidRequest,
                     "branch" + not_empty},
        LockRuleCase{"blank_upstream", [](auto& l) { l.members["mem_app"].upstream = "\n"; },
                     ErrorCode::InvalidRequest, "upstream" + not_empty},
        LockRuleCase{"smaller_member_id_reported_first",
                     [](auto& l) { l.members["mem_lib"].commit = " "; l.members["mem_app"].branch = " "; },
                     ErrorCode::InvalidRequest, "branch" + not_empty},
        LockRuleCase{"branch_with_detached_head", [](auto& l) { l.members["mem_app"].detached = true; },
                     ErrorCode::Ok, ""},
        LockRuleCase{"any_commit_text", [](auto& l) { l.members["mem_app"].commit = "not an object id"; },
                     ErrorCode::Ok, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Problems with getting the text, a missing file or bytes that are not UTF-8, come back as IoError
// with the file's path at the end.
TEST(ReadLock, FailuresAreIoErrors) {
    qov_test::TempDir tmp;
    const auto missing = read_lock(tmp.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ModelError(ErrorCode::IoError, "No such file or directory (os error 2): " +
                                                                  (tmp / "qov.conf/qov.lock.yml").native()));

    fs::create_directories(tmp / "qov.conf");
    // The text up to "# " is 87 bytes long, so the bad byte sits at index 87. 0xE9 opens a
    // three-byte sequence in UTF-8 and the newline cannot continue it. Placing it in a YAML
    // comment shows that the encoding of the whole file is checked, not just the values.
    write_file(tmp / "qov.conf/qov.lock.yml", lock_head + "members: {}\n# \xe9\n");
    const auto not_utf8 = read_lock(tmp.path());
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error(), ModelError(ErrorCode::IoError, "invalid utf-8 sequence of 1 bytes from index 87: " +
                                                                   (tmp / "qov.conf/qov.lock.yml").native()));

    write_file(tmp / "qov.conf/qov.lock.yml", golden("lock_rows.yml"));
    EXPECT_EQ(read_lock(tmp.path()), rows_lock());
}

}  // namespace
