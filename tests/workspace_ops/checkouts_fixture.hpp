#pragma once

// Workspaces whose members are checked out below the root as plain local repositories (no
// remotes), for the branch, stash and materialize-to-a-branch tests. The root's exclude file
// hides the member checkouts, as the system's managed block does, so the root is clean.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "materialize_fixture.hpp"

namespace qov_workspace_ops_test {

struct Checkout {
    std::string id;
    std::string path;
};

class CheckoutsTest : public WorkspaceTest {
protected:
    // A committed workspace whose members each hold `commits` commits on "main" (file "f<i>"),
    // with lock rows at their HEAD.
    std::filesystem::path checkout_workspace(const std::string& name, const std::vector<Checkout>& checkouts,
                                             int commits = 1) {
        std::vector<ManifestMember> members;
        std::map<std::string, ResolvedMemberArtifact> rows;
        const auto root = dir(name);
        std::string excluded;
        for (const Checkout& c : checkouts) {
            const auto repo = root / c.path;
            qov_test::init_repo(repo);
            std::string head;
            for (int i = 0; i < commits; ++i) {
                head = qov_test::commit_file(repo, "f" + std::to_string(i), c.id + " v" + std::to_string(i) + "\n",
                                             "commit " + std::to_string(i));
            }
            members.push_back(member(c.id, c.path));
            ResolvedMemberArtifact row = lock_row(c.path, "src_" + c.id.substr(4));
            row.commit = head;
            row.branch = "main";
            row.detached = false;
            rows.emplace(c.id, std::move(row));
            excluded += "/" + c.path + "/\n";
        }
        qov_test::init_repo(root);
        qov_test::write_file(root / ".git/info/exclude", excluded + "/.qov/\n");
        return workspace(name, std::move(members), std::move(rows));
    }

    static msg::Selection select(std::vector<std::string> tokens) {
        msg::Selection selection;
        selection.members = std::move(tokens);
        return selection;
    }

    static std::string head_of(const std::filesystem::path& repo) { return qov_test::rev_parse(repo, "HEAD"); }
    static std::string branch_of(const std::filesystem::path& repo) {
        std::string out = qov_test::run_git_in(repo, {"symbolic-ref", "-q", "--short", "HEAD"}).out;
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    static bool has_branch(const std::filesystem::path& repo, const std::string& name) {
        return qov_test::run_git_in(repo, {"rev-parse", "-q", "--verify", "refs/heads/" + name}).exit_code == 0;
    }
};

}  // namespace qov_workspace_ops_test
