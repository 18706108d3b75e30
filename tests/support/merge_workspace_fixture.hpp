#pragma once

// A live workspace for the merge engine's tests: a root made by create_workspace, members added
// as existing repositories, each with a "feature" branch shaped for one kind of merge, and a
// valid version 1 record built from their live commits. A test moves the repositories and the
// record to the state it needs (the helpers below run the real `git`), writes the record as the
// open one and runs the engine against the root.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/merge_record_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qov_test::merge_workspace {

using Record = qov_test::merge_fixture::Record;

// What a member's "feature" branch holds against its "main".
enum class SourceShape {
    UpToDate,     // feature is main
    FastForward,  // feature is one commit ahead of main
    CleanMerge,   // both moved on, touching different files
    Conflict,     // both changed "conflict.txt" and "nested/conflict.txt" differently
};

struct LiveMember {
    std::string id;  // "mem_<path>"
    std::string path;
    std::filesystem::path repo;
    SourceShape shape = SourceShape::UpToDate;
    std::string before;  // main's head when the workspace was made
    std::string source;  // feature's head
};

class MergeWorkspace {
  public:
    // Members by path, in the order given; the root is committed with them ("main", one commit
    // after the workspace's own). All of it lies in a new directory under `base`.
    MergeWorkspace(const std::vector<std::pair<std::string, SourceShape>>& members,
                   const std::filesystem::path& base = std::filesystem::temp_directory_path());

    const std::filesystem::path& root() const { return root_; }
    const std::string& workspace_id() const { return workspace_id_; }
    const std::string& root_head() const { return root_head_; }
    const std::vector<LiveMember>& members() const { return members_; }
    const LiveMember& member(std::string_view id) const;

    // Commits the marker of an earlier workspace commit into the root, as every workspace that
    // was committed once keeps beside its integrity marker; the root's head moves to that commit,
    // so records made afterwards start from it. Gives the marker's path below the root.
    std::string commit_earlier_marker();

    // A record of the merge of "feature" into "main" over the selected members (every member when
    // empty) and, with `with_root`, the workspace root (up to date: its source is its head). State
    // executing, every participant planned, no pending action; the baseline holds the live
    // manifest and lock.
    Record record(const std::vector<std::string>& selected = {}, bool with_root = false) const;

    // The record finalizing with its acceptance frozen and its publication candidate prepared
    // against the live root, as the engine does once every participant settled (the test settles
    // them first). The candidate stands at the baseline: nothing of it is written yet. Without
    // `boundary_changes` the candidate leaves the exclude file as it is.
    Record with_candidate(Record record, bool boundary_changes = true) const;

    // The record as the record writer writes it, written as the open record or the archived one.
    static std::string text_of(const Record& record);
    std::filesystem::path write_open(const Record& record) const;
    std::filesystem::path write_archived(const Record& record) const;
    std::filesystem::path open_path(std::string_view merge_id) const;

    // The member's integration done as the engine does it, with the real `git`; gives the new
    // head. A conflicting merge stops in its native conflict (and gives main's head).
    std::string fast_forward(std::string_view id) const;
    std::string merge(std::string_view id) const;
    void start_conflict(std::string_view id) const;

  private:
    TempDir dir_;
    std::filesystem::path root_;
    std::string workspace_id_;
    std::string root_head_;
    std::vector<LiveMember> members_;
};

}  // namespace qov_test::merge_workspace
