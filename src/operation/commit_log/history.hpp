#pragma once

// One repository's history as the commit log reads it: the basic values (target, degradation,
// entry) and the reader that yields a history's commits newest first. A reader never fails:
// every problem becomes one degradation event, after which it yields nothing more.
//
// Histories limited to paths are walked by one long-lived `git rev-list` child per history whose
// output is read id by id, so reading n commits costs one process and one history walk; the
// child is killed and reaped when the reader is dropped before the end.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <git2.h>

#include "artifact/source_kind.hpp"
#include "git/git2_handles.hpp"
#include "git/git_command.hpp"
#include "operation/commit_log/filter.hpp"

namespace qov_core::operation::commit_log {

inline constexpr std::string_view root_target_id = "@root";

struct CommitLogTarget {
    std::string id;    // member id, or "@root"
    std::string path;  // member path, or "." for the root
    artifact::ArtifactSourceKind source_kind = artifact::ArtifactSourceKind::Git;

    bool operator==(const CommitLogTarget&) const = default;
};

// Why a target yields no further commits.
enum class DegradationReason : std::uint8_t {
    NotGitMember = 0,
    RepositoryUnavailable = 1,  // cannot be opened, or its tags cannot be inspected
    UnbornHead = 2,
    RevisionUnresolved = 3,
    SnapshotUnresolved = 4,
    LockUnresolved = 5,
    GitFailure = 6,  // HEAD or merge bases unresolved, or reading the history failed
};

struct CommitLogDegradation {
    CommitLogTarget target;
    std::string message;
    std::optional<std::string> revision;  // the operand as the user wrote it
    DegradationReason reason = DegradationReason::GitFailure;

    bool operator==(const CommitLogDegradation&) const = default;
};

// A signature exactly as stored: name and e-mail are raw bytes.
struct CommitLogIdentity {
    std::string name;
    std::string email;
    std::int64_t time = 0;    // seconds since the epoch
    std::int32_t offset = 0;  // minutes east of UTC

    bool operator==(const CommitLogIdentity&) const = default;
};

struct CommitLogEntry {
    CommitLogTarget target;
    std::string commit_id;             // lower-case hexadecimal
    std::vector<std::string> parents;  // in the commit's parent order
    CommitLogIdentity author;
    CommitLogIdentity committer;
    std::string message;  // raw bytes as stored, trailing line feed included

    bool operator==(const CommitLogEntry&) const = default;
};

using CommitLogEvent = std::variant<CommitLogEntry, CommitLogDegradation>;

// A degradation event of a failed read (reason 6, not tied to an operand).
CommitLogEvent degradation(const CommitLogTarget& target, std::string message);
CommitLogIdentity identity(const git_signature& signature);
CommitLogEntry entry(const CommitLogTarget& target, const git_commit& commit);

class RepositoryMessages;

// One target's readable history: an open repository with the ids to walk from and to hide, or
// the degradation that stands in for it.
struct RepositoryHistory {
    struct Open {
        git::RepoPtr repository;
        std::vector<git_oid> start;   // in order, without duplicates
        std::vector<git_oid> hidden;  // their histories are left out
    };

    filter::CommitLogFilters filters;
    CommitLogTarget target;
    std::vector<std::string> pathspecs;  // the walk is limited to these when not empty
    std::variant<Open, CommitLogDegradation> source;

    // The reader borrows the history, which must outlive it.
    RepositoryMessages messages() const;
};

// The iterator over one history, newest first, filtered by the history's filters (degradations
// are never filtered).
class RepositoryMessages {
public:
    std::optional<CommitLogEvent> next();

private:
    friend struct RepositoryHistory;

    struct RevisionWalk {
        git::Git2Ptr<git_revwalk, git_revwalk_free> walker;
    };
    // The child starts on the first step, so that opening a history costs no process.
    struct PathWalk {
        std::optional<git::ChildLines> child;
    };
    struct Single {
        CommitLogEvent event;
    };
    struct Done {};
    using MessagesState = std::variant<RevisionWalk, PathWalk, Single, Done>;

    RepositoryMessages(const RepositoryHistory& history, MessagesState state)
        : history_(&history), state_(std::move(state)) {}

    // The degradation of a failed step; the reader is done afterwards.
    CommitLogEvent fail(std::string message);
    static MessagesState single(CommitLogEvent event) { return Single{std::move(event)}; }

    // One unfiltered step of each walk: a commit's event, or the end.
    std::optional<CommitLogEvent> step(RevisionWalk& walk);
    std::optional<CommitLogEvent> step(PathWalk& walk);
    std::vector<std::string> path_walk_arguments() const;

    const RepositoryHistory* history_;
    MessagesState state_;
};

}  // namespace qov_core::operation::commit_log
