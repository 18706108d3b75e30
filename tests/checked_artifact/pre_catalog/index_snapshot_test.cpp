// The lossless Git index snapshot of real repositories made by the real git.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "../retained_root.hpp"
#include "checked_artifact/pre_catalog/provider/index.hpp"
#include "git/backend.hpp"
#include "model/sha256.hpp"
#include "support/git_fixture.hpp"
#include "support/faulty_file_system.hpp"

namespace {

namespace fsys = std::filesystem;
using namespace qov_core::checked_artifact::capability;
using namespace qov_core::checked_artifact::pre_catalog::provider;
using qov_test::FaultyFileSystem;
using qov_checked_test::retain_workspace_root;
using snapshot::TrackedWorktreeKind;

// Checks what index::observe reports for a real Git index: its entries, the kind of each tracked
// path in the worktree, and the facts and digest of the index file. The fixture makes a repository
// with a commit; a test then shapes index and worktree, and observe() retains the root and takes
// one snapshot. The shared FaultyFileSystem records calls and can be told to fail some, so a test
// can check how a reading was done as well as its result. Files are staged before they are removed
// or replaced, because git add needs them present. The last test needs no repository and checks
// value constructors alone.
class IndexSnapshotTest : public qov_test::GitTest {
protected:
    void SetUp() override {
        ws_ = repo_with_commit("ws");
        fsys::create_directories(ws_ / ".qov");
    }
    // Retains the root afresh on each call, so a test can observe twice and set a fault in fs_ in
    // between.
    snapshot::IndexSnapshotFacts observe() {
        const auto root = retain_workspace_root(fs_, git_, ws_);
        auto facts = index::observe(root);
        EXPECT_TRUE(facts.has_value()) << facts.error().debug();
        return std::move(facts).value();
    }
    // Joins path and numeric kind, so one comparison checks order, paths and kinds. The tests
    // expect 0 for a missing name, 1 for a regular file, 2 for a link, 3 for a directory, 4 for a
    // submodule and 5 for a FIFO.
    static std::vector<std::string> worktree_rows(const snapshot::IndexSnapshotFacts& facts) {
        std::vector<std::string> rows;
        for (const auto& entry : facts.worktree) {
            rows.push_back(std::string(entry.path.view()) + " " + std::to_string(static_cast<int>(entry.kind)));
        }
        return rows;
    }

    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::on_admitted_volume();
    std::shared_ptr<const qov_core::git::GitRepository> git_ =
        std::make_shared<qov_core::git::Git2Repository>(qov_core::git::Git2Repository::make());
    fsys::path ws_;
};

TEST_F(IndexSnapshotTest, RecordsEveryEntryWithItsWorktreeKindAndTheWholeIndexFile) {
    const std::string head = qov_test::rev_parse(ws_, "HEAD");
    qov_test::write_file(ws_ / "dir" / "file.txt", "in a directory\n");
    qov_test::write_file(ws_ / "gone.txt", "soon gone\n");
    // README becomes a directory below, yet the link must keep kind 2: the link itself is
    // classified, not its target.
    fsys::create_symlink("README", ws_ / "link");
    qov_test::git_ok(ws_, {"add", "dir/file.txt", "gone.txt", "link"});
    // A submodule whose directory is missing is never looked up.
    qov_test::git_ok(ws_, {"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
    fsys::remove(ws_ / "gone.txt");
    // A tracked file replaced by a directory.
    fsys::remove(ws_ / "README");
    fsys::create_directories(ws_ / "README");

    const auto facts = observe();
    EXPECT_EQ(worktree_rows(facts),
              (std::vector<std::string>{"README 3", "dir/file.txt 1", "gone.txt 0", "link 2", "sub 4"}));
    // An ASSERT, because entries[4] and entries[1] below would be out of range in a shorter
    // vector.
    ASSERT_EQ(facts.entries.size(), 5u);
    const auto& sub = facts.entries[4];
    EXPECT_EQ(sub.path.view(), "sub");
    EXPECT_EQ(sub.mode, 0160000u);
    EXPECT_EQ(sub.stage, 0);
    EXPECT_EQ(sub.metadata.object_id.size(), 20u);
    const auto& file = facts.entries[1];
    // "in a directory" is 14 bytes and the newline makes 15.
    EXPECT_EQ(file.metadata.file_size, 15u);
    EXPECT_LT(file.metadata.mtime.nanoseconds, 1'000'000'000u);
    EXPECT_NE(file.metadata.ino, 0u);

    // The digest covers the index file byte for byte, so no git command that could rewrite the
    // index may run between observe() and this read.
    const std::string bytes = qov_test::read_file(ws_ / ".git" / "index");
    ASSERT_TRUE(facts.index_digest.has_value());
    EXPECT_EQ(*facts.index_digest, qov_core::model::sha256(bytes));
    ASSERT_TRUE(facts.index_file.has_value());
    EXPECT_EQ(facts.index_fact, retained::encode_identity(facts.index_file->fact));
    EXPECT_EQ(facts.index_identity, facts.index_file->fact.identity.encode_canonical());
}

// A directory holding many tracked names is read in one listing; each name still gets the kind a
// lookup of its own gives, whether the listing shows it, shows it as something else or not at
// all, and whether or not the directory can be listed.
TEST_F(IndexSnapshotTest, NamesOfAListedDirectoryGetTheKindsTheirLookupsGive) {
    const std::string head = qov_test::rev_parse(ws_, "HEAD");
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "Upper"}) {
        qov_test::write_file(ws_ / "many" / name, "tracked\n");
    }
    fsys::create_symlink("a", ws_ / "many" / "link");
    // The whole directory is removed below, so these eight names must come out as 0 with nothing
    // there to list.
    for (const char* name : {"1", "2", "3", "4", "5", "6", "7", "8"}) {
        qov_test::write_file(ws_ / "gone" / name, "tracked\n");
    }
    qov_test::git_ok(ws_, {"add", "many", "gone"});
    qov_test::git_ok(ws_, {"update-index", "--add", "--cacheinfo", "160000," + head + ",many/sub"});
    fsys::remove(ws_ / "many" / "b");
    fsys::remove(ws_ / "many" / "c");
    fsys::create_directories(ws_ / "many" / "c");
    fsys::remove(ws_ / "many" / "d");
    ASSERT_EQ(::mkfifo((ws_ / "many" / "d").c_str(), 0600), 0);
    // The index still holds many/Upper while the directory now shows many/upper. Matching the
    // listing without regard to case would give kind 1 where a lookup finds nothing.
    fsys::rename(ws_ / "many" / "Upper", ws_ / "many" / "upper");
    fsys::remove_all(ws_ / "gone");

    const std::vector<std::string> expected{
        "README 1",     "gone/1 0",    "gone/2 0",    "gone/3 0",      "gone/4 0",      "gone/5 0",
        "gone/6 0",     "gone/7 0",    "gone/8 0",    "many/Upper 0",  "many/a 1",      "many/b 0",
        "many/c 3",     "many/d 5",    "many/e 1",    "many/f 1",      "many/g 1",      "many/h 1",
        "many/link 2",  "many/sub 4"};
    EXPECT_EQ(worktree_rows(observe()), expected);
    // The count covers everything done for one observation, retaining the root and handling the
    // missing gone/ included.
    const auto calls = fs_->call_names();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "read_directory_at"), 1) << "one listing of many/";

    fs_->fail_calls(qov_test::FileSystemOperation::read_directory_at, EIO);
    EXPECT_EQ(worktree_rows(observe()), expected) << "a listing that fails leaves every name to its lookup";
}

TEST_F(IndexSnapshotTest, ConflictedStagesAreOrderedByStage) {
    qov_test::make_conflict(ws_);
    qov_test::start_conflicted_merge(ws_);
    const auto facts = observe();
    std::vector<std::string> rows;
    for (const auto& entry : facts.entries) {
        rows.push_back(std::string(entry.path.view()) + ":" + std::to_string(entry.stage));
        // Git keeps the stage in bits 12 and 13 of the flags: 0x2000 >> 12 & 3 is 2.
        EXPECT_EQ(entry.stage, (entry.flags >> 12) & 3);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"README:0", "conflict.txt:1", "conflict.txt:2", "conflict.txt:3"}));
}

// A missing index is a valid state and no error: the snapshot succeeds with no entries and its
// four optional facts unset.
TEST_F(IndexSnapshotTest, AMissingIndexGivesNoIndexFacts) {
    fsys::remove(ws_ / ".git" / "index");
    const auto facts = observe();
    EXPECT_TRUE(facts.entries.empty());
    EXPECT_FALSE(facts.index_fact || facts.index_identity || facts.index_digest || facts.index_file);
}

TEST_F(IndexSnapshotTest, AnIndexThatIsNotARegularFileIsRefused) {
    // Retained while the index is still a regular file, so the refusal below comes from the
    // observation itself.
    auto root = retain_workspace_root(fs_, git_, ws_);
    fsys::rename(ws_ / ".git" / "index", ws_ / ".git" / "index-real");
    // The link leads to a valid index, so a reader that followed it would succeed; only a
    // no-follow check refuses here.
    fsys::create_symlink("index-real", ws_ / ".git" / "index");
    EXPECT_EQ(index::observe(root).error(),
              CheckedFsError::ambiguous("Git index", "index is not a no-follow regular file"));
}

TEST(IndexFactConstructors, RefuseValuesTheIndexCannotHold) {
    const auto refused = [](std::string_view detail) { return CheckedFsError::ambiguous("Git index", detail); };
    // The nanoseconds must stay below one full second: 1,000,000,000 is refused and 999,999,999 is
    // accepted.
    EXPECT_EQ(snapshot::IndexTimestampV1::make(1, 1'000'000'000).error(),
              refused("index timestamp nanoseconds are out of range"));
    EXPECT_EQ(snapshot::IndexTimestampV1::make(1, 999'999'999).value().nanoseconds, 999'999'999u);
    EXPECT_EQ(snapshot::LosslessIndexMetadataV1::make({}).error(), refused("index object identity is empty"));
    snapshot::LosslessIndexMetadataV1 fields;
    fields.object_id = {1, 2, 3};
    const auto metadata = snapshot::LosslessIndexMetadataV1::make(fields).value();
    const auto path = collision::GitPathBytes::make("a").value();
    // The last argument is the stage. Two bits hold 0 to 3, so 4 is refused, while 3 passes below
    // with the matching flags 0x3000.
    EXPECT_EQ(snapshot::LosslessIndexEntry::make(path, metadata, 0100644, 0, 0, 4).error(),
              refused("index entry has an invalid stage"));
    EXPECT_EQ(snapshot::LosslessIndexEntry::make(path, metadata, 0100644, 0x3000, 0, 3).value().stage, 3);
}

}  // namespace
