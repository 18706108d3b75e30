/*
 * Creates, replaces, removes, observes and classifies the files a merge depends on. Each operation
 * acquires a CheckedArtifact anew, with the error code and label of its kind of file, and keeps
 * nothing between calls. Optional bytes become facts through fact_of, and classifications are
 * folded from stage to progress to CheckedTransitionState. Record creation alone has a second
 * path, a plain write for volumes where handles are lacking. The class at the end offers the
 * preservation functions to the git layer through its interface.
 */
#include "checked_artifact/artifact/merge_entry.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "artifact/durable_write.hpp"
#include "checked_artifact/artifact/workspace_observation.hpp"

namespace qov_core::checked_artifact::entry {

using filesystem::FileSystem;
using filesystem::IoErrorKind;

namespace {

constexpr std::string_view bundle_label = "preservation bundle";
constexpr std::string_view root_preservation_label = "root preservation artifact";

// Absent bytes and empty bytes stay distinct: no value means that no file is expected, while an
// empty span means a file of length zero. The bytes are copied into the fact.
CheckedArtifactFact fact_of(const OptionalBytes& bytes) {
    if (!bytes) return CheckedArtifactFact::missing();
    return CheckedArtifactFact::bytes(filesystem::Bytes(bytes->begin(), bytes->end()));
}

// The path is always taken relative to the workspace root. The escape flag is true for every
// caller except create_merge_store_record.
Result<CheckedArtifact> acquire(const FileSystem& fs, const std::filesystem::path& root, std::string_view relative,
                                ErrorCode code, std::string label, bool escape) {
    return CheckedArtifact::acquire_with_escape_in(fs, root, ArtifactRootKind::WorkspaceRoot, relative, code,
                                                   std::move(label), escape);
}

Result<CheckedArtifact> root_artifact(const FileSystem& fs, const std::filesystem::path& root,
                                      std::string_view relative) {
    return acquire(fs, root, relative, ErrorCode::MergeRecoveryRequired,
                   fmt::format("workspace artifact '{}'", relative), true);
}

// A bundle is only ever written below the parent the merge start prepared.
Result<CheckedArtifact> bundle(const FileSystem& fs, const std::filesystem::path& root, std::string_view relative) {
    CheckedArtifact artifact =
        QOV_TRY(acquire(fs, root, relative, ErrorCode::PreservationEvidenceMismatch, std::string(bundle_label), true));
    // All bundle operations pass through this check, so with a missing parent even an observation
    // fails with an evidence mismatch instead of reporting that the bundle is absent.
    if (!artifact.parent().present() || !QOV_TRY(artifact.parent_is_current())) {
        return fail(ErrorCode::PreservationEvidenceMismatch,
                    "preservation bundle parent hierarchy is missing or noncanonical");
    }
    return artifact;
}

// Unlike a bundle, the parent is not checked here. A missing one is left to the operation that
// follows; a replacement that changes bytes, for example, then classifies as Ambiguous and reaches
// the caller as Neither.
Result<CheckedArtifact> root_preservation(const FileSystem& fs, const std::filesystem::path& root,
                                          std::string_view relative) {
    return acquire(fs, root, relative, ErrorCode::PreservationEvidenceMismatch, std::string(root_preservation_label),
                   true);
}

ModelError record_refusal(std::string message) { return ModelError(ErrorCode::MergeRecoveryRequired, std::move(message)); }

// The write taken where checked artifacts cannot be: a temporary sibling, flushed, moved onto
// the target by a rename that refuses an existing entry, then read back. Only "not found" counts
// as absence, so an unreadable target is never overwritten.
Result<void> plain_record_write(const FileSystem& fs, const std::filesystem::path& root, std::string_view relative,
                                ByteSpan bytes) {
    const std::filesystem::path target = root / relative;
    // This check gives a clear message before any work is done. It does not settle the matter,
    // since an entry may still appear afterwards; the rename below refuses that one.
    if (auto existing = fs.metadata(target); existing) {
        return fail(record_refusal(fmt::format("merge record '{}' already exists", relative)));
    } else if (existing.error().kind != IoErrorKind::NotFound) {
        return fail(artifact::io_error(existing.error()));
    }
    const std::filesystem::path parent = target.parent_path();
    // A relative path ending in a separator, such as "records/", has no file name and is refused
    // before directories are created.
    if (parent.empty() || !target.has_filename()) return fail(record_refusal("record path has no parent"));
    if (auto made = fs.create_directories(parent); !made) return fail(artifact::io_error(made.error()));

    const std::string file_name = target.filename().string();
    const auto process_id = static_cast<std::uint32_t>(::getpid());
    std::filesystem::path temporary;
    std::optional<filesystem::FsFile> file;
    // Each pass draws a new number from the shared counter, so a collision leads to another name.
    // Any other creation error ends the loop, and there is no temporary file to discard yet.
    while (!file) {
        // A name already taken belongs to an earlier process that had this id: take the next one.
        temporary = parent / artifact::temporary_name(file_name, process_id, artifact::TEMP_SEQ.fetch_add(1));
        auto created = fs.create_file(temporary);
        if (created) {
            file = std::move(*created);
        } else if (created.error().kind != IoErrorKind::AlreadyExists) {
            return fail(artifact::io_error(created.error()));
        }
    }
    // Removal is best effort: its own result is ignored so that the caller gets the error that
    // stopped the write. It serves only the steps up to the rename, after which the temporary name
    // is gone.
    const auto discard = [&](const filesystem::IoError& error) {
        (void)fs.remove_file(temporary);
        return fail(artifact::io_error(error));
    };
    {
        // Moving the file into this block ends the handle's life before the rename.
        const filesystem::FsFile written = std::move(*file);
        if (auto w = fs.write_all(written, bytes); !w) return discard(w.error());
        // The contents are flushed before the rename. Otherwise a crash could leave the record's
        // final name on disk with incomplete bytes behind it.
        if (auto s = fs.sync_file(written); !s) return discard(s.error());
    }
    if (auto renamed = fs.rename(temporary, target, true); !renamed) return discard(renamed.error());
    // Flushing the directory makes the new name itself durable. The target now exists, so from
    // here a failure is returned without removing it, and a later call with the same path reports
    // that the record already exists.
    if (auto synced = fs.sync_directory(parent); !synced) return fail(artifact::io_error(synced.error()));
    auto read_back = fs.read(target);
    if (!read_back) return fail(artifact::io_error(read_back.error()));
    if (!std::ranges::equal(*read_back, bytes)) return fail(record_refusal("merge record bytes failed write verification"));
    return {};
}

}  // namespace

// Going through progress_of keeps one grouping of stages for both results: AlreadyExact becomes
// Completed, and SourceDetached becomes Interrupted.
CheckedTransitionState transition_state(CheckedArtifactStage stage) { return transition_state(progress_of(stage)); }

CheckedTransitionState transition_state(CheckedArtifactProgress progress) {
    switch (progress) {
        case CheckedArtifactProgress::NotStarted: return CheckedTransitionState::Prior;
        case CheckedArtifactProgress::Completed: return CheckedTransitionState::Completed;
        case CheckedArtifactProgress::Interrupted: return CheckedTransitionState::Interrupted;
        case CheckedArtifactProgress::Ambiguous: return CheckedTransitionState::Neither;
    }
    // A value outside the enumerators is answered with Neither, the state that claims neither the
    // prior nor the completed side.
    return CheckedTransitionState::Neither;
}

Result<void> create_merge_store_record(const FileSystem& fs, const std::filesystem::path& root,
                                       std::string_view relative, ByteSpan bytes,
                                       const std::optional<CrashRecoveryDecision>& decision) {
    // Only a decision that is both unsupported and not handle-capable takes the plain write. No
    // decision at all, or an unsupported volume that is handle-capable, goes on to the checked
    // path.
    const auto* unsupported = decision ? std::get_if<CrashRecoveryDecision::Unsupported>(&decision->value) : nullptr;
    if (unsupported && !unsupported->handle_capable) return plain_record_write(fs, root, relative, bytes);

    const CheckedArtifact artifact = QOV_TRY(acquire(fs, root, relative, ErrorCode::MergeRecoveryRequired,
                                                     fmt::format("merge record '{}'", relative), false));
    // The parent is bootstrapped by the merge start, never here.
    if (!artifact.parent().present() || !QOV_TRY(artifact.parent_is_current())) {
        return fail(record_refusal("merge record parent is missing or noncanonical; it is bootstrapped before the record"));
    }
    // A creation killed before its record appeared left residue no other bytes can resume; the
    // merge never started, so it is taken back rather than blocking every later start.
    QOV_TRY(artifact.withdraw_unpublished_creations(bytes));
    // Stating the prior state as missing makes this a creation: request_kind reads a missing
    // source with a goal as Create.
    return artifact.replace_exact(CheckedArtifactFact::missing(), bytes);
}

// The expected bytes are a plain span, so the prior state is always a file, never absence; an
// empty span stands for an empty file. This function therefore cannot be used to ask for a
// creation.
Result<void> replace_merge_root_artifact(const FileSystem& fs, const std::filesystem::path& root,
                                         std::string_view relative, ByteSpan expected, ByteSpan goal) {
    return QOV_TRY(root_artifact(fs, root, relative)).replace_exact(fact_of(expected), goal);
}

Result<void> remove_merge_root_artifact(const FileSystem& fs, const std::filesystem::path& root,
                                        std::string_view relative, ByteSpan expected) {
    return QOV_TRY(root_artifact(fs, root, relative)).remove_exact(fact_of(expected));
}

// With no residue and a file still holding the expected bytes, a differing goal gives NotStarted
// and so Prior. Once the goal is in place and durable, the same call gives Completed.
Result<CheckedTransitionState> classify_replace_merge_root_artifact(const FileSystem& fs,
                                                                    const std::filesystem::path& root,
                                                                    std::string_view relative, ByteSpan expected,
                                                                    ByteSpan goal) {
    const CheckedArtifact artifact = QOV_TRY(root_artifact(fs, root, relative));
    return transition_state(QOV_TRY(artifact.classify_replace_exact(fact_of(expected), goal)));
}

// The expected bytes always form a file fact, so classify_remove's refusal of a source without
// bytes does not arise from this call.
Result<CheckedTransitionState> classify_remove_merge_root_artifact(const FileSystem& fs,
                                                                   const std::filesystem::path& root,
                                                                   std::string_view relative, ByteSpan expected) {
    const CheckedArtifact artifact = QOV_TRY(root_artifact(fs, root, relative));
    return transition_state(QOV_TRY(artifact.classify_remove(fact_of(expected))));
}

// A difference is an answer of false, not an error. Without expected bytes the result is true only
// if the bundle is durably absent below a parent that exists.
Result<bool> observe_merge_preservation_bundle(const FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view relative, OptionalBytes expected) {
    const CheckedArtifact artifact = QOV_TRY(bundle(fs, root, relative));
    return QOV_TRY(artifact.observe_durable()) == fact_of(expected);
}

// Absent expected bytes ask for the bundle to be created, present ones for it to be replaced.
Result<void> replace_merge_preservation_bundle(const FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view relative, OptionalBytes expected, ByteSpan goal) {
    return QOV_TRY(bundle(fs, root, relative)).replace_exact(fact_of(expected), goal);
}

// For a creation whose authority and staged goal exist while the bundle is still missing, the
// stage is GoalStaged and the caller sees Interrupted.
Result<CheckedTransitionState> classify_merge_preservation_bundle(const FileSystem& fs,
                                                                  const std::filesystem::path& root,
                                                                  std::string_view relative, OptionalBytes expected,
                                                                  ByteSpan goal) {
    const CheckedArtifact artifact = QOV_TRY(bundle(fs, root, relative));
    return transition_state(QOV_TRY(artifact.classify_replace_exact(fact_of(expected), goal)));
}

// The goal chooses the operation: bytes ask for a replacement, or a creation if nothing was
// expected, and no goal asks for removal. classify_merge_preservation_workspace makes the same
// choice, so the two must change together.
Result<void> replace_merge_preservation_workspace(const FileSystem& fs, const std::filesystem::path& root,
                                                  std::string_view relative, OptionalBytes expected,
                                                  OptionalBytes goal) {
    const CheckedArtifact artifact = QOV_TRY(root_preservation(fs, root, relative));
    if (goal) return artifact.replace_exact(fact_of(expected), *goal);
    return artifact.remove_exact(fact_of(expected));
}

Result<CheckedTransitionState> classify_merge_preservation_workspace(const FileSystem& fs,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view relative, OptionalBytes expected,
                                                                     OptionalBytes goal) {
    const CheckedArtifact artifact = QOV_TRY(root_preservation(fs, root, relative));
    if (goal) return transition_state(QOV_TRY(artifact.classify_replace_exact(fact_of(expected), *goal)));
    if (expected) return transition_state(QOV_TRY(artifact.classify_remove(fact_of(expected))));
    // With neither side expecting a file there is no change to classify, and classify_remove would
    // refuse a source without bytes. A durable absence therefore counts as Completed and anything
    // else as Neither; Prior and Interrupted cannot come from this branch.
    return QOV_TRY(artifact.observe_durable()).is_missing() ? CheckedTransitionState::Completed
                                                            : CheckedTransitionState::Neither;
}

namespace {

// The class has no members and only forwards, which lets one const instance serve all callers.
class CheckedRootPreservationFiles final : public git::RootPreservationFiles {
public:
    Result<bool> matches(const FileSystem& fs, const std::filesystem::path& base, std::string_view relative,
                         Contents expected) const override {
        // This is a comparison of contents alone: no artifact is acquired here and no stage is
        // worked out, so an interrupted change is not told apart from any other mismatch.
        CheckedArtifactFact observed = QOV_TRY(observe_filesystem_artifact_in(
            fs, base, relative, ErrorCode::PreservationEvidenceMismatch, root_preservation_label));
        return matches_expected(std::move(observed), expected);
    }

    Result<git::GitStepObservation> classify(const FileSystem& fs, const std::filesystem::path& root,
                                             std::string_view relative, Contents from, Contents to) const override {
        // The two enumerations name the same four sides in the same order.
        const CheckedTransitionState state =
            QOV_TRY(classify_merge_preservation_workspace(fs, root, relative, from, to));
        return static_cast<git::GitStepObservation>(static_cast<std::uint8_t>(state));
    }

    Result<void> replace(const FileSystem& fs, const std::filesystem::path& root, std::string_view relative,
                         Contents from, Contents to) const override {
        return replace_merge_preservation_workspace(fs, root, relative, from, to);
    }
};

// These assertions guard the numeric cast in classify: renumbering either enumeration on one side
// stops the build. They cover the four states named and would not notice a fifth added to one of
// them.
static_assert(static_cast<std::uint8_t>(CheckedTransitionState::Prior) ==
              static_cast<std::uint8_t>(git::GitStepObservation::Prior));
static_assert(static_cast<std::uint8_t>(CheckedTransitionState::Completed) ==
              static_cast<std::uint8_t>(git::GitStepObservation::Completed));
static_assert(static_cast<std::uint8_t>(CheckedTransitionState::Interrupted) ==
              static_cast<std::uint8_t>(git::GitStepObservation::Interrupted));
static_assert(static_cast<std::uint8_t>(CheckedTransitionState::Neither) ==
              static_cast<std::uint8_t>(git::GitStepObservation::Neither));

}  // namespace

// The local static is built once, on first use, even with concurrent callers, and every caller
// shares ownership of that same object.
std::shared_ptr<const git::RootPreservationFiles> root_preservation_files() {
    static const auto files = std::make_shared<const CheckedRootPreservationFiles>();
    return files;
}

}  // namespace qov_core::checked_artifact::entry
