/*
 * Defines value types that compare field by field and encode to one fixed tree, so two payloads
 * can be checked by equality or by digest. Structures list their keys in `yaml_fields`, while the
 * variant holders and the digest wrapper build their tree in `to_yaml`. Small types nest in larger
 * ones: the hand-off fact sits in the reverse-entry payload, which the entry payload carries, and
 * the aggregate position feeds both the aggregate payload and the projection digest stored beside
 * it. Renaming a key, word or variant, or reordering keys, changes the hashed tree, so digests
 * computed before the change no longer match.
 */
#pragma once

// The payload records of the authority tokens (tokens.hpp) and their enumerations. Each is hashed
// into its token's digest through its YAML value tree, so the forms are fixed: a structure is a
// mapping with exactly its keys in declaration order, an absent optional value is null (never left
// out), a unit variant is the string of its name, a variant with data is that data tagged with "!"
// and the variant's name. Record parts inside them (participant rows, journal entries, evidence)
// keep their record form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "workspace_ops/merge/model/common/participant.hpp"
#include "workspace_ops/merge/model/common/preservation.hpp"
#include "workspace_ops/merge/model/common/publication.hpp"
#include "workspace_ops/merge/model/v1/journal/preservation.hpp"
#include "workspace_ops/merge/model/v1/journal/preservation_owner.hpp"
#include "workspace_ops/merge/model/v1/journal/rollback.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/binding.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatch_keys.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/reverse_entry_kind.hpp"
#include "yaml/bind.hpp"
#include "yaml/value.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority {

namespace journal = model::v1::journal;
using transition::reverse_entry::ReverseEntryKind;

// A 32-byte digest inside a payload, written as a sequence of 32 integers.
struct DigestBytes {
    // The braces zero the bytes, so a default payload has a definite value; the type itself gives
    // zero no special meaning.
    PayloadDigest bytes{};

    yaml::Value to_yaml() const;
    friend bool operator==(const DigestBytes&, const DigestBytes&) = default;
};

// How rollback was entered: straight from the forward states, or after preservation was exhausted.
#define QOV_WORDS_RollbackEntryOrigin(V) V(Direct, Direct, 0) V(FromPreserving, FromPreserving, 1)
QOV_YAML_WORD_ENUM(RollbackEntryOrigin)

#define QOV_WORDS_PublicationHandoffPrefix(V) \
    V(Baseline, Baseline, 0) V(Marker, Marker, 1) V(Lock, Lock, 2) V(Boundary, Boundary, 3)
QOV_YAML_WORD_ENUM(PublicationHandoffPrefix)

#define QOV_WORDS_PublicationHandoffIndex(V) V(Pre, Pre, 0) V(Staged, Staged, 1)
QOV_YAML_WORD_ENUM(PublicationHandoffIndex)

// How much of the root publication stood on the workspace root when the merge turned around.
struct PublicationHandoffFact {
    // Being the first alternative, this is what a default-constructed fact holds, so code that
    // fills a payload must set the fact even when a candidate exists.
    struct NoCandidate {
        friend bool operator==(NoCandidate, NoCandidate) = default;
    };
    // Kept apart from `NoCandidate` although neither has data: the two encode as different words
    // and so lead to different digests.
    struct EvidencePending {
        friend bool operator==(EvidencePending, EvidencePending) = default;
    };
    // Prefix and index vary independently, which gives 4 x 2 = 8 possible pairs. Prefix `Lock`
    // with index `Staged` is written as a mapping of those two words under the tag `!Candidate`.
    struct Candidate {
        PublicationHandoffPrefix prefix = PublicationHandoffPrefix::Baseline;
        PublicationHandoffIndex index = PublicationHandoffIndex::Pre;

        static constexpr std::string_view yaml_name = "struct Candidate";
        static constexpr auto yaml_fields() {
            return std::tuple(yaml::field("prefix", &Candidate::prefix), yaml::field("index", &Candidate::index));
        }
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    // Equality compares the alternative first and its data second, so a `Candidate` with default
    // fields still differs from `NoCandidate`.
    std::variant<NoCandidate, EvidencePending, Candidate> value;

    yaml::Value to_yaml() const;
    friend bool operator==(const PublicationHandoffFact&, const PublicationHandoffFact&) = default;
};

// Which preservation step of one owner was observed.
struct PreservationCursorPosition {
    // Has no phase to record, so it encodes as the bare word; it is also the position a
    // default-constructed cursor holds.
    struct BackupRef {
        friend bool operator==(BackupRef, BackupRef) = default;
    };
    // The phase is part of the position: the same stash step seen in two phases gives two unequal
    // positions and two different trees.
    struct Stash {
        journal::PreservationStashPhaseV1 phase{};
        friend bool operator==(const Stash&, const Stash&) = default;
    };
    // Uses its own phase type, so a stash phase cannot be stored here by mistake.
    struct ResetAttachedRef {
        journal::PreservationRefResetPhaseV1 phase{};
        friend bool operator==(const ResetAttachedRef&, const ResetAttachedRef&) = default;
    };

    // The tag carries the step name, which keeps a stash phase and a reset phase apart in the tree
    // even if their words were the same.
    std::variant<BackupRef, Stash, ResetAttachedRef> value;

    yaml::Value to_yaml() const;
    friend bool operator==(const PreservationCursorPosition&, const PreservationCursorPosition&) = default;
};

// Where the rollback journal stands, in the order of its eight positions.
struct RollbackAggregatePosition {
    struct ReverseEntry {
        friend bool operator==(ReverseEntry, ReverseEntry) = default;
    };
    // Shares its name with the alternative in `PublicationHandoffFact`, but here it carries the
    // rollback step and is therefore written as tagged data, not as a bare word.
    struct EvidencePending {
        journal::EvidenceRollbackStepV1 step{};
        friend bool operator==(const EvidencePending&, const EvidencePending&) = default;
    };
    // Holds the same single field as `NoMutationParticipant`, so the variant's name is what
    // separates them: member `a` becomes `!BetweenParticipants a` in one case and
    // `!NoMutationParticipant a` in the other.
    struct BetweenParticipants {
        std::string member_id;
        friend bool operator==(const BetweenParticipants&, const BetweenParticipants&) = default;
    };
    // Names both the member and the kind of rollback, so a pending action of another kind on the
    // same member is a different position.
    struct ParticipantPending {
        std::string member_id;
        journal::ParticipantRollbackKindV1 kind = journal::ParticipantRollbackKindV1::AbortConflict;

        static constexpr std::string_view yaml_name = "struct ParticipantPending";
        static constexpr auto yaml_fields() {
            return std::tuple(yaml::field("member_id", &ParticipantPending::member_id),
                              yaml::field("kind", &ParticipantPending::kind));
        }
        friend bool operator==(const ParticipantPending&, const ParticipantPending&) = default;
    };
    // A separate alternative and not a `ParticipantPending` with a special kind, so no rollback
    // kind has to be made up for this member.
    struct NoMutationParticipant {
        std::string member_id;
        friend bool operator==(const NoMutationParticipant&, const NoMutationParticipant&) = default;
    };
    // Its step type is the one `selected_root_projection` uses in the aggregate payload, so the
    // two values can be compared directly.
    struct SelectedRootMetadataPending {
        journal::RootMetadataRollbackStepV1 step{};
        friend bool operator==(const SelectedRootMetadataPending&, const SelectedRootMetadataPending&) = default;
    };
    struct Exhaustion {
        friend bool operator==(Exhaustion, Exhaustion) = default;
    };
    // Carries the whole pending action where `EvidencePending` and `SelectedRootMetadataPending`
    // carry a step, so a difference in the action's compared fields makes two positions unequal.
    struct RecoveryPending {
        journal::PendingRollbackActionV1 action;
        friend bool operator==(const RecoveryPending&, const RecoveryPending&) = default;
    };

    // Encoding goes by name, so the order of alternatives does not reach a digest. It does decide
    // the default: a position that was never set reads as `ReverseEntry`.
    std::variant<ReverseEntry, EvidencePending, BetweenParticipants, ParticipantPending, NoMutationParticipant,
                 SelectedRootMetadataPending, Exhaustion, RecoveryPending>
        value;

    yaml::Value to_yaml() const;
    friend bool operator==(const RollbackAggregatePosition&, const RollbackAggregatePosition&) = default;
};

// What the publication hand-off and the two entry preflights agree on.
struct ReverseEntryAuthorityPayload {
    // The defaults here are ordinary values and not an "unset" mark: a payload whose request and
    // kind were never assigned hashes as `Abort` with `DirectRollback`.
    V1LifecycleRequest request = V1LifecycleRequest::Abort;
    ReverseEntryKind kind = ReverseEntryKind::DirectRollback;
    // The wrapper makes this encode as integers. Other digests in these payloads, such as
    // `lock_sha256`, are held as text, so the two forms are not interchangeable in a tree.
    DigestBytes anticipated_model_sha256;
    PublicationHandoffFact publication;

    static constexpr std::string_view yaml_name = "struct ReverseEntryAuthorityPayload";
    static constexpr auto yaml_fields() {
        using R = ReverseEntryAuthorityPayload;
        return std::tuple(yaml::field("request", &R::request), yaml::field("kind", &R::kind),
                          yaml::field("anticipated_model_sha256", &R::anticipated_model_sha256),
                          yaml::field("publication", &R::publication));
    }
    friend bool operator==(const ReverseEntryAuthorityPayload&, const ReverseEntryAuthorityPayload&) = default;
};

// Embeds the whole reverse-entry agreement and not a digest of it, so a change in its request,
// kind, anticipated model or hand-off fact also changes this payload. The origin is hashed beside
// it, which keeps a direct entry distinct from one that came out of preservation with the same
// agreement.
struct EntryPayload {
    RollbackEntryOrigin origin = RollbackEntryOrigin::Direct;
    ReverseEntryAuthorityPayload authority;

    static constexpr std::string_view yaml_name = "struct EntryPayload";
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("origin", &EntryPayload::origin), yaml::field("authority", &EntryPayload::authority));
    }
    friend bool operator==(const EntryPayload&, const EntryPayload&) = default;
};

// Carries the complete participant row, so the payload stands for one exact row and not just for
// an action on a member. The member id is a key of its own and must name the member that the row
// belongs to.
struct ParticipantActionPayload {
    std::string member_id;
    model::common::MergeParticipantRecord row;

    static constexpr std::string_view yaml_name = "struct ParticipantActionPayload";
    static constexpr auto yaml_fields() {
        using R = ParticipantActionPayload;
        return std::tuple(yaml::field("member_id", &R::member_id), yaml::field("row", &R::row));
    }
    friend bool operator==(const ParticipantActionPayload&, const ParticipantActionPayload&) = default;
};

// Adds to the row of the failed participant the members that come after it and were not attempted,
// so the failure and its effect on the rest are bound by one digest.
struct ParticipantFailurePayload {
    std::string member_id;
    model::common::MergeParticipantRecord row;
    // Order counts: `[b, c]` and `[c, b]` are unequal and hash differently. An empty list is still
    // written as an empty sequence under its key.
    std::vector<std::string> later_unattempted;

    static constexpr std::string_view yaml_name = "struct ParticipantFailurePayload";
    static constexpr auto yaml_fields() {
        using R = ParticipantFailurePayload;
        return std::tuple(yaml::field("member_id", &R::member_id), yaml::field("row", &R::row),
                          yaml::field("later_unattempted", &R::later_unattempted));
    }
    friend bool operator==(const ParticipantFailurePayload&, const ParticipantFailurePayload&) = default;
};

// Binds the candidate together with the marker path and the lock digest, so none of the three can
// be exchanged without changing the payload's tree.
struct CandidatePayload {
    model::common::PublicationCandidate candidate;
    std::string marker_path;
    // Compared and hashed as text, so a digest spelled in upper case would not equal the same
    // digest in lower case.
    std::string lock_sha256;

    static constexpr std::string_view yaml_name = "struct CandidatePayload";
    static constexpr auto yaml_fields() {
        using R = CandidatePayload;
        return std::tuple(yaml::field("candidate", &R::candidate), yaml::field("marker_path", &R::marker_path),
                          yaml::field("lock_sha256", &R::lock_sha256));
    }
    friend bool operator==(const CandidatePayload&, const CandidatePayload&) = default;
};

// Ties the composition commit and tree to the candidate hashes, so evidence for one composition
// does not compare equal to evidence for another.
struct EvidencePayload {
    std::string composition_commit;
    std::string composition_tree;
    std::optional<std::string> root_merge_commit;
    // A sequence and not a set: the same hashes in another order, or with a duplicate, form a
    // different payload.
    std::vector<model::common::PublicationCandidateHash> candidate_hashes;

    static constexpr std::string_view yaml_name = "struct EvidencePayload";
    static constexpr auto yaml_fields() {
        using R = EvidencePayload;
        // A missing root merge commit is written as null, so the mapping has the same four keys
        // either way.
        return std::tuple(yaml::field("composition_commit", &R::composition_commit),
                          yaml::field("composition_tree", &R::composition_tree),
                          yaml::field_or_null("root_merge_commit", &R::root_merge_commit),
                          yaml::field("candidate_hashes", &R::candidate_hashes));
    }
    friend bool operator==(const EvidencePayload&, const EvidencePayload&) = default;
};

// Combines the journal position with the progress made so far and a digest over both. The position
// alone would not do: two records can stand at the same position with different completed
// participants.
struct RollbackAggregatePayload {
    RollbackAggregatePosition position;
    // The list is hashed in the order given, so whoever fills it must use the same order when the
    // digest is computed and when it is checked again.
    std::vector<std::string> completed_participants;
    bool publication_evidence_complete = false;
    std::optional<journal::RootMetadataRollbackStepV1> selected_root_projection;
    // Takes the result of `rollback_projection_sha256` over the four fields above. Set those
    // first: nothing in this type recomputes the digest when one of them changes later.
    DigestBytes projection_sha256;

    static constexpr std::string_view yaml_name = "struct RollbackAggregatePayload";
    static constexpr auto yaml_fields() {
        using R = RollbackAggregatePayload;
        // The digest is a fifth key next to its inputs and is not part of its own input, which is
        // the four-element sequence.
        return std::tuple(yaml::field("position", &R::position),
                          yaml::field("completed_participants", &R::completed_participants),
                          yaml::field("publication_evidence_complete", &R::publication_evidence_complete),
                          yaml::field_or_null("selected_root_projection", &R::selected_root_projection),
                          yaml::field("projection_sha256", &R::projection_sha256));
    }
    friend bool operator==(const RollbackAggregatePayload&, const RollbackAggregatePayload&) = default;
};

// The rollback aggregate projection digest: the payload digest of the four-element sequence
// [position, completed participants, evidence complete, selected root projection or null].
Result<PayloadDigest> rollback_projection_sha256(const RollbackAggregatePosition& position,
                                                 const std::vector<std::string>& completed_participants,
                                                 bool publication_evidence_complete,
                                                 const std::optional<journal::RootMetadataRollbackStepV1>& selected_root_projection);

// The two digests are independent optionals, so one can be present without the other. With both
// absent the payload is a mapping of two nulls, not an empty mapping.
struct RollbackExhaustedPayload {
    std::optional<std::string> selected_root_manifest_sha256;
    std::optional<std::string> selected_root_lock_sha256;

    static constexpr std::string_view yaml_name = "struct RollbackExhaustedPayload";
    static constexpr auto yaml_fields() {
        using R = RollbackExhaustedPayload;
        return std::tuple(yaml::field_or_null("selected_root_manifest_sha256", &R::selected_root_manifest_sha256),
                          yaml::field_or_null("selected_root_lock_sha256", &R::selected_root_lock_sha256));
    }
    friend bool operator==(const RollbackExhaustedPayload&, const RollbackExhaustedPayload&) = default;
};

// Joins the step observed for one owner with what is pending and what evidence exists for it. The
// owner is part of the payload, so the same step seen for two owners gives two different trees.
struct PreservationPayload {
    journal::PreservationOwnerV1 owner;
    PreservationCursorPosition observed_position;
    std::optional<journal::PendingPreservationActionV1> pending;
    std::optional<model::common::PreservationEvidence> evidence;
    // Held as text and not as `PublicationHandoffPrefix`, so spelling and case count in both
    // equality and digest.
    std::optional<std::string> publication_prefix;

    static constexpr std::string_view yaml_name = "struct PreservationPayload";
    static constexpr auto yaml_fields() {
        using R = PreservationPayload;
        // The three optional parts keep their keys when absent: with evidence alone present,
        // `pending` and `publication_prefix` are written as null and the mapping still has five
        // keys.
        return std::tuple(yaml::field("owner", &R::owner), yaml::field("observed_position", &R::observed_position),
                          yaml::field_or_null("pending", &R::pending), yaml::field_or_null("evidence", &R::evidence),
                          yaml::field_or_null("publication_prefix", &R::publication_prefix));
    }
    friend bool operator==(const PreservationPayload&, const PreservationPayload&) = default;
};

// The owner and position pair without the pending action or evidence, for naming a point in the
// preservation order. Its key is `position` where `PreservationPayload` writes
// `observed_position`, so the two trees differ even when the values are the same.
struct PreservationCursorPrefix {
    journal::PreservationOwnerV1 owner;
    PreservationCursorPosition position;

    static constexpr std::string_view yaml_name = "struct PreservationCursorPrefix";
    static constexpr auto yaml_fields() {
        using R = PreservationCursorPrefix;
        return std::tuple(yaml::field("owner", &R::owner), yaml::field("position", &R::position));
    }
    friend bool operator==(const PreservationCursorPrefix&, const PreservationCursorPrefix&) = default;
};

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority
