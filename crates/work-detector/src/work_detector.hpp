#pragma once

// Turns an observation of a repository's uncommitted work, together with the system's own records
// found beside it, into the hazards a deletion would cause, the evidence that could not be
// interpreted, and a verdict. Pure computation: nothing here reads a repository or a file.
// Hazards keep the order in which they are found; they are never sorted.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "repo_contract.hpp"

namespace qov_work_detector {

using qov_repo_contract::UnknownReason;
using qov_repo_contract::WorkKind;

namespace evidence {
struct Absent {
    friend bool operator==(const Absent&, const Absent&) = default;
};
struct Present {
    std::string description;
    friend bool operator==(const Present&, const Present&) = default;
};
struct Uninterpretable {
    std::string why;
    friend bool operator==(const Uninterpretable&, const Uninterpretable&) = default;
};
}  // namespace evidence

using EvidenceState = std::variant<evidence::Absent, evidence::Present, evidence::Uninterpretable>;

struct EvidenceItem {
    std::string name;  // the hazard label
    EvidenceState evidence;
    friend bool operator==(const EvidenceItem&, const EvidenceItem&) = default;
};

// The system's own records found in the workspace of the repository.
struct QovEvidence {
    EvidenceState merge;
    EvidenceState stash;
    std::vector<EvidenceItem> records;
    friend bool operator==(const QovEvidence&, const QovEvidence&) = default;
};

namespace hazard_kind {
struct Work {
    WorkKind kind = WorkKind::Staged;
    friend bool operator==(const Work&, const Work&) = default;
};
struct Suppressed {
    friend bool operator==(const Suppressed&, const Suppressed&) = default;
};
struct OpenNativeOperation {
    friend bool operator==(const OpenNativeOperation&, const OpenNativeOperation&) = default;
};
struct OpenQovMerge {
    friend bool operator==(const OpenQovMerge&, const OpenQovMerge&) = default;
};
struct OpenQovStash {
    friend bool operator==(const OpenQovStash&, const OpenQovStash&) = default;
};
struct UninterpretableEvidence {
    friend bool operator==(const UninterpretableEvidence&, const UninterpretableEvidence&) = default;
};
struct NativeStash {
    friend bool operator==(const NativeStash&, const NativeStash&) = default;
};
struct OpenQovRecord {
    friend bool operator==(const OpenQovRecord&, const OpenQovRecord&) = default;
};
}  // namespace hazard_kind

using HazardKind = std::variant<hazard_kind::Work, hazard_kind::Suppressed, hazard_kind::OpenNativeOperation,
                                hazard_kind::OpenQovMerge, hazard_kind::OpenQovStash,
                                hazard_kind::UninterpretableEvidence, hazard_kind::NativeStash,
                                hazard_kind::OpenQovRecord>;

struct Hazard {
    HazardKind kind;
    std::optional<std::string> path;  // repository-relative bytes
    std::string detail;
    friend bool operator==(const Hazard&, const Hazard&) = default;
};

enum class WorkVerdict : std::uint8_t { Clean = 0, Hazardous = 1, Unknown = 2 };

struct WorkClassification {
    std::vector<Hazard> hazards;
    std::vector<UnknownReason> unknown;
    bool details_truncated = false;
    WorkVerdict verdict = WorkVerdict::Clean;
    friend bool operator==(const WorkClassification&, const WorkClassification&) = default;
};

// The two lists a classification accumulates.
struct Builder {
    std::vector<Hazard> hazards;
    std::vector<UnknownReason> unknown;

    // One of the system's own records: a hazard of `kind` when present; a hazard and an unknown
    // reason when it could not be read, since an unreadable record may hide anything.
    void record(const std::string& label, const EvidenceState& state, const HazardKind& kind);
};

// The label the hazards give a kind of work.
std::string_view label_of(WorkKind kind);

WorkClassification classify_work(const qov_repo_contract::WorkObservation& observation, const QovEvidence& evidence);
WorkClassification classify_observed_work(
    const qov_repo_contract::Observation<qov_repo_contract::WorkObservation>& observation,
    const QovEvidence& evidence);

}  // namespace qov_work_detector
