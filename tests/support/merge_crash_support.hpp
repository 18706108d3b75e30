#pragma once

// What the crash runs over the coordinated merge's front door share: one merge command as the
// module runs it, the workspace as a comparable snapshot (every branch's history and reflog,
// worktree, index, the root's files, the records), the advice a refusal gives followed as a user
// would, and the run over every mutating call of one command (tests/support/crash_driver.hpp) with
// its figures.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "git/backend.hpp"
#include "protocol/messages/merge.hpp"
#include "support/crash_driver.hpp"
#include "support/faulty_file_system.hpp"

namespace qov_test::merge_crash {

using Outcome = std::optional<std::string>;  // none: the merge completed or was aborted; else what it answered

// A merge request as the module gets it, made at the workspace root.
qov_core::protocol::messages::MergeRequest merge_request(qov_core::protocol::messages::MergeOp op,
                                                         const std::string& request_id,
                                                         const std::filesystem::path& root);

// One merge command through the front door, its operation id "op_<request id>": the request id, and
// so the merge id and every id minted from it, is the same in every run of the same command. A
// terminal answer (completed, aborted) is none; any other is "answered <state>" followed by what
// each unsettled participant says of itself. `supported`, when given, learns whether the answer says
// the volume supports crash recovery.
Outcome merge_command(const qov_core::git::Git2Repository& backend, const std::filesystem::path& root,
                      qov_core::protocol::messages::MergeRequest request, bool* supported = nullptr);

// Whether a merge is open, as every command of the workspace decides it; an unreadable record counts
// as open (a command must then say what to do).
bool open_record_exists(const std::filesystem::path& root);
// Whether a merge record was archived.
bool archived_record_exists(const std::filesystem::path& root);

// What a workspace holds, keyed by what each value describes.
using Snapshot = std::map<std::string, std::string>;

// The commits of one repository, as one `git log --all` lists them, and an in-process reader of
// the rest (references, index, trees, blobs); both defined with the snapshot.
struct History;
class RepositoryReader;

// Takes snapshots of a workspace in which every commit id made by a run is replaced by what the
// commit is (its message, parents and tree), the marker id a run mints by a placeholder, and every
// millisecond time and SHA-256 digest masked (the digests cover files that name the marker), so that
// two runs of the same command compare equal. Per repository it runs two git processes (one log of
// every commit, one status); the references and their logs, HEAD, the merge state and lock files are
// read from Git's own files and the index, trees and blobs in-process.
class WorkspaceState {
public:
    // The commits every repository of the workspace holds before the command runs (added to those
    // remembered before).
    void remember_before(const std::vector<std::filesystem::path>& repos);

    // The root's files below qov.conf, .qov/merge and .qov/stash, and per repository its branches,
    // qov refs and the stash (every commit each reaches, and its reflog), HEAD, index, status, merge
    // state, lock files Git left, and every commit reachable before that no longer is. A temporary of
    // the durable writer shows as left behind.
    Snapshot snapshot(const std::filesystem::path& root, const std::vector<std::filesystem::path>& repos);

    // Temporaries of killed record rewrites seen by the snapshots so far: a killed rewrite leaves its
    // temporary by design (its name is its process's own, never reused), so those are only counted.
    int record_temporaries = 0;

private:
    void name_new_commits(const std::filesystem::path& repo, const History& history, const RepositoryReader& reader);
    std::string reachable_from(const History& history, const std::string& tip) const;
    std::string entries(const RepositoryReader& reader, const std::string& listing, std::size_t id_field);
    std::string blob_text(const RepositoryReader& reader, const std::string& id);
    std::string normalised(std::string text) const;

    std::map<std::filesystem::path, std::set<std::string>> before_;
    std::map<std::string, std::string> names_;
    std::map<std::string, std::string> blobs_;  // a blob id names the same bytes in every repository and run
    std::vector<std::string> markers_;
};

// Whether the two are equal, with a test failure for every difference.
bool expect_same(const Snapshot& expected, const Snapshot& actual);

// What a user does after an interrupted command, as the answers advise, until `over` holds (by
// default: no merge is open and one is archived): runs `next` (which picks the command), removes a
// lock file a killed Git process left, removes worktree changes an answer calls unrelated, runs the
// command again when told to. Gives what the commands answered on the way; a failure when the advice
// did not lead there.
std::vector<std::string> follow_advice(const std::filesystem::path& root, const std::function<Outcome()>& next,
                                       const std::function<bool()>& over = {});

// What one crash matrix found.
struct MatrixFigures {
    std::uint64_t steps = 0;  // the calls stopped at
    std::uint64_t runs = 0;   // the runs made (every call's, unless some were left out)
    int killed = 0;
    int converged = 0;
    double seconds = 0;
    std::map<std::string, int> refusals;  // each answer on the way to the end, the root masked
    std::map<std::string, int> steps_by_call;  // the steps by the call or Git effect stopped at
};

struct CrashMatrix {
    std::filesystem::path root;
    // In the parent before every child: lays down the starting workspace.
    std::function<void()> prepare;
    // In the child: the interrupted command.
    std::function<Outcome()> command;
    // In the parent after each child: the advice followed (follow_advice) up to the end.
    std::function<std::vector<std::string>()> recover;
    // The workspace as the undisturbed command left it, and the workspace now.
    Snapshot expected;
    std::function<Snapshot()> snapshot;
    // In the parent after each recovery, when given: what else must hold.
    std::function<void()> after;
    // When given, only the calls it picks (see enumerate_faults).
    FaultSelect select;
    // When given, the mutating calls of the undisturbed command: a stop before or after a call must
    // meet the call of the same number there (a selection by number relies on it).
    std::vector<MutatingCall> undisturbed_calls;
};

// Picks, in call order, every call but a flush of a directory that no call changed since its last
// flush: a stop there leaves what a stop at the call before leaves.
FaultSelect changing_calls();
// Picks, in call order, the changing calls of a command but, of the merge record's durable rewrites
// (every command rewrites the record by the same steps, which the abort without preservation meets
// at each call), only their commits: the rename or publication that makes a new record or archive.
FaultSelect record_commits_and_beside();
// Picks, in call order, the changing calls but those of the merge record.
FaultSelect beside_the_record();

// Runs the command once per mutating call with `fault` there, each run followed by the recovery and
// the workspace compared with the undisturbed end.
MatrixFigures run_crash_matrix(FaultyFileSystem& faulty, CallFault fault, const CrashMatrix& matrix);

// "[ matrix   ] <what>: N steps, ..." with every refusal met, on one line.
void print_figures(std::string_view what, const MatrixFigures& figures, int record_temporaries);

}  // namespace qov_test::merge_crash
