/*
 * Covers reading and writing the workspace manifest on disk, including the extra hint given when
 * the root looks like a target token such as @all. Read tests compare the complete error, since
 * the hint is appended to the message while the code stays that of the underlying failure. Write
 * tests look at the manifest, the integrity marker derived from its bytes and the logged order of
 * file operations. A fault-injecting file system supplies both the forced read error and that log.
 */
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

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
using Op = FaultyFileSystem::Op;

// Holds the root path as literal text, so it fits just the test that reads from that same
// directory.
const std::string all_hint =
    "; workspace directory is /nonexistent/@all. --root expects a directory path; to select repositories use "
    "--target @all";

// The system's text, then the manifest's path, which the system's text does not name.
std::string missing(const std::string& root) {
    // The path join adds a separator only where the root lacks one, so "ws/@root/" does not end up
    // with a double slash.
    return "No such file or directory (os error 2): " + (std::filesystem::path(root) / "qov.conf/qov.yml").native();
}

TEST(ReadManifest, AddsTheTargetTokenHintToAMissingManifest) {
    const auto read = read_manifest("/nonexistent/@all");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ModelError(ErrorCode::ManifestNotFound, missing("/nonexistent/@all") + all_hint));

    // A trailing slash does not hide the token: the hint still names @root, and shows the
    // directory as it was given.
    const auto root_token = read_manifest("ws/@root/");
    ASSERT_FALSE(root_token);
    EXPECT_EQ(root_token.error().message,
              missing("ws/@root/") + "; workspace directory is ws/@root/. --root expects a directory "
              "path; to select repositories use --target @root");

    // Near misses that get no hint: a longer name, a name without the @, a path whose last
    // component is "..", and a lone @.
    for (const char* root : {"/nonexistent/@allx", "/nonexistent/all", "/nonexistent/@all/..", "@"}) {
        const auto plain = read_manifest(root);
        ASSERT_FALSE(plain) << root;
        EXPECT_EQ(plain.error(), ModelError(ErrorCode::ManifestNotFound, missing(root))) << root;
    }
}

TEST(ReadManifest, AddsTheHintToEveryFailureAndKeepsItsCode) {
    qov_test::TempDir tmp;
    // Here the directory really exists, so the hint depends on the root's name and not on whether
    // it can be found.
    const fs::path root = tmp / "@all";
    fs::create_directories(root / "qov.conf");
    write_file(root / "qov.conf/qov.yml", "schema: qov.workspace/v0\nworkspace:\n  id: ws_x\n");
    const std::string hint = "; workspace directory is " + root.native() +
                             ". --root expects a directory path; to select repositories use --target @all";

    const auto parse = read_manifest(root);
    ASSERT_FALSE(parse);
    EXPECT_EQ(parse.error(), ModelError(ErrorCode::ManifestInvalid,
                                        "failed to parse artifact YAML: missing field `members` at line 1 column 1" + hint));

    // An empty members list satisfies the parser, so the failure moves on to the schema version
    // check.
    write_file(root / "qov.conf/qov.yml", "schema: qov.workspace/v9\nworkspace:\n  id: ws_x\nmembers: []\n");
    const auto schema = read_manifest(root);
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error(), ModelError(ErrorCode::SchemaUnsupported,
                                         "unsupported schema qov.workspace/v9; expected qov.workspace/v0" + hint));

    // The error is injected because file permissions would not stop a read when the tests run as
    // root. The v9 text is still on disk, but the read fails before it can be parsed.
    const auto denied = FaultyFileSystem::make();
    denied->fail(Op::Read, "qov.yml", IoError::from_errno(EACCES));
    const auto permission = read_manifest_in(*denied, root);
    ASSERT_FALSE(permission);
    EXPECT_EQ(permission.error(), ModelError(ErrorCode::PermissionDenied, "Permission denied (os error 13): " +
                                                                             (root / "qov.conf/qov.yml").native() + hint));
}

// A missing file and a refused permission have codes of their own, and the other kinds tried here
// fall back to ManifestInvalid. The text passes through as it is; path and hint are added by the
// read functions.
TEST(ManifestIoError, CodeFollowsTheKind) {
    EXPECT_EQ(manifest_io_error(IoError::from_errno(ENOENT)),
              ModelError(ErrorCode::ManifestNotFound, "No such file or directory (os error 2)"));
    EXPECT_EQ(manifest_io_error(IoError::from_errno(EPERM)),
              ModelError(ErrorCode::PermissionDenied, "Operation not permitted (os error 1)"));
    EXPECT_EQ(manifest_io_error(IoError::from_errno(EISDIR)),
              ModelError(ErrorCode::ManifestInvalid, "Is a directory (os error 21)"));
    EXPECT_EQ(manifest_io_error(IoError::with_message(IoErrorKind::InvalidData, "bad")),
              ModelError(ErrorCode::ManifestInvalid, "bad"));
}

TEST(WriteManifest, WritesTheGoldenTextAndRefreshesTheMarker) {
    qov_test::TempDir tmp;
    const auto fs = FaultyFileSystem::make();
    ASSERT_TRUE(write_manifest_in(*fs, tmp.path(), full_manifest()));
    const std::string written = read_file(tmp / "qov.conf/qov.yml");
    EXPECT_EQ(written, golden("manifest_full.yml"));
    // The marker must hold the digest of the bytes actually on disk, so it is computed from the
    // file read back and not from the record.
    EXPECT_EQ(read_file(tmp / "qov.conf/markers/conf-integrity.yml"),
              render_marker({{"qov.conf/qov.yml", "sha256:" + sha256_hex(bytes_of(written))}}).value());
    EXPECT_EQ(inspect_conf_integrity(tmp.path()), ConfIntegrityVerdict{ConfIntegrityVerdict::Matches{}});
    EXPECT_EQ(read_manifest(tmp.path()), full_manifest());
    // The manifest is published (renamed and its directory flushed) before the marker is touched.
    const auto log = fs->log();
    // The first rename in the log must be the manifest's; had the marker been renamed into place
    // earlier, its path would turn up here.
    const auto rename = std::find_if(log.begin(), log.end(), [](const std::string& e) { return e.starts_with("rename"); });
    ASSERT_NE(rename, log.end());
    EXPECT_TRUE(rename->ends_with("qov.conf/qov.yml"));
    // The directory flush has to follow the rename at once, since a rename may be lost in a crash
    // until its directory is synced.
    EXPECT_EQ(*(rename + 1), "sync_directory " + (tmp / "qov.conf").native());
}

TEST(WriteManifest, AnInvalidManifestWritesNothing) {
    qov_test::TempDir tmp;
    ManifestArtifact manifest = full_manifest();
    // The prefix is right but nothing follows it, which is enough to make the id invalid.
    manifest.workspace.id = "ws_";
    const auto written = write_manifest_in(*qov_core::filesystem::native::NativeFileSystem::shared(), tmp.path(), manifest);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "workspace.id must start with ws_ and contain only portable characters");
    // Not even the qov.conf directory may exist, so validation has to come before the first change
    // on disk.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
