#pragma once

// How far the root publication had got when preservation began: the record's
// `preservation_publication_handoff`. The root's preservation steps read it to know which of the
// publication's files and which form of the root index they put aside and restore, and carry its
// candidate part in their own journal entries. It is bound into transition digests: `kind` first,
// then only the variant's own fields.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <variant>

#include "workspace_ops/merge/model/common/publication.hpp"
#include "yaml/bind.hpp"
#include "yaml/error.hpp"
#include "yaml/value.hpp"
#include "yaml/word_enum.hpp"

namespace qov_core::workspace_ops::merge::model::v1::journal {

// How far the candidate's files were written, in the order the publication writes them.
#define QOV_WORDS_PublicationPrefixV1(V) V(Baseline, baseline, 0) V(Marker, marker, 1) V(Lock, lock, 2) V(Boundary, boundary, 3)
QOV_YAML_WORD_ENUM(PublicationPrefixV1)

// The root index before the publication staged anything, or staged with the candidate.
#define QOV_WORDS_PublicationIndexFormV1(V) V(Pre, pre, 0) V(Staged, staged, 1)
QOV_YAML_WORD_ENUM(PublicationIndexFormV1)

// The candidate part of a hand-off, as the root's preservation entries carry it.
struct PreservationPublicationCandidateV1 {
    PublicationPrefixV1 prefix = PublicationPrefixV1::Baseline;
    PublicationIndexFormV1 index = PublicationIndexFormV1::Pre;

    static constexpr std::string_view yaml_name = "struct PreservationPublicationCandidateV1";
    static constexpr bool yaml_positional = true;
    static constexpr auto yaml_fields() {
        using R = PreservationPublicationCandidateV1;
        return std::tuple(yaml::word_form(yaml::WordForm::Buffered, yaml::field("prefix", &R::prefix)),
                          yaml::word_form(yaml::WordForm::Buffered, yaml::field("index", &R::index)));
    }
    friend bool operator==(const PreservationPublicationCandidateV1&, const PreservationPublicationCandidateV1&) = default;
};

struct PreservationPublicationHandoffV1 {
    // The publication held no candidate: the root holds nothing of it.
    struct NoCandidate {
        static constexpr std::string_view yaml_kind = "no_candidate";
        static constexpr std::string_view yaml_name = "struct variant PreservationPublicationHandoffV1::NoCandidate";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() { return std::tuple<>(); }
        friend bool operator==(const NoCandidate&, const NoCandidate&) = default;
    };
    // The evidence commit was under way, with no composition or candidate hash recorded yet.
    struct EvidencePending {
        static constexpr std::string_view yaml_kind = "evidence_pending";
        static constexpr std::string_view yaml_name = "struct variant PreservationPublicationHandoffV1::EvidencePending";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() { return std::tuple<>(); }
        friend bool operator==(const EvidencePending&, const EvidencePending&) = default;
    };
    struct Candidate {
        PublicationPrefixV1 prefix;
        PublicationIndexFormV1 index;

        static constexpr std::string_view yaml_kind = "candidate";
        static constexpr std::string_view yaml_name = "struct variant PreservationPublicationHandoffV1::Candidate";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() {
            using R = Candidate;
            return std::tuple(yaml::word_form(yaml::WordForm::Buffered, yaml::field("prefix", &R::prefix)),
                              yaml::word_form(yaml::WordForm::Buffered, yaml::field("index", &R::index)));
        }
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    std::variant<NoCandidate, EvidencePending, Candidate> value;

    static PreservationPublicationHandoffV1 candidate(PublicationPrefixV1 prefix, PublicationIndexFormV1 index) {
        return {Candidate{prefix, index}};
    }
    // The candidate part, for a `candidate` hand-off.
    std::optional<PreservationPublicationCandidateV1> candidate_part() const;

    yaml::Value to_yaml() const;
    static yaml::YamlResult<PreservationPublicationHandoffV1> from_yaml(const yaml::Value& value);
    friend bool operator==(const PreservationPublicationHandoffV1&, const PreservationPublicationHandoffV1&) = default;
};

// Where the publication progress stands, as far as the hand-off cares.
enum class PublicationProgressClass : std::uint8_t {
    NoPublication,
    BeforeCandidate,               // not_started, validating_results
    PreparingWithoutCandidate,
    PreparingWithCandidate,
    EvidenceUncomposed,            // committing_evidence: no composition commit or tree, no candidate hash
    EvidenceComposed,              // committing_evidence: composition commit and tree, candidate hashes
    EvidenceInconsistent,          // committing_evidence: anything else
    PublishingWithoutCandidate,
    PublishingWithCandidate,
    FinishedWithoutCandidate,      // verifying_publication, complete
    FinishedWithCandidate,
};

PublicationProgressClass classify_publication_progress(const std::optional<common::PublicationProgress>& publication);

// One hand-off that fits a progress class. `needs_baseline_texts`: only while the candidate's
// lock and boundary texts equal their baselines (writing the marker alone then leaves a root
// whose staged index already is the candidate's).
struct HandoffFit {
    PreservationPublicationHandoffV1 handoff;
    bool needs_baseline_texts = false;
};

// The hand-offs that fit a progress class; empty when none does.
std::span<const HandoffFit> fitting_handoffs(PublicationProgressClass progress);

// Whether a hand-off fits the record's publication progress.
bool handoff_fits(const std::optional<common::PublicationProgress>& publication,
                  const PreservationPublicationHandoffV1& handoff);

}  // namespace qov_core::workspace_ops::merge::model::v1::journal
