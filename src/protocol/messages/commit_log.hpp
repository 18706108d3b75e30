#pragma once

// The messages of the log method and the records of the commit-log output it leaves behind. The
// request and its options are only read and the answer only written; the records are written
// into the output and read back from it when the front end fetches them, so they have both.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages/envelope.hpp"
#include "protocol/messages/member_rows.hpp"
#include "protocol/messages/request_meta.hpp"
#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

// ------------------------------------------------------------------ request and answer

// Every option may be null, meaning its default; only the wire types are checked here, the
// times and patterns by the commit-log reader.
#define QOV_FIELDS_LogOptions(F)                \
    F(std::optional<std::int64_t>, limit)       \
    F(std::optional<std::string>, since)        \
    F(std::optional<std::string>, until)        \
    F(std::optional<std::string>, author)       \
    F(std::optional<std::string>, grep)         \
    F(std::optional<bool>, no_merges)           \
    F(std::optional<bool>, first_parent)        \
    F(std::optional<bool>, strict)              \
    F(std::optional<bool>, coalesce)            \
    F(std::optional<bool>, body)
QOV_MESSAGE(LogOptions)

// `reserved` is accepted and not acted on.
#define QOV_FIELDS_LogRequest(F)              \
    F(RequestMeta, meta)                      \
    F(std::optional<std::string>, reserved)   \
    F(std::vector<std::string>, revisions)    \
    F(std::vector<std::string>, paths)        \
    F(std::optional<LogOptions>, options)     \
    F(std::optional<bool>, tagged)
QOV_MESSAGE(LogRequest)

// `log_id` is "commitlog_" and a decimal counter.
#define QOV_FIELDS_LogOutputLogRef(F) F(std::string, log_id)
QOV_MESSAGE(LogOutputLogRef)

#define QOV_FIELDS_LogResponse(F)   \
    F(ResponseEnvelope, envelope)   \
    F(LogOutputLogRef, output_log)
QOV_MESSAGE(LogResponse)

// ------------------------------------------------------------------ output records

#define QOV_VALUES_LogMergeKind(V) V(single, 0) V(marker, 1) V(heuristic, 2)
QOV_WIRE_ENUM(LogMergeKind)

// `marker` is the shared commit id of a marker group, "marker-invalid" for a lone commit whose
// trailer block does not validate, else null.
#define QOV_FIELDS_LogMergeProvenance(F) \
    F(LogMergeKind, kind)                \
    F(std::optional<std::string>, marker)
QOV_MESSAGE(LogMergeProvenance)

// One commit of one repository; the workspace root is "@root" at "." with source kind git.
#define QOV_FIELDS_LogEntryMember(F)              \
    F(std::string, member_id)                     \
    F(std::string, path)                          \
    F(std::optional<SourceKind>, source_kind)     \
    F(std::string, commit)                        \
    F(std::vector<std::string>, parents)
QOV_MESSAGE(LogEntryMember)

// One commit, or the commits of several repositories that belong together. Identities, subject
// and times are those of the first commit of `members`; `time` is the latest committer time of
// the group in seconds and `time_ms` the same in milliseconds, null when that overflows.
#define QOV_FIELDS_LogEntry(F)                    \
    F(std::vector<LogEntryMember>, members)       \
    F(LogMergeProvenance, merge)                  \
    F(GitObjectIdentity, author)                  \
    F(GitObjectIdentity, committer)               \
    F(std::string, subject)                       \
    F(std::optional<std::string>, body)           \
    F(std::optional<std::int64_t>, time_ms)       \
    F(std::int64_t, author_time)                  \
    F(std::int64_t, commit_time)                  \
    F(std::int64_t, time)                         \
    F(std::optional<bool>, lossy)
QOV_MESSAGE(LogEntry)

// `unassigned` is accepted when read and never written.
#define QOV_VALUES_LogDegradationReason(V)                                                        \
    V(repository_unreadable, 0) V(unassigned, 1) V(head_unborn, 2) V(revision_unresolved, 3)     \
    V(snapshot_unresolved, 4) V(lock_unresolved, 5) V(unsupported_source, 6)
QOV_WIRE_ENUM(LogDegradationReason)

// A repository, or one operand of it, that the reader failed to read; `revision` is null when the
// whole repository is concerned.
#define QOV_FIELDS_LogDegradation(F)              \
    F(std::string, member_id)                     \
    F(std::string, path)                          \
    F(std::optional<SourceKind>, source_kind)     \
    F(LogDegradationReason, reason)               \
    F(std::optional<std::string>, revision)       \
    F(std::optional<std::string>, message)
QOV_MESSAGE(LogDegradation)

#define QOV_VALUES_LogOutputRecordKind(V) V(entry, 0) V(degradation, 1)
QOV_WIRE_ENUM(LogOutputRecordKind)

// The writer fills exactly the part that matches `kind`; reading does not check that they match.
#define QOV_FIELDS_LogOutputRecord(F)             \
    F(LogOutputRecordKind, kind)                  \
    F(std::optional<LogEntry>, entry)             \
    F(std::optional<LogDegradation>, degradation)
QOV_MESSAGE(LogOutputRecord)

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in commit_log.cpp.
#define QOV_CODECS_commit_log(C)                            \
    C(messages::LogOptions)                                \
    C(messages::LogRequest)                                \
    C(messages::LogOutputLogRef)                           \
    C(messages::LogResponse)                               \
    C(messages::LogMergeProvenance)                        \
    C(messages::LogEntryMember)                            \
    C(messages::LogEntry)                                  \
    C(messages::LogDegradation)                            \
    C(messages::LogOutputRecord)

namespace qov_core::protocol {
QOV_CODECS_commit_log(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol
