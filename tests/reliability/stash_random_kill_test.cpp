// A stash push over six members, killed from outside at a moment drawn uniformly from the time an
// undisturbed push takes, on the native file system, where the bundle's states that follow one
// another with no save between them go out together. A fresh process then pops as a user would.
// Every round must end with every member's edit back in its checkout, no native stash left in any
// member, and no bundle left: a bundle that claimed a save never made, or hid one that was made,
// would leave an edit in a stash nothing restores, or fail the pop.
// QOV_KILL_SEED repeats a run; QOV_KILL_ROUNDS sets how many kills it takes.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/crash_driver.hpp"
#include "support/run_command.hpp"
#include "workspace_ops/checkouts_fixture.hpp"
#include "workspace_ops/handle_stash/handle_stash.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
using qov_test::git_ok;
using Clock = std::chrono::steady_clock;

constexpr int members = 6;

class StashRandomKill : public qov_workspace_ops_test::CheckoutsTest {
protected:
    void SetUp() override {
        CheckoutsTest::SetUp();
        std::vector<qov_workspace_ops_test::Checkout> checkouts;
        for (int i = 0; i < members; ++i) checkouts.push_back({fmt::format("mem_{}", i), fmt::format("m{}", i)});
        base_ = checkout_workspace("template", checkouts);
        for (int i = 0; i < members; ++i) qov_test::write_file(base_ / fmt::format("m{}/f0", i), edit(i));
        root_ = dir("ws");
    }

    static std::string edit(int i) { return fmt::format("edited {}\n", i); }

    void prepare() const {
        fs::remove_all(root_);
        fs::copy(base_, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    std::optional<std::string> stash(msg::StashOp op) const {
        msg::StashRequest request;
        request.meta = qov_workspace_ops_test::request_meta();
        request.op = op;
        if (op == msg::StashOp::push) request.stash_id = "stash_killed";
        const auto done = qov_test::run_command(msg::ActionKind::Stash,
                                                qov_core::workspace_ops::handle_stash::handle_stash,
                                                qov_test::Grounds::native(true), root_, std::move(request));
        if (done) return std::nullopt;
        return done.error().message;
    }

    // In a fresh process: pops until a pop is done or finds nothing to restore, following the
    // advice to remove a lock file that a killed Git process left.
    std::vector<std::string> recover_as_a_user() const {
        return qov_test::recover_as_a_user("pop", 4, [&] { return stash(msg::StashOp::pop); },
                                           [](const std::string& refusal) {
                                               return refusal.find("no eligible stash bundle") != std::string::npos;
                                           });
    }

    fs::path base_;
    fs::path root_;
};

TEST_F(StashRandomKill, EveryRoundEndsWithEveryEditBackAndNoStashOrBundleLeft) {
    const std::uint64_t seed = qov_test::kill_seed_from_environment();
    const int wanted = qov_test::kill_rounds_from_environment(30);
    std::cout << fmt::format("[ kill     ] stash push: seed {} (QOV_KILL_SEED={} repeats it)\n", seed, seed);
    const auto pushed = [&] { return !stash(msg::StashOp::push); };

    qov_test::KillMoments moments(seed);
    for (int i = 0; i < 2; ++i) {
        prepare();
        const auto [killed, took] = qov_test::run_killed_after(pushed, std::nullopt);
        ASSERT_FALSE(killed);
        moments.undisturbed(took);
        ASSERT_EQ(qov_test::read_file(root_ / "m0/f0"), "mem_0 v0\n") << "the undisturbed push saved nothing";
    }

    int kills = 0;
    int rounds = 0;
    std::map<std::string, int> answers;
    while (kills < wanted && rounds < 3 * wanted) {
        ++rounds;
        prepare();
        const auto delay = moments.next();
        const auto [killed, took] = qov_test::run_killed_after(pushed, delay);
        if (killed) ++kills;
        moments.ran(killed, took);
        const std::vector<std::string> lines = recover_as_a_user();
        SCOPED_TRACE(fmt::format("round {} killed at {} us: {}", rounds, delay.count(), testing::PrintToString(lines)));
        for (std::string line : lines) {
            for (auto at = line.find(root_.native()); at != std::string::npos; at = line.find(root_.native())) {
                line.replace(at, root_.native().size(), "<ws>");
            }
            ++answers[line];
        }
        EXPECT_EQ(lines.back(), "ended");
        for (int i = 0; i < members; ++i) {
            const fs::path repo = root_ / fmt::format("m{}", i);
            EXPECT_EQ(qov_test::read_file(repo / "f0"), edit(i)) << repo;
            EXPECT_EQ(git_ok(repo, {"stash", "list"}), "") << repo;
        }
        const fs::path bundles = root_ / ".qov/stash/bundles";
        if (fs::exists(bundles)) {
            for (const auto& entry : fs::directory_iterator(bundles)) {
                EXPECT_NE(entry.path().extension(), ".yaml") << entry.path() << " is left behind";
            }
        }
    }
    std::cout << fmt::format("[ kill     ] stash push: {} kills in {} rounds\n", kills, rounds);
    for (const auto& [answer, count] : answers) std::cout << fmt::format("[ kill     ]   {} x {}\n", count, answer);
    EXPECT_GE(kills, wanted / 2);
}

}  // namespace
