/*
 * Checks the marker that records digests of the two configuration files: its exact text, when a
 * refresh writes it, and what an inspection concludes from it. The fixture gives each test its own
 * directory and writes files there directly, so a test can record a state through refresh and then
 * change it behind the marker's back. Read and write failures are injected through
 * FaultyFileSystem, which is passed to the functions ending in _in. Expected messages and file
 * texts are spelled out in full, so a change of wording fails here.
 */
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records_fixture.hpp"
#include "artifact/conf_integrity.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::artifact::canonical_conf_integrity_marker_in;
using qov_core::artifact::conf_hand_edit_error;
using qov_core::artifact::conf_integrity_for_bytes;
using qov_core::artifact::ConfIntegrityVerdict;
using qov_core::artifact::file_digest_in;
using qov_core::artifact::inspect_conf_integrity;
using qov_core::artifact::inspect_conf_integrity_in;
using qov_core::artifact::refresh_conf_integrity_marker;
using qov_core::artifact::refresh_conf_integrity_marker_in;
using qov_core::artifact::render_marker;
using qov_core::artifact::sha256_hex;
using qov_core::filesystem::IoError;
using qov_test::FaultyFileSystem;
using qov_test::read_file;
using qov_test::write_file;
using Op = FaultyFileSystem::Op;

using qov_artifact_test::bytes_of;

// The dash is written as its three UTF-8 bytes, which count towards the 158 bytes checked below
// and towards byte offsets in expected messages.
constexpr std::string_view header =
    "# Machine-managed by qov: SHA-256 of the conf files as qov last wrote them.\n"
    "# Commit this together with qov.yml and qov.lock.yml \xe2\x80\x94 git must move all three.\n";
const std::string empty_digest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string abc_digest = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// These four helpers wrap one alternative each in a verdict, so that tests can compare whole
// verdicts, the file list or reason included.
ConfIntegrityVerdict matches() { return {ConfIntegrityVerdict::Matches{}}; }
ConfIntegrityVerdict nothing() { return {ConfIntegrityVerdict::NothingRecorded{}}; }
ConfIntegrityVerdict unreadable(std::string reason) { return {ConfIntegrityVerdict::Unreadable{std::move(reason)}}; }
ConfIntegrityVerdict edited(std::vector<std::string> files) {
    return {ConfIntegrityVerdict::HandEdited{std::move(files)}};
}

class ConfIntegrity : public ::testing::Test {
protected:
    fs::path root() const { return tmp_.path(); }
    fs::path marker() const { return tmp_ / "qov.conf/markers/conf-integrity.yml"; }
    // Can be called again in the same test to overwrite both files, since create_directories
    // accepts a directory that already exists.
    void write_conf(std::string_view manifest, std::string_view lock) const {
        fs::create_directories(tmp_ / "qov.conf");
        write_file(tmp_ / "qov.conf/qov.yml", manifest);
        write_file(tmp_ / "qov.conf/qov.lock.yml", lock);
    }
    void write_marker(std::string_view text) const {
        // Makes the qov.conf directory too, so a marker can exist with no configuration files
        // beside it.
        fs::create_directories(marker().parent_path());
        write_file(marker(), text);
    }

    // GoogleTest builds a new fixture for each test, so no marker or configuration file carries
    // over from one test to the next.
    qov_test::TempDir tmp_;
};

TEST(ConfIntegrityText, IsTheFixedHeaderThenTheLockEntryBeforeTheManifestEntry) {
    EXPECT_EQ(header.size(), 158u);
    // substr(7) drops the "sha256:" prefix, as sha256_hex gives the bare digits.
    EXPECT_EQ(sha256_hex(bytes_of("abc")), abc_digest.substr(7));
    // The manifest is the first argument and the lock the second, the reverse of their order in
    // the text.
    const auto text = conf_integrity_for_bytes(bytes_of("abc"), bytes_of(""));
    ASSERT_TRUE(text) << text.error().debug();
    EXPECT_EQ(*text, std::string(header) +
                         "schema: qov.conf-integrity/v0\n"
                         "files:\n"
                         "  qov.conf/qov.lock.yml: " + empty_digest + "\n"
                         "  qov.conf/qov.yml: " + abc_digest + "\n");
    // With no entries the mapping is written inline as {}, which keeps the files key present with
    // a mapping as its value.
    EXPECT_EQ(render_marker({}), std::string(header) + "schema: qov.conf-integrity/v0\nfiles: {}\n");
}

// The first refresh sees only the manifest and must leave the lock out. The second, once the lock
// exists, must give the same bytes as rendering both contents directly, and inspection must then
// accept them.
TEST_F(ConfIntegrity, RefreshRecordsTheFilesThatExist) {
    fs::create_directories(tmp_ / "qov.conf");
    write_file(tmp_ / "qov.conf/qov.yml", "abc");
    ASSERT_TRUE(refresh_conf_integrity_marker(root()));
    EXPECT_EQ(read_file(marker()), std::string(header) +
                                       "schema: qov.conf-integrity/v0\n"
                                       "files:\n"
                                       "  qov.conf/qov.yml: " + abc_digest + "\n");

    write_file(tmp_ / "qov.conf/qov.lock.yml", "");
    ASSERT_TRUE(refresh_conf_integrity_marker(root()));
    EXPECT_EQ(read_file(marker()), *conf_integrity_for_bytes(bytes_of("abc"), bytes_of("")));
    EXPECT_EQ(inspect_conf_integrity(root()), matches());
}

TEST_F(ConfIntegrity, RefreshWithoutConfigurationFilesLeavesAnyMarkerAlone) {
    // The local fs does not hide the namespace alias in fs::exists below, because a name before ::
    // is looked up only among namespaces, types and templates.
    const auto fs = FaultyFileSystem::make();
    EXPECT_EQ(canonical_conf_integrity_marker_in(*fs, root()).value(), std::nullopt);
    ASSERT_TRUE(refresh_conf_integrity_marker_in(*fs, root()));
    // A refresh with nothing to record must not create the directory either.
    EXPECT_FALSE(fs::exists(tmp_ / "qov.conf"));

    // The directory now exists but still holds neither configuration file, so the marker must stay
    // byte for byte as it was.
    write_marker("old marker\n");
    ASSERT_TRUE(refresh_conf_integrity_marker_in(*fs, root()));
    EXPECT_EQ(read_file(marker()), "old marker\n");
}

// The old marker has to survive both a failure while reading the files and a failure while writing
// the new text, so its content is checked after the two attempts.
TEST_F(ConfIntegrity, RefreshFailuresKeepTheOldMarker) {
    write_conf("abc", "");
    write_marker("old marker\n");

    const auto unreadable_lock = FaultyFileSystem::make();
    unreadable_lock->fail(Op::Read, "qov.lock.yml", IoError::from_errno(EACCES));
    // The injected fault touches only the lock: the manifest still gives its digest. A file that
    // does not exist gives an empty optional, not an error, which is how a refresh can tell absent
    // from unreadable.
    EXPECT_EQ(file_digest_in(*unreadable_lock, root() / "qov.conf/qov.yml").value(), abc_digest);
    EXPECT_EQ(file_digest_in(*unreadable_lock, root() / "qov.conf/missing.yml").value(), std::nullopt);
    const auto read_failed = refresh_conf_integrity_marker_in(*unreadable_lock, root());
    ASSERT_FALSE(read_failed);
    // The message of a failed read is the bare system error, while the failed write below adds the
    // marker's path.
    EXPECT_EQ(read_failed.error(), ModelError(ErrorCode::IoError, "Permission denied (os error 13)"));

    const auto full_disk = FaultyFileSystem::make();
    full_disk->fail(Op::WriteAll, "", IoError::from_errno(ENOSPC));
    const auto write_failed = refresh_conf_integrity_marker_in(*full_disk, root());
    ASSERT_FALSE(write_failed);
    EXPECT_EQ(write_failed.error(),
              ModelError(ErrorCode::IoError, "No space left on device (os error 28): " + marker().native()));
    EXPECT_EQ(read_file(marker()), "old marker\n");
}

// One row of the inspection table: the files to set up and the verdict expected. The lock, when
// present, always has the content that empty_digest stands for, so rows vary only the manifest and
// the marker.
struct InspectCase {
    const char* name;
    std::string marker;  // empty: no marker file
    bool lock_exists;
    std::string manifest;
    ConfIntegrityVerdict verdict;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// InspectCase; it makes failures show the row's name.
void PrintTo(const InspectCase& c, std::ostream* os) { *os << c.name; }

// Nothing is put between "files:" and the argument, so the caller supplies the separator: " {}\n"
// for an inline value, or a line break followed by indented entries.
std::string marker_with(std::string_view files, std::string_view schema = "qov.conf-integrity/v0") {
    return std::string(header) + "schema: " + std::string(schema) + "\nfiles:" + std::string(files);
}

// ConfIntegrity already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class InspectVerdicts : public ConfIntegrity, public testing::WithParamInterface<InspectCase> {};

TEST_P(InspectVerdicts, Table) {
    const InspectCase& c = GetParam();
    write_conf(c.manifest, "");
    // write_conf always writes both files, so a row without a lock removes it afterwards.
    if (!c.lock_exists) fs::remove(tmp_ / "qov.conf/qov.lock.yml");
    if (!c.marker.empty()) write_marker(c.marker);
    const auto verdict = inspect_conf_integrity(root());
    EXPECT_EQ(verdict, c.verdict);
}

// Must stay below the two digests: strings in one file are initialized in order of definition, and
// this one is built from them.
const std::string both = "\n  qov.conf/qov.lock.yml: " + empty_digest + "\n  qov.conf/qov.yml: " + abc_digest + "\n";
// Only the lock's digest is in upper case, prefix included, so a match shows that letter case is
// ignored.
const std::string upper_both = "\n  qov.conf/qov.lock.yml: SHA256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"
                               "\n  qov.conf/qov.yml: " + abc_digest + "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, InspectVerdicts,
    testing::Values(
        InspectCase{"no_marker", "", true, "abc", nothing()},
        InspectCase{"both_match", marker_with(both), true, "abc", matches()},
        InspectCase{"upper_case_digest_matches", marker_with(upper_both), true, "abc", matches()},
        InspectCase{"manifest_edited", marker_with(both), true, "abd", edited({"qov.conf/qov.yml"})},
        InspectCase{"only_lock_recorded_and_deleted", marker_with("\n  qov.conf/qov.lock.yml: " + empty_digest + "\n"),
                    false, "abd", nothing()},
        InspectCase{"manifest_only_recorded", marker_with("\n  qov.conf/qov.yml: " + abc_digest + "\n"), true, "abc",
                    matches()},
        InspectCase{"empty_files", marker_with(" {}\n"), true, "abc", nothing()},
        InspectCase{"files_without_value", marker_with("\n"), true, "abc", nothing()},
        InspectCase{"other_keys_ignored",
                    marker_with("\n  qov.conf/other.yml: sha256:00\n  qov.conf/qov.yml: " + abc_digest + "\n") +
                        "extra: [1, 2]\n",
                    true, "abc", matches()},
        InspectCase{"shorter_digest_differs", marker_with("\n  qov.conf/qov.yml: " + abc_digest.substr(0, 70) + "\n"),
                    true, "abc", edited({"qov.conf/qov.yml"})},
        InspectCase{"other_schema", marker_with(both, "qov.conf-integrity/v1"), true, "abc",
                    unreadable("unsupported schema 'qov.conf-integrity/v1'")},
        InspectCase{"missing_files", std::string(header) + "schema: qov.conf-integrity/v0\n", true, "abc",
                    unreadable("missing field `files` at line 3 column 1")},
        InspectCase{"repeated_key", marker_with(both) + "schema: again\n", true, "abc",
                    unreadable("duplicate field `schema` at line 7 column 1")},
        InspectCase{"nested_value", marker_with("\n  qov.conf/qov.yml: [a]\n"), true, "abc",
                    unreadable("files.qov.conf/qov.yml: invalid type: sequence, expected a string at line 5 column 21")},
        InspectCase{"not_utf8", std::string(header) + "schema: \xff\n", true, "abc",
                    unreadable("invalid utf-8 sequence of 1 bytes from index 166")}),
    [](const auto& info) { return std::string(info.param.name); });

// The marker lists the lock first, but the verdict lists the manifest first, and the error message
// keeps the order it is given.
TEST_F(ConfIntegrity, BothFilesEditedAreReportedManifestFirst) {
    write_conf("abc", "");
    ASSERT_TRUE(refresh_conf_integrity_marker(root()));
    write_conf("changed manifest", "changed lock");
    const auto verdict = inspect_conf_integrity(root());
    ASSERT_EQ(verdict, edited({"qov.conf/qov.yml", "qov.conf/qov.lock.yml"}));
    // std::get throws if another alternative is held; the ASSERT above ends the test before that
    // can happen.
    const auto& files = std::get<ConfIntegrityVerdict::HandEdited>(verdict.value).files;
    EXPECT_TRUE(conf_hand_edit_error(files).message.starts_with(
        "hand edits detected in qov.conf/qov.yml, qov.conf/qov.lock.yml: the bytes"));
}

TEST_F(ConfIntegrity, AConfigurationFileThatCannotBeReadIsNotCompared) {
    write_conf("abc", "");
    ASSERT_TRUE(refresh_conf_integrity_marker(root()));
    // The manifest really differs from its recorded digest, so only the failed read keeps it out
    // of the verdict. The lock is still compared and matches, which is why the result is a match.
    write_conf("edited", "");
    const auto fs = FaultyFileSystem::make();
    fs->fail(Op::Read, "qov.conf/qov.yml", IoError::from_errno(EACCES));
    EXPECT_EQ(inspect_conf_integrity_in(*fs, root()), matches());
}

// No marker is written here, and an absent one would give NothingRecorded as in the table; the
// injected read error is what makes it unreadable.
TEST_F(ConfIntegrity, AMarkerThatCannotBeReadIsUnreadable) {
    write_conf("abc", "");
    const auto fs = FaultyFileSystem::make();
    fs->fail(Op::Read, "conf-integrity.yml", IoError::from_errno(EACCES));
    EXPECT_EQ(inspect_conf_integrity_in(*fs, root()), unreadable("Permission denied (os error 13)"));
}

// Hand edits give no warning here, as they are reported through conf_hand_edit_error instead.
TEST(ConfIntegrityWarning, OnlyAnUnreadableMarkerWarns) {
    EXPECT_EQ(unreadable("unsupported schema 'qov.conf-integrity/v1'").warning(),
              "qov.conf/markers/conf-integrity.yml could not be read (unsupported schema 'qov.conf-integrity/v1'); "
              "qov.conf hand-edit detection is inactive until qov rewrites it");
    EXPECT_EQ(matches().warning(), std::nullopt);
    EXPECT_EQ(nothing().warning(), std::nullopt);
    EXPECT_EQ(edited({"qov.conf/qov.yml"}).warning(), std::nullopt);
}

TEST(ConfHandEditError, NamesTheFilesAndTheWaysBack) {
    // Only the lock is listed, yet the message goes on to name both files, because that later part
    // is the same advice whichever file was edited.
    const std::vector<std::string> files{"qov.conf/qov.lock.yml"};
    const ModelError error = conf_hand_edit_error(files);
    EXPECT_EQ(error.code, ErrorCode::PermissionDenied);
    // The error must carry none of the optional context fields: the file names appear in the
    // message alone.
    EXPECT_FALSE(error.member_id || error.member_path || error.record_context || error.response_meta);
    EXPECT_EQ(error.message,
              "hand edits detected in qov.conf/qov.lock.yml: the bytes no longer match the digest qov recorded when "
              "it last wrote the file. qov.conf/ is machine-managed \xe2\x80\x94 qov.conf/qov.yml and "
              "qov.conf/qov.lock.yml must stay synchronized with the filesystem, so qov writes them and nothing else "
              "may. Structural changes go through `qov repo <add|clone|create|detach|attach|sync>`; there is no rename "
              "or move verb, so relocate a member with `qov repo detach` and then re-add it at the new path. Recovery: "
              "revert the hand edit (`git checkout -- qov.conf`), or accept the current on-disk state with `qov init "
              "--update --force`. Add `--commit` to record the accepted configuration and updated bootstrap files "
              "without including unrelated staged work.");
}

}  // namespace
