/*
 * Runs the bootstrap of a workspace's agent files against a real directory and Git repository and
 * checks file bytes, the index and warnings. Each test arranges files in the root made by SetUp,
 * calls `ensure`, then reads the files and asks Git what changed. Tests that start from existing
 * files commit them first, so the later status shows only what the run did. The cases cover new,
 * current, outdated and edited guides, user text that must survive, problems that only warn, and
 * failures that end the run.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/conf_integrity.hpp"
#include "git/backend.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "workspace_fixture.hpp"
#include "workspace_ops/workspace_bootstrap/agent_files.hpp"

namespace {

namespace fs = std::filesystem;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::workspace_ops::workspace_bootstrap::BootstrapOutcome;
using qov_core::workspace_ops::workspace_bootstrap::ensure_workspace_bootstrap_files_in;
using qov_core::workspace_ops::workspace_bootstrap::managed_agents_qov_contents;
using qov_test::git_ok;
using qov_test::read_file;
using qov_test::write_file;
using qov_workspace_ops_test::native_file_system;

// Compared byte for byte, final newline included; tests put user text in front of it to form the
// expected AGENTS.md.
const std::string ensured_reference = "Read and follow `AGENTS_QOV.md` before doing any work in this workspace.\n";
// The exact layout of a new settings file: two-space indentation and a final newline. A change in
// how the JSON is written fails the comparison even when the content is equal.
const std::string settings_text =
    "{\n  \"permissions\": {\n    \"deny\": [\n      \"Edit(/qov.conf/**)\"\n    ]\n  }\n}\n";
const std::string ensure_marker_file = "qov.conf/markers/conf-integrity.yml";

class EnsureAgentFiles : public qov_workspace_ops_test::WorkspaceTest {
protected:
    void SetUp() override { root_ = workspace("ws"); }

    // Without `force` an edited guide is refused; with it the guide is overwritten. The default
    // matches an ordinary run.
    qov_core::Result<BootstrapOutcome> ensure(bool force = false) {
        return ensure_workspace_bootstrap_files_in(native_file_system(), git_, root_, force);
    }
    // Compares the index with the last commit, so it lists staged paths only, sorted by name.
    std::string staged() { return git_ok(root_, {"diff", "--cached", "--name-only"}); }
    std::string changes() { return git_ok(root_, {"status", "--porcelain", "--untracked-files=all"}); }
    void commit_all() {
        git_ok(root_, {"add", "-A"});
        git_ok(root_, {"commit", "-q", "-m", "agent files"});
    }

    fs::path root_;
    qov_core::git::Git2Repository git_ = qov_core::git::Git2Repository::make();
};

TEST_F(EnsureAgentFiles, NewRootGetsAllThreeFilesStaged) {
    auto outcome = ensure();
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(outcome->warnings, std::vector<std::string>{});
    EXPECT_EQ(read_file(root_ / "AGENTS_QOV.md"), managed_agents_qov_contents());
    EXPECT_EQ(read_file(root_ / "AGENTS.md"), ensured_reference);
    EXPECT_EQ(read_file(root_ / ".claude/settings.json"), settings_text);
    EXPECT_EQ(staged(), ".claude/settings.json\nAGENTS.md\nAGENTS_QOV.md");
    // The blank second column shows that the work tree equals the index: what was staged is the
    // final content, with no later write.
    EXPECT_EQ(changes(), "A  .claude/settings.json\nA  AGENTS.md\nA  AGENTS_QOV.md");
}

TEST_F(EnsureAgentFiles, SecondRunChangesNothing) {
    ASSERT_TRUE(ensure());
    commit_all();
    // Git status cannot reveal a file rewritten with the same bytes, so the modification time is
    // kept to catch that.
    const auto guide_time = fs::last_write_time(root_ / "AGENTS_QOV.md");
    auto again = ensure();
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(again->warnings, std::vector<std::string>{});
    EXPECT_EQ(changes(), "");
    EXPECT_EQ(fs::last_write_time(root_ / "AGENTS_QOV.md"), guide_time) << "a current guide is not rewritten";
}

TEST_F(EnsureAgentFiles, CurrentButUnstagedGuideIsStagedAgain) {
    // The guide has the right content but is unknown to Git. The run must stage it even though it
    // has nothing to write.
    write_file(root_ / "AGENTS_QOV.md", managed_agents_qov_contents());
    write_file(root_ / "AGENTS.md", "# Mine\n" + ensured_reference);
    ASSERT_TRUE(ensure());
    EXPECT_EQ(changes(), "A  .claude/settings.json\nA  AGENTS_QOV.md\n?? AGENTS.md")
        << "AGENTS.md already points to the guide: neither rewritten nor staged";
}

TEST_F(EnsureAgentFiles, UntouchedOldGuideIsReplacedAndUserTextKept) {
    const std::string old_body = "# QOV Workspace\n\nOld advice.\n";
    // The header carries the SHA-256 of the body below it. Here the two agree, which marks the
    // guide as unedited, so an outdated text can be replaced without `force`.
    write_file(root_ / "AGENTS_QOV.md",
               "<!-- qov-managed-file: sha256=" +
                   qov_core::artifact::sha256_hex(std::span(
                       reinterpret_cast<const std::uint8_t*>(old_body.data()), old_body.size())) +
                   " -->\n\n" + old_body);
    // There is no newline at the end, so the run has to finish this line and add a blank one
    // before the reference.
    write_file(root_ / "AGENTS.md", "# House rules");
    write_file(root_ / ".claude/settings.json", "{\"permissions\": {\"deny\": [\"Read(.env)\"]}}");
    commit_all();

    auto outcome = ensure();
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(read_file(root_ / "AGENTS_QOV.md"), managed_agents_qov_contents());
    EXPECT_EQ(read_file(root_ / "AGENTS.md"), "# House rules\n\n" + ensured_reference);
    // The user's entry stays first and the new one follows it. The file is written out in the
    // standard layout, so its original single-line form is lost.
    EXPECT_EQ(read_file(root_ / ".claude/settings.json"),
              "{\n  \"permissions\": {\n    \"deny\": [\n      \"Read(.env)\",\n      \"Edit(/qov.conf/**)\"\n"
              "    ]\n  }\n}\n");
    EXPECT_EQ(changes(), "M  .claude/settings.json\nM  AGENTS.md\nM  AGENTS_QOV.md");

    // The reference line is appended once only.
    commit_all();
    ASSERT_TRUE(ensure());
    EXPECT_EQ(read_file(root_ / "AGENTS.md"), "# House rules\n\n" + ensured_reference);
    EXPECT_EQ(changes(), "");
}

TEST_F(EnsureAgentFiles, EditedGuideIsRefusedBeforeAnythingIsWrittenUnlessForced) {
    // Adding a line leaves the old hash in the header, which no longer fits the body. That
    // mismatch is what counts as a local edit.
    std::string edited = managed_agents_qov_contents();
    edited += "My own rule.\n";
    write_file(root_ / "AGENTS_QOV.md", edited);

    auto refused = ensure(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ModelError(ErrorCode::PermissionDenied,
                                          "AGENTS_QOV.md has local edits or is missing a trusted qov-managed-file "
                                          "header; rerun with --force to overwrite"));
    // The guide is judged before the other files are touched, so a refusal leaves no half-done
    // set: no AGENTS.md, no settings and an empty index.
    EXPECT_EQ(read_file(root_ / "AGENTS_QOV.md"), edited);
    EXPECT_FALSE(fs::exists(root_ / "AGENTS.md"));
    EXPECT_FALSE(fs::exists(root_ / ".claude"));
    EXPECT_EQ(staged(), "");

    auto forced = ensure(true);
    ASSERT_TRUE(forced) << forced.error().debug();
    // Forcing drops the user's added line; the guide is replaced as a whole and not merged.
    EXPECT_EQ(read_file(root_ / "AGENTS_QOV.md"), managed_agents_qov_contents());
    EXPECT_EQ(staged(), ".claude/settings.json\nAGENTS.md\nAGENTS_QOV.md");
}

TEST_F(EnsureAgentFiles, WarningsComeSettingsFirstThenMarker) {
    // Valid JSON, but an array has no place for `permissions.deny`. The run leaves the file alone,
    // warns and goes on.
    write_file(root_ / ".claude/settings.json", "[\"not an object\"]");
    write_file(root_ / ensure_marker_file, "schema: [unterminated\n");
    commit_all();

    auto outcome = ensure();
    ASSERT_TRUE(outcome) << outcome.error().debug();
    ASSERT_EQ(outcome->warnings.size(), 2u);
    EXPECT_EQ(outcome->warnings[0],
              "left .claude/settings.json untouched (top level is not a JSON object); add Edit(/qov.conf/**) to its "
              "permissions.deny by hand");
    // Only the start is compared, because the text in the parentheses gives the cause of the read
    // failure.
    EXPECT_TRUE(outcome->warnings[1].starts_with(ensure_marker_file + " could not be read (")) << outcome->warnings[1];
    EXPECT_EQ(read_file(root_ / ".claude/settings.json"), "[\"not an object\"]");
    EXPECT_EQ(changes(), "A  AGENTS.md\nA  AGENTS_QOV.md") << "the untouched settings file is not staged";
}

TEST_F(EnsureAgentFiles, MissingMarkerIsWrittenAndStaged) {
    // Removes the marker from both the index and the disk. The commit that follows makes the
    // absence the baseline, so the marker written by the run shows up as newly staged.
    git_ok(root_, {"rm", "-q", ensure_marker_file});
    git_ok(root_, {"commit", "-q", "-m", "no marker"});
    auto outcome = ensure();
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_TRUE(fs::exists(root_ / ensure_marker_file));
    EXPECT_EQ(staged(), ".claude/settings.json\nAGENTS.md\nAGENTS_QOV.md\n" + ensure_marker_file);
}

TEST_F(EnsureAgentFiles, FailuresEndTheRunAndKeepWhatWasWritten) {
    // Not UTF-8: refused even when forced, before anything is written.
    write_file(root_ / "AGENTS.md", "\xff\xfe");
    auto unreadable = ensure(true);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code, ErrorCode::IoError);
    EXPECT_FALSE(fs::exists(root_ / "AGENTS_QOV.md"));
    // Clears the unreadable file so that the second half fails only for the missing repository.
    fs::remove(root_ / "AGENTS.md");

    // A root that is no Git repository: the guide is written, then staging fails.
    fs::remove_all(root_ / ".git");
    auto unstaged = ensure();
    ASSERT_FALSE(unstaged);
    // The written guide is not rolled back. Each file is staged before the next is handled, so the
    // failure comes before AGENTS.md is created.
    EXPECT_EQ(read_file(root_ / "AGENTS_QOV.md"), managed_agents_qov_contents());
    EXPECT_FALSE(fs::exists(root_ / "AGENTS.md")) << "nothing after the failed step";
}

}  // namespace
