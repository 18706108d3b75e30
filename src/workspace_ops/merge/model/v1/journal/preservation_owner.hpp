#pragma once

// Whose work a preservation step protects, and the object id of the native stash a step made.
// Both live inside preservation journal entries and are bound into transition digests, so their
// YAML form never varies: an owner is a tagged block (`kind` first), an object id the mapping
// `algorithm`, `digest_hex`. Both are read from the buffered content of the entry around them.

#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "model/result.hpp"
#include "yaml/bind.hpp"
#include "yaml/error.hpp"
#include "yaml/value.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::workspace_ops::merge::model::v1::journal {

struct PreservationOwnerV1 {
    // One merge participant, by its key in the record's participants map ("@root" included).
    struct Participant {
        std::string member_id;

        static constexpr std::string_view yaml_kind = "participant";
        static constexpr std::string_view yaml_name = "struct variant PreservationOwnerV1::Participant";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() { return std::tuple(yaml::field("member_id", &Participant::member_id)); }
        friend bool operator==(const Participant&, const Participant&) = default;
    };
    // The workspace root as the target of the root publication.
    struct PublicationRoot {
        static constexpr std::string_view yaml_kind = "publication_root";
        static constexpr std::string_view yaml_name = "struct variant PreservationOwnerV1::PublicationRoot";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() { return std::tuple<>(); }
        friend bool operator==(const PublicationRoot&, const PublicationRoot&) = default;
    };

    std::variant<Participant, PublicationRoot> value;

    static PreservationOwnerV1 participant(std::string member_id) { return {Participant{std::move(member_id)}}; }
    static PreservationOwnerV1 publication_root() { return {PublicationRoot{}}; }

    // The publication root, or the participant that is the workspace root: the owners whose
    // steps carry the root's publication hand-off.
    bool stands_for_root() const;
    // The owner's segment of its backup ref: "root" for the two root owners, else the member id.
    std::string ref_segment() const;

    yaml::Value to_yaml() const;
    static yaml::YamlResult<PreservationOwnerV1> from_yaml(const yaml::Value& value);
    friend bool operator==(const PreservationOwnerV1&, const PreservationOwnerV1&) = default;
};

// The backup ref that pins an owner's commit during a merge's preservation:
// "refs/qov/merge/<merge id>/<owner ref segment>/head".
std::string backup_ref_name(std::string_view merge_id, const PreservationOwnerV1& owner);

// "stash_<merge id>": the id of a merge's preservation stashes and of their workspace bundle.
std::string preservation_stash_id(std::string_view merge_id);

#define QOV_WORDS_GitObjectAlgorithmV1(V) V(Sha1, sha1, 0) V(Sha256, sha256, 1)
QOV_YAML_WORD_ENUM(GitObjectAlgorithmV1)

// The object id of a native stash and the object format of the repository holding it. The readers
// take `digest_hex` as written; its width and digits are the record validator's to judge.
struct GitObjectIdV1 {
    GitObjectAlgorithmV1 algorithm = GitObjectAlgorithmV1::Sha1;
    std::string digest_hex;

    static constexpr std::string_view yaml_name = "struct GitObjectIdV1";
    static constexpr bool yaml_positional = true;
    static constexpr auto yaml_fields() {
        using R = GitObjectIdV1;
        return std::tuple(yaml::word_form(yaml::WordForm::Buffered, yaml::field("algorithm", &R::algorithm)),
                          yaml::field("digest_hex", &R::digest_hex));
    }
    friend bool operator==(const GitObjectIdV1&, const GitObjectIdV1&) = default;

    // The id of a stash as observed: the algorithm follows from the width (40 or 64 digits); any
    // other width is refused with PreservationEvidenceMismatch, which the caller attributes to
    // the owner.
    static Result<GitObjectIdV1> from_observed(std::string_view hex);
};

}  // namespace qov_core::workspace_ops::merge::model::v1::journal
