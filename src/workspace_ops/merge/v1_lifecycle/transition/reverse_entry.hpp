#pragma once

// The reverse entry seen in advance. Entering preservation or rollback is one transition whose
// tokens must name the exact record the entry starts from: the stored record with, at most, one
// participant's outcome recorded or its unstarted action dropped in the same rewrite. The preview
// computes that anticipated record on a clone and binds it to the stored record by its source
// digest and by the anticipated record's payload digest; nothing durable changes.
//
// A reverse-entry visitor inspects the workspace on behalf of such an entry. It is sealed: its
// `inspect` is reachable only through `visit_reverse_entry`, which first proves that the
// inspection permit and the preview still belong to the stored record.

#include <string>
#include <variant>

#include "model/result.hpp"
#include "workspace_ops/merge/model/v1/record.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/binding.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/dispatch_keys.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/reverse_entry_kind.hpp"
#include "workspace_ops/merge/v1_lifecycle/authority/tokens.hpp"
#include "workspace_ops/merge/v1_lifecycle/stored_record.hpp"

namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reverse_entry {

using authority::PayloadDigest;
using authority::V1LifecycleRequest;
using model::v1::MergeOperationRecordV1;

// What happens to the record in the same rewrite as the entry.
struct ActionFree {};
struct ParticipantOutcome {
    authority::VerifiedParticipantOutcome token;
};
struct ParticipantAbandonment {
    authority::VerifiedParticipantNotStarted token;
};
using EntryPredecessor = std::variant<ActionFree, ParticipantOutcome, ParticipantAbandonment>;

class PreparedReverseEntryView {
  public:
    const std::string& workspace_id() const { return workspace_id_; }
    const std::string& merge_id() const { return merge_id_; }
    const std::string& operation_id() const { return operation_id_; }
    const MergeOperationRecordV1& anticipated() const { return anticipated_; }
    const qov_core::model::Sha256Digest& source_sha256() const { return source_sha256_; }
    const PayloadDigest& anticipated_sha256() const { return anticipated_sha256_; }
    ReverseEntryKind kind() const { return kind_; }
    V1LifecycleRequest request() const { return request_; }

    // Still the view of this stored record: the same source digest and ids, and the anticipated
    // record's digest recomputed equal to the one the tokens were built from.
    bool matches(const StoredV1Record& stored) const;

  private:
    friend Result<PreparedReverseEntryView> preview_reverse_entry(const StoredV1Record& stored,
                                                                  V1LifecycleRequest request,
                                                                  const EntryPredecessor& predecessor);
    PreparedReverseEntryView() = default;

    std::string workspace_id_;
    std::string merge_id_;
    std::string operation_id_;
    MergeOperationRecordV1 anticipated_;
    qov_core::model::Sha256Digest source_sha256_{};
    PayloadDigest anticipated_sha256_{};
    ReverseEntryKind kind_ = ReverseEntryKind::Preservation;
    V1LifecycleRequest request_ = V1LifecycleRequest::Abort;
};

// MergeRecoveryRequired "v1 reverse-entry preview rejected: {text}".
qov_core::model::ModelError entry_error(std::string_view text);

// The entry kind follows from the record's state and the request: a forward state turns around
// into preservation for Preserve or into rollback for Abort; a preserving record can only roll
// back. The predecessor's refusals (`record_outcome`, `abandon`) come back in their own words.
Result<PreparedReverseEntryView> preview_reverse_entry(const StoredV1Record& stored, V1LifecycleRequest request,
                                                       const EntryPredecessor& predecessor);

template <class Authority>
class SealedReverseEntryVisitor;

// Consumes the permit whether or not the visitor runs; a permit or a view that no longer matches
// the stored record refuses with "reverse-entry inspection authority is stale" and the visitor
// never runs.
template <class Authority>
Result<Authority> visit_reverse_entry(authority::ReverseEntryInspectionPermit permit, const StoredV1Record& stored,
                                      const PreparedReverseEntryView& view,
                                      const SealedReverseEntryVisitor<Authority>& visitor);

// What a visitor answers: the authority it verified (a token, or one of several) or a refusal.
template <class Authority>
class SealedReverseEntryVisitor {
  public:
    virtual ~SealedReverseEntryVisitor() = default;

  private:
    // The stored record, and from the view: the anticipated record, the request, the entry kind
    // and the anticipated record's digest.
    virtual Result<Authority> inspect(const StoredV1Record& stored, const MergeOperationRecordV1& anticipated,
                                      V1LifecycleRequest request, ReverseEntryKind kind,
                                      const PayloadDigest& anticipated_sha256) const = 0;

    template <class A>
    friend Result<A> visit_reverse_entry(authority::ReverseEntryInspectionPermit permit, const StoredV1Record& stored,
                                         const PreparedReverseEntryView& view,
                                         const SealedReverseEntryVisitor<A>& visitor);
};

template <class Authority>
Result<Authority> visit_reverse_entry(authority::ReverseEntryInspectionPermit permit, const StoredV1Record& stored,
                                      const PreparedReverseEntryView& view,
                                      const SealedReverseEntryVisitor<Authority>& visitor) {
    if (!permit.matches(stored) || !view.matches(stored)) {
        return std::unexpected(entry_error("reverse-entry inspection authority is stale"));
    }
    return visitor.inspect(stored, view.anticipated(), view.request(), view.kind(), view.anticipated_sha256());
}

}  // namespace qov_core::workspace_ops::merge::v1_lifecycle::transition::reverse_entry
