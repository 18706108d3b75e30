/*
 * Builds by hand the YAML trees that a plain key list cannot express: the digest as a list of
 * integers, and the three variant types as names or tagged data. The enclosing payloads reach
 * these through their own encoding, so a change of form here also changes the digest of the token
 * around them. The projection digest at the end hashes a tree made from the same encoders.
 */
#include "workspace_ops/merge/v1_lifecycle/authority/payloads.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::authority {

yaml::Value DigestBytes::to_yaml() const {
    yaml::Sequence items;
    items.reserve(bytes.size());
    // Byte order is kept, so a digest that starts 0x0a, 0xff gives a sequence that starts 10, 255.
    for (const std::uint8_t b : bytes) items.emplace_back(b);
    return yaml::Value(std::move(items));
}

yaml::Value PublicationHandoffFact::to_yaml() const {
    // The visitor has one overload per alternative and no catch-all, so a new alternative without
    // an encoding fails to compile.
    struct Visit {
        yaml::Value operator()(NoCandidate) const { return variant_value("NoCandidate"); }
        yaml::Value operator()(EvidencePending) const { return variant_value("EvidencePending"); }
        yaml::Value operator()(const Candidate& c) const { return variant_value("Candidate", yaml::encode(c)); }
    };
    return std::visit(Visit{}, value);
}

yaml::Value PreservationCursorPosition::to_yaml() const {
    struct Visit {
        yaml::Value operator()(BackupRef) const { return variant_value("BackupRef"); }
        // The tag wraps the phase itself, not a mapping with a `phase` key.
        yaml::Value operator()(const Stash& s) const { return variant_value("Stash", yaml::encode(s.phase)); }
        yaml::Value operator()(const ResetAttachedRef& r) const {
            return variant_value("ResetAttachedRef", yaml::encode(r.phase));
        }
    };
    return std::visit(Visit{}, value);
}

yaml::Value RollbackAggregatePosition::to_yaml() const {
    struct Visit {
        yaml::Value operator()(ReverseEntry) const { return variant_value("ReverseEntry"); }
        yaml::Value operator()(const EvidencePending& p) const { return variant_value("EvidencePending", yaml::encode(p.step)); }
        yaml::Value operator()(const BetweenParticipants& p) const {
            // A lone member id is written as a bare string under the tag, while
            // `ParticipantPending` has two fields and so becomes a mapping.
            return variant_value("BetweenParticipants", yaml::Value(p.member_id));
        }
        yaml::Value operator()(const ParticipantPending& p) const { return variant_value("ParticipantPending", yaml::encode(p)); }
        yaml::Value operator()(const NoMutationParticipant& p) const {
            return variant_value("NoMutationParticipant", yaml::Value(p.member_id));
        }
        yaml::Value operator()(const SelectedRootMetadataPending& p) const {
            return variant_value("SelectedRootMetadataPending", yaml::encode(p.step));
        }
        yaml::Value operator()(Exhaustion) const { return variant_value("Exhaustion"); }
        yaml::Value operator()(const RecoveryPending& p) const { return variant_value("RecoveryPending", yaml::encode(p.action)); }
    };
    return std::visit(Visit{}, value);
}

Result<PayloadDigest> rollback_projection_sha256(const RollbackAggregatePosition& position,
                                                 const std::vector<std::string>& completed_participants,
                                                 bool publication_evidence_complete,
                                                 const std::optional<journal::RootMetadataRollbackStepV1>& selected_root_projection) {
    // The elements have no keys, so their order alone tells them apart; an absent projection still
    // takes the fourth place as null.
    return payload_hash_of_tree(yaml::Value(yaml::Sequence{yaml::encode(position), yaml::encode(completed_participants),
                                                           yaml::Value(publication_evidence_complete),
                                                           yaml::encode(selected_root_projection)}));
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::authority
