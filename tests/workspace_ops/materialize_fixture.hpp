/*
 * Builds workspaces in steps that feed one another: remote_member commits to a source repository,
 * clones it bare and returns a record, manifest_entry and at turn that record into a manifest
 * entry and a lock row, and remote_workspace joins both for a list of members. The free functions
 * fill in requests with an id of their own. The sink guards its list with a mutex because a run
 * may deliver events from worker threads.
 */
#pragma once

// Workspaces whose members have real bare remotes on the local disk, for the materialize,
// snapshot and capture tests, and a sink that keeps the events of a run.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "operation/event_sink.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "workspace_fixture.hpp"

namespace qov_workspace_ops_test {

namespace msg = qov_core::protocol::messages;

class CollectingSink : public qov_core::operation::eventemitter::EventSink {
public:
    void deliver(msg::OperationEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy taken under the lock, so a test may sort or slice it, and a later run does
    // not change what was already fetched.
    std::vector<msg::OperationEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    // Mutable because the const reader has to lock it too.
    mutable std::mutex mutex_;
    std::vector<msg::OperationEvent> events_;
};

inline msg::RequestMeta request_meta() {
    // A static in an inline function is one object for the whole program, so ids go on as mat-1,
    // mat-2 across test files. The increment is not synchronized: make requests from the test's
    // thread.
    static int counter = 0;
    msg::RequestMeta meta;
    meta.request_id = "mat-" + std::to_string(++counter);
    meta.schema_version = "qov.protocol/v0";
    return meta;
}

// A selection of these member tokens.
inline msg::Selection members_selection(std::vector<std::string> tokens) {
    msg::Selection selection;
    selection.members = std::move(tokens);
    return selection;
}

// Without a name the target holds nullopt, which the tests use to provoke the refusal of unnamed
// targets.
inline msg::MaterializeRequest materialize_request(msg::MaterializeTargetKind kind,
                                                   std::optional<std::string> name = std::nullopt) {
    msg::MaterializeRequest request;
    request.meta = request_meta();
    request.target = msg::MaterializeTarget{kind, std::move(name), std::nullopt};
    return request;
}

struct RemoteMember {
    std::string id;
    std::string path;
    std::filesystem::path remote;  // a bare repository
    std::string head;              // the remote's main
};

class MaterializeTest : public WorkspaceTest {
protected:
    // A bare remote whose main holds `commits` commits; its tip is `head`.
    RemoteMember remote_member(const std::string& id, const std::string& path, int commits = 2) {
        // The id names the directories of the source and the remote, so it must be unique within a
        // test.
        const auto source = dir("sources/" + id);
        qov_test::init_repo(source);
        std::string head;
        // With commits = 3 this commits f0, f1 and f2, so main~2 is the commit that added f0 and
        // head is the one that added f2. With 0 the head stays empty.
        for (int i = 0; i < commits; ++i) {
            head = qov_test::commit_file(source, "f" + std::to_string(i), "v" + std::to_string(i) + "\n",
                                         "commit " + std::to_string(i));
        }
        const auto remote = dir("remotes/" + id + ".git");
        qov_test::git_ok(tmp_.path(), {"clone", "-q", "--bare", source.string(), remote.string()});
        return RemoteMember{id, path, remote, head};
    }

    static ManifestMember manifest_entry(const RemoteMember& m) {
        ManifestMember entry = member(m.id, m.path);
        entry.remotes.push_back(RemoteArtifact{"origin", m.remote.string(), true, true});
        return entry;
    }

    static ResolvedMemberArtifact at(const RemoteMember& m, std::string commit, std::string branch = "main") {
        // Drops the four characters of the "mem_" prefix, so mem_a gets the source src_a. An id
        // shorter than four characters makes substr throw.
        ResolvedMemberArtifact row = lock_row(m.path, "src_" + m.id.substr(4));
        row.commit = std::move(commit);
        row.branch = std::move(branch);
        // Goes with the branch set above: the row describes a member on a branch, not a detached
        // one.
        row.detached = false;
        return row;
    }

    // A committed workspace whose lock pins every member at its remote's main.
    std::filesystem::path remote_workspace(const std::string& name, const std::vector<RemoteMember>& members) {
        std::vector<ManifestMember> entries;
        std::map<std::string, ResolvedMemberArtifact> rows;
        for (const auto& m : members) {
            entries.push_back(manifest_entry(m));
            // Rows are keyed by member id, and emplace keeps the first row if an id comes twice.
            rows.emplace(m.id, at(m, m.head));
        }
        return workspace(name, std::move(entries), std::move(rows));
    }
};

}  // namespace qov_workspace_ops_test
