#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diff/classify.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "workspace/normalize_path.hpp"
#include "workspace_ops/workspace_fixture.hpp"

namespace {

using namespace qov_core::diff::classify;
using qov_core::ErrorCode;
using qov_core::Result;
using qov_core::artifact::ArtifactSourceKind;
using qov_core::artifact::ManifestArtifact;
using qov_workspace_ops_test::member;
using Strings = std::vector<std::string>;

std::string ambiguity(const std::string& operand, const std::string& why, const std::string& command = "qov diff") {
    return "ambiguous argument '" + operand + "': " + why +
           ". Use '--' to separate paths from revisions, like this:\n'" + command +
           " [<revision>...] -- [<file>...]'";
}

const std::string after_path = "a revision cannot follow a path operand";
const std::string neither = "unknown revision or path not in the working tree";
const std::string both = "both a revision and a path exist";

// A workspace root repository holding README and a directory docs/; a member app with the
// branches main, topic and docs; an archive member, an inactive member and a member whose
// checkout is missing, each of which would resolve "only-here" if it were asked.
class Classify : public qov_test::GitTest {
protected:
    void SetUp() override {
        root_ = qov_core::workspace_ops::normalize_path::normalize_path(repo_with_commit("ws"));
        qov_test::commit_file(root_, "docs/guide.md", "guide\n", "docs");
        qov_test::write_file(root_.parent_path() / "outside.txt", "outside\n");
        for (const char* name : {"app", "lib", "old"}) {
            qov_test::init_repo(root_ / name);
            qov_test::commit_file(root_ / name, "x.txt", "x\n", "x");
        }
        qov_test::git_ok(root_ / "app", {"branch", "topic"});
        qov_test::git_ok(root_ / "app", {"branch", "docs"});
        for (const char* name : {"lib", "old"}) qov_test::git_ok(root_ / name, {"branch", "only-here"});
        manifest_.members = {member("mem_app", "app"), member("mem_lib", "lib"), member("mem_old", "old", false),
                             member("mem_gone", "gone")};
        manifest_.members[1].type = ArtifactSourceKind::Archive;
    }

    // A context over the real candidates whose resolver is the default one, counted per text.
    RevContext context() {
        return RevContext{candidate_repos(root_, manifest_), root_, root_,
                          [this](std::span<const path> candidates, std::string_view text) {
                              ++asked_[std::string(text)];
                              asked_with_ = std::vector<path>(candidates.begin(), candidates.end());
                              return default_rev_resolver(candidates, text);
                          }};
    }

    path root_;
    ManifestArtifact manifest_;
    std::map<std::string, int> asked_;
    std::vector<path> asked_with_;
};

TEST_F(Classify, CandidatesAreTheRootAndTheMaterializedActiveGitMembers) {
    EXPECT_EQ(candidate_repos(root_, manifest_), (std::vector<path>{root_, root_ / "app"}));
    // The archive and inactive members have the branch; they are never asked, so it is unknown.
    const auto ctx = context();
    const auto got = classify_operands(Strings{"only-here"}, ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, ambiguity("only-here", neither));
    EXPECT_EQ(asked_with_, (std::vector<path>{root_, root_ / "app"}));
}

TEST_F(Classify, SplitsOperandsLikeGit) {
    struct Case {
        const char* name;
        Strings operands;
        Strings revisions;
        Strings paths;
        std::string error = "";
    };
    const Case cases[] = {
        {"branch_of_a_member", {"topic"}, {"topic"}, {}},
        {"file_of_the_root", {"README"}, {}, {"README"}},
        {"revisions_then_paths", {"main", "+snap", "a..b", "README", "docs/guide.md"},
         {"main", "+snap", "a..b"}, {"README", "docs/guide.md"}},
        {"deleted_file_after_a_path", {"README", "deleted.txt"}, {}, {"README", "deleted.txt"}},
        {"absolute_path_inside", {(root_ / "docs").string()}, {}, {(root_ / "docs").string()}},
        {"the_root_itself", {"."}, {}, {"."}},
        {"revision_after_a_path", {"README", "main"}, {}, {}, ambiguity("main", after_path)},
        {"range_after_a_path", {"README", "main..topic"}, {}, {}, ambiguity("main..topic", after_path)},
        {"snapshot_after_a_path", {"README", "+s"}, {}, {}, ambiguity("+s", after_path)},
        {"branch_and_directory", {"docs"}, {}, {}, ambiguity("docs", both)},
        {"neither", {"nothing-here"}, {}, {}, ambiguity("nothing-here", neither)},
        // Spelled like ranges, but a side touching "/" names no revision: these are paths.
        {"climbing_path", {"docs/../README"}, {}, {"docs/../README"}},
        {"climbing_path_after_a_path", {"README", "docs/../gone"}, {}, {"README", "docs/../gone"}},
        // Above the root nothing exists in the workspace, even when the file system has it.
        {"climbs_above_the_root", {"../outside.txt"}, {}, {}, ambiguity("../outside.txt", neither)},
        {"absolute_path_outside", {root_.parent_path().string()}, {}, {},
         ambiguity(root_.parent_path().string(), neither)},
        // Git would read only "main": the whole text is neither a revision nor a path.
        {"nul_byte", {std::string("main\0x", 6)}, {}, {}, ambiguity(std::string("main\0x", 6), neither)},
    };
    for (const auto& c : cases) {
        const auto got = classify_operands(c.operands, context());
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
            EXPECT_EQ(*got, (ClassifiedOperands{c.revisions, c.paths})) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), qov_core::ModelError(ErrorCode::InvalidRequest, c.error)) << c.name;
        }
    }
}

TEST_F(Classify, AsksTheResolverOnlyWhereTheAnswerMatters) {
    const auto got = classify_operands(Strings{"+snap", "a...b", "README", "docs", "gone.txt"}, context());
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    // Snapshot and range operands are revisions by their spelling; after the first path an
    // existing path is taken as it is; only what does not exist is checked for a revision.
    EXPECT_EQ(asked_, (std::map<std::string, int>{{"README", 1}, {"gone.txt", 1}}));

    asked_.clear();
    EXPECT_FALSE(classify_operands(Strings{"README", "main..topic"}, context()).has_value());
    EXPECT_EQ(asked_.count("main..topic"), 0u);
}

TEST_F(Classify, NamesTheCommandAndPassesResolverErrorsOn) {
    auto ctx = context();
    const auto log = classify_operands_for_command(Strings{"README", "topic"}, ctx, "qov log");
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().message, ambiguity("topic", after_path, "qov log"));

    ctx.resolver = [](std::span<const path>, std::string_view) -> Result<bool> {
        return qov_core::fail(ErrorCode::GitCommandFailed, "broken");
    };
    const auto failed = classify_operands(Strings{"README"}, ctx);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), qov_core::ModelError(ErrorCode::GitCommandFailed, "broken"));
}

TEST_F(Classify, DefaultResolverPassesOverCandidatesThatAreNoRepository) {
    const std::vector<path> candidates = {root_ / "missing", root_ / "docs", root_ / "app"};
    EXPECT_EQ(default_rev_resolver(candidates, "topic"), Result<bool>(true));
    EXPECT_EQ(default_rev_resolver(candidates, "no-such-branch"), Result<bool>(false));
    EXPECT_EQ(default_rev_resolver(candidates, ""), Result<bool>(false));
    EXPECT_EQ(default_rev_resolver({}, "main"), Result<bool>(false));
}

}  // namespace
