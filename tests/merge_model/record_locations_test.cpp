/*
 * Checks how the open and the archived file of one merge record are located and read, using real
 * files in a temporary directory. Calls go through a file system wrapper that counts them and can
 * change the disk after a chosen read, which makes races repeatable. An observation reads the
 * leaves twice, and the later tests alter a file or directory within the first reading or between
 * the two. A missing file is a normal result, while an unreadable or changing one is refused with
 * its own code and message.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "model/sha256.hpp"
#include "support/forwarding_file_system.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/merge/record_locations.hpp"

namespace {

namespace fs = std::filesystem;
namespace locations = qov_core::workspace_ops::merge::record_locations;
using qov_core::ErrorCode;
using qov_test::Bytes;
using qov_test::FsFile;
using qov_test::IoError;
using qov_test::IoResult;

// Creates missing parents, so writing the archived file also creates its directory. An existing
// file is truncated in place and keeps its inode, which the rewrite test relies on. The temporary
// stream closes at the end of the statement, so the bytes are written out before the caller goes
// on.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Counts every call, and runs a hook after each whole-file read (two per record file and
// reading), so a test can change the disk between the steps of one observation.
class ObservedFileSystem final : public qov_test::ForwardingFileSystem {
  public:
    using ForwardingFileSystem::ForwardingFileSystem;

    // Receives the number of the read just finished, starting at 1. With one record file, reads 1
    // and 2 form the first reading, so a hook at 1 acts inside it and a hook at 2 acts before the
    // second.
    std::function<void(int)> after_read;
    // The counters are mutable because the overridden functions that advance them are const.
    mutable int calls = 0;
    mutable int reads = 0;

    IoResult<Bytes> read_all(const FsFile& file) const override {
        // Reads before running the hook, so the returned bytes are those from before the hook's
        // change.
        auto bytes = ForwardingFileSystem::read_all(file);
        // Reads are counted only while a hook is set; without one the number stays at 0.
        if (after_read) after_read(++reads);
        return bytes;
    }

  private:
    // Counts the call and reports no error of its own.
    std::optional<IoError> before(const qov_test::FileSystemCall&) const override {
        ++calls;
        return std::nullopt;
    }
};

class RecordLocations : public testing::Test {
  protected:
    std::shared_ptr<ObservedFileSystem> fs_ = qov_test::ForwardingFileSystem::make<ObservedFileSystem>();
    qov_test::TempDir dir_;
    // Members are initialised in declaration order, so the directory must come before the root,
    // and the root before the paths built from it. Resolving links first gives the expected paths
    // and messages a root free of symbolic links.
    fs::path root_ = fs::canonical(dir_.path());
    fs::path merge_ = root_ / ".qov" / "merge";
    fs::path open_ = merge_ / "m1.yaml";
    fs::path done_ = merge_ / "done" / "m1.yaml";

    qov_core::Result<locations::CanonicalMergeLocations> acquire(std::string_view id = "m1") {
        return locations::acquire_canonical_merge_locations_in(*fs_, root_, id);
    }

    // A failed ASSERT leaves only this helper, so a caller's loop goes on to its next id. The
    // refusal must also carry no member id.
    void expect_refusal(std::string_view id, ErrorCode code, const std::string& message) {
        const auto got = acquire(id);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, code);
        EXPECT_EQ(got.error().message, message);
        EXPECT_FALSE(got.error().member_id.has_value());
    }

    // The refusal of an unreadable location, whose end is the operating system's text.
    void expect_unreadable(ErrorCode code, const fs::path& shown) {
        const auto got = acquire();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, code);
        const std::string prefix = "canonical merge record location '" + shown.string() + "' is unreadable: ";
        EXPECT_TRUE(got.error().message.starts_with(prefix)) << got.error().message;
    }
};

// The last id holds a two-byte UTF-8 letter, so letters outside ASCII are refused too. The zero
// call count proves that the id is checked before the disk is touched.
TEST_F(RecordLocations, InvalidIdsAreRefusedBeforeAnyFileSystemCall) {
    for (const std::string id : {"a/b", "a b", "..", ".", "", "m\xc3\xa9"}) {
        SCOPED_TRACE(id);
        expect_refusal(id, ErrorCode::MergeRecoveryRequired, "invalid merge record id '" + id + "'");
    }
    EXPECT_EQ(fs_->calls, 0);
}

// Each step adds one directory level, and the result stays the default one with neither leaf, not
// an error.
TEST_F(RecordLocations, MissingParentsOrFilesGiveTwoAbsentLeaves) {
    EXPECT_EQ(acquire(), locations::CanonicalMergeLocations{});  // no .qov
    fs::create_directories(root_ / ".qov");
    EXPECT_EQ(acquire(), locations::CanonicalMergeLocations{});  // no .qov/merge
    fs::create_directories(merge_);
    EXPECT_EQ(acquire(), locations::CanonicalMergeLocations{});  // neither file, no done
}

TEST_F(RecordLocations, ReadsBothLeavesWithIdentityAndDigest) {
    // The archived file has zero length yet counts as present: its leaf exists with empty content,
    // unlike the leaf of a missing file.
    write(open_, "schema: x\n");
    write(done_, "");
    const auto got = acquire();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->open.has_value());
    EXPECT_EQ(got->open->path, open_);
    EXPECT_FALSE(got->open->archived);
    EXPECT_EQ(*got->open->content, Bytes({'s', 'c', 'h', 'e', 'm', 'a', ':', ' ', 'x', '\n'}));
    EXPECT_EQ(got->open->digest, qov_core::model::sha256(std::string_view("schema: x\n")));
    struct stat st {};
    ASSERT_EQ(::stat(open_.c_str(), &st), 0);
    // The identity must be the inode of the file at that path, which tells a replaced file from
    // one rewritten in place.
    EXPECT_EQ(got->open->identity.inode, static_cast<std::uint64_t>(st.st_ino));

    ASSERT_TRUE(got->done.has_value());
    EXPECT_EQ(got->done->path, done_);
    EXPECT_TRUE(got->done->archived);
    EXPECT_TRUE(got->done->content->empty());
    EXPECT_EQ(qov_core::model::hex_digest(got->done->digest),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(RecordLocations, OnlyTheArchivedRecord) {
    write(done_, "a: 1\n");
    const auto got = acquire();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_FALSE(got->open.has_value());
    EXPECT_TRUE(got->done.has_value());
}

// The link points to a readable regular file beside it and is still refused, so links at the
// record name are not followed. Each remove clears the name for the next kind.
TEST_F(RecordLocations, NonRegularFilesAtTheRecordNameAreUnreadable) {
    fs::create_directories(open_);
    expect_unreadable(ErrorCode::MergeRecordUnreadable, open_);
    fs::remove(open_);
    write(merge_ / "elsewhere.yaml", "a: 1\n");
    fs::create_symlink("elsewhere.yaml", open_);
    expect_unreadable(ErrorCode::MergeRecordUnreadable, open_);
    fs::remove(open_);
    // A plain blocking open of a FIFO for reading waits for a writer, so an observer that opened
    // it that way would hang here.
    ASSERT_EQ(::mkfifo(open_.c_str(), 0600), 0);
    expect_unreadable(ErrorCode::MergeRecordUnreadable, open_);  // returns at once: nobody writes the FIFO
}

// The open record is readable in both halves, so the refusal comes from the archive side. The path
// shown is the done directory when that is a plain file, and the record inside it when that is a
// directory.
TEST_F(RecordLocations, UnreadableDoneIsArchivedRecordUnreadable) {
    write(open_, "a: 1\n");
    write(merge_ / "done", "not a directory\n");
    expect_unreadable(ErrorCode::ArchivedRecordUnreadable, merge_ / "done");
    fs::remove(merge_ / "done");
    fs::create_directories(done_);
    expect_unreadable(ErrorCode::ArchivedRecordUnreadable, done_);
}

TEST_F(RecordLocations, LeafReplacedWithinOneReading) {
    write(open_, "a: 1\n");
    // The rename puts a different file under the same name between the two reads of one reading.
    // The hook writes through the standard library, not the wrapper, so it does not trigger
    // itself.
    fs_->after_read = [&](int read) {
        if (read == 1) {
            write(merge_ / "next.yaml", "a: 2\n");
            fs::rename(merge_ / "next.yaml", open_);
        }
    };
    expect_refusal("m1", ErrorCode::MergeRecoveryRequired,
                   "canonical merge record leaf '" + open_.string() + "' changed during observation");
}

// Once opened, a leaf that vanishes counts as unreadable; reporting it absent would hide a record
// that was there.
TEST_F(RecordLocations, LeafRemovedAfterItsFirstOpeningIsNeverAbsent) {
    write(open_, "a: 1\n");
    fs_->after_read = [&](int read) {
        if (read == 1) fs::remove(open_);
    };
    expect_unreadable(ErrorCode::MergeRecordUnreadable, open_);
}

TEST_F(RecordLocations, LeafRewrittenBetweenTheTwoReadings) {
    write(open_, "a: 1\n");
    fs_->after_read = [&](int read) {
        // Neither reading sees a change within itself and the inode stays the same, so only
        // comparing the two readings reveals the new bytes.
        if (read == 2) write(open_, "a: 2\n");  // in place: same file, new bytes
    };
    expect_refusal("m1", ErrorCode::MergeRecoveryRequired,
                   "canonical merge record leaves for 'm1' changed during observation");
}

TEST_F(RecordLocations, ParentReplacedBetweenTheTwoReadings) {
    write(open_, "a: 1\n");
    fs_->after_read = [&](int read) {
        if (read == 2) {
            // The record comes back with the same name and bytes in a new directory. The refusal
            // names the parent, so equal leaf content does not excuse a replaced directory.
            fs::rename(merge_, root_ / ".qov" / "old");
            write(open_, "a: 1\n");
        }
    };
    expect_refusal("m1", ErrorCode::MergeRecoveryRequired,
                   "canonical merge record parent '" + merge_.string() + "' changed during observation");
}

// The new directory holds no record, and both readings find the archived leaf absent. Its
// appearance alone is enough for a refusal.
TEST_F(RecordLocations, DoneAppearingBetweenTheTwoReadings) {
    write(open_, "a: 1\n");
    fs_->after_read = [&](int read) {
        if (read == 2) fs::create_directories(merge_ / "done");
    };
    expect_refusal("m1", ErrorCode::MergeRecoveryRequired,
                   "canonical merge record parent '" + (merge_ / "done").string() + "' changed during observation");
}

}  // namespace
