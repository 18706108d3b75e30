// Requests that break the wire form are refused with the error of the first failing field:
// a wrong type, a missing key (optional fields included) or a number outside an enum.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "protocol/messages/commit_log.hpp"
#include "protocol/messages/diff.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "protocol/messages/local_family.hpp"
#include "protocol/messages/merge.hpp"
#include "protocol/messages/merge_acceptance.hpp"
#include "protocol/messages/status.hpp"
#include "protocol/messages/transport.hpp"
#include "support/message_reflection.hpp"

namespace {

using namespace qov_core::protocol::messages;
using qov_core::cbor::Array;
using qov_core::cbor::Cbor;
using qov_core::cbor::DecodeError;
using qov_core::cbor::Map;
using qov_core::cbor::Null;

// One change to a written map: a new value for a key, or the key removed.
struct Edit {
    // Integer key of the entry to change, matched only at the top level of the map being edited. A
    // nested message is changed by passing another edited map as the value.
    std::int64_t key;
    // An empty optional and a Cbor that holds Null are different edits. On key 3 of
    // CloneWorkspaceRequest, set(3, null) keeps the key with a null value and is expected to fail
    // as a wrong type, while dropping a key is expected to fail as a missing key.
    std::optional<Cbor> value;
};
// The literal at the call site picks the CBOR type through the conversion to Cbor: 1 is an
// integer, true a bool and "true" a text. The cases that put a number or a text in a bool field
// depend on this, so changing the form of a literal changes what is tested.
Edit set(std::int64_t key, Cbor value) { return {key, std::move(value)}; }
Edit drop(std::int64_t key) { return {key, std::nullopt}; }

// The map of a filled, valid M with the edits applied.
template <class M>
Cbor edited(const std::vector<Edit>& edits) {
    // The result of get_if is dereferenced without a check, so M must write itself as a map. The
    // map is copied within this one expression, and the edits below work on that copy.
    Map map = *qov_test::full_sample<M>().to_cbor().template get_if<Map>();
    // Edits run in list order, so a later edit of the same key replaces an earlier one. An empty
    // list returns the sample unchanged, which the InitFromSources case uses for its valid first
    // source.
    for (const Edit& edit : edits) {
        // The old entry is erased for a set as well as for a drop, because appending alone would
        // leave the key in the map twice. Dropping a key that is not there does nothing.
        std::erase_if(map, [&](const auto& entry) { return entry.first == edit.key; });
        // A replaced entry moves to the end of the map instead of keeping its place. After set(1,
        // "5000") key 1 comes last, yet the case that also drops key 2 still expects the error of
        // key 1, so the expected order is that of the reader's fields and not that of the entries.
        if (edit.value) map.emplace_back(edit.key, *edit.value);
    }
    // Returning a Cbor rather than a Map lets the result be used directly as the value of a set or
    // as an Array element, which is how faults are placed inside nested messages.
    return Cbor(std::move(map));
}

// Holds the outcome of a finished read and not the message type, so that one test body that is not
// a template can serve every message.
struct RefusalCase {
    // Also used as the test name suffix by the lambda that ends each suite, so it may hold only
    // letters, digits and underscores and must be unique within its suite. ModeAboveRange can
    // appear under both Status and Merge because the suite prefix differs.
    std::string name;
    std::optional<DecodeError> actual;  // none when the read succeeded
    DecodeError expected;
};

// GoogleTest finds this overload by argument lookup and prints the case name for the parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The read runs here, while the parameter list is being built, and so before any Refusal test body
// starts. M cannot be deduced from the arguments and has to be named at each call.
template <class M>
RefusalCase refuse(std::string name, const Cbor& input, DecodeError expected) {
    auto read = M::from_cbor(input);
    // The explicit optional around the error gives both branches of the conditional a common type.
    // A successful read is kept as an empty optional, so it is reported by the test and does not
    // stop the list from being built.
    return {std::move(name), read ? std::nullopt : std::optional<DecodeError>(read.error()), expected};
}

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ReportsTheFirstFailingField) {
    const RefusalCase& c = GetParam();
    // This has to be an ASSERT: it leaves the test when there is no error, before the next line
    // dereferences the optional.
    ASSERT_TRUE(c.actual.has_value()) << "the read succeeded";
    // Errors are compared by their debug text, so a mismatch prints both in readable form.
    EXPECT_EQ(c.actual->debug(), c.expected.debug());
}

// Stands for a key that is present with a null value. The cases using it expect a type error that
// names what the field wanted.
const Cbor null = Cbor(Null{});

// Takes the type the field wanted, not the one it was given, and no key. Enum fields want "int",
// since their value travels as an integer, so null in an enum field is wrong("int") and only an
// integer outside the enum is unknown.
const auto wrong = [](const char* expected) { return DecodeError::wrong_type(expected); };
// The key is counted in the map that lacks it, with no path from the outer message. A source
// without key 4 inside the array under key 3 is expected as plain missing(4).
const auto missing = [](std::int64_t key) { return DecodeError::missing_key(key); };
const auto unknown = [](const char* name, std::int64_t value) { return DecodeError::unknown_enum(name, value); };

// Nested faults are built from the inside out. For MetaPolicyEnum, key 3 of the policy becomes 6,
// the policy goes under key 5 of the meta and the meta under key 1 of the request; the expected
// error is still the bare SyncBehavior one with 6. The two cases on messages with only a meta pass
// their input directly: a map with just key 2 must report key 1 as missing, and a text must be
// refused as not being a map.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, Refusal,
    testing::Values(
        refuse<AttachRepoMemberRequest>("MetaOnlyWithoutMeta", Cbor(Map{{2, Cbor("x")}}), missing(1)),
        refuse<CaptureRequest>("MetaOnlyGivenText", Cbor("meta"), wrong("map")),
        refuse<PullHeadRequest>("MetaFailureIsReturnedUnchanged",
                                edited<PullHeadRequest>({set(1, edited<RequestMeta>({set(1, null)}))}),
                                wrong("text")),
        refuse<ListSnapshotsRequest>("MetaPolicyEnum",
                                     edited<ListSnapshotsRequest>({set(1, edited<RequestMeta>({set(
                                                                              5, edited<OperationPolicy>({set(3, 6)}))}))}),
                                     unknown("SyncBehavior", 6)),
        refuse<CreateWorkspaceRequest>("CreateWorkspaceWithoutWorkspaceId", edited<CreateWorkspaceRequest>({drop(3)}),
                                       missing(3)),
        refuse<CloneWorkspaceRequest>("CloneWorkspaceNullPath", edited<CloneWorkspaceRequest>({set(3, null)}),
                                      wrong("text")),
        refuse<CreateRepoRequest>("CreateRepoNullMemberPath", edited<CreateRepoRequest>({set(2, null)}), wrong("text")),
        refuse<AddExistingRepoRequest>("AddExistingNullRepositoryPath", edited<AddExistingRepoRequest>({set(2, null)}),
                                       wrong("text")),
        refuse<CloneRepoMemberRequest>("CloneRepoMemberNullSource", edited<CloneRepoMemberRequest>({set(2, null)}),
                                       wrong("map")),
        refuse<MaterializeRequest>("MaterializeNullTarget", edited<MaterializeRequest>({set(2, null)}), wrong("map")),
        refuse<MaterializeRequest>("MaterializeTargetKindAboveRange",
                                   edited<MaterializeRequest>({set(2, edited<MaterializeTarget>({set(1, 6)}))}),
                                   unknown("MaterializeTargetKind", 6)),
        refuse<MaterializeRequest>("MaterializeTargetKindNegative",
                                   edited<MaterializeRequest>({set(2, edited<MaterializeTarget>({set(1, -1)}))}),
                                   unknown("MaterializeTargetKind", -1)),
        refuse<MaterializeRequest>("MaterializeTargetWithoutQualifier",
                                   edited<MaterializeRequest>({set(2, edited<MaterializeTarget>({drop(3)}))}),
                                   missing(3)),
        refuse<SnapshotRequest>("SnapshotSourceKind",
                                edited<SnapshotRequest>({set(3, edited<SnapshotSource>({set(1, 2)}))}),
                                unknown("SnapshotSourceKind", 2)),
        refuse<InitFromSourcesRequest>("InitNullSources", edited<InitFromSourcesRequest>({set(3, null)}),
                                       wrong("array")),
        refuse<InitFromSourcesRequest>(
            "InitSecondSourceWithoutBranch",
            edited<InitFromSourcesRequest>({set(3, Cbor(Array{edited<SourceUrl>({}), edited<SourceUrl>({drop(4)})}))}),
            missing(4)),
        refuse<LsRequest>("LsIncludeUnmaterializedAsInt", edited<LsRequest>({set(2, 1)}), wrong("bool")),
        refuse<RepoSyncRequest>("RepoSyncPrivateAsText", edited<RepoSyncRequest>({set(2, "true")}), wrong("bool"))),
    [](const auto& info) { return info.param.name; });

// RuntimeFirstFieldWins carries two faults, a text under key 1 and no key 2, and expects
// wrong("int"). A reader that checked that all keys were present before checking any type would
// report missing(2) and fail it.
INSTANTIATE_TEST_SUITE_P(
    Transport, Refusal,
    testing::Values(
        refuse<TransportRuntimeRequest>("RuntimeTimeoutAsText", edited<TransportRuntimeRequest>({set(1, "5000")}),
                                        wrong("int")),
        refuse<TransportRuntimeRequest>("RuntimeWithoutVersion", edited<TransportRuntimeRequest>({drop(2)}),
                                        missing(2)),
        refuse<TransportRuntimeRequest>("RuntimeFirstFieldWins",
                                        edited<TransportRuntimeRequest>({set(1, "5000"), drop(2)}), wrong("int")),
        refuse<TransportCapabilitiesRequest>("CapabilitiesNullVersion",
                                             edited<TransportCapabilitiesRequest>({set(1, null)}), wrong("text")),
        refuse<RemoteIdentityRequest>("RemoteIdentityOpAboveRange", edited<RemoteIdentityRequest>({set(3, 3)}),
                                      unknown("RemoteIdentityOp", 3)),
        refuse<RemoteIdentityRequest>("RemoteIdentityNullOp", edited<RemoteIdentityRequest>({set(3, null)}),
                                      wrong("int")),
        refuse<RemoteIdentityRequest>("RemoteIdentityWithoutKeyPath", edited<RemoteIdentityRequest>({drop(4)}),
                                      missing(4))),
    [](const auto& info) { return info.param.name; });

// The numbers used for enum cases must stay outside their enums. If StatusMode gained a value 2,
// the read in ModeAboveRange would succeed and the case would fail at the ASSERT. The other cases
// show that 0 is not taken as false and that an enum is not read from a text.
INSTANTIATE_TEST_SUITE_P(
    Status, Refusal,
    testing::Values(refuse<StatusRequest>("ModeAboveRange", edited<StatusRequest>({set(2, 2)}), unknown("StatusMode", 2)),
                    refuse<StatusRequest>("PathStyleNegative", edited<StatusRequest>({set(5, -1)}),
                                          unknown("StatusPathStyle", -1)),
                    refuse<StatusRequest>("IncludeFilesAsInt", edited<StatusRequest>({set(3, 0)}), wrong("bool")),
                    refuse<StatusRequest>("ModeAsText", edited<StatusRequest>({set(2, "full")}), wrong("int"))),
    [](const auto& info) { return info.param.name; });

// StagePathspecInteger puts a valid "a" before the integer, so the reader has to check past the
// first element, and the error names the element type. Null for the whole list is refused as
// "array" instead. StashOpBeforeIndex has both a bad op under key 2 and no key 8, and the op is
// expected to win.
INSTANTIATE_TEST_SUITE_P(
    GitMutation, Refusal,
    testing::Values(
        refuse<TagRequest>("TagOpAboveRange", edited<TagRequest>({set(2, 5)}), unknown("TagOp", 5)),
        refuse<TagRequest>("TagSignedAsText", edited<TagRequest>({set(5, "yes")}), wrong("bool")),
        refuse<StashRequest>("StashOpAboveRange", edited<StashRequest>({set(2, 5)}), unknown("StashOp", 5)),
        refuse<StashRequest>("StashWithoutIndex", edited<StashRequest>({drop(8)}), missing(8)),
        refuse<StashRequest>("StashOpBeforeIndex", edited<StashRequest>({set(2, 5), drop(8)}), unknown("StashOp", 5)),
        refuse<BranchRequest>("BranchOpAboveRange", edited<BranchRequest>({set(2, 4)}), unknown("BranchOp", 4)),
        refuse<BranchRequest>("BranchOpNegative", edited<BranchRequest>({set(2, -1)}), unknown("BranchOp", -1)),
        refuse<StageRequest>("StagePathspecInteger", edited<StageRequest>({set(3, Cbor(Array{Cbor("a"), Cbor(1)}))}),
                             wrong("text")),
        refuse<StageRequest>("StageNullPathspecs", edited<StageRequest>({set(3, null)}), wrong("array")),
        refuse<CommitRequest>("CommitNullMessage", edited<CommitRequest>({set(2, null)}), wrong("text")),
        refuse<PushRequest>("PushRemoteAsInt", edited<PushRequest>({set(2, 1)}), wrong("text")),
        refuse<PullSnapshotRequest>("PullSnapshotWithoutId", edited<PullSnapshotRequest>({drop(2)}), missing(2))),
    [](const auto& info) { return info.param.name; });

// Null hazards are not treated as an empty list but refused with wrong("array").
// FamilyHazardInteger fails on its second element, after the valid text "dirty".
INSTANTIATE_TEST_SUITE_P(
    LocalFamily, Refusal,
    testing::Values(
        refuse<LocalFamilyRequest>("FamilyOpAboveRange", edited<LocalFamilyRequest>({set(2, 3)}),
                                   unknown("LocalFamilyOp", 3)),
        refuse<LocalFamilyRequest>("FamilyNullHazards", edited<LocalFamilyRequest>({set(5, null)}), wrong("array")),
        refuse<LocalFamilyRequest>("FamilyHazardInteger",
                                   edited<LocalFamilyRequest>({set(5, Cbor(Array{Cbor("dirty"), Cbor(1)}))}),
                                   wrong("text")),
        refuse<LocalFamilyRequest>("FamilyKeepAsText", edited<LocalFamilyRequest>({set(4, "yes")}), wrong("bool")),
        refuse<CloneLocalWorkspaceRequest>("CloneLocalModeAboveRange",
                                           edited<CloneLocalWorkspaceRequest>({set(4, 3)}),
                                           unknown("LocalCloneMode", 3)),
        refuse<CloneLocalWorkspaceRequest>("CloneLocalNullName", edited<CloneLocalWorkspaceRequest>({set(2, null)}),
                                           wrong("text"))),
    [](const auto& info) { return info.param.name; });

// OpBeforeLaterKeys breaks three fields at once: op 9 under key 2, mode 3 under key 5 and no key
// 9. Only the MergeOp error with 9 is expected. CheckoutBranchBeforeCommit does the same with two
// fields, where the integer under key 1 is expected to hide the missing key 2. An empty array in
// place of the checkout map must fail as wrong("map") and not as a missing key.
INSTANTIATE_TEST_SUITE_P(
    Merge, Refusal,
    testing::Values(
        refuse<MergeRequest>("ModeAboveRange", edited<MergeRequest>({set(5, 3)}), unknown("MergeMode", 3)),
        refuse<MergeRequest>("OpNegative", edited<MergeRequest>({set(2, -1)}), unknown("MergeOp", -1)),
        refuse<MergeRequest>("OpAboveRange", edited<MergeRequest>({set(2, 5)}), unknown("MergeOp", 5)),
        refuse<MergeRequest>("NullOp", edited<MergeRequest>({set(2, null)}), wrong("int")),
        refuse<MergeRequest>("WithoutLocalSourceName", edited<MergeRequest>({drop(9)}), missing(9)),
        refuse<MergeRequest>("WithoutMeta", edited<MergeRequest>({drop(1)}), missing(1)),
        refuse<MergeRequest>("ModeAsText", edited<MergeRequest>({set(5, "ff_only")}), wrong("int")),
        refuse<MergeRequest>("MergeIdAsInt", edited<MergeRequest>({set(4, 7)}), wrong("text")),
        refuse<MergeRequest>("PreserveAsInt", edited<MergeRequest>({set(7, 1)}), wrong("bool")),
        refuse<MergeRequest>("FilesystemStrictAsText", edited<MergeRequest>({set(8, "true")}), wrong("bool")),
        refuse<MergeRequest>("OpBeforeLaterKeys", edited<MergeRequest>({set(2, 9), set(5, 3), drop(9)}),
                             unknown("MergeOp", 9)),
        refuse<MergeAcceptedCheckoutProjection>("CheckoutGivenArray", Cbor(Array{}), wrong("map")),
        refuse<MergeAcceptedCheckoutProjection>("CheckoutWithoutCommit",
                                                edited<MergeAcceptedCheckoutProjection>({drop(2)}), missing(2)),
        refuse<MergeAcceptedCheckoutProjection>("CheckoutBranchBeforeCommit",
                                                edited<MergeAcceptedCheckoutProjection>({set(1, 1), drop(2)}),
                                                wrong("text")),
        refuse<MergeAcceptedCandidateHashProjection>(
            "CandidateHashNullDigest", edited<MergeAcceptedCandidateHashProjection>({set(2, null)}), wrong("text"))),
    [](const auto& info) { return info.param.name; });

// Output format 11 is tried both directly on DiffOptions and inside a DiffRequest under key 5,
// with the same expected error, which pins that the outer read adds nothing to it. There is no
// conversion between bool and integer in either direction: true is refused for key 13 and 1 for
// key 23. In FirstFailingKeyWins keys 4 and 22 are both out of range and key 4 is reported.
INSTANTIATE_TEST_SUITE_P(
    Diff, Refusal,
    testing::Values(
        refuse<DiffRequest>("NullRevisions", edited<DiffRequest>({set(3, null)}), wrong("array")),
        refuse<DiffRequest>("PathInteger", edited<DiffRequest>({set(4, Cbor(Array{Cbor("a"), Cbor(1)}))}),
                            wrong("text")),
        refuse<DiffRequest>("ReservedAsInt", edited<DiffRequest>({set(2, 0)}), wrong("text")),
        refuse<DiffRequest>("CachedAsInt", edited<DiffRequest>({set(6, 1)}), wrong("bool")),
        refuse<DiffRequest>("WithoutTagged", edited<DiffRequest>({drop(8)}), missing(8)),
        refuse<DiffRequest>("OptionsFailureIsReturnedUnchanged",
                            edited<DiffRequest>({set(5, edited<DiffOptions>({set(1, 11)}))}),
                            unknown("DiffOutputFormat", 11)),
        refuse<DiffOptions>("OutputFormatAboveRange", edited<DiffOptions>({set(1, 11)}),
                            unknown("DiffOutputFormat", 11)),
        refuse<DiffOptions>("OutputFormatNegative", edited<DiffOptions>({set(1, -1)}), unknown("DiffOutputFormat", -1)),
        refuse<DiffOptions>("AlgorithmAboveRange", edited<DiffOptions>({set(4, 4)}), unknown("DiffAlgorithm", 4)),
        refuse<DiffOptions>("WhitespaceAboveRange", edited<DiffOptions>({set(5, 5)}), unknown("DiffWhitespaceMode", 5)),
        refuse<DiffOptions>("ManifestModeAboveRange", edited<DiffOptions>({set(22, 2)}),
                            unknown("DiffManifestMode", 2)),
        refuse<DiffOptions>("UnifiedAsText", edited<DiffOptions>({set(2, "3")}), wrong("int")),
        refuse<DiffOptions>("AbbrevAsBool", edited<DiffOptions>({set(13, true)}), wrong("int")),
        refuse<DiffOptions>("SrcPrefixAsInt", edited<DiffOptions>({set(16, 1)}), wrong("text")),
        refuse<DiffOptions>("BoundaryEntriesAsInt", edited<DiffOptions>({set(23, 1)}), wrong("bool")),
        refuse<DiffOptions>("WithoutBoundaryEntries", edited<DiffOptions>({drop(23)}), missing(23)),
        refuse<DiffOptions>("FirstFailingKeyWins", edited<DiffOptions>({set(4, 9), set(22, 2)}),
                            unknown("DiffAlgorithm", 9))),
    [](const auto& info) { return info.param.name; });

// Keys in the expected errors belong to the innermost map. AuthorWithoutEmail expects missing(2)
// for the identity stored under key 3, although the LogEntry itself still has its own key 2;
// likewise missing(11) comes from the entry inside the output record. SourceKind is tested with 5
// through both LogDegradation and LogEntryMember, so extending that enum to 5 affects two cases
// here.
INSTANTIATE_TEST_SUITE_P(
    CommitLog, Refusal,
    testing::Values(
        refuse<LogRequest>("NullRevisions", edited<LogRequest>({set(3, null)}), wrong("array")),
        refuse<LogRequest>("NullPaths", edited<LogRequest>({set(4, null)}), wrong("array")),
        refuse<LogRequest>("RevisionInteger", edited<LogRequest>({set(3, Cbor(Array{Cbor(1)}))}), wrong("text")),
        refuse<LogRequest>("TaggedAsText", edited<LogRequest>({set(6, "yes")}), wrong("bool")),
        refuse<LogRequest>("OptionsLimitAsText", edited<LogRequest>({set(5, edited<LogOptions>({set(1, "10")}))}),
                           wrong("int")),
        refuse<LogOptions>("SinceAsInt", edited<LogOptions>({set(2, 0)}), wrong("text")),
        refuse<LogOptions>("CoalesceAsInt", edited<LogOptions>({set(9, 1)}), wrong("bool")),
        refuse<LogOptions>("WithoutBody", edited<LogOptions>({drop(10)}), missing(10)),
        refuse<LogOutputRecord>("RecordKindAboveRange", edited<LogOutputRecord>({set(1, 2)}),
                                unknown("LogOutputRecordKind", 2)),
        refuse<LogOutputRecord>("EntryFailureIsReturnedUnchanged",
                                edited<LogOutputRecord>({set(2, edited<LogEntry>({drop(11)}))}), missing(11)),
        refuse<LogOutputRecord>("DegradationGivenArray", edited<LogOutputRecord>({set(3, Cbor(Array{}))}),
                                wrong("map")),
        refuse<LogDegradation>("DegradationReasonAboveRange", edited<LogDegradation>({set(4, 7)}),
                               unknown("LogDegradationReason", 7)),
        refuse<LogDegradation>("DegradationSourceKindAboveRange", edited<LogDegradation>({set(3, 5)}),
                               unknown("SourceKind", 5)),
        refuse<LogDegradation>("DegradationNullReason", edited<LogDegradation>({set(4, null)}), wrong("int")),
        refuse<LogEntryMember>("MemberSourceKindAboveRange", edited<LogEntryMember>({set(3, 5)}),
                               unknown("SourceKind", 5)),
        refuse<LogEntryMember>("ParentInteger", edited<LogEntryMember>({set(5, Cbor(Array{Cbor("c"), Cbor(2)}))}),
                               wrong("text")),
        refuse<LogEntry>("MergeKindAboveRange",
                         edited<LogEntry>({set(2, edited<LogMergeProvenance>({set(1, 3)}))}),
                         unknown("LogMergeKind", 3)),
        refuse<LogEntry>("AuthorWithoutEmail", edited<LogEntry>({set(3, edited<GitObjectIdentity>({drop(2)}))}),
                         missing(2)),
        refuse<LogEntry>("NullSubject", edited<LogEntry>({set(5, null)}), wrong("text")),
        refuse<LogEntry>("TimeMsAsText", edited<LogEntry>({set(7, "0")}), wrong("int")),
        refuse<LogEntry>("NullTime", edited<LogEntry>({set(10, null)}), wrong("int")),
        refuse<LogEntry>("LossyAsInt", edited<LogEntry>({set(11, 0)}), wrong("bool")),
        refuse<LogOutputLogRef>("NullLogId", edited<LogOutputLogRef>({set(1, null)}), wrong("text"))),
    [](const auto& info) { return info.param.name; });

}  // namespace
