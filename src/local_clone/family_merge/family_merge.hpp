#pragma once

// A merge whose source is another workspace of the local family: the source is resolved inside
// the family, the family lock is taken (never waited for) and held until the merge engine has
// returned, the source repositories' commits are fetched into import refs of the receiving
// repositories, and the ordinary merge engine is started on the import ref. Nothing is written
// before the lock. Import refs are ordinary refs that stay: every answer after the import names
// them, and a retry writes fresh ones under a fresh transfer id.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "family_model.hpp"
#include "family_model_resolve.hpp"
#include "local_clone/request.hpp"
#include "local_import.hpp"
#include "model/result.hpp"
#include "operation/event_sink.hpp"
#include "operation/operation.hpp"
#include "protocol/messages/merge.hpp"
#include "protocol/messages/request_meta.hpp"

namespace qov_core::local_clone::family_merge {

using qov_family_model::resolve::BoundMember;
using qov_local_import::ImportedSource;
using qov_local_import::ImportEffect;
using qov_local_import::ImportError;
using qov_local_import::Participant;
using qov_local_import::RepoKey;

// The merge command's entry for a request naming `local_source_name`: the merge engine's answer,
// its message extended by what was imported, or the refusal that says what was imported.
Result<protocol::messages::MergeResponse> handle(const operation::Operation& operation,
                                                 protocol::messages::MergeRequest request);

// The answer to such a request whose operation could not be built, with `refusal` the reason: a
// refused context is answered at once, without an event; a refused invocation is framed by the
// started and finished events, after the request's family fields have been checked, as `handle`
// checks them.
Result<protocol::messages::MergeResponse> refuse_unbuilt(const protocol::messages::MergeRequest& request,
                                                         const std::string& operation_id,
                                                         operation::eventemitter::EventSink& sink,
                                                         model::ModelError refusal);

// "local family merge from `{source}`": the start of most refusals.
std::string label_of(std::string_view source);

// The ready member (or the root) the selector names in the view; UnknownLocal otherwise, also
// when there is no family.
Result<BoundMember> resolve_family_merge(const std::optional<qov_family_model::FamilyView>& view,
                                         const request::FamilyMergeSelector& selector);

// The keys of the merge's targets in the receiving workspace, in target order.
Result<std::vector<RepoKey>> selected_keys(const artifact::ManifestArtifact& manifest,
                                           const std::optional<protocol::messages::Selection>& selection);

// The root at ".", then every member of the lock in member-id order at its lock path.
std::vector<Participant> participants_of(const std::filesystem::path& workspace, const artifact::LockArtifact& lock);

struct IdentityMismatch {
    std::string member_id;
    std::string here;   // the receiving lock's source_id
    std::string there;  // the source lock's source_id
    friend bool operator==(const IdentityMismatch&, const IdentityMismatch&) = default;
};

// Members of both locks whose source ids are both set and differ, in the receiving lock's order.
std::vector<IdentityMismatch> identity_mismatches(const artifact::LockArtifact& receiving,
                                                  const artifact::LockArtifact& source);

// The ref the source is read at: none for HEAD; a full ref as given (trimmed); anything else a branch.
std::optional<std::string> qualify_selector(const std::optional<std::string>& source_ref);

// What a successful import reports with the merge's own message.
std::string summary(const std::optional<std::string>& qualified_ref, std::string_view bound_name,
                    const ImportedSource& imported);

// One effect per imported commit.
std::vector<ImportEffect> effects_of(const ImportedSource& imported);

// Which import refs stand after a failure, or that none was created.
std::string retained_clause(const std::vector<ImportEffect>& effects);

// The refusal of a failed import: its code by variant, and what it left behind.
model::ModelError import_error(std::string_view label, const std::optional<std::string>& qualified_ref,
                               std::string_view bound_name, std::string_view import_ref, const ImportError& error);

// The sink the merge engine reports to: the family merge has already announced the operation, so
// the engine's first operation-started event is dropped and everything else passes unchanged.
class AfterStarted final : public operation::eventemitter::EventSink {
  public:
    explicit AfterStarted(operation::eventemitter::EventSink& inner) : inner_(inner) {}
    void deliver(protocol::messages::OperationEvent event) override;

  private:
    operation::eventemitter::EventSink& inner_;
    std::atomic<bool> started_dropped_{false};
};

}  // namespace qov_core::local_clone::family_merge
