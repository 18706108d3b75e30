#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qov_core::model {

// Every error code with its number, numbered from 0 without gaps. The one list of codes: the
// enum, its names and the protocol's wire table (protocol/messages/qov_error.hpp) are made from
// it.
#define QOV_VALUES_ErrorCode(V)                                                                       \
    V(Ok, 0) V(InvalidRequest, 1) V(WorkspaceNotFound, 2) V(WorkspaceAlreadyExists, 3)                \
    V(NestedWorkspace, 4) V(ManifestNotFound, 5) V(ManifestInvalid, 6) V(SchemaUnsupported, 7)        \
    V(MemberNotFound, 8) V(MemberInactive, 9) V(PathEscape, 10) V(PathCollision, 11)                  \
    V(PathReserved, 12) V(UnsupportedSourceKind, 13) V(UnsupportedOperation, 14) V(DirtyMember, 15)   \
    V(DivergedMember, 16) V(MissingRemote, 17) V(SnapshotNotFound, 18) V(LockNotFound, 19)            \
    V(TagNotFound, 20) V(TagInvalid, 21) V(RemoteRejected, 22) V(GitCommandFailed, 23)                \
    V(ExternalToolMissing, 24) V(OperationNotFound, 25) V(AttributionDenied, 26)                      \
    V(PermissionDenied, 27) V(IoError, 28) V(InternalError, 29) V(BranchDetachedHead, 30)             \
    V(BranchUnbornHead, 31) V(BranchMixed, 32) V(StashNotFound, 33) V(StashIncomplete, 34)            \
    V(StashConflict, 35) V(SourceIdentityMismatch, 36) V(DeprecatedOperation, 37)                     \
    V(MergeValidationFailed, 38) V(MergeIdMismatch, 39) V(MergeDrift, 40) V(OpenOperation, 41)        \
    V(MergeRecoveryRequired, 42) V(MergePhaseUnsupported, 43) V(RootMergeNotYetSupported, 44)         \
    V(MergeRecordUnreadable, 45) V(UnsupportedRecordVersion, 46) V(UnsupportedLegacyMode, 47)         \
    V(ArchivedRecordUnreadable, 48) V(UnexpectedAcceptanceEvidence, 49) V(AcceptanceInputDrift, 50)   \
    V(CandidateIntegrityMismatch, 51) V(AmbiguousEvidenceCommit, 52) V(RecordedEvidenceDrift, 53)     \
    V(PublicationPrefixMismatch, 54) V(PublishedCandidateMismatch, 55)                                \
    V(PreservationEvidenceMismatch, 56) V(RollbackEvidenceMismatch, 57)                               \
    V(UnexpectedPublicationEvidence, 58) V(TerminalEvidenceMismatch, 59)                              \
    V(RecoveryEvidenceMismatch, 60) V(TerminalRollbackMismatch, 61) V(UnknownLocal, 62)               \
    V(UnsupportedSourceLayout, 63) V(CopyFailed, 64) V(SourceDrift, 65)                               \
    V(DestinationIncomplete, 66) V(PairingMismatch, 67) V(ImportIncomplete, 68)                       \
    V(UnwaivedHazard, 69) V(UnknownEvidence, 70) V(DisposalIncomplete, 71)                            \
    V(UrlSchemeUnavailable, 72)

#define QOV_DETAIL_ERROR_CODE_VALUE(name, number) name = number,
enum class ErrorCode : std::uint8_t { QOV_VALUES_ErrorCode(QOV_DETAIL_ERROR_CODE_VALUE) };
#undef QOV_DETAIL_ERROR_CODE_VALUE

// Every code, in number order.
#define QOV_DETAIL_ERROR_CODE_ITEM(name, number) ErrorCode::name,
inline constexpr ErrorCode error_codes[] = {QOV_VALUES_ErrorCode(QOV_DETAIL_ERROR_CODE_ITEM)};
#undef QOV_DETAIL_ERROR_CODE_ITEM

// The name shown in texts and carried by the Python exception ("IoError"); "?" for a number
// that is no code.
std::string_view error_code_name(ErrorCode code);

// The snake_case name written in YAML records ("io_error").
std::string error_code_yaml_name(ErrorCode code);

// The code whose YAML name is exactly this text; the CamelCase form is not accepted.
std::optional<ErrorCode> error_code_from_yaml_name(std::string_view name);

}  // namespace qov_core::model
