// Observations of a workspace whose index is large enough to be looked up on spare threads: its
// entries are read and most of the snapshot digest is taken while the paths are looked up, and
// neither the digest nor the order of the refusals may show it.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "../lease_fixture.hpp"
#include "checked_artifact/pre_catalog/provider/index.hpp"
#include "checked_artifact/pre_catalog/provider/observation.hpp"
#include "support/faulty_file_system.hpp"

namespace {

namespace fsys = std::filesystem;
namespace provider = qov_core::checked_artifact::pre_catalog::provider;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::capability::collision::PrivateControlDomain;

class LargeIndexTest : public qov_lease_test::LeaseTest {
protected:
    void SetUp() override {
        LeaseTest::SetUp();
        fsys::create_directories(ws_ / ".qov");
        // 6,000 tracked files, far more than one run of lookups takes.
        for (int d = 0; d < 60; ++d) {
            for (int f = 0; f < 100; ++f) qov_test::write_file(ws_ / fmt::format("d{:03}/f{:03}", d, f), "tracked\n");
        }
        qov_test::git_ok(ws_, {"add", "-A", "."});
    }
    provider::observation::FilesystemPreCatalogProvider provider() const { return {fs_, git_}; }

    // Sets the change time's nanoseconds of the entry at `path` to a value no index may hold, and
    // the trailer to the new bytes' hash, so that the index reads plainly.
    void corrupt_change_time_of(const std::string& path) const {
        std::string bytes = qov_test::read_file(ws_ / ".git/index");
        ASSERT_EQ(bytes.compare(0, 8, std::string("DIRC\0\0\0\2", 8)), 0) << "a version 2 index";
        const std::size_t found = bytes.find(path + '\0');
        ASSERT_NE(found, std::string::npos);
        // Stat data (40 bytes), the object id (20) and the flags (2) come before the path.
        const std::size_t entry = found - 62;
        const std::uint32_t nanoseconds = 1'000'000'000;
        for (int k = 0; k < 4; ++k) bytes[entry + 4 + k] = static_cast<char>(nanoseconds >> (8 * (3 - k)));
        const std::size_t body = bytes.size() - 20;
        unsigned int length = 0;
        EVP_Digest(bytes.data(), body, reinterpret_cast<unsigned char*>(bytes.data() + body), &length, EVP_sha1(),
                   nullptr);
        qov_test::write_file(ws_ / ".git/index", bytes);
    }

    std::shared_ptr<qov_test::FaultyFileSystem> fs_ = qov_test::FaultyFileSystem::on_admitted_volume();
    std::shared_ptr<const qov_core::git::GitRepository> git_ = native_services().git;
};

TEST_F(LargeIndexTest, TheSnapshotDigestIsTheOneTheIndexFactsGiveInOnePiece) {
    fsys::remove(ws_ / "d010/f005");
    fsys::remove(ws_ / "d020/f000");
    fsys::create_directories(ws_ / "d020/f000");
    const auto observed = provider().observe_workspace(ws_);
    ASSERT_TRUE(observed) << observed.error().debug();

    // Read as within one call, whose observations keep the entries' digest items for the next.
    const auto facts = [&] {
        const provider::index::IndexFactsCarry carry;
        return provider::index::observe(observed->root);
    }();
    ASSERT_TRUE(facts) << facts.error().debug();
    ASSERT_EQ(facts->entries.size(), 6001u);
    ASSERT_EQ(facts->worktree.size(), 6001u);
    EXPECT_EQ(facts->worktree[1 + 10 * 100 + 5].path.view(), "d010/f005");
    EXPECT_EQ(facts->worktree[1 + 10 * 100 + 5].kind, provider::snapshot::TrackedWorktreeKind::Absent);
    EXPECT_EQ(facts->worktree[1 + 20 * 100].kind, provider::snapshot::TrackedWorktreeKind::Directory);
    EXPECT_EQ(facts->worktree[1 + 20 * 100 + 1].kind, provider::snapshot::TrackedWorktreeKind::RegularFile);

    const auto domain = PrivateControlDomain::for_root(false);
    const provider::digests::ObservationInputs inputs{observed->root,
                                                      0,
                                                      static_cast<std::uint8_t>(observed->profile),
                                                      domain,
                                                      observed->private_parent_path,
                                                      &*facts,
                                                      observed->roles};
    EXPECT_EQ(observed->snapshot_digest, provider::digests::snapshot_digest(inputs));
    EXPECT_EQ(observed->ready, provider::digests::derive_ready_digests(inputs).value());
    // The entries' items were kept once, in room of their exact size taken ahead.
    ASSERT_NE(facts->framed_entries, nullptr);
    EXPECT_GT(facts->framed_entries->size(), 6001u * 165);
    EXPECT_EQ(facts->framed_entries->size(), facts->framed_entries->capacity());
}

// An entry the observation refuses is refused in index order among the failed lookups: after the
// lookup of an earlier path that fails, before that of a later one.
TEST_F(LargeIndexTest, AnEntryRefusedWhileThePathsAreLookedUpIsOrderedAmongTheLookups) {
    corrupt_change_time_of("d020/f050");
    const CheckedFsError refused = CheckedFsError::ambiguous("Git index", "index timestamp nanoseconds are out of range");
    EXPECT_EQ(provider().observe_workspace(ws_).error(), refused);

    fsys::remove_all(ws_ / "d055");
    qov_test::write_file(ws_ / "d055", "a file now\n");
    EXPECT_EQ(provider().observe_workspace(ws_).error(), refused) << "a later lookup fails";

    fsys::remove_all(ws_ / "d010");
    qov_test::write_file(ws_ / "d010", "a file now\n");
    const auto observed = provider().observe_workspace(ws_);
    ASSERT_FALSE(observed);
    const auto* io = std::get_if<CheckedFsError::Io>(&observed.error().value);
    ASSERT_NE(io, nullptr) << observed.error().debug();
    EXPECT_EQ(io->operation, "observe tracked worktree path");
    EXPECT_EQ(io->source.kind, qov_core::filesystem::IoErrorKind::NotADirectory) << "an earlier lookup fails";
}

}  // namespace
