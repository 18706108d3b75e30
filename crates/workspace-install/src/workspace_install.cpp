/*
 * Runs one install as a single pass: reserve gathers refusals and adds the row, fill makes the
 * destination, check_and_publish verifies it and writes its configuration, and run marks the row
 * ready. The phases share a Progress, to which each finished step adds its effect, and the
 * snapshot captured first is handed from phase to phase. Each failure leaves through stop, which
 * consumes that Progress and, depending on the effects already in it, writes the error onto the
 * row. The effects list therefore has to be right before stop is called. The free functions at the
 * end compute refusals and faults from plain values, without ports or session.
 */
#include "workspace_install.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "family_model_transition.hpp"

namespace qov_workspace_install {

namespace {

namespace change = qov_family_model::transition::change;
namespace transition = qov_family_model::transition;
using qov_family_model::AllocationId;
using qov_family_model::FamilyView;
using qov_family_model::MemberKind;
using qov_family_model::MemberRow;
using qov_family_model::RowState;
using qov_family_store_contract::MetadataEffect;

// Whether a store failure left the index written: the change it was making stands on disk.
bool index_written(const StoreError& error) {
    // get_if gives null for every other kind of store error, so those count as nothing written;
    // the null test has to come before the effects are searched.
    const auto* partial = std::get_if<qov_family_store_contract::store_error::PartiallyApplied>(&error);
    return partial != nullptr && std::ranges::find(partial->effects, MetadataEffect::index_written()) !=
                                     partial->effects.end();
}

// Puts a malformed allocation id into the family's own Refusal type, so it can sit in the same
// list as the refusals the transition checks return.
Refusal invalid_allocation(const MemberName& name, const qov_family_model::IdError& error) {
    Refusal refusal;
    refusal.kind = Refusal::Kind::RowInvalid;
    refusal.name = name.text();
    refusal.detail = fmt::format("allocation id: {}", error.display());
    return refusal;
}

// The family's checks of the name, the row path and the allocation against the current view.
void family_refusals(const FamilyView& view, const InstallRequest& request, std::vector<InstallRefusal>& refusals) {
    // The three checks are independent and each adds at most one refusal, so a request with a
    // taken name and a bad allocation id reports both at once.
    if (auto name = transition::check_name_available(view, request.name); !name) {
        refusals.emplace_back(refusal::Family{name.error()});
    }
    // Availability is tested on the validated path that validate_row_path returns, so a path that
    // fails validation gives one refusal and is never looked up in the view.
    if (auto path = transition::validate_row_path(request.name, request.row_path); !path) {
        refusals.emplace_back(refusal::Family{path.error()});
    } else if (auto free = transition::check_path_available(view, *path); !free) {
        refusals.emplace_back(refusal::Family{free.error()});
    }
    if (auto allocation = AllocationId::make(request.allocation_id); !allocation) {
        refusals.emplace_back(refusal::Family{invalid_allocation(request.name, allocation.error())});
    } else if (auto held = transition::check_allocation_available(view, request.name, *allocation); !held) {
        refusals.emplace_back(refusal::Family{held.error()});
    }
}

// The same plan goes to recapture_configuration and publish_manifest, so both steps work from one
// snapshot, branch and mode. The plan holds its own copy of the snapshot.
ConfigurationPlan plan_of(const InstallRequest& request, const SourceSnapshot& snapshot) {
    return ConfigurationPlan{request.destination, snapshot, request.branch, request.mode};
}

// One run of the thirteen steps; `stop` ends it with a failure.
class Run {
  public:
    Run(const InstallRequest& request, FamilySession& session, const TreeCopier& copier, InstallPorts& ports,
        const Cancellation& cancellation)
        : request_(request), session_(session), copier_(copier), ports_(ports), cancellation_(cancellation) {}

    InstallResult run();

  private:
    // Moves progress_ out, so a caller must return the result at once: effects added afterwards
    // would be lost, and a second call would find no reliable record of the reservation.
    std::unexpected<InstallFailure> stop(InstallStep step, InstallError error) {
        return std::unexpected(std::move(progress_).stop(step, std::move(error), session_, request_.name));
    }
    std::expected<SourceSnapshot, InstallFailure> reserve();
    std::expected<void, InstallFailure> fill(const SourceSnapshot& snapshot);
    std::expected<void, InstallFailure> check_and_publish(const SourceSnapshot& snapshot);

    // These are references, so a Run must not outlive the arguments of install, which uses it as a
    // temporary within one expression.
    const InstallRequest& request_;
    FamilySession& session_;
    const TreeCopier& copier_;
    InstallPorts& ports_;
    const Cancellation& cancellation_;
    Progress progress_;
};

// Steps 0 to 2: every refusal gathered before the row is reserved.
std::expected<SourceSnapshot, InstallFailure> Run::reserve() {
    std::vector<InstallRefusal> refusals;
    std::optional<SourceSnapshot> snapshot;
    // A Layout error is a refusal, not a stop: snapshot stays empty and the destination and family
    // checks still run, so their refusals are reported with it. Any other error ends the run here,
    // before there is a row to record it on.
    if (auto captured = ports_.snapshot_source(request_.source)) {
        snapshot = std::move(*captured);
    } else if (auto* layout = std::get_if<port_error::Layout>(&captured.error())) {
        refusals.emplace_back(refusal::Layout{layout->error});
    } else {
        return stop(InstallStep::InventorySource, install_error::Source{std::move(captured.error())});
    }

    auto observed = ports_.observe_destination(request_.destination);
    if (!observed) return stop(InstallStep::ObserveDestination, install_error::Port{std::move(observed.error())});
    // This test and the next are separate, so a non-empty destination that is also a workspace
    // yields two refusals.
    if (observed->non_empty) {
        refusals.emplace_back(refusal::DestinationNotEmpty{request_.destination, observed->symbolic_link});
    }
    if (observed->is_workspace) refusals.emplace_back(refusal::DestinationIsWorkspace{request_.destination});

    // The view is reread from the session so that the family rules are judged against its current
    // state. When it comes back empty there are no rows to compare with and family_refusals is
    // skipped.
    auto view = session_.reread();
    if (!view) return stop(InstallStep::Reserve, install_error::Store{std::move(view.error())});
    if (*view) family_refusals(**view, request_, refusals);
    // Must precede source_refusals, which needs a snapshot. An empty snapshot here means a layout
    // refusal was added above, so the list is not empty.
    if (!snapshot) return stop(InstallStep::InventorySource, install_error::Refused{std::move(refusals)});
    for (auto& refusal : source_refusals(request_, *snapshot)) refusals.push_back(std::move(refusal));
    if (!refusals.empty()) return stop(InstallStep::Reserve, install_error::Refused{std::move(refusals)});
    // Last point at which cancelling leaves no trace: the row is added below, and any later stop
    // finds it reserved.
    if (cancellation_.is_cancelled()) return stop(InstallStep::Reserve, install_error::Cancelled{});

    // The id is parsed again because family_refusals discards its parsed value and does not run
    // without a view; in that case a malformed id is first caught here.
    auto allocation = AllocationId::make(request_.allocation_id);
    if (!allocation) {
        return stop(InstallStep::Reserve,
                    install_error::Refused{{refusal::Family{invalid_allocation(request_.name, allocation.error())}}});
    }
    // The row starts as Creating and stays so until run applies MarkReady. Every mode other than
    // Bare gives a Checkout row.
    MemberRow row{request_.row_path,
                  request_.mode == CloneMode::Bare ? MemberKind::Bare : MemberKind::Checkout,
                  RowState::Creating,
                  std::move(*allocation),
                  request_.source_path.value_or("."),
                  request_.mode,
                  std::nullopt};
    // A failed apply may still have put the row in the index. The effect is then added before
    // stop, because stop looks for RowAllocated to decide whether there is a row to write the
    // error on.
    if (auto added = session_.apply(change::AddRow{request_.name, std::move(row)}); !added) {
        if (index_written(added.error())) progress_.effects.push_back(InstallEffect::RowAllocated);
        return stop(InstallStep::Reserve, install_error::Store{std::move(added.error())});
    }
    progress_.effects.push_back(InstallEffect::RowAllocated);
    return std::move(*snapshot);
}

// Steps 3 to 7: the destination made, filled, configured and pointed at the family.
std::expected<void, InstallFailure> Run::fill(const SourceSnapshot& snapshot) {
    // From here on the row exists, so each stop also tries to store its error there. An effect is
    // appended after its call succeeds, so a failed allocation reports RowAllocated but not
    // DestinationAllocated.
    if (auto allocated = ports_.allocate_destination(request_.destination); !allocated) {
        return stop(InstallStep::AllocateDestination, install_error::Port{std::move(allocated.error())});
    }
    progress_.effects.push_back(InstallEffect::DestinationAllocated);

    // Verbatim takes step 4 and skips step 5, other modes the reverse, so a full run performs
    // twelve of the thirteen steps.
    if (request_.mode == CloneMode::Verbatim) {
        if (cancellation_.is_cancelled()) return stop(InstallStep::CopyTree, install_error::Cancelled{});
        auto copied = copier_.copy_tree(copy_request(request_), cancellation_);
        if (!copied) return stop(InstallStep::CopyTree, install_error::Copy{std::move(copied.error())});
        progress_.copy = std::move(*copied);
        progress_.effects.push_back(InstallEffect::TreeCopied);
    } else {
        if (cancellation_.is_cancelled()) return stop(InstallStep::ConstructRepositories, install_error::Cancelled{});
        // Unlike the copier, this port gets no cancellation token. A cancel arriving during
        // construction is noticed at the next check, just before the manifest is published.
        auto built = ports_.construct_repositories(
            ConstructionRequest{snapshot, request_.destination, request_.branch, request_.mode});
        if (!built) return stop(InstallStep::ConstructRepositories, install_error::Port{std::move(built.error())});
        progress_.effects.push_back(InstallEffect::RepositoriesConstructed);
    }

    auto git = ports_.install_destination_git(request_.destination);
    if (!git) return stop(InstallStep::InstallDestinationGitConfiguration, install_error::Port{std::move(git.error())});
    progress_.git = std::move(*git);
    progress_.effects.push_back(InstallEffect::DestinationGitInstalled);

    // The pointer is written through the family session and not through a port, which is why its
    // failure is a Store error.
    if (auto pointer = session_.install_pointer(request_.name, request_.destination); !pointer) {
        return stop(InstallStep::InstallPointer, install_error::Store{std::move(pointer.error())});
    }
    progress_.effects.push_back(InstallEffect::PointerInstalled);
    return {};
}

// Steps 8 to 11: the result verified, the source found unchanged, the configuration published.
std::expected<void, InstallFailure> Run::check_and_publish(const SourceSnapshot& snapshot) {
    // The same observation as before the reservation, now judged differently: being non-empty or a
    // workspace is expected by this point, and completion_faults ignores both.
    auto observed = ports_.observe_destination(request_.destination);
    if (!observed) return stop(InstallStep::CheckDestination, install_error::Port{std::move(observed.error())});
    if (auto faults = completion_faults(*observed); !faults.empty()) {
        return stop(InstallStep::CheckDestination, install_error::Incomplete{std::move(faults)});
    }

    // Made after the destination has been filled, so a source that changed while it was being read
    // is caught before the configuration is written. Its failure is reported as Source, not Port.
    if (auto same = ports_.recheck_source(snapshot); !same) {
        return stop(InstallStep::RecheckSource, install_error::Source{std::move(same.error())});
    }

    const ConfigurationPlan plan = plan_of(request_, snapshot);
    auto configured = ports_.recapture_configuration(plan);
    if (!configured) {
        return stop(InstallStep::RecaptureConfiguration, install_error::Port{std::move(configured.error())});
    }
    // Read before the report is moved into progress_, so the test below does not depend on a
    // moved-from object.
    const bool recaptured = configured->lock_recaptured;
    progress_.configuration = std::move(*configured);
    progress_.effects.push_back(InstallEffect::ConfigurationInstalled);
    // The effect is already listed at this point, since the configuration was installed even if
    // the lock was not. A verbatim clone goes on with lock_recaptured false; other modes stop.
    if (request_.mode != CloneMode::Verbatim && !recaptured) {
        return stop(InstallStep::RecaptureConfiguration, install_error::Incomplete{{fault::LockNotRecaptured{}}});
    }

    // Last cancellation check of the run: once publishing begins, a cancel no longer prevents the
    // row from being marked ready.
    if (cancellation_.is_cancelled()) return stop(InstallStep::PublishManifest, install_error::Cancelled{});
    auto published = ports_.publish_manifest(plan);
    if (!published) return stop(InstallStep::PublishManifest, install_error::Port{std::move(published.error())});
    progress_.effects.push_back(InstallEffect::ManifestPublished);
    // Two layers of result: an error means the port failed, while a false value means it ran but
    // the marker does not match. In the second case ManifestPublished stays in the effects.
    if (!*published) {
        return stop(InstallStep::PublishManifest, install_error::Incomplete{{fault::MarkerNotRegenerated{}}});
    }
    return {};
}

// Failures from the three phases have already been through stop and are passed on as they are;
// stopping again would work on a Progress that was moved away.
InstallResult Run::run() {
    auto snapshot = reserve();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    if (auto filled = fill(*snapshot); !filled) return std::unexpected(std::move(filled.error()));
    if (auto published = check_and_publish(*snapshot); !published) return std::unexpected(std::move(published.error()));

    // Reserve moved its id into the row, so MarkReady needs a new one. It is dereferenced
    // unchecked because reserve succeeds only if make accepted this same string.
    auto allocation = AllocationId::make(request_.allocation_id);  // made once already, in reserve
    if (auto ready = session_.apply(change::MarkReady{request_.name, std::move(*allocation)}); !ready) {
        // If the index was written despite the failure, the row is already ready on disk. Adding
        // RowReady first keeps stop from recording an error on a ready row.
        if (index_written(ready.error())) progress_.effects.push_back(InstallEffect::RowReady);
        return stop(InstallStep::MarkReady, install_error::Store{std::move(ready.error())});
    }
    progress_.effects.push_back(InstallEffect::RowReady);
    return InstallReport{std::move(progress_.effects), std::move(progress_.copy), std::move(progress_.git),
                         std::move(progress_.configuration)};
}

}  // namespace

bool Progress::has(InstallEffect effect) const { return std::ranges::find(effects, effect) != effects.end(); }

// With effects RowAllocated and DestinationAllocated, a stop appends ErrorRecorded as the third;
// with no effects, or with RowReady present, the session is not touched.
InstallFailure Progress::stop(InstallStep step, InstallError error, FamilySession& session,
                              const MemberName& name) && {
    if (has(InstallEffect::RowAllocated) && !has(InstallEffect::RowReady)) {
        // The text must be built before error is moved into the returned failure.
        const std::string text = fmt::format("{}: {}", name_of(step), display(error));
        const auto recorded = session.apply(change::RecordError{name, text});
        if (recorded || index_written(recorded.error())) effects.push_back(InstallEffect::ErrorRecorded);
    }
    return InstallFailure{std::move(error), std::move(effects), step};
}

InstallResult install(const InstallRequest& request, FamilySession& session, const TreeCopier& copier,
                      InstallPorts& ports, const Cancellation& cancellation) {
    return Run(request, session, copier, ports, cancellation).run();
}

// Used on the verbatim path alone. The branch is left out, since source_refusals has already
// turned down a verbatim request that names one.
CopyRequest copy_request(const InstallRequest& request) {
    return CopyRequest{request.source, request.destination, request.exclusions, request.copy_strategy,
                       request.object_stores};
}

std::vector<CompletionFault> completion_faults(const DestinationObservation& observation) {
    std::vector<CompletionFault> faults;
    // The index and pointer pair gives at most one fault. An index beside a malformed pointer is
    // HoldsIndexAndPointer, with no PointerMismatch added; without an index, a pointer that
    // Matches gives none. A default observation, whose pointer is Absent, gives NoPointer.
    if (observation.holds_index) {
        if (observation.pointer == PointerObservation::Absent) {
            faults.emplace_back(fault::HoldsIndex{});
        } else {
            faults.emplace_back(fault::HoldsIndexAndPointer{});
        }
    } else if (observation.pointer == PointerObservation::Absent) {
        faults.emplace_back(fault::NoPointer{});
    } else if (observation.pointer != PointerObservation::Matches) {
        faults.emplace_back(fault::PointerMismatch{observation.pointer});
    }
    if (observation.holds_merge_store) faults.emplace_back(fault::HoldsMergeStore{});
    // One fault per entry: two residual paths and one problem add three faults.
    for (const auto& path : observation.residual) faults.emplace_back(fault::MustBeAbsent{path});
    for (const auto& problem : observation.problems) faults.emplace_back(fault::NotIndependent{problem});
    return faults;
}

std::vector<InstallRefusal> source_refusals(const InstallRequest& request, const SourceSnapshot& snapshot) {
    std::vector<InstallRefusal> refusals;
    std::vector<std::pair<std::string, std::string>> remotes;
    for (const auto& repository : snapshot.repositories) {
        // Each remote is paired with its repository's key, so the same remote name in two
        // repositories stays two distinct entries.
        for (const auto& remote : repository.remotes) remotes.emplace_back(repository.key.text(), remote);
    }
    // At most one collision is reported, however many remotes clash with the name.
    if (auto collision = qov_family_model::name::check_name_free_of_remotes(request.name, remotes)) {
        refusals.emplace_back(refusal::RemoteName{std::move(*collision)});
    }
    // Both refusals can apply together. The early return means a verbatim clone is never refused
    // for an uncaptured root, and an open merge does not refuse the other modes.
    if (request.mode == CloneMode::Verbatim) {
        if (snapshot.open_merge) refusals.emplace_back(refusal::OpenMerge{*snapshot.open_merge});
        if (request.branch) refusals.emplace_back(refusal::BranchUnsupported{*request.branch, request.mode});
        return refusals;
    }
    // any_of is false for an empty list, so a snapshot without repositories is refused as
    // RootNotCaptured.
    const bool root_captured = std::ranges::any_of(snapshot.repositories, [](const CapturedRepository& repository) {
        return repository.key.is_root();
    });
    if (!root_captured) refusals.emplace_back(refusal::RootNotCaptured{});
    // Every repository is examined: if two of three already have the branch, two BranchExists
    // refusals are added, each with its own key.
    if (request.branch) {
        for (const auto& repository : snapshot.repositories) {
            if (std::ranges::find(repository.branches, *request.branch) != repository.branches.end()) {
                refusals.emplace_back(refusal::BranchExists{*request.branch, repository.key});
            }
        }
    }
    return refusals;
}

}  // namespace qov_workspace_install
