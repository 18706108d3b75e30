// Index facts carried from one observation to the next inside one scope: taken up only for an index
// file with exactly the same bytes, and never changing what an observation answers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "../lease_fixture.hpp"
#include "../retained_root.hpp"
#include "../same_stat_link.hpp"
#include "checked_artifact/pre_catalog/provider/index.hpp"
#include "checked_artifact/pre_catalog/provider/observation.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"

namespace {

namespace fsys = std::filesystem;
namespace obs = qov_core::checked_artifact::pre_catalog::provider::observation;
using namespace qov_core::checked_artifact::pre_catalog::provider;
using qov_checked_test::retain_workspace_root;
using qov_core::checked_artifact::capability::CheckedResult;
using qov_test::FaultyFileSystem;

void overwrite_in_place(const fsys::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class IndexFactsCarryTest : public qov_lease_test::LeaseTest {
protected:
    void SetUp() override {
        LeaseTest::SetUp();
        fsys::create_directories(ws_ / ".qov");
    }
    fsys::path index_file() const { return ws_ / ".git" / "index"; }
    // A file of its own directory, staged.
    fsys::path track_file() const {
        const fsys::path tracked = ws_ / "dir" / "tracked.txt";
        qov_test::write_file(tracked, "tracked\n");
        qov_test::git_ok(ws_, {"add", "dir/tracked.txt"});
        return tracked;
    }
    // The same bytes in another file under the index's name.
    void replace_index_by_copy() const {
        fsys::copy_file(index_file(), ws_ / ".git" / "index.copy");
        fsys::rename(ws_ / ".git" / "index.copy", index_file());
    }
    snapshot::IndexSnapshotFacts read() const {
        auto facts = index::observe(retain_workspace_root(fs_, git_, ws_));
        EXPECT_TRUE(facts) << facts.error().debug();
        return std::move(facts).value();
    }
    obs::Observed observe() const {
        auto observed = obs::FilesystemPreCatalogProvider(fs_, git_).observe_workspace(ws_);
        EXPECT_TRUE(observed) << observed.error().debug();
        return std::move(observed).value();
    }

    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::on_admitted_volume();
    std::shared_ptr<const qov_core::git::GitRepository> git_ = native_services().git;
};

void expect_same_facts(const snapshot::IndexSnapshotFacts& got, const snapshot::IndexSnapshotFacts& fresh,
                       const std::string& where) {
    EXPECT_EQ(got.entries, fresh.entries) << where;
    EXPECT_EQ(got.worktree, fresh.worktree) << where;
    EXPECT_EQ(got.index_digest, fresh.index_digest) << where;
    EXPECT_EQ(got.index_fact, fresh.index_fact) << where;
    EXPECT_EQ(got.index_identity, fresh.index_identity) << where;
}

// Each change comes between two observations of one scope. The second must answer exactly as an
// observation with nothing carried, and take the carried facts up only when the index file's bytes
// are still the same: the worktree and the index file's own identity are always observed afresh,
// and stat data that stays the same proves nothing.
TEST_F(IndexFactsCarryTest, OnlyTheSameIndexBytesAreCarriedAndTheAnswerIsAlwaysAFreshOnes) {
    const fsys::path tracked = track_file();

    struct Case {
        std::string name;
        std::function<void()> change;
        bool carried;
    };
    const Case cases[] = {
        {"nothing changes", [] {}, true},
        {"a tracked file leaves the worktree", [&] { fsys::remove(tracked); }, true},
        // The index keeps its bytes, so its facts are carried; the path's own lookup is made afresh
        // and sees the link, though size and modification time are the file's.
        {"a tracked file replaced by a link of the same size and modification time",
         [&] { qov_checked_test::replace_with_same_stat_link(tracked); },
         true},
        {"the index is replaced by a copy of itself", [&] { replace_index_by_copy(); }, true},
        {"a new file is staged",
         [&] {
             qov_test::write_file(ws_ / "staged.txt", "staged\n");
             qov_test::git_ok(ws_, {"add", "staged.txt"});
         },
         false},
        // Git rewrites an entry's stat data; the new bytes go into the same file, which keeps its size
        // and is given its old modification time back.
        {"other bytes of the same size and modification time",
         [&] {
             const std::string before = qov_test::read_file(index_file());
             const auto mtime = fsys::last_write_time(index_file());
             fsys::last_write_time(ws_ / "README", fsys::last_write_time(ws_ / "README") + std::chrono::hours(1));
             qov_test::git_ok(ws_, {"update-index", "--refresh"});
             const std::string after = qov_test::read_file(index_file());
             ASSERT_EQ(after.size(), before.size());
             ASSERT_NE(after, before);
             overwrite_in_place(index_file(), before);
             // The same file from here on: only its bytes change.
             overwrite_in_place(index_file(), after);
             fsys::last_write_time(index_file(), mtime);
         },
         false},
    };
    const auto reset = [&] {
        fsys::remove(tracked);
        qov_test::write_file(tracked, "tracked\n");
        qov_test::git_ok(ws_, {"add", "dir/tracked.txt"});
    };
    for (const auto& c : cases) {
        reset();
        bool carried = false;
        std::optional<snapshot::IndexSnapshotFacts> second;
        {
            const index::IndexFactsCarry carry;
            auto first = read();
            const auto storage = first.storage;
            index::carry_forward(std::move(first));
            c.change();
            second = read();
            carried = second->storage == storage;
        }
        EXPECT_EQ(carried, c.carried) << c.name;
        expect_same_facts(*second, read(), c.name);

        // The digests over carried facts, their framed entries included, are a fresh observation's.
        reset();
        std::optional<obs::Observed> observed;
        {
            const index::IndexFactsCarry carry;
            observe();
            c.change();
            observed = observe();
        }
        const auto fresh = observe();
        EXPECT_EQ(observed->snapshot_digest, fresh.snapshot_digest) << c.name;
        EXPECT_EQ(observed->ready, fresh.ready) << c.name;
    }
}

// From the second observation of one index on, the snapshot digest may continue from the state it
// kept after the carried entries, the first observation's included. Whatever changes before the
// entries in what it takes (a directory's identity, the index file's own) must make it take the
// entries afresh and keep its own state, which a second change must miss again. Every digest is a
// fresh observation's, which a thread without the scope makes.
TEST_F(IndexFactsCarryTest, TheDigestStateKeptAfterTheEntriesServesOnlyTheSameBytesBeforeThem) {
    const fsys::path tracked = track_file();
    struct Case {
        std::string name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"nothing changes", [] {}},
        {"the private parent replaced by another directory of the same name",
         [&] {
             fsys::rename(ws_ / ".qov", ws_ / ".qov-before");
             fsys::create_directories(ws_ / ".qov");
             fsys::remove_all(ws_ / ".qov-before");
         }},
        {"the index replaced by a copy of itself", [&] { replace_index_by_copy(); }},
        {"a tracked file leaves the worktree", [&] { fsys::remove(tracked); }},
    };
    const auto expect_fresh = [&](const obs::Observed& observed, const std::string& where) {
        std::optional<obs::Observed> fresh;
        std::thread([&] { fresh = observe(); }).join();
        ASSERT_TRUE(observed.ready) << where;
        EXPECT_EQ(observed.snapshot_digest, fresh->snapshot_digest) << where;
        EXPECT_EQ(observed.ready, fresh->ready) << where;
    };
    for (const int before_change : {1, 2}) {
        for (const auto& c : cases) {
            const std::string where = c.name + " after " + std::to_string(before_change) + " observation(s)";
            fsys::remove(tracked);
            qov_test::write_file(tracked, "tracked\n");
            const index::IndexFactsCarry carry;
            for (int i = 0; i < before_change; ++i) observe();
            c.change();
            expect_fresh(observe(), where);
            c.change();
            expect_fresh(observe(), where + ", changed again");
        }
    }
}

// The carried facts belong to their scope: an observation after it reads the index afresh.
TEST_F(IndexFactsCarryTest, NothingIsCarriedBeyondTheScope) {
    std::shared_ptr<const void> storage;
    {
        const index::IndexFactsCarry carry;
        auto first = read();
        storage = first.storage;
        index::carry_forward(std::move(first));
    }
    EXPECT_NE(read().storage, storage);
    auto outside = read();
    const auto kept = outside.storage;
    index::carry_forward(std::move(outside));
    EXPECT_NE(read().storage, kept) << "without a scope nothing is handed on";
}

// A lookup that fails under carried facts fails as it does with none: the tracked file's directory
// replaced by a file cannot be looked into.
TEST_F(IndexFactsCarryTest, ALookupFailureUnderCarriedFactsIsTheFreshObservationsOwn) {
    qov_test::write_file(ws_ / "dir" / "tracked.txt", "tracked\n");
    qov_test::git_ok(ws_, {"add", "dir/tracked.txt"});
    const auto observe_index = [&] { return index::observe(retain_workspace_root(fs_, git_, ws_)); };
    std::optional<CheckedResult<snapshot::IndexSnapshotFacts>> carried;
    {
        const index::IndexFactsCarry carry;
        index::carry_forward(read());
        fsys::remove_all(ws_ / "dir");
        qov_test::write_file(ws_ / "dir", "a file now\n");
        carried = observe_index();
    }
    ASSERT_FALSE(*carried);
    const auto fresh = observe_index();
    ASSERT_FALSE(fresh);
    EXPECT_EQ(carried->error(), fresh.error()) << fresh.error().debug();
}

}  // namespace

// Carried entries carry their finding that no tracked path lies in the reserved namespace, which
// vouches only for the same paths under the same lookup modes: a volume that now folds case, or
// an index that now tracks a reserved path, is checked again and refused.
TEST_F(IndexFactsCarryTest, TheReservedNamespaceIsCheckedAgainUnderOtherModesOrAnotherIndex) {
    qov_test::write_file(ws_ / ".QOV" / "catalog-final", "tracked\n");
    qov_test::git_ok(ws_, {"add", "-f", ".QOV/catalog-final"});
    // Tracked only: in the worktree a folding volume would take it for a second private parent.
    fsys::remove_all(ws_ / ".QOV");
    const auto provider = obs::FilesystemPreCatalogProvider(fs_, git_);
    const auto refused_for = [](const std::string& path) {
        return qov_core::checked_artifact::capability::CheckedFsError::ambiguous(
            "private namespace collision", "Git index path " + path + " overlaps reserved path .qov/catalog-final");
    };
    {
        const index::IndexFactsCarry carry;
        observe();
        fs_->set_lookup_mode(qov_core::filesystem::FsLookupMode::CaseInsensitive);
        const auto refused = provider.observe_workspace(ws_);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), refused_for(".QOV/catalog-final")) << refused.error().debug();
    }
    fs_->set_lookup_mode(qov_core::filesystem::FsLookupMode::Exact);
    {
        const index::IndexFactsCarry carry;
        observe();
        qov_test::write_file(ws_ / ".qov" / "catalog-final", "tracked\n");
        qov_test::git_ok(ws_, {"add", "-f", ".qov/catalog-final"});
        fsys::remove(ws_ / ".qov" / "catalog-final");
        EXPECT_EQ(provider.observe_workspace(ws_).error(), refused_for(".qov/catalog-final"));
    }
}
