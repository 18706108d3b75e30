#pragma once

// The steps by which the catalog names a directory it relies on: each step is an entry name and
// the live facts of the directory in which that name was looked up. The stored form of such a
// chain, without the facts that do not survive a restart, is path::durable.

#include <string>
#include <string_view>
#include <vector>

#include "checked_artifact/capability/durable_identity.hpp"
#include "checked_artifact/capability/host_platform.hpp"

namespace qov_core::checked_artifact::capability::path {

using durable_identity::DurableObjectIdentityV1;
using Bytes = filesystem::Bytes;

inline constexpr std::size_t max_component_bytes = 255;
inline constexpr std::size_t max_parent_fact_bytes = 256;

// One entry name the catalog protocol can carry: 1 to 255 bytes below 0x80, no zero byte, "/"
// or "\", and neither "." nor "..".
class AsciiComponent {
public:
    static CheckedResult<AsciiComponent> parse(std::string_view bytes);
    static CheckedResult<AsciiComponent> parse(std::span<const std::uint8_t> bytes);

    const std::string& text() const { return text_; }
    Bytes bytes() const { return Bytes(text_.begin(), text_.end()); }

    friend bool operator==(const AsciiComponent&, const AsciiComponent&) = default;

private:
    explicit AsciiComponent(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The name as a directory of this mode binds it: unchanged under Exact, A-Z folded to a-z under
// AsciiCaseFold. No other byte changes.
std::string bound_name(std::string_view name, CheckedPathComponentMode mode);

// One live step: the name bound to the facts of the parent it was looked up in.
class CanonicalComponent {
public:
    // Refuses a parent invocation identity or rename domain that is empty or above 256 bytes.
    static CheckedResult<CanonicalComponent> try_bound(AsciiComponent name, CheckedPathComponentMode parent_mode,
                                                       DurableObjectIdentityV1 parent_identity, Bytes parent_invocation,
                                                       Bytes parent_rename_domain);

    const AsciiComponent& name() const { return name_; }
    const std::string& bound_name() const { return bound_name_; }
    const Bytes& parent_invocation() const { return parent_invocation_; }
    const Bytes& parent_rename_domain() const { return parent_rename_domain_; }
    const DurableObjectIdentityV1& parent_identity() const { return parent_identity_; }
    CheckedPathComponentMode parent_mode() const { return parent_mode_; }

    friend bool operator==(const CanonicalComponent&, const CanonicalComponent&) = default;

private:
    CanonicalComponent(AsciiComponent name, std::string bound, Bytes invocation, Bytes rename_domain,
                       DurableObjectIdentityV1 identity, CheckedPathComponentMode mode)
        : name_(std::move(name)),
          bound_name_(std::move(bound)),
          parent_invocation_(std::move(invocation)),
          parent_rename_domain_(std::move(rename_domain)),
          parent_identity_(std::move(identity)),
          parent_mode_(mode) {}

    AsciiComponent name_;
    std::string bound_name_;
    Bytes parent_invocation_;
    Bytes parent_rename_domain_;
    DurableObjectIdentityV1 parent_identity_;
    CheckedPathComponentMode parent_mode_;
};

// A live chain of steps from a trusted root, valid while the system runs. Every value also has a
// valid durable form.
class CanonicalPathIdentityV1 {
public:
    static CheckedResult<CanonicalPathIdentityV1> make(std::vector<CanonicalComponent> components);

    const std::vector<CanonicalComponent>& components() const { return components_; }

    // The label, the number of components, then each component's name, mode, bound name,
    // canonical parent identity, parent invocation identity and parent rename domain.
    Bytes fresh_digest_material() const;

    friend bool operator==(const CanonicalPathIdentityV1&, const CanonicalPathIdentityV1&) = default;

private:
    explicit CanonicalPathIdentityV1(std::vector<CanonicalComponent> components) : components_(std::move(components)) {}
    std::vector<CanonicalComponent> components_;
};

}  // namespace qov_core::checked_artifact::capability::path
