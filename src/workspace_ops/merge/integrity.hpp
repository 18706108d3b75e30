#pragma once

// The configuration-integrity marker of a merge publication ("qov.conf/markers/conf-integrity.yml"):
// the one file of the root the publication both writes and must be able to put back. The
// publication freezes the marker it found (the baseline, none when there was no marker) and the
// marker it leaves behind (the candidate) into its candidate; this is the only code that observes,
// captures, writes and restores the live marker for the merge engine, and it gives the expected
// root index its marker rows.
//
// A candidate without a conf-integrity block does not touch the marker: every operation then
// succeeds without reading or writing anything, and both states hold.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "filesystem/file_system.hpp"
#include "git/repository.hpp"
#include "git/types.hpp"
#include "model/result.hpp"
#include "workspace_ops/merge/model/common/publication.hpp"
#include "workspace_ops/merge/model/v1/journal/handoff.hpp"

namespace qov_core::workspace_ops::merge::integrity {

using model::common::PublicationCandidate;

// The live marker.
struct ConfIntegrityLiveFile {
    // The marker, "qov.conf/markers" or "qov.conf" does not exist.
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    // Something is there that is not a plain marker: "qov.conf" or "qov.conf/markers" is not a
    // directory, or the marker is not a regular file, or it has an execute bit.
    struct Irregular {
        friend bool operator==(const Irregular&, const Irregular&) = default;
    };
    // A regular, non-executable file with these exact bytes.
    struct Present {
        git::Bytes bytes;
        friend bool operator==(const Present&, const Present&) = default;
    };

    std::variant<Absent, Irregular, Present> value;

    const Present* present() const { return std::get_if<Present>(&value); }
    bool absent() const { return std::holds_alternative<Absent>(value); }
    friend bool operator==(const ConfIntegrityLiveFile&, const ConfIntegrityLiveFile&) = default;
};

// Where the live marker stands against the frozen candidate. Both hold at once when baseline and
// candidate are the same text, and when the candidate has no conf-integrity block; an irregular
// marker is neither.
struct ConfIntegrityStates {
    bool at_baseline = false;
    bool at_candidate = false;
    friend bool operator==(const ConfIntegrityStates&, const ConfIntegrityStates&) = default;
};

// The live marker below `root`, no link followed. A filesystem failure other than a missing path
// is IoError with the I/O error's text alone.
Result<ConfIntegrityLiveFile> observe(const filesystem::FileSystem& fs, const std::filesystem::path& root);

Result<ConfIntegrityStates> states(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                   const PublicationCandidate& candidate);

// The marker the publication replaces, frozen once before the candidate is built: the committed
// marker of `head_commit` (none when that commit has none), which the live marker must equal; for
// an unborn root (`head_commit` absent) the live marker, accepted only when the configuration
// hand-edit check finds every recorded digest matching. Either way the index must hold exactly
// that marker (or none). Any disagreement is `drift()`.
Result<std::optional<std::string>> capture_baseline(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                    const std::filesystem::path& root,
                                                    const std::optional<std::string>& head_commit);

// The baseline marker's row, or, when there was no marker, its path among the paths that must
// have no index entry.
void append_baseline(const PublicationCandidate& candidate, std::vector<git::GitCandidateFile>& files,
                     std::vector<std::string>& absent_paths);

// The candidate marker's row.
void append_candidate(const PublicationCandidate& candidate, std::vector<git::GitCandidateFile>& files);

// Brings the live marker from the baseline to the candidate with one durable write; a marker
// already at the candidate is left alone, one at neither is `drift()`.
Result<void> publish(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                     const PublicationCandidate& candidate);

// Brings the live marker back from the candidate to the baseline (removing it when there was
// none); a marker already at the baseline is left alone, one at neither is `drift()`.
Result<void> restore(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                     const PublicationCandidate& candidate);

// Whether the publication may already have written the candidate marker while the root's files
// stand at `prefix` and its index is not yet staged: the marker is written just before the index
// is staged, after the boundary, or right after the commit marker when the candidate changes
// neither lock nor boundary.
bool written_before_the_index(model::v1::journal::PublicationPrefixV1 prefix, const PublicationCandidate& candidate);

// MergeDrift "configuration integrity marker differs from the frozen publication baseline and
// candidate", naming no member.
ModelError drift();

}  // namespace qov_core::workspace_ops::merge::integrity
