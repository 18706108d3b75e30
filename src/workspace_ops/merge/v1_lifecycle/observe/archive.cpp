/*
 * Decides whether a terminal record still has to be archived or already has been, by comparing the
 * open and archived files with the record held in memory. The request is checked first, then the
 * open file is read and decoded again, and the archived file, if present, must match it byte for
 * byte. What was found is gathered into an ArchiveFact, tested as a whole against the held record
 * and request, and then issued as a bound observation. Nothing here moves or writes a file.
 */
#include "workspace_ops/merge/v1_lifecycle/observe/archive.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "workspace_ops/merge/record_locations.hpp"
#include "workspace_ops/merge/record_wire/archive/archive.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::archive_observation {

namespace {

using model::lifecycle::OperationState;

std::unexpected<ModelError> refuse(std::string_view reason) { return std::unexpected(authority_error(reason)); }

// An archive observation is refused for a record in any other state, since such a record can still
// change.
bool terminal(OperationState state) { return state == OperationState::Completed || state == OperationState::Aborted; }

// The key must name archiving both as the request and as the kind, and the request must also match
// this stored record.
bool archive_request(const StoredV1Record& stored, const BoundObservationRequest& request) {
    const ObservationKey& key = request.key();
    return key.request == V1LifecycleRequest::Archive && key.kind.name == ObservationKindName::Archive &&
           request.matches(stored, V1LifecycleRequest::Archive);
}

// What the observation found, checked once more against the request and the held record.
struct ArchiveFact {
    std::string workspace_id;
    std::string merge_id;
    std::string operation_id;
    OperationState state{};
    std::filesystem::path record_path;
    std::filesystem::path open_path;
    qov_core::model::Sha256Digest source_sha256{};
    std::filesystem::path archive_path;
    bool done = false;
};

// Compares a fact taken from the freshly decoded record with the held one, field by field. A new
// field in ArchiveFact needs its comparison here, or a mismatch in it passes unnoticed.
bool fact_fits(const ArchiveFact& fact, const StoredV1Record& stored, const BoundObservationRequest& request,
               const std::filesystem::path& archive_path) {
    const auto& record = stored.record;
    return archive_request(stored, request) && fact.workspace_id == record.workspace_id &&
           fact.merge_id == record.merge_id && fact.operation_id == record.operation_id && fact.state == record.state &&
           fact.record_path == stored.record_path && fact.archive_path == archive_path &&
           fact.source_sha256 == stored.source_sha256;
}

}  // namespace

Result<void> require_kind_and_path(RecordLocationKind observed_kind, RecordLocationKind expected_kind,
                                   const std::filesystem::path& observed_path, const std::filesystem::path& expected_path) {
    // The four-iterator form of std::equal also compares lengths, so a path that is merely a
    // prefix of the expected one does not pass.
    const bool same_path =
        std::equal(observed_path.begin(), observed_path.end(), expected_path.begin(), expected_path.end());
    if (observed_kind != expected_kind || !same_path) {
        return refuse("canonical archive observation returned the wrong record location");
    }
    return {};
}

Result<BoundExactObservation> observe(const StoredV1Record& stored, const BoundObservationRequest& request) {
    const auto& record = stored.record;
    if (!archive_request(stored, request) || !terminal(record.state)) {
        return refuse("archive observation requires the exact bound terminal archive request");
    }
    const auto locations = QOV_TRY(
        record_locations::acquire_canonical_merge_locations_in(*stored.services.fs, stored.root, record.merge_id));

    // An archived file alone is not accepted as completion: the open source must be present to
    // compare it with.
    if (!locations.open) return refuse("checked archive source is absent from its canonical open path");
    const auto& open = *locations.open;
    const auto kind_of = [](const record_locations::PresentRecordLeaf& leaf) {
        return leaf.archived ? RecordLocationKind::Archived : RecordLocationKind::Open;
    };
    QOV_TRY(require_kind_and_path(kind_of(open), RecordLocationKind::Open, open.path, stored.record_path));
    const std::string open_bytes(open.content->begin(), open.content->end());
    // Decoding the bytes just read gives a second record to compare with the held one. The next
    // check ties both the decoded source and the reader's digest to what is held, so an edit since
    // loading is refused.
    const auto current = QOV_TRY(StoredV1Record::from_open_bytes_in(stored.services, stored.root, stored.record_path, open_bytes));
    if (!current.same_source_as(stored) || open.digest != stored.source_sha256) {
        return refuse("checked archive source lineage changed");
    }

    const auto archive_path = stored.root / ".qov/merge/done" / fmt::format("{}.yaml", record.merge_id);
    bool done = false;
    if (locations.done) {
        const auto& archived = *locations.done;
        QOV_TRY(require_kind_and_path(kind_of(archived), RecordLocationKind::Archived, archived.path, archive_path));
        const std::string archived_bytes(archived.content->begin(), archived.content->end());
        // Decoded for its refusal alone; the value is dropped. Coming before the byte comparison,
        // it lets a malformed archive report the decoder's own error.
        QOV_TRY(record_wire::archive::decode_archived(archived_bytes, record.merge_id));
        if (archived_bytes != open_bytes || archived.digest != open.digest) {
            return refuse("checked archive destination is not an exact terminal source copy");
        }
        done = true;
    }

    const ArchiveFact fact{current.record.workspace_id, current.record.merge_id, current.record.operation_id,
                           current.record.state,        current.record_path,    open.path,
                           open.digest,                 archive_path,           done};
    if (!fact_fits(fact, stored, request, archive_path)) {
        return refuse("checked archive observation does not match its exact source or request");
    }
    // An archive still absent gives NotStarted; an identical copy gives Completed even though the
    // open file is still there, which is how a move interrupted between copy and removal shows up.
    ExactObservationFact observed = done ? ExactObservationFact{CompletedObservation{ArchiveCompletion{}}}
                                         : ExactObservationFact{NotStartedObservation{NotStartedObservation::Archive{}}};
    return BoundExactObservation::issue(stored, request, std::move(observed));
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::observe::archive_observation
