// The store's durable writes under faults: its system calls go through the call seam, which the
// fault file system of the tests serves, so each call can fail with EIO or stop the process right
// before or after it.

#include <unistd.h>

#include <chrono>
#include <iostream>

#include <gmock/gmock.h>

#include "call_seam.hpp"
#include "family_model_transition.hpp"
#include "family_store_publish.hpp"
#include "store_fixture.hpp"
#include "support/child_process.hpp"
#include "support/crash_driver.hpp"

namespace qov_family_store_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;
namespace change = qov_family_model::transition::change;

// Installs the fault file system as the process's seam for one test.
class SeamGuard {
  public:
    // install hands back the seam that was active before, and the destructor reinstates it, so
    // guards may nest as long as they end in reverse order. The seam gets a bare pointer, so the
    // file system must outlive its guard.
    explicit SeamGuard(FaultyFileSystem& fs) : previous_(qov_call_seam::install(&fs)) {}
    ~SeamGuard() { qov_call_seam::install(previous_); }

  private:
    qov_call_seam::Seam* previous_;
};

// The temporary files that stand beside a target.
std::vector<std::string> temporaries(const fs::path& directory) {
    // A temporary is known by the infix `.tmp.` in its file name, as in `.first.yml.tmp.4711.0`.
    // Only the given directory is searched, not what lies below it, and a missing directory makes
    // the iterator throw.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// Both targets draw on one counter: the first publish gets the suffix 0 and the second 1, though
// they write different files. The expected numbers hold only in a process that has published
// nothing yet, hence the child.
TEST(PublishNames, AFreshProcessNumbersItsTemporariesFromZeroWhateverTheTarget) {
    qov_test::TempDir dir;
    const auto lines = qov_test::run_in_child([&] {
        auto fs = FaultyFileSystem::make();
        SeamGuard seam(*fs);
        // The temporaries carry the id of the process that writes them, so the child reports its
        // own; getpid in the parent would give another number.
        std::vector<std::string> out{std::to_string(::getpid())};
        (void)qov_family_store::publish::publish(dir / "first.yml", "one");
        (void)qov_family_store::publish::publish(dir / "second", "two");
        // Once renamed, a temporary can no longer be found in the directory, so its name is taken
        // from the path in the log's create_file entry.
        for (const auto& call : fs->mutating_log()) {
            if (call.operation == "create_file") out.push_back(fs::path(call.places).filename().string());
        }
        return out;
    });
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], ".first.yml.tmp." + lines[0] + ".0");
    EXPECT_EQ(lines[2], ".second.tmp." + lines[0] + ".1");
    EXPECT_EQ(read_file(dir / "first.yml"), "one");
    EXPECT_TRUE(temporaries(dir.path()).empty());
}

// A failed directory flush after the rename: the new file stands, and the failure says so by
// listing the write's effect.
class FlushAfterRename : public FamilyDisk {
  protected:
    // The member shares its name with the namespace alias `fs`. Both stay usable, because a name
    // before `::` is looked up among namespaces and types only: `fs->` is this object and `fs::`
    // the alias.
    std::shared_ptr<FaultyFileSystem> fs = FaultyFileSystem::make();

    // Runs `operation` once to learn the number of the directory flush of `directory`, lays the
    // disk again, and runs it with that flush failing.
    template <class Lay, class Operation>
    auto failing_flush_of(const fs::path& directory, Lay lay, Operation operation) {
        // The number learned in the first run is only good for the second if both make the same
        // calls. `lay` must therefore undo everything the first run wrote, and `operation` must
        // not depend on how often it has run.
        SeamGuard seam(*fs);
        lay();
        fs->restart_numbering();
        fs->at_call(0, CallFault::Fail);
        (void)operation();
        std::uint64_t n = 0;
        // Each match overwrites n, so the last flush of the directory wins: if calls 4 and 8 both
        // flushed it, n would be 8. Paths are compared as text, so the caller must spell the
        // directory as the store does.
        for (const auto& call : fs->mutating_log()) {
            if (call.operation == "sync_directory" && call.places == directory.native()) n = call.number;
        }
        EXPECT_NE(n, 0u) << "no flush of " << directory;
        lay();
        fs->restart_numbering();
        fs->at_call(n, CallFault::Fail);
        auto result = operation();
        fs->at_call(0, CallFault::Fail);
        return result;
    }
};

TEST_F(FlushAfterRename, IsPartiallyAppliedWithTheEffectOfTheWrite) {
    const fs::path qov = qov_family_store::metadata_directory(root);
    const auto added = failing_flush_of(
        qov, [&] { family_with({}); },
        [&] {
            // The session lives inside the operation, so its lock is dropped at the end of each
            // run. A session kept from the first run would make the second try_lock refuse.
            auto session = *YamlFamilyStore::try_lock(root);
            return session.apply(change::AddRow{nm("b"), row("../ws-b", RowState::Creating, "alloc_b")});
        });
    ASSERT_FALSE(added);
    const auto* partial = std::get_if<se::PartiallyApplied>(&added.error());
    ASSERT_NE(partial, nullptr) << outcome(added);
    EXPECT_EQ(partial->operation, qov_family_store_contract::StoreOperation::WriteIndex);
    EXPECT_THAT(partial->effects, ElementsAre(MetadataEffect::index_written()));
    EXPECT_EQ(outcome(added), fmt::format("WriteIndex {}/.qov/local-family.yml failed after 1 effect(s): "
                                          "Input/output error (os error 5)",
                                          root.string()));
    // The index read back already has the new row, because the rename came before the flush that
    // failed. A caller that gets PartiallyApplied cannot assume that the old index still stands.
    EXPECT_EQ((*qov_family_store::read_index(root))->members.count(nm("b")), 1u);
    EXPECT_TRUE(temporaries(qov).empty());

    const fs::path member = member_dir("b");
    const auto lay_member = [&] {
        // family_with rewrites the root's index but leaves an existing member directory as it is.
        // The `.qov` of the first run has to go separately, or the second run would start with
        // marker and pointer in place.
        family_with({{"b", RowState::Creating}});
        fs::remove_all(qov_family_store::metadata_directory(member));
    };
    const auto install = [&] { return (*YamlFamilyStore::try_lock(root)).install_pointer(nm("b"), member); };
    // The marker and the pointer share the member's .qov; the last flush there is the pointer's.
    const auto marker = failing_flush_of(qov_family_store::metadata_directory(member), lay_member, install);
    ASSERT_FALSE(marker);
    // Two effects although a single flush failed: the marker was finished earlier, and the pointer
    // had been renamed into place before its own flush.
    EXPECT_EQ(outcome(marker), fmt::format("WritePointer {}/.qov/family-root failed after 2 effect(s): "
                                           "Input/output error (os error 5)",
                                           member.string()));
    EXPECT_THAT(std::get<se::PartiallyApplied>(marker.error()).effects,
                ElementsAre(MetadataEffect::marker_written(member), MetadataEffect::pointer_written(member)));
    EXPECT_TRUE(fs::exists(qov_family_store::pointer_path(member)));
}

TEST_F(FlushAfterRename, OfTheMarkerIsPartiallyAppliedWithTheMarker) {
    const fs::path member = member_dir("b");
    // failing_flush_of would settle on the last flush, the pointer's. The marker's is the first,
    // so this test does the two runs by hand, with a local `fs` that hides the fixture's member.
    auto fs = FaultyFileSystem::make();
    SeamGuard seam(*fs);
    family_with({{"b", RowState::Creating}});
    // Made ahead so that the directory stands in both runs. The cleanup between them removes just
    // the two files, which keeps the call numbers equal.
    fs::create_directories(qov_family_store::metadata_directory(member));
    auto session = *YamlFamilyStore::try_lock(root);
    // Numbering starts after try_lock, so the lock's own calls do not count. One session serves
    // both runs: an install leaves the row Creating, so the second is not refused for its state.
    fs->restart_numbering();
    fs->at_call(0, CallFault::Fail);
    ASSERT_TRUE(session.install_pointer(nm("b"), member));
    std::uint64_t first_flush = 0;
    for (const auto& call : fs->mutating_log()) {
        if (call.operation == "sync_directory" && first_flush == 0) first_flush = call.number;
    }
    // Without this cleanup the files of the first run would decide the last two checks, which ask
    // what the failed second run left behind.
    fs::remove(qov_family_store::pointer_path(member));
    fs::remove(qov_family_store::marker_path(member));
    fs->restart_numbering();
    fs->at_call(first_flush, CallFault::Fail);
    const auto installed = session.install_pointer(nm("b"), member);
    ASSERT_FALSE(installed);
    EXPECT_EQ(outcome(installed), fmt::format("WriteMarker {}/.qov/local-clone-allocation failed after 1 effect(s): "
                                              "Input/output error (os error 5)",
                                              member.string()));
    EXPECT_THAT(std::get<se::PartiallyApplied>(installed.error()).effects,
                ElementsAre(MetadataEffect::marker_written(member)));
    EXPECT_TRUE(fs::exists(qov_family_store::marker_path(member)));
    EXPECT_FALSE(fs::exists(qov_family_store::pointer_path(member)));
}

// A root whose canonical path is not UTF-8 cannot be recorded in a pointer; by then the marker
// stands, and the failure lists it.
TEST(PointerEncoding, FailingAfterTheMarkerIsPartiallyAppliedWithTheMarker) {
    qov_test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    // The byte 0xff occurs in no valid UTF-8 text. The fixture's root has a plain name, so this
    // test lays out its family by hand.
    const fs::path root = base / "proj\xff";
    const fs::path member = base / "ws-b";
    fs::create_directories(root);
    fs::create_directories(member);
    FamilyView v{*FamilyId::make(family_a), alloc("alloc_root"), {}};
    // The member is recorded relative to the root, so the root's odd byte does not enter the
    // index, and the index can be encoded. The pointer holds the root's full path and cannot.
    v.members.emplace(nm("b"), row("../ws-b", RowState::Creating, "alloc_b"));
    write_file(qov_family_store::index_path(root), *qov_family_store::format::encode_index(v));
    auto session = YamlFamilyStore::try_lock(root);
    ASSERT_TRUE(session) << outcome(session);
    const auto installed = session->install_pointer(nm("b"), member);
    ASSERT_FALSE(installed);
    const auto* partial = std::get_if<se::PartiallyApplied>(&installed.error());
    ASSERT_NE(partial, nullptr) << outcome(installed);
    EXPECT_THAT(partial->effects, ElementsAre(MetadataEffect::marker_written(member)));
    // The message shows the bad byte as EF BF BD, the UTF-8 form of the replacement character
    // U+FFFD.
    EXPECT_EQ(outcome(installed),
              fmt::format("WritePointer {}/.qov/family-root failed after 1 effect(s): the registering root "
                          "{}/proj\xEF\xBF\xBD is not UTF-8, so it cannot be recorded in a pointer",
                          member.string(), base.string()));
    EXPECT_TRUE(fs::exists(qov_family_store::marker_path(member)));
    EXPECT_FALSE(fs::exists(qov_family_store::pointer_path(member)));
}

// Every step of a publish failed, or the process stopped right before or after it: the target
// holds the old or the new bytes, at most one temporary stands, and the next publish succeeds.
class PublishCrash : public ::testing::TestWithParam<CallFault> {};

TEST_P(PublishCrash, LeavesTheOldOrTheNewFileAndAtMostOneTemporary) {
    qov_test::TempDir dir(qov_test::memory_temp_base());
    const fs::path directory = dir / ".qov";
    const fs::path target = directory / "local-family.yml";
    auto fs = FaultyFileSystem::make();
    std::uint64_t killed = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto enumeration = qov_test::enumerate_faults(
        *fs, GetParam(),
        {
            .prepare =
                [&] {
                    // Clears the whole directory, as a temporary left by a stopped run would
                    // otherwise count against the next one.
                    fs::remove_all(directory);
                    write_file(target, "old");
                },
            .operation = [&]() -> std::optional<std::string> {
                auto published = qov_family_store::publish::publish(target, "new");
                if (published) return std::nullopt;
                return published.error().failure.text();
            },
            .check =
                [&](const qov_test::FaultRun& run) {
                    killed += run.killed ? 1 : 0;
                    const std::string bytes = read_file(target);
                    // Which of the two stands depends on the step: stopped before the rename it is
                    // "old", stopped after it "new". An empty or half-written target fails here.
                    EXPECT_TRUE(bytes == "old" || bytes == "new") << bytes;
                    const auto standing = temporaries(directory);
                    // After a failed call the process lives on and must remove its own temporary,
                    // so none may stand. A stopped process cannot clean up: stopped right after
                    // the create it leaves one, right before it none.
                    EXPECT_LE(standing.size(), GetParam() == CallFault::Fail ? 0u : 1u)
                        << ::testing::PrintToString(standing);
                    if (GetParam() == CallFault::Fail) {
                        EXPECT_TRUE(run.failure) << "a failed step is reported";
                    }
                    // A leftover temporary must neither block the next publish nor be touched by
                    // it, so the number standing is the same afterwards.
                    const auto again = qov_family_store::publish::publish(target, "new");
                    EXPECT_TRUE(again) << again.error().failure.text();
                    EXPECT_EQ(read_file(target), "new");
                    EXPECT_EQ(temporaries(directory).size(), standing.size());
                },
        });
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(enumeration.clean.succeeded);
    // Create, write, flush, rename, directory flush.
    EXPECT_EQ(enumeration.steps, 5u);
    std::cout << "publish " << qov_test::fault_name(GetParam()) << ": " << enumeration.steps << " steps, " << killed
              << " kill runs, " << elapsed.count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, PublishCrash,
                         ::testing::Values(CallFault::Fail, CallFault::StopBefore, CallFault::StopAfter),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

}  // namespace
}  // namespace qov_family_store_test
