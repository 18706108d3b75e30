#pragma once

// What the gc tests share: archived records crafted in memory (a legacy record that ended aborted
// over the fixture's participants, which the archive road reads without the checks a version 1
// record meets, so that a test can give it any evidence), written into `.qov/merge/done/`.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/git_fixture.hpp"
#include "support/merge_record_fixture.hpp"
#include "workspace_ops/merge/record_wire/v0.hpp"
#include "yaml/bind.hpp"

namespace merge_gc_test {

namespace fx = qov_test::merge_fixture;
namespace lifecycle = qov_core::workspace_ops::merge::model::lifecycle;
using Archived = qov_core::workspace_ops::merge::record_wire::v0::MergeOperationRecordV0;
using Evidence = qov_core::workspace_ops::merge::model::common::PreservationEvidence;

// mem_app at "apps/web" and, with the root, "@root": both aborted where they stood.
inline Archived aborted(bool with_root, const std::string& merge_id = fx::merge_id) {
    const fx::Record v1 = fx::valid_record(with_root ? "executing_with_root" : "executing");
    Archived r{"qov.merge-operation/v0", 0, v1.writer_version, v1.workspace_id, merge_id, v1.operation_id,
               lifecycle::OperationState::Aborted, v1.source_ref, v1.mode, v1.created_at, v1.baseline,
               v1.selected_targets, v1.participants, std::nullopt, {}, {}};
    for (auto& [id, participant] : r.participants) {
        participant.pending_action.reset();
        participant.resulting_commit.reset();
        participant.state = lifecycle::ParticipantState::Aborted;
    }
    return r;
}

inline Evidence backup(std::string ref, std::string commit) {
    return Evidence{std::move(ref), std::move(commit), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

inline Evidence backup_and_stash(std::string ref, std::string commit, std::string stash_object) {
    return Evidence{std::move(ref), std::move(commit), "stash_" + fx::merge_id, std::move(stash_object), std::nullopt,
                    std::nullopt};
}

inline std::string text_of(const Archived& record) {
    auto text = qov_core::yaml::to_text(record);
    if (!text) throw std::logic_error(text.error().message);
    return *text;
}

inline std::filesystem::path done_dir(const std::filesystem::path& root) { return root / ".qov" / "merge" / "done"; }

inline std::filesystem::path write_archived(const std::filesystem::path& root, const std::string& name,
                                            const std::string& text) {
    const auto path = done_dir(root) / (name + ".yaml");
    qov_test::write_file(path, text);
    return path;
}

inline std::filesystem::path write_archived(const std::filesystem::path& root, const Archived& record) {
    return write_archived(root, record.merge_id, text_of(record));
}

// The names in `.qov/merge/done`, sorted.
inline std::vector<std::string> archived_names(const std::filesystem::path& root) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(done_dir(root))) return names;
    for (const auto& entry : std::filesystem::directory_iterator(done_dir(root))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace merge_gc_test
