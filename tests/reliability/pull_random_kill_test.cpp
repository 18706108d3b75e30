// A pull killed from outside at a moment drawn uniformly from the time an undisturbed pull takes,
// in a workspace whose root fast-forwards to another user's pull (a new lock and marker, and
// twenty files besides, so that the kill often lands inside the root's checkout) and whose two
// members fast-forward twenty files each. A fresh process then pulls again as a user would,
// removing a lock file only where the answer names it. Every round must end with the root and the
// members at their remotes' heads, nothing of the engine's own called a hand edit or the user's
// uncommitted work, and nothing of ours left: no Git lock file, no temporary, and nothing that
// the root's `git status` (and so a `git add -A`) would pick up. Even right after the kill, before
// anything runs again, a `git add -A` in the root would find no temporary of ours in qov.conf.
// QOV_KILL_SEED repeats a run; QOV_KILL_ROUNDS sets how many kills it takes.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "artifact/conf_integrity.hpp"
#include "support/child_process.hpp"
#include "support/crash_driver.hpp"
#include "support/run_command.hpp"
#include "workspace_ops/pull_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
using qov_test::git_ok;
using qov_test::lines_of;
using Clock = std::chrono::steady_clock;

class PullRandomKill : public qov_workspace_ops_test::PullTest {
protected:
    void SetUp() override {
        PullTest::SetUp();
        for (const auto* member : {&a_, &b_}) push_twenty_files(member->remote, "src");
        const fs::path other = clone_workspace("other");
        ASSERT_TRUE(PullTest::pull(other)) << "the other user's pull";
        for (int i = 0; i < 20; ++i) qov_test::write_file(other / "docs" / fmt::format("note{:02}.txt", i), "note\n");
        git_ok(other, {"add", "-A"});
        git_ok(other, {"commit", "-q", "-m", "pulled the members, and notes"});
        git_ok(other, {"push", "-q", "origin", "main"});
        repos_ = {root_, root_ / a_.path, root_ / b_.path};
        fs::copy(root_, template_.path() / "ws", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    void push_twenty_files(const fs::path& remote, const std::string& dir) {
        const fs::path scratch = upstream_clone(remote);
        for (int i = 0; i < 20; ++i) {
            qov_test::write_file(scratch / dir / fmt::format("file{:02}.txt", i), fmt::format("line {}\n", i));
        }
        git_ok(scratch, {"add", "-A"});
        git_ok(scratch, {"commit", "-q", "-m", "twenty files"});
        git_ok(scratch, {"push", "-q", "origin", "main"});
    }

    void prepare() const {
        fs::remove_all(root_);
        fs::copy(template_.path() / "ws", root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    std::optional<std::string> pull_once() const {
        qov_workspace_ops_test::CollectingSink sink;
        msg::PullHeadRequest request;
        request.meta = qov_workspace_ops_test::request_meta();
        const auto done = qov_test::run_command(
            msg::ActionKind::PullHead, qov_core::workspace_ops::pull_head_member_preflight::handle_pull_head,
            qov_test::with_events(qov_test::Grounds::native(true), sink), root_, std::move(request));
        if (done) return std::nullopt;
        return done.error().message;
    }

    // In a fresh process: pulls until a pull is done, following the advice to remove a lock file
    // that a killed Git process left. One line per answer, then "ended" or "not ended".
    std::vector<std::string> recover_as_a_user() const {
        return qov_test::recover_as_a_user("pull", 4, [&] { return pull_once(); });
    }

    // The Git lock files in the repositories that stop a later Git command (of a reference, HEAD
    // or the index), and anything below the root named as a temporary. The fetch's own scratch
    // locks (of FETCH_HEAD, of the shallow file, of a pack being indexed) block no later command,
    // and no `git add` sees them.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const fs::path& repo : repos_) {
            for (auto it = fs::recursive_directory_iterator(repo / ".git"); it != fs::recursive_directory_iterator();
                 ++it) {
                if (it->is_directory() && it->path() == repo / ".git/objects") {
                    it.disable_recursion_pending();
                    continue;
                }
                const std::string name = it->path().filename().string();
                if (name == "FETCH_HEAD.lock" || name == "shallow.lock") continue;
                if (it->is_regular_file() && it->path().extension() == ".lock") {
                    found.push_back(fs::relative(it->path(), root_).string());
                }
            }
        }
        for (std::string& file : qov_test::temporaries_below(root_)) found.push_back(std::move(file));
        return found;
    }

    std::vector<fs::path> repos_;
    qov_test::TempDir template_;
};

TEST_F(PullRandomKill, EveryRoundEndsAtTheRemoteHeadsWithNothingBlamedOnTheUserOrLeftBehind) {
    const std::uint64_t seed = qov_test::kill_seed_from_environment();
    const int wanted = qov_test::kill_rounds_from_environment(30);
    std::cout << fmt::format("[ kill     ] pull: seed {} (QOV_KILL_SEED={} repeats it)\n", seed, seed);
    const auto pulled = [&] { return !pull_once(); };

    qov_test::KillMoments moments(seed);
    for (int i = 0; i < 2; ++i) {
        prepare();
        const auto [killed, took] = qov_test::run_killed_after(pulled, std::nullopt);
        ASSERT_FALSE(killed);
        moments.undisturbed(took);
    }
    ASSERT_EQ(recover_as_a_user().back(), "ended") << "the undisturbed pull does not end";
    const std::vector<std::string> by_design = leftovers();
    const std::string remote_root = git_ok(root_, {"rev-parse", "origin/main"});
    const std::vector<std::string> remote_conf_files =
        lines_of(git_ok(root_, {"ls-tree", "-r", "--name-only", remote_root, "--", "qov.conf"}));

    const auto began = Clock::now();
    int kills = 0;
    int rounds = 0;
    int ended = 0;
    std::map<std::string, int> answers;
    while (kills < wanted && rounds < 3 * wanted) {
        ++rounds;
        prepare();
        const auto delay = moments.next();
        const auto [killed, took] = qov_test::run_killed_after(pulled, delay);
        if (killed) ++kills;
        moments.ran(killed, took);
        // Before anything runs again, the user's `git add -A` in the root would pick up nothing of
        // ours in qov.conf: only files of the commit the killed pull was checking out.
        static const std::regex numbers("[0-9]+");
        const std::string untracked = git_ok(root_, {"ls-files", "--others", "--exclude-standard"});
        for (const std::string& path : lines_of(untracked)) {
            if (path.starts_with("qov.conf/")) {
                EXPECT_TRUE(std::ranges::find(remote_conf_files, path) != remote_conf_files.end())
                    << "a `git add -A` after the kill would commit " << path;
            }
        }
        const std::string addable = std::regex_replace(untracked, numbers, "<n>");
        ++answers[addable.empty() ? "after the kill: nothing untracked in the root"
                                  : "after the kill: untracked in the root: " + addable];
        const std::vector<std::string> lines = recover_as_a_user();
        SCOPED_TRACE(fmt::format("round {} killed at {} us: {}", rounds, delay.count(), testing::PrintToString(lines)));
        for (std::string line : lines) {
            for (auto at = line.find(root_.native()); at != std::string::npos; at = line.find(root_.native())) {
                line.replace(at, root_.native().size(), "<ws>");
            }
            if (line.starts_with("pull: ") && line != "pull: done") ++answers[line];
            EXPECT_EQ(line.find("hand edits detected"), std::string::npos) << "the engine's writes called a hand edit";
            EXPECT_EQ(line.find("uncommitted changes"), std::string::npos) << "the engine's writes called the user's";
        }
        const bool round_ended = lines.back() == "ended";
        EXPECT_TRUE(round_ended);
        if (round_ended) ++ended;
        EXPECT_EQ(git_ok(root_, {"rev-parse", "HEAD"}), remote_root);
        EXPECT_EQ(git_ok(root_, {"status", "--porcelain", "--untracked-files=all"}), "");
        for (const auto* member : {&a_, &b_}) {
            const fs::path repo = root_ / member->path;
            EXPECT_EQ(git_ok(repo, {"rev-parse", "HEAD"}), git_ok(repo, {"rev-parse", "origin/main"})) << member->path;
            EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "") << member->path;
        }
        EXPECT_FALSE(std::holds_alternative<qov_core::artifact::ConfIntegrityVerdict::HandEdited>(
            qov_core::artifact::inspect_conf_integrity(root_).value));
        std::vector<std::string> left;
        for (const std::string& file : leftovers()) {
            if (std::ranges::find(by_design, file) == by_design.end()) left.push_back(file);
        }
        EXPECT_EQ(left, std::vector<std::string>{});
    }
    const double seconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() / 1000.0;
    std::cout << fmt::format("[ kill     ] pull: {} rounds, {} killed, {} ended at the remote heads; pull {:.0f} ms; "
                             "{:.1f} s\n",
                             rounds, kills, ended,
                             std::chrono::duration_cast<std::chrono::microseconds>(moments.span()).count() / 1000.0, seconds);
    for (const auto& [answer, count] : answers) std::cout << fmt::format("[ kill     ]   {} x {}\n", count, answer);
    EXPECT_GE(kills, wanted);
}

}  // namespace
