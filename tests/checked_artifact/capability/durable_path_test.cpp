// Path components, live path identities and the stored form of a path.

#include <gtest/gtest.h>

#include "checked_artifact/capability/durable_path.hpp"
#include "checked_artifact/labels.hpp"
#include "support/hex.hpp"

namespace {

using namespace qov_core::checked_artifact::capability;
using durable_identity::DurableObjectIdentityV1;
using path::AsciiComponent;
using path::CanonicalComponent;
using path::CanonicalPathIdentityV1;
using path::durable::DurablePathComponentV1;
using path::durable::DurablePathV1;
using Bytes = qov_core::filesystem::Bytes;
using Mode = CheckedPathComponentMode;
namespace msg = qov_core::checked_artifact::messages;

// One text for every broken name rule. Stored paths are expected to report it too, since their
// names go through the same check when read.
const std::string ascii_refusal =
    "Unsupported { capability: AsciiProtocolPath, detail: \"path component must be nonempty normal ASCII and at most "
    "255 bytes\" }";

// The handle length is adjustable so that a path's encoded size can be tuned by single bytes; the
// other fields stay fixed, and equal lengths give equal identities.
DurableObjectIdentityV1 path_linux_identity(std::size_t handle_bytes = 8) {
    durable_identity::Uuid uuid{};
    uuid[0] = 0x42;
    return DurableObjectIdentityV1::linux_ext4(uuid, 1, Bytes(handle_bytes, 0x33)).value();
}

// Has the same leading UUID byte as the Linux helper but is another variant, which gives tests a
// component of a different profile.
DurableObjectIdentityV1 path_mac_identity() {
    durable_identity::Uuid uuid{};
    uuid[0] = 0x42;
    return DurableObjectIdentityV1::mac(uuid, 7).value();
}

// For names known to be valid: value() throws on a refused one, which fails the calling test.
AsciiComponent name(std::string_view text) { return AsciiComponent::parse(text).value(); }

// Takes no bound name, because bound() derives it from the name and mode. Such a component is
// consistent by construction, so tests that need a mismatch build the stored message directly.
DurablePathComponentV1 component(std::string_view text, DurableObjectIdentityV1 parent = path_linux_identity(),
                                 Mode mode = Mode::Exact) {
    return DurablePathComponentV1::bound(name(text), std::move(parent), mode);
}

template <class T>
std::string path_outcome(const CheckedResult<T>& result) {
    return result ? "accepted" : result.error().debug();
}

TEST(DurablePathComponents, AsciiRulesAndBoundNames) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The length limit is inclusive: 255 bytes pass and 256 do not. Only "." and ".." are special,
    // so "..." is an ordinary name. Both slash styles are refused, and the string with the NUL is
    // built with an explicit length so that the byte survives.
    const Case cases[] = {
        {"merge", true},         {std::string(255, 'a'), true}, {"a.b", true},  {"...", true},
        {std::string(256, 'a'), false}, {"", false},           {".", false},    {"..", false},
        {"a/b", false},          {"a\\b", false},               {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", false},  {"\x80", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_outcome(AsciiComponent::parse(c.text)), c.accepted ? "accepted" : ascii_refusal)
            << c.text.size();
    }

    // Folding changes the letters A to Z and nothing else: M and Z become lower case, while the
    // underscore, digit and hyphen stay. Exact returns the name as it was.
    EXPECT_EQ(path::bound_name("Merge_2-Z", Mode::AsciiCaseFold), "merge_2-z");
    EXPECT_EQ(path::bound_name("Merge_2-Z", Mode::Exact), "Merge_2-Z");
}

TEST(DurablePathComponents, ParentFactsAreBoundedAndPathsNeedAComponent) {
    const std::string bound_refusal =
        "Ambiguous { fact: \"canonical path identity\", detail: \"parent invocation identity and rename domain must each "
        "be 1..=256 bytes\" }";
    // Name, mode and identity are fixed and valid, so the lengths of the two byte strings alone
    // decide the outcome.
    const auto bind = [](Bytes invocation, Bytes domain) {
        return path_outcome(CanonicalComponent::try_bound(name("Merge"), Mode::AsciiCaseFold, path_linux_identity(),
                                                     std::move(invocation), std::move(domain)));
    };
    // Both values sit at the upper limit together, which shows that 256 applies to each of them
    // and not to their sum.
    EXPECT_EQ(bind(Bytes(256, 1), Bytes(256, 1)), "accepted");
    EXPECT_EQ(bind(Bytes(257, 1), Bytes(1, 1)), bound_refusal);
    EXPECT_EQ(bind(Bytes(1, 1), Bytes(257, 1)), bound_refusal);
    EXPECT_EQ(bind(Bytes{}, Bytes(1, 1)), bound_refusal);
    EXPECT_EQ(bind(Bytes(1, 1), Bytes{}), bound_refusal);

    EXPECT_EQ(path_outcome(CanonicalPathIdentityV1::make({})),
              "Unsupported { capability: PathEquivalence, detail: \"canonical path identity is empty\" }");
    EXPECT_EQ(path_outcome(DurablePathV1::try_new({})),
              "Unsupported { capability: PathEquivalence, detail: \"durable path is empty\" }");
}

// Pins the exact bytes that go into the digest, so a reordered, dropped or differently framed
// field shows up as a hex difference.
TEST(DurablePathLive, DigestMaterialListsEveryFactOfEveryStep) {
    // 27 is the 1B at the start of the expected text; a label of another length would make that
    // prefix wrong.
    EXPECT_EQ(qov_core::checked_artifact::labels::live_canonical_path_v1.size(), 27u);
    // A folding mode with a capital letter makes name and bound name differ, Merge and merge, so
    // the material shows that both are present and in which order.
    auto step =
        CanonicalComponent::try_bound(name("Merge"), Mode::AsciiCaseFold, path_mac_identity(), Bytes{9}, Bytes{8, 8})
            .value();
    EXPECT_EQ(step.bound_name(), "merge");
    const auto live = CanonicalPathIdentityV1::make({step}).value();

    const Bytes identity = path_mac_identity().encode_canonical();
    // Every field is preceded by its length in eight bytes, highest byte first. After the label
    // comes an eight-byte field holding 1 for this one-step path, then name, mode, bound name,
    // identity, invocation identity and rename domain. The identity's length is written as one
    // byte after seven zeros, which works because this encoding is 41 bytes long and must stay
    // below 256.
    std::string expected = "00 00 00 00 00 00 00 1B " + qov_test::to_hex(Bytes(
                                                            qov_core::checked_artifact::labels::live_canonical_path_v1.begin(),
                                                            qov_core::checked_artifact::labels::live_canonical_path_v1.end())) +
                           " 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 01"
                           " 00 00 00 00 00 00 00 05 4D 65 72 67 65"
                           " 00 00 00 00 00 00 00 01 01"
                           " 00 00 00 00 00 00 00 05 6D 65 72 67 65"
                           " 00 00 00 00 00 00 00 " +
                           qov_test::to_hex(Bytes{static_cast<std::uint8_t>(identity.size())}) + " " +
                           qov_test::to_hex(identity) +
                           " 00 00 00 00 00 00 00 01 09"
                           " 00 00 00 00 00 00 00 02 08 08";
    EXPECT_EQ(qov_test::to_hex(live.fresh_digest_material()), expected);

    // The durable form keeps name, bound name, identity and mode, and drops the rest.
    const auto stored = DurablePathV1::from_live(live).value();
    EXPECT_EQ(stored.components().front(), component("Merge", path_mac_identity(), Mode::AsciiCaseFold));
}

// Encodes the message directly, without try_new, so that lists over the size limit can be measured
// as well.
std::size_t encoded_size(const std::vector<DurablePathComponentV1>& components) {
    msg::CheckedDurablePathV1 message;
    for (const auto& c : components) message.components.push_back(c.to_message());
    return msg::encode_canonical(message).size();
}

// Components of 100-byte names, the last one sized so that the canonical bytes total `total`.
std::vector<DurablePathComponentV1> components_totalling(std::size_t total) {
    std::vector<DurablePathComponentV1> out;
    do {
        // Adds full components until fewer than about one more would fit, leaving the last one to
        // be resized below. The do loop guarantees there is a last one even for a small total.
        out.push_back(component(std::string(100, 'n')));
    } while (encoded_size(out) + 250 < total);
    // A name byte counts twice (name and bound name); a handle byte once.
    for (std::size_t length = 1; length <= 255; ++length) {
        // Lengthening the name moves the size in steps of two, which could miss an odd or an even
        // total; the ninth handle byte shifts it by one and reaches the other half.
        for (const std::size_t handle : {8u, 9u}) {
            out.back() = component(std::string(length, 'n'), path_linux_identity(handle));
            if (encoded_size(out) == total) return out;
        }
    }
    // ADD_FAILURE is used because a fatal assertion cannot appear in a function that returns a
    // value. The caller carries on with a list of the wrong size, but the test is already marked
    // as failed.
    ADD_FAILURE() << "no component list totals " << total << " bytes";
    return out;
}

TEST(DurablePathBounds, FourKiBAndOneProfile) {
    // The limit is inclusive: exactly 4096 bytes must be accepted, and the same path must also
    // pass the reader.
    const auto exact = components_totalling(4096);
    const auto path = DurablePathV1::try_new(exact);
    ASSERT_TRUE(path) << path.error().debug();
    // Confirms that the size measured through the plain message equals what the path itself
    // writes; otherwise the boundary tested here would not be the real one.
    EXPECT_EQ(path->encode_canonical().size(), 4096u);
    EXPECT_EQ(DurablePathV1::decode_canonical(path->encode_canonical()).value(), *path);

    EXPECT_EQ(path_outcome(DurablePathV1::try_new(components_totalling(4097))),
              "Unsupported { capability: PathEquivalence, detail: \"durable path exceeds 4 KiB\" }");

    const std::string mixed = "Ambiguous { fact: \"durable path\", detail: \"component filesystem support profiles do not match\" }";
    // Each component is valid alone and the list is short, so the differing identity variants are
    // what gets it refused.
    EXPECT_EQ(path_outcome(DurablePathV1::try_new({component("a"), component("b", path_mac_identity())})), mixed);
    // Refused for the profiles whatever the length.
    auto long_mixed = components_totalling(4097);
    long_mixed.push_back(component("m", path_mac_identity()));
    // The list was over 4 KiB before the foreign component was added, so getting this message
    // shows that profiles are compared before the size is judged.
    EXPECT_EQ(path_outcome(DurablePathV1::try_new(long_mixed)), mixed);
}

TEST(DurablePathStored, ReadsOnlyCanonicalComponentsAndBytes) {
    // Builds the raw stored form, in which name, bound name and mode are independent and may
    // contradict each other, something bound() would not produce.
    const auto stored_component = [](std::string name_text, Mode mode, std::string bound_text,
                                     msg::CheckedDurableObjectIdentityV1 identity =
                                         path_linux_identity().to_message()) {
        return msg::CheckedDurablePathComponentV1{Bytes(name_text.begin(), name_text.end()), mode,
                                                  Bytes(bound_text.begin(), bound_text.end()), std::move(identity)};
    };
    // The message is encoded canonically before it is read, so a refusal comes from the content
    // and not from the byte form.
    const auto read = [](std::vector<msg::CheckedDurablePathComponentV1> components) {
        return path_outcome(DurablePathV1::decode_canonical(msg::encode_canonical(msg::CheckedDurablePathV1{std::move(components)})));
    };
    const std::string not_canonical =
        "Ambiguous { fact: \"durable path\", detail: \"stored component is not canonical for its parent mode\" }";

    // The stored bound name is not taken on trust but has to equal what the name and mode give: A
    // folds to a under AsciiCaseFold and stays A under Exact. The next three lines try the
    // remaining pairings.
    EXPECT_EQ(read({stored_component("A", Mode::AsciiCaseFold, "a")}), "accepted");
    EXPECT_EQ(read({stored_component("A", Mode::AsciiCaseFold, "A")}), not_canonical);
    EXPECT_EQ(read({stored_component("A", Mode::Exact, "A")}), "accepted");
    EXPECT_EQ(read({stored_component("A", Mode::Exact, "a")}), not_canonical);
    // Name and bound name agree here, so the component name rules are what refuse it, with their
    // own message.
    EXPECT_EQ(read({stored_component("..", Mode::Exact, "..")}), ascii_refusal);
    EXPECT_EQ(read({}), "Unsupported { capability: PathEquivalence, detail: \"durable path is empty\" }");

    // The identity inside is held to its own reader.
    auto foreign = path_linux_identity().to_message();
    // Sets a field that belongs to another variant. The path reader passes on the identity's error
    // instead of replacing it with one of its own.
    foreign.volume_id = Bytes(16, 1);
    EXPECT_EQ(read({stored_component("a", Mode::Exact, "a", foreign)}),
              "Ambiguous { fact: \"durable identity\", detail: \"invalid velk record\" }");

    const Bytes good = DurablePathV1::try_new({component("a")}).value().encode_canonical();
    Bytes trailing = good;
    trailing.push_back(0);
    // The reader tells three defects apart. Bytes after the end of the item are an encoding error;
    // the two cases below are a wrong record shape and a form that is not canonical.
    EXPECT_EQ(path_outcome(DurablePathV1::decode_canonical(trailing)),
              "Ambiguous { fact: \"durable path\", detail: \"invalid velk encoding\" }");
    // These bytes are well-formed CBOR, a map whose key 1 holds an empty map, but a list of
    // components is required there.
    EXPECT_EQ(path_outcome(DurablePathV1::decode_canonical(qov_test::from_hex("A1 01 A0"))),
              "Ambiguous { fact: \"durable path\", detail: \"invalid velk record shape\" }");
    // An extra key 2 reads as a message but does not re-encode to itself.
    Bytes extra = qov_test::from_hex("A2 01");
    // The first two bytes of a valid path are the map header and key 1. They are replaced by A2
    // 01, a header announcing two pairs, and the new pair, key 2 with value 0, is appended at the
    // end.
    extra.insert(extra.end(), good.begin() + 2, good.end());
    extra.insert(extra.end(), {0x02, 0x00});
    // Re-encoding the message drops the unknown key, so the result differs from the input.
    // Accepting it would let one path have several stored forms.
    EXPECT_EQ(path_outcome(DurablePathV1::decode_canonical(extra)),
              "Ambiguous { fact: \"durable path\", detail: \"noncanonical encoding\" }");
}

}  // namespace
