/*
 * Declares the request meta and the records nested in it as field lists, from which the wire
 * macros generate each struct, its field table, its equality and its codec calls. A field's place
 * in its list is its wire key, so RequestMeta has request_id at key 1 and invocation at key 9;
 * moving a field or inserting one before the end renumbers those after it. Records come before the
 * messages that hold them, because a struct member needs a complete type. The codec list names the
 * same messages again, and the model overloads at the end carry attribution between its wire and
 * model forms.
 */
#pragma once

// The request meta (key 1 of every request), the attribution messages and the two enums that
// every response and operation record carries.

#include <optional>
#include <string>
#include <vector>

#include "model/attribution.hpp"
#include "protocol/wire.hpp"

namespace qov_core::protocol::messages {

// Each pair is a C++ name and its wire number; the number is what travels, and the name shows only
// in texts and debug output. Renaming a value leaves the encoding alone, while renumbering it
// changes what the other side reads. The policy field of this type is optional, so null (no choice
// sent) stays distinct from refuse, which is sent as 0. Number 2 matches no entry, and
// read_message fails with unknown_enum for PartialBehavior.
#define QOV_VALUES_PartialBehavior(V) V(refuse, 0) V(allow, 1)
// The macro builds the enum and its entry table from the values list above, which must therefore
// be defined first and carry this type's name. The table's wire_enum_info is found by
// argument-dependent lookup, so the line has to stay in the enum's own namespace. The underlying
// type is std::uint8_t, which limits the numbers to 0 to 255.
QOV_WIRE_ENUM(PartialBehavior)

#define QOV_VALUES_DestructiveBehavior(V) V(refuse, 0) V(allow, 1)
QOV_WIRE_ENUM(DestructiveBehavior)

#define QOV_VALUES_SyncBehavior(V) \
    V(fetch_only, 0) V(fast_forward, 1) V(merge, 2) V(rebase, 3) V(reset, 4) V(ff_only, 5)
QOV_WIRE_ENUM(SyncBehavior)

#define QOV_VALUES_UnsupportedMemberBehavior(V) V(fail, 0) V(skip, 1)
QOV_WIRE_ENUM(UnsupportedMemberBehavior)

#define QOV_VALUES_UrlScheme(V) V(manifest, 0) V(ssh, 1) V(https, 2)
QOV_WIRE_ENUM(UrlScheme)

#define QOV_VALUES_ActionKind(V)                                                                   \
    V(CreateWorkspace, 0) V(InitFromSources, 1) V(AddExistingRepo, 2) V(CreateRepo, 3)             \
    V(Materialize, 4) V(Status, 5) V(Snapshot, 6) V(Tag, 7) V(PullHead, 8) V(PullSnapshot, 9)      \
    V(Push, 10) V(Capture, 11) V(Commit, 12) V(Stage, 13) V(Ls, 14) V(Forall, 15) V(RepoSync, 16)  \
    V(Stash, 17) V(Branch, 18) V(CloneWorkspace, 19) V(ListSnapshots, 20) V(Diff, 21)              \
    V(CloneRepoMember, 22) V(DetachRepoMember, 23) V(AttachRepoMember, 24) V(Merge, 25) V(Log, 26) \
    V(CloneLocalWorkspace, 27) V(LocalFamily, 28) V(RemoteIdentity, 29)
QOV_WIRE_ENUM(ActionKind)

#define QOV_VALUES_AggregateStatus(V) \
    V(Accepted, 0) V(Ok, 1) V(Noop, 2) V(Rejected, 3) V(Partial, 4) V(Failed, 5) V(Dirty, 6) V(Conflicted, 7)
QOV_WIRE_ENUM(AggregateStatus)

#define QOV_FIELDS_WorkspaceRef(F)           \
    F(std::optional<std::string>, root)      \
    F(std::optional<std::string>, workspace_id)
QOV_MESSAGE(WorkspaceRef)

#define QOV_FIELDS_Selection(F)             \
    F(std::optional<bool>, all)             \
    F(std::vector<std::string>, members)    \
    F(std::vector<std::string>, paths)      \
    F(std::vector<std::string>, selectors)  \
    F(std::vector<std::string>, exclude)
QOV_MESSAGE(Selection)

#define QOV_FIELDS_OperationPolicy(F)                                \
    F(std::optional<PartialBehavior>, partial)                       \
    F(std::optional<DestructiveBehavior>, destructive)               \
    F(std::optional<SyncBehavior>, sync)                             \
    F(std::optional<UnsupportedMemberBehavior>, unsupported_member)  \
    F(std::optional<std::string>, remote)                            \
    F(std::optional<std::int64_t>, concurrency)                      \
    F(std::optional<std::int64_t>, progress_min_interval_ms)         \
    F(std::optional<std::int64_t>, max_connections_per_host)
QOV_MESSAGE(OperationPolicy)

#define QOV_FIELDS_RemoteSshIdentity(F) \
    F(std::string, remote)              \
    F(std::string, ssh_identity)
QOV_MESSAGE(RemoteSshIdentity)

#define QOV_FIELDS_TransportOptions(F)                          \
    F(std::optional<std::string>, ssh_identity)                 \
    F(std::vector<RemoteSshIdentity>, remote_ssh_identities)    \
    F(std::optional<UrlScheme>, url_scheme)
QOV_MESSAGE(TransportOptions)

#define QOV_FIELDS_InvocationContext(F) F(std::string, caller_cwd)
QOV_MESSAGE(InvocationContext)

#define QOV_FIELDS_OperationActor(F)             \
    F(std::string, actor_id)                     \
    F(std::optional<std::string>, display_name)  \
    F(std::optional<std::string>, email)         \
    F(std::optional<std::string>, authority)
QOV_MESSAGE(OperationActor)

#define QOV_FIELDS_GitObjectIdentity(F)               \
    F(std::string, name)                              \
    F(std::string, email)                             \
    F(std::optional<std::int64_t>, time_ms)           \
    F(std::optional<std::int64_t>, timezone_offset_minutes)
QOV_MESSAGE(GitObjectIdentity)

#define QOV_FIELDS_OperationAttribution(F)              \
    F(std::optional<OperationActor>, actor)             \
    F(std::optional<GitObjectIdentity>, git_author)     \
    F(std::optional<GitObjectIdentity>, git_committer)  \
    F(std::optional<std::string>, credential_ref)
QOV_MESSAGE(OperationAttribution)

#define QOV_FIELDS_RequestMeta(F)                      \
    F(std::string, request_id)                         \
    F(std::string, schema_version)                     \
    F(std::optional<WorkspaceRef>, workspace)          \
    F(std::optional<Selection>, selection)             \
    F(std::optional<OperationPolicy>, policy)          \
    F(std::optional<bool>, dry_run)                    \
    F(std::optional<OperationAttribution>, attribution) \
    F(std::optional<TransportOptions>, transport)      \
    F(std::optional<InvocationContext>, invocation)
QOV_MESSAGE(RequestMeta)

// A selection is explicit when it asks for everything or names any token.
bool is_explicit(const Selection& selection);

// The selection's token list: "@all" when asked, then members, paths and selectors; "@default"
// when that is empty or when there is no selection.
std::vector<std::string> selection_tokens(const std::optional<Selection>& selection);

// Whether the request carries SSH identity choices (a URL scheme alone is none).
bool has_ssh_identity_options(const std::optional<TransportOptions>& transport);

}  // namespace qov_core::protocol::messages

// The group's messages, whose readers and writers are compiled once, in request_meta.cpp.
#define QOV_CODECS_request_meta(C)                          \
    C(messages::WorkspaceRef)                              \
    C(messages::Selection)                                 \
    C(messages::OperationPolicy)                           \
    C(messages::RemoteSshIdentity)                         \
    C(messages::TransportOptions)                          \
    C(messages::InvocationContext)                         \
    C(messages::OperationActor)                            \
    C(messages::GitObjectIdentity)                         \
    C(messages::OperationAttribution)                      \
    C(messages::RequestMeta)

namespace qov_core::protocol {
// Tells every including unit that the five codec functions of each listed message are instantiated
// elsewhere, so a call links to that one copy. It has to follow the message structs, since the
// Message constraint looks inside each type, and to stand in this namespace, from which the list's
// messages:: names are resolved. request_meta.cpp has to expand the same list with
// QOV_INSTANTIATE_CODEC, or calls to these codecs are left without a definition at link time.
QOV_CODECS_request_meta(QOV_EXTERN_CODEC)
}  // namespace qov_core::protocol

namespace qov_core::model {

// Field-by-field copies between the attribution's model form (model/attribution.hpp) and these
// messages; reading the protocol form checks only its shape, so callers validate the model form
// they get.
OperationActor from_protocol(const protocol::messages::OperationActor& actor);
// The wire reader takes time_ms and timezone_offset_minutes independently, so either may arrive
// without the other, and it accepts empty text for name and email.
GitObjectIdentity from_protocol(const protocol::messages::GitObjectIdentity& identity);
// All four parts are optional, so an attribution with nothing in it is still a present one: it
// encodes as a map of four nulls, 9 bytes, whereas a missing attribution in RequestMeta is a
// single null.
OperationAttribution from_protocol(const protocol::messages::OperationAttribution& attribution);
// The unqualified type is the model's and the qualified one is the message; the two share a name,
// and overload resolution picks the direction by argument type.
protocol::messages::OperationActor to_protocol(const OperationActor& actor);
// An unset time or offset still takes its key on the wire, 3 or 4, with null as the value.
protocol::messages::GitObjectIdentity to_protocol(const GitObjectIdentity& identity);
// RequestMeta and ResponseMeta both carry this message as an optional at key 7.
protocol::messages::OperationAttribution to_protocol(const OperationAttribution& attribution);

}  // namespace qov_core::model
