/*
 * Turns the observed work in a repository, together with qov's own evidence, into a verdict backed
 * by a list of hazards and a list of unknown reasons. classify_observed_work is the entry for an
 * observation that may itself be unknown, and it passes a known one to classify_work. Both collect
 * their findings in one Builder and hand it to finish, which derives the verdict from which lists
 * are empty. Finding order matters, because entries late in a long list lose their detail text.
 */
#include "work_detector.hpp"

#include <array>
#include <cstddef>
#include <set>

#include <fmt/format.h>

namespace qov_work_detector {

namespace contract = qov_repo_contract;
using contract::NativeOperation;
using contract::SuppressionFlag;
using contract::UnknownKind;
using contract::WorktreeState;

namespace {

// Past this many entries a list keeps its entries but not their details, so that a tree full of
// changes cannot make the answer unbounded.
constexpr std::size_t detailed_entries = 128;

// Other leaves the switch and shares the fallback text with any value outside the named flags.
std::string_view label_of(SuppressionFlag flag) {
    switch (flag) {
        case SuppressionFlag::AssumeUnchanged:
            return "assume-unchanged";
        case SuppressionFlag::SkipWorktree:
            return "skip-worktree";
        case SuppressionFlag::Other:
            break;
    }
    return "uninterpreted index flag";
}

std::string_view detail_of(NativeOperation operation) {
    switch (operation) {
        case NativeOperation::Merge:
            return "unfinished native git merge";
        case NativeOperation::Rebase:
            return "unfinished native git rebase";
        case NativeOperation::CherryPick:
            return "unfinished native git cherry-pick";
        case NativeOperation::Revert:
            return "unfinished native git revert";
        case NativeOperation::Bisect:
            return "unfinished native git bisect";
        case NativeOperation::MailboxApplication:
            return "unfinished native git mailbox application";
        case NativeOperation::Other:
            break;
    }
    return "unfinished native git operation";
}

// Judges a path whose index flag can hide changes, by comparing flag and worktree state. Matching
// bytes under a known flag add nothing, and differing bytes are a hazard under every flag. What
// cannot be decided goes to the unknown list, which makes the whole verdict Unknown.
void classify_suppressed(const contract::SuppressedEntry& entry, const std::set<std::string>& sparse_absent,
                         Builder& out) {
    const std::string_view label = label_of(entry.flag);
    const auto hazard = [&](std::string detail) {
        out.hazards.push_back(Hazard{hazard_kind::Suppressed{}, entry.path, std::move(detail)});
    };
    const auto unknown = [&](UnknownKind kind, std::string detail) {
        out.unknown.push_back(UnknownReason{kind, entry.path, std::move(detail)});
    };
    switch (entry.worktree) {
        case WorktreeState::Matches:
            if (entry.flag == SuppressionFlag::Other) {
                unknown(UnknownKind::UnsupportedIndexFlag,
                        fmt::format("{}: the bytes match the index, but what else the flag suppresses is not "
                                    "interpreted",
                                    label));
            }
            return;
        case WorktreeState::Differs:
            hazard(fmt::format("{} path: the worktree bytes differ from the index", label));
            return;
        case WorktreeState::Absent:
            // Tested before the sparse list, so a recorded sparse absence does not excuse a path
            // whose flag is not interpreted.
            if (entry.flag == SuppressionFlag::Other) {
                unknown(UnknownKind::UnsupportedIndexFlag,
                        fmt::format("{}: the path is absent and the flag is not interpreted", label));
            } else if (!sparse_absent.contains(entry.path)) {
                // Reached only when no sparse absence is recorded. Under assume-unchanged the
                // missing file counts as a deletion that the flag hid, hence a hazard; under
                // skip-worktree the absence may be intended, so it stays unknown.
                if (entry.flag == SuppressionFlag::AssumeUnchanged) {
                    hazard(fmt::format("{} path: absent from the worktree", label));
                } else {
                    unknown(UnknownKind::UnsupportedIndexFlag,
                            fmt::format("{} path: absent with no recorded valid sparse absence", label));
                }
            }
            return;
        case WorktreeState::Unobserved:
            unknown(UnknownKind::Unreadable, fmt::format("{} path: the worktree bytes could not be observed", label));
            return;
    }
}

void record_evidence(const QovEvidence& evidence, Builder& out) {
    out.record("qov merge record", evidence.merge, hazard_kind::OpenQovMerge{});
    out.record("qov stash record", evidence.stash, hazard_kind::OpenQovStash{});
    for (const EvidenceItem& item : evidence.records) out.record(item.name, item.evidence, hazard_kind::OpenQovRecord{});
}

// Each list has its own limit. With 130 hazards, those at index 128 and 129 keep kind and path but
// lose their detail, and details_truncated is set even if the unknown list is short.
WorkClassification finish(Builder built) {
    WorkClassification out;
    out.details_truncated = built.hazards.size() > detailed_entries || built.unknown.size() > detailed_entries;
    for (std::size_t i = detailed_entries; i < built.hazards.size(); ++i) built.hazards[i].detail.clear();
    for (std::size_t i = detailed_entries; i < built.unknown.size(); ++i) built.unknown[i].detail.clear();
    // Unknown outranks Hazardous, so one unknown reason decides the verdict however many hazards
    // are listed. This is computed before the lists are moved out below.
    out.verdict = !built.unknown.empty()   ? WorkVerdict::Unknown
                  : !built.hazards.empty() ? WorkVerdict::Hazardous
                                           : WorkVerdict::Clean;
    out.hazards = std::move(built.hazards);
    out.unknown = std::move(built.unknown);
    return out;
}

}  // namespace

std::string_view label_of(WorkKind kind) {
    // Indexed by the numeric value of WorkKind, so the order here must follow the enumerators. A
    // value of 9 or more makes at() throw instead of reading past the array.
    static constexpr std::array<std::string_view, 9> labels = {
        "staged change",
        "unstaged change",
        "untracked file",
        "ignored user data (ignored does not mean disposable)",
        "conflict stages in the index",
        "file mode change",
        "symbolic link change",
        "rename",
        "deletion",
    };
    return labels.at(static_cast<std::size_t>(kind));
}

// Evidence in neither of the two states tested here adds nothing.
void Builder::record(const std::string& label, const EvidenceState& state, const HazardKind& kind) {
    if (const auto* present = std::get_if<evidence::Present>(&state)) {
        hazards.push_back(Hazard{kind, std::nullopt, fmt::format("{}: {}", label, present->description)});
    } else if (const auto* unreadable = std::get_if<evidence::Uninterpretable>(&state)) {
        std::string detail = fmt::format("{}: {}", label, unreadable->why);
        // Unreadable evidence is entered twice, as a hazard and as an unknown reason, and the kind
        // passed by the caller is not used. The text is copied here because the next line moves it
        // away.
        hazards.push_back(Hazard{hazard_kind::UninterpretableEvidence{}, std::nullopt, detail});
        unknown.push_back(UnknownReason{UnknownKind::UnsupportedEvidence, std::nullopt, std::move(detail)});
    }
}

WorkClassification classify_work(const contract::WorkObservation& observation, const QovEvidence& evidence) {
    Builder out;
    for (const contract::WorkEntry& entry : observation.entries) {
        std::string detail(label_of(entry.kind));
        // The flag is optional: when it is unset, the detail says nothing about the content rather
        // than guessing.
        if (entry.binary) detail += *entry.binary ? ", binary content" : ", text content";
        out.hazards.push_back(Hazard{hazard_kind::Work{entry.kind}, entry.path, std::move(detail)});
    }
    // Built once as a set, so that each absent suppressed path is looked up without walking the
    // list again.
    const std::set<std::string> sparse_absent(observation.sparse_absent.begin(), observation.sparse_absent.end());
    for (const contract::SuppressedEntry& entry : observation.suppressed) classify_suppressed(entry, sparse_absent, out);
    if (observation.native_operation) {
        out.hazards.push_back(
            Hazard{hazard_kind::OpenNativeOperation{}, std::nullopt, std::string(detail_of(*observation.native_operation))});
    }
    if (const std::uint64_t n = observation.native_stash_entries; n != 0) {
        // The suffix completes "entr": 1 gives "1 native stash entry" and 3 gives "3 native stash
        // entries".
        out.hazards.push_back(Hazard{hazard_kind::NativeStash{}, std::nullopt,
                                     fmt::format("{} native stash entr{}", n, n == 1 ? "y" : "ies")});
    }
    // The observation's own reasons follow those from suppressed paths, so they are the first to
    // lose detail when the list passes the limit.
    out.unknown.insert(out.unknown.end(), observation.unknown.begin(), observation.unknown.end());
    record_evidence(evidence, out);
    return finish(std::move(out));
}

WorkClassification classify_observed_work(const contract::Observation<contract::WorkObservation>& observation,
                                          const QovEvidence& evidence) {
    if (observation.is_known()) return classify_work(observation.value(), evidence);
    Builder out;
    // The reasons why the observation failed take the place of its findings. The qov evidence does
    // not depend on it and is still recorded, so open merges, stashes and records appear as
    // hazards.
    out.unknown = observation.reasons();
    record_evidence(evidence, out);
    return finish(std::move(out));
}

}  // namespace qov_work_detector
