#pragma once

// A workspace whose members are shaped against a branch "feature": up to date, fast-forward, a
// clean true merge or a conflicting one, each a real repository at "repos/<name>" that the root
// ignores, locked as materialized. The root's own "feature" is its "main".

#include <filesystem>
#include <string>
#include <vector>

#include "../workspace_ops/workspace_fixture.hpp"
#include "git/backend.hpp"
#include "protocol/messages/merge.hpp"

namespace qov_merge_plan_test {

namespace ws = qov_workspace_ops_test;

enum class Shape { UpToDate, FastForward, CleanMerge, Conflict };

struct MemberSpec {
    std::string name;  // the member is "mem_<name>" at "repos/<name>"
    Shape shape = Shape::UpToDate;
};

inline void shape_repository(const std::filesystem::path& repo, Shape shape) {
    using qov_test::commit_file;
    using qov_test::git_ok;
    qov_test::init_repo(repo);
    commit_file(repo, "README", "hello\n", "base");
    git_ok(repo, {"branch", "feature"});
    if (shape == Shape::UpToDate) return;
    git_ok(repo, {"checkout", "-q", "feature"});
    commit_file(repo, shape == Shape::Conflict ? "conflict.txt" : "theirs.txt", "theirs\n", "theirs");
    git_ok(repo, {"checkout", "-q", "main"});
    if (shape == Shape::CleanMerge) commit_file(repo, "ours.txt", "ours\n", "ours");
    if (shape == Shape::Conflict) commit_file(repo, "conflict.txt", "ours\n", "ours");
}

class PlanTest : public ws::WorkspaceTest {
  protected:
    // The workspace "ws" with these members; gives its root.
    std::filesystem::path make_workspace(const std::vector<MemberSpec>& specs) {
        std::vector<qov_core::artifact::ManifestMember> members;
        std::map<std::string, qov_core::artifact::ResolvedMemberArtifact> rows;
        for (const auto& spec : specs) {
            auto m = ws::member("mem_" + spec.name, "repos/" + spec.name);
            auto row = ws::lock_row(m.path, m.source_id);
            row.materialized = true;
            rows.emplace(m.id, row);
            members.push_back(std::move(m));
        }
        root_ = workspace("ws", std::move(members), std::move(rows));
        qov_test::write_file(root_ / ".git/info/exclude", "/repos/\n");
        qov_test::git_ok(root_, {"branch", "feature"});
        for (const auto& spec : specs) shape_repository(root_ / "repos" / spec.name, spec.shape);
        return root_;
    }

    std::filesystem::path member_repo(const std::string& name) const { return root_ / "repos" / name; }

    static qov_core::protocol::messages::MergeRequest start_request(bool dry_run = false) {
        qov_core::protocol::messages::MergeRequest request;
        request.meta.request_id = "r1";
        request.meta.schema_version = "1";
        if (dry_run) request.meta.dry_run = true;
        request.op = qov_core::protocol::messages::MergeOp::start;
        request.source_ref = "feature";
        return request;
    }

    qov_core::git::Git2Repository git_ = qov_core::git::Git2Repository::make();
    std::filesystem::path root_;
};

}  // namespace qov_merge_plan_test
