#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "diff/render/patch.hpp"
#include "git/diff_witness.hpp"
#include "git/repo_diff.hpp"
#include "git/repository_support.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::diff::render::options;
using namespace qov_core::diff::render::patch;
using qov_core::diff::git_diff::ComparisonSpec;
using qov_core::diff::git_diff::ReadWitness;
using qov_core::diff::model::RepoDiffComparison;
using qov_core::diff::model::RepoDiffEntry;
using qov_core::diff::model::RepoDiffOptions;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::write_file;

const std::string body = "line one\nline two\nline three\nline four\nline five\nline six\nline seven\n";

// Long enough for a file written before it to be older than any clock tick the kernel stamps
// files with, so that the witness vouches for it.
void let_the_clock_pass() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

class PlannedRenderingTest : public qov_test::GitTest {
protected:
    // A repository whose index, working tree and last two commits differ in every way a diff
    // shows: text edits with and without a final newline, an addition, a deletion, a rename with
    // an edit, a mode change, a binary file, and names with a space, a pattern character and a
    // directory.
    std::filesystem::path every_kind_of_change() {
        const auto repo = dir("m");
        qov_test::init_repo(repo);
        commit_file(repo, "edited.txt", body, "edited");
        commit_file(repo, "gone.txt", "bye\n", "gone");
        commit_file(repo, "old name.txt", body + body, "old");
        commit_file(repo, "run.sh", "#!/bin/sh\n", "run");
        commit_file(repo, "blob.bin", std::string("\0\1\2", 3), "bin");
        commit_file(repo, "*.txt", "star\n", "star");
        commit_file(repo, "sub/deep.txt", body, "deep");
        git_ok(repo, {"mv", "old name.txt", "new name.txt"});
        write_file(repo / "new name.txt", body + body + "more\n");
        write_file(repo / "added.txt", "fresh\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "second"});
        write_file(repo / "edited.txt", "line zero\n" + body + "tail");
        std::filesystem::remove(repo / "gone.txt");
        write_file(repo / "blob.bin", std::string("\0\1\2\3", 4));
        write_file(repo / "*.txt", "stars\n");
        write_file(repo / "sub/deep.txt", body + "deeper\n");
        std::filesystem::permissions(repo / "run.sh", std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
        git_ok(repo, {"add", "edited.txt", "gone.txt"});
        write_file(repo / "edited.txt", "line zero\n" + body + "tail again");
        return repo;
    }

    static RepoDiffOptions renames() {
        RepoDiffOptions o;
        o.find_renames = true;
        o.include_typechange = true;
        return o;
    }
};

// The plan and the bytes from one diff are exactly the plan of `diff_repo` and the bytes a second
// diff of the planned entries gives, for every comparison, both formats and every way of printing.
TEST_F(PlannedRenderingTest, OneDiffGivesWhatTheSecondDiffGives) {
    const auto path = every_kind_of_change();
    let_the_clock_pass();
    auto repo = qov_core::git::open_repo(path);
    ASSERT_TRUE(repo.has_value());
    const std::vector<ComparisonSpec> comparisons{{std::nullopt, std::nullopt, false, 0},
                                                  {std::nullopt, std::nullopt, false, 1},
                                                  {std::nullopt, std::nullopt, false, 2},
                                                  {"HEAD~1", "HEAD", false, 3}};
    const std::vector<RenderOptions> renders{
        {{"sub/m", {}}, std::nullopt, false, false},
        {{"", {PrefixPolicy::Kind::NoPrefix, "", ""}}, "> ", false, false},
        {{"m", {PrefixPolicy::Kind::Custom, "/src/", "dst"}}, std::nullopt, true, false},
    };
    for (const ComparisonSpec& spec : comparisons) {
        const RepoDiffComparison comparison = qov_core::diff::git_diff::resolve_comparison(repo->get(), spec).value();
        const auto expected = qov_core::diff::git_diff::diff_repo(repo->get(), comparison, renames());
        ASSERT_TRUE(expected.has_value());
        ASSERT_GE(expected->entries.size(), 2u) << "mode " << int(spec.mode);
        for (const RenderOptions& render : renders) {
            for (const bool raw : {false, true}) {
                SCOPED_TRACE("mode " + std::to_string(spec.mode) + (raw ? " raw " : " patch ") + render.scope.path);
                auto planned = plan_and_render(repo->get(), comparison, renames(), render, raw);
                ASSERT_TRUE(planned.has_value()) << planned.error().message;
                EXPECT_EQ(planned->manifest, *expected);
                ASSERT_TRUE(planned->rendered.has_value());
                EXPECT_TRUE(planned->rendered->witness.still_holds());
                auto second = PlannedRendering::open(repo->get(), comparison, renames(), expected->entries, render, raw);
                ASSERT_TRUE(second.has_value()) << second.error().message;
                ASSERT_EQ(planned->rendered->bytes.size(), expected->entries.size());
                for (std::size_t i = 0; i < expected->entries.size(); ++i) {
                    auto outcome = second->render(expected->entries[i]);
                    ASSERT_TRUE(outcome.has_value());
                    ASSERT_FALSE(outcome->stale.has_value());
                    EXPECT_EQ(planned->rendered->bytes[i], outcome->bytes) << i;
                    EXPECT_FALSE(planned->rendered->bytes[i].empty()) << i;
                }
            }
        }
    }
}

// A large diff of files modified in place is made in runs on threads of their own; put together,
// the runs give the plan and bytes one diff gives, with or without bytes, in patch and raw form,
// and a single rename among the files keeps the diff whole.
TEST_F(PlannedRenderingTest, ManyModifiedFilesGiveWhatOneDiffGives) {
    const auto path = dir("many");
    qov_test::init_repo(path);
    constexpr int files = 700;
    for (int f = 0; f < files; ++f) write_file(path / ("d" + std::to_string(f % 7)) / ("f" + std::to_string(f)), body);
    git_ok(path, {"add", "-A"});
    git_ok(path, {"commit", "-q", "-m", "many"});
    for (int f = 0; f < files; ++f) {
        write_file(path / ("d" + std::to_string(f % 7)) / ("f" + std::to_string(f)),
                   f % 5 == 0 ? body + std::to_string(f) : "line zero " + std::to_string(f) + "\n" + body);
    }
    auto repo = qov_core::git::open_repo(path);
    ASSERT_TRUE(repo.has_value());
    const RenderOptions render{{"m", {}}, "| ", false, false};
    for (const bool rename : {false, true}) {
        if (rename) {
            git_ok(path, {"mv", "d0/f0", "d0/moved"});
            git_ok(path, {"add", "-A"});
        }
        const RepoDiffComparison comparison =
            qov_core::diff::git_diff::resolve_comparison(repo->get(), {std::nullopt, std::nullopt, false, 2}).value();
        const auto expected = qov_core::diff::git_diff::diff_repo(repo->get(), comparison, renames());
        ASSERT_TRUE(expected.has_value());
        ASSERT_EQ(expected->entries.size(), static_cast<std::size_t>(files));
        auto counted = plan_without_bytes(repo->get(), comparison, renames());
        ASSERT_TRUE(counted.has_value());
        EXPECT_EQ(*counted, *expected);
        for (const bool raw : {false, true}) {
            SCOPED_TRACE(std::string(rename ? "rename " : "") + (raw ? "raw" : "patch"));
            auto planned = plan_and_render(repo->get(), comparison, renames(), render, raw);
            ASSERT_TRUE(planned.has_value()) << planned.error().message;
            EXPECT_EQ(planned->manifest, *expected);
            ASSERT_TRUE(planned->rendered.has_value());
            auto second = PlannedRendering::open(repo->get(), comparison, renames(), expected->entries, render, raw);
            ASSERT_TRUE(second.has_value());
            ASSERT_EQ(planned->rendered->bytes.size(), expected->entries.size());
            for (std::size_t i = 0; i < expected->entries.size(); ++i) {
                auto outcome = second->render(expected->entries[i]);
                ASSERT_TRUE(outcome.has_value());
                ASSERT_EQ(planned->rendered->bytes[i], outcome->bytes) << i;
            }
        }
    }
}

// Binary patches come only from a diff made for them, and a prefix that needs quoting or breaks a
// line could change how the plan reads a rename's similarity: such targets are planned as before
// and keep their second diff, which also refuses what it always refused.
TEST_F(PlannedRenderingTest, WhatOneDiffCannotPrintIsLeftToTheSecond) {
    const auto path = every_kind_of_change();
    auto repo = qov_core::git::open_repo(path);
    ASSERT_TRUE(repo.has_value());
    const RepoDiffComparison comparison =
        qov_core::diff::git_diff::resolve_comparison(repo->get(), {std::nullopt, std::nullopt, false, 2}).value();
    const auto expected = qov_core::diff::git_diff::diff_repo(repo->get(), comparison, renames());
    ASSERT_TRUE(expected.has_value());
    const std::vector<RenderOptions> renders{
        {{"m", {}}, std::nullopt, false, true},
        {{"m", {PrefixPolicy::Kind::Custom, "x\nsimilarity index 1%\n", "b"}}, std::nullopt, false, false},
        {{"m", {PrefixPolicy::Kind::Custom, "a\"", "b"}}, std::nullopt, false, false},
        {{"m", {PrefixPolicy::Kind::Custom, std::string("a\0b", 3), "b"}}, std::nullopt, false, false},
    };
    for (const RenderOptions& render : renders) {
        auto planned = plan_and_render(repo->get(), comparison, renames(), render, false);
        ASSERT_TRUE(planned.has_value()) << planned.error().message;
        EXPECT_EQ(planned->manifest, *expected);
        EXPECT_FALSE(planned->rendered.has_value()) << render.scope.prefix.old_prefix;
    }
}

// The witness holds while nothing the diff read changes, and fails on any change to a file it
// read, to the attribute files above it, or to the index; a file changed just before the diff
// began is never vouched for.
TEST_F(PlannedRenderingTest, TheWitnessSeesEveryChangeToWhatTheDiffRead) {
    using Change = std::function<void(const std::filesystem::path&)>;
    struct Case {
        std::string name;
        Change change;
        bool holds;
    };
    const std::vector<Case> cases{
        {"nothing", [](const auto&) {}, true},
        {"same size rewrite", [](const auto& r) { write_file(r / "edited.txt", "line zero\n" + body + "tail AGAIN"); },
         false},
        {"mode", [](const auto& r) {
             std::filesystem::permissions(r / "edited.txt", std::filesystem::perms::owner_exec,
                                          std::filesystem::perm_options::add);
         }, false},
        {"deleted file back", [](const auto& r) { write_file(r / "gone.txt", "bye\n"); }, false},
        {"removed", [](const auto& r) { std::filesystem::remove(r / "sub/deep.txt"); }, false},
        {"attributes above a file", [](const auto& r) { write_file(r / "sub/.gitattributes", "*.txt binary\n"); },
         false},
        {"root attributes", [](const auto& r) { write_file(r / ".gitattributes", "*.bin text\n"); }, false},
        {"index", [](const auto& r) { git_ok(r, {"add", "*.txt"}); }, false},
        {"untouched file", [](const auto& r) { write_file(r / "unrelated.txt", "x\n"); }, true},
    };
    std::vector<std::filesystem::path> repos;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        repos.push_back(every_kind_of_change());
        std::filesystem::rename(repos.back(), dir("m" + std::to_string(i)));
        repos.back() = dir("m" + std::to_string(i));
    }
    let_the_clock_pass();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto repo = qov_core::git::open_repo(repos[i]);
        ASSERT_TRUE(repo.has_value());
        const RepoDiffComparison comparison =
            qov_core::diff::git_diff::resolve_comparison(repo->get(), {std::nullopt, std::nullopt, false, 2}).value();
        auto planned = plan_and_render(repo->get(), comparison, renames(), {{"m", {}}, std::nullopt, false, false}, false);
        ASSERT_TRUE(planned.has_value());
        ASSERT_TRUE(planned->rendered.has_value());
        ASSERT_TRUE(planned->rendered->witness.still_holds());
        cases[i].change(repos[i]);
        EXPECT_EQ(planned->rendered->witness.still_holds(), cases[i].holds);
    }

    // Written just before the diff: a second write within the same clock tick would not show.
    const auto fresh = repos.front();
    write_file(fresh / "edited.txt", "rewritten\n");
    auto repo = qov_core::git::open_repo(fresh);
    ASSERT_TRUE(repo.has_value());
    ReadWitness witness = ReadWitness::begin(repo->get());
    witness.note_changed_path("edited.txt", true);
    EXPECT_FALSE(witness.still_holds());
    // A tree-to-tree diff never reads the file itself, only the attribute files above it.
    ReadWitness trees = ReadWitness::begin(repo->get());
    trees.note_changed_path("edited.txt", false);
    EXPECT_TRUE(trees.still_holds());
}

}  // namespace
