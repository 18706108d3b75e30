/*
 * Checks the text form of a workspace manifest: what to_yaml() writes, what from_yaml() accepts
 * and how it words a refusal. Golden files fix the written form byte for byte and must read back
 * into an equal manifest. Looser input is accepted too, but writing it again gives the one
 * canonical form. The refusal table pins the place of the offending value, mostly by path, line
 * and column, so a change in how the reader counts positions shows up here. The last test reads a
 * manifest from a real directory, where bytes that are not UTF-8 get an error of their own.
 */
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/conf_integrity.hpp"
#include "artifact/manifest.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "records_fixture.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_artifact_test;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::filesystem::IoError;
using qov_core::filesystem::IoErrorKind;
using qov_test::FaultyFileSystem;
using qov_test::read_file;
using qov_test::write_file;

TEST(ManifestText, RendersTheGoldenFilesAndReadsThemBackEqual) {
    const struct {
        const char* file;
        ManifestArtifact manifest;
    } cases[] = {{"manifest_full.yml", full_manifest()}, {"manifest_empty.yml", empty_manifest()}};
    for (const auto& c : cases) {
        const std::string expected = golden(c.file);
        const auto text = c.manifest.to_yaml();
        // Has to be an ASSERT, because the next lines dereference the result.
        ASSERT_TRUE(text) << text.error().debug();
        EXPECT_EQ(*text, expected) << c.file;
        // The comparison above already fixes how the text starts. This ties that start to
        // manifest_header, which other tests here use to build their input and expected text.
        EXPECT_TRUE(text->starts_with(manifest_header));
        // Reads the golden text and not the one just written, so that writer and reader are each
        // held to the file.
        const auto read = ManifestArtifact::from_yaml(expected);
        ASSERT_TRUE(read) << read.error().debug();
        EXPECT_EQ(*read, c.manifest) << c.file;
    }
    // An empty list is written as [] beside its key and the key is kept, since the reader refuses
    // a manifest that has no members key.
    EXPECT_TRUE(golden("manifest_empty.yml").ends_with("\nmembers: []\n"));
}

// A null or empty value is accepted for desired and remotes, and gives no desired ref and no
// remotes. The remotes key itself must still be there, or the member is refused.
TEST(ManifestText, ReadsTheLenientFormsAndWritesTheCanonicalOne) {
    // No header, extra keys, empty and null values, capitalised booleans, numbers as texts.
    const auto read = ManifestArtifact::from_yaml(
        "schema: qov.workspace/v0\n"
        "extra: {a: 1}\n"
        "workspace: {id: ws_x, note: kept nowhere}\n"
        "members:\n"
        "- {private: false, id: mem_1, path: '123', type: archive, source_id: src_1, active: True, desired: ~,\n"
        "   remotes: , colour: red}\n"
        "- {id: mem_2, path: b, type: generated, source_id: src_2, active: FALSE, desired: null, remotes: []}\n"
        "- id: mem_3\n"
        "  path: 456\n"
        "  type: package\n"
        "  source_id: src_3\n"
        "  active: true\n"
        "  desired:\n"
        "  remotes:\n");
    ASSERT_TRUE(read) << read.error().debug();
    // Stops before the indexing below if a member was lost.
    ASSERT_EQ(read->members.size(), 3u);
    // False is the same as no private key, and the text written below has no such key.
    EXPECT_FALSE(read->members[0].private_);
    EXPECT_EQ(read->members[0].path, "123");
    EXPECT_TRUE(read->members[0].active);
    EXPECT_FALSE(read->members[0].desired);
    EXPECT_TRUE(read->members[0].remotes.empty());
    EXPECT_FALSE(read->members[1].active);
    // A plain 456 is a number in YAML, but path is a text, so its characters are kept. The writer
    // then puts quotes round it, as '456', so that it stays a text for any YAML reader.
    EXPECT_EQ(read->members[2].path, "456");
    EXPECT_FALSE(read->members[2].desired);
    // Keys come out in a fixed order whatever their order in the input, unknown keys are gone and
    // a desired ref that is absent leaves no key, while empty remotes are written as [].
    EXPECT_EQ(read->to_yaml(), std::string(manifest_header) +
                                   "schema: qov.workspace/v0\n"
                                   "workspace:\n"
                                   "  id: ws_x\n"
                                   "members:\n"
                                   "- id: mem_1\n"
                                   "  path: '123'\n"
                                   "  type: archive\n"
                                   "  source_id: src_1\n"
                                   "  active: true\n"
                                   "  remotes: []\n"
                                   "- id: mem_2\n"
                                   "  path: b\n"
                                   "  type: generated\n"
                                   "  source_id: src_2\n"
                                   "  active: false\n"
                                   "  remotes: []\n"
                                   "- id: mem_3\n"
                                   "  path: '456'\n"
                                   "  type: package\n"
                                   "  source_id: src_3\n"
                                   "  active: true\n"
                                   "  remotes: []\n");
}

// One text that from_yaml() must refuse. Accepted texts are covered by the tests above, so a row
// needs no flag for success.
struct ParseCase {
    const char* name;
    std::string text;
    std::string detail;  // after "failed to parse artifact YAML: "
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ManifestParseRefusals : public testing::TestWithParam<ParseCase> {};

TEST_P(ManifestParseRefusals, Table) {
    const auto read = ManifestArtifact::from_yaml(GetParam().text);
    ASSERT_FALSE(read);
    // Each row is refused with the same code and the same prefix, so it gives only the rest of the
    // message.
    EXPECT_EQ(read.error(), ModelError(ErrorCode::ManifestInvalid, "failed to parse artifact YAML: " + GetParam().detail));
}

const std::string head = "schema: qov.workspace/v0\nworkspace:\n  id: ws_x\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestParseRefusals,
    testing::Values(
        ParseCase{"missing_remotes",
                  head + "members:\n- id: mem_a\n  path: a\n  type: git\n  source_id: src_a\n  active: true\n",
                  "members[0]: missing field `remotes` at line 5 column 3"},
        ParseCase{"missing_first_of_several", head + "members:\n- path: a\n  active: true\n",
                  "members[0]: missing field `id` at line 5 column 3"},
        ParseCase{"missing_members", head, "missing field `members` at line 1 column 1"},
        ParseCase{"missing_remote_push",
                  head + "members:\n- id: mem_a\n  path: a\n  type: git\n  source_id: src_a\n  active: true\n"
                         "  remotes:\n  - name: o\n    url: u\n    fetch: true\n",
                  "members[0].remotes[0]: missing field `push` at line 11 column 5"},
        ParseCase{"duplicate_field", head + "members: []\nschema: qov.workspace/v0\n",
                  "duplicate field `schema` at line 5 column 1"},
        ParseCase{"unknown_variant",
                  head + "members:\n- id: mem_a\n  path: a\n  type: Git\n  source_id: src_a\n  active: true\n"
                         "  remotes: []\n",
                  "members[0].type: unknown variant `Git`, expected one of `git`, `archive`, `package`, `local`, "
                  "`generated` at line 7 column 9"},
        ParseCase{"quoted_boolean",
                  head + "members:\n- id: mem_a\n  path: a\n  type: git\n  source_id: src_a\n  active: \"true\"\n"
                         "  remotes: []\n",
                  "members[0].active: invalid type: string \"true\", expected a boolean at line 9 column 11"},
        ParseCase{"other_boolean_word",
                  head + "members:\n- id: mem_a\n  path: a\n  type: git\n  source_id: src_a\n  active: yes\n"
                         "  remotes: []\n",
                  "members[0].active: invalid type: string \"yes\", expected a boolean at line 9 column 11"},
        ParseCase{"private_null",
                  head + "members:\n- private:\n  id: mem_a\n  path: a\n  type: git\n  source_id: src_a\n"
                         "  active: true\n  remotes: []\n",
                  "members[0].private: invalid type: unit value, expected a boolean at line 5 column 11"},
        ParseCase{"wrong_shape", "schema: qov.workspace/v0\nworkspace: [ws_x]\nmembers: []\n",
                  "workspace: invalid type: sequence, expected struct WorkspaceHeader at line 2 column 12"},
        ParseCase{"empty_mapping_value", "schema: qov.workspace/v0\nworkspace:\nmembers: []\n",
                  "workspace: missing field `id` at line 2 column 11"},
        ParseCase{"header_only", std::string(manifest_header), "EOF while parsing a value"},
        ParseCase{"two_documents", head + "members: []\n---\n" + head + "members: []\n",
                  "deserializing from YAML containing more than one document is not supported"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message has no "failed to parse artifact YAML: " prefix and ends with the path of the file,
// so it differs from the refusals in the table above.
TEST(ManifestFile, NonUtf8BytesAreInvalidNotAParseFailure) {
    qov_test::TempDir tmp;
    fs::create_directories(tmp / "qov.conf");
    // The index counts bytes from 0 over the whole file: 25 for the schema line, 11 for the
    // workspace line and 9 for the spaces, "id: " and "ws_" put the bad byte at 45.
    write_file(tmp / "qov.conf/qov.yml", "schema: qov.workspace/v0\nworkspace:\n  id: ws_\xff\nmembers: []\n");
    const auto read = read_manifest(tmp.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ModelError(ErrorCode::ManifestInvalid, "invalid utf-8 sequence of 1 bytes from index 45: " +
                                                                       (tmp / "qov.conf/qov.yml").native()));
}

}  // namespace
