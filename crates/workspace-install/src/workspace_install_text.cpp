// The fixed names and texts of the installer's steps, effects, refusals, faults and errors.

#include <fmt/format.h>

#include "workspace_install.hpp"

namespace qov_workspace_install {

namespace {

using qov_family_store_contract::path_text;

// Merges the call operators of its lambdas into one overload set, so std::visit picks the handler
// by the type the variant holds. No handler below is generic, so a new alternative without a
// matching handler fails to compile instead of falling through to a default text. No deduction
// guide is declared; naming the type without arguments relies on C++20 aggregate deduction.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Used for the lists inside an install error, where each item is rendered by the display overload
// for its own type. An empty list gives an empty string.
template <class T>
std::string joined(const std::vector<T>& items) {
    std::string out;
    for (const T& item : items) {
        // The separator goes in front of an item once there is text before it, so the texts a and
        // b give "a; b" with nothing trailing.
        if (!out.empty()) out += "; ";
        out += display(item);
    }
    return out;
}

}  // namespace

// The views point at string literals and stay valid for the whole process. The switch has no
// default, so a compiler that warns about unhandled enumerators points at a step added without a
// name; "?" is returned just for a value that matches no case. These words also open the text of
// InstallFailure.
std::string_view name_of(InstallStep step) {
    switch (step) {
        case InstallStep::InventorySource: return "inventory source";
        case InstallStep::ObserveDestination: return "observe destination";
        case InstallStep::Reserve: return "reserve";
        case InstallStep::AllocateDestination: return "allocate destination";
        case InstallStep::CopyTree: return "copy tree";
        case InstallStep::ConstructRepositories: return "construct repositories";
        case InstallStep::InstallDestinationGitConfiguration: return "install destination git configuration";
        case InstallStep::InstallPointer: return "install pointer";
        case InstallStep::CheckDestination: return "check destination";
        case InstallStep::RecheckSource: return "recheck source";
        case InstallStep::RecaptureConfiguration: return "recapture configuration";
        case InstallStep::PublishManifest: return "publish manifest";
        case InstallStep::MarkReady: return "mark ready";
    }
    return "?";
}

// Unlike the step names, these repeat the enumerator spelling exactly, so renaming an enumerator
// means changing its text here too.
std::string_view name_of(InstallEffect effect) {
    switch (effect) {
        case InstallEffect::RowAllocated: return "RowAllocated";
        case InstallEffect::DestinationAllocated: return "DestinationAllocated";
        case InstallEffect::TreeCopied: return "TreeCopied";
        case InstallEffect::RepositoriesConstructed: return "RepositoriesConstructed";
        case InstallEffect::DestinationGitInstalled: return "DestinationGitInstalled";
        case InstallEffect::PointerInstalled: return "PointerInstalled";
        case InstallEffect::ConfigurationInstalled: return "ConfigurationInstalled";
        case InstallEffect::ManifestPublished: return "ManifestPublished";
        case InstallEffect::ErrorRecorded: return "ErrorRecorded";
        case InstallEffect::RowReady: return "RowReady";
    }
    return "?";
}

// A layout error is passed on in its own words, while drift, construction and configuration
// details get their kind in front: the detail "x" becomes "source drift: x".
std::string display(const InstallPortError& error) {
    return std::visit(
        Overloaded{
            [](const port_error::Layout& e) { return qov_repo_contract::display(e.error); },
            [](const port_error::SourceDrift& e) { return fmt::format("source drift: {}", e.detail); },
            [](const port_error::Construction& e) { return fmt::format("construction: {}", e.detail); },
            [](const port_error::Configuration& e) { return fmt::format("configuration: {}", e.detail); },
            [](const port_error::AtPath& e) { return fmt::format("{}: {}", path_text(e.path), e.detail); },
            [](const port_error::NotImplemented& e) { return fmt::format("{} is not implemented", e.operation); },
        },
        error);
}

// Gives the text of a single refusal; an install error may carry several, joined with "; ". Some
// texts contain "; " themselves, such as those for a symbolic link and an open merge, so a joined
// list is for reading and cannot be split back reliably.
std::string display(const InstallRefusal& refusal) {
    return std::visit(
        Overloaded{
            [](const refusal::Family& r) { return r.refusal.display(); },
            [](const refusal::Layout& r) { return qov_repo_contract::display(r.error); },
            [](const refusal::RemoteName& r) { return r.collision.display(); },
            [](const refusal::DestinationNotEmpty& r) {
                // One refusal covers two situations, and the flag decides first: a symbolic link
                // is reported as a link, with no statement about what the directory behind it
                // holds.
                if (r.symbolic_link) {
                    return fmt::format("{} is a symbolic link, which a clone never follows; name a directory that "
                                       "does not exist or is empty",
                                       path_text(r.destination));
                }
                return fmt::format("{} is not empty", path_text(r.destination));
            },
            [](const refusal::DestinationIsWorkspace& r) {
                return fmt::format("{} is already a workspace", path_text(r.destination));
            },
            [](const refusal::OpenMerge& r) {
                // "or use --clean" is left out while this build has no clean clones.
                return fmt::format("source has an open qov merge ({}); abort it", r.merge_id);
            },
            [](const refusal::RootNotCaptured&) {
                // Wrapped in std::string because std::visit needs the same return type from every
                // handler; a bare literal would return a pointer and not compile beside the
                // formatted texts.
                return std::string("the captured freeze vector does not include the root repository");
            },
            [](const refusal::BranchExists& r) {
                return fmt::format("branch `{}` already exists in {}", r.branch, r.key.text());
            },
            [](const refusal::BranchUnsupported& r) {
                // The mode text is placed directly after the two dashes, so text_of has to give
                // the option's spelling without dashes.
                return fmt::format("`-b {}` is not supported by --{} clones", r.branch,
                                   qov_family_model::text_of(r.mode));
            },
        },
        refusal);
}

// Each text is a full clause about the destination, because several can follow one another after
// "destination is incomplete: ".
std::string display(const CompletionFault& fault) {
    return std::visit(
        Overloaded{
            [](const fault::HoldsIndex&) { return std::string("the destination holds a family index"); },
            [](const fault::HoldsIndexAndPointer&) {
                return std::string("the destination holds both a family index and a family pointer");
            },
            [](const fault::NoPointer&) { return std::string("the destination has no family pointer"); },
            [](const fault::PointerMismatch& f) {
                // Names what was observed at the pointer, not what was expected there.
                return fmt::format("the destination's family pointer is {}", qov_family_model::name_of(f.observation));
            },
            [](const fault::HoldsMergeStore&) { return std::string("the destination has a `.qov/merge/` store"); },
            [](const fault::MustBeAbsent& f) { return fmt::format("{} must be absent at ready", path_text(f.path)); },
            [](const fault::NotIndependent& f) { return fmt::format("not independent: {}", f.detail); },
            [](const fault::LockNotRecaptured&) {
                return std::string("the destination lock was not recaptured to the destination HEAD");
            },
            [](const fault::MarkerNotRegenerated&) {
                return std::string(
                    "the conf-integrity marker was not regenerated for the final manifest and lock bytes");
            },
        },
        fault);
}

// The outermost layer of the error texts: it adds a prefix for refusals and incomplete
// destinations, and otherwise hands over to the nested error. Source and Port add no word of their
// own, so the text alone does not tell which of the two it was.
std::string display(const InstallError& error) {
    return std::visit(
        Overloaded{
            [](const install_error::Refused& e) { return fmt::format("refused: {}", joined(e.refusals)); },
            [](const install_error::Source& e) { return display(e.error); },
            [](const install_error::Copy& e) { return e.error.display(); },
            [](const install_error::Store& e) { return qov_family_store_contract::display(e.error); },
            [](const install_error::Port& e) { return display(e.error); },
            [](const install_error::Incomplete& e) {
                return fmt::format("destination is incomplete: {}", joined(e.faults));
            },
            [](const install_error::Cancelled&) { return std::string("install cancelled"); },
        },
        error);
}

std::string InstallFailure::display() const {
    // The namespace is spelled out because inside this member function a plain display would find
    // the member, which takes no argument, and hide the free overloads. A cancelled install at
    // MarkReady reads "mark ready failed: install cancelled".
    return fmt::format("{} failed: {}", name_of(step), qov_workspace_install::display(error));
}

}  // namespace qov_workspace_install
