#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <functional>

#include "diff/render/patch.hpp"
#include "git/repo_diff.hpp"
#include "git/repository_support.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::diff::render::options;
using namespace qov_core::diff::render::patch;
using qov_core::diff::git_diff::build_repo_diff;
using qov_core::diff::git_diff::ComparisonSpec;
using qov_core::diff::git_diff::diff_repo;
using qov_core::diff::git_diff::PlainPatches;
using qov_core::diff::git_diff::resolve_comparison;
using qov_core::diff::model::RepoDiffComparison;
using qov_core::diff::model::RepoDiffOptions;
using qov_test::git_ok;
using qov_test::write_file;

// A function line for the library's own driver ("zzz header") and another for a driver whose
// pattern matches only "MARK" lines, then the line each edit changes; a keyword the ident
// conversion would collapse.
std::string text_with(const std::string& edit) {
    std::string out = "MARK one $Id: kept $\n";
    for (int i = 1; i <= 10; ++i) out += "  a" + std::to_string(i) + "\n";
    out += "zzz header\n";
    for (int i = 1; i <= 10; ++i) out += "  b" + std::to_string(i) + (i == 8 ? edit : "") + "\n";
    return out;
}

// Line ends the worktree alone writes as CRLF, which a conversion would turn back to LF.
std::string dos_with(const std::string& edit) {
    const std::string end = edit == " edited" ? "\r\n" : "\n";
    return "one" + end + "two" + end + "three" + edit + end;
}

const std::vector<ComparisonSpec> comparisons{{std::nullopt, std::nullopt, false, 0},
                                              {std::nullopt, std::nullopt, false, 1},
                                              {std::nullopt, std::nullopt, false, 2},
                                              {"HEAD~1", "HEAD", false, 3}};

class PlainPatchesTest : public qov_test::GitTest {
protected:
    // Three text files changed in every comparison: committed twice, staged and edited again; in
    // each comparison a file deleted and, where the new side is not the worktree, one added. The
    // first commit can hold an attributes file that the second removes.
    std::filesystem::path changed_everywhere(const std::string& name, bool attributes_in_base = false) {
        const auto repo = dir(name);
        qov_test::init_repo(repo);
        const auto write_all = [&](const std::string& edit) {
            write_file(repo / "top.txt", text_with(edit));
            write_file(repo / "sub/inner.txt", text_with(edit));
            write_file(repo / "sub/dos.txt", dos_with(edit));
        };
        write_all("");
        write_file(repo / "old.txt", "old line\n");
        write_file(repo / "sub/gone.txt", "bye bye\n");
        write_file(repo / "doomed.txt", "doomed line\n");
        if (attributes_in_base) write_file(repo / ".gitattributes", "*.txt binary\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "base"});
        if (attributes_in_base) std::filesystem::remove(repo / ".gitattributes");
        write_all(" committed");
        std::filesystem::remove(repo / "old.txt");
        write_file(repo / "born.txt", "born line\n");
        git_ok(repo, {"add", "-A"});
        git_ok(repo, {"commit", "-q", "-m", "second"});
        write_all(" staged");
        std::filesystem::remove(repo / "sub/gone.txt");
        write_file(repo / "sub/new.txt", "fresh\n");
        git_ok(repo, {"add", "-A"});
        write_all(" edited");
        std::filesystem::remove(repo / "doomed.txt");
        return repo;
    }

    static RepoDiffOptions renames() {
        RepoDiffOptions o;
        o.find_renames = true;
        o.include_typechange = true;
        return o;
    }

    // The counts, with bytes and without, and each file's bytes are those the library's own patches
    // give: the plan of `diff_repo` and a second diff's rendering of the planned files.
    static void expect_the_librarys_patches(git_repository* repo, const RepoDiffComparison& comparison,
                                            const RepoDiffOptions& options) {
        const RenderOptions render{{"m", {}}, std::nullopt, false, false};
        const auto expected = diff_repo(repo, comparison, options);
        ASSERT_TRUE(expected.has_value());
        ASSERT_GE(expected->entries.size(), 2u);
        EXPECT_EQ(plan_without_bytes(repo, comparison, options).value(), *expected);
        auto planned = plan_and_render(repo, comparison, options, render, false);
        ASSERT_TRUE(planned.has_value()) << planned.error().message;
        EXPECT_EQ(planned->manifest, *expected);
        ASSERT_TRUE(planned->rendered.has_value());
        auto second = PlannedRendering::open(repo, comparison, options, expected->entries, render, false);
        ASSERT_TRUE(second.has_value());
        ASSERT_EQ(planned->rendered->bytes.size(), expected->entries.size());
        for (std::size_t i = 0; i < expected->entries.size(); ++i) {
            auto outcome = second->render(expected->entries[i]);
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(planned->rendered->bytes[i], outcome->bytes) << *expected->entries[i].new_path;
        }
    }
};

// Wherever an attribute could apply, or something converts or abbreviates, the library makes the
// patches as it always did; elsewhere they are made from the two sides' bytes. Either way every
// file's bytes and counts are those the library's own patch of the file gives.
TEST_F(PlainPatchesTest, PatchesFromTheBytesOnlyWhereNoAttributeCanApply) {
    using Setup = std::function<void(const std::filesystem::path&)>;
    struct Case {
        std::string name;
        bool in_base = false;  // an attributes file in the older tree only
        Setup after;           // once every change is made
        std::array<bool, 4> plain;  // by comparison mode
    };
    const auto attributes = [](std::string where, std::string text) {
        return [=](const std::filesystem::path& r) { write_file(r / where, text); };
    };
    const auto config = [](std::vector<std::string> args) {
        args.insert(args.begin(), "config");
        return [=](const std::filesystem::path& r) { git_ok(r, args); };
    };
    const std::array<bool, 4> none{false, false, false, false};
    const std::vector<Case> cases{
        {"nothing", false, {}, {true, true, true, true}},
        {"binary at the top", false, attributes(".gitattributes", "*.txt binary\n"), none},
        {"no diff in a subdirectory", false, attributes("sub/.gitattributes", "*.txt -diff\n"), none},
        {"a driver with a function pattern", false,
         [&](const auto& r) {
             attributes(".gitattributes", "*.txt diff=marks\n")(r);
             config({"diff.marks.xfuncname", "^MARK.*$"})(r);
         },
         none},
        {"text with crlf endings", false, attributes("sub/.gitattributes", "*.txt text eol=crlf\n"), none},
        {"a filter", false,
         [&](const auto& r) {
             attributes(".gitattributes", "*.txt filter=upper ident\n")(r);
             config({"filter.upper.clean", "tr a-z A-Z"})(r);
         },
         none},
        {"in the older tree only", true, {}, {true, true, true, false}},
        {"in the index only",
         false,
         [](const auto& r) {
             write_file(r / ".gitattributes", "*.txt binary\n");
             git_ok(r, {"add", ".gitattributes"});
             std::filesystem::remove(r / ".gitattributes");
         },
         none},
        {"the configured attributes file",
         false,
         [&](const auto& r) {
             write_file(r.parent_path() / (r.filename().string() + ".attributes"), "*.txt binary\n");
             config({"core.attributesFile", (r.parent_path() / (r.filename().string() + ".attributes")).string()})(r);
         },
         none},
        {"the info directory", false, attributes(".git/info/attributes", "*.txt binary\n"), none},
        {"line endings converted", false, config({"core.autocrlf", "true"}), {false, true, false, true}},
        {"an abbreviation length", false, config({"core.abbrev", "12"}), none},
        {"a linked directory",
         false,
         [](const auto& r) {
             const auto elsewhere = r.parent_path() / (r.filename().string() + "-sub");
             std::filesystem::rename(r / "sub", elsewhere);
             write_file(elsewhere / ".gitattributes", "*.txt binary\n");
             std::filesystem::create_directory_symlink(elsewhere, r / "sub");
         },
         none},
    };
    for (const Case& c : cases) {
        const auto path = changed_everywhere("case" + std::to_string(&c - cases.data()), c.in_base);
        if (c.after) c.after(path);
        auto repo = qov_core::git::open_repo(path);
        ASSERT_TRUE(repo.has_value());
        for (const ComparisonSpec& spec : comparisons) {
            SCOPED_TRACE(c.name + ", mode " + std::to_string(spec.mode));
            const RepoDiffComparison comparison = resolve_comparison(repo->get(), spec).value();
            const RenderOptions render{{"m", {}}, std::nullopt, false, false};
            const std::string old_prefix = render.scope.old_prefix();
            const std::string new_prefix = render.scope.new_prefix();
            const auto configure = [&](git_diff_options& o) {
                o.old_prefix = old_prefix.c_str();
                o.new_prefix = new_prefix.c_str();
            };
            auto diff = build_repo_diff(repo->get(), comparison, renames(), configure);
            ASSERT_TRUE(diff.has_value());
            EXPECT_EQ(PlainPatches::prove(repo->get(), diff->get(), comparison, renames(), configure).has_value(),
                      c.plain[spec.mode]);

            expect_the_librarys_patches(repo->get(), comparison, renames());
        }
    }
}

// The patches made from the bytes are printed with the diff's own options: its context, its
// whitespace rule, text forced on a binary file, and its reversal, which is left to the library.
TEST_F(PlainPatchesTest, PatchesFromTheBytesKeepTheDiffsOptions) {
    const auto path = changed_everywhere("repo");
    qov_test::commit_file(path, "blob.bin", std::string("\0\1\2\n", 4), "bin");
    write_file(path / "blob.bin", std::string("\0\1\3\n", 4));
    write_file(path / "top.txt", text_with(" edited  ") + "tail\n");
    auto repo = qov_core::git::open_repo(path);
    ASSERT_TRUE(repo.has_value());
    const RepoDiffComparison comparison = resolve_comparison(repo->get(), comparisons[0]).value();
    struct Case {
        std::string name;
        std::function<void(RepoDiffOptions&)> set;
        bool plain;
    };
    const std::vector<Case> cases{
        {"one line of context", [](auto& o) { o.context_lines = 1; }, true},
        {"whitespace changes ignored", [](auto& o) { o.whitespace = 2; }, true},
        {"text forced", [](auto& o) { o.force_text = true; }, true},
        {"reversed", [](auto& o) { o.reverse = true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepoDiffOptions options = renames();
        c.set(options);
        auto diff = build_repo_diff(repo->get(), comparison, options);
        ASSERT_TRUE(diff.has_value());
        EXPECT_EQ(PlainPatches::prove(repo->get(), diff->get(), comparison, options, {}).has_value(), c.plain);
        expect_the_librarys_patches(repo->get(), comparison, options);
    }
}

// Empty files, added, emptied, filled and deleted, in every comparison: whichever road each takes,
// its bytes are the library's.
TEST_F(PlainPatchesTest, EmptyFilesGiveTheLibrarysBytes) {
    const auto path = dir("empty");
    qov_test::init_repo(path);
    for (const char* name : {"emptied.txt", "gone.txt"}) write_file(path / name, "some text\n");
    for (const char* name : {"filled.txt", "empty-gone.txt"}) write_file(path / name, "");
    git_ok(path, {"add", "-A"});
    git_ok(path, {"commit", "-q", "-m", "base"});
    write_file(path / "emptied.txt", "");
    write_file(path / "filled.txt", "now some text\n");
    write_file(path / "new-empty.txt", "");
    std::filesystem::remove(path / "gone.txt");
    std::filesystem::remove(path / "empty-gone.txt");
    git_ok(path, {"add", "-A"});
    git_ok(path, {"commit", "-q", "-m", "second"});
    write_file(path / "emptied.txt", "again\n");
    write_file(path / "filled.txt", "");
    auto repo = qov_core::git::open_repo(path);
    ASSERT_TRUE(repo.has_value());
    for (const ComparisonSpec& spec : comparisons) {
        SCOPED_TRACE("mode " + std::to_string(spec.mode));
        const RepoDiffComparison comparison =
            resolve_comparison(repo->get(), spec.mode == 3 ? spec : ComparisonSpec{"HEAD~1", std::nullopt, false, spec.mode})
                .value();
        expect_the_librarys_patches(repo->get(), comparison, renames());
    }
}

// A file whose bytes are no longer those the diff saw is left to the library, whatever it makes
// of it; so is a file that is not an ordinary one on both sides.
TEST_F(PlainPatchesTest, FilesTheDiffSawOtherwiseAreLeftToTheLibrary) {
    const auto path = changed_everywhere("repo");
    write_file(path / "run.sh", "#!/bin/sh\n");
    git_ok(path, {"add", "run.sh"});
    git_ok(path, {"update-index", "--chmod=+x", "run.sh"});
    write_file(path / "run.sh", "#!/bin/sh\necho\n");
    auto repo = qov_core::git::open_repo(path);
    ASSERT_TRUE(repo.has_value());
    const RepoDiffComparison comparison = resolve_comparison(repo->get(), comparisons[0]).value();
    auto diff = build_repo_diff(repo->get(), comparison, renames());
    ASSERT_TRUE(diff.has_value());
    auto plain = PlainPatches::prove(repo->get(), diff->get(), comparison, renames(), {});
    ASSERT_TRUE(plain.has_value());
    std::map<std::string, std::size_t> deltas;
    for (std::size_t i = 0; i < git_diff_num_deltas(diff->get()); ++i) {
        deltas.emplace(git_diff_get_delta(diff->get(), i)->new_file.path, i);
    }
    ASSERT_EQ(deltas.size(), 5u);
    EXPECT_TRUE(plain->make(diff->get(), deltas.at("top.txt")).has_value());
    EXPECT_TRUE(plain->make(diff->get(), deltas.at("doomed.txt")).has_value()) << "deleted";
    EXPECT_FALSE(plain->make(diff->get(), deltas.at("run.sh")).has_value()) << "executable";
    // Rewritten to another size than the diff saw, which the library refuses to read.
    write_file(path / "top.txt", text_with(" edited again"));
    EXPECT_FALSE(plain->make(diff->get(), deltas.at("top.txt")).has_value());
    std::filesystem::remove(path / "sub/inner.txt");
    EXPECT_FALSE(plain->make(diff->get(), deltas.at("sub/inner.txt")).has_value());
    std::filesystem::create_symlink("top.txt", path / "sub/dos.txt.link");
    std::filesystem::remove(path / "sub/dos.txt");
    std::filesystem::rename(path / "sub/dos.txt.link", path / "sub/dos.txt");
    EXPECT_FALSE(plain->make(diff->get(), deltas.at("sub/dos.txt")).has_value()) << "now a link";
    // A pipe in the file's place is left without waiting for a writer.
    std::filesystem::remove(path / "top.txt");
    ASSERT_EQ(mkfifo((path / "top.txt").c_str(), 0644), 0);
    EXPECT_FALSE(plain->make(diff->get(), deltas.at("top.txt")).has_value()) << "now a pipe";
}

}  // namespace
