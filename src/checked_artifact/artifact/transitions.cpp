// The exact replace and remove of a checked artifact. The durable effects of a replacement of an
// existing file come in this order, and a crash after any of them leaves a stage the next call
// resumes from:
//   authority published -> goal staged -> source quarantined -> goal published -> source removed
//   -> authority removed.
// A creation has no source to quarantine and a removal no goal to stage. Every step re-reads the
// family and the destination and compares them with the authority before it moves anything, and
// moves only by verified no-replace rename, so a concurrent writer makes the call refuse rather
// than overwrite.

#include <fmt/format.h>

#include "checked_artifact/artifact/checked_artifact.hpp"
#include "checked_artifact/artifact/error.hpp"
#include "checked_artifact/artifact/identity.hpp"
#include "checked_artifact/artifact/publication.hpp"

namespace qov_core::checked_artifact {

using filesystem::FsDirectory;
using filesystem::FsFile;
using filesystem::IoErrorKind;

namespace {

// Facts alone are not enough: a file swapped for another object with equal bytes has the same fact
// but a different identity, and must count as a change.
bool same_observation(const LeafObservation& a, const LeafObservation& b) {
    return a.fact == b.fact && a.identity == b.identity;
}

// Reports a failed identity read as UnsupportedOperation instead of a refusal, because without an
// identity no rename here can be verified and no later state of the family would make the call
// succeed.
ModelError unsupported_identity(std::string_view label, std::string_view what, const filesystem::IoError& error) {
    return ModelError(ErrorCode::UnsupportedOperation,
                      fmt::format("checked {}: {} is unsupported: {}", label, what, error.text()));
}

}  // namespace

// Runs after each rename into or out of the family and after each removal from it, so that the
// changed entry is flushed before the next step relies on it.
Result<void> CheckedArtifact::sync_private(const FsDirectory& family) const {
    return platform::filesystem_private_barrier(family, code_, label_);
}

// The counterpart of sync_private for the directory that holds the destination. It needs a present
// parent and refuses otherwise. A rename between the two directories needs both flushes, since
// each directory records only its own half of the move.
Result<void> CheckedArtifact::sync_dir() const {
    const auto* parent = parent_.present();
    if (!parent) return fail(refuse("canonical parent is unavailable"));
    if (auto synced = fs_->sync_directory_at(parent->directory); !synced) {
        return fail(step_failed("sync managed parent directory", synced.error()));
    }
    return {};
}

// For the steps that run once an authority has been ensured: a family directory that is absent by
// then is a refusal carrying the caller's text, not a reason to start afresh.
Result<FsDirectory> CheckedArtifact::existing_private(std::string_view gone) const {
    auto family = QOV_TRY(open_private(false));
    if (!family) return fail(refuse(gone));
    return std::move(*family);
}

// Returns an empty writable scratch file, whether or not an earlier attempt left one. Only
// NotFound leads to creation; other metadata errors fail the call, because they do not prove that
// the name is free.
Result<FsFile> CheckedArtifact::open_staging(const FsDirectory& family, std::string_view scratch) const {
    auto metadata = fs_->metadata_at(family, scratch);
    if (!metadata) {
        if (metadata.error().kind != IoErrorKind::NotFound) {
            return fail(step_failed("read staging scratch metadata", metadata.error()));
        }
        auto created = fs_->create_file_at(family, scratch);
        if (!created) return fail(step_failed("create staging scratch file", created.error()));
        return std::move(*created);
    }
    // A scratch file of an interrupted attempt is reused from its first byte.
    auto opened = fs_->open_file_for_write_at(family, scratch);
    if (!opened) return fail(step_failed("open staging scratch file", opened.error()));
    // Without the truncation a 100-byte leftover overwritten by a 40-byte record would keep 60 old
    // bytes at its end, and the published file would not hold exactly the requested bytes.
    if (auto truncated = fs_->set_len(*opened, 0); !truncated) {
        return fail(step_failed("truncate staging scratch file", truncated.error()));
    }
    return std::move(*opened);
}

// Fills a scratch file and renames it to its final name, so the final name never shows a
// half-written record. An interruption before the rename leaves only the scratch file, which
// open_staging picks up again. The rename does not replace an entry already under the final name.
Result<void> CheckedArtifact::publish_scratch(const FsDirectory& family, std::string_view scratch,
                                              std::string_view final_name, std::span<const std::uint8_t> bytes) const {
    const FsFile file = QOV_TRY(open_staging(family, scratch));
    if (auto written = fs_->write_all(file, bytes); !written) {
        return fail(step_failed("write authority scratch bytes", written.error()));
    }
    // The bytes are flushed before the rename; in the other order a crash could leave the final
    // name durable while its content is not.
    if (auto synced = fs_->sync_file(file); !synced) return fail(step_failed("sync authority scratch file", synced.error()));
    // Taken from the open handle, so it names the very object just written. The verified rename
    // gets it together with the bytes and can tell if the scratch name has come to mean something
    // else.
    auto identity = fs_->legacy_file_identity(file);
    if (!identity) return fail(unsupported_identity(label_, "authority record identity", identity.error()));
    QOV_TRY(platform::publish_verified_filesystem_leaf_no_replace(family, scratch, family, final_name, *identity, bytes,
                                                                  code_, label_));
    return sync_private(family);
}

// An entry left by an interrupted call can be visible without being durable. This flushes the
// file, then the family directory, and observes the entry before and after, so that callers build
// on an entry that is both durable and unchanged.
Result<void> CheckedArtifact::rebarrier_exact(const FsDirectory& family, std::string_view name) const {
    const LeafObservation first = QOV_TRY(observation::observe_leaf_exact(*fs_, family, name, code_, label_));
    {
        auto file = fs_->open_file_at(family, name);
        if (!file) return fail(step_failed("reopen family entry no-follow", file.error()));
        if (auto synced = fs_->sync_file(*file); !synced) return fail(step_failed("sync family entry", synced.error()));
    }
    QOV_TRY(sync_private(family));
    const LeafObservation second = QOV_TRY(observation::observe_leaf_exact(*fs_, family, name, code_, label_));
    // Equal observations on both sides show that the flushed file is the one first seen; a
    // difference in either bytes or identity refuses.
    if (!same_observation(first, second)) return fail(refuse("family entry changed while re-establishing durability"));
    return {};
}

// Returns the authority of this source and goal, either the retained one or a newly published one.
// The prior observation matters only for a new one: it must agree with a second look at the
// destination, so that the record is not written for a source that is already changing.
Result<CheckedArtifactAuthority> CheckedArtifact::ensure_authority(const CheckedArtifactFact& source,
                                                                   const GoalBytes& goal,
                                                                   const LeafObservation& prior) const {
    const auto created = QOV_TRY(open_private(true));
    if (!created) return fail(refuse("private authority directory disappeared"));
    const FsDirectory& family = *created;
    const std::string family_key_text = family_key();
    const std::string action_key_text = action_key(source, goal);
    const std::string name = authority::authority_name(family_key_text, action_key_text);

    // The family is judged before the destination. When an authority is retained, the source may
    // already have been moved away, so comparing the destination with the source would wrongly
    // refuse a call that can be resumed.
    const FamilyResidue residue = QOV_TRY(inspect_family(source, goal));
    if (residue.foreign) return fail(refuse("foreign family state prevents authority publication"));
    if (residue.authority) {
        // Published by an earlier call that may have stopped before the flush.
        QOV_TRY(rebarrier_exact(family, name));
        // The family may have changed during the flush, so it is inspected again and must still
        // show the same authority and nothing foreign.
        const FamilyResidue again = QOV_TRY(inspect_family(source, goal));
        if (again.foreign || again.authority != residue.authority) {
            return fail(refuse("retained authority changed while re-establishing durability"));
        }
        return *residue.authority;
    }
    // Goal or source files without an authority have no record that says what they belong to.
    // Publishing one now would adopt them as the evidence of this action.
    if (residue.has_files()) return fail(refuse("family residue exists without action authority"));

    const auto* parent = parent_.present();
    if (!parent) return fail(refuse("canonical parent is missing or invalid"));
    const LeafObservation now = QOV_TRY(observe_leaf_exact_current());
    const bool current = QOV_TRY(parent_is_current());
    // Three things must agree: the fact the caller named, the earlier observation and the current
    // one. Comparing identities as well catches a file replaced between the two looks by another
    // with equal bytes.
    if (!current || prior.fact != source || now.fact != prior.fact || now.identity != prior.identity) {
        return fail(refuse("source changed before authority publication"));
    }

    std::optional<filesystem::facts::FsLegacyDurableIdentity> source_identity;
    // Two kinds of source are accepted: a missing one, recorded without identity, and a file with
    // bytes, recorded with its identity. A source that is neither, such as an invalid one, cannot
    // be moved or restored exactly and is refused. An absent source_identity in the record thus
    // marks a creation.
    if (source.is_missing() && !now.identity) {
        source_identity = std::nullopt;
    } else if (source.file_bytes()) {
        if (!now.identity) return fail(refuse("exact source lacks identity"));
        // Only the durable part is recorded. Later calls compare it with the quarantined file, in
        // detach_existing and again in finish.
        source_identity = now.identity->durable;
    } else {
        return fail(refuse("source cannot authorize checked-artifact mutation"));
    }

    const auto built = CheckedArtifactAuthority::for_source(address(), source, goal, parent->identity.durable,
                                                            source_identity);
    if (!built) return fail(refuse("authority request is invalid"));
    const auto bytes = built->encode();
    if (!bytes) return fail(refuse("authority record exceeds bounds"));

    // The scratch name depends only on the two keys and the role, so a retry of the same action
    // finds its own leftover instead of adding another file.
    QOV_TRY(publish_scratch(family,
                            authority::scratch_name(family_key_text, action_key_text, authority::ScratchRole::Authority),
                            name, *bytes));
    QOV_TRY(rebarrier_exact(family, name));
    const FamilyResidue published = QOV_TRY(inspect_family(source, goal));
    // The record is read back through the inspection and compared as a whole with the one built,
    // so the caller goes on only with an authority that the family really shows.
    if (published.foreign || published.authority != built) {
        return fail(refuse("published authority failed exact verification"));
    }
    return *built;
}

// Stages the goal bytes as a family file and returns its name and identity. The authority must
// already be published and unchanged. Calling it again is harmless to a goal already staged: that
// one is flushed and returned, not written anew.
Result<FamilyFile> CheckedArtifact::ensure_goal(const CheckedArtifactAuthority& authority,
                                                const CheckedArtifactFact& source,
                                                std::span<const std::uint8_t> goal) const {
    const GoalBytes requested = goal;
    const auto created = QOV_TRY(open_private(true));
    if (!created) return fail(refuse("private authority directory disappeared"));
    const FsDirectory& family = *created;
    const FamilyResidue residue = QOV_TRY(inspect_family(source, requested));
    if (residue.foreign || residue.authority != authority) return fail(refuse("authority changed before goal staging"));
    // The inspection has already found the goal of this action, so it only has to be made durable.
    // Writing a second one would give a different identity and with it a different name.
    if (residue.goal) {
        QOV_TRY(rebarrier_exact(family, residue.goal->name));
        return *residue.goal;
    }

    const std::string family_key_text = family_key();
    const std::string action_key_text = action_key(source, requested);
    const std::string scratch = authority::scratch_name(family_key_text, action_key_text, authority::ScratchRole::Goal);
    // Declared outside the block because the identity is needed for the name and the rename after
    // the file handle has gone out of scope.
    std::optional<FsLegacyObjectIdentity> staged_identity;
    {
        const FsFile file = QOV_TRY(open_staging(family, scratch));
        if (auto written = fs_->write_all(file, goal); !written) {
            return fail(step_failed("write goal scratch bytes", written.error()));
        }
        if (auto synced = fs_->sync_file(file); !synced) return fail(step_failed("sync goal scratch file", synced.error()));
        auto identity = identity::filesystem_file_identity(*fs_, file);
        if (!identity) return fail(unsupported_identity(label_, "staged goal identity", identity.error()));
        staged_identity = std::move(*identity);
    }
    const FsLegacyObjectIdentity& staged = *staged_identity;

    // The name contains a digest of the file's own identity, which is known only once the file
    // exists. That is why the goal is written under a scratch name first and cannot be created
    // under its final one.
    const std::string name = authority::goal_name(family_key_text, action_key_text, staged.name_digest());
    QOV_TRY(platform::publish_verified_filesystem_leaf_no_replace(family, scratch, family, name, staged, goal, code_,
                                                                  label_));
    QOV_TRY(sync_private(family));
    QOV_TRY(rebarrier_exact(family, name));
    const LeafObservation seen = QOV_TRY(observation::observe_leaf_exact(*fs_, family, name, code_, label_));
    // Bytes and identity are both checked again under the final name, as publish_goal later moves
    // the file on the strength of the identity returned here.
    if (seen.fact != goal_fact(requested) || seen.identity != staged) {
        return fail(refuse("staged goal failed exact identity verification"));
    }
    return FamilyFile{name, staged};
}

// Moves the existing source from the destination into the family, where its bytes stay until
// finish has proven the end state. It serves replacement and removal, the latter with no goal, and
// returns at once when an earlier call has already got this far.
Result<void> CheckedArtifact::detach_existing(const CheckedArtifactAuthority& authority,
                                              const CheckedArtifactFact& source, const GoalBytes& goal) const {
    const auto* parent = parent_.present();
    if (!parent) return fail(refuse("canonical parent is unavailable"));
    if (!authority.source_identity) return fail(refuse("authority has no existing source"));
    const FsDirectory family = QOV_TRY(existing_private("private authority directory disappeared"));
    const FamilyResidue residue = QOV_TRY(inspect_family(source, goal));
    if (residue.foreign || residue.authority != authority) return fail(refuse("source authority changed before detach"));

    const CheckedArtifactFact goal_state = goal_fact(goal);
    const LeafObservation destination =
        QOV_TRY(observation::observe_leaf_exact(*fs_, parent->directory, leaf_name_, code_, label_));

    // A quarantined source means that an earlier call reached the rename. It must carry the
    // identity in the authority, and then the destination decides what is left to do.
    if (const auto& quarantined = residue.source) {
        if (!(quarantined->identity.durable == *authority.source_identity)) {
            return fail(refuse("quarantined source identity changed"));
        }
        // Missing means the move is complete; the exact goal means that even the publication has
        // happened. Neither leaves anything to detach.
        if (destination.fact.is_missing() || (goal && destination.fact == goal_state)) return {};
        // Both identity and bytes must match before the name is removed. A file with equal bytes
        // but another identity is a separate object, perhaps written by someone else, and is
        // refused below.
        if (destination.identity == quarantined->identity && destination.fact == source) {
            // One object under two names: the destination's name is the redundant one.
            if (auto removed = fs_->remove_file_at(parent->directory, leaf_name_); !removed) {
                return fail(step_failed("remove managed source leaf", removed.error()));
            }
            return sync_dir();
        }
        return fail(refuse("managed source conflicts with quarantined source"));
    }

    // With nothing in quarantine the destination may still be in its end state, for instance when
    // finish removed the source but stopped before the authority. For a replacement that state is
    // the goal, for a removal a missing file.
    if ((goal && destination.fact == goal_state) || (!goal && destination.fact.is_missing())) return {};
    // The order of the conditions matters: the identity is tested before it is dereferenced, and
    // the parent is walked again only when the file itself already matches the source and the
    // authority.
    const bool proven = destination.identity && destination.fact == source &&
                        destination.identity->durable == *authority.source_identity && QOV_TRY(parent_is_current()) &&
                        parent->identity.durable == authority.parent_identity;
    if (!proven) return fail(refuse("source or retained parent changed before detach"));
    const auto* bytes = destination.fact.file_bytes();
    if (!bytes) return fail(refuse("exact existing source has no bytes"));

    const std::string name = authority::source_name(family_key(), action_key(source, goal),
                                                    destination.identity->name_digest());
    // This renames the file instead of copying it, so the quarantined file keeps the identity
    // recorded in the authority, and an entry already under the quarantine name is not
    // overwritten.
    QOV_TRY(platform::publish_verified_filesystem_leaf_no_replace(parent->directory, leaf_name_, family, name,
                                                                  *destination.identity, *bytes, code_, label_));
    // The receiving directory is flushed first, so that the new name is durable before the loss of
    // the old one is.
    QOV_TRY(sync_private(family));
    QOV_TRY(sync_dir());

    const LeafObservation moved = QOV_TRY(observation::observe_leaf_exact(*fs_, family, name, code_, label_));
    const LeafObservation left =
        QOV_TRY(observation::observe_leaf_exact(*fs_, parent->directory, leaf_name_, code_, label_));
    // Success needs both halves of the move, the same object in the family and nothing at the
    // destination, under a parent that the path still leads to.
    if (moved.fact != source || moved.identity != destination.identity || !left.fact.is_missing() ||
        !QOV_TRY(parent_is_current())) {
        return fail(refuse("source detach failed exact durable reobservation"));
    }
    return {};
}

// Moves the staged goal to the destination, which must be empty by now: a creation starts with it
// missing and a replacement has detached its source. It also accepts a goal that an earlier call
// already put there.
Result<void> CheckedArtifact::publish_goal(const CheckedArtifactAuthority& authority,
                                           const CheckedArtifactFact& source,
                                           std::span<const std::uint8_t> goal) const {
    const GoalBytes requested = goal;
    const auto* parent = parent_.present();
    if (!parent) return fail(refuse("canonical parent is unavailable"));
    const FsDirectory family = QOV_TRY(existing_private("private authority directory disappeared"));
    const FamilyResidue residue = QOV_TRY(inspect_family(source, requested));
    if (residue.foreign || residue.authority != authority) return fail(refuse("goal authority changed before publication"));

    const CheckedArtifactFact goal_state = goal_fact(requested);
    const LeafObservation destination =
        QOV_TRY(observation::observe_leaf_exact(*fs_, parent->directory, leaf_name_, code_, label_));
    if (destination.fact == goal_state) {
        // When a staged goal still exists, the destination must be that same object. Equal bytes
        // under another identity mean that someone else wrote the file, and it is not claimed as
        // this call's result.
        if (!residue.goal || destination.identity == residue.goal->identity) return {};
        return fail(refuse("managed goal is a different-identity duplicate"));
    }
    if (!destination.fact.is_missing()) return fail(refuse("replacement destination changed before goal publication"));
    if (!QOV_TRY(parent_is_current())) return fail(refuse("replacement destination changed before goal publication"));
    if (!residue.goal) return fail(refuse("checked replacement lost its staged goal"));

    QOV_TRY(platform::publish_verified_filesystem_leaf_no_replace(family, residue.goal->name, parent->directory,
                                                                  leaf_name_, residue.goal->identity, goal, code_,
                                                                  label_));
    // As in detach_existing, the receiving directory comes first, which here is the parent of the
    // destination.
    QOV_TRY(sync_dir());
    QOV_TRY(sync_private(family));
    const LeafObservation published =
        QOV_TRY(observation::observe_leaf_exact(*fs_, parent->directory, leaf_name_, code_, label_));
    if (published.fact != goal_state || published.identity != residue.goal->identity || !QOV_TRY(parent_is_current())) {
        return fail(refuse("managed goal failed exact post-publication verification"));
    }
    return {};
}

// Clears the family once the destination is proven, first the goal's spare name, then the
// quarantined source, and the authority last. While the authority exists, the next call can still
// tell what the remaining files are; removed earlier, it would leave residue that ensure_authority
// refuses.
Result<void> CheckedArtifact::finish(const CheckedArtifactAuthority& authority, const CheckedArtifactFact& source,
                                     const GoalBytes& goal) const {
    const CheckedArtifactFact expected = goal_fact(goal);
    const auto* parent = parent_.present();
    if (!parent) return fail(refuse("canonical parent is missing or invalid during cleanup"));
    // The parent is compared with the authority too, as the record may come from an earlier call
    // that acquired a different directory under the same path.
    if (!QOV_TRY(parent_is_current()) || !(parent->identity.durable == authority.parent_identity)) {
        return fail(refuse("retained parent changed before checked-artifact cleanup"));
    }
    // Nothing is deleted before the destination is shown to be durable in its end state, because
    // the quarantined source may be the last copy of the old bytes.
    if (QOV_TRY(observe_durable()) != expected) return fail(refuse("managed destination is not the exact durable goal"));
    const FsDirectory family = QOV_TRY(existing_private("private authority disappeared before cleanup"));
    const FamilyResidue residue = QOV_TRY(inspect_family(source, goal));
    if (residue.foreign || residue.authority != authority) return fail(refuse("family authority changed before cleanup"));

    if (const auto& staged = residue.goal) {
        const LeafObservation destination =
            QOV_TRY(observation::observe_leaf_exact(*fs_, parent->directory, leaf_name_, code_, label_));
        if (destination.identity != staged->identity) return fail(refuse("staged goal is a different-identity duplicate"));
        // The destination is the same object: the family's name is the redundant one.
        if (auto removed = fs_->remove_file_at(family, staged->name); !removed) {
            return fail(platform::io_error(code_, label_, removed.error()));
        }
        QOV_TRY(sync_private(family));
    }

    if (const auto& quarantined = residue.source) {
        if (!authority.source_identity) return fail(refuse("missing-source authority unexpectedly owns source residue"));
        if (!(*authority.source_identity == quarantined->identity.durable)) {
            return fail(refuse("quarantined source identity changed before cleanup"));
        }
        // Removing the source cannot be undone, and the family and the destination may have
        // changed since the first inspection. The authority, the quarantined file, the destination
        // and the parent are therefore all checked again right before it.
        const FamilyResidue again = QOV_TRY(inspect_family(source, goal));
        const bool unchanged = !again.foreign && again.authority == authority && again.source == quarantined &&
                               QOV_TRY(observe_durable()) == expected && QOV_TRY(parent_is_current());
        if (!unchanged) return fail(refuse("cleanup evidence changed before source retirement"));
        if (auto removed = fs_->remove_file_at(family, quarantined->name); !removed) {
            return fail(platform::io_error(code_, label_, removed.error()));
        }
        QOV_TRY(sync_private(family));
    }

    const FamilyResidue closed = QOV_TRY(inspect_family(source, goal));
    // The authority may go only when it is the last thing left: no goal or source file, nothing
    // foreign, and a destination still at its durable end state.
    if (closed.foreign || closed.authority != authority || closed.has_files() || QOV_TRY(observe_durable()) != expected) {
        return fail(refuse("family is not closed for authority retirement"));
    }
    const std::string name = authority::authority_name(family_key(), action_key(source, goal));
    // Flushes the record and shows that it holds still before its removal, the step that ends the
    // action.
    QOV_TRY(rebarrier_exact(family, name));
    if (auto removed = fs_->remove_file_at(family, name); !removed) {
        return fail(platform::io_error(code_, label_, removed.error()));
    }
    return sync_private(family);
}

// Runs the steps in a fixed order whatever stage was found. It does not jump to a stage, because
// each step recognises its own finished work and returns; a resumed call thus passes quickly over
// what is done and repeats the checks.
Result<void> CheckedArtifact::replace_exact(const CheckedArtifactFact& source, std::span<const std::uint8_t> goal) const {
    const GoalBytes requested = goal;
    const CheckedArtifactStage stage = QOV_TRY(classify_replace_exact(source, goal));
    // Both stages mean that nothing is left to do, so the call can be repeated after success
    // without touching a file.
    if (stage == CheckedArtifactStage::AlreadyExact || stage == CheckedArtifactStage::Completed) return {};
    if (stage == CheckedArtifactStage::Ambiguous) return fail(refuse("replacement evidence is ambiguous"));

    if (!parent_.present()) return fail(refuse("canonical parent is missing or invalid"));
    // Taken before ensure_authority looks again, so the two observations enclose the inspection of
    // the family and reveal a source that changes meanwhile.
    const LeafObservation prior = QOV_TRY(observe_leaf_exact_current());
    const CheckedArtifactAuthority authority = QOV_TRY(ensure_authority(source, requested, prior));
    if (authority.operation == authority::ArtifactOperation::Remove) {
        return fail(refuse("replacement authority has the wrong operation"));
    }

    const CheckedArtifactFact goal_state = goal_fact(requested);
    // Staging is skipped when the destination already holds the goal. A fresh staged file would
    // have another identity, and publish_goal would then refuse the destination as a duplicate.
    if (QOV_TRY(observe_leaf_exact_current()).fact != goal_state) QOV_TRY(ensure_goal(authority, source, goal));
    // A creation has nothing to detach, but the destination must still be missing or already hold
    // the goal; any other content came from another writer.
    if (!authority.source_identity) {
        const LeafObservation destination = QOV_TRY(observe_leaf_exact_current());
        if (!destination.fact.is_missing() && destination.fact != goal_state) {
            return fail(refuse("missing-source replacement destination changed before publication"));
        }
    } else {
        QOV_TRY(detach_existing(authority, source, requested));
    }
    QOV_TRY(publish_goal(authority, source, goal));
    QOV_TRY(finish(authority, source, requested));

    // Success is reported only after a new classification, made from what is on disk and not from
    // the results of the steps.
    if (QOV_TRY(classify_replace(source, goal)) != CheckedArtifactProgress::Completed) {
        return fail(refuse("replacement failed exact durable verification"));
    }
    return {};
}

// Removes the file only if it holds exactly the given bytes. A missing source is refused from the
// start, since there would be no bytes or identity to record. Passing no goal is what makes the
// shared steps act as a removal.
Result<void> CheckedArtifact::remove_exact(const CheckedArtifactFact& source) const {
    if (!source.file_bytes()) return fail(refuse("checked removal requires exact existing source bytes"));
    const CheckedArtifactStage stage = QOV_TRY(classify_exact(source, std::nullopt));
    // The stages that speak of a goal cannot belong to an action without one, so they are refused
    // as a contradiction. The remaining stages fall to the default and continue below, where the
    // steps find out how far the work has come.
    switch (stage) {
        case CheckedArtifactStage::Completed: return {};
        case CheckedArtifactStage::Ambiguous: return fail(refuse("removal evidence is ambiguous"));
        case CheckedArtifactStage::AlreadyExact:
        case CheckedArtifactStage::GoalStaged:
        case CheckedArtifactStage::GoalPublished:
        case CheckedArtifactStage::GoalAliased:
            return fail(refuse("removal classifier returned an invalid operation state"));
        default: break;
    }

    const LeafObservation prior = QOV_TRY(observe_leaf_exact_current());
    const CheckedArtifactAuthority authority = QOV_TRY(ensure_authority(source, std::nullopt, prior));
    if (authority.operation != authority::ArtifactOperation::Remove || !authority.source_identity) {
        return fail(refuse("removal authority has invalid source semantics"));
    }
    // Detaching already brings the destination to its end state, so no publication stands between
    // it and finish.
    QOV_TRY(detach_existing(authority, source, std::nullopt));
    QOV_TRY(finish(authority, source, std::nullopt));

    if (QOV_TRY(classify_remove(source)) != CheckedArtifactProgress::Completed) {
        return fail(refuse("removal failed exact durable verification"));
    }
    return {};
}

}  // namespace qov_core::checked_artifact
