/*
 * Builds the checked action for starting a merge and gives it a digest that identifies it. The
 * workspace ID is validated first, then hashed with the owner class into an owner binding, which
 * becomes one field of the request. The purposes of the managed-parent bootstrap request are
 * folded into another field. Both hashes run over the same tagged, length-prefixed framing, so
 * labels, tags, field order and integer widths are all part of the identity: changing one changes
 * the digests.
 */
#include "checked_artifact/bootstrap/managed/identity.hpp"

#include <algorithm>

#include "checked_artifact/labels.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::coordinator::identity {

using capability::CheckedFsError;
using capability::CheckedResult;

namespace {

constexpr std::uint8_t framing_version = 1;
constexpr std::uint8_t action_request_kind = 0;

// label, NUL (part of the label), version, kind, field count; then per field its tag, its
// payload's length as 64-bit big-endian and the payload.
class Framing {
public:
    // The count is written before any field exists and must match the calls that follow: 2 for the
    // owner binding, 7 for the request.
    Framing(std::string_view label, std::uint8_t kind, std::uint16_t field_count) {
        bytes_.insert(bytes_.end(), label.begin(), label.end());
        bytes_.push_back(framing_version);
        bytes_.push_back(kind);
        put_u16(field_count);
    }

    // The length keeps neighbouring fields apart whatever bytes they hold. Tag 1 with the single
    // byte 5 becomes ten bytes: 01, seven zeros, 01, 05.
    void field(std::uint8_t tag, std::span<const std::uint8_t> payload) {
        bytes_.push_back(tag);
        put_u64(payload.size());
        bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    }
    void field_u8(std::uint8_t tag, std::uint8_t value) { field(tag, std::span(&value, 1)); }

    static void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    }
    static void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
        // The highest byte goes first, with shifts from 56 down to 0, so the result does not
        // depend on the machine's byte order.
        for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(value >> (56 - 8 * k)));
    }

    std::vector<std::uint8_t> take() && { return std::move(bytes_); }

private:
    void put_u16(std::uint16_t value) { put_u16(bytes_, value); }
    void put_u64(std::uint64_t value) { put_u64(bytes_, value); }
    std::vector<std::uint8_t> bytes_;
};

// Absent: the single byte 0. Present: 1, the number, the 32 bytes.
std::vector<std::uint8_t> state_payload(const std::optional<std::pair<std::uint64_t, Digest32>>& state) {
    // The leading byte separates absence from a present state whose number is zero; a present
    // state takes 1 + 8 + 32 = 41 bytes.
    if (!state) return {0};
    std::vector<std::uint8_t> out{1};
    Framing::put_u64(out, state->first);
    out.insert(out.end(), state->second.begin(), state->second.end());
    return out;
}

// Absent: the single byte 0. Present: 1, the count, then each text with its 16-bit length.
std::vector<std::uint8_t> subject_payload(const std::optional<std::vector<std::string>>& path) {
    // An absent path is one byte, 0, and an empty one is three, 1 0 0, so they hash differently. A
    // path of just "ab" gives 1, 0 1, 0 2 and the two letters.
    if (!path) return {0};
    std::vector<std::uint8_t> out{1};
    Framing::put_u16(out, static_cast<std::uint16_t>(path->size()));
    for (const auto& text : *path) {
        Framing::put_u16(out, static_cast<std::uint16_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

bool valid_workspace_id(std::string_view id) {
    // The lower limit of 4 demands at least one character after the prefix: "ws_a" passes, "ws_"
    // does not.
    if (id.size() < 4 || id.size() > 255 || !id.starts_with("ws_")) return false;
    const auto rest = id.substr(3);
    // Refuses "ws_." and "ws_..", which the character check below would let through because it
    // allows dots.
    if (rest == "." || rest == "..") return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

std::unexpected<CheckedFsError> identity_refusal(std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous("checked action identity", detail));
}

}  // namespace

Digest32 CheckedActionOwnerV1::request_owner_binding() const {
    // The owner class takes the place of the kind byte, so the same workspace ID under another
    // class gives another binding.
    Framing framing(labels::action_owner_binding_v1, owner_class, 2);
    framing.field(0, std::span(reinterpret_cast<const std::uint8_t*>(workspace_id.data()), workspace_id.size()));
    framing.field_u8(1, 0);
    return model::sha256(std::move(framing).take());
}

std::vector<std::uint8_t> CheckedActionRequestV1::digest_material() const {
    // Absent optional values are still framed, as a one-byte payload, which keeps the count at 7
    // for every request.
    Framing framing(labels::checked_action_v1, action_request_kind, 7);
    framing.field(0, owner_binding);
    framing.field_u8(1, action_kind);
    framing.field_u8(2, owner_class);
    framing.field(3, subject_payload(subject_path));
    framing.field(4, state_payload(source_state));
    framing.field(5, state_payload(goal_state));
    framing.field_u8(6, purposes);
    return std::move(framing).take();
}

ActionDigestV1 CheckedActionRequestV1::action_digest() const { return {model::sha256(digest_material())}; }

CheckedResult<CheckedManagedActionV1> CheckedManagedActionV1::for_merge_start(std::string_view workspace_id) {
    if (!valid_workspace_id(workspace_id)) return identity_refusal("workspace ID");
    CheckedActionOwnerV1 owner{std::string(workspace_id), bootstrap::managed::workspace_owner_class};
    auto bootstrap = bootstrap::managed::ManagedParentBootstrapRequest::for_merge_start();
    if (!bootstrap) return std::unexpected(std::move(bootstrap).error());
    if (bootstrap->owner_class != bootstrap::managed::workspace_owner_class) {
        return identity_refusal("managed-parent authority does not match its owner class");
    }
    std::uint8_t purposes = 0;
    // Each purpose sets the bit of its own number: purposes 0 and 2 give 1 | 4 = 5. Order and
    // repetition of the specs therefore do not affect the digest.
    for (const auto& spec : bootstrap->specs) purposes |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(spec.purpose));
    if (bootstrap->specs.empty()) return identity_refusal("parent-only action has no purpose");

    // The request is filled while `owner` is still intact; it is moved into the result only
    // afterwards.
    CheckedActionRequestV1 request{
        .owner_binding = owner.request_owner_binding(),
        .action_kind = parent_only_action_kind,
        .owner_class = owner.owner_class,
        .subject_path = std::nullopt,
        .source_state = std::nullopt,
        .goal_state = std::nullopt,
        .purposes = purposes,
    };
    return CheckedManagedActionV1{std::move(request), std::move(owner), std::move(*bootstrap)};
}

}  // namespace qov_core::checked_artifact::coordinator::identity
