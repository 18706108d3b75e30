#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "support/temp_dir.hpp"
#include "workspace/discovery.hpp"

namespace {

namespace fs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::workspace::discover_workspace_root;
using qov_core::workspace::preflight_create_workspace;

// The refusal names where the walk began, as it was given.
ModelError no_manifest(const fs::path& start) {
    return ModelError(ErrorCode::WorkspaceNotFound,
                      "qov.conf/qov.yml missing in " + start.native() + " and every directory above it");
}

// A workspace at tmp/ws with a member directory and a file inside it.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "qov.conf");
        qov_test::write_file(root() / "qov.conf/qov.yml", "schema: qov.workspace/v0\n");
        fs::create_directories(root() / "libs/core/src");
        qov_test::write_file(root() / "libs/core/src/main.c", "int main;\n");
    }
    fs::path root() const { return tmp_ / "ws"; }

    qov_test::TempDir tmp_;
};

TEST_F(Discovery, FindsTheRootFromAnyPathBelowIt) {
    EXPECT_EQ(discover_workspace_root(root()), root());
    EXPECT_EQ(discover_workspace_root(root() / "libs"), root());
    EXPECT_EQ(discover_workspace_root(root() / "libs/core/src"), root());
    EXPECT_EQ(discover_workspace_root(root() / "libs/core/src/main.c"), root());
    EXPECT_EQ(discover_workspace_root(root() / "qov.conf"), root());
    // The manifest itself gives the directory above qov.conf.
    EXPECT_EQ(discover_workspace_root(root() / "qov.conf/qov.yml"), root());
    // Nothing need exist below the root: the walk is lexical.
    EXPECT_EQ(discover_workspace_root(root() / "not/yet/made"), root());
}

TEST_F(Discovery, GivesTheRootAsReachedNotCanonical) {
    EXPECT_EQ(discover_workspace_root(root() / "libs/core/"), root());
    EXPECT_EQ(discover_workspace_root(root() / "libs/./core"), root());
    EXPECT_EQ(discover_workspace_root(root().string() + "/")->native(), root().native() + "/");
    // ".." is removed as a component, not resolved: ws/libs/.. is tested as it stands.
    EXPECT_EQ(discover_workspace_root(root() / "libs/.."), root() / "libs/..");
}

TEST_F(Discovery, WalksARelativePathDownToTheWorkingDirectory) {
    const fs::path saved = fs::current_path();
    fs::current_path(root());
    EXPECT_EQ(discover_workspace_root("libs/core/src"), fs::path(""));
    // The walk ends at the working directory; it does not go on above it.
    fs::current_path(root() / "libs");
    const auto below = discover_workspace_root("core/src");
    fs::current_path(saved);
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error(), no_manifest("core/src"));
}

TEST_F(Discovery, RefusesWhenNoManifestIsFound) {
    const auto refused = discover_workspace_root(tmp_ / "elsewhere/deep");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), no_manifest(tmp_ / "elsewhere/deep"));
    EXPECT_FALSE(refused.error().member_id || refused.error().member_path);
}

TEST_F(Discovery, AcceptsOnlyARegularFileAsManifest) {
    // A workspace whose manifest is a directory is no workspace; the walk goes on above it.
    const fs::path inner = tmp_ / "odd";
    fs::create_directories(inner / "qov.conf/qov.yml");
    fs::create_directories(inner / "sub");
    EXPECT_EQ(discover_workspace_root(inner / "sub").error(), no_manifest(inner / "sub"));

    // A manifest reached through a link counts.
    const fs::path linked = tmp_ / "linked";
    fs::create_directories(linked / "qov.conf");
    fs::create_symlink(root() / "qov.conf/qov.yml", linked / "qov.conf/qov.yml");
    EXPECT_EQ(discover_workspace_root(linked), linked);
    // A dangling link does not.
    fs::remove(root() / "qov.conf/qov.yml");
    EXPECT_EQ(discover_workspace_root(linked).error(), no_manifest(linked));
}

TEST_F(Discovery, PreflightRefusesAnExistingOrEnclosingWorkspace) {
    const auto here = preflight_create_workspace(root());
    ASSERT_FALSE(here);
    EXPECT_EQ(here.error(), ModelError(ErrorCode::WorkspaceAlreadyExists, "target already contains a QOV workspace"));

    const ModelError nested(ErrorCode::NestedWorkspace, "cannot create a QOV workspace inside another QOV workspace");
    EXPECT_EQ(preflight_create_workspace(root() / "libs/core").error(), nested);
    EXPECT_EQ(preflight_create_workspace(root() / "not/yet/made").error(), nested);

    // Any entry of the manifest's name counts here, a directory too.
    fs::create_directories(tmp_ / "odd/qov.conf/qov.yml");
    EXPECT_EQ(preflight_create_workspace(tmp_ / "odd").error().code, ErrorCode::WorkspaceAlreadyExists);
    EXPECT_EQ(preflight_create_workspace(tmp_ / "odd/x").error().code, ErrorCode::NestedWorkspace);
}

TEST_F(Discovery, PreflightGivesBackAFreeTarget) {
    EXPECT_EQ(preflight_create_workspace(tmp_ / "fresh"), tmp_ / "fresh");
    EXPECT_EQ(preflight_create_workspace(tmp_ / "fresh/deeper/"), tmp_ / "fresh/deeper/");
}

}  // namespace
