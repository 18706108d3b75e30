/*
 * Bootstraps workspaces in which one agent file name is a symbolic link that leads out of the
 * root, and checks what happens to the link and to its target. A link at AGENTS.md or in the
 * settings path is left alone and answered with one warning, while a link at AGENTS_QOV.md stops
 * the run unless it is forced. The fixture builds the root and an outside directory, link() plants
 * the link, and expect_outside_unchanged() compares the outside files after the run.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/backend.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "workspace_fixture.hpp"
#include "workspace_ops/workspace_bootstrap/agent_files.hpp"

namespace {

namespace fs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::workspace_ops::workspace_bootstrap::ensure_workspace_bootstrap_files_in;
using qov_core::workspace_ops::workspace_bootstrap::managed_agents_qov_contents;
using qov_core::workspace_ops::workspace_bootstrap::preflight_workspace_bootstrap_files_in;
using qov_test::read_file;
using qov_test::write_file;
using qov_workspace_ops_test::native_file_system;

// Valid JSON with neither the deny rule nor the reference line, so code that wrote through a link
// would have to change it and the comparison would show that.
const std::string outside_text = "{\"outside\": true}\n";
const std::string guide_refusal =
    "AGENTS_QOV.md has local edits or is missing a trusted qov-managed-file header; rerun with --force to overwrite";

// A workspace root in which one agent-file name is a symbolic link to a file (or, for
// ".claude", a directory holding settings.json) outside the root.
class AgentFileLinks : public qov_workspace_ops_test::WorkspaceTest {
protected:
    void SetUp() override { prepare("ws"); }

    // Points root_ and outside_ at a new pair of directories. SetUp() makes the pair "ws"; the
    // table test calls this again for each row, so no row sees the links or files of an earlier
    // one.
    void prepare(const std::string& name) {
        root_ = workspace(name);
        outside_ = dir("outside-" + name);
        write_file(outside_ / "target", outside_text);
        write_file(outside_ / "dir/settings.json", outside_text);
    }

    // The parent must exist before the link is made: for ".claude/settings.json" this creates a
    // real .claude directory that holds the linked file.
    void link(const std::string& name) {
        fs::create_directories((root_ / name).parent_path());
        if (name == ".claude") {
            fs::create_directory_symlink(outside_ / "dir", root_ / name);
        } else {
            fs::create_symlink(outside_ / "target", root_ / name);
        }
    }

    void expect_outside_unchanged() const {
        EXPECT_EQ(read_file(outside_ / "target"), outside_text);
        EXPECT_EQ(read_file(outside_ / "dir/settings.json"), outside_text);
        // The directory must still hold exactly one entry, which also catches a new or temporary
        // file written through a linked .claude.
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside_ / "dir"), fs::directory_iterator()),
                  std::vector<fs::path>{outside_ / "dir/settings.json"});
    }

    fs::path root_;
    fs::path outside_;
    qov_core::git::Git2Repository git_ = qov_core::git::Git2Repository::make();
};

TEST_F(AgentFileLinks, ALinkIsNeverFollowedAndTheUserIsTold) {
    const struct {
        const char* name;
        std::string link;
        std::string warning;  // the one warning the run answers with
    } cases[] = {
        {"agents", "AGENTS.md",
         "left AGENTS.md untouched (AGENTS.md is a symbolic link); add the line \"Read and follow `AGENTS_QOV.md` "
         "before doing any work in this workspace.\" to it by hand"},
        {"settings", ".claude/settings.json",
         "left .claude/settings.json untouched (.claude/settings.json is a symbolic link); add Edit(/qov.conf/**) to "
         "its permissions.deny by hand"},
        {"settings_dir", ".claude",
         "left .claude/settings.json untouched (.claude is a symbolic link); add Edit(/qov.conf/**) to its "
         "permissions.deny by hand"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.name);
        link(c.link);
        // Preflight does not refuse these links; they surface only as a warning from the run that
        // follows.
        ASSERT_TRUE(preflight_workspace_bootstrap_files_in(native_file_system(), root_, false));
        const auto outcome = ensure_workspace_bootstrap_files_in(native_file_system(), git_, root_, false);
        ASSERT_TRUE(outcome) << outcome.error().debug();
        // Comparing the whole vector also proves that no second warning was given.
        EXPECT_EQ(outcome->warnings, std::vector<std::string>{c.warning});
        EXPECT_TRUE(fs::is_symlink(root_ / c.link));
        expect_outside_unchanged();
        // The other files are written as usual.
        EXPECT_EQ(read_file(root_ / "AGENTS_QOV.md"), managed_agents_qov_contents());
    }
}

TEST_F(AgentFileLinks, AGuideThatIsALinkIsNotTrusted) {
    link("AGENTS_QOV.md");
    const auto refused = preflight_workspace_bootstrap_files_in(native_file_system(), root_, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::PermissionDenied);
    EXPECT_EQ(refused.error().message, guide_refusal);
    // The run refuses by itself as well, without relying on the caller to heed preflight, and must
    // leave the link in place.
    ASSERT_FALSE(ensure_workspace_bootstrap_files_in(native_file_system(), git_, root_, false));
    EXPECT_TRUE(fs::is_symlink(root_ / "AGENTS_QOV.md"));
    expect_outside_unchanged();

    // Forced: the link itself is replaced by the guide; its target stays as it was.
    const auto forced = ensure_workspace_bootstrap_files_in(native_file_system(), git_, root_, true);
    ASSERT_TRUE(forced) << forced.error().debug();
    EXPECT_FALSE(fs::is_symlink(root_ / "AGENTS_QOV.md"));
    EXPECT_EQ(read_file(root_ / "AGENTS_QOV.md"), managed_agents_qov_contents());
    expect_outside_unchanged();
}

}  // namespace
