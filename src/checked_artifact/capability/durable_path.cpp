/*
 * Builds durable paths from live ones or from stored bytes, and writes them out as canonical
 * bytes. Both sources end in try_new, which holds the rules for a whole path: at least one
 * component, one support profile and a bounded encoding. Stored bytes get further checks on the
 * way, as each component's name, bound name and parent identity is verified before the path is put
 * together, and the finished path must encode to the input again.
 */
#include "checked_artifact/capability/durable_path.hpp"

#include <algorithm>
#include <new>

namespace qov_core::checked_artifact::capability::path::durable {

namespace msg = messages;

namespace {

constexpr std::string_view fact = "durable path";

CheckedFsError ambiguous(std::string_view detail) { return CheckedFsError::ambiguous(fact, detail); }

}  // namespace

DurablePathComponentV1 DurablePathComponentV1::bound(AsciiComponent name, DurableObjectIdentityV1 parent_identity,
                                                     CheckedPathComponentMode parent_mode) {
    // Computed before the return statement moves name away. The path:: qualifier is needed because
    // the member bound_name() would hide the free function here.
    std::string bound = path::bound_name(name.text(), parent_mode);
    return DurablePathComponentV1(std::move(name), std::move(bound), std::move(parent_identity), parent_mode);
}

// The bound name is copied, not computed again; CanonicalComponent::try_bound derives it with the
// same path::bound_name, so both routes agree for the same name and mode.
DurablePathComponentV1 DurablePathComponentV1::from_live(const CanonicalComponent& live) {
    return DurablePathComponentV1(live.name(), live.bound_name(), live.parent_identity(), live.parent_mode());
}

msg::CheckedDurablePathComponentV1 DurablePathComponentV1::to_message() const {
    return msg::CheckedDurablePathComponentV1{
        .name = name_.bytes(),
        .parent_mode = parent_mode_,
        .bound_name = Bytes(bound_name_.begin(), bound_name_.end()),
        .parent_identity = parent_identity_.to_message(),
    };
}

CheckedResult<DurablePathV1> DurablePathV1::try_new(std::vector<DurablePathComponentV1> components) {
    if (components.empty()) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PathEquivalence, "durable path is empty"));
    }
    // Needs the empty check above, as front() on an empty vector is undefined. Comparing each
    // component with the first is enough, because sharing a profile means having the same variant
    // index.
    const auto& first = components.front().parent_identity();
    if (!std::ranges::all_of(components, [&](const auto& c) { return c.parent_identity().same_profile(first); })) {
        return std::unexpected(ambiguous("component filesystem support profiles do not match"));
    }
    // The size is known only from the encoding of the whole path, so the object is built first and
    // dropped if it is too long. An encoding of exactly 4096 bytes is accepted, one of 4097 is
    // refused.
    DurablePathV1 out(std::move(components));
    if (out.encode_canonical().size() > max_durable_path_bytes) {
        return std::unexpected(
            CheckedFsError::unsupported(PlatformCapability::PathEquivalence, "durable path exceeds 4 KiB"));
    }
    return out;
}

CheckedResult<DurablePathV1> DurablePathV1::from_live(const CanonicalPathIdentityV1& live) {
    std::vector<DurablePathComponentV1> components;
    components.reserve(live.components().size());
    for (const CanonicalComponent& c : live.components()) components.push_back(DurablePathComponentV1::from_live(c));
    return try_new(std::move(components));
}

msg::CheckedDurablePathV1 DurablePathV1::to_message() const {
    msg::CheckedDurablePathV1 out;
    out.components.reserve(components_.size());
    for (const auto& c : components_) out.components.push_back(c.to_message());
    return out;
}

Bytes DurablePathV1::encode_canonical() const { return msg::encode_canonical(to_message()); }

CheckedResult<DurablePathV1> DurablePathV1::decode_canonical(std::span<const std::uint8_t> bytes) {
    auto value = cbor::try_decode(bytes);
    if (!value) return std::unexpected(ambiguous("invalid velk encoding"));
    auto message = msg::CheckedDurablePathV1::from_cbor(*value);
    if (!message) return std::unexpected(ambiguous("invalid velk record shape"));

    std::vector<DurablePathComponentV1> components;
    // The count comes from the stored record, so a failure to reserve room for it is reported as
    // an unsupported error instead of an exception.
    try {
        components.reserve(message->components.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PathEquivalence,
                                                           "durable path component allocation failed"));
    }
    for (auto& stored : message->components) {
        auto name = AsciiComponent::parse(std::span<const std::uint8_t>(stored.name));
        if (!name) return std::unexpected(std::move(name).error());
        // The bound name is derived again and the stored one must match it. Under AsciiCaseFold
        // the name "Foo" must be stored with "foo"; a stored "Foo" is refused there, though it is
        // the right value under Exact.
        const std::string bound = path::bound_name(name->text(), stored.parent_mode);
        if (!std::ranges::equal(bound, stored.bound_name,
                                [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
            return std::unexpected(ambiguous("stored component is not canonical for its parent mode"));
        }
        // Encoding the nested message and decoding it again sends the parent identity through its
        // checked constructor. Its error is passed on unchanged.
        auto identity = DurableObjectIdentityV1::decode_canonical(msg::encode_canonical(stored.parent_identity));
        if (!identity) return std::unexpected(std::move(identity).error());
        components.push_back(DurablePathComponentV1::bound(std::move(*name), std::move(*identity), stored.parent_mode));
    }
    auto path = try_new(std::move(components));
    if (!path) return path;
    // The checks above cover values, this one covers their spelling: a different encoding of an
    // otherwise valid path is refused.
    if (!std::ranges::equal(path->encode_canonical(), bytes)) return std::unexpected(ambiguous("noncanonical encoding"));
    return path;
}

}  // namespace qov_core::checked_artifact::capability::path::durable
