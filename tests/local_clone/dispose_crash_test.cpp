// Deleting a clean member clone, every durable step in turn failed with EIO or the process stopped
// right before or after it: the family store's writes and the tree remover's unlinks and directory
// removals, all through the call seam. Afterwards the disk is one of the states a failed disposal
// may leave (row ready and tree whole; row disposing and tree whole, partly or wholly removed; no
// row and no tree), a reported failure names exactly the steps that stand, nothing outside the
// member's tree changed, and keeping the member (or deleting it again once its tree is gone) ends
// with the family index a clean deletion writes.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>

#include <gmock/gmock.h>

#include "family_fixture.hpp"
#include "family_store.hpp"
#include "git/libgit2_init.hpp"
#include "local_clone/dispose/dispose.hpp"
#include "support/crash_driver.hpp"
#include "workspace_ops/handle_local.hpp"

namespace qov_local_clone_test {
namespace {

namespace dispose = qov_core::local_clone::dispose;
using qov_family_model::RowState;
using qov_test::CallFault;

// Every path below `top`, links not followed: its kind and, for a file, its bytes.
std::map<std::string, std::string> picture(const fs::path& top) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(top))) return out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        const std::string key = it->path().lexically_relative(top).native();
        if (fs::is_symlink(status)) {
            out[key] = "link " + fs::read_symlink(it->path()).native();
        } else if (fs::is_directory(status)) {
            out[key] = "dir";
        } else {
            out[key] = "file " + qov_test::read_file(it->path());
        }
    }
    return out;
}

class DisposeCrash : public ::testing::TestWithParam<CallFault> {
  protected:
    qov_test::TempDir dir{qov_test::memory_temp_base()};
    fs::path top = fs::canonical(dir.path());
    fs::path base = top / "family";
    fs::path saved = top / "template";
    fs::path root = base / "proj";
    fs::path target = base / "proj-feat";

    void SetUp() override {
        ASSERT_TRUE(qov_core::git::ensure_libgit2_initialized());
        fs::create_directory(base);
        make_workspace(root, {"a"});
        // The sample hooks add nothing but calls to enumerate.
        for (const char* repository : {"", "a"}) fs::remove_all(root / repository / ".git/hooks");
        for (const char* name : {"feat", "side"}) {
            const std::string made = clone_member(root, name);
            ASSERT_TRUE(made.starts_with("created local clone")) << made;
        }
        ASSERT_EQ(std::system(("cp -a '" + base.native() + "' '" + saved.native() + "'").c_str()), 0);
    }

    void lay() {
        fs::remove_all(base);
        ASSERT_EQ(std::system(("cp -a '" + saved.native() + "' '" + base.native() + "'").c_str()), 0);
    }

    // Everything of the family but the member's tree and the family's own index and its temporaries.
    std::map<std::string, std::string> outside() {
        auto all = picture(base);
        std::erase_if(all, [&](const auto& entry) {
            const fs::path path = base / entry.first;
            return qov_local_disposal::lies_under(path, target) || path == root / ".qov/local-family.yml" ||
                   (path.parent_path() == root / ".qov" && path.filename().native().starts_with(".local-family.yml.tmp."));
        });
        return all;
    }

    std::optional<qov_family_model::MemberRow> row() {
        const auto index = qov_family_store::read_index(root);
        EXPECT_TRUE(index && *index) << (index ? "no index" : qov_family_store_contract::display(index.error()));
        if (!index || !*index) return std::nullopt;
        const auto found = (*index)->members.find(member_name("feat"));
        if (found == (*index)->members.end()) return std::nullopt;
        return found->second;
    }
};

TEST_P(DisposeCrash, LeavesOnlyTheStatesADisposalAllows) {
    const auto started = std::chrono::steady_clock::now();
    lay();
    const auto template_outside = outside();
    const auto template_tree = picture(target);
    ASSERT_FALSE(template_tree.empty());
    // What a clean deletion leaves as the index.
    std::string clean_index;
    {
        const auto deleted = dispose::delete_member(native_fs(), root.native(), root.native(), member_name("feat"), {},
                                                    [](const fs::path& w) {
                                                        return qov_core::workspace_ops::handle_local::open_merge_probe(
                                                            native_fs(), w);
                                                    });
        ASSERT_TRUE(deleted) << deleted.error().message;
        clean_index = qov_test::read_file(root / ".qov/local-family.yml");
    }

    auto faulty = qov_test::FaultyFileSystem::make();
    std::uint64_t kills = 0;
    std::map<std::string, int> states;
    const auto enumeration = qov_test::enumerate_faults(*faulty, GetParam(), {
        .prepare = [&] { lay(); },
        .operation = [&]() -> std::optional<std::string> {
            const auto deleted = dispose::delete_member(
                *faulty, root.native(), root.native(), member_name("feat"), {},
                [&](const fs::path& w) { return qov_core::workspace_ops::handle_local::open_merge_probe(*faulty, w); });
            if (deleted) return std::nullopt;
            return deleted.error().message;
        },
        .check = [&](const qov_test::FaultRun& run) {
            SCOPED_TRACE(fmt::format("{} at call {} {}", qov_test::fault_name(GetParam()), run.n,
                                     run.call ? run.call->operation + " " + run.call->places : "?"));
            if (run.killed) ++kills;
            EXPECT_EQ(outside(), template_outside) << "nothing outside the member's tree changes";
            const auto tree = picture(target);
            const bool whole = tree == template_tree;
            const bool gone = !fs::exists(fs::symlink_status(target));
            // What remains of the tree is what the remover had not reached: a part of the template.
            for (const auto& [path, what] : tree) {
                const auto was = template_tree.find(path);
                EXPECT_TRUE(was != template_tree.end() && was->second == what) << path;
            }
            const auto r = row();
            std::string state;
            if (!r) {
                EXPECT_TRUE(gone) << "no row while the tree stands";
                state = "no row, tree gone";
            } else if (r->state == RowState::Ready) {
                EXPECT_TRUE(whole) << "a ready row keeps its whole tree";
                state = "ready, tree whole";
            } else {
                ASSERT_EQ(r->state, RowState::Disposing);
                state = whole ? "disposing, tree whole" : gone ? "disposing, tree gone" : "disposing, tree partly removed";
            }
            ++states[state];

            // A reported failure names the steps that stand.
            if (!run.killed && run.failure) {
                const std::string& failure = *run.failure;
                if (failure.find("; effects: [") == std::string::npos) {
                    // The family could not be opened: the lock was not taken.
                    EXPECT_THAT(failure, testing::StartsWith("local dispose: local family: "));
                    EXPECT_EQ(state, "ready, tree whole");
                } else if (!r) {
                    EXPECT_THAT(failure, testing::EndsWith("effects: [RowDisposing, DirectoryRemoved, RowRemoved]"));
                } else if (r->state == RowState::Ready) {
                    EXPECT_THAT(failure, testing::EndsWith("effects: []"));
                } else if (gone) {
                    EXPECT_THAT(failure, testing::EndsWith("effects: [RowDisposing, DirectoryRemoved]"));
                } else {
                    EXPECT_THAT(failure, testing::EndsWith("effects: [RowDisposing]"));
                    if (!whole) {
                        EXPECT_THAT(failure, testing::HasSubstr(": removal stopped ("));
                        EXPECT_THAT(failure, testing::HasSubstr("; remaining: " + target.native()));
                    }
                }
            }

            // Recovery as a user would: delete again what is ready or gone, keep a remainder.
            const auto probe = [](const fs::path& w) {
                return qov_core::workspace_ops::handle_local::open_merge_probe(native_fs(), w);
            };
            if (r && (r->state == RowState::Ready || gone)) {
                const auto again = dispose::delete_member(native_fs(), root.native(), root.native(), member_name("feat"),
                                                          {}, probe);
                EXPECT_TRUE(again) << again.error().message;
            } else if (r) {
                const auto kept = dispose::keep(native_fs(), root.native(), root.native(), member_name("feat"), probe);
                EXPECT_TRUE(kept) << kept.error().message;
            }
            EXPECT_EQ(row(), std::nullopt);
            EXPECT_EQ(qov_test::read_file(root / ".qov/local-family.yml"), clean_index);
            EXPECT_EQ(outside(), template_outside);
        },
    });
    EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << fmt::format("dispose crash matrix, {}: {} calls enumerated, {} kill runs, states {}, {:.1f} s\n",
                             qov_test::fault_name(GetParam()), enumeration.steps, kills,
                             ::testing::PrintToString(states), seconds);
    EXPECT_GT(states["disposing, tree partly removed"], 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, DisposeCrash,
                         ::testing::Values(CallFault::Fail, CallFault::StopBefore, CallFault::StopAfter),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

}  // namespace
}  // namespace qov_local_clone_test
