/*
 * Checks single path names, binds them to facts about their parent directory and joins them into a
 * live path identity. A name is parsed first, then bound under the parent's lookup mode, and the
 * components are accepted as a path only if they also have a valid durable form. The digest
 * material covers both the durable facts and those tied to the current invocation.
 */
#include "checked_artifact/capability/path.hpp"

#include <algorithm>

#include "checked_artifact/capability/durable_path.hpp"
#include "checked_artifact/digest_material.hpp"
#include "checked_artifact/labels.hpp"

namespace qov_core::checked_artifact::capability::path {

namespace {

constexpr std::string_view component_refusal = "path component must be nonempty normal ASCII and at most 255 bytes";

bool valid_component(std::string_view name) {
    if (name.empty() || name.size() > max_component_bytes || name == "." || name == "..") return false;
    return std::ranges::none_of(name, [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would slip past the comparison
        // without this cast.
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x80 || b == 0 || b == '/' || b == '\\';
    });
}

bool valid_parent_fact(const Bytes& bytes) { return !bytes.empty() && bytes.size() <= max_parent_fact_bytes; }

}  // namespace

CheckedResult<AsciiComponent> AsciiComponent::parse(std::string_view bytes) {
    if (!valid_component(bytes)) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::AsciiProtocolPath, component_refusal));
    }
    return AsciiComponent(std::string(bytes));
}

CheckedResult<AsciiComponent> AsciiComponent::parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Gives the form under which names are compared: under Exact the name itself, otherwise with A to
// Z lowered, so "README.md" becomes "readme.md". Only ASCII letters change and no locale is
// consulted, which keeps stored bound names reproducible.
std::string bound_name(std::string_view name, CheckedPathComponentMode mode) {
    std::string out(name);
    if (mode != CheckedPathComponentMode::Exact) {
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

CheckedResult<CanonicalComponent> CanonicalComponent::try_bound(AsciiComponent name, CheckedPathComponentMode parent_mode,
                                                                DurableObjectIdentityV1 parent_identity,
                                                                Bytes parent_invocation, Bytes parent_rename_domain) {
    // Both facts must be present and within the limit before a component exists, so
    // fresh_digest_material never meets an empty one.
    if (!valid_parent_fact(parent_invocation) || !valid_parent_fact(parent_rename_domain)) {
        return std::unexpected(CheckedFsError::ambiguous(
            "canonical path identity", "parent invocation identity and rename domain must each be 1..=256 bytes"));
    }
    std::string bound = path::bound_name(name.text(), parent_mode);
    return CanonicalComponent(std::move(name), std::move(bound), std::move(parent_invocation),
                              std::move(parent_rename_domain), std::move(parent_identity), parent_mode);
}

CheckedResult<CanonicalPathIdentityV1> CanonicalPathIdentityV1::make(std::vector<CanonicalComponent> components) {
    if (components.empty()) {
        return std::unexpected(
            CheckedFsError::unsupported(PlatformCapability::PathEquivalence, "canonical path identity is empty"));
    }
    CanonicalPathIdentityV1 out(std::move(components));
    // The durable form is built only as a test and then dropped. It makes a live path obey the
    // single-profile and 4 KiB rules at once, not first when it is stored.
    if (auto durable = durable::DurablePathV1::from_live(out); !durable) return std::unexpected(std::move(durable).error());
    return out;
}

Bytes CanonicalPathIdentityV1::fresh_digest_material() const {
    DigestMaterial material(labels::live_canonical_path_v1);
    // The count goes first, then six items per component in a fixed order. Changing the order, the
    // label or the width of an item changes every digest made from this material.
    material.item_u64(components_.size());
    for (const CanonicalComponent& c : components_) {
        material.item(c.name().text());
        material.item_u8(static_cast<std::uint8_t>(c.parent_mode()));
        material.item(c.bound_name());
        material.item(c.parent_identity().encode_canonical());
        material.item(c.parent_invocation());
        material.item(c.parent_rename_domain());
    }
    return std::move(material).bytes();
}

}  // namespace qov_core::checked_artifact::capability::path
