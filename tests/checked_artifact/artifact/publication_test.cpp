// Verified no-replace publication on a real disk: what it moves, and every way a source that
// changed since it was verified is refused with both names left as they were.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "checked_artifact/artifact/explanations.hpp"
#include "checked_artifact/artifact/identity.hpp"
#include "checked_artifact/artifact/publication.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scratch_mount.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_core::checked_artifact::platform;
using qov_test::FaultyFileSystem;
using qov_core::ErrorCode;
using qov_core::filesystem::FileSystem;
using qov_core::filesystem::facts::FsLegacyObjectIdentity;
namespace explanations = qov_core::checked_artifact::explanations;

// Staged writes a source file, opens its directory and records the file's identity; publish then
// hands that identity and the expected bytes to the publication. Most tests alter the disk or the
// FaultyFileSystem between those two moments and check the error and what both names hold
// afterwards. The last test does without Staged and runs the native file system on a mounted
// overlay. write_staged_file truncates an existing file in place, so a rewrite keeps the inode and
// changes only the bytes, and its temporary stream is closed before the next statement runs.
void write_staged_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    // For an empty file this inserts nothing and sets failbit on s, but str() still returns the
    // empty string, as the empty-content case needs.
    s << in.rdbuf();
    return s.str();
}

// The span borrows the characters of text, so they have to outlive the call it is passed to.
std::span<const std::uint8_t> record_span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A family directory with a staged source, as a checked artifact verified it.
struct Staged {
    // The order of these members matters, since they are initialised as declared: open needs tmp
    // and fs, and identity_of needs fs and dir. Moving dir or identity further up would use
    // members not yet constructed.
    qov_test::TempDir tmp;
    std::shared_ptr<FaultyFileSystem> fs = FaultyFileSystem::make();
    qov_core::filesystem::FsDirectory dir;
    FsLegacyObjectIdentity identity;

    explicit Staged(std::string_view content) : dir(open(content)), identity(identity_of("staged")) {}

    qov_core::filesystem::FsDirectory open(std::string_view content) {
        write_staged_file(tmp / "staged", content);
        return fs->open_directory(tmp.path()).value();
    }
    FsLegacyObjectIdentity identity_of(std::string_view name) const {
        const auto file = fs->open_file_at(dir, name).value();
        return qov_core::checked_artifact::identity::filesystem_file_identity(*fs, file).value();
    }
    // Source and destination lie in the same directory, so one handle serves for both. The
    // identity is the one taken at construction, never a fresh one, which is what lets a later
    // change be noticed.
    qov_core::Result<void> publish(std::string_view expected, std::string_view to = "record") const {
        return publish_verified_filesystem_leaf_no_replace(dir, "staged", dir, to, identity, record_span(expected),
                                                           ErrorCode::MergeRecoveryRequired, "merge record 'm'");
    }
};

TEST(VerifiedPublication, AVerifiedSourceTakesTheFreeName) {
    // The empty record is a valid source too: a span of length zero has to match a file of length
    // zero.
    for (const char* content : {"record bytes", ""}) {
        SCOPED_TRACE(content);
        const Staged staged(content);
        ASSERT_TRUE(staged.publish(content));
        EXPECT_FALSE(fs::exists(staged.tmp / "staged"));
        EXPECT_EQ(read(staged.tmp / "record"), content);
        // Making the move durable is a separate step.
        EXPECT_TRUE(filesystem_private_barrier(staged.dir, ErrorCode::MergeRecoveryRequired, "merge record 'm'"));
    }
}

TEST(VerifiedPublication, AnInterruptedReadIsAskedAgain) {
    const Staged staged("record bytes");
    staged.fs->fail_calls(qov_test::FileSystemOperation::read_at, EINTR, 1);

    ASSERT_TRUE(staged.publish("record bytes"));
    EXPECT_EQ(read(staged.tmp / "record"), "record bytes");
    // Shows that the injected EINTR was really used up by a read; otherwise the test would also
    // pass if read_at were never called.
    EXPECT_EQ(staged.fs->call_failures_left(), 0);
}

TEST(VerifiedPublication, AChangedSourceIsRefusedAndStaysWhereItIs) {
    const struct {
        const char* what;
        std::function<void(const Staged&)> change;
        const char* detail;
    } cases[] = {
        {"grown before the call", [](const Staged& s) { std::ofstream(s.tmp / "staged", std::ios::app) << "!"; },
         "publication source bytes changed"},
        {"grown after its length was taken",
         [](const Staged& s) {
             // This only sets the hook; the append happens inside publish, once the length of 12
             // has been reported. The first 12 bytes still equal "record bytes", so comparing just
             // those would accept a file that now has 13.
             s.fs->after_next_file_len = [&s] { std::ofstream(s.tmp / "staged", std::ios::app) << "!"; };
         },
         "publication source bytes changed"},
        {"rewritten with other bytes of the same length", [](const Staged& s) { write_staged_file(s.tmp / "staged", "RECORD BYTES"); },
         "publication source bytes changed"},
        {"replaced by another file with the same bytes",
         [](const Staged& s) {
             // The copy is written while "staged" still exists, so the two files must have
             // different inodes. Removing "staged" first and writing it anew could reuse the old
             // inode number and hide the replacement. The bytes are equal, so only the identity
             // can give the change away.
             write_staged_file(s.tmp / "copy", "record bytes");
             fs::rename(s.tmp / "copy", s.tmp / "staged");
         },
         "publication source identity changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Staged staged("record bytes");
        // Runs after the constructor has recorded the identity, so each change falls between
        // verification and publication.
        c.change(staged);

        const auto result = staged.publish("record bytes");

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(result.error().message, std::string("checked merge record 'm': ") + c.detail);
        EXPECT_TRUE(fs::exists(staged.tmp / "staged"));
        EXPECT_FALSE(fs::exists(staged.tmp / "record"));
    }
}

TEST(VerifiedPublication, ALengthNoBufferCanHoldIsARefusalNotACrash) {
    const Staged staged("record bytes");
    // Only the reported length changes; the file keeps its 12 bytes. 2^62 still fits a signed
    // 64-bit size but is far more than can be allocated, and the failure has to come back as an
    // error with the caller's code.
    staged.fs->reported_file_len = std::uint64_t{1} << 62;

    const auto result = staged.publish("record bytes");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(result.error().message, "checked merge record 'm': publication source verification allocation failed");
    EXPECT_FALSE(fs::exists(staged.tmp / "record"));
}

TEST(VerifiedPublication, AnExistingDestinationIsNeverReplaced) {
    const Staged staged("new record");
    write_staged_file(staged.tmp / "record", "old record");

    const auto result = staged.publish("new record");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::MergeRecoveryRequired);
    // The source is intact and passes verification, so the refusal comes from the move itself:
    // error 17 is EEXIST on Linux, reported without any "publication source" detail.
    EXPECT_EQ(result.error().message, "checked merge record 'm': File exists (os error 17)");
    EXPECT_EQ(read(staged.tmp / "record"), "old record");
    EXPECT_EQ(read(staged.tmp / "staged"), "new record");
}

TEST(VerifiedPublication, AVolumeWithoutIdentitiesIsRefusedWithTheExplanationWhateverTheCode) {
    const Staged staged("record bytes");
    // Has to follow the construction of Staged, which needs an identity of its own.
    staged.fs->refuse_legacy_identities();

    const auto result = staged.publish("record bytes");

    ASSERT_FALSE(result);
    // The one refusal on this fixture that overrides the code passed in: publish asks for
    // MergeRecoveryRequired and gets UnsupportedOperation.
    EXPECT_EQ(result.error().code, ErrorCode::UnsupportedOperation);
    EXPECT_EQ(result.error().message, "checked merge record 'm': durable filesystem identity is unsupported: " +
                                          std::string(explanations::unsupported_filesystem));
    EXPECT_TRUE(fs::exists(staged.tmp / "staged"));
    EXPECT_FALSE(fs::exists(staged.tmp / "record"));
}

TEST(VerifiedPublication, AnOverlayWithoutFileHandlesIsRefusedWithTheExplanation) {
    qov_test::TempDir tmp;
    const auto run = qov_test::run_on_scratch_mount(qov_test::ScratchMountKind::Overlay, tmp.path(), [](const fs::path& mount) {
        write_staged_file(mount / "staged", "record bytes");
        // The native file system is used so that the refusal comes from the overlay and not from
        // an injected fault.
        const auto native = qov_core::filesystem::native::NativeFileSystem::shared();
        const auto dir = native->open_directory(mount).value();
        // No identity can be taken from this mount, so an arbitrary one fills the parameter. The
        // expected message is about missing support and not about a changed identity, so the
        // refusal comes before the two are compared.
        const FsLegacyObjectIdentity anyone{{qov_core::filesystem::facts::FsLegacyInvocationIdentity::Unix{1, 2}},
                                            {qov_core::filesystem::facts::FsLegacyDurableIdentity::Linux{{1}, 1, {2}}}};
        const auto result = publish_verified_filesystem_leaf_no_replace(dir, "staged", dir, "record", anyone,
                                                                        record_span("record bytes"), ErrorCode::IoError, "l");
        // The body returns its findings as lines of text, and they are compared after the mount
        // run. An unexpected success yields the single line "published" and fails that comparison.
        if (result) return std::vector<std::string>{"published"};
        return std::vector<std::string>{
            fmt::format("code {}", static_cast<int>(result.error().code)), result.error().message,
            fmt::format("source kept {}, destination made {}", fs::exists(mount / "staged"), fs::exists(mount / "record"))};
    });
    if (run.skipped) GTEST_SKIP() << *run.skipped;
    // IoError was passed in, yet code 14 comes back with the message that the previous test ties
    // to UnsupportedOperation.
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "code 14",
                             "checked l: durable filesystem identity is unsupported: " +
                                 std::string(explanations::unsupported_filesystem),
                             "source kept true, destination made false"}));
}

}  // namespace
