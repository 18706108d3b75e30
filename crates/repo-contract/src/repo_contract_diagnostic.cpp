/*
 * Renders hazards, unknown reasons, root sources and protected roots as debug text for messages.
 * The overloads lean on two local helpers: record writes a name with its fields, and list writes a
 * vector by calling the matching diagnostic overload for each element. Variant values are visited
 * and the alternative's type chooses the record. Nested values are rendered first and handed to
 * the outer record as finished text.
 */
#include "repo_contract_diagnostic.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "debug_form.hpp"

namespace qov_repo_contract {

namespace {

using qov_debug_form::quote;

std::string quote_path(const std::filesystem::path& path) { return quote(path.native()); }

// Field values go in verbatim, so a caller must quote texts before passing them, while numbers and
// nested records go in as they are. Fields appear in the order given: a Reflog with index 2 ends
// in ", index: 2 }".
std::string record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    std::string out(name);
    // Without this return a name with no fields would be followed by an empty pair of braces.
    if (fields.size() == 0) return out;
    out += " { ";
    bool first = true;
    for (const auto& [field, value] : fields) {
        if (!first) out += ", ";
        first = false;
        out += field;
        out += ": ";
        out += value;
    }
    return out + " }";
}

// Which overload is called depends on T, so an element type needs a diagnostic overload of its
// own. An empty vector gives "[]".
template <class T>
std::string list(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += diagnostic(items[i]);
    }
    return out + "]";
}

}  // namespace

std::string diagnostic(const ObjectId& id) { return id.qualified(); }

std::string diagnostic(const LayoutHazard& hazard) {
    return std::visit(
        [](const auto& h) -> std::string {
            using H = std::decay_t<decltype(h)>;
            if constexpr (std::is_same_v<H, hazard::GitFile>) {
                return record("GitFile", {{"path", quote_path(h.path)}});
            } else if constexpr (std::is_same_v<H, hazard::ExternalCommonDir>) {
                return record("ExternalCommonDir", {{"path", quote_path(h.path)}});
            } else if constexpr (std::is_same_v<H, hazard::Alternates>) {
                return record("Alternates", {{"path", quote_path(h.path)}});
            } else if constexpr (std::is_same_v<H, hazard::EscapingMetadataLink>) {
                return record("EscapingMetadataLink", {{"path", quote_path(h.path)}, {"target", quote_path(h.target)}});
            } else if constexpr (std::is_same_v<H, hazard::EscapingConfig>) {
                return record("EscapingConfig", {{"key", quote(h.key)}, {"value", quote(h.value)}});
            } else if constexpr (std::is_same_v<H, hazard::UnresolvableConfig>) {
                return record("UnresolvableConfig", {{"key", quote(h.key)}, {"detail", quote(h.detail)}});
            } else if constexpr (std::is_same_v<H, hazard::PartialClone>) {
                return record("PartialClone", {{"detail", quote(h.detail)}});
            } else {
                // Every alternative not tested above lands here. One added to LayoutHazard without
                // its own branch compiles only if it has a suitable variable member, and would
                // then be shown as EnvironmentOverride.
                return record("EnvironmentOverride", {{"variable", quote(h.variable)}});
            }
        },
        hazard);
}

std::string diagnostic(const std::vector<LayoutHazard>& hazards) { return list(hazards); }

std::string diagnostic(const UnknownReason& reason) {
    // The Some/None wrapper keeps a reason without a path distinct from one whose path is an empty
    // text.
    const std::string path = reason.path ? fmt::format("Some({})", quote(*reason.path)) : std::string("None");
    return record("UnknownReason",
                  {{"kind", std::string(name_of(reason.kind))}, {"path", path}, {"detail", quote(reason.detail)}});
}

std::string diagnostic(const std::vector<UnknownReason>& reasons) { return list(reasons); }

std::string diagnostic(const RootSource& source) {
    return std::visit(
        [](const auto& s) -> std::string {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, source::Ref>) {
                return record("Ref", {{"name", quote(s.name)}});
            } else if constexpr (std::is_same_v<S, source::Head>) {
                return "Head";
            } else if constexpr (std::is_same_v<S, source::Reflog>) {
                return record("Reflog", {{"reference", quote(s.reference)}, {"index", fmt::format("{}", s.index)}});
            } else if constexpr (std::is_same_v<S, source::Stash>) {
                return record("Stash", {{"index", fmt::format("{}", s.index)}});
            } else if constexpr (std::is_same_v<S, source::AnnotatedTag>) {
                return record("AnnotatedTag", {{"name", quote(s.name)}});
            } else if constexpr (std::is_same_v<S, source::CoordinationRecord>) {
                return record("CoordinationRecord", {{"record", quote(s.record)}, {"object", quote(s.object)}});
            } else {
                // Takes whatever is left, so a new source that also has a detail text would
                // compile and be shown as Other until it gets its own branch.
                return record("Other", {{"detail", quote(s.detail)}});
            }
        },
        source);
}

std::string diagnostic(const ProtectedRoot& root) {
    // Both parts are finished texts, so they nest unquoted: a stash root ends in "source: Stash {
    // index: 0 } }".
    return record("ProtectedRoot", {{"object", diagnostic(root.object)}, {"source", diagnostic(root.source)}});
}

}  // namespace qov_repo_contract
