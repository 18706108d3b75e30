/*
 * Carries out one disposal as a fixed sequence of checks followed by store and file system steps.
 * A call builds a short-lived run object that tests the request, rereads the row under the lock
 * and compares paths by text alone. A keep request then goes straight to the detach; a delete
 * request first observes the target, judges its repositories, marks the row and removes the tree.
 * Both routes end in the same detach, pointer before row. Completed steps collect in one list,
 * which becomes the result on success and travels with the error on failure.
 */
#include "local_disposal.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "family_model_path.hpp"

namespace qov_local_disposal {

namespace {

namespace fs = std::filesystem;
namespace de = dispose_error;
namespace se = qov_family_store_contract::store_error;
namespace change = qov_family_model::transition::change;
namespace member_path_rules = qov_family_model::path;
using qov_family_model::FamilyView;
using qov_family_model::MarkerObservation;
using qov_family_model::MemberRow;
using qov_family_model::PointerObservation;
using qov_family_model::RowState;
using qov_family_store_contract::AppliedChange;
using qov_family_store_contract::MetadataEffect;
using qov_family_store_contract::path_text;
using qov_repo_contract::UnknownKind;

Refusal refusal_of(Refusal::Kind kind) {
    Refusal refusal;
    refusal.kind = kind;
    return refusal;
}

Refusal row_invalid(const std::string& name, std::string detail) {
    Refusal refusal = refusal_of(Refusal::Kind::RowInvalid);
    refusal.name = name;
    refusal.detail = std::move(detail);
    return refusal;
}

// The first path is the row being disposed of and the second is what it collides with; "." as the
// second stands for the family root.
Refusal path_nested(const std::string& path, const std::string& other) {
    Refusal refusal = refusal_of(Refusal::Kind::PathNested);
    refusal.path = path;
    refusal.other = other;
    return refusal;
}

// A row's recorded path as a member path, or why the row cannot be disposed of.
std::expected<member_path_rules::MemberPath, DisposeError> member_path(const MemberName& name,
                                                                       const std::string& recorded) {
    // This runs on the other rows too, not just the one being disposed of, so a single row with an
    // unusable path stops the whole call, even one that would keep the tree.
    auto valid = member_path_rules::validate(recorded);
    if (valid) return std::move(*valid);
    using Kind = member_path_rules::PathError::Kind;
    const auto& error = valid.error();
    switch (error.kind) {
        case Kind::RootItself:
        case Kind::ContainsRoot: return std::unexpected(de::RootNeverDisposed{});
        // The corrected spelling is reported but not used in its place: the row has to hold the
        // normalised text itself before it can be disposed of.
        case Kind::NotNormalised: {
            Refusal refusal = refusal_of(Refusal::Kind::PathNotNormalised);
            refusal.name = name.text();
            refusal.path = recorded;
            refusal.other = error.normalised;
            return std::unexpected(de::Refused{std::move(refusal)});
        }
        // These kinds have no refusal of their own, so they share RowInvalid and are told apart by
        // the error's display text.
        case Kind::Empty:
        case Kind::Absolute:
        case Kind::ControlCharacter:
        case Kind::InsideRoot: break;
    }
    return std::unexpected(de::Refused{row_invalid(name.text(), error.display())});
}

// Passing both ends makes paths of different length unequal, where the three-iterator form would
// read past the end of a shorter second path.
bool same_path(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The effects a failed store call made although it failed: those of a PartiallyApplied, whose
// changes stand on disk.
const std::vector<MetadataEffect>* standing_effects(const StoreError& error) {
    // The pointer refers into the error passed in, so callers must finish with it before they move
    // that error into a result.
    if (const auto* partial = std::get_if<se::PartiallyApplied>(&error)) return &partial->effects;
    return nullptr;
}

// The texts of a present target whose pointer and marker are not this row's.
std::optional<std::string> describe(const TargetObservation& observation) {
    // An absent marker counts as sound only together with an absent pointer. Pointer absent and
    // marker absent gives the interrupted detach text; pointer matching and marker absent falls
    // through to the general text; only a match on both returns nothing and lets the deletion go
    // on.
    const bool marker_sound =
        observation.marker == MarkerObservation::Matches || observation.marker == MarkerObservation::Absent;
    if (observation.pointer == PointerObservation::Absent && marker_sound) {
        return std::string("its family pointer is gone; an interrupted detach left the tree in place");
    }
    if (observation.pointer == PointerObservation::Matches && observation.marker == MarkerObservation::Matches) {
        return std::nullopt;
    }
    return fmt::format(
        "its family pointer or allocation marker does not belong to this row (pointer {}, marker {})",
        qov_family_model::name_of(observation.pointer), qov_family_model::name_of(observation.marker));
}

// How the detach was reached: after this run removed the tree, on a keep request, or because
// nothing stood at the target. It decides which row effect is recorded and the flag given to
// RemoveRow.
enum class DetachMode { Removed, Kept, Vanished };

// Serves a single call: it holds references to the caller's objects, and its effect list is moved
// out when a result is made, so it must not outlive them or be run twice.
class Run {
  public:
    Run(const DisposeRequest& request, FamilySession& session, DisposalPorts& ports)
        : request_(request), session_(session), ports_(ports) {}

    DisposeResult go();

  private:
    // Empties the effect list into the failure, so a step has to be recorded before this is called
    // and the caller must return the result at once.
    DisposeResult fail(DisposeError error) { return std::unexpected(DisposeFailure{std::move(effects_), std::move(error)}); }
    DisposeResult store_failure(StoreError error) { return fail(de::Store{std::move(error)}); }
    DisposeResult detach(DetachMode mode);
    // The repository checks; none when the deletion may go on.
    std::optional<DisposeError> inspect(const fs::path& target, const std::vector<RepositoryEvidence>& repositories);
    // Reads the waivers without testing for their presence. That holds because the keep request
    // leaves the procedure before the repositories are inspected.
    bool waived(HazardWaiver waiver) const {
        const auto& waivers = *request_.waivers;
        return std::find(waivers.begin(), waivers.end(), waiver) != waivers.end();
    }

    const DisposeRequest& request_;
    FamilySession& session_;
    DisposalPorts& ports_;
    std::vector<DisposeEffect> effects_;
};

// The order matters: the checks up to step 9 bind keep and delete alike, and the first write comes
// only after each check on the chosen route has passed. A failure before that write therefore
// carries an empty effect list.
DisposeResult Run::go() {
    const std::string& member = request_.member.text();
    // 1. A waiver named twice is a malformed request, refused before anything is read.
    if (request_.waivers) {
        std::array<bool, 3> seen{};
        for (const HazardWaiver waiver : *request_.waivers) {
            if (seen[waiver.kind()]) return fail(de::Refused{row_invalid(member, "repeated hazard waiver")});
            seen[waiver.kind()] = true;
        }
    }
    // 2. The lock held must be this root's.
    const fs::path root = resolve(request_.root);
    // Both sides are resolved first, so spellings such as /w/main and /w/./main count as the same
    // root.
    if (!same_path(root, resolve(session_.root()))) {
        return fail(de::NotRecordedTarget{
            request_.root, fmt::format("the family lock is held on {}, not this root", path_text(session_.root()))});
    }
    // 3, 4. The row, read again under the lock.
    auto reread = session_.reread();
    if (!reread) return store_failure(std::move(reread.error()));
    if (!*reread) return store_failure(se::NotInFamily{request_.root});
    const FamilyView& view = **reread;
    const auto found = view.members.find(request_.member);
    if (found == view.members.end()) {
        Refusal refusal = refusal_of(Refusal::Kind::NoSuchMember);
        refusal.name = member;
        return fail(de::Refused{std::move(refusal)});
    }
    const MemberRow& row = found->second;
    // 5 to 8. The target, which must lie apart from the root and hold no caller.
    auto path = member_path(request_.member, row.path);
    if (!path) return fail(std::move(path.error()));
    // With root /w/main and a recorded path of ../clone, the join /w/main/../clone resolves to
    // /w/clone, a sibling of the root, which passes the next two tests.
    const fs::path target = resolve(request_.root / path->text());
    // Catches a target equal to the root or above it, where removing the tree would take the root
    // along. The next line catches the reverse, a target below the root.
    if (lies_under(root, target)) return fail(de::RootNeverDisposed{});
    if (lies_under(target, root)) return fail(de::Refused{path_nested(row.path, ".")});
    // Equality counts as inside, so a caller standing exactly at the target is refused as well.
    // This applies to keeping too.
    if (lies_under(resolve(request_.working_directory), target)) return fail(de::WorkingDirectoryInside{target});
    // 9. No other row may share or nest with the target.
    for (const auto& [other_name, other_row] : view.members) {
        // Without this skip the row would be compared with itself and every disposal would be
        // refused as nested.
        if (other_name == request_.member) continue;
        auto other = member_path(other_name, other_row.path);
        if (!other) return fail(std::move(other.error()));
        if (member_path_rules::relate(*path, *other) != member_path_rules::PathRelation::Apart) {
            return fail(de::Refused{path_nested(row.path, other_row.path)});
        }
    }
    // 10. Keeping looks at nothing: any state, any content.
    if (!request_.waivers) return detach(DetachMode::Kept);

    // 11 to 13. What stands at the target.
    auto evidence = ports_.observe_target(target);
    if (!evidence) return fail(de::Port{std::move(evidence.error())});
    // Doubts about the target as a whole come before its observed kind, so an absence seen
    // alongside an unknown reason is not taken as proof that nothing is there.
    if (!evidence->unknown.empty()) return fail(de::UnknownEvidence{std::move(evidence->unknown)});
    const TargetObservation& observation = evidence->observation;
    switch (observation.kind) {
        case TargetObservation::Kind::Missing: {
            const std::size_t n = evidence->repositories.size();
            // This leaves before the row state is tested, so a row already marked disposing whose
            // tree is gone can still be cleared by a later delete request.
            if (n == 0) return detach(DetachMode::Vanished);
            return fail(de::NotRecordedTarget{
                target, fmt::format("the target is absent, yet {} {} observed in it", n,
                                    n == 1 ? "repository was" : "repositories were")});
        }
        case TargetObservation::Kind::Malformed:
            return fail(de::NotRecordedTarget{
                target, fmt::format("its family metadata could not be decoded: {}", observation.detail)});
        case TargetObservation::Kind::Present: break;
    }
    // A row left disposing by a removal that stopped is refused here while its tree still stands.
    // A keep request does not come this far.
    if (row.state != RowState::Ready) {
        Refusal refusal = refusal_of(Refusal::Kind::WrongState);
        refusal.name = member;
        refusal.expected = RowState::Ready;
        refusal.actual = row.state;
        return fail(de::Refused{std::move(refusal)});
    }
    if (auto unexpected = describe(observation)) return fail(de::NotRecordedTarget{target, std::move(*unexpected)});

    // 14. The repositories.
    if (auto refused = inspect(target, evidence->repositories)) return fail(std::move(*refused));

    // 15 to 17. Mark, remove, detach.
    auto marked = session_.apply(change::MarkDisposing{request_.member, row.allocation_id});
    if (!marked) {
        // The standing effects must be read before the error is moved into the result below. If
        // the index was written although the call failed, the row is disposing on disk and the
        // caller has to be told.
        const auto* standing = standing_effects(marked.error());
        if (standing && qov_family_store_contract::has_effect(*standing, MetadataEffect::Kind::IndexWritten)) {
            effects_.push_back(DisposeEffect::RowDisposing);
        }
        return store_failure(std::move(marked.error()));
    }
    effects_.push_back(DisposeEffect::RowDisposing);
    auto removed = ports_.remove_directory(target);
    if (!removed) {
        // No detach follows a stopped removal: the pointer and the disposing row stay, and the
        // failure lists RowDisposing as the step already taken.
        return fail(de::RemovalStopped{std::move(removed.error().remaining), display(removed.error().error)});
    }
    effects_.push_back(DisposeEffect::DirectoryRemoved);
    return detach(DetachMode::Removed);
}

// The pointer goes first and a failure there returns before the row is touched, so the member
// stays listed while its pointer may still exist.
DisposeResult Run::detach(DetachMode mode) {
    auto pointer = session_.remove_pointer(request_.member);
    const std::vector<MetadataEffect>* made = pointer ? &pointer->effects : standing_effects(pointer.error());
    // Success alone is not enough to record the step: the store's own effects must name the
    // removal, so a successful call that removed no pointer adds nothing.
    if (made && qov_family_store_contract::has_effect(*made, MetadataEffect::Kind::PointerRemoved)) {
        effects_.push_back(DisposeEffect::PointerRemoved);
    }
    if (!pointer) return store_failure(std::move(pointer.error()));

    const DisposeEffect row_effect = mode == DetachMode::Kept ? DisposeEffect::RowDetached : DisposeEffect::RowRemoved;
    // The flag is false only after a removal, where this run has already marked the row disposing.
    // It is true for a kept or vanished tree, where no marking took place.
    auto removed = session_.apply(change::RemoveRow{request_.member, mode != DetachMode::Removed});
    if (!removed) {
        const auto* standing = standing_effects(removed.error());
        if (standing && qov_family_store_contract::has_effect(*standing, MetadataEffect::Kind::IndexWritten)) {
            effects_.push_back(row_effect);
        }
        return store_failure(std::move(removed.error()));
    }
    effects_.push_back(row_effect);
    return std::move(effects_);
}

std::optional<DisposeError> Run::inspect(const fs::path& target, const std::vector<RepositoryEvidence>& repositories) {
    // An empty list is not evidence of an empty loss. Without this test the loop would find
    // nothing and the deletion of an unrecognised directory would go ahead.
    if (repositories.empty()) {
        return de::UnknownEvidence{{UnknownReason{
            UnknownKind::UnsupportedLayout, std::nullopt,
            fmt::format("no repository was observed in {}; the target is not a recognised clone", path_text(target))}}};
    }
    // Both lists grow across the repositories, so the caller learns of doubts and losses in all of
    // them at once. A place outside the tree is the exception and returns immediately.
    std::vector<UnknownReason> unknown;
    std::vector<HazardFinding> findings;
    for (const RepositoryEvidence& repository : repositories) {
        const std::string key = repository.key.text();
        // Containment: a repository reaching outside the tree is not this clone's to delete.
        const std::pair<std::string_view, const fs::path*> places[] = {
            {"worktree", &repository.info.root},
            {"git directory", &repository.info.git_dir},
            {"object store", &repository.info.common_dir},
        };
        // A linked worktree whose main repository stands elsewhere fails here, because its object
        // store lies outside the target even though its files are inside.
        for (const auto& [label, place] : places) {
            if (!lies_under(resolve(*place), target)) {
                return de::NotRecordedTarget{target, fmt::format("the {} of `{}` is {}, outside the deletion tree",
                                                                 label, key, path_text(*place))};
            }
        }
        // Work.
        const auto classified = qov_work_detector::classify_observed_work(repository.work, repository.qov_evidence);
        // An unknown verdict without reasons would add nothing to the list and pass for a clear
        // result, so a reason is supplied.
        if (classified.verdict == qov_work_detector::WorkVerdict::Unknown && classified.unknown.empty()) {
            unknown.push_back(UnknownReason{UnknownKind::Unimplemented, std::nullopt,
                                            fmt::format("`{}`: an unknown verdict with no reason", key)});
        }
        unknown.insert(unknown.end(), classified.unknown.begin(), classified.unknown.end());
        // Grouping by the waiver's number yields one finding per kind and repository, in kind
        // order. The third group stays empty, since unpreserved history comes from the history
        // check and not from a work hazard.
        std::array<std::vector<Hazard>, 3> groups;
        for (const Hazard& hazard : classified.hazards) {
            if (const auto waiver = waiver_of(hazard.kind)) {
                groups[waiver->kind()].push_back(hazard);
                continue;
            }
            unknown.push_back(UnknownReason{
                UnknownKind::UnsupportedEvidence, std::nullopt,
                fmt::format("`{}`: UninterpretableEvidence has no waiver ({})", key, hazard.detail)});
        }
        for (std::size_t kind = 0; kind < groups.size(); ++kind) {
            if (groups[kind].empty()) continue;
            findings.push_back(HazardFinding{HazardWaiver(static_cast<HazardWaiver::Kind>(kind)), repository.key,
                                             std::move(groups[kind]), std::nullopt});
        }
        // History.
        if (!repository.history.is_known()) {
            const auto& reasons = repository.history.reasons();
            unknown.insert(unknown.end(), reasons.begin(), reasons.end());
            continue;
        }
        auto verdict = ports_.check_history(HistoryQuery{repository.history.value(), repository.key});
        if (auto* unpreserved = std::get_if<verdict::Unpreserved>(&verdict)) {
            findings.push_back(
                HazardFinding{HazardWaiver::UnpreservedHistory, repository.key, {}, std::move(unpreserved->text)});
        } else if (auto* undecided = std::get_if<verdict::Unknown>(&verdict)) {
            unknown.insert(unknown.end(), undecided->reasons.begin(), undecided->reasons.end());
        }
    }
    // Unknown reasons outrank findings: when both exist only the reasons are returned, and waivers
    // are not consulted.
    if (!unknown.empty()) return de::UnknownEvidence{std::move(unknown)};
    std::vector<HazardFinding> unwaived;
    for (auto& finding : findings) {
        if (!waived(finding.waiver)) unwaived.push_back(std::move(finding));
    }
    if (!unwaived.empty()) return de::UnwaivedHazards{std::move(unwaived)};
    return std::nullopt;
}

}  // namespace

// An empty list parses to an empty list, which in a request still means delete, with no loss
// accepted. For "dirty" given twice the error holds "dirty (repeated)".
std::expected<std::vector<HazardWaiver>, UnknownHazard> HazardWaiver::parse_all(const std::vector<std::string>& names) {
    std::vector<HazardWaiver> parsed;
    for (const std::string& name : names) {
        std::optional<HazardWaiver> waiver;
        for (const HazardWaiver candidate : {HazardWaiver(OpenMerge), HazardWaiver(Dirty), HazardWaiver(UnpreservedHistory)}) {
            if (candidate.name() == name) waiver = candidate;
        }
        if (!waiver) return std::unexpected(UnknownHazard{name});
        if (std::find(parsed.begin(), parsed.end(), *waiver) != parsed.end()) {
            return std::unexpected(UnknownHazard{fmt::format("{} (repeated)", name)});
        }
        parsed.push_back(*waiver);
    }
    return parsed;
}

std::optional<HazardWaiver> waiver_of(const qov_work_detector::HazardKind& kind) {
    namespace hk = qov_work_detector::hazard_kind;
    if (std::holds_alternative<hk::Work>(kind) || std::holds_alternative<hk::Suppressed>(kind) ||
        std::holds_alternative<hk::NativeStash>(kind)) {
        return HazardWaiver::Dirty;
    }
    if (std::holds_alternative<hk::UninterpretableEvidence>(kind)) return std::nullopt;
    // Every remaining kind lands here, so a hazard kind added to the detector is waived by
    // open-merge unless it gets a branch above.
    return HazardWaiver::OpenMerge;
}

DisposeResult dispose(const DisposeRequest& request, FamilySession& session, DisposalPorts& ports) {
    return Run(request, session, ports).go();
}

// Symbolic links are not followed and relative paths are not made absolute, so two results compare
// meaningfully only when both started from the same kind of path.
fs::path resolve(const fs::path& path) {
    fs::path out;
    for (const fs::path& component : path) {
        const auto& text = component.native();
        // A trailing slash yields an empty last component; dropping it keeps /w/clone/ and
        // /w/clone equal.
        if (text.empty() || text == ".") continue;
        if (text == "..") {
            // For a/../../b, the first ".." takes back a, the second finds nothing left and is
            // kept, and the result is ../b. For /../b neither branch applies, which gives /b.
            if (out.has_filename() && out.filename() != "..") {
                out = out.parent_path();
            } else if (out.empty() || out.filename() == "..") {
                out /= component;
            }
            // After a root, ".." stays at the root.
            continue;
        }
        out /= component;
    }
    return out;
}

bool lies_under(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        // The end test must come before the comparison, as a path shorter than the base has no
        // component left to read. Comparing whole components keeps /w/clone2 from counting as
        // under /w/clone.
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

}  // namespace qov_local_disposal
