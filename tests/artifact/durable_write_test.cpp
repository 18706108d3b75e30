/*
 * Checks the write of a single file that must survive a crash: create the parent, stage the bytes
 * under a temporary name, flush them, rename onto the target and flush the directory. Tests read
 * the process-wide counter TEMP_SEQ just before a write to predict the temporary name, so nothing
 * else may stage a file in between. A logging file system shows the order of steps and injects
 * failures, while the native one is used where the result on disk is enough. The last tests cover
 * the way back: reading text as strict UTF-8, turning I/O errors into model errors and comparing
 * bytes with a text.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records_fixture.hpp"
#include "artifact/durable_write.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::artifact::io_error;
using qov_core::artifact::publish_staged;
using qov_core::artifact::read_to_string_in;
using qov_core::artifact::stage_durably;
using qov_core::artifact::TEMP_SEQ;
using qov_core::artifact::temporary_name;
using qov_core::artifact::write_atomic_bytes_in;
using qov_core::artifact::write_atomic_in;
using qov_core::filesystem::IoErrorKind;
using qov_test::FaultyFileSystem;
using qov_test::read_file;
using qov_test::write_file;
using Op = FaultyFileSystem::Op;

using qov_artifact_test::bytes_of;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    // Lists directories and dot files too, but does not descend, so a forgotten temporary or
    // staging directory shows up in the comparison.
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The name the writer is expected to choose in this process: with process id 77 and sequence 3,
// "qov.yml.77.3.tmp".
std::string temp_for(std::string_view file_name, std::uint64_t sequence) {
    return temporary_name(file_name, static_cast<std::uint32_t>(::getpid()), sequence);
}

class DurableWrite : public ::testing::Test {
protected:
    qov_test::TempDir tmp_;
    // Declared ahead of fs_, which is initialised from it.
    const std::shared_ptr<FaultyFileSystem> faulty_ = FaultyFileSystem::make();
    FaultyFileSystem& fs_ = *faulty_;
    const qov_core::filesystem::FileSystem& native_ = *qov_core::filesystem::native::NativeFileSystem::shared();
};

TEST(TemporaryName, IsFileNameProcessIdAndSequence) {
    EXPECT_EQ(temporary_name("qov.yml", 77, 0), "qov.yml.77.0.tmp");
    // The largest 32-bit and 64-bit unsigned values must be printed in full; passing through a
    // signed type of the same width would turn them into -1.
    EXPECT_EQ(temporary_name("qov.lock.yml", 4294967295u, 18446744073709551615ull),
              "qov.lock.yml.4294967295.18446744073709551615.tmp");
}

TEST_F(DurableWrite, StagesBesideTheTargetThenRenamesAndFlushesTheDirectory) {
    const fs::path dir = tmp_ / "a/b";
    const fs::path target = dir / "qov.yml";
    // Loading does not advance the counter, so this is the number the next staging will take.
    const std::uint64_t seq = TEMP_SEQ.load();
    ASSERT_TRUE(write_atomic_in(fs_, target, "schema: x\n"));

    const fs::path staged = dir / temp_for("qov.yml", seq);
    // The order is the guarantee. Flushing the file before the rename keeps the target name from
    // pointing at bytes that never reached the disk, and flushing the directory afterwards makes
    // the rename itself last.
    EXPECT_THAT(fs_.log(), testing::ElementsAre("create_directories " + dir.string(), "create_file " + staged.string(),
                                                "write_all", "sync_file",
                                                "rename " + staged.string() + " -> " + target.string(),
                                                "sync_directory " + dir.string()));
    EXPECT_EQ(read_file(target), "schema: x\n");
    EXPECT_THAT(names_in(dir), testing::ElementsAre("qov.yml"));
    EXPECT_GE(TEMP_SEQ.load(), seq + 1);
}

TEST_F(DurableWrite, ReplacesAnExistingTargetAndWritesEmptyText) {
    const fs::path target = tmp_ / "f.txt";
    write_file(target, "old contents\n");
    // Empty text leaves an empty file in place of the old one; it does not remove the target.
    ASSERT_TRUE(write_atomic_in(native_, target, ""));
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    // The explicit length of 3 is needed because the data begins with a zero byte, at which a
    // plain C string would end.
    const std::string binary("\0\xff\x01", 3);
    ASSERT_TRUE(write_atomic_bytes_in(native_, target, bytes_of(binary)));
    EXPECT_EQ(read_file(target), binary);
    EXPECT_THAT(names_in(tmp_.path()), testing::ElementsAre("f.txt"));
}

TEST_F(DurableWrite, EveryStagingTakesTheNextSequenceNumber) {
    const fs::path a = tmp_ / "a.yml";
    const fs::path b = tmp_ / "b.yml";
    const std::uint64_t seq = TEMP_SEQ.load();
    // Staging alone takes a number, so the first file gets seq and the second seq + 1, although
    // the two have different targets.
    const auto staged_a = stage_durably(native_, a, bytes_of("a"));
    const auto staged_b = stage_durably(native_, b, bytes_of("b"));
    ASSERT_TRUE(staged_a && staged_b);
    EXPECT_EQ(*staged_a, tmp_ / temp_for("a.yml", seq));
    EXPECT_EQ(*staged_b, tmp_ / temp_for("b.yml", seq + 1));
    // A staged file is the caller's until it is published.
    EXPECT_EQ(read_file(*staged_a), "a");
    EXPECT_FALSE(fs::exists(a));
    // Published in the opposite order to staging: the staged files do not depend on one another.
    ASSERT_TRUE(publish_staged(native_, *staged_b, b));
    ASSERT_TRUE(publish_staged(native_, *staged_a, a));
    EXPECT_THAT(names_in(tmp_.path()), testing::ElementsAre("a.yml", "b.yml"));
}

TEST_F(DurableWrite, ThreadsNeverShareATemporaryName) {
    constexpr int threads = 8;
    constexpr int per_thread = 25;
    // Sized before the threads start, so that each worker appends to its own inner vector and no
    // lock is needed.
    std::vector<std::vector<fs::path>> staged(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int k = 0; k < per_thread; ++k) {
                // All workers stage for the same target, which leaves the sequence number as the
                // one part of the name that can differ. A refused staging is not added to the
                // list, so it lowers the total below.
                if (auto p = stage_durably(native_, tmp_ / "same.yml", bytes_of("x"))) staged[t].push_back(*p);
            }
        });
    }
    for (auto& w : workers) w.join();
    std::set<fs::path> distinct;
    for (const auto& list : staged) distinct.insert(list.begin(), list.end());
    // 8 threads with 25 stagings each must give 200 paths. A shared name shows up as a smaller
    // number, whether the second creation failed or the set merged two equal paths.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST_F(DurableWrite, ALeftoverTemporaryFileIsRefusedAndRemoved) {
    const fs::path target = tmp_ / "qov.yml";
    write_file(target, "old\n");
    const std::uint64_t seq = TEMP_SEQ.load();
    // Planted under exactly the name the next write will choose, so that creating the temporary
    // collides with it.
    const fs::path leftover = tmp_ / temp_for("qov.yml", seq);
    write_file(leftover, "from a crashed run\n");

    const auto refused = write_atomic_in(native_, target, "new\n");
    ASSERT_FALSE(refused);
    // An existing temporary is neither overwritten nor reused. The message names the target the
    // caller asked for, not the temporary that was in the way.
    EXPECT_EQ(refused.error(), ModelError(ErrorCode::IoError, "File exists (os error 17): " + target.native()));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(read_file(target), "old\n");

    // The next staging takes the next number and goes through.
    ASSERT_TRUE(write_atomic_in(fs_, target, "new\n"));
    // Entry 0 is the creation of the parent directory, so the staging is at index 1. The refused
    // attempt has used up seq, hence seq + 1.
    EXPECT_EQ(fs_.log().at(1), "create_file " + (tmp_ / temp_for("qov.yml", seq + 1)).string());
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_THAT(names_in(tmp_.path()), testing::ElementsAre("qov.yml"));
}

// A file in a workspace root's qov.conf, or in its markers or snapshots directory, is staged in
// that root's qov.conf/.tmp, which the root repository never sees, and the rename out of it is
// made durable in both directories; every other file is staged beside itself.
TEST_F(DurableWrite, StagesAConfigurationFileInTheConfStagingDirectoryAndAnyOtherBesideItself) {
    struct Case {
        std::string target;
        std::string staging;
    };
    // The later rows are near misses that must stay beside their target: a directory of qov.conf
    // other than markers or snapshots, a qov.conf that is not the direct parent, and a markers
    // directory that does not lie in a qov.conf.
    const std::vector<Case> cases = {
        {"ws/qov.conf/qov.lock.yml", "ws/qov.conf/.tmp"},
        {"ws/qov.conf/qov.yml", "ws/qov.conf/.tmp"},
        {"ws/qov.conf/markers/conf-integrity.yml", "ws/qov.conf/.tmp"},
        {"ws/qov.conf/snapshots/release.yaml", "ws/qov.conf/.tmp"},
        {"ws/qov.conf/other/x.yml", "ws/qov.conf/other"},
        {"ws/.git/info/exclude", "ws/.git/info"},
        {"ws/AGENTS.md", "ws"},
        {"qov.conf/ws/AGENTS.md", "qov.conf/ws"},
        {"ws/lib/markers/x.yaml", "ws/lib/markers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const fs::path target = tmp_ / c.target;
        const fs::path staging = tmp_ / c.staging;
        // A fresh file system for each case, so that its log can be compared as a whole.
        const auto logged = FaultyFileSystem::make();
        const std::uint64_t seq = TEMP_SEQ.load();
        ASSERT_TRUE(write_atomic_in(*logged, target, "new\n"));
        EXPECT_EQ(read_file(target), "new\n");

        const fs::path staged = staging / temp_for(target.filename().string(), seq);
        // Builds the steps common to both layouts and adds two where the staging directory is a
        // separate one: its creation after the target's parent, and its flush after that of the
        // target's directory. A rename between directories changes both, so flushing one would
        // leave the other change in doubt.
        std::vector<std::string> expected{"create_directories " + target.parent_path().string()};
        if (staging != target.parent_path()) expected.push_back("create_directories " + staging.string());
        expected.insert(expected.end(), {"create_file " + staged.string(), "write_all", "sync_file",
                                         "rename " + staged.string() + " -> " + target.string(),
                                         "sync_directory " + target.parent_path().string()});
        if (staging != target.parent_path()) expected.push_back("sync_directory " + staging.string());
        EXPECT_EQ(logged->log(), expected);
        if (staging != target.parent_path()) {
            // The staging directory itself remains after the write; it just has to be empty.
            EXPECT_THAT(names_in(staging), testing::IsEmpty());
        }
    }
}

// One step of the write that is made to fail, and the errno value it fails with.
struct StepFault {
    const char* name;
    Op op;
    int error_number;
};

class DurableWriteStepFails : public DurableWrite, public testing::WithParamInterface<StepFault> {};

// A failure before or at the rename leaves the target as it was and no temporary file behind.
TEST_P(DurableWriteStepFails, KeepsTheOldTargetAndLeavesNoTemporaryFile) {
    const fs::path dir = tmp_ / "conf";
    const fs::path target = dir / "qov.yml";
    write_file(target, "old\n");
    const auto error = qov_core::filesystem::IoError::from_errno(GetParam().error_number);
    fs_.fail(GetParam().op, "", error);

    const auto written = write_atomic_in(fs_, target, "new\n");
    ASSERT_FALSE(written);
    // Whichever step fails, the error names the target, for example "No space left on device (os
    // error 28): <dir>/qov.yml", although creating, writing and flushing act on the temporary.
    EXPECT_EQ(written.error(), ModelError(ErrorCode::IoError, error.text() + ": " + target.native()));
    EXPECT_EQ(read_file(target), "old\n");
    EXPECT_THAT(names_in(dir), testing::ElementsAre("qov.yml"));
    const auto log = fs_.log();
    // Removal is the last thing attempted, even in the case where creating the temporary was
    // itself what failed.
    EXPECT_TRUE(log.back().starts_with("remove_file " + (dir / "qov.yml.").string())) << log.back();
}

// These are the steps from creating the temporary up to the rename. Creating the parent and
// flushing the directory are missing on purpose: the first fails before there is a temporary, the
// second when the target is already replaced, so each has its own test.
INSTANTIATE_TEST_SUITE_P(Steps, DurableWriteStepFails,
                         testing::Values(StepFault{"create_file_eacces", Op::CreateFile, EACCES},
                                         StepFault{"write_all_enospc", Op::WriteAll, ENOSPC},
                                         StepFault{"sync_file_eio", Op::SyncFile, EIO},
                                         StepFault{"rename_exdev", Op::Rename, EXDEV}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DurableWrite, AFailedParentCreationStopsBeforeAnyTemporaryFile) {
    fs_.fail(Op::CreateDirectories, "", qov_core::filesystem::IoError::from_errno(EACCES));
    const auto written = write_atomic_in(fs_, tmp_ / "x/y.yml", "y\n");
    ASSERT_FALSE(written);
    // The path in the error is the directory that could not be created, not the file to be
    // written.
    EXPECT_EQ(written.error(),
              ModelError(ErrorCode::IoError, "Permission denied (os error 13): " + (tmp_ / "x").native()));
    // The failed attempt is itself logged, so one entry means that no further step was tried.
    EXPECT_EQ(fs_.log().size(), 1u);
}

TEST_F(DurableWrite, AFailedDirectoryFlushAfterTheRenameIsReported) {
    const fs::path target = tmp_ / "qov.lock.yml";
    write_file(target, "old\n");
    fs_.fail(Op::SyncDirectory, "", qov_core::filesystem::IoError::from_errno(EIO));

    const auto written = write_atomic_in(fs_, target, "new\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              ModelError(ErrorCode::IoError, "Input/output error (os error 5): " + tmp_.path().native()));
    // The rename happened: the new bytes are visible, only their durability is in doubt.
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_THAT(names_in(tmp_.path()), testing::ElementsAre("qov.lock.yml"));
}

TEST_F(DurableWrite, ATargetWithoutAFileNameIsRefusedAfterItsParentIsCreated) {
    // The last component of both paths is "..", which is not a usable file name. Their parents are
    // p/q and p as written, without resolving the dots, and those directories do get created
    // before the refusal.
    for (const std::string relative : {"p/q/..", "p/.."}) {
        const auto written = write_atomic_in(fs_, tmp_ / relative, "x");
        ASSERT_FALSE(written) << relative;
        EXPECT_EQ(written.error(), ModelError(ErrorCode::InvalidRequest, "atomic write target must have a file name"));
    }
    EXPECT_TRUE(fs::is_directory(tmp_ / "p/q"));
    EXPECT_THAT(names_in(tmp_ / "p"), testing::ElementsAre("q"));
    for (const std::string& entry : fs_.log()) EXPECT_FALSE(entry.starts_with("create_file")) << entry;

    // The root path has no file name at all.
    const auto root = write_atomic_in(native_, "/", "x");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().code, ErrorCode::InvalidRequest);
    // The byte 0xff cannot occur in UTF-8, so a name holding it is refused with the same message
    // as a missing one.
    const auto not_utf8 = write_atomic_in(native_, tmp_ / "bad\xff", "x");
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message, "atomic write target must have a file name");
}

TEST_F(DurableWrite, ReadsWholeFilesAsUtf8Text) {
    write_file(tmp_ / "ok.txt", "caf\xc3\xa9\n");
    EXPECT_EQ(read_to_string_in(native_, tmp_ / "ok.txt"), "caf\xc3\xa9\n");

    // The index is where the bad sequence starts, and the length counts the bytes that could still
    // have begun a character. In "a\xc3(" just \xc3 fits, giving 1 byte from index 1; in
    // "\xe2\x82(" two bytes fit before the bracket, giving 2 from index 0. Input that ends in the
    // middle of a character is called incomplete and gets no length.
    const struct {
        std::string bytes;
        std::string message;
    } invalid[] = {
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"a\xc3(", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"xy\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // an overlong form
    };
    for (const auto& c : invalid) {
        write_file(tmp_ / "bad.txt", c.bytes);
        const auto read = read_to_string_in(native_, tmp_ / "bad.txt");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), ModelError(ErrorCode::IoError, c.message + ": " + (tmp_ / "bad.txt").native()));
    }

    const auto missing = read_to_string_in(native_, tmp_ / "missing.txt");
    ASSERT_FALSE(missing);
    const fs::path missing_file = tmp_ / "missing.txt";
    EXPECT_EQ(missing.error(),
              ModelError(ErrorCode::IoError, "No such file or directory (os error 2): " + missing_file.native()));
}

TEST(IoErrorConversion, CarriesTheErrorTextAndNothingElse) {
    using qov_core::filesystem::IoError;
    const ModelError os = io_error(IoError::from_errno(ENOENT));
    EXPECT_EQ(os, ModelError(ErrorCode::IoError, "No such file or directory (os error 2)"));
    // A converted error says nothing about members, records or responses; the conversion does not
    // add a path either, which the writing and reading functions append themselves.
    EXPECT_FALSE(os.member_id || os.member_path || os.record_context || os.response_meta);
    EXPECT_EQ(io_error(IoError::with_message(IoErrorKind::InvalidData, "bad bytes")),
              ModelError(ErrorCode::IoError, "bad bytes"));
    // An error made from a kind alone has no errno value, so its text is the description of the
    // kind without an "(os error N)" part.
    EXPECT_EQ(io_error(IoError::bare(IoErrorKind::WouldBlock)), ModelError(ErrorCode::IoError, "operation would block"));
}

// Bytes read back equal a text exactly when they have its length and every byte, whatever the
// byte's value.
TEST(SameBytes, HoldBytesReadAgainstATextByLengthAndEveryByte) {
    using qov_core::artifact::same_bytes;
    using qov_core::filesystem::Bytes;
    const std::string lock(40000, 'x');
    // Differs from lock in a single byte in the middle, which a comparison of lengths or of the
    // two ends would miss.
    std::string high = lock;
    high[20000] = '\xff';
    struct Case {
        const char* name;
        Bytes bytes;
        // Views into lock and high, which therefore have to outlive the table.
        std::string_view text;
        bool same;
    };
    // The two rows with 0xff on one side or on both guard against sign errors: where char is
    // signed, '\xff' widens to -1 while an unsigned byte widens to 255, so a careless comparison
    // would call equal bytes different. The row that is one byte longer sets 40000 bytes against a
    // view of 39999, so the lengths alone decide it.
    const Case cases[] = {
        {"both empty", {}, "", true},
        {"empty bytes", {}, "a", false},
        {"empty text", Bytes{'a'}, "", false},
        {"equal", Bytes(lock.begin(), lock.end()), lock, true},
        {"one byte shorter", Bytes(lock.begin(), lock.end() - 1), lock, false},
        {"one byte longer", Bytes(high.begin(), high.end()), std::string_view(lock).substr(0, 39999), false},
        {"a byte above 0x7f where the text has another", Bytes(high.begin(), high.end()), lock, false},
        {"a byte above 0x7f on both sides", Bytes(high.begin(), high.end()), high, true},
        {"the last byte differs", Bytes{'a', 'b'}, "ac", false},
    };
    for (const Case& c : cases) EXPECT_EQ(same_bytes(c.bytes, c.text), c.same) << c.name;
}

}  // namespace
