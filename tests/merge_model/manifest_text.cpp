/*
 * Turns the address of an unknown field into one line of text and builds the container steps that
 * make up such an address. locator_texts runs locator_text on each manifest entry and leaves out
 * the entry's value; locator_text joins the texts of the steps with the field name. identity_text
 * wraps a lone identity as a row step, so it reads the same as that row inside a longer address.
 */
#include "manifest_text.hpp"

#include <utility>

#include <fmt/format.h>

namespace merge_model_test {

namespace uf = qov_core::workspace_ops::merge::record_wire::unknown_fields;

namespace {

std::string value_text(const uf::IdentityValue& v) {
    if (std::holds_alternative<uf::IdentityValue::Null>(v.value)) return "null";
    if (const bool* b = std::get_if<bool>(&v.value)) return *b ? "true" : "false";
    if (const auto* n = std::get_if<uf::IdentityValue::Number>(&v.value)) return n->text;
    // What remains must be a string, or std::get throws. The quotes keep the string "1" apart from
    // the number 1.
    return fmt::format("\"{}\"", std::get<std::string>(v.value));
}

std::string segment_text(const uf::ContainerSegment& s) {
    if (const auto* c = std::get_if<uf::ContainerSegment::Child>(&s.step)) return c->key;
    if (const auto* m = std::get_if<uf::ContainerSegment::MapChild>(&s.step)) return "<" + m->key + ">";
    const auto& id = std::get<uf::ContainerSegment::Row>(s.step).identity;
    std::string out = "[" + id.kind;
    for (const auto& [name, value] : id.fields) out += " " + name + "=" + value_text(value);
    if (id.occurrence != 0) out += fmt::format(" #{}", id.occurrence);
    return out + "]";
}

}  // namespace

std::string identity_text(const uf::SemanticIdentity& id) { return segment_text({uf::ContainerSegment::Row{id}}); }

std::string locator_text(const uf::UnknownFieldLocator& l) {
    std::string out;
    for (const auto& s : l.container) out += segment_text(s) + "/";
    // The last slash becomes the dot before the field: drift/ and note give drift.note, while an
    // empty container gives just note.
    if (!out.empty()) out.back() = '.';
    return out + l.field;
}

std::vector<std::string> locator_texts(const uf::UnknownFieldManifest& manifest) {
    std::vector<std::string> out;
    for (const auto& [l, v] : manifest.entries) out.push_back(locator_text(l));
    return out;
}

uf::ContainerSegment child(std::string key) { return {uf::ContainerSegment::Child{std::move(key)}}; }
uf::ContainerSegment map_child(std::string key) { return {uf::ContainerSegment::MapChild{std::move(key)}}; }
uf::ContainerSegment row(uf::SemanticIdentity identity) { return {uf::ContainerSegment::Row{std::move(identity)}}; }

}  // namespace merge_model_test
