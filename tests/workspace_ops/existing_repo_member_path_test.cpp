#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/handle_create_repo.hpp"

namespace {

namespace fs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::workspace_ops::handle_create_repo::existing_repo_member_path;

TEST(ExistingRepoMemberPath, Table) {
    qov_test::TempDir tmp;
    const fs::path root = tmp / "ws";
    fs::create_directories(root / "libs/core");
    fs::create_directories(root / "other");
    fs::create_directories(tmp / "ws-sibling/repo");
    fs::create_directory_symlink(root / "libs/core", root / "alias");
    fs::create_directory_symlink(root, tmp / "ws-link");

    const std::string escape = "repository_path must be inside the workspace when member_path is omitted";
    const std::string elsewhere = "member_path must point at repository_path";
    struct Case {
        fs::path root;
        fs::path repository;
        std::optional<std::string> member_path;
        std::string expected;  // the member path, or the PathEscape message
        bool accepted;
    };
    const std::vector<Case> cases = {
        {root, root / "libs/core", std::nullopt, "libs/core", true},
        {root, root / "libs/./x/../core", std::nullopt, "libs/core", true},
        {root, root / "libs/core", "libs/core", "libs/core", true},
        // A member path that reaches the repository through a link names it.
        {root, root / "libs/core", "alias", "alias", true},
        // The repository reached through a link is where the link points.
        {root, root / "alias", std::nullopt, "libs/core", true},
        // A root given through a link is the same root.
        {tmp / "ws-link", root / "libs/core", std::nullopt, "libs/core", true},
        {root, root / "libs/core", "other", elsewhere, false},
        {root, root / "libs/core", "libs", elsewhere, false},
        {root, tmp / "ws-sibling/repo", std::nullopt, escape, false},  // a shared prefix is not a parent
        {root, tmp / "ws-sibling/repo", "repo", elsewhere, false},
        {root, tmp.path(), std::nullopt, escape, false},
    };
    for (const auto& c : cases) {
        const auto result = existing_repo_member_path(c.root, c.repository, c.member_path);
        if (c.accepted) {
            ASSERT_TRUE(result) << c.repository << ": " << result.error().debug();
            EXPECT_EQ(result->str(), c.expected) << c.repository;
        } else {
            ASSERT_FALSE(result) << c.repository;
            EXPECT_EQ(result.error(), ModelError(ErrorCode::PathEscape, c.expected)) << c.repository;
        }
    }

    // Member path rules are those of every member path.
    EXPECT_EQ(existing_repo_member_path(root, root / "libs/core", "../ws/libs/core").error().message,
              "member path escapes the workspace");
    EXPECT_EQ(existing_repo_member_path(root, root / "qov.conf/x", std::nullopt).error().message,
              "member path uses a reserved QOV prefix");
}

}  // namespace
