/*
 * Moves the workspace root's managed objects between three recorded forms, creates the
 * preservation stash and resets the branch, one step per call. The public functions build a
 * short-lived `Observer` over the caller's `Root` and spec, which reads the repository and the
 * files and reduces them to a `GitStepObservation`. `execute_step_checked` observes, mutates from
 * `Prior` and observes again with the same arguments, so the classification code is also the
 * proof. `prepare_stash` runs while the objects are still in the full form, and its digest becomes
 * the guard `CreateStash` requires. The `Git2Repository` methods at the end forward here.
 */
#include "git/preservation_root.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "git/backend.hpp"
#include "git/preservation_root_index.hpp"
#include "model/text.hpp"

namespace qov_core::git::preservation_root {

namespace {

using preservation_root_parent::PinnedConfig;
using Contents = RootPreservationFiles::Contents;
using Step = GitRootPreservationStep;

// These values index `spec.forms`: form 0 is the managed state in the head commit's tree, form 1
// the one in the restore commit's tree, and form 2 the state `prepare_stash` expects to find.
// `check_step` takes `full` as the highest valid index, so a form added after it would be refused
// until that bound moves.
constexpr std::uint8_t head_clean = 0;
constexpr std::uint8_t restore_clean = 1;
constexpr std::uint8_t full = 2;

// Reports that the root is not in the state a step's proof needs. A malformed step or a missing
// guard is an `InvalidRequest` instead.
ModelError evidence_error(std::string message) {
    return ModelError{ErrorCode::PreservationEvidenceMismatch, std::move(message)};
}

// The span borrows the bytes of `file`, so the form it comes from must outlive its use. No file
// becomes no contents, which the file steps read as "must be absent"; an empty file stays a
// present span of length zero.
Contents contents_of(const std::optional<GitCandidateFile>& file) {
    if (!file) return std::nullopt;
    return std::span<const std::uint8_t>(file->contents);
}

// Whether this side of a step is the one before or after its mutation.
enum class Side : std::uint8_t { Before, After };

// Away from the full form the marker parent goes first and the index last; back towards it
// the other way round, so each object's neighbours are always in a form the others expect.
constexpr std::array<ManagedObject, 4> towards_clean = {ManagedObject::Parent, ManagedObject::Marker,
                                                        ManagedObject::Lock, ManagedObject::Index};
constexpr std::array<ManagedObject, 4> towards_full = {ManagedObject::Index, ManagedObject::Lock,
                                                       ManagedObject::Parent, ManagedObject::Marker};

// Holds references, so `root` and `spec` must outlive the observer. It caches nothing: each
// question reads the repository or the files again, which is what lets one observer judge the root
// both before and after a mutation.
class Observer {
public:
    Observer(const Root& root, const GitRootPreservationSpec& spec) : root_(root), spec_(spec) {}

    // The index is not checked here; `check_step` has to bound a step's form numbers before they
    // arrive.
    const GitRootManagedForm& form(std::uint8_t index) const { return spec_.forms[index]; }

    Result<bool> no_native_operation() const {
        return QOV_TRY(root_.git.repository_state(root_.path)) == GitRepositoryState::Clean;
    }

    // HEAD attached to the branch at the commit, and the branch naming the same commit.
    Result<bool> exact_head(const std::string& commit) const {
        const GitHeadState head = QOV_TRY(root_.git.head(root_.path));
        // A detached HEAD fails even at the right commit, because the reset step moves the branch
        // and relies on HEAD following it.
        if (head.detached || head.branch != spec_.branch || head.oid != commit) return false;
        const auto branch = QOV_TRY(root_.git.read_ref(root_.path, fmt::format("refs/heads/{}", spec_.branch)));
        return branch == commit;
    }

    // The Git directory's "info/exclude" holds exactly the recorded bytes.
    Result<bool> boundary() const {
        // The Git directory is asked for rather than built as root plus ".git", since ".git" may
        // be a file that points elsewhere.
        const GitRepositoryPaths paths = QOV_TRY(root_.git.repository_paths(root_.path));
        return root_.files.matches(root_.fs, paths.git_dir, "info/exclude",
                                   std::span<const std::uint8_t>(spec_.boundary));
    }

    // The digest depends on the managed form passed in, so two digests can be compared only when
    // both were taken against the same form. The guard is therefore both captured and compared
    // with `head_clean`.
    Result<GitPreimageDigest> image(std::uint8_t form_index) const {
        return root_.git.root_preservation_image(root_.path, form(form_index), spec_.excluded_paths);
    }

    // Clean apart from the managed objects, as seen against one form. Callers pass the form that
    // belongs to the commit HEAD should stand on.
    Result<bool> otherwise_clean(std::uint8_t form_index) const {
        const GitPreimageDigest digest = QOV_TRY(image(form_index));
        return !digest.staged && !digest.unstaged && !digest.untracked;
    }

    // With a guard, the user's changes are still in the root and must add up to the captured
    // digest; `form_index` plays no part, because the guard was taken against `head_clean`.
    // Without one, the root must have no other changes at all relative to `form_index`.
    Result<bool> guard_matches(const std::optional<std::string>& guard, std::uint8_t form_index) const {
        if (guard) return QOV_TRY(image(head_clean)).digest == *guard;
        return otherwise_clean(form_index);
    }

    Result<bool> index_matches(std::uint8_t form_index) const {
        const GitRootManagedForm& f = form(form_index);
        return root_.git.root_managed_index_matches(root_.path, f.marker_index, f.lock_index, f.integrity_index);
    }

    // The path comes from the index fact and not from `f.marker`, because an absent marker has no
    // file record but its fact still names the path that must be empty.
    Result<bool> marker_matches(std::uint8_t form_index) const {
        const GitRootManagedForm& f = form(form_index);
        const std::string& path = preservation_root_index::fact_path(f.marker_index);
        if (!model::is_valid_utf8(path)) return fail(ErrorCode::InvalidRequest, "managed index path is not UTF-8");
        return root_.files.matches(root_.fs, root_.path, path, contents_of(f.marker));
    }

    // The lock and the integrity marker that records its digest.
    Result<bool> lock_matches(std::uint8_t form_index) const {
        // The lock and its integrity marker count as one managed object, so a root with the right
        // lock beside a wrong integrity marker does not match the form.
        const GitRootManagedForm& f = form(form_index);
        return QOV_TRY(root_.files.matches(root_.fs, root_.path, f.lock.path,
                                           std::span<const std::uint8_t>(f.lock.contents))) &&
               QOV_TRY(integrity_matches(f));
    }

    Result<bool> integrity_matches(const GitRootManagedForm& f) const {
        const std::string_view path = root_integrity_marker_path;
        if (QOV_TRY(root_.files.matches(root_.fs, root_.path, path, contents_of(f.integrity)))) return true;
        // The alternative is tested for presence first. Passing an unset one to `contents_of`
        // would ask whether the file is absent, and a missing integrity marker would then match a
        // form that demands one.
        return f.integrity_alternative &&
               QOV_TRY(root_.files.matches(root_.fs, root_.path, path, contents_of(f.integrity_alternative)));
    }

    // During an execution the state is read through the directory that call has pinned, so
    // observation and publication concern the same directory. Otherwise the path is looked up
    // afresh from the root.
    Result<std::uint8_t> parent_state(std::string_view staging, const PinnedConfig* pinned) const {
        if (pinned) return pinned->observe(spec_.marker_path, staging);
        return preservation_root_parent::observe(root_.fs, root_.path, spec_.marker_path, staging);
    }

    Result<bool> object_matches(ManagedObject object, std::uint8_t form_index, std::string_view staging) const {
        switch (object) {
            case ManagedObject::Marker:
                return marker_matches(form_index);
            case ManagedObject::Lock:
                return lock_matches(form_index);
            case ManagedObject::Index:
                return index_matches(form_index);
            case ManagedObject::Parent: {
                const std::uint8_t state = QOV_TRY(parent_state(staging, nullptr));
                // A form with a marker needs its parent in state 1 or 2; a form without one
                // accepts 0 as well. State 3 matches neither, though `observe_parent` can still
                // start from it.
                return form(form_index).marker ? state == 1 || state == 2 : state <= 2;
            }
        }
        return false;
    }

    // All four objects in one form, whichever form that is; the name does not mean the form
    // `full`. The staging name is that of the step from `head_clean` to `full` for every
    // `form_index`.
    Result<bool> full_form_matches(std::uint8_t form_index) const {
        const std::string staging = preservation_root_parent::staging_name(spec_, head_clean, full);
        for (const ManagedObject object :
             {ManagedObject::Marker, ManagedObject::Lock, ManagedObject::Index, ManagedObject::Parent}) {
            if (!QOV_TRY(object_matches(object, form_index, staging))) return false;
        }
        return true;
    }

    // Every object the step's path order puts before `current` is in the target form, every one
    // after it in the source form, and `current` on the given side.
    Result<bool> pattern_matches(const Step::ManagedObject& step, ManagedObject current, Side side) const {
        const std::string staging = preservation_root_parent::staging_name(spec_, step.from_form, step.to_form);
        const auto& order = step.to_form == full ? towards_full : towards_clean;
        bool passed = false;
        for (const ManagedObject object : order) {
            // Objects ahead of `current` must have arrived and those behind it must not have
            // started. For the lock step from form 2 to form 0 the order is parent, marker, lock,
            // index: parent and marker are checked against form 0, the lock is skipped, and the
            // index is checked against form 2.
            std::uint8_t expected = passed ? step.from_form : step.to_form;
            if (object == current) {
                passed = true;
                // A file step has classified its own file already.
                if (current == ManagedObject::Marker || current == ManagedObject::Lock) continue;
                // The index step gets here; parent steps are judged by `observe_parent` instead.
                expected = side == Side::After ? step.to_form : step.from_form;
            }
            if (!QOV_TRY(object_matches(object, expected, staging))) return false;
        }
        return true;
    }

    Result<GitStepObservation> observe_parent(const Step::ManagedObject& step, const PinnedConfig* pinned) const {
        const std::string staging = preservation_root_parent::staging_name(spec_, step.from_form, step.to_form);
        // Towards `full` the index and the lock move before the parent, so they must already be in
        // the target form; towards a clean form they move after it, so they must still be in the
        // source form. The marker follows the parent in both orders and is therefore checked
        // against the source form below.
        const std::uint8_t checked = step.to_form == full ? step.to_form : step.from_form;
        if (!QOV_TRY(index_matches(checked)) || !QOV_TRY(lock_matches(checked)) ||
            !QOV_TRY(marker_matches(step.from_form))) {
            return GitStepObservation::Neither;
        }
        const std::uint8_t state = QOV_TRY(parent_state(staging, pinned));
        const bool target_marker = form(step.to_form).marker.has_value();
        const bool source_marker = form(step.from_form).marker.has_value();
        // A target without a marker needs no directory published, so such a step is either done or
        // refused and never `Prior`. State 2 is accepted here only when the source form has a
        // marker that may still be in place.
        if (!target_marker) {
            if (state <= 1 || (state == 2 && source_marker)) return GitStepObservation::Completed;
            return GitStepObservation::Neither;
        }
        // With a marker in both forms the directory must already be in state 2, and there is
        // nothing to publish.
        if (source_marker) return state == 2 ? GitStepObservation::Completed : GitStepObservation::Neither;
        // From here the target has a marker and the source has none, the one case that publishes.
        // States 0 and 3 allow it. State 1 is the published goal and stays `Interrupted`, so each
        // repeat runs the barrier again instead of assuming it was reached.
        if (state == 0 || state == 3) return GitStepObservation::Prior;
        if (state == 1) return GitStepObservation::Interrupted;
        return GitStepObservation::Neither;
    }

    Result<GitStepObservation> observe_object(const Step::ManagedObject& step, const std::optional<std::string>& guard,
                                              const PinnedConfig* pinned) const {
        // Between the restore clean form and the full form the root stands on the restore commit.
        const bool restored = (step.from_form == restore_clean && step.to_form == full) ||
                              (step.from_form == full && step.to_form == restore_clean);
        // For a step from form 2 to form 1 HEAD must stand on the restore commit and cleanliness
        // is measured against form 1. A step from form 2 to form 0 uses the head commit and form
        // 0.
        const std::uint8_t reference = restored ? restore_clean : head_clean;
        const std::string& commit = restored ? spec_.restore_commit : spec_.head_commit;
        // These conditions hold on both sides of any managed-object step, because such a step must
        // not touch HEAD, the exclude file or the user's own changes. If one fails, the object
        // itself is not looked at.
        if (!QOV_TRY(no_native_operation()) || !QOV_TRY(exact_head(commit)) || !QOV_TRY(boundary()) ||
            !QOV_TRY(guard_matches(guard, reference))) {
            return GitStepObservation::Neither;
        }
        const auto object = static_cast<ManagedObject>(step.object);
        if (object == ManagedObject::Parent) return observe_parent(step, pinned);
        if (object == ManagedObject::Index) {
            // The finished state is tried first, so a step whose two forms need no index change is
            // reported as done. `Prior` also demands that the index does not match the target,
            // which keeps the two answers apart.
            if (QOV_TRY(pattern_matches(step, object, Side::After))) return GitStepObservation::Completed;
            if (QOV_TRY(index_matches(step.from_form)) && !QOV_TRY(index_matches(step.to_form)) &&
                QOV_TRY(pattern_matches(step, object, Side::Before))) {
                return GitStepObservation::Prior;
            }
            return GitStepObservation::Neither;
        }
        const GitStepObservation file = QOV_TRY(classify_file(object, step));
        if (file == GitStepObservation::Neither) return file;
        // `Interrupted` from `classify_file` means the lock is replaced and the integrity marker
        // is not. It counts as the side before and is returned as `Prior`, so that the next
        // execution enters `replace_file` and finishes the second half.
        const Side side = file == GitStepObservation::Completed ? Side::After : Side::Before;
        if (!QOV_TRY(pattern_matches(step, object, side))) return GitStepObservation::Neither;
        return side == Side::After ? GitStepObservation::Completed : GitStepObservation::Prior;
    }

    static bool same_contents(Contents a, Contents b) {
        // Absent and empty are different contents: no value against a span of length zero compares
        // unequal. Two absent files are equal without reading either span.
        return a.has_value() == b.has_value() && (!a || std::ranges::equal(*a, *b));
    }

    // One file between two contents. A file the step leaves as it is is done when it holds
    // those bytes and at neither side otherwise.
    Result<GitStepObservation> classify_one(std::string_view path, Contents from, Contents to) const {
        // With equal ends, "before" and "after" would be the same bytes, so the two-sided
        // classification is used only when the contents differ.
        if (!same_contents(from, to)) return root_.files.classify(root_.fs, root_.path, path, from, to);
        return QOV_TRY(root_.files.matches(root_.fs, root_.path, path, to)) ? GitStepObservation::Completed
                                                                             : GitStepObservation::Neither;
    }

    Result<GitStepObservation> classify_lock(const Step::ManagedObject& step) const {
        return classify_one(preservation_root_index::lock_path,
                            std::span<const std::uint8_t>(form(step.from_form).lock.contents),
                            std::span<const std::uint8_t>(form(step.to_form).lock.contents));
    }

    Result<GitStepObservation> classify_integrity(const Step::ManagedObject& step) const {
        // The source side is `integrity` alone. A source form's alternative bytes are recognised
        // here only where they equal the target.
        return classify_one(root_integrity_marker_path, contents_of(form(step.from_form).integrity),
                            contents_of(form(step.to_form).integrity));
    }

    // Whether the step changes the integrity marker: not where the source form takes it at the
    // target's bytes as well.
    bool integrity_moves(const Step::ManagedObject& step) const {
        const GitRootManagedForm& from = form(step.from_form);
        const Contents to = contents_of(form(step.to_form).integrity);
        // When the source's alternative equals the target, the file may hold the target's bytes
        // before the step has begun. Returning false then stops `classify_file` from reading that
        // as an impossible order.
        return !same_contents(contents_of(from.integrity), to) &&
               !(from.integrity_alternative && same_contents(contents_of(from.integrity_alternative), to));
    }

    // The marker file, or the lock with its integrity marker, between the step's two forms. The
    // lock is replaced first, so an integrity marker already at its goal beside a lock that is
    // not is no state the step leaves; a lock at its goal beside an integrity marker still on
    // its way is the step cut short.
    Result<GitStepObservation> classify_file(ManagedObject object, const Step::ManagedObject& step) const {
        if (object == ManagedObject::Marker) {
            return root_.files.classify(root_.fs, root_.path, spec_.marker_path, contents_of(form(step.from_form).marker),
                                        contents_of(form(step.to_form).marker));
        }
        const GitStepObservation lock_state = QOV_TRY(classify_lock(step));
        const GitStepObservation integrity_state = QOV_TRY(classify_integrity(step));
        if (lock_state == GitStepObservation::Neither || integrity_state == GitStepObservation::Neither) {
            return GitStepObservation::Neither;
        }
        if (lock_state == GitStepObservation::Completed) {
            return integrity_state == GitStepObservation::Completed ? GitStepObservation::Completed
                                                                    : GitStepObservation::Interrupted;
        }
        // Here the lock has not reached its goal. An integrity marker that has to change must
        // still be at its source as well. If both forms record the same integrity bytes,
        // `classify_one` reports `Completed` for it, the test is skipped and the lock's state
        // alone decides.
        if (integrity_moves(step) && integrity_state != GitStepObservation::Prior) return GitStepObservation::Neither;
        return lock_state;
    }

    // Each file is classified again just before it is replaced, so a step resumed after the lock
    // was written skips the lock and changes only the integrity marker. The lock must stay first:
    // `classify_file` takes the opposite half-done state for `Neither`, and a resumed step would
    // be refused.
    Result<void> replace_file(ManagedObject object, const Step::ManagedObject& step) const {
        if (object == ManagedObject::Marker) {
            return root_.files.replace(root_.fs, root_.path, spec_.marker_path, contents_of(form(step.from_form).marker),
                                       contents_of(form(step.to_form).marker));
        }
        if (QOV_TRY(classify_lock(step)) != GitStepObservation::Completed) {
            QOV_TRY(root_.files.replace(root_.fs, root_.path, preservation_root_index::lock_path,
                                        std::span<const std::uint8_t>(form(step.from_form).lock.contents),
                                        std::span<const std::uint8_t>(form(step.to_form).lock.contents)));
        }
        if (QOV_TRY(classify_integrity(step)) != GitStepObservation::Completed) {
            QOV_TRY(root_.files.replace(root_.fs, root_.path, root_integrity_marker_path,
                                        contents_of(form(step.from_form).integrity),
                                        contents_of(form(step.to_form).integrity)));
        }
        return {};
    }

    Result<GitStepObservation> observe_stash(const Step::CreateStash& step,
                                             const std::optional<std::string>& guard) const {
        // Without the digest neither outcome could be proven, so a missing guard is an error in
        // the request and not an observation.
        if (!guard) return fail(ErrorCode::InvalidRequest, "CreateStash requires a normalized-preimage guard");
        // All four managed objects must already be in the head clean form; otherwise the stash
        // would take them along with the user's changes.
        if (!QOV_TRY(no_native_operation()) || !QOV_TRY(exact_head(spec_.head_commit)) || !QOV_TRY(boundary()) ||
            !QOV_TRY(full_form_matches(head_clean))) {
            return GitStepObservation::Neither;
        }
        const auto stashes = QOV_TRY(root_.git.preservation_stashes(root_.path, step.preservation_id));
        // Two stashes with the same preservation id leave it open which one holds the work, so
        // neither is chosen.
        if (stashes.size() > 1) return GitStepObservation::Neither;
        if (stashes.size() == 1) {
            const GitPreservationStashEvidence& stash = stashes.front();
            // A found stash proves completion only if it was made on the head commit, carries the
            // guarded pre-image and left the root clean. A matching stash beside a root that still
            // has changes is therefore `Neither`, and no second stash is made.
            if (stash.base_oid == spec_.head_commit && stash.preimage.digest == *guard &&
                QOV_TRY(otherwise_clean(head_clean))) {
                return GitStepObservation::Completed;
            }
            return GitStepObservation::Neither;
        }
        // With no stash yet, the root must still hold exactly the work that was captured; an edit
        // made since then changes the digest and stops the step.
        return QOV_TRY(image(head_clean)).digest == *guard ? GitStepObservation::Prior : GitStepObservation::Neither;
    }

    Result<GitStepObservation> observe_reset(const std::optional<std::string>& guard) const {
        // The reset runs on a root without pending work, so a guard, which stands for work still
        // to be matched, rules it out.
        if (guard) return GitStepObservation::Neither;
        if (!QOV_TRY(no_native_operation()) || !QOV_TRY(boundary())) return GitStepObservation::Neither;
        // The goal is tested before the start. If the restore and head commits are the same and
        // the root is clean there, the step is `Completed` and no branch update is attempted.
        if (QOV_TRY(at_clean_commit(spec_.restore_commit, restore_clean))) return GitStepObservation::Completed;
        if (QOV_TRY(at_clean_commit(spec_.head_commit, head_clean))) return GitStepObservation::Prior;
        return GitStepObservation::Neither;
    }

    // The form must be the one derived from `commit`, that is 0 for the head commit and 1 for the
    // restore commit; a mixed pair would compare the root with another commit's managed files.
    Result<bool> at_clean_commit(const std::string& commit, std::uint8_t form_index) const {
        return QOV_TRY(exact_head(commit)) && QOV_TRY(full_form_matches(form_index)) &&
               QOV_TRY(otherwise_clean(form_index));
    }

    Result<GitStepObservation> observe(const Step& step, const std::optional<std::string>& guard,
                                       const PinnedConfig* pinned) const {
        // The spec is checked against the repository on every observation, before any of its paths
        // or forms is used, so the observation after a mutation repeats the check too.
        QOV_TRY(root_.git.validate_root_preservation_spec(root_.path, spec_));
        if (const auto* object = std::get_if<Step::ManagedObject>(&step.step)) {
            return observe_object(*object, guard, pinned);
        }
        if (const auto* stash = std::get_if<Step::CreateStash>(&step.step)) return observe_stash(*stash, guard);
        return observe_reset(guard);
    }

private:
    const Root& root_;
    const GitRootPreservationSpec& spec_;
};

// Form indexes and objects are used as indexes; a step naming others is refused before any use.
Result<void> check_step(const Step& step) {
    const auto* object = std::get_if<Step::ManagedObject>(&step.step);
    // The bound 3 is `ManagedObject::Parent`. It makes the later casts to `ManagedObject` land on
    // a named value and has to grow with the enumeration.
    if (object && (object->from_form > full || object->to_form > full || object->object > 3)) {
        return fail(ErrorCode::InvalidRequest, "root preservation step names an unknown managed form or object");
    }
    return {};
}

}  // namespace

// Changes nothing. The managed objects must be in the full form, yet the image is taken against
// the head clean form, so the digest stays comparable once later steps have moved those objects
// out of the way.
Result<GitPreimageDigest> prepare_stash(const Root& root, const GitRootPreservationSpec& spec) {
    const Observer observer(root, spec);
    QOV_TRY(root.git.validate_root_preservation_spec(root.path, spec));
    if (!QOV_TRY(observer.exact_head(spec.head_commit)) || !QOV_TRY(observer.no_native_operation()) ||
        !QOV_TRY(observer.full_form_matches(full)) || !QOV_TRY(observer.boundary())) {
        return fail(evidence_error("root preservation preparation requires the exact durable handoff"));
    }
    return observer.image(head_clean);
}

Result<GitStepObservation> observe_step(const Root& root, const GitRootPreservationSpec& spec, const Step& step,
                                        const std::optional<std::string>& guard, const PinnedConfig* pinned) {
    // Must come first, because the observer indexes `spec.forms` with the step's numbers
    // unchecked.
    QOV_TRY(check_step(step));
    return Observer(root, spec).observe(step, guard, pinned);
}

Result<GitCheckedPreservationMutation> execute_step_checked(const Root& root, const GitRootPreservationSpec& spec,
                                                            const Step& step, const std::optional<std::string>& guard) {
    QOV_TRY(check_step(step));
    const auto* object_step = std::get_if<Step::ManagedObject>(&step.step);
    const bool parent_step = object_step && object_step->object == static_cast<std::uint8_t>(ManagedObject::Parent);
    // The marker parent is published and made durable through the one "qov.conf" this call
    // pinned, so a swapped directory is reported and never written into.
    std::optional<PinnedConfig> pinned;
    // Opened before the first observation, so that observing, publishing, the barrier and the
    // final check all go through one directory. Other steps leave it empty and pass null.
    if (parent_step) pinned = QOV_TRY(PinnedConfig::open(root.fs, root.path));
    const PinnedConfig* held = pinned ? &*pinned : nullptr;
    const Observer observer(root, spec);

    const GitStepObservation observed = QOV_TRY(observer.observe(step, guard, held));
    if (observed == GitStepObservation::Neither) {
        return fail(evidence_error("root preservation step has ambiguous physical evidence"));
    }
    if (observed == GitStepObservation::Interrupted) {
        // `pinned` is set for parent steps only, so this test also protects the dereference on the
        // next line.
        if (!parent_step) return fail(evidence_error("non-parent step requested a durability barrier"));
        QOV_TRY(pinned->barrier());
        // The barrier leaves state 1 as it was, so the expected answer is `Interrupted` again and
        // not `Completed`. Any other answer means the published directory changed while the
        // barrier ran.
        if (QOV_TRY(observer.observe(step, guard, held)) != GitStepObservation::Interrupted) {
            return fail(evidence_error("marker-parent barrier lost its exact goal"));
        }
        return GitCheckedPreservationMutation{GitCheckedPreservationMutation::Unchanged{}};
    }
    if (observed == GitStepObservation::Completed) {
        return GitCheckedPreservationMutation{GitCheckedPreservationMutation::Unchanged{}};
    }

    // `ObjectWritten` stands for the managed-object steps; the reset and the stash overwrite it
    // with what the repository call returns. From here on the observation was `Prior`.
    GitCheckedPreservationMutation performed{GitCheckedPreservationMutation::ObjectWritten{}};
    if (std::holds_alternative<Step::ResetRef>(step.step)) {
        // Both ends of the move are passed, the head commit as the expected old target and the
        // restore commit as the new one.
        performed.mutation = QOV_TRY(
            root.git.set_branch_target_checked(root.path, spec.branch, spec.head_commit, spec.restore_commit));
    } else if (const auto* stash = std::get_if<Step::CreateStash>(&step.step)) {
        performed.mutation = QOV_TRY(root.git.stash_for_merge_preservation(root.path, stash->preservation_id, true));
    } else {
        // `object_step` is not null here, since the reset and the stash were handled above and the
        // step has no other kind.
        const auto object = static_cast<ManagedObject>(object_step->object);
        const GitRootManagedForm& target = spec.forms[object_step->to_form];
        if (object == ManagedObject::Index) {
            QOV_TRY(root.git.rewrite_root_managed_index_checked(root.path, target.marker_index, target.lock_index,
                                                                target.integrity_index));
        } else if (object == ManagedObject::Parent) {
            QOV_TRY(pinned->publish(
                preservation_root_parent::staging_name(spec, object_step->from_form, object_step->to_form)));
        } else {
            QOV_TRY(observer.replace_file(object, *object_step));
        }
    }

    // A published marker parent still owes its barrier, which the step's next execution runs.
    const GitStepObservation goal = parent_step ? GitStepObservation::Interrupted : GitStepObservation::Completed;
    // Uses the same guard and pinned directory as the first observation. An error from here
    // therefore does not mean that nothing was changed.
    if (QOV_TRY(observer.observe(step, guard, held)) != goal) {
        return fail(evidence_error("root preservation mutation failed exact post-verification"));
    }
    return performed;
}

}  // namespace qov_core::git::preservation_root

namespace qov_core::git {

// Returns a borrowed pointer that stays owned by `root_files_`, or an error naming the calling
// operation when there is none. The three methods below call it first, so a backend without file
// steps fails before it reads the root.
Result<const RootPreservationFiles*> Git2Repository::root_preservation_files(std::string_view operation) const {
    if (!root_files_) {
        return fail(ErrorCode::UnsupportedOperation,
                    fmt::format("{} needs the checked workspace file steps, which this Git backend was made without",
                                operation));
    }
    return root_files_.get();
}

Result<GitPreimageDigest> Git2Repository::prepare_root_preservation_stash(const Path& root,
                                                                          const GitRootPreservationSpec& spec) const {
    const RootPreservationFiles* files = QOV_TRY(root_preservation_files("prepare_root_preservation_stash"));
    // The `Root` is a temporary made of references; it lives until the call returns, which
    // suffices because no observer outlasts the call.
    return preservation_root::prepare_stash({*this, *fs_, *files, root}, spec);
}

Result<GitStepObservation> Git2Repository::observe_root_preservation_step(
    const Path& root, const GitRootPreservationSpec& spec, const GitRootPreservationStep& step,
    const std::optional<std::string>& guard) const {
    const RootPreservationFiles* files = QOV_TRY(root_preservation_files("observe_root_preservation_step"));
    // No pinned directory is passed, so a parent step is observed through a fresh lookup.
    return preservation_root::observe_step({*this, *fs_, *files, root}, spec, step, guard);
}

Result<GitCheckedPreservationMutation> Git2Repository::execute_root_preservation_step_checked(
    const Path& root, const GitRootPreservationSpec& spec, const GitRootPreservationStep& step,
    const std::optional<std::string>& guard) const {
    const RootPreservationFiles* files = QOV_TRY(root_preservation_files("execute_root_preservation_step_checked"));
    return preservation_root::execute_step_checked({*this, *fs_, *files, root}, spec, step, guard);
}

}  // namespace qov_core::git
