#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <string>
#include <vector>

#include "git/git_command.hpp"

namespace {

using qov_core::git::run_program;

TEST(ChildProcess, ArgumentsReachTheProgramVerbatim) {
    auto run = run_program("printf", {"%s|", "a b", "$HOME", "*", "'q'", "; ls", ""});
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_TRUE(run->succeeded());
    EXPECT_EQ(run->standard_output, "a b|$HOME|*|'q'|; ls||");
    EXPECT_EQ(run->standard_error, "");
}

TEST(ChildProcess, StandardInputIsEmpty) {
    // `cat` would wait forever on an inherited terminal or pipe.
    auto run = run_program("cat", {});
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->standard_output, "");
}

TEST(ChildProcess, BothPipesAreDrainedTogether) {
    // Far more than a pipe buffer on each stream, the error stream first: reading one pipe to
    // its end before the other would block both processes.
    auto run = run_program("sh", {"-c",
                                  "head -c 1000000 /dev/zero | tr '\\0' b >&2; "
                                  "head -c 1500000 /dev/zero | tr '\\0' a; echo done >&2"});
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->standard_output, std::string(1500000, 'a'));
    EXPECT_EQ(run->standard_error, std::string(1000000, 'b') + "done\n");
}

TEST(ChildProcess, ExitStatusAndSignals) {
    auto exited = run_program("sh", {"-c", "echo oops >&2; exit 3"});
    ASSERT_TRUE(exited.has_value());
    EXPECT_EQ(exited->exit_code, 3);
    EXPECT_FALSE(exited->succeeded());
    EXPECT_EQ(exited->standard_error, "oops\n");

    auto killed = run_program("sh", {"-c", "kill -9 $$"});
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->exit_code, -1);
    EXPECT_FALSE(killed->succeeded());
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
    auto run = run_program("qov-no-such-program-anywhere", {});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "No such file or directory (os error 2)");
}

TEST(StreamedChild, LinesArriveOneByOneAndTheExitIsReported) {
    using qov_core::git::ChildLines;
    // Standard error is discarded: a child that fills it must not stall.
    auto child = ChildLines::start(
        "sh", {"-c", "head -c 200000 /dev/zero >&2; printf 'one\\n\\ntwo\\nlast' ; read x || exit \"$V\""},
        {{"V", "4"}});
    ASSERT_TRUE(child.has_value()) << child.error();
    std::vector<std::string> lines;
    while (true) {
        auto line = child->next_line();
        ASSERT_TRUE(line.has_value()) << line.error();
        if (!*line) break;
        lines.push_back(**line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two", "last"}));
    auto exit = child->finish();
    ASSERT_TRUE(exit.has_value()) << exit.error();
    EXPECT_EQ(exit->exit_code, 4);  // `read` met the end of input at once
    EXPECT_EQ(exit->signal, 0);
    EXPECT_FALSE(exit->succeeded());

    EXPECT_FALSE(ChildLines::start("qov-no-such-program", {}, {}).has_value());
}

// A child started ahead works until it reads its input, which it only gets at `finish`: the
// marker it writes before reading is there while it waits, the one after the input is not.
TEST(WaitingChild, TheInputArrivesOnlyAtFinishAndBothOutputsAreKept) {
    using qov_core::git::WaitingChild;
    const auto dir = std::filesystem::temp_directory_path() / ("qov-waiting-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string script = "echo early > " + (dir / "early").native() + "; v=$(cat); echo \"got $v\"; " +
                               "head -c 100000 /dev/zero | tr '\\0' e >&2; exit 5";
    auto child = WaitingChild::start("sh", {"-c", script});
    ASSERT_TRUE(child.has_value()) << child.error();
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "early"); ++i) ::usleep(10000);
    EXPECT_TRUE(std::filesystem::exists(dir / "early"));
    // An input larger than a pipe's buffer is written while the outputs are read.
    const std::string input(300000, 'i');
    auto done = child->finish(input);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->exit_code, 5);
    EXPECT_EQ(done->standard_output, "got " + input + "\n");
    EXPECT_EQ(done->standard_error, std::string(100000, 'e'));
    EXPECT_FALSE(child->finish().has_value()) << "a child is finished once";

    // Without held input the child meets the end of its input at once.
    auto quiet = WaitingChild::start("sh", {"-c", "read x || echo none"}, false);
    ASSERT_TRUE(quiet.has_value()) << quiet.error();
    auto quiet_done = quiet->finish("ignored");
    ASSERT_TRUE(quiet_done.has_value()) << quiet_done.error();
    EXPECT_EQ(quiet_done->standard_output, "none\n");

    EXPECT_FALSE(WaitingChild::start("qov-no-such-program", {}).has_value());
    std::filesystem::remove_all(dir);
}

// A child dropped unfinished gets SIGTERM, which lets it clean up (as `git` removes its lock
// files), and is waited for before the drop returns; also one dropped after it made its lock file
// and before it armed the cleanup, which it has done by the time it waits for its input (`git`
// lists a lock file for removal some steps after creating it).
TEST(WaitingChild, ADroppedChildIsTerminatedAndReaped) {
    using qov_core::git::WaitingChild;
    const auto dir = std::filesystem::temp_directory_path() / ("qov-dropped-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto lock = dir / "index.lock";
    const std::string trap = "trap 'rm -f " + lock.native() + "; exit 1' TERM; ";
    const std::string hold = "echo held > " + lock.native() + "; ";
    for (const std::string& script : {trap + hold + "read x",
                                      hold + "sleep 0.3; " + trap + "read x"}) {
        SCOPED_TRACE(script);
        {
            auto child = WaitingChild::start("sh", {"-c", script});
            ASSERT_TRUE(child.has_value()) << child.error();
            for (int i = 0; i < 500 && !std::filesystem::exists(lock); ++i) ::usleep(10000);
            ASSERT_TRUE(std::filesystem::exists(lock));
        }
        EXPECT_FALSE(std::filesystem::exists(lock)) << "the child cleaned up before the drop returned";
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
