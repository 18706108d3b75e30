/*
 * Judges and carries out the return of the root's manifest and lock from the merge result to the
 * operation baseline. Both texts of each file are first derived from the record, with the result
 * read from Git when the root has a result commit. The observation reduces each file to one state
 * and combines the two into before, after or ambiguous for the given step; the execution repeats
 * that observation and writes one file only from before. A separate final check reads both files
 * through directory handles and compares them with the baseline. The only state kept between calls
 * is a small per-thread store of result texts.
 */
#include "workspace_ops/merge/rollback/root_metadata.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"
#include "checked_artifact/artifact/relative_path.hpp"
#include "git/repository.hpp"
#include "model/text.hpp"
#include "operation/repository_reads.hpp"
#include "workspace_ops/merge/rollback/root_artifacts.hpp"
#include "workspace_ops/merge/status/participant_path.hpp"

namespace qov_core::workspace_ops::merge::rollback {

namespace {

using checked_artifact::CheckedArtifactFact;
using checked_artifact::entry::CheckedTransitionState;
using qov_core::model::ModelError;

constexpr std::string_view manifest_path = artifact::manifest_file;
constexpr std::string_view lock_path = artifact::lock_file;

// The refusals built in this file go through here, so they carry the same code and name the root
// member; errors handed on by QOV_TRY keep their own.
ModelError root_error(std::string message) {
    return ModelError(ErrorCode::MergeRecoveryRequired, std::move(message))
        .with_member(qov_core::model::root_member_id, qov_core::model::root_member_path);
}

using artifact::same_bytes;

// Views into the record's baseline, not copies: the record must outlive them.
struct BaselineTexts {
    std::string_view manifest;
    std::string_view lock;
};

// The baseline's exact texts, named as the steps and the final check name them.
Result<BaselineTexts> operation_baseline(const Record& record) {
    // Only a missing text is refused here. An empty text that is present passes and is compared
    // like any other content.
    if (!record.baseline.manifest_yaml) return fail(root_error("selected-root operation baseline has no manifest bytes"));
    if (!record.baseline.lock_yaml) return fail(root_error("selected-root operation baseline has no lock bytes"));
    return BaselineTexts{*record.baseline.manifest_yaml, *record.baseline.lock_yaml};
}

// A checked replace not yet done, or interrupted, may run (again): both stand before it.
ArtifactState from_transition(CheckedTransitionState state) {
    switch (state) {
        case CheckedTransitionState::Prior:
        case CheckedTransitionState::Interrupted: return ArtifactState::AtResult;
        case CheckedTransitionState::Completed: return ArtifactState::AtBaseline;
        case CheckedTransitionState::Neither: break;
    }
    return ArtifactState::Other;
}

// The file being rewritten is judged by its replace, with the result as the expected bytes and the
// baseline as the goal, because an interrupted replace must count as repeatable. The other file
// has no replace under way at this step, so its plain bytes decide.
Result<ArtifactState> file_state(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                 std::string_view path, bool rewritten_by_step, std::string_view result,
                                 std::string_view baseline) {
    if (rewritten_by_step) return from_transition(QOV_TRY(root_artifact::classify_write(fs, root, path, result, baseline)));
    return artifact_state(QOV_TRY(root_artifact::observe(fs, root, path)), result, baseline);
}

// A failed Git read passes through as it is, while a read that succeeds but finds no file at the
// commit becomes a refusal naming the artifact.
Result<std::string> result_file(const git::GitRepository& git, const std::filesystem::path& repository,
                                const std::string& commit, std::string_view path, std::string_view name) {
    const auto bytes = QOV_TRY(git.read_file_at_commit(repository, commit, std::string(path)));
    if (!bytes) return fail(root_error(fmt::format("selected-root result has no {}", name)));
    return utf8_artifact(name, *bytes);
}

ModelError io_failure(const filesystem::IoError& error) { return root_error(error.text()); }

// The manifest and lock of the selected root's result commit: every step of a rollback that has
// rolled the root back asks for them again. A commit's files are fixed by its id, so with the
// native backend the last answers read on this thread are kept by repository and commit; only
// texts that were read whole are kept, and any other backend (a test's) is asked every time.
Result<RootResultArtifacts> result_files(const git::GitRepository& git, const std::filesystem::path& repository,
                                         const std::string& commit) {
    struct Kept {
        const git::GitRepository* git = nullptr;
        std::string repository;
        std::string commit;
        RootResultArtifacts files;
    };
    // Two slots per thread, so no lock is needed. They are filled in turn: with commits A, B and C
    // read in that order, A takes slot 0, B slot 1, and C replaces A.
    thread_local std::array<Kept, 2> kept;
    thread_local std::size_t next = 0;
    const bool native = operation::reads_side_by_side(git);
    if (native) {
        for (const Kept& entry : kept) {
            // The backend object, the repository path and the commit must all match. The texts are
            // returned as a copy, so a later overwrite of the slot does not touch what the caller
            // holds.
            if (entry.git == &git && entry.repository == repository.native() && entry.commit == commit) return entry.files;
        }
    }
    RootResultArtifacts files;
    files.manifest = QOV_TRY(result_file(git, repository, commit, manifest_path, "manifest"));
    files.lock = QOV_TRY(result_file(git, repository, commit, lock_path, "lock"));
    if (native) {
        // Reached only when both files were read and are valid UTF-8, since either QOV_TRY above
        // leaves first; half a pair is never kept.
        kept[next] = Kept{&git, repository.native(), commit, files};
        next = (next + 1) % kept.size();
    }
    return files;
}

}  // namespace

// When result and baseline are equal, a file holding them is AtBaseline, never AtResult: there is
// nothing left to roll back. With result "b" and baseline "a", "b" gives AtResult, "a" gives
// AtBaseline, and "c" or no readable file gives Other.
ArtifactState artifact_state(const CheckedArtifactFact& observed, std::string_view result, std::string_view baseline) {
    const filesystem::Bytes* bytes = observed.file_bytes();
    if (!bytes) return ArtifactState::Other;
    if (same_bytes(*bytes, result) && result != baseline) return ArtifactState::AtResult;
    if (same_bytes(*bytes, baseline)) return ArtifactState::AtBaseline;
    return ArtifactState::Other;
}

Result<std::string> utf8_artifact(std::string_view name, const filesystem::Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!qov_core::model::is_valid_utf8(text)) return fail(root_error(fmt::format("selected-root result {} is not UTF-8", name)));
    return text;
}

ModelError noncanonical_artifact(std::string_view path) {
    return root_error(fmt::format("selected-root artifact '{}' is not a stable canonical regular file", path));
}

// Takes the pair from the baseline when the root has no result commit, and from that commit
// otherwise. The record must list the root as a participant in both cases.
Result<RootResultArtifacts> selected_root_result_artifacts(const Services& services, const std::filesystem::path& root,
                                                           const Record& record) {
    const auto* row = model::common::find_participant(record.participants, std::string(qov_core::model::root_member_id));
    if (!row) return fail(root_error("selected-root participant is missing"));
    RootResultArtifacts pair;
    if (!row->resulting_commit) {
        if (!record.baseline.manifest_yaml) return fail(root_error("selected-root baseline has no manifest bytes"));
        if (!record.baseline.lock_yaml) return fail(root_error("selected-root baseline has no lock bytes"));
        pair = {*record.baseline.manifest_yaml, *record.baseline.lock_yaml};
    } else {
        const auto repository =
            QOV_TRY(status::validated_participant_path(*services.fs, root, qov_core::model::root_member_id, *row));
        pair = QOV_TRY(result_files(*services.git, repository, *row->resulting_commit));
    }
    // If the record holds an accepted workspace, its metadata base must equal the derived pair
    // byte for byte. A difference means the record disagrees with itself about what the merge
    // left, so no state is judged from it.
    if (record.accepted_workspace) {
        const auto& base = record.accepted_workspace->metadata_base;
        if (base.manifest_exact_yaml != pair.manifest || base.lock_exact_yaml != pair.lock) {
            return fail(root_error("accepted root metadata does not match the selected-root result"));
        }
    }
    return pair;
}

// The file states are combined under a fixed order, manifest first and then lock. A pair that fits
// neither side of the step is ambiguous, such as a changed lock already at the baseline while the
// manifest step is still due.
Result<StepObservation> observe_v1_root_metadata_rollback(const Services& services, const std::filesystem::path& root,
                                                          const Record& record, RootMetadataStep step) {
    const RootResultArtifacts result = QOV_TRY(selected_root_result_artifacts(services, root, record));
    const BaselineTexts baseline = QOV_TRY(operation_baseline(record));
    const filesystem::FileSystem& fs = *services.fs;
    const ArtifactState m = QOV_TRY(
        file_state(fs, root, manifest_path, step == RootMetadataStep::Manifest, result.manifest, baseline.manifest));
    const ArtifactState l =
        QOV_TRY(file_state(fs, root, lock_path, step == RootMetadataStep::Lock, result.lock, baseline.lock));

    const bool manifest_unchanged = result.manifest == baseline.manifest;
    // Needed because an unchanged file read by its bytes never reports AtResult, so waiting for
    // that state would make a valid pair ambiguous.
    const bool lock_unchanged = result.lock == baseline.lock;
    // A lock the merge left as it was is already back, so it may stand at the baseline throughout.
    const bool lock_at_result = l == ArtifactState::AtResult || (lock_unchanged && l == ArtifactState::AtBaseline);
    const bool both_back = m == ArtifactState::AtBaseline && l == ArtifactState::AtBaseline;
    bool before = false;
    bool after = false;
    switch (step) {
        case RootMetadataStep::Manifest:
            before = m == ArtifactState::AtResult && lock_at_result;
            after = m == ArtifactState::AtBaseline && lock_at_result;
            break;
        case RootMetadataStep::Lock:
            before = m == ArtifactState::AtBaseline && l == ArtifactState::AtResult;
            after = both_back;
            break;
        case RootMetadataStep::Complete:
            // Here both files are judged by bytes alone, and before means that nothing has been
            // rolled back yet. A changed manifest at the baseline beside a lock at the result is a
            // half-done rollback and stays ambiguous. If the merge changed neither file, both
            // stand at the baseline and the answer is after.
            before = (m == ArtifactState::AtResult && lock_at_result) ||
                     (m == ArtifactState::AtBaseline && manifest_unchanged && l == ArtifactState::AtResult);
            after = both_back;
            break;
    }
    if (before) return StepObservation::Before;
    if (after) return StepObservation::After;
    return StepObservation::Ambiguous;
}

Result<void> execute_v1_root_metadata_rollback(const Services& services, const std::filesystem::path& root,
                                               const Record& record, RootMetadataStep step) {
    // An interrupted replace is also observed as before, so a step cut short can be run again. A
    // step already done is refused, so the caller has to tell after from before by observing
    // first.
    if (QOV_TRY(observe_v1_root_metadata_rollback(services, root, record, step)) != StepObservation::Before) {
        return fail(root_error("selected-root metadata rollback is not at its exact before state"));
    }
    if (step == RootMetadataStep::Complete) return fail(root_error("complete selected-root rollback has no physical mutation"));
    // The observation returns only its verdict, so the texts are derived again for the write.
    const RootResultArtifacts result = QOV_TRY(selected_root_result_artifacts(services, root, record));
    const BaselineTexts baseline = QOV_TRY(operation_baseline(record));
    if (step == RootMetadataStep::Manifest) {
        return root_artifact::write_checked(*services.fs, root, manifest_path, result.manifest, baseline.manifest);
    }
    return root_artifact::write_checked(*services.fs, root, lock_path, result.lock, baseline.lock);
}

Result<filesystem::Bytes> observe_final_artifact(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                 std::string_view relative) {
    const auto parsed = checked_artifact::relative_path::parse(relative);
    // A path without components is refused before the last one is taken as the leaf below.
    if (parsed.components.empty() || !checked_artifact::relative_path::all_plain(parsed)) {
        return fail(root_error(fmt::format("selected-root artifact path '{}' is not canonical", relative)));
    }
    const auto parent_failure = [](const std::filesystem::path& parent, const filesystem::IoError& error) {
        return root_error(fmt::format("failed to inspect selected-root parent '{}': {}", parent.native(), error.text()));
    };
    std::filesystem::path reached = root;
    auto opened = fs.open_directory(root);
    if (!opened) return fail(parent_failure(reached, opened.error()));
    filesystem::FsDirectory parent = std::move(*opened);
    // Opens every component but the last, each relative to the directory handle before it. For
    // "a/b/c" it opens a and then b, leaving c as the leaf; for a single name it does not run.
    // `reached` serves only the error text.
    for (std::size_t k = 0; k + 1 < parsed.components.size(); ++k) {
        const std::string_view name = parsed.components[k].text;
        reached /= name;
        auto child = fs.open_directory_at(parent, name);
        if (!child) return fail(parent_failure(reached, child.error()));
        parent = std::move(*child);
    }

    const std::string_view leaf = parsed.components.back().text;
    const auto metadata = fs.metadata_at(parent, leaf);
    if (!metadata) {
        if (metadata.error().kind == filesystem::IoErrorKind::NotFound) return fail(noncanonical_artifact(relative));
        return fail(io_failure(metadata.error()));
    }
    if (metadata->kind != filesystem::FsKind::File) return fail(noncanonical_artifact(relative));
    // What stood there when it was looked at may be replaced before it is opened.
    const auto file = fs.open_file_at(parent, leaf);
    if (!file) {
        const auto kind = file.error().kind;
        if (kind == filesystem::IoErrorKind::NotFound || kind == filesystem::IoErrorKind::FilesystemLoop) {
            return fail(noncanonical_artifact(relative));
        }
        return fail(io_failure(file.error()));
    }
    // Confirms that the name still leads to the opened file, so the bytes read next belong to the
    // entry that was inspected and not to one since replaced.
    const auto named = fs.file_entry_matches(parent, leaf, *file);
    if (!named) return fail(io_failure(named.error()));
    if (!*named) return fail(noncanonical_artifact(relative));
    auto bytes = fs.read_all(*file);
    if (!bytes) return fail(io_failure(bytes.error()));
    return std::move(*bytes);
}

// The manifest is checked first, and a failed look at either file is returned with its own error
// instead of the mismatch. The digests are copied from the record once both texts match; they are
// not computed from the files.
Result<BaselineDigests> observe_v1_selected_root_baseline(const filesystem::FileSystem& fs,
                                                          const std::filesystem::path& root, const Record& record) {
    const BaselineTexts baseline = QOV_TRY(operation_baseline(record));
    const auto mismatch = [] { return root_error("selected-root manifest and lock do not exactly match the operation baseline"); };
    if (!same_bytes(QOV_TRY(observe_final_artifact(fs, root, manifest_path)), baseline.manifest)) return fail(mismatch());
    if (!same_bytes(QOV_TRY(observe_final_artifact(fs, root, lock_path)), baseline.lock)) return fail(mismatch());
    return BaselineDigests{record.baseline.manifest_sha256, record.baseline.lock_sha256};
}

}  // namespace qov_core::workspace_ops::merge::rollback
