/*
 * Moves files and directories by full path, by directory handle and name, and through a
 * publication that runs a check before the move. The tests look at the disk afterwards with the
 * fixture's own helpers, so that a refusal is shown to have left the contents in place and a
 * success to have moved them. The last boolean of the rename calls, true, forbids replacing an
 * existing target.
 */
#include "native_fixture.hpp"

namespace qov_fs_test {
namespace {

using RenameTest = NativeFsTest;
using namespace std::string_literals;

TEST_F(RenameTest, NoReplaceRenameOntoAnExistingFileLeavesBothAsTheyWere) {
    write_text("from", "new");
    write_text("to", "old");
    const auto refused = fs_->rename(at("from"), at("to"), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_text("from"), "new");
    EXPECT_EQ(read_text("to"), "old");

    const FsDirectory dir = root();
    // The same refusal through directory handles, with source and target in one directory.
    const auto refused_at = fs_->rename_at(dir, "from", dir, "to", true);
    ASSERT_FALSE(refused_at);
    EXPECT_EQ(refused_at.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_text("from"), "new");
    EXPECT_EQ(read_text("to"), "old");
}

TEST_F(RenameTest, ReplacingRenameAndNoReplaceOntoAFreeName) {
    write_text("a", "A");
    write_text("b", "B");
    ASSERT_TRUE(fs_->rename(at("a"), at("b"), false));
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(read_text("b"), "A");

    make_dir("sub");
    const FsDirectory dir = root();
    const FsDirectory sub = fs_->open_directory(at("sub")).value();
    // Source and target directories differ here, and the free name lets the no-replace move
    // succeed. The next call then replaces that same target.
    ASSERT_TRUE(fs_->rename_at(dir, "b", sub, "moved", true));
    EXPECT_EQ(read_text("sub/moved"), "A");
    write_text("c", "C");
    ASSERT_TRUE(fs_->rename_at(dir, "c", sub, "moved", false));
    EXPECT_EQ(read_text("sub/moved"), "C");
}

TEST_F(RenameTest, RefusesPathsAndNamesThatAreNotWhatTheySeem) {
    write_text("a", "A");
    // The s suffix keeps all three characters; a plain literal would end at the NUL and name just
    // "b".
    const auto with_nul = fs_->rename(at("a"), at("b\0c"s), false);
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(with_nul.error().message, "path contains an embedded NUL");
    // Had the path been cut at the NUL, "a" would have been moved to "b".
    EXPECT_FALSE(exists("b"));

    const FsDirectory dir = root();
    const auto nested = fs_->rename_at(dir, "a", dir, "x/y", false);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "expected one relative filesystem component");
    EXPECT_EQ(read_text("a"), "A");
}

TEST_F(RenameTest, PublishSourceMovesOnlyAfterItsCheckPasses) {
    write_text("staged", "payload");
    write_text("occupied", "keep");
    make_dir("out");
    const FsDirectory dir = root();
    const FsDirectory out = fs_->open_directory(at("out")).value();
    auto source = fs_->open_publication_source(dir, "staged");
    ASSERT_TRUE(source);
    // Ties the opened source to the directory and name it was opened by. The three attempts below
    // share it, which works because the first two leave "staged" where it is.
    const FsPublicationSource publication{*source, dir, "staged"};

    const IoError veto = IoError::with_message(IoErrorKind::Other, "source changed");
    // The error from the check must come back unchanged, and the target name is free, so nothing
    // else can explain the refusal.
    const auto vetoed = fs_->publish_source(publication, out, "final", true, [&]() -> IoResult<void> {
        return std::unexpected(veto);
    });
    ASSERT_FALSE(vetoed);
    EXPECT_EQ(vetoed.error(), veto);
    EXPECT_TRUE(exists("staged"));

    // Here the check passes and the occupied name alone stops the move.
    const auto taken = fs_->publish_source(publication, dir, "occupied", true, [] { return IoResult<void>{}; });
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(read_text("occupied"), "keep");

    int checks = 0;
    ASSERT_TRUE(fs_->publish_source(publication, out, "final", true, [&] {
        ++checks;
        return IoResult<void>{};
    }));
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(exists("staged"));
    EXPECT_EQ(read_text("out/final"), "payload");
}

TEST_F(RenameTest, PublishSourceCanMoveADirectory) {
    make_dir("staging/inner");
    const FsDirectory dir = root();
    auto source = fs_->open_publication_source(dir, "staging");
    ASSERT_TRUE(source);
    // A publication source may be a directory as well as a file, and its metadata says which.
    EXPECT_EQ(fs_->file_metadata(*source).value().kind, FsKind::Directory);
    ASSERT_TRUE(fs_->publish_source({*source, dir, "staging"}, dir, "published", true, [] { return IoResult<void>{}; }));
    EXPECT_TRUE(exists("published/inner"));
}

}  // namespace
}  // namespace qov_fs_test
