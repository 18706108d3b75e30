/*
 * Names and records one planned change to an artifact: which artifact, what it held before, and
 * what it should hold after. The family key hashes the artifact's address, and the action key
 * hashes the family key with the source and goal, so the same request leads to the same file names
 * again. for_source builds the record, encode turns it into bytes, and read accepts only bytes
 * that encode would produce. matches_request then ties a record to a request by deriving its keys
 * and values afresh. The write helpers and Cursor mirror each other, so a change to the layout has
 * to be made on both sides.
 */
#include "checked_artifact/artifact/authority.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "model/hex.hpp"
#include "model/text.hpp"

namespace qov_core::checked_artifact::authority {

namespace {

using namespace std::string_view_literals;

// Hashed into the keys, and so into every family file name: fixed for the format's life.
constexpr std::string_view family_label = "qov.checked-artifact-family/v1\0"sv;
constexpr std::string_view action_label = "qov.checked-artifact-action/v1\0"sv;
// The sv literals keep the closing NUL in the view: 30 visible characters and the NUL make 31. A
// view built from a plain char pointer would end at 30 and change every key.
static_assert(family_label.size() == 31 && action_label.size() == 31);

constexpr std::string_view magic = "QOVCAUTH";
constexpr std::uint16_t format_version = 1;

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes the low byte first whatever the machine's byte order: a length of 300 (0x12C) becomes 2C
// 01 00 00. length_prefixed reads it back the same way.
void put_u32(Bytes& out, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

// The tag byte and digest of a value kept on disk; none for Invalid, which has no disk form.
bool put_exact(Bytes& out, const ExactValue& value) {
    if (std::holds_alternative<ExactValue::Missing>(value.value)) {
        out.push_back(0);
        return true;
    }
    const auto* digest = std::get_if<ExactValue::Digest>(&value.value);
    if (!digest) return false;
    out.push_back(1);
    out.insert(out.end(), digest->sha256.begin(), digest->sha256.end());
    return true;
}

// Reads a record front to back; every read refuses what is short or out of form.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // at_ moves only after a length check and so never passes the end, which keeps this
    // subtraction from wrapping.
    std::size_t left() const { return bytes_.size() - at_; }

    std::optional<std::uint8_t> byte() {
        if (left() < 1) return std::nullopt;
        return bytes_[at_++];
    }
    std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
        // Compares n with what is left instead of adding it to at_, so a huge length read from the
        // record cannot overflow the test.
        if (left() < n) return std::nullopt;
        const auto out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }
    std::optional<std::span<const std::uint8_t>> length_prefixed() {
        const auto prefix = take(4);
        if (!prefix) return std::nullopt;
        std::uint32_t n = 0;
        // The cast comes before the shift so that a top byte of 0x80 or more is shifted as an
        // unsigned value.
        for (int k = 0; k < 4; ++k) n |= static_cast<std::uint32_t>((*prefix)[k]) << (8 * k);
        return take(n);
    }
    std::optional<std::string> string() {
        const auto body = length_prefixed();
        if (!body) return std::nullopt;
        std::string text(reinterpret_cast<const char*>(body->data()), body->size());
        if (!model::is_valid_utf8(text)) return std::nullopt;
        return text;
    }
    std::optional<FsLegacyDurableIdentity> identity() {
        const auto body = length_prefixed();
        if (!body) return std::nullopt;
        return FsLegacyDurableIdentity::decode(*body);
    }
    std::optional<ExactValue> exact() {
        const auto tag = byte();
        if (tag == 0) return ExactValue{ExactValue::Missing{}};
        // An empty tag, from a record that ended early, equals neither 0 nor 1 and is refused here
        // along with unknown tags.
        if (tag != 1) return std::nullopt;
        const auto digest = take(32);
        if (!digest) return std::nullopt;
        ExactValue::Digest out;
        std::memcpy(out.sha256.data(), digest->data(), 32);
        return ExactValue{out};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// With two 64-character keys this gives 4 + 64 + 1 + 64 = 133 characters. The longest name built
// on it, from source_name, adds 1 + 32 + 7 and comes to 173.
std::string key_name(std::string_view family_key, std::string_view action_key) {
    std::string out = "ca1-";
    out.append(family_key).append("-").append(action_key);
    return out;
}

}  // namespace

ExactValue ExactValue::from_fact(const CheckedArtifactFact& fact) {
    if (fact.is_missing()) return {Missing{}};
    // An empty file still has a digest, that of zero bytes, and so stays distinct from a missing
    // one.
    if (const Bytes* bytes = fact.file_bytes()) return {Digest{model::sha256(*bytes)}};
    return {Invalid{}};
}

ExactValue ExactValue::of_goal(const GoalBytes& goal) {
    if (!goal) return {Missing{}};
    return {Digest{model::sha256(*goal)}};
}

// The label sets these hashes apart from the action keys, and the path goes in behind its length.
// The result is 64 lowercase hex digits, the form canonical_key asks for.
std::string family_key(const ArtifactAddress& artifact) {
    model::Sha256 h;
    h.update(text_bytes(family_label));
    h.update(artifact.root_identity.encode());
    Bytes length;
    put_u32(length, static_cast<std::uint32_t>(artifact.path_identity.size()));
    h.update(length);
    h.update(artifact.path_identity);
    return hex::lower(h.finish());
}

// One tag byte precedes each optional digest, so a missing source and a missing goal cannot be
// confused. Replacing known bytes hashes 31 + 64 + 33 + 33 = 161 bytes; removing them hashes 31 +
// 64 + 33 + 1 = 129.
std::string action_key(std::string_view family_key, const CheckedArtifactFact& source, const GoalBytes& goal) {
    Bytes material(action_label.begin(), action_label.end());
    material.insert(material.end(), family_key.begin(), family_key.end());
    if (source.is_missing()) {
        material.push_back(0);
    } else if (const Bytes* bytes = source.file_bytes()) {
        material.push_back(1);
        const auto digest = model::sha256(*bytes);
        material.insert(material.end(), digest.begin(), digest.end());
    } else {
        // An invalid source gets a key of its own, although for_source refuses to build a record
        // for it.
        material.push_back(2);
    }
    if (goal) {
        material.push_back(1);
        const auto digest = model::sha256(*goal);
        material.insert(material.end(), digest.begin(), digest.end());
    } else {
        material.push_back(0);
    }
    return hex::lower(model::sha256(material));
}

// Uppercase digits are refused because hex::lower never writes them; accepting them would give one
// key two spellings. The check also keeps separators and dots out of names built from a key that
// read returned.
bool canonical_key(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string authority_name(std::string_view family_key, std::string_view action_key) {
    return key_name(family_key, action_key) + ".authority";
}

std::string scratch_name(std::string_view family_key, std::string_view action_key, ScratchRole role) {
    // The leading dot keeps scratch files outside family_prefix, which matches the authority, goal
    // and source names of a family.
    return "." + key_name(family_key, action_key) + (role == ScratchRole::Authority ? "-authority" : "-goal") +
           ".scratch";
}

std::string goal_name(std::string_view family_key, std::string_view action_key,
                      const std::array<std::uint8_t, 16>& digest) {
    return key_name(family_key, action_key) + "-" + hex::lower(digest) + ".goal";
}

std::string source_name(std::string_view family_key, std::string_view action_key,
                        const std::array<std::uint8_t, 16>& digest) {
    return key_name(family_key, action_key) + "-" + hex::lower(digest) + ".source";
}

std::string family_prefix(std::string_view family_key) {
    std::string out = "ca1-";
    out.append(family_key).append("-");
    return out;
}

// The length is tested before anything is appended, so a refusal leaves the buffer as it was.
// Empty input is valid and adds four zero bytes.
bool put_bytes(Bytes& buffer, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    put_u32(buffer, static_cast<std::uint32_t>(bytes.size()));
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    return true;
}

std::optional<CheckedArtifactAuthority> CheckedArtifactAuthority::for_source(
    const ArtifactAddress& artifact, const CheckedArtifactFact& source, const GoalBytes& goal,
    FsLegacyDurableIdentity parent_identity, std::optional<FsLegacyDurableIdentity> source_identity) {
    // An invalid source has no form on disk, so encode would fail on such a record later.
    if (source.is_invalid()) return std::nullopt;
    CheckedArtifactAuthority out{
        .family_key = authority::family_key(artifact),
        .action_key = {},
        .path_identity = artifact.path_identity,
        .root_identity = artifact.root_identity,
        .parent_identity = std::move(parent_identity),
        .source = ExactValue::from_fact(source),
        .goal = ExactValue::of_goal(goal),
        .operation = goal ? ArtifactOperation::Replace : ArtifactOperation::Remove,
        .source_identity = std::move(source_identity),
    };
    // Filled in last because it hashes the finished family key. The qualified name is needed,
    // since the member action_key hides the free function here.
    out.action_key = authority::action_key(out.family_key, source, goal);
    return out;
}

// The order of the fields is the file format, and read takes them in the same order. With
// 64-character keys the operation byte sits at offset 8 + 2 + 68 + 68 = 146. A value that cannot
// be written gives no record at all, never a partial one.
std::optional<Bytes> CheckedArtifactAuthority::encode() const {
    Bytes out(magic.begin(), magic.end());
    out.push_back(static_cast<std::uint8_t>(format_version & 0xff));
    out.push_back(static_cast<std::uint8_t>(format_version >> 8));
    if (!put_bytes(out, text_bytes(family_key)) || !put_bytes(out, text_bytes(action_key))) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(operation));
    if (!put_bytes(out, path_identity) || !put_bytes(out, root_identity.encode()) ||
        !put_bytes(out, parent_identity.encode())) {
        return std::nullopt;
    }
    if (!put_exact(out, source) || !put_exact(out, goal)) return std::nullopt;
    if (source_identity) {
        out.push_back(1);
        if (!put_bytes(out, source_identity->encode())) return std::nullopt;
    } else {
        out.push_back(0);
    }
    // The same limit opens read, so a record too long to be read back is not handed out.
    if (out.size() > max_record_bytes) return std::nullopt;
    return out;
}

// Checks form only: the keys are not recomputed, and the operation is not held against the goal.
// matches_request does both for a given request.
std::optional<CheckedArtifactAuthority> CheckedArtifactAuthority::read(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_record_bytes) return std::nullopt;
    Cursor cursor(bytes);
    const auto head = cursor.take(magic.size());
    if (!head || std::memcmp(head->data(), magic.data(), magic.size()) != 0) return std::nullopt;
    const auto version = cursor.take(2);
    if (!version || ((*version)[0] | (*version)[1] << 8) != format_version) return std::nullopt;

    auto family = cursor.string();
    // This runs even if the family key failed to read; the joint test that follows then discards
    // both.
    auto action = cursor.string();
    if (!family || !action || !canonical_key(*family) || !canonical_key(*action)) return std::nullopt;

    const auto operation = cursor.byte();
    // A missing byte differs from both values and is refused too. The test has to come before the
    // cast to ArtifactOperation further down.
    if (operation != 1 && operation != 2) return std::nullopt;

    const auto path = cursor.length_prefixed();
    if (!path || path->size() > max_path_identity_bytes) return std::nullopt;

    auto root = cursor.identity();
    if (!root) return std::nullopt;
    auto parent = cursor.identity();
    if (!parent) return std::nullopt;

    auto source = cursor.exact();
    if (!source) return std::nullopt;
    auto goal = cursor.exact();
    if (!goal) return std::nullopt;

    std::optional<FsLegacyDurableIdentity> source_identity;
    const auto presence = cursor.byte();
    if (presence == 1) {
        source_identity = cursor.identity();
        // A flag of 1 promises an identity, so one that does not decode refuses the record instead
        // of passing as absent.
        if (!source_identity) return std::nullopt;
    } else if (presence != 0) {
        return std::nullopt;
    }
    if (cursor.left() != 0) return std::nullopt;

    CheckedArtifactAuthority out{
        .family_key = std::move(*family),
        .action_key = std::move(*action),
        .path_identity = Bytes(path->begin(), path->end()),
        .root_identity = std::move(*root),
        .parent_identity = std::move(*parent),
        .source = std::move(*source),
        .goal = std::move(*goal),
        .operation = static_cast<ArtifactOperation>(*operation),
        .source_identity = std::move(source_identity),
    };
    // The steps above accept some forms that are not the one canonical encoding; re-encoding
    // refuses them.
    const auto again = out.encode();
    // The four-iterator form of equal compares the lengths as well, so a shorter or longer
    // encoding does not pass.
    if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) return std::nullopt;
    return out;
}

// The parent and source identities take no part in the match. An invalid source matches no record
// from for_source or read, since neither yields one holding Invalid.
bool CheckedArtifactAuthority::matches_request(const ArtifactAddress& artifact, const CheckedArtifactFact& source,
                                               const GoalBytes& goal) const {
    const std::string family = authority::family_key(artifact);
    // The action key is derived from the fresh family key, not the stored one, so a record cannot
    // vouch for itself. The last term asks that Remove go with no goal and Replace with one.
    return family_key == family && action_key == authority::action_key(family, source, goal) &&
           path_identity == artifact.path_identity && root_identity == artifact.root_identity &&
           this->source == ExactValue::from_fact(source) && this->goal == ExactValue::of_goal(goal) &&
           (operation == ArtifactOperation::Remove) == !goal.has_value();
}

}  // namespace qov_core::checked_artifact::authority
