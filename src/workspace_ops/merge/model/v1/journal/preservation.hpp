#pragma once

// The preservation journal: the record's `pending_preservation`, the one preservation step in
// flight while an abort keeps the merge's work (a backup ref at the owner's commit, a native stash
// of its uncommitted work with its bundle, then the reset of its attached branch). Each step is
// written before it is performed and confirmed phase by phase, so a crash leaves a record naming
// exactly the step that may or may not have happened. The entry is bound into transition digests:
// `kind` first, every field of the kind in declared order, an absent optional as null.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "workspace_ops/merge/model/v1/journal/handoff.hpp"
#include "workspace_ops/merge/model/v1/journal/preservation_owner.hpp"
#include "yaml/bind.hpp"
#include "yaml/error.hpp"
#include "yaml/value.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::workspace_ops::merge::model::v1::journal {

// The steps of a stash. The normalize_ and restore_ phases bring the root's managed artifacts
// (the qov.conf directory, the managed marker, the lock, the root index's entries for them) into
// the form the stash needs and back; only a step carrying the root's hand-off runs them.
#define QOV_WORDS_PreservationStashPhaseV1(V)                                                        \
    V(NormalizeParent, normalize_parent, 0) V(NormalizeMarker, normalize_marker, 1)                  \
    V(NormalizeLock, normalize_lock, 2) V(NormalizeIndex, normalize_index, 3)                        \
    V(CreateStash, create_stash, 4) V(RestoreIndex, restore_index, 5) V(RestoreLock, restore_lock, 6) \
    V(RestoreParent, restore_parent, 7) V(RestoreMarker, restore_marker, 8)                          \
    V(WriteBundle, write_bundle, 9) V(Complete, complete, 10)
QOV_YAML_WORD_ENUM(PreservationStashPhaseV1)

// The steps of a branch reset, with the same root-only preparation and restoration around it.
#define QOV_WORDS_PreservationRefResetPhaseV1(V)                                                     \
    V(PrepareParent, prepare_parent, 0) V(PrepareMarker, prepare_marker, 1)                          \
    V(PrepareLock, prepare_lock, 2) V(PrepareIndex, prepare_index, 3) V(ResetRef, reset_ref, 4)      \
    V(RestoreIndex, restore_index, 5) V(RestoreLock, restore_lock, 6)                                \
    V(RestoreParent, restore_parent, 7) V(RestoreMarker, restore_marker, 8) V(Complete, complete, 9)
QOV_YAML_WORD_ENUM(PreservationRefResetPhaseV1)

struct PendingPreservationActionV1 {
    // Preserve the owner's current commit under a backup ref; no phases.
    struct BackupRef {
        PreservationOwnerV1 owner;
        std::string name;           // "refs/qov/merge/<merge id>/<owner ref segment>/head"
        std::string target_commit;  // the owner's attached HEAD when the ref is created

        static constexpr std::string_view yaml_kind = "backup_ref";
        static constexpr std::string_view yaml_name = "struct variant PendingPreservationActionV1::BackupRef";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() {
            using R = BackupRef;
            return std::tuple(yaml::field("owner", &R::owner), yaml::field("name", &R::name),
                              yaml::field("target_commit", &R::target_commit));
        }
        friend bool operator==(const BackupRef&, const BackupRef&) = default;
    };
    // Save the owner's uncommitted work in a native stash and write its bundle. The stash id and
    // object id are filled in when the step leaves `create_stash`.
    struct Stash {
        PreservationOwnerV1 owner;
        PreservationStashPhaseV1 phase;
        std::optional<std::string> stash_id;  // "stash_<merge id>"
        std::optional<GitObjectIdV1> stash_object_id;
        std::string message;                  // "qov:<stash id>: merge preservation"
        std::string head_commit;              // the commit the owner's backup ref preserves
        std::string preimage_sha256;          // the owner's index and worktree the stash may take
        std::optional<PreservationPublicationCandidateV1> root_publication_handoff;

        static constexpr std::string_view yaml_kind = "stash";
        static constexpr std::string_view yaml_name = "struct variant PendingPreservationActionV1::Stash";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() {
            using R = Stash;
            return std::tuple(yaml::field("owner", &R::owner),
                              yaml::word_form(yaml::WordForm::Buffered, yaml::field("phase", &R::phase)),
                              yaml::field_or_null("stash_id", &R::stash_id),
                              yaml::field_or_null("stash_object_id", &R::stash_object_id),
                              yaml::field("message", &R::message), yaml::field("head_commit", &R::head_commit),
                              yaml::field("preimage_sha256", &R::preimage_sha256),
                              yaml::field_or_null("root_publication_handoff", &R::root_publication_handoff));
        }
        friend bool operator==(const Stash&, const Stash&) = default;
    };
    // Move the owner's attached branch back once its work is preserved.
    struct ResetAttachedRef {
        PreservationOwnerV1 owner;
        std::string branch;
        std::string expected_commit;  // where the branch must be: the commit the backup ref preserves
        std::string restore_commit;   // where the branch is set
        PreservationRefResetPhaseV1 phase;
        std::optional<PreservationPublicationCandidateV1> root_publication_handoff;

        static constexpr std::string_view yaml_kind = "reset_attached_ref";
        static constexpr std::string_view yaml_name = "struct variant PendingPreservationActionV1::ResetAttachedRef";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() {
            using R = ResetAttachedRef;
            return std::tuple(yaml::field("owner", &R::owner), yaml::field("branch", &R::branch),
                              yaml::field("expected_commit", &R::expected_commit),
                              yaml::field("restore_commit", &R::restore_commit),
                              yaml::word_form(yaml::WordForm::Buffered, yaml::field("phase", &R::phase)),
                              yaml::field_or_null("root_publication_handoff", &R::root_publication_handoff));
        }
        friend bool operator==(const ResetAttachedRef&, const ResetAttachedRef&) = default;
    };

    std::variant<BackupRef, Stash, ResetAttachedRef> value;

    const PreservationOwnerV1& owner() const;

    yaml::Value to_yaml() const;
    static yaml::YamlResult<PendingPreservationActionV1> from_yaml(const yaml::Value& value);
    friend bool operator==(const PendingPreservationActionV1&, const PendingPreservationActionV1&) = default;
};

// The phase a step begins at, with or without the root's hand-off.
PreservationStashPhaseV1 first_stash_phase(bool with_handoff);
PreservationRefResetPhaseV1 first_reset_phase(bool with_handoff);

// The only phase a step may advance to, or none: after `complete`, and after every root-only
// phase of a step without a hand-off.
std::optional<PreservationStashPhaseV1> next_stash_phase(PreservationStashPhaseV1 phase, bool with_handoff);
std::optional<PreservationRefResetPhaseV1> next_reset_phase(PreservationRefResetPhaseV1 phase, bool with_handoff);

// Whether a phase is one a step runs only with the root's hand-off.
bool stash_phase_needs_handoff(PreservationStashPhaseV1 phase);
bool reset_phase_needs_handoff(PreservationRefResetPhaseV1 phase);

}  // namespace qov_core::workspace_ops::merge::model::v1::journal
