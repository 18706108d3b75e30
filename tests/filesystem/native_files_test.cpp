/*
 * Exercises opening, creating, reading, writing and describing files on a real temporary
 * directory, mostly by a name relative to an open directory handle. The common rule is that a name
 * is checked first, a link at that name is not followed, and the object found must be of the right
 * kind. Later tests compare a lookup that keeps directories open with the plain call that starts
 * afresh, and show that an exception during an operation leaves the file handle unusable.
 */
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>

#include "native_fixture.hpp"

namespace qov_fs_test {
namespace {

using FilesTest = NativeFsTest;

// lstat describes a link itself, not its target. The mask keeps the permission, setuid, setgid and
// sticky bits and drops the file type; if lstat fails, the test is marked failed and the zeroed
// struct gives 0.
mode_t permission_bits(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
// the whole process, so no other thread should create files during this call.
mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

TEST_F(FilesTest, OpensNeverFollowASymlinkAtTheName) {
    write_text("target", "kept");
    make_dir("dir");
    make_symlink("target", "link");
    make_symlink("dir", "dir-link");
    make_symlink("made-through-link", "dangling");
    const FsDirectory dir = root();

    // Both targets exist and are of the right kind, so only the link at the name can make these
    // opens fail.
    EXPECT_FALSE(fs_->open_file_at(dir, "link"));
    EXPECT_FALSE(fs_->open_lock_file_at(dir, "link"));
    EXPECT_FALSE(fs_->open_file_for_write_at(dir, "link"));
    EXPECT_FALSE(fs_->open_publication_source(dir, "link"));
    EXPECT_FALSE(fs_->open_directory_at(dir, "dir-link"));
    EXPECT_EQ(fs_->metadata_at(dir, "link").value().kind, FsKind::Symlink);
    EXPECT_EQ(fs_->metadata(at("dir-link")).value().kind, FsKind::Symlink);

    // Creating at a dangling link must not create the file it points to.
    for (const auto create : {&NativeFileSystem::create_file_at, &NativeFileSystem::create_private_file_at}) {
        // The link itself occupies the name, so the error is AlreadyExists even though its target
        // is missing.
        const auto created = ((*fs_).*create)(dir, "dangling");
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().kind, IoErrorKind::AlreadyExists);
    }
    // OpenOrCreate could go wrong either way here, by following the link or by creating its
    // target, so it has to fail.
    EXPECT_FALSE(dir.open_file("dangling", FsOpenMode::OpenOrCreate));
    EXPECT_FALSE(exists("made-through-link"));
    EXPECT_EQ(read_text("target"), "kept");
}

TEST_F(FilesTest, OpensRefuseObjectsThatAreNotRegularFiles) {
    make_dir("dir");
    make_fifo("fifo");  // opening it for reading must not wait for a writer
    const FsDirectory dir = root();
    for (const auto open : {&NativeFileSystem::open_file_at, &NativeFileSystem::open_lock_file_at,
                            &NativeFileSystem::open_file_for_write_at}) {
        const auto opened = ((*fs_).*open)(dir, "fifo");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), IoError::bare(IoErrorKind::InvalidInput));
    }
    // The system does allow a directory to be opened for reading, so this refusal has to come from
    // a check of the object's kind and is InvalidInput, not a system error.
    EXPECT_EQ(fs_->open_file_at(dir, "dir").error(), IoError::bare(IoErrorKind::InvalidInput));
    // The system itself refuses to open a directory for writing.
    EXPECT_EQ(fs_->open_lock_file_at(dir, "dir").error(), IoError::from_errno(EISDIR));
    EXPECT_EQ(fs_->open_file_for_write_at(dir, "dir").error(), IoError::from_errno(EISDIR));
}

TEST_F(FilesTest, NamesAreCheckedBeforeAnythingHappens) {
    const FsDirectory dir = root();
    // The directory sub does not exist, so an attempt on disk would have failed differently; this
    // message shows that the name was refused first.
    const auto created = fs_->create_file_at(dir, "sub/x");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, "expected one relative filesystem component");
    EXPECT_FALSE(fs_->create_directory_at(dir, ".."));
    EXPECT_FALSE(fs_->remove_file_at(dir, ""));
}

TEST_F(FilesTest, CreatedFilesGetTheirPermissionBitsAndNeverReplaceAName) {
    const FsDirectory dir = root();
    auto secret = fs_->create_private_file_at(dir, "secret");
    ASSERT_TRUE(secret);
    ASSERT_TRUE(fs_->write_all(*secret, bytes_of("first")));
    EXPECT_EQ(permission_bits(at("secret")), 0600u);

    auto plain = fs_->create_file_at(dir, "plain");
    ASSERT_TRUE(plain);
    // A plain file follows the umask: with 022 it gets 0666 & ~022 = 0644. The private file above
    // must be 0600, with no access for group or others.
    EXPECT_EQ(permission_bits(at("plain")), 0666u & ~current_umask());

    // Neither way of creating may reuse a taken name; the content and bits checked afterwards show
    // that the failed calls changed nothing.
    for (const auto create : {&NativeFileSystem::create_file_at, &NativeFileSystem::create_private_file_at}) {
        const auto again = ((*fs_).*create)(dir, "secret");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
    }
    EXPECT_EQ(read_text("secret"), "first");
    EXPECT_EQ(permission_bits(at("secret")), 0600u);
}

TEST_F(FilesTest, LockFilesAreOpenedButNeverCreated) {
    const auto opened = fs_->open_lock_file_at(root(), "missing.lock");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, IoErrorKind::NotFound);
    EXPECT_FALSE(exists("missing.lock"));
}

TEST_F(FilesTest, OpenModesOfADirectoryHandle) {
    write_text("existing", "old");
    const FsDirectory dir = root();

    auto read_only = dir.open_file("existing", FsOpenMode::Read);
    ASSERT_TRUE(read_only);
    EXPECT_FALSE(fs_->write_all(*read_only, bytes_of("x")));

    // Write does not create a missing file, and CreateNew does not open an existing one; only
    // OpenOrCreate accepts both states.
    EXPECT_EQ(dir.open_file("new", FsOpenMode::Write).error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(dir.open_file("existing", FsOpenMode::CreateNew).error().kind, IoErrorKind::AlreadyExists);

    auto reopened = dir.open_file("existing", FsOpenMode::OpenOrCreate);
    ASSERT_TRUE(reopened);
    // Reading back the old text shows that OpenOrCreate does not truncate.
    EXPECT_EQ(text_of(fs_->read_all(*reopened).value()), "old");
    auto created = dir.open_file("new", FsOpenMode::OpenOrCreate);
    ASSERT_TRUE(created);
    EXPECT_TRUE(exists("new"));
}

TEST_F(FilesTest, OpenOrCreateRacingAnotherCreatorOpensTheSameFile) {
    const FsDirectory dir = root();
    for (int round = 0; round < 50; ++round) {
        // The name must be new in each round, or there would be nothing left to create. The thread
        // that loses the race finds the file already made and has to open it instead of reporting
        // AlreadyExists.
        const std::string name = "race-" + std::to_string(round);
        std::barrier start(2);
        // The first star on a result opens the optional that the thread filled, the second the
        // IoResult inside it.
        std::optional<IoResult<FsFile>> results[2];
        auto worker = [&](int k) {
            start.arrive_and_wait();
            results[k] = dir.open_file(name, FsOpenMode::OpenOrCreate);
        };
        std::thread a(worker, 0), b(worker, 1);
        a.join();
        b.join();
        ASSERT_TRUE(*results[0]) << results[0]->error().text();
        ASSERT_TRUE(*results[1]) << results[1]->error().text();
        // Two successes are not enough: equal identities show that both handles hold one file, not
        // one that replaced the other.
        EXPECT_EQ(fs_->file_identity(**results[0]).value(), fs_->file_identity(**results[1]).value());
    }
}

TEST_F(FilesTest, StreamAndWholeFileTransfers) {
    auto file = fs_->create_file(at("data"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all(bytes_of("hello ")));
    ASSERT_TRUE(file->write_all(bytes_of("world")));
    // The two stream writes follow each other, 6 bytes and then 5, which leaves the position at
    // 11.
    EXPECT_EQ(file->position(), 11u);
    EXPECT_EQ(read_text("data"), "hello world");

    // The whole-file write starts at offset 0 whatever the stream position.
    ASSERT_TRUE(fs_->write_all(*file, bytes_of("HELLO")));
    EXPECT_EQ(read_text("data"), "HELLO world");
    // The write of five bytes at offset 0 neither shortens the file nor moves the stream, so the
    // position is still 11.
    EXPECT_EQ(file->position(), 11u);

    auto reader = fs_->open_file(at("data"));
    ASSERT_TRUE(reader);
    std::array<std::uint8_t, 4> chunk{};
    EXPECT_EQ(reader->read(chunk).value(), 4u);
    EXPECT_EQ(reader->position(), 4u);
    // The stream stands at 4 after the chunk, but the whole-file read still returns all 11 bytes.
    EXPECT_EQ(text_of(fs_->read_all(*reader).value()), "HELLO world");
    EXPECT_EQ(text_of(fs_->read(at("data")).value()), "HELLO world");

    ASSERT_TRUE(fs_->set_len(*file, 5));
    EXPECT_EQ(fs_->file_len(*file).value(), 5u);
    EXPECT_EQ(read_text("data"), "HELLO");
    EXPECT_TRUE(fs_->sync_file(*file));
    // Writing an empty span is a success, not an error.
    EXPECT_TRUE(file->write_all({}));
}

TEST_F(FilesTest, WholeFileReadCrossesChunkBoundaries) {
    // That is 24593 bytes, so the file does not end on a block boundary. The letters repeat every
    // 26 and 8192 leaves a remainder of 2, so an 8192-byte block that was repeated or swapped
    // would show up as shifted letters.
    std::string big(8192 * 3 + 17, '\0');
    for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>('a' + k % 26);
    write_text("big", big);
    EXPECT_EQ(text_of(fs_->read(at("big")).value()), big);
}

TEST_F(FilesTest, MetadataIsThatOfTheObjectItself) {
    write_text("tool", "#!/bin/sh\n");
    // The owner's execute bit is enough for the file to count as executable.
    std::filesystem::permissions(at("tool"), std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    write_text("plain", "abc");
    const FsDirectory dir = root();

    const FsMetadata tool = fs_->metadata_at(dir, "tool").value();
    EXPECT_EQ(tool.kind, FsKind::File);
    EXPECT_TRUE(tool.executable);
    EXPECT_EQ(tool.len, 10u);

    auto plain = fs_->open_file_at(dir, "plain");
    ASSERT_TRUE(plain);
    const FsMetadata meta = fs_->file_metadata(*plain).value();
    EXPECT_FALSE(meta.executable);
    EXPECT_EQ(meta.len, 3u);
    EXPECT_EQ(meta.identity, fs_->file_identity(*plain).value());
    // Metadata read through the handle and through the path has to agree in every field compared,
    // not just in the identity.
    EXPECT_EQ(meta, fs_->metadata(at("plain")).value());
    EXPECT_EQ(fs_->kind(tmp_.path()).value(), FsKind::Directory);
}

TEST_F(FilesTest, EntryMetadataWalksNormalComponentsWithoutFollowingLinks) {
    make_dir("a/b");
    write_text("a/b/f", "12345");
    make_symlink("a", "link");
    const FsDirectory dir = root();

    EXPECT_EQ(dir.entry_metadata("a/b/f").value().len, 5u);
    // A dot in the middle of a path is skipped, while the loop below shows that a leading dot is
    // refused, as are dot-dot, an absolute path and the empty one.
    EXPECT_EQ(dir.entry_metadata("a/./b").value().kind, FsKind::Directory);
    EXPECT_EQ(dir.entry_metadata("link").value().kind, FsKind::Symlink);
    // A link is described when it is the last component but stops the walk when it comes before
    // it, even though link/b would resolve if followed.
    EXPECT_FALSE(dir.entry_metadata("link/b"));
    for (const char* path : {"", "a/../b", "./a", "/a", ".."}) {
        const auto meta = dir.entry_metadata(path);
        ASSERT_FALSE(meta) << path;
        EXPECT_EQ(meta.error(), IoError::bare(IoErrorKind::InvalidInput)) << path;
    }
}

// The lookup keeps the directories of the last path open; each answer must still be the one
// entry_metadata gives, whatever path came before: shared and diverging prefixes, a directory
// that is missing, a link or a file in the middle, and names that are not plain components.
TEST_F(FilesTest, EntryLookupAnswersAsEntryMetadataAlongASequenceOfPaths) {
    make_dir("a/b/c");
    make_dir("a/x");
    write_text("a/b/f", "12345");
    write_text("a/b/c/g", "1");
    write_text("a/x/h", "12");
    write_text("top", "t");
    make_symlink("a", "link");
    make_symlink("b", "a/blink");
    const FsDirectory dir = root();
    // One lookup serves the whole sequence, because the directories it keeps from earlier paths
    // are what is under test.
    FsEntryLookup lookup(dir);

    // The order matters. Going from a/b/c/g to top and back drops and reopens directories, the two
    // a/missing paths show that a failed step is not kept as open, and a/b/f after a/b/f/under and
    // a/b/c/g after the refused paths show that the lookup recovers from errors.
    const char* sequence[] = {
        "a/b/f", "a/b/c/g", "a/b/c", "a/b/f", "a/x/h", "a/b/c/g", "top", "a/b/c/g", "a/blink", "a/blink/f",
        "link/b/f", "a/missing/f", "a/missing/g", "a/b/f/under", "a/b/f", "a/./b/f", "a/../a/b/f", "", "/a/b/f",
        "a/b/c/g", "missing",
    };
    for (const char* path : sequence) {
        SCOPED_TRACE(path);
        const auto expected = dir.entry_metadata(path);
        const auto got = lookup.metadata(path);
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(*got, *expected);
        } else {
            EXPECT_EQ(got.error(), expected.error());
        }
    }
    // Fixed values are checked as well, since the loop would also pass if both calls were wrong in
    // the same way.
    EXPECT_EQ(lookup.metadata("a/b/c/g").value().len, 1u);
    EXPECT_EQ(lookup.metadata("a/blink").value().kind, FsKind::Symlink);
    EXPECT_EQ(lookup.metadata("a/missing/f").error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(lookup.metadata("a/b/f/under").error().kind, IoErrorKind::NotADirectory);
}

// A listing through the lookup is the directory's own listing, whichever directories the paths
// looked up before it left open; a link, a file or a missing name on the way is not listed.
TEST_F(FilesTest, EntryLookupListsADirectoryThroughTheDirectoriesItHolds) {
    make_dir("a/b/c");
    write_text("a/b/f", "12345");
    write_text("a/b/c/g", "1");
    write_text("top", "t");
    make_symlink("a", "link");
    const FsDirectory dir = root();
    FsEntryLookup lookup(dir);

    // Here the empty path means the starting directory itself, whereas metadata refuses it.
    for (const char* path : {"", "a/b", "a", "a/b/c", "a/b", ""}) {
        SCOPED_TRACE(path);
        // Repeated before every listing so that the lookup holds a/b/c open each time. A listing
        // of a or a/b then has to use the right ancestor, not the deepest directory held.
        ASSERT_TRUE(lookup.metadata("a/b/c/g"));
        const auto listed = lookup.entries(path);
        ASSERT_TRUE(listed) << listed.error().text();
        EXPECT_EQ(*listed, fs_->read_directory(at(path)).value());
    }
    EXPECT_EQ(lookup.entries("a/b").value(),
              (std::vector<FsDirectoryEntry>{{"c", FsKind::Directory}, {"f", FsKind::File}}));
    for (const auto& [path, kind] : std::vector<std::pair<const char*, IoErrorKind>>{
             {"a/missing", IoErrorKind::NotFound}, {"top", IoErrorKind::NotADirectory}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(lookup.entries(path).error().kind, kind);
    }
    EXPECT_FALSE(lookup.entries("link")) << "a link is never followed";
    // The refused listings must not spoil the lookup, so an ordinary path is asked once more.
    EXPECT_EQ(lookup.metadata("a/b/f").value().len, 5u);
}

TEST_F(FilesTest, AnExceptionInsideAFileOperationPoisonsTheHandle) {
    write_text("source", "s");
    make_dir("out");
    const FsDirectory dir = root();
    const FsDirectory out = fs_->open_directory(at("out")).value();
    auto source = fs_->open_publication_source(dir, "source");
    ASSERT_TRUE(source);

    const FsPublicationSource publication{*source, dir, "source"};
    // The callback runs inside publish_source, and its exception has to reach the caller. It also
    // has to run before the file is placed, since the source is still there afterwards and
    // out/placed is not.
    EXPECT_THROW((void)fs_->publish_source(publication, out, "placed", true,
                                           []() -> IoResult<void> { throw std::runtime_error("check failed"); }),
                 std::runtime_error);
    EXPECT_TRUE(exists("source"));
    EXPECT_FALSE(exists("out/placed"));

    // The failure sticks to the handle: later operations on it report this same error and do not
    // work on a file whose state is uncertain.
    const IoError poisoned = IoError::with_message(IoErrorKind::Other, "file lock poisoned");
    EXPECT_EQ(fs_->read_all(*source).error(), poisoned);
    EXPECT_EQ(fs_->file_identity(*source).error(), poisoned);
    EXPECT_EQ(fs_->try_lock_file(*source).error(), poisoned);
    // This call has an error type of its own, so the same error arrives wrapped, together with
    // what was being attempted.
    EXPECT_EQ(fs_->persistent_file_identity(*source).error(), FsFactError::io("access native retained file", poisoned));
    // The name still leads to the same file, but a poisoned handle gives an error here and not a
    // yes or no.
    EXPECT_EQ(fs_->file_entry_matches(dir, "source", *source).error(), poisoned);
}

}  // namespace
}  // namespace qov_fs_test
