// Exact leaf observation and traversal on a real disk: what each kind of entry reads as, and a
// file that grows while it is read.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>

#include "checked_artifact/artifact/explanations.hpp"
#include "checked_artifact/artifact/observation.hpp"
#include "support/faulty_file_system.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_core::checked_artifact::observation;
using qov_test::FaultyFileSystem;
using qov_core::ErrorCode;
using qov_core::checked_artifact::CheckedArtifactFact;
namespace explanations = qov_core::checked_artifact::explanations;

// The mode is set explicitly after the write, so the process umask cannot change what a test sees.
// The stream is a temporary that closes at the end of its statement, so the text is already in the
// file when the permissions change.
void write_leaf(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0644)) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

qov_core::filesystem::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(LeafObservation, EachKindOfEntryIsClassified) {
    qov_test::TempDir tmp;
    write_leaf(tmp / "plain", "record bytes");
    write_leaf(tmp / "empty", "");
    write_leaf(tmp / "script", "#!/bin/sh", fs::perms(0755));
    fs::create_directory(tmp / "dir");
    fs::create_symlink(tmp / "plain", tmp / "link");
    const auto watched = FaultyFileSystem::make();
    const auto parent = watched->open_directory(tmp.path()).value();

    // Missing and empty are different facts: "absent" has no entry, while "empty" is a regular
    // file whose bytes are zero in number. The link points at "plain", which reads as bytes on its
    // own, yet the link is invalid, so the entry itself is judged and not its target. The script
    // is a regular file too, but carries mode 0755 instead of 0644.
    const struct {
        const char* leaf;
        CheckedArtifactFact fact;
    } cases[] = {
        {"absent", CheckedArtifactFact::missing()},
        {"plain", CheckedArtifactFact::bytes(bytes_of("record bytes"))},
        {"empty", CheckedArtifactFact::bytes({})},
        {"script", CheckedArtifactFact::invalid()},
        {"dir", CheckedArtifactFact::invalid()},
        {"link", CheckedArtifactFact::invalid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leaf);
        // Missing and invalid entries still come back as successful results, with the verdict in
        // the fact. The error side is kept for steps that fail, so the code and label passed here
        // go unused.
        const auto seen = observe_leaf_exact(*watched, parent, c.leaf, ErrorCode::MergeRecoveryRequired, "l");
        ASSERT_TRUE(seen) << seen.error().message;
        EXPECT_EQ(seen->fact, c.fact);
        // An identity comes exactly with bytes.
        EXPECT_EQ(seen->identity.has_value(), c.fact.file_bytes() != nullptr);
    }
    // The identity is the opened file's own.
    const auto plain = observe_leaf_exact(*watched, parent, "plain", ErrorCode::IoError, "l").value();
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "plain").c_str(), &st), 0);
    // std::get throws if the identity holds another form, so this check also requires the Unix
    // one.
    const auto& invocation = std::get<qov_core::filesystem::facts::FsLegacyInvocationIdentity::Unix>(plain.identity->invocation.form);
    EXPECT_EQ(invocation.inode, st.st_ino);
}

TEST(LeafObservation, AFileThatGrowsWhileItIsReadIsInvalid) {
    qov_test::TempDir tmp;
    write_leaf(tmp / "record", "12345");
    const auto watched = FaultyFileSystem::make();
    const auto parent = watched->open_directory(tmp.path()).value();
    // The append lands once the length has been taken: 5 bytes are reported, but 6 are there to
    // read. Neither the first 5 bytes nor all 6 may be returned as the record, because no single
    // length matches what was seen.
    watched->after_next_file_len = [&] { std::ofstream(tmp / "record", std::ios::app) << "6"; };

    const auto seen = observe_leaf_exact(*watched, parent, "record", ErrorCode::IoError, "l");

    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->fact, CheckedArtifactFact::invalid());
    EXPECT_EQ(seen->identity, std::nullopt);
}

TEST(LeafObservation, FailedStepsCarryTheCallersCodeAndMissingIdentitiesDoNot) {
    qov_test::TempDir tmp;
    write_leaf(tmp / "record", "x");
    const auto watched = FaultyFileSystem::make();
    const auto parent = watched->open_directory(tmp.path()).value();

    // The label follows "checked " in the message, and the failed step and the system's text come
    // after it. EIO is error 5 on Linux, hence the "os error 5" ending.
    watched->fail_calls(qov_test::FileSystemOperation::read_at, EIO);
    const auto failed = observe_leaf_exact(*watched, parent, "record", ErrorCode::MergeRecoveryRequired, "merge record 'm'");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(failed.error().message, "checked merge record 'm': read artifact bytes: Input/output error (os error 5)");

    // The read fault must be lifted first, or it could be reported in place of the identity
    // refusal. The same caller's code is passed again, yet the refusal comes back as
    // UnsupportedOperation.
    watched->stop_failing_calls();
    watched->refuse_legacy_identities();
    const auto refused = observe_leaf_exact(*watched, parent, "record", ErrorCode::MergeRecoveryRequired, "merge record 'm'");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::UnsupportedOperation);
    EXPECT_EQ(refused.error().message, "checked merge record 'm': durable filesystem identity is unsupported: " +
                                           std::string(explanations::unsupported_filesystem));

    // Identities are still refused here. The last argument selects the explanation: true gives the
    // reverse escape text, false the general unsupported text.
    const auto escaped = durable_identity(*watched, parent, "root", true);
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().code, ErrorCode::UnsupportedOperation);
    EXPECT_EQ(escaped.error().message, "checked root: " + std::string(explanations::reverse_escape));
    const auto plain = durable_identity(*watched, parent, "root", false);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message,
              "checked root: durable filesystem identity is unsupported: " + std::string(explanations::unsupported_filesystem));
}

TEST(LeafObservation, ALengthNoBufferCanHoldIsARefusalNotACrash) {
    qov_test::TempDir tmp;
    write_leaf(tmp / "record", "x");
    const auto watched = FaultyFileSystem::make();
    const auto parent = watched->open_directory(tmp.path()).value();
    // The file holds one byte; only its reported length is huge. The maximum is 2^64 - 1, beyond
    // any container's limit. 2^62 still fits a signed 64-bit size, so a plain range check could
    // let it through and the allocation itself has to be refused. Both must end in the same
    // ordinary error.
    for (const std::uint64_t len : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 62}) {
        SCOPED_TRACE(len);
        watched->reported_file_len = len;
        const auto refused = observe_leaf_exact(*watched, parent, "record", ErrorCode::MergeRecoveryRequired, "l");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message, "checked l: read artifact bytes: allocation refused");
    }
}

TEST(LeafObservationSplit, SplitsAsAPathParserReadsThePath) {
    // Repeated slashes, inner "." parts and a trailing slash drop out, so "a//b/./c" gives parent
    // "a/b" and leaf "c". A leading "." is kept as a part, which makes the parent of "./a"
    // noncanonical. With "a/.." the ".." is the leaf, so the leaf is blamed, not the parent.
    const struct {
        const char* path;
        std::expected<SplitPath, std::string_view> split;
    } cases[] = {
        {"a//b/./c", SplitPath{"a/b", "c"}},
        {"c", SplitPath{"", "c"}},
        {".qov/merge/m.yaml/", SplitPath{".qov/merge", "m.yaml"}},
        {"./a", std::unexpected("parent path is noncanonical")},
        {"a/../b", std::unexpected("parent path is noncanonical")},
        {"a/..", std::unexpected("leaf name is noncanonical")},
        {"", std::unexpected("leaf name is noncanonical")},
        {".", std::unexpected("leaf name is noncanonical")},
        {"/x", std::unexpected("path is not workspace-relative")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto split = split_relative(c.path);
        // This has to stop the test on a mismatch: the branches below test only the actual result,
        // then read the same side of the expected one, and reading the wrong side is undefined.
        ASSERT_EQ(split.has_value(), c.split.has_value());
        if (split) {
            EXPECT_EQ(split->parent, c.split->parent);
            EXPECT_EQ(split->leaf, c.split->leaf);
        } else {
            EXPECT_EQ(split.error(), c.split.error());
        }
    }
}

TEST(LeafObservationTraverse, ReachesOnlyPlainDirectoriesWithoutFollowingLinks) {
    qov_test::TempDir tmp;
    fs::create_directories(tmp / "a" / "b");
    write_leaf(tmp / "a" / "file", "x");
    fs::create_directory_symlink(tmp / "a" / "b", tmp / "a" / "link");
    const auto watched = FaultyFileSystem::make();
    const auto root = watched->open_directory(tmp.path()).value();
    using Outcome = Traversal::Outcome;

    // The empty path is the root itself. "a/missing/c" ends as Missing at its first absent part.
    // "a/link" leads to a real directory and "a/../a" would resolve to one, but both are Invalid.
    const struct {
        const char* parent;
        Outcome outcome;
    } cases[] = {
        {"a/b", Outcome::Present}, {"", Outcome::Present},        {"a/missing/c", Outcome::Missing},
        {"a/file", Outcome::Invalid}, {"a/link", Outcome::Invalid}, {"a/../a", Outcome::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent);
        const auto walked = traverse(*watched, root, c.parent);
        ASSERT_TRUE(walked);
        EXPECT_EQ(walked->outcome, c.outcome);
        EXPECT_EQ(walked->directory.has_value(), c.outcome == Outcome::Present);
    }
    // A denied opening is the caller's to report, not a changed entry.
    watched->fail_calls(qov_test::FileSystemOperation::open_directory_at, EACCES);
    const auto denied = traverse(*watched, root, "a/b");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, qov_core::filesystem::IoErrorKind::PermissionDenied);
    watched->fail_calls(qov_test::FileSystemOperation::open_directory_at, ENOENT);
    // The directory "a" exists on disk and only its opening reports ENOENT. That is Invalid, not
    // Missing: an entry that vanishes between being seen and being opened has changed, unlike one
    // that was never there.
    EXPECT_EQ(traverse(*watched, root, "a/b").value().outcome, Outcome::Invalid);
    watched->stop_failing_calls();

    const auto reached = traverse(*watched, root, "a/b").value();
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "a" / "b").c_str(), &st), 0);
    // The inode is looked up separately by path, so a match shows the walk returned "b" itself and
    // not the root or "a".
    EXPECT_EQ(watched->directory_identity(*reached.directory).value().inode, st.st_ino);
}

}  // namespace
