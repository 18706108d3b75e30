#pragma once

// What the publication tests share: a live workspace (tests/support/merge_workspace_fixture) whose
// participants have settled, a record finalizing with its candidate prepared against the live
// root, the record loaded through the real store, and the publication's file writes done by hand
// so that a test can put the root at any point of the publication.

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/backend.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_workspace_fixture.hpp"
#include "workspace/discovery.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/v1_lifecycle/store/checked_store.hpp"

namespace merge_publication_test {

namespace fs = std::filesystem;
namespace git = qov_core::git;
namespace merge = qov_core::workspace_ops::merge;
namespace lifecycle = merge::model::lifecycle;
using merge::v1_lifecycle::StoredV1Record;
using qov_core::ErrorCode;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;
using Record = qov_test::merge_fixture::Record;

inline const std::string lock_path = "qov.conf/qov.lock.yml";
inline const std::string integrity_path = "qov.conf/markers/conf-integrity.yml";

class PublicationTest : public ::testing::Test {
protected:
    MergeWorkspace& workspace(const std::vector<std::pair<std::string, SourceShape>>& members) {
        ws_ = std::make_unique<MergeWorkspace>(members);
        return *ws_;
    }
    const MergeWorkspace& ws() const { return *ws_; }
    const fs::path& root() const { return ws_->root(); }

    // Every selected participant settled as the forward lane settles it: fast-forwarded members
    // moved to their source, the rest (and the root) up to date at their head.
    Record settled(Record r) const {
        for (auto& [id, row] : r.participants) {
            if (id != "@root" && ws_->member(id).shape == SourceShape::FastForward) {
                row.state = lifecycle::ParticipantState::FastForwarded;
                row.resulting_commit = ws_->fast_forward(id);
            } else {
                row.state = lifecycle::ParticipantState::UpToDate;
                row.resulting_commit = row.before_commit;
            }
        }
        return r;
    }

    // The settled record finalizing with its candidate prepared; with `boundary_changes` false
    // the candidate keeps the exclude file as it is.
    Record finalizing(bool with_root, bool boundary_changes = true) const {
        return ws_->with_candidate(settled(ws_->record({}, with_root)), boundary_changes);
    }

    // A merge of the root alone that fast-forwards it over a commit outside qov.conf: the
    // candidate changes neither the lock nor (without `boundary_changes`) the exclude file, and so
    // leaves the integrity marker as it is.
    Record unchanged_candidate(bool boundary_changes = false) {
        workspace({});
        Record r = ws_->record({}, /*with_root=*/true);
        const std::string moved = qov_test::commit_file(root(), "notes.txt", "root work\n", "root work");
        auto& row = r.participants.at("@root");
        row.source_commit = moved;
        row.state = lifecycle::ParticipantState::FastForwarded;
        row.resulting_commit = moved;
        return ws_->with_candidate(std::move(r), boundary_changes);
    }

    const merge::model::common::PublicationCandidate& candidate() const { return *record_.publication->candidate; }
    const std::string& marker_path() const { return *record_.publication->candidate_marker_path; }

    // Writes the record as the open one and keeps it for the helpers below.
    void write(const Record& record) {
        record_ = record;
        ws_->write_open(record);
    }
    StoredV1Record stored() const {
        auto loaded = merge::v1_lifecycle::store::CheckedV1Store(services_).load_open(root(), record_.merge_id);
        if (!loaded) throw std::logic_error("open record did not load: " + loaded.error().message);
        return std::move(*loaded);
    }

    // The publication's writes, done by hand.
    void write_marker() const { qov_test::write_file(root() / marker_path(), candidate().marker_yaml); }
    void write_lock() const { qov_test::write_file(root() / lock_path, candidate().lock_yaml); }
    void write_boundary() const {
        qov_test::write_file(qov_core::workspace::workspace_exclude_path(root()), candidate().boundary_text);
    }
    void write_integrity() const { qov_test::write_file(root() / integrity_path, candidate().conf_integrity->yaml); }
    void stage_candidate() const { qov_test::git_ok(root(), {"add", "--", lock_path, marker_path(), integrity_path}); }

    std::string text(const std::string& relative) const { return qov_test::read_file(root() / relative); }
    std::string root_git(const std::vector<std::string>& args) const { return qov_test::git_ok(root(), args); }

    qov_core::operation_context::OperationServices services_ = git::Git2Repository::make().operation_services();
    std::unique_ptr<MergeWorkspace> ws_;
    Record record_;
};

}  // namespace merge_publication_test
