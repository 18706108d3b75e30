#pragma once

// What the preservation tests share: a live merge workspace whose selected members were integrated
// with the real `git`, the backend the request road builds (with the checked root preservation
// files), the steps a preserving abort takes on an owner (backup ref, native stash, evidence row),
// and a fingerprint of a repository to prove a refusal changed nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checked_artifact/artifact/merge_entry.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "model/sha256.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_workspace_fixture.hpp"
#include "workspace_ops/merge/preserve/plan.hpp"

namespace preserve_test {

namespace fs = std::filesystem;
namespace merge = qov_core::workspace_ops::merge;
namespace lifecycle = merge::model::lifecycle;
namespace journal = merge::model::v1::journal;
namespace plan = merge::preserve::plan;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::Result;
using qov_test::git_ok;
using qov_test::read_file;
using qov_test::rev_parse;
using qov_test::run_git_in;
using qov_test::write_file;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;
using Record = qov_test::merge_fixture::Record;
using Evidence = merge::model::common::PreservationEvidence;
using Owner = journal::PreservationOwnerV1;
using Plan = plan::V1PreservationOwnerPlan;
using Pending = journal::PendingPreservationActionV1;

inline const std::shared_ptr<const qov_core::git::GitRepository>& backend() {
    static const std::shared_ptr<const qov_core::git::GitRepository> git =
        std::make_shared<qov_core::git::Git2Repository>(qov_core::git::Git2Repository::make().with_root_preservation_files(
            qov_core::checked_artifact::entry::root_preservation_files()));
    return git;
}

inline const qov_core::filesystem::FileSystem& native_fs() { return *qov_core::filesystem::native::NativeFileSystem::shared(); }

inline const std::string& merge_id() { return qov_test::merge_fixture::merge_id; }

// The selected members integrated as their shapes say (fast-forwarded, merged, or up to date), the
// record preserving.
inline Record integrated(const MergeWorkspace& ws, const std::vector<std::string>& selected, bool with_root = false) {
    Record record = ws.record(selected, with_root);
    record.state = lifecycle::OperationState::Preserving;
    for (auto& [id, participant] : record.participants) {
        if (id == "@root") {
            participant.state = lifecycle::ParticipantState::UpToDate;
            participant.resulting_commit = participant.before_commit;
            continue;
        }
        switch (ws.member(id).shape) {
            case SourceShape::FastForward:
                participant.state = lifecycle::ParticipantState::FastForwarded;
                participant.resulting_commit = ws.fast_forward(id);
                break;
            case SourceShape::CleanMerge:
                participant.state = lifecycle::ParticipantState::Merged;
                participant.resulting_commit = ws.merge(id);
                break;
            default:
                participant.state = lifecycle::ParticipantState::UpToDate;
                participant.resulting_commit = participant.before_commit;
                break;
        }
    }
    return record;
}

// The root as a selected owner: "@root" integrated at the root's current HEAD.
inline void root_integrated(Record& record, const MergeWorkspace& ws) {
    auto& root = record.participants.at("@root");
    root.state = lifecycle::ParticipantState::FastForwarded;
    root.resulting_commit = ws.root_head();
}

inline std::string backup_ref(const Owner& owner) { return journal::backup_ref_name(merge_id(), owner); }

inline std::string stash_message() { return fmt::format("qov:stash_{}: merge preservation", merge_id()); }

// The preservation image the stash of `repo` would take, with untracked files.
inline std::string image_digest(const fs::path& repo) {
    auto image = backend()->preservation_image(repo, true);
    EXPECT_TRUE(image) << image.error().message;
    return image ? image->digest : std::string();
}

// A native preservation stash of this merge over the repository's current work, as the checked
// step makes it; gives its object id.
inline std::string preservation_stash(const fs::path& repo, std::string_view work = "work\n") {
    write_file(repo / "work.txt", work);
    const std::string head = rev_parse(repo, "HEAD");
    const std::string branch = git_ok(repo, {"symbolic-ref", "--short", "HEAD"});
    auto made = backend()->stash_for_merge_preservation_checked(repo, merge_id(), branch, head, image_digest(repo), true);
    EXPECT_TRUE(made) << made.error().message;
    return made ? made->oid : std::string();
}

// A second stash under this merge's preservation message, made by hand (the checked step refuses
// to make one beside another).
inline void hand_made_preservation_stash(const fs::path& repo) {
    write_file(repo / "more.txt", "more work\n");
    git_ok(repo, {"stash", "push", "-q", "-u", "-m", stash_message()});
}

// What a preserving abort has recorded once an owner is backed up and stashed: the backup ref at
// its HEAD (created in the repository) and, with a stash, its ids.
inline Evidence preserved_row(const fs::path& repo, const Owner& owner, const std::optional<std::string>& stash_oid) {
    Evidence row;
    row.backup_ref = backup_ref(owner);
    row.backup_commit = rev_parse(repo, "HEAD");
    git_ok(repo, {"update-ref", *row.backup_ref, *row.backup_commit});
    if (stash_oid) {
        row.stash_id = journal::preservation_stash_id(merge_id());
        row.stash_object_id = *stash_oid;
    }
    return row;
}

// The pending stash step that made (or will make) the repository's preservation stash from its
// current work at its HEAD.
inline Pending stash_step(const fs::path& repo, const Owner& owner, journal::PreservationStashPhaseV1 phase,
                          const std::string& digest) {
    Pending::Stash step;
    step.owner = owner;
    step.phase = phase;
    step.stash_id = journal::preservation_stash_id(merge_id());
    step.message = stash_message();
    step.head_commit = rev_parse(repo, "HEAD");
    step.preimage_sha256 = digest;
    return Pending{step};
}

// Everything of a repository a preservation step could touch: refs (the stash among them), the
// stash list, HEAD, the index file and the worktree's status.
inline std::string repository_fingerprint(const fs::path& repo) {
    std::string out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"for-each-ref", "--format=%(refname) %(objectname) %(symref)"},
          {"stash", "list", "--format=%H %gs"}, {"symbolic-ref", "-q", "HEAD"}, {"rev-parse", "-q", "--verify", "HEAD"},
          {"status", "--porcelain=v1", "-uall"}}) {
        const auto run = run_git_in(repo, args);
        out += fmt::format("{}\n{}\n", run.exit_code, run.out);
    }
    const fs::path index = repo / ".git" / "index";
    if (fs::exists(index)) out += qov_core::model::hex_digest(qov_core::model::sha256(read_file(index)));
    return out;
}

// A refusal as "<code> <member id>@<member path> <message>"; the member part "-" when none.
inline std::string refusal_text(const ModelError& error) {
    return fmt::format("{} {}@{} {}", static_cast<int>(error.code), error.member_id.value_or("-"),
                       error.member_path.value_or("-"), error.message);
}

inline std::string owner_refusal(std::string_view id, std::string_view path, std::string_view text,
                                 ErrorCode code = ErrorCode::PreservationEvidenceMismatch) {
    return fmt::format("{} {}@{} {}: {}", static_cast<int>(code), id, path, qov_core::model::member_label(id, path), text);
}

inline std::string plain_refusal(std::string_view text, ErrorCode code = ErrorCode::PreservationEvidenceMismatch) {
    return fmt::format("{} -@- {}", static_cast<int>(code), text);
}

template <class T>
std::string outcome(const Result<T>& result) {
    return result ? std::string("ok") : refusal_text(result.error());
}

}  // namespace preserve_test
