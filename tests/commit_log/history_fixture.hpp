#pragma once

// Workspaces whose members hold histories made to measure: each member's commits are written by
// `git fast-import` with the committer times and messages a test asks for, so that a fixture of
// thousands of commits costs one process per member.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/libgit2_init.hpp"
#include "protocol/messages/commit_log.hpp"
#include "workspace_ops/workspace_fixture.hpp"

namespace qov_commit_log_test {

namespace msg = qov_core::protocol::messages;
namespace fx = qov_workspace_ops_test;

inline constexpr std::int64_t t0 = 1'700'000'000;

struct MadeCommit {
    std::int64_t time;
    std::string message;
};

// The commits on "main", oldest first, each changing the file "f".
inline void import_commits(const std::filesystem::path& repo, const std::vector<MadeCommit>& commits) {
    qov_test::init_repo(repo);
    std::string stream;
    for (std::size_t i = 0; i < commits.size(); ++i) {
        const MadeCommit& c = commits[i];
        const std::string content = fmt::format("{}\n", i);
        stream += fmt::format(
            "commit refs/heads/main\nauthor A U Thor <author@example.invalid> {0} +0000\n"
            "committer A U Thor <author@example.invalid> {0} +0000\ndata {1}\n{2}\nM 644 inline f\ndata {3}\n{4}\n",
            c.time, c.message.size(), c.message, content.size(), content);
    }
    FILE* pipe = ::popen(fmt::format("git -C '{}' fast-import --quiet", repo.string()).c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fwrite(stream.data(), 1, stream.size(), pipe);
    ASSERT_EQ(::pclose(pipe), 0) << "git fast-import failed in " << repo;
}

class HistoryTest : public fx::WorkspaceTest {
protected:
    void SetUp() override { ASSERT_TRUE(qov_core::git::ensure_libgit2_initialized().has_value()); }

    // Members "mem_00", "mem_01", ... at "libs/00", ..., one history each.
    void make_workspace(const std::vector<std::vector<MadeCommit>>& histories) {
        std::vector<qov_core::artifact::ManifestMember> members;
        for (std::size_t i = 0; i < histories.size(); ++i) members.push_back(fx::member(id(i), path(i)));
        root_ = workspace("ws", members);
        for (std::size_t i = 0; i < histories.size(); ++i) import_commits(root_ / path(i), histories[i]);
        count_ = histories.size();
    }

    static std::string id(std::size_t i) { return fmt::format("mem_{:02}", i); }
    static std::string path(std::size_t i) { return fmt::format("libs/{:02}", i); }

    // Every member, without the workspace root.
    msg::LogRequest request(std::optional<msg::LogOptions> options = std::nullopt) const {
        msg::LogRequest r;
        r.meta.request_id = "req_log";
        r.meta.schema_version = "qov.protocol/v0";
        r.meta.workspace = msg::WorkspaceRef{root_.string(), std::nullopt};
        msg::Selection selection;
        for (std::size_t i = 0; i < count_; ++i) selection.members.push_back(id(i));
        r.meta.selection = selection;
        r.options = std::move(options);
        return r;
    }

    static msg::LogOptions limit(std::int64_t n) {
        msg::LogOptions o;
        o.limit = n;
        return o;
    }

    std::filesystem::path root_;
    std::size_t count_ = 0;
};

}  // namespace qov_commit_log_test
