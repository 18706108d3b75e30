// The tree remover over real trees: links are never followed, whether given as the target, met
// inside the tree or put in place of a directory while the removal runs; the first entry that
// cannot go stops the removal and is named with the removal root; and every unlink and directory
// removal, failed or stopped in turn by the crash driver, leaves a prefix of the removal done.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <gmock/gmock.h>

#include "call_seam.hpp"
#include "clone_fixture.hpp"
#include "git/text_support.hpp"
#include "local_clone/adapters/removal.hpp"
#include "support/crash_driver.hpp"

namespace qov_local_clone_test {
namespace {

namespace removal = qov_core::local_clone::adapters::removal;
using ::testing::ElementsAre;
using qov_local_disposal::RemovalFailure;
using qov_local_disposal::port_error::AtPath;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every path below `root` (itself excluded), relative, links not followed.
std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> paths;
    if (!fs::exists(fs::symlink_status(root))) return paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        paths.insert(it->path().lexically_relative(root).string());
    }
    return paths;
}

// Installs the fault file system as the process's seam for one test.
class SeamGuard {
  public:
    explicit SeamGuard(FaultyFileSystem& fs) : previous_(qov_call_seam::install(&fs)) {}
    ~SeamGuard() { qov_call_seam::install(previous_); }
    SeamGuard(const SeamGuard&) = delete;
    SeamGuard& operator=(const SeamGuard&) = delete;

  private:
    qov_call_seam::Seam* previous_;
};

// Makes a file immutable for the test's life (chattr +i), so that even root cannot unlink it.
class Immutable {
  public:
    explicit Immutable(fs::path path) : path_(std::move(path)) {
        set_ = std::system(("chattr +i '" + path_.native() + "'").c_str()) == 0;
    }
    ~Immutable() {
        if (set_) (void)std::system(("chattr -i '" + path_.native() + "'").c_str());
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set() const { return set_; }

  private:
    fs::path path_;
    bool set_ = false;
};

RemovalFailure at(const fs::path& root, std::vector<fs::path> remaining_after_root, const fs::path& path,
                  std::string message) {
    std::vector<fs::path> remaining{root};
    remaining.insert(remaining.end(), remaining_after_root.begin(), remaining_after_root.end());
    return RemovalFailure{std::move(remaining), AtPath{path, std::move(message)}};
}

class RemoveTree : public LocalCloneTest {
  protected:
    fs::path target() const { return base / "t"; }
    fs::path outside() const { return base / "outside"; }

    void SetUp() override {
        LocalCloneTest::SetUp();
        write_file(outside() / "keep", "untouched");
        write_file(outside() / "sub/deep", "untouched too");
    }

    void expect_outside_untouched() {
        EXPECT_EQ(tree_of(outside()), (std::set<std::string>{"keep", "sub", "sub/deep"}));
        EXPECT_EQ(read_file(outside() / "keep"), "untouched");
        EXPECT_EQ(read_file(outside() / "sub/deep"), "untouched too");
    }
};

TEST_F(RemoveTree, TargetsThatAreNoDirectoryRemoveNothingAndNameTheTarget) {
    fs::create_symlink(outside(), base / "link-to-dir");
    write_file(base / "plain", "a file");
    fs::create_symlink(base / "plain", base / "link-to-file");
    struct Case {
        const char* target;
        std::string message;
    };
    const std::vector<Case> cases{
        {"link-to-dir", "the target is a symbolic link; the remover never follows one"},
        {"link-to-file", "the target is a symbolic link; the remover never follows one"},
        {"plain", "the target is not a directory"},
        {"missing", qov_core::git::os_error_text(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const fs::path target = base / c.target;
        const auto removed = removal::remove_tree(target);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), at(target, {}, target, c.message));
    }
    EXPECT_TRUE(fs::is_symlink(base / "link-to-dir"));
    EXPECT_TRUE(fs::is_symlink(base / "link-to-file"));
    EXPECT_EQ(read_file(base / "plain"), "a file");
    expect_outside_untouched();
}

TEST_F(RemoveTree, InnerLinksAreUnlinkedAndTheirTargetsKept) {
    write_file(target() / "a/file", "x");
    write_file(target() / "a/b/c/deeper", "y");
    fs::create_symlink(outside(), target() / "a/b/to-outside");
    fs::create_symlink(outside() / "keep", target() / "to-keep");
    fs::create_symlink(base / "nowhere", target() / "dangling");
    ASSERT_EQ(::mkfifo((target() / "a/fifo").c_str(), 0600), 0);

    ASSERT_TRUE(removal::remove_tree(target()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target())));
    expect_outside_untouched();
}

TEST_F(RemoveTree, EntriesGoDepthFirstInBytewiseOrderOfTheirNames) {
    // "a.b" sorts after the directory "a" although "a.b" < "a/x" as whole texts; "\xff" after "z".
    for (const char* file : {"a.b", "B", "z", "\xff", "a/x", "a/\xc3\xa9"}) write_file(target() / file, "");
    auto fs = FaultyFileSystem::make();
    {
        SeamGuard seam(*fs);
        ASSERT_TRUE(removal::remove_tree(target()));
    }
    std::vector<std::string> calls;
    for (const auto& call : fs->mutating_log()) {
        const std::string place = call.places == target().native()
                                      ? "."
                                      : fs::path(call.places).lexically_relative(target()).native();
        calls.push_back(call.operation + " " + place);
    }
    EXPECT_THAT(calls, ElementsAre("unlink B", "unlink a/x", "unlink a/\xc3\xa9", "rmdir a", "unlink a.b",
                                   "unlink z", "unlink \xff", "rmdir ."));
}

TEST_F(RemoveTree, AnImmutableFileStopsTheRemovalAndIsNamedAfterTheRoot) {
    write_file(target() / "a-first", "gone");
    write_file(target() / "d/f", "stays");
    write_file(target() / "d/g", "after f, stays");
    write_file(target() / "e/h", "after d, stays");
    const Immutable pinned(target() / "d/f");
    ASSERT_TRUE(pinned.set()) << "chattr +i is not available here";

    const auto removed = removal::remove_tree(target());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), at(target(), {target() / "d/f"}, target() / "d/f", qov_core::git::os_error_text(EPERM)));
    EXPECT_EQ(tree_of(target()), (std::set<std::string>{"d", "d/f", "d/g", "e", "e/h"}));
}

// Another process swaps a directory for something else after the remover saw it and before it
// opens it: a link to a directory outside the tree, or another directory.
TEST_F(RemoveTree, ADirectorySwappedBeforeItIsOpenedIsNeverEnteredThroughTheSwap) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& victim)> swap;
        std::string message;
        std::set<std::string> left;
    };
    const std::vector<Case> cases{
        {"link to an outside directory",
         [&](const fs::path& victim) { fs::create_symlink(outside(), victim); },
         qov_core::git::os_error_text(ENOTDIR), {"victim", "z"}},
        {"another directory",
         [&](const fs::path& victim) { write_file(victim / "newcomer", "not seen when listed"); },
         "the directory was replaced during the removal; the remover never follows one",
         {"victim", "victim/newcomer", "z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(target() / "a", "first");
        write_file(target() / "victim/inner", "inside");
        write_file(target() / "z", "last");
        const fs::path victim = target() / "victim";
        const fs::path moved = base / "moved-victim";
        auto fs = FaultyFileSystem::make();
        int swaps = 0;
        fs->on_between_calls = [&](const qov_call_seam::Call& call) {
            if (call.name != "open_directory" || call.path != victim.native()) return;
            ++swaps;
            fs::rename(victim, moved);
            c.swap(victim);
        };
        std::expected<void, RemovalFailure> removed;
        {
            SeamGuard seam(*fs);
            removed = removal::remove_tree(target());
        }
        EXPECT_EQ(swaps, 1);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), at(target(), {victim}, victim, c.message));
        EXPECT_EQ(tree_of(target()), c.left);
        EXPECT_EQ(tree_of(moved), std::set<std::string>{"inner"}) << "the swapped-out directory is not entered";
        expect_outside_untouched();
        fs::remove_all(target());
        fs::remove_all(moved);
    }
}

// The removal of a small tree with every unlink and directory removal failed, or the process
// stopped right before or after it: what stands is the tree less a prefix of the removal order,
// a failure names the root and the entry, and running the removal again finishes it.
class RemoveTreeCrash : public ::testing::TestWithParam<CallFault> {
  protected:
    qov_test::TempDir dir{qov_test::memory_temp_base()};
    fs::path target = fs::canonical(dir.path()) / "t";
    // The order of removal, the root's own last.
    const std::vector<std::string> order{"a", "d/x", "d/y/z", "d/y", "d", "e", "."};

    void lay() {
        fs::remove_all(target);
        for (const char* file : {"a", "d/x", "d/y/z", "e"}) write_file(target / file, file);
    }
};

TEST_P(RemoveTreeCrash, EachStepLeavesAPrefixRemovedAndARepeatFinishes) {
    auto faulty = FaultyFileSystem::make();
    const auto enumeration = qov_test::enumerate_faults(*faulty, GetParam(), {
        .prepare = [&] { lay(); },
        .operation = [&]() -> std::optional<std::string> {
            const auto removed = removal::remove_tree(target);
            if (removed) return std::nullopt;
            std::string text;
            for (const auto& path : removed.error().remaining) text += path.native() + ";";
            return text + std::get<AtPath>(removed.error().error).message;
        },
        .check = [&](const qov_test::FaultRun& run) {
            SCOPED_TRACE(fmt::format("{} at call {}", qov_test::fault_name(GetParam()), run.n));
            ASSERT_TRUE(run.call);
            const std::size_t step = run.n - 1;
            ASSERT_LT(step, order.size());
            const fs::path place = order[step] == "." ? target : target / order[step];
            EXPECT_EQ(run.call->places, place.native());
            EXPECT_EQ(run.call->operation, order[step] == "." || order[step] == "d" || order[step] == "d/y" ? "rmdir"
                                                                                                            : "unlink");
            // Removed so far: the steps before n, and n itself when it was made.
            const std::size_t done = step + (GetParam() == CallFault::StopAfter ? 1 : 0);
            std::set<std::string> left;
            for (std::size_t i = done; i < order.size(); ++i) {
                if (order[i] != ".") left.insert(order[i]);
            }
            EXPECT_EQ(tree_of(target), left);
            EXPECT_EQ(fs::exists(target), done < order.size());
            if (GetParam() == CallFault::Fail) {
                std::string expected = target.native() + ";";
                if (place != target) expected += place.native() + ";";
                EXPECT_EQ(run.failure, expected + qov_core::git::os_error_text(EIO));
            } else {
                EXPECT_TRUE(run.killed);
            }
            if (fs::exists(target)) {
                ASSERT_TRUE(removal::remove_tree(target));
            }
            EXPECT_FALSE(fs::exists(target));
        },
    });
    EXPECT_EQ(enumeration.steps, order.size());
    EXPECT_TRUE(enumeration.clean.succeeded);
    EXPECT_EQ(enumeration.clean.calls, order.size());
}

INSTANTIATE_TEST_SUITE_P(Faults, RemoveTreeCrash,
                         ::testing::Values(CallFault::Fail, CallFault::StopBefore, CallFault::StopAfter),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

}  // namespace
}  // namespace qov_local_clone_test
