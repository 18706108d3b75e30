#pragma once

// The stored form of a chain of path steps: each step's name, its bound name and its parent's
// durable identity and lookup mode. Canonical bytes are at most 4 KiB, every parent is of one
// filesystem support profile, and stored bytes are read only through decode_canonical, which
// rebuilds the path through its checks and requires the same bytes again.

#include <span>
#include <vector>

#include "checked_artifact/capability/path.hpp"

namespace qov_core::checked_artifact::capability::path::durable {

inline constexpr std::size_t max_durable_path_bytes = 4096;

class DurablePathComponentV1 {
public:
    // The name bound under the parent's mode.
    static DurablePathComponentV1 bound(AsciiComponent name, DurableObjectIdentityV1 parent_identity,
                                        CheckedPathComponentMode parent_mode);
    // The live step without its invocation identity and rename domain.
    static DurablePathComponentV1 from_live(const CanonicalComponent& live);

    const AsciiComponent& name() const { return name_; }
    const std::string& bound_name() const { return bound_name_; }
    const DurableObjectIdentityV1& parent_identity() const { return parent_identity_; }
    CheckedPathComponentMode parent_mode() const { return parent_mode_; }

    messages::CheckedDurablePathComponentV1 to_message() const;

    friend bool operator==(const DurablePathComponentV1&, const DurablePathComponentV1&) = default;

private:
    DurablePathComponentV1(AsciiComponent name, std::string bound, DurableObjectIdentityV1 identity,
                           CheckedPathComponentMode mode)
        : name_(std::move(name)), bound_name_(std::move(bound)), parent_identity_(std::move(identity)), parent_mode_(mode) {}

    AsciiComponent name_;
    std::string bound_name_;
    DurableObjectIdentityV1 parent_identity_;
    CheckedPathComponentMode parent_mode_;
};

class DurablePathV1 {
public:
    static CheckedResult<DurablePathV1> try_new(std::vector<DurablePathComponentV1> components);
    static CheckedResult<DurablePathV1> from_live(const CanonicalPathIdentityV1& live);

    const std::vector<DurablePathComponentV1>& components() const { return components_; }

    messages::CheckedDurablePathV1 to_message() const;
    Bytes encode_canonical() const;
    static CheckedResult<DurablePathV1> decode_canonical(std::span<const std::uint8_t> bytes);

    friend bool operator==(const DurablePathV1&, const DurablePathV1&) = default;

private:
    explicit DurablePathV1(std::vector<DurablePathComponentV1> components) : components_(std::move(components)) {}
    std::vector<DurablePathComponentV1> components_;
};

}  // namespace qov_core::checked_artifact::capability::path::durable
