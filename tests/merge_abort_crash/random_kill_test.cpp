// A merge command killed from outside, as a user's machine or a front end kills it: a child process
// runs the real command over the disk and gets SIGKILL at a moment drawn uniformly from the time an
// undisturbed run of it takes. A fresh process then does what a user does: merge status, then the
// command the user was running (continue for a start, abort for an abort) as often as the answers
// advise, following every advice they give. Every round must end so, with nothing lost (every
// commit reachable before still reachable), none of the engine's own writes blamed on the user, no
// lock file of a killed step of the merge sent to the user to remove, and no lock file or temporary
// left behind. The workspace has up-to-date, fast-forward, true-merge and conflicting members,
// twenty files a side. QOV_KILL_SEED repeats a run; QOV_KILL_ROUNDS sets how many kills each
// command takes (eight by default, so that a test run stays short; forty or more to measure).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checked_artifact/artifact/merge_entry.hpp"
#include "support/child_process.hpp"
#include "support/crash_driver.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_crash_support.hpp"
#include "support/merge_workspace_fixture.hpp"
#include "support/temp_dir.hpp"

namespace merge_random_kill_test {
namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
namespace crash = qov_test::merge_crash;
using qov_test::FaultyFileSystem;
using qov_test::git_ok;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;
using Clock = std::chrono::steady_clock;

enum class Command { Start, Abort, PreservingAbort };

std::string command_name(Command command) {
    switch (command) {
        case Command::Start: return "Start";
        case Command::Abort: return "Abort";
        case Command::PreservingAbort: return "PreservingAbort";
    }
    return "";
}

qov_core::git::Git2Repository backend() {
    return qov_core::git::Git2Repository::make_over(FaultyFileSystem::make(), FaultyFileSystem::make())
        .with_root_preservation_files(qov_core::checked_artifact::entry::root_preservation_files());
}

// Every file of ours or of Git's that a finished command must not leave: Git's lock files in every
// repository, and below the root (outside the repositories' own directories) anything named as a
// temporary of a rewrite.
std::vector<std::string> leftovers(const fs::path& root, const std::vector<fs::path>& repos) {
    std::vector<std::string> found;
    for (const fs::path& repo : repos) {
        for (auto it = fs::recursive_directory_iterator(repo / ".git"); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file() && it->path().extension() == ".lock") {
                found.push_back(fs::relative(it->path(), root).string());
            }
        }
    }
    for (std::string& file : qov_test::temporaries_below(root)) found.push_back(std::move(file));
    return found;
}

std::set<std::string> reachable(const fs::path& repo) {
    std::set<std::string> commits;
    std::istringstream in(git_ok(repo, {"rev-list", "--all"}));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) commits.insert(line);
    }
    return commits;
}

// How one round ended.
struct Round {
    bool killed = false;
    bool ended = false;          // the advice, followed, led to the end the command is for
    bool blamed_user = false;    // an answer called the engine's own writes the user's
    std::vector<std::string> answers;
};

class RandomKill : public ::testing::TestWithParam<Command> {
protected:
    void SetUp() override {
        ws_.emplace(std::vector<std::pair<std::string, SourceShape>>{
                        {"up1", SourceShape::UpToDate}, {"up2", SourceShape::UpToDate},
                        {"ff1", SourceShape::FastForward}, {"ff2", SourceShape::FastForward},
                        {"tm1", SourceShape::CleanMerge}, {"tm2", SourceShape::CleanMerge},
                        {"cf1", SourceShape::Conflict}, {"cf2", SourceShape::Conflict}});
        root_ = ws_->root();
        // Twenty files on the source side of every member that moves, so that a checkout takes a
        // while; main stays where the root's lock pins it.
        for (const auto& member : ws_->members()) {
            if (member.shape == SourceShape::UpToDate) continue;
            git_ok(member.repo, {"checkout", "-q", "feature"});
            for (int i = 0; i < 20; ++i) {
                qov_test::write_file(member.repo / "src" / fmt::format("file{:02}.txt", i),
                                     fmt::format("{} line {}\n", member.path, i));
            }
            git_ok(member.repo, {"add", "-A"});
            git_ok(member.repo, {"commit", "-q", "-m", "twenty files"});
            git_ok(member.repo, {"checkout", "-q", "main"});
        }
        git_ok(root_, {"branch", "feature"});
        repos_ = {root_};
        for (const auto& member : ws_->members()) repos_.push_back(member.repo);
        // What the merge makes an abort drops; everything from before it stays reachable.
        for (const fs::path& repo : repos_) before_[repo] = reachable(repo);
        if (GetParam() != Command::Start) {
            ASSERT_EQ(start(), std::optional<std::string>("answered AwaitingResolution"));
            if (GetParam() == Command::PreservingAbort) {
                // Work of the owners' own after the merge, which the preserving abort keeps.
                for (const char* name : {"mem_ff1", "mem_tm1"}) {
                    const fs::path repo = ws_->member(name).repo;
                    qov_test::commit_file(repo, "later.txt", "later work\n", "later");
                    qov_test::write_file(repo / "README", "edited after the merge\n");
                    before_[repo].insert(qov_test::rev_parse(repo, "HEAD"));
                }
            }
        }
        fs::copy(root_, template_.path() / "ws", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    void prepare() const {
        fs::remove_all(root_);
        fs::copy(template_.path() / "ws", root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    crash::Outcome start() const {
        auto request = crash::merge_request(msg::MergeOp::start, "kill_start", root_);
        request.source_ref = "feature";
        return crash::merge_command(backend(), root_, std::move(request));
    }
    crash::Outcome run(msg::MergeOp op) const {
        auto request = crash::merge_request(op, std::string("kill_") + std::string(qov_core::protocol::enum_name(op)) +
                                                    "_" + std::to_string(++requests_),
                                            root_);
        if (op == msg::MergeOp::abort && GetParam() == Command::PreservingAbort) request.preserve = true;
        return crash::merge_command(backend(), root_, std::move(request));
    }
    // The interrupted command itself: the same request id every round, as a user's one command.
    crash::Outcome interrupted() const {
        if (GetParam() == Command::Start) return start();
        auto request = crash::merge_request(msg::MergeOp::abort, "kill_abort", root_);
        if (GetParam() == Command::PreservingAbort) request.preserve = true;
        return crash::merge_command(backend(), root_, std::move(request));
    }

    // In a fresh process: what a user does after the kill. Gives one line per answer, then
    // "ended", or "not ended" with why.
    std::vector<std::string> recover_as_a_user() const {
        return qov_test::run_in_child([&] {
            std::vector<std::string> lines;
            std::optional<std::string> last;
            // A continue that completed the merge, once the user resolved the conflicts it asked
            // them to resolve first: the start's merge is over, and no record is open any more.
            bool continue_completed = false;
            for (int step = 0; step < 8; ++step) {
                const crash::Outcome status = run(msg::MergeOp::status);
                const std::string said = status.value_or("answered nothing");
                lines.push_back("status: " + said);
                const bool idle = said.starts_with("answered Idle");
                if (GetParam() == Command::Start) {
                    if (said == "answered AwaitingResolution" || said == "answered Completed" ||
                        (idle && continue_completed)) {
                        lines.push_back("ended");
                        return lines;
                    }
                } else if (idle && crash::archived_record_exists(root_)) {
                    lines.push_back("ended");
                    return lines;
                }
                // A start killed before it opened its record is run again; otherwise the user goes
                // on with what they were doing.
                const crash::Outcome done = GetParam() == Command::Start
                                                ? (idle ? start() : run(msg::MergeOp::continue_))
                                                : run(msg::MergeOp::abort);
                const std::string answer = done.value_or("done");
                lines.push_back("command: " + answer);
                continue_completed = GetParam() == Command::Start && !idle && !done;
                if (!done) continue;
                // Every lock file a killed merge leaves is the merge's own: the user is never the
                // one to remove it. Removed here as the user would, so that the round shows the rest.
                if (qov_test::remove_lock_a_killed_git_left(answer)) {
                    lines.push_back("sent the user to remove a lock file: " + answer);
                    continue;
                }
                std::smatch found;
                if (std::regex_search(answer, found,
                                      std::regex("participant '[^']*' at '([^']*)': (preserve or remove unrelated "
                                                 "worktree changes|restore the recorded merge index and worktree)"))) {
                    lines.push_back("blamed the user: " + found[0].str());
                    git_ok(root_ / found[1].str(), {"checkout", "--", "."});
                    git_ok(root_ / found[1].str(), {"clean", "-fdq"});
                    continue;
                }
                if (answer.find("run the command again") != std::string::npos) continue;
                // Told that a conflict waits for its resolution: the user resolves and stages it.
                if (std::regex_search(answer, found,
                                      std::regex("member '[^']*' at '([^']*)': (conflict resolution is not ready|"
                                                 "participant is not ready to continue)"))) {
                    const fs::path repo = root_ / found[1].str();
                    lines.push_back("resolved the conflicts in " + found[1].str());
                    for (const char* file : {"conflict.txt", "nested/conflict.txt"}) {
                        qov_test::write_file(repo / file, "resolved\n");
                    }
                    git_ok(repo, {"add", "-A"});
                    continue;
                }
                if (GetParam() == Command::Start && answer == "answered AwaitingResolution") continue;
                if (last == answer) {
                    lines.push_back("not ended: the same answer twice");
                    return lines;
                }
                last = answer;
            }
            lines.push_back("not ended: still open after eight commands");
            return lines;
        });
    }

    // Runs the command in a child, killed `delay` after it began (never, when none); whether the
    // kill ended it, and how long the child took.
    std::pair<bool, Clock::duration> run_killed(std::optional<Clock::duration> delay) const {
        return qov_test::run_killed_after([&] { return !interrupted(); }, delay);
    }

    std::vector<std::string> lost() const {
        std::vector<std::string> out;
        for (const auto& [repo, commits] : before_) {
            const auto now = reachable(repo);
            for (const std::string& commit : commits) {
                if (!now.contains(commit)) out.push_back(fs::relative(repo, root_.parent_path()).string() + " " + commit);
            }
        }
        return out;
    }

    std::optional<MergeWorkspace> ws_;
    fs::path root_;
    std::vector<fs::path> repos_;
    std::map<fs::path, std::set<std::string>> before_;
    mutable int requests_ = 0;
    qov_test::TempDir template_;
};

TEST_P(RandomKill, EveryRoundEndsByFollowingTheAdviceWithNothingLostOrLeftBehind) {
    const std::uint64_t seed = qov_test::kill_seed_from_environment();
    const int wanted = qov_test::kill_rounds_from_environment(8);
    std::cout << fmt::format("[ kill     ] {}: seed {} (QOV_KILL_SEED={} repeats it)\n", command_name(GetParam()),
                             seed, seed);
    // How long the undisturbed command takes in a child: the kills fall uniformly within it.
    qov_test::KillMoments moments(seed);
    for (int i = 0; i < 2; ++i) {
        prepare();
        const auto [killed, took] = run_killed(std::nullopt);
        ASSERT_FALSE(killed);
        moments.undisturbed(took);
    }
    ASSERT_EQ(recover_as_a_user().back(), "ended") << "the undisturbed command does not end";
    // What the undisturbed command leaves by design (a lock file held by descriptor, say) is no leftover.
    const std::vector<std::string> by_design = leftovers(root_, repos_);

    const auto began = Clock::now();
    int kills = 0;
    int rounds = 0;
    int ended = 0;
    int blamed = 0;
    int sent_to_remove_locks = 0;
    std::map<std::string, int> answers;
    while (kills < wanted && rounds < 3 * wanted) {
        ++rounds;
        prepare();
        const auto delay = moments.next();
        const auto [killed, took] = run_killed(delay);
        if (killed) ++kills;
        moments.ran(killed, took);
        const std::vector<std::string> lines = recover_as_a_user();
        SCOPED_TRACE(fmt::format("round {} killed at {} us: {}", rounds, delay.count(), testing::PrintToString(lines)));
        bool round_blamed = false;
        bool round_sent_to_remove_a_lock = false;
        for (std::string line : lines) {
            if (line.starts_with("blamed the user")) round_blamed = true;
            if (line.starts_with("sent the user to remove a lock file")) round_sent_to_remove_a_lock = true;
            for (std::size_t at = line.find(root_.native()); at != std::string::npos; at = line.find(root_.native())) {
                line.replace(at, root_.native().size(), "<ws>");
            }
            if (line.starts_with("command: ") && line != "command: done") ++answers[line];
        }
        const bool round_ended = !lines.empty() && lines.back() == "ended";
        EXPECT_TRUE(round_ended);
        EXPECT_FALSE(round_blamed);
        EXPECT_FALSE(round_sent_to_remove_a_lock);
        EXPECT_EQ(lost(), std::vector<std::string>{});
        std::vector<std::string> left;
        for (const std::string& file : leftovers(root_, repos_)) {
            if (std::find(by_design.begin(), by_design.end(), file) == by_design.end()) left.push_back(file);
        }
        EXPECT_EQ(left, std::vector<std::string>{});
        if (round_ended) ++ended;
        if (round_blamed) ++blamed;
        if (round_sent_to_remove_a_lock) ++sent_to_remove_locks;
    }
    const double seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() / 1000.0;
    std::cout << fmt::format("[ kill     ] {}: {} rounds, {} killed, {} ended by following the advice, {} blamed the "
                             "engine's writes on the user, {} sent the user to remove a lock file; command {:.0f} ms; "
                             "{:.1f} s\n",
                             command_name(GetParam()), rounds, kills, ended, blamed, sent_to_remove_locks,
                             std::chrono::duration_cast<std::chrono::microseconds>(moments.span()).count() / 1000.0, seconds);
    for (const auto& [answer, count] : answers) std::cout << fmt::format("[ kill     ]   {} x {}\n", count, answer);
    EXPECT_GE(kills, wanted);
}

const auto named = [](const auto& info) { return command_name(info.param); };
INSTANTIATE_TEST_SUITE_P(EightMembers, RandomKill,
                         ::testing::Values(Command::Start, Command::Abort, Command::PreservingAbort), named);

}  // namespace
}  // namespace merge_random_kill_test
