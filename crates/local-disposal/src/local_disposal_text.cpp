// The fixed names and texts of disposal: waivers, effects, port and disposal errors, and the
// structural form of findings.

#include <fmt/format.h>

#include "debug_form.hpp"
#include "local_disposal.hpp"
#include "repo_contract_diagnostic.hpp"

namespace qov_local_disposal {

namespace {

using qov_debug_form::quote;
using qov_family_store_contract::path_text;

// Inheriting from several lambdas and pulling each call operator in with the using declaration
// puts them in one overload set, so std::visit picks the lambda by alternative type. A variant
// alternative that no lambda accepts fails to compile, so a new alternative has to be given its
// text here.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Gives each kind its enumerator spelling for the structural form. There is no default case, so a
// compiler that warns about unhandled enumerators can point at a kind added later.
std::string_view work_kind_name(qov_repo_contract::WorkKind kind) {
    using qov_repo_contract::WorkKind;
    switch (kind) {
        case WorkKind::Staged: return "Staged";
        case WorkKind::Unstaged: return "Unstaged";
        case WorkKind::Untracked: return "Untracked";
        case WorkKind::Ignored: return "Ignored";
        case WorkKind::Conflict: return "Conflict";
        case WorkKind::ModeChange: return "ModeChange";
        case WorkKind::LinkChange: return "LinkChange";
        case WorkKind::Renamed: return "Renamed";
        case WorkKind::Deleted: return "Deleted";
    }
    // Reached only by a value that equals none of the enumerators above; the function still has to
    // return a name.
    return "Staged";
}

// Only Work carries data into the text. Doubled braces are fmt's escape for literal ones, so a
// staged change gives "Work { kind: Staged }". The fixed names are wrapped in std::string because
// std::visit needs the same return type from every lambda.
std::string kind_diagnostic(const qov_work_detector::HazardKind& kind) {
    namespace hk = qov_work_detector::hazard_kind;
    return std::visit(Overloaded{
                          [](const hk::Work& w) { return fmt::format("Work {{ kind: {} }}", work_kind_name(w.kind)); },
                          [](const hk::Suppressed&) { return std::string("Suppressed"); },
                          [](const hk::OpenNativeOperation&) { return std::string("OpenNativeOperation"); },
                          [](const hk::OpenQovMerge&) { return std::string("OpenQovMerge"); },
                          [](const hk::OpenQovStash&) { return std::string("OpenQovStash"); },
                          [](const hk::UninterpretableEvidence&) { return std::string("UninterpretableEvidence"); },
                          [](const hk::NativeStash&) { return std::string("NativeStash"); },
                          [](const hk::OpenQovRecord&) { return std::string("OpenQovRecord"); },
                      },
                      kind);
}

// Keeps an absent text apart from a present one: absence is the bare word None, while a present
// text, even an empty one, is quoted inside Some(...).
std::string optional_text(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", quote(*text)) : std::string("None");
}

// Nests the two forms above: staged work without a path starts "Hazard { kind: Work { kind: Staged
// }, path: None, detail: ".
std::string hazard_diagnostic(const Hazard& hazard) {
    return fmt::format("Hazard {{ kind: {}, path: {}, detail: {} }}", kind_diagnostic(hazard.kind),
                       optional_text(hazard.path), quote(hazard.detail));
}

// Renders the items in their stored order. The separator goes in front of each item but the first,
// so no items give "[]", one gives "[a]" and two give "[a, b]".
template <class T, class Render>
std::string list(const std::vector<T>& items, Render render) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += render(items[i]);
    }
    return out + "]";
}

}  // namespace

std::string UnknownHazard::display() const {
    // The known hazards are spelled out as fixed text, not built from HazardWaiver::name(), so a
    // new or renamed waiver must be changed in both places.
    return fmt::format("unknown hazard `{}`; known hazards: open-merge, dirty, unpreserved-history", name);
}

// The hyphenated spelling, the same one that the unknown hazard message lists. The structural form
// of a finding uses variant_name() instead.
std::string_view HazardWaiver::name() const {
    switch (kind_) {
        case OpenMerge: return "open-merge";
        case Dirty: return "dirty";
        case UnpreservedHistory: return "unpreserved-history";
    }
    return "dirty";
}

std::string_view HazardWaiver::variant_name() const {
    switch (kind_) {
        case OpenMerge: return "OpenMerge";
        case Dirty: return "Dirty";
        case UnpreservedHistory: return "UnpreservedHistory";
    }
    return "Dirty";
}

std::string_view name_of(DisposeEffect effect) {
    switch (effect) {
        case DisposeEffect::PointerRemoved: return "PointerRemoved";
        case DisposeEffect::RowDetached: return "RowDetached";
        case DisposeEffect::RowDisposing: return "RowDisposing";
        case DisposeEffect::DirectoryRemoved: return "DirectoryRemoved";
        case DisposeEffect::RowRemoved: return "RowRemoved";
    }
    return "RowRemoved";
}

// Each alternative has its own layout; AtPath puts the path first, so path "a/b" with message
// "busy" reads "a/b: busy".
std::string display(const PortError& error) {
    return std::visit(
        Overloaded{
            [](const port_error::Evidence& e) { return fmt::format("evidence: {}", e.text); },
            [](const port_error::AtPath& e) { return fmt::format("{}: {}", path_text(e.path), e.message); },
            [](const port_error::NotImplemented& e) { return fmt::format("{} is not implemented", e.what); },
        },
        error);
}

// The finding's hazards are rendered through list, so a finding without hazards shows "hazards:
// []" and one without detail ends in "detail: None }".
std::string diagnostic(const HazardFinding& finding) {
    return fmt::format("HazardFinding {{ waiver: {}, repository: {}, hazards: {}, detail: {} }}",
                       finding.waiver.variant_name(), quote(finding.repository.text()),
                       list(finding.hazards, hazard_diagnostic), optional_text(finding.detail));
}

// Turns a refused or failed disposal into one line of text. Refusals, store errors and port errors
// pass on the text of the error they wrap without a prefix, while unwaived hazards and unknown
// evidence embed the structural form behind a short lead.
std::string display(const DisposeError& error) {
    namespace de = dispose_error;
    return std::visit(
        Overloaded{
            [](const de::Refused& e) { return e.refusal.display(); },
            [](const de::RootNeverDisposed&) { return std::string("root is never disposed; use disband"); },
            [](const de::WorkingDirectoryInside& e) {
                return fmt::format("{} contains the working directory", path_text(e.path));
            },
            [](const de::NotRecordedTarget& e) {
                return fmt::format("{} is not the recorded target: {}", path_text(e.path), e.detail);
            },
            [](const de::UnwaivedHazards& e) {
                return fmt::format("unwaived hazards: {}",
                                   list(e.findings, [](const HazardFinding& f) { return diagnostic(f); }));
            },
            [](const de::UnknownEvidence& e) {
                return fmt::format("unknown evidence: {}", qov_repo_contract::diagnostic(e.reasons));
            },
            [](const de::Store& e) { return qov_family_store_contract::display(e.error); },
            [](const de::Port& e) { return display(e.error); },
            [](const de::RemovalStopped& e) {
                // Only the number of remaining paths enters the text: two leftovers read "2
                // path(s) remain". A caller that needs the paths themselves must take them from
                // the error value.
                return fmt::format("removal stopped ({}); {} path(s) remain", e.reason, e.remaining.size());
            },
            [](const de::NotImplemented&) {
                return std::string("qov-local-disposal: dispose is not implemented");
            },
        },
        error);
}

}  // namespace qov_local_disposal
