// Every request of the catalogue reads back what was written, whatever the key order and with
// keys it does not know; every response and record writes all its keys, with null for each
// absent optional field and a value for each present one.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "protocol/messages/commit_log.hpp"
#include "protocol/messages/diff.hpp"
#include "protocol/messages/envelope.hpp"
#include "protocol/messages/events.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "protocol/messages/local_family.hpp"
#include "protocol/messages/member_rows.hpp"
#include "protocol/messages/merge.hpp"
#include "protocol/messages/merge_acceptance.hpp"
#include "protocol/messages/status.hpp"
#include "protocol/messages/transport.hpp"
#include "support/hex.hpp"
#include "support/message_reflection.hpp"

namespace {

using namespace qov_core::protocol::messages;
using qov_core::cbor::Array;
using qov_core::cbor::Cbor;
using qov_core::cbor::Map;
using qov_core::protocol::debug_string;
using testing::IsEmpty;

// One case per message: its name and the checks instantiated for its type. A value-parameterised
// suite (rather than a typed one) lets each case carry the message name as its test name.
struct MessageCase {
    // Becomes the last part of the test name through case_name, so within one suite it must be
    // unique and hold only letters, digits and underscores, as GoogleTest requires.
    std::string name;
    // Called by position: the TEST_P bodies use checks[0], checks[1] and so on, so the order here
    // must stay that of the template arguments given to MessageCases.
    std::vector<void (*)()> checks;
};

// Turns a list of types, known only at compile time, into a vector of values that ValuesIn can
// take. A message type gets one MessageCase with a plain function pointer per check, which is why
// run has to be static and take no arguments.
template <template <class> class... Checks>
struct MessageCases {
    template <class M>
    static MessageCase one() {
        // The pack expands over the checks while M stays fixed, so with the two request checks the
        // list holds their two run functions for one message.
        return MessageCase{M::message_name, {&Checks<M>::run...}};
    }
    // The pointer exists only so that the compiler can deduce the types from the list; it is never
    // read, and callers pass null.
    template <class... M>
    static std::vector<MessageCase> of(testing::Types<M...>*) {
        // Gives one case per type in list order. A type listed twice in one list would produce the
        // same test name twice, while a type in both Requests and Responses is fine because the
        // suites differ.
        return {one<M>()...};
    }
};

std::string case_name(const testing::TestParamInfo<MessageCase>& info) { return info.param.name; }

// ------------------------------------------------------------------ requests

using Requests = testing::Types<
    CreateWorkspaceRequest, InitFromSourcesRequest, AddExistingRepoRequest, CreateRepoRequest, CloneWorkspaceRequest,
    CloneRepoMemberRequest, AttachRepoMemberRequest, DetachRepoMemberRequest, RepoSyncRequest, LsRequest,
    MaterializeRequest, SnapshotRequest, CaptureRequest, ListSnapshotsRequest, RemoteIdentityRequest,
    TransportCapabilitiesRequest, TransportRuntimeRequest, StatusRequest, TagRequest, StageRequest, CommitRequest,
    PushRequest, PullHeadRequest, PullSnapshotRequest, StashRequest, BranchRequest, LocalFamilyRequest,
    CloneLocalWorkspaceRequest, MergeRequest, DiffRequest, DiffOptions, LogRequest, LogOptions,
    // The records that are read as well as written.
    MergeAcceptedCheckoutProjection, MergeAcceptedCandidateHashProjection, LogOutputLogRef, LogOutputRecord, LogEntry,
    LogEntryMember, LogMergeProvenance, LogDegradation>;

// The filled sample covers present optional fields and the default value covers absent ones. Both
// go from message to tree to bytes and all the way back.
template <class TypeParam>
struct FilledAndEmptyValuesReadBackUnchanged {
    static void run() {
        for (const TypeParam& original : {qov_test::full_sample<TypeParam>(), TypeParam{}}) {
            const auto bytes = qov_core::cbor::encode(original.to_cbor());
            const auto decoded = qov_core::cbor::try_decode(bytes);
            // A failed ASSERT_TRUE returns from run() at once, which keeps the code below from
            // dereferencing an empty result; a value later in the list is then not tried.
            ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
            const auto read = TypeParam::from_cbor(*decoded);
            ASSERT_TRUE(read.has_value()) << read.error().debug();
            EXPECT_EQ(*read, original) << debug_string(original);
            // Comparing the bytes as well catches a difference that the message's own operator==
            // does not look at.
            EXPECT_EQ(qov_core::cbor::encode(read->to_cbor()), bytes);
        }
    }
};

template <class TypeParam>
struct KeyOrderAndUnknownKeysDoNotMatter {
    static void run() {
        const TypeParam original = qov_test::full_sample<TypeParam>();
        // Copies the map out of the temporary tree within this one expression, while the tree is
        // still alive. The pointer is not checked, so a type used here must write itself as a map.
        Map map = *original.to_cbor().template get_if<Map>();
        // The changed map goes straight to from_cbor without being encoded, so no encoder can put
        // the keys back in order first.
        std::reverse(map.begin(), map.end());
        // With five entries under keys 1 to 5 this adds key 6. The number is unknown to the
        // message only while its keys run from 1 without gaps.
        map.emplace_back(map.size() + 1, Cbor("not a field"));
        // A list instead of a text, so that skipping an unknown key cannot depend on the kind of
        // its value. Key 64 has to stay above the real keys of the messages listed.
        map.emplace_back(64, Cbor(Array{}));
        const auto read = TypeParam::from_cbor(Cbor(std::move(map)));
        ASSERT_TRUE(read.has_value()) << read.error().debug();
        EXPECT_EQ(*read, original);
    }
};

class RequestRoundTrip : public testing::TestWithParam<MessageCase> {};

// The index picks the check by its place in the MessageCases arguments below; the test name is not
// tied to it, so both must be changed together.
TEST_P(RequestRoundTrip, FilledAndEmptyValuesReadBackUnchanged) { GetParam().checks[0](); }
TEST_P(RequestRoundTrip, KeyOrderAndUnknownKeysDoNotMatter) { GetParam().checks[1](); }

INSTANTIATE_TEST_SUITE_P(
    Catalogue, RequestRoundTrip,
    testing::ValuesIn(MessageCases<FilledAndEmptyValuesReadBackUnchanged, KeyOrderAndUnknownKeysDoNotMatter>::of(
        static_cast<Requests*>(nullptr))),
    case_name);

// ------------------------------------------------------------------ responses and records

using Responses = testing::Types<
    PushResponse, PullHeadResponse, PullSnapshotResponse, StageResponse, CommitResponse, CaptureResponse,
    SnapshotResponse, MaterializeResponse, AttachRepoMemberResponse, DetachRepoMemberResponse,
    CloneRepoMemberResponse, RepoSyncResponse, CreateRepoResponse, AddExistingRepoResponse, CloneWorkspaceResponse,
    InitFromSourcesResponse, CreateWorkspaceResponse, CloneLocalWorkspaceResponse, LsResponse, ListSnapshotsResponse,
    RemoteIdentityResponse, TransportCapabilitiesResponse, TransportRuntimeResponse, StatusResponse, TagResponse,
    StashResponse, BranchResponse, LocalFamilyResponse,
    // The records and rows the responses nest.
    ResponseEnvelope, MemberResponse, PlannedChange, ResolvedMemberState, RemoteSpec, GitStatus, MemberUrlResolution,
    GitTransferProgress, RemoteIdentityEntry, MemberEntry, SnapshotInfo, WorkspaceGitStatus, GitFileChange,
    WorkspaceRootFileChange, GitMemberBranchStatus, GitBranchGroup, GitBranchDifference, WorkspaceRootGitStatus,
    TagInfo, StashBundle, StashBundleMember, StashDirtySummary, StashErrorDetail, StashWarning, StashDrift,
    BranchRepoSummary, LocalFamilyMemberEntry,
    // Merge.
    MergeResponse, MergeParticipantCounts, MergeRepoSummary, MergeParticipantDrift, MergeOperationDrift,
    MergePreservation, MergePendingActionSummary, MergeRecordProjection, MergeRecoveryPosition, MergeCrashRecovery,
    MergeAcceptanceProjection, MergeInstalledAcceptedWorkspaceProjection, MergeAcceptedWorkspaceV1Projection,
    MergeAcceptedMetadataBaseProjection, MergeAcceptedMemberV1Projection, MergeAcceptedIntegrationProjection,
    MergeAcceptedCheckoutProjection, MergeAcceptedCandidateHashProjection, MergeAcceptedLockMemberProjection,
    MergeAcceptedRootProjection, MergeLegacyAcceptedWorkspace, MergeLegacyAcceptanceEvidence,
    MergeLegacyMemberEvidence,
    // Diff.
    DiffManifestResponse, DiffOutputLogRef, DiffRepoScope, DiffParsedTarget, DiffComparison, DiffExcludedTarget,
    DiffFileEntry, DiffRepoSummary, DiffSummary, DiffOutputRecord,
    // Commit log.
    LogResponse, LogOutputLogRef, LogOutputRecord, LogEntry, LogEntryMember, LogMergeProvenance, LogDegradation,
    // Operation events and results.
    OperationEvent, OperationResult>;

template <class TypeParam>
struct AbsentOptionalFieldsAreWrittenAsNull {
    static void run() {
        const TypeParam empty{};
        const Cbor written = empty.to_cbor();
        // The matcher prints the violations that were found, and the whole written value follows
        // for context.
        EXPECT_THAT(qov_test::null_layout_violations<TypeParam>(written), IsEmpty()) << debug_string(written);
        // The canonical encoder accepts what the writer built.
        EXPECT_TRUE(qov_core::cbor::try_decode(qov_core::cbor::encode(written)).has_value());
    }
};

// Paths of Null values anywhere in a written value.
void collect_nulls(const Cbor& value, const std::string& path, std::vector<std::string>& out) {
    // A null at the very top gives the empty path. In a map with key 2 holding a list whose first
    // item is null, the path is "/2[0]".
    if (value.is_null()) out.push_back(path);
    // Maps add "/key" and lists add "[index]" to the path, so a null inside nested records is
    // found at any depth.
    if (const auto* map = value.get_if<Map>()) {
        for (const auto& [key, item] : *map) collect_nulls(item, path + "/" + std::to_string(key), out);
    }
    if (const auto* items = value.get_if<Array>()) {
        for (std::size_t i = 0; i < items->size(); ++i) collect_nulls((*items)[i], path + "[" + std::to_string(i) + "]", out);
    }
}

// The counterpart of the null layout check: a field that is set must not come out as null, neither
// at the top nor in a nested record.
template <class TypeParam>
struct PresentFieldsAreWrittenAsValues {
    static void run() {
        const TypeParam full = qov_test::full_sample<TypeParam>();
        const Cbor written = full.to_cbor();
        std::vector<std::string> nulls;
        collect_nulls(written, "", nulls);
        EXPECT_THAT(nulls, IsEmpty()) << debug_string(written);
        // Reads from the tree itself, without bytes in between, so a failure here lies in the
        // message's reader or writer and not in the encoder or decoder.
        const auto back = TypeParam::from_cbor(written);
        ASSERT_TRUE(back.has_value()) << back.error().debug();
        EXPECT_EQ(*back, full);
    }
};

// The module writes its responses straight to bytes; those must be the bytes of the value tree's
// canonical encoding, byte for byte.
template <class TypeParam>
struct DirectBytesAreTheTreeEncodersBytes {
    static void run() {
        for (const TypeParam& message : {qov_test::full_sample<TypeParam>(), TypeParam{}}) {
            // Compared as hex text so that a mismatch shows readable strings; the message itself
            // is printed after them.
            EXPECT_EQ(qov_test::to_hex(qov_core::protocol::write_encoded(message)),
                      qov_test::to_hex(qov_core::cbor::encode(message.to_cbor())))
                << debug_string(message);
        }
    }
};

class ResponseWriter : public testing::TestWithParam<MessageCase> {};

// The three indexes follow the argument order in the instantiation below, as in the request suite.
TEST_P(ResponseWriter, AbsentOptionalFieldsAreWrittenAsNull) { GetParam().checks[0](); }
TEST_P(ResponseWriter, PresentFieldsAreWrittenAsValues) { GetParam().checks[1](); }
TEST_P(ResponseWriter, DirectBytesAreTheTreeEncodersBytes) { GetParam().checks[2](); }

INSTANTIATE_TEST_SUITE_P(
    Catalogue, ResponseWriter,
    testing::ValuesIn(MessageCases<AbsentOptionalFieldsAreWrittenAsNull, PresentFieldsAreWrittenAsValues,
                                   DirectBytesAreTheTreeEncodersBytes>::of(static_cast<Responses*>(nullptr))),
    case_name);

// Heads whose argument takes 1, 2, 4 or 8 more bytes, which the samples above do not reach: long
// texts and byte strings, large and negative numbers, long lists.
TEST(DirectWriter, LongHeadsGiveTheTreeEncodersBytes) {
    // A CBOR head holds arguments below 24 in its first byte; larger ones follow in 1, 2, 4 or 8
    // bytes. The values below are chosen to reach each of these widths.
    DiffOutputRecord record = qov_test::full_sample<DiffOutputRecord>();
    GitStatus status = qov_test::full_sample<GitStatus>();
    // Length 30 no longer fits the first byte and takes one more.
    status.branch = std::string(30, 'b');
    // 2^40 is beyond 32 bits and takes eight bytes.
    status.ahead = std::int64_t{1} << 40;
    // A negative number n is written as -1 - n, here 1048575, which takes four bytes.
    status.behind = -(std::int64_t{1} << 20);
    // 300 is above 255 and takes two bytes.
    status.staged = 300;
    // 70000 is above 65535 and takes four bytes.
    status.unstaged = 70000;
    // The argument is 2^63 - 1. Negating this value directly would overflow, so it has to be
    // computed another way.
    status.untracked = std::numeric_limits<std::int64_t>::min();
    // The label needs a two-byte length and the list of 30 a one-byte count, while the empty list
    // stays within the first byte.
    GitBranchGroup group{.label = std::string(300, 'l'), .member_ids = std::vector<std::string>(30, "m"),
                         .member_paths = {}};
    // 23 is the last length that fits the first byte, 24 the first with one extra byte, 256 the
    // first with two, and 70000 needs four.
    for (const std::size_t size : {std::size_t{23}, std::size_t{24}, std::size_t{256}, std::size_t{70000}}) {
        record.content = qov_core::cbor::Bytes(size, 0x2b);
        EXPECT_EQ(qov_core::protocol::write_encoded(record), qov_core::cbor::encode(record.to_cbor())) << size;
    }
    // Status and group do not change with the content size, so one comparison each is enough.
    EXPECT_EQ(qov_core::protocol::write_encoded(status), qov_core::cbor::encode(status.to_cbor()));
    EXPECT_EQ(qov_core::protocol::write_encoded(group), qov_core::cbor::encode(group.to_cbor()));
}

}  // namespace
