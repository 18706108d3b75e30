// The codec steps that turn decoded byte fields into checked values, and the record equalities.

#include <gtest/gtest.h>

#include "checked_artifact/protocol/codec.hpp"
#include "checked_artifact/records/admission_state.hpp"
#include "checked_artifact/records/catalog_bootstrap_record.hpp"

namespace {

using namespace qov_core::checked_artifact::protocol;
namespace messages = qov_core::checked_artifact::messages;
using codec::ExpectedPrefix;
using codec::ProtocolCodecErrorV1;
using qov_core::checked_artifact::capability::path::AsciiComponent;
using qov_core::checked_artifact::capability::path::durable::DurablePathComponentV1;
using qov_core::checked_artifact::capability::path::durable::DurablePathV1;
using qov_core::checked_artifact::capability::durable_identity::DurableObjectIdentityV1;
using qov_core::checked_artifact::records::ActionDirectoryAdmissionStateV1;
using qov_core::checked_artifact::records::CatalogBootstrapRecordV1;
using Bytes = messages::Bytes;

// Copies the characters one for one without a terminator, so "abc" becomes three bytes and "" an
// empty buffer.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Builds a Linux ext4 identity in which the handle is the one part that varies, so identity(2)
// differs from identity() by a single handle byte. value() throws if linux_ext4 refuses the input,
// which stops the test at once.
DurableObjectIdentityV1 identity(std::uint8_t handle_byte = 1) {
    std::array<std::uint8_t, 16> uuid{};
    // One nonzero byte keeps the UUID from being all zero, a form that decode_identity refuses
    // further down.
    uuid[0] = 9;
    return DurableObjectIdentityV1::linux_ext4(uuid, 1, Bytes{handle_byte}).value();
}

// Builds a path of one component, bound to identity() in Exact mode. Two such paths can therefore
// differ in the component name alone, which is what the equality checks rely on.
DurablePathV1 codec_path_of(std::string_view name) {
    return DurablePathV1::try_new({DurablePathComponentV1::bound(AsciiComponent::parse(name).value(), identity(),
                                                                 messages::CheckedPathComponentMode::Exact)})
        .value();
}

// Flattens a result into one string so that success and each refusal text can be compared with the
// same EXPECT_EQ. An error holding another alternative than Invalid becomes "not Invalid", which
// matches no expected text here and so fails the test.
template <class T>
std::string codec_outcome(const codec::CodecResult<T>& result) {
    if (result) return "accepted";
    const auto* invalid = std::get_if<ProtocolCodecErrorV1::Invalid>(&result.error().value);
    return invalid ? std::string(invalid->text) : "not Invalid";
}

TEST(CheckedCodec, ClassifyExpectedPrefix) {
    // The expected bytes are "abc" in each row. A shorter start of them, the empty one included,
    // is Prefix and equality is Complete. "abcd" is Foreign: having the expected bytes at its
    // front does not help once more follow.
    const struct {
        std::string_view observed;
        ExpectedPrefix expected;
    } cases[] = {
        {"ab", ExpectedPrefix::Prefix},   {"", ExpectedPrefix::Prefix},     {"abc", ExpectedPrefix::Complete},
        {"abd", ExpectedPrefix::Foreign}, {"abcd", ExpectedPrefix::Foreign}, {"b", ExpectedPrefix::Foreign},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codec::classify_expected_prefix(bytes(c.observed), bytes("abc")), c.expected) << c.observed;
    }
    // Empty against empty would satisfy both readings, being a prefix and being equal. Complete
    // has to win, or a finished empty value would look unfinished.
    EXPECT_EQ(codec::classify_expected_prefix(Bytes{}, Bytes{}), ExpectedPrefix::Complete);
}

TEST(CheckedCodec, FieldsThatFailTheirCheckedReaderGiveOneFixedText) {
    EXPECT_EQ(codec_outcome(codec::decode_ascii(bytes("merge"))), "accepted");
    // The two dots are plain ASCII, so the refusal concerns the use of the name as a path
    // component and not its character set.
    EXPECT_EQ(codec_outcome(codec::decode_ascii(bytes(".."))), "invalid ASCII protocol component");

    // A round trip through the message form must give back an equal identity, which shows that the
    // refusals below come from the edited fields.
    EXPECT_EQ(codec::decode_identity(identity().to_message()).value(), identity());
    // A macOS identity with a Linux field filled: never the identity's own text.
    messages::CheckedDurableObjectIdentityV1 mixed{.kind = messages::CheckedDurableIdentityKind::Mac,
                                                    .external_uuid = Bytes(16, 1),
                                                    .volume_id = Bytes(16, 1),
                                                    .object_id = Bytes(8, 1)};
    EXPECT_EQ(codec_outcome(codec::decode_identity(mixed)), "invalid durable identity");
    auto zero = identity().to_message();
    // The length stays at the right 16 bytes, so it is the all-zero content that is refused here.
    zero.external_uuid = Bytes(16, 0);
    EXPECT_EQ(codec_outcome(codec::decode_identity(zero)), "invalid durable identity");

    EXPECT_EQ(codec::decode_path(codec_path_of("a").to_message()).value(), codec_path_of("a"));
    // A default-constructed path message is refused with the fixed text instead of being read as
    // an empty path.
    EXPECT_EQ(codec_outcome(codec::decode_path(messages::CheckedDurablePathV1{})), "invalid durable path");
}

// The valid starting point for the edits below. Neighbouring fields of the same type hold
// different values, ids of 1s against 2s and identity() against identity(2), so a decoder that
// swapped them would be noticed. The mode is AsciiCaseFold while the path's own component is
// Exact, so the two cannot be confused either.
messages::CheckedManagedBootstrapComponentV1 stored_component() {
    return messages::CheckedManagedBootstrapComponentV1{
        .component_name = bytes("merge"),
        .staging_name = bytes("qov-bootstrap-staging"),
        .install_name = bytes("merge"),
        .marker_name = bytes("qov-bootstrap-owner-v1"),
        .global_component_ordinal = 7,
        .marker_id = Bytes(32, 1),
        .marker_intent_id = Bytes(32, 2),
        .installed_identity = identity().to_message(),
        .installed_mode = messages::CheckedPathComponentMode::AsciiCaseFold,
        .installed_path = codec_path_of("merge").to_message(),
        .marker_identity = identity(2).to_message(),
    };
}

TEST(CheckedCodec, ManagedComponentStepChecksItsFieldsInOrder) {
    const auto read = codec::decode_component(stored_component());
    ASSERT_TRUE(read);
    // Seven is the highest ordinal accepted in this test; 8 is refused below.
    EXPECT_EQ(read->global_component_ordinal, 7);
    EXPECT_EQ(read->marker_identity, identity(2));
    EXPECT_EQ(read->installed_path, codec_path_of("merge"));
    EXPECT_EQ(read->installed_mode, messages::CheckedPathComponentMode::AsciiCaseFold);

    // Edits a fresh copy for each call, so one broken field cannot leak into the next case. The
    // copy is then moved into decode_component and only the outcome text is kept.
    const auto with = [](auto edit) {
        auto c = stored_component();
        edit(c);
        return codec_outcome(codec::decode_component(std::move(c)));
    };
    // The six installation fields are optional: with all of them absent the component still
    // decodes. The names and the ordinal remain present, and are the part this case still checks.
    EXPECT_EQ(with([](auto& c) { c.marker_id.reset(), c.marker_intent_id.reset(), c.installed_identity.reset(),
                                 c.installed_mode.reset(), c.installed_path.reset(), c.marker_identity.reset(); }),
              "accepted");
    // A slash would make the name span two path components, so it is refused by the same reader
    // and with the same text as the two dots above.
    EXPECT_EQ(with([](auto& c) { c.marker_name = bytes("a/b"); }), "invalid ASCII protocol component");
    // A negative ordinal fails the conversion to an unsigned value before its range is looked at,
    // which is why -1 and 8 give different texts.
    EXPECT_EQ(with([](auto& c) { c.global_component_ordinal = -1; }), "invalid unsigned integer");
    EXPECT_EQ(with([](auto& c) { c.global_component_ordinal = 8; }), "invalid component ordinal");
    // The ids must be exactly 32 bytes. One byte too few is tried on one id and one byte too many
    // on the other, so a mere lower or upper limit would not pass both.
    EXPECT_EQ(with([](auto& c) { c.marker_id = Bytes(31, 1); }), "invalid fixed-size byte field");
    EXPECT_EQ(with([](auto& c) { c.marker_intent_id = Bytes(33, 1); }), "invalid fixed-size byte field");
    // An identity with an empty handle is refused although its other fields are still good.
    EXPECT_EQ(with([](auto& c) { c.marker_identity->handle_bytes = Bytes{}; }), "invalid durable identity");
    EXPECT_EQ(with([](auto& c) { c.installed_path->components.clear(); }), "invalid durable path");
    // The ordinal is looked at before the fixed-size ids, which are looked at before the identities.
    EXPECT_EQ(with([](auto& c) { c.global_component_ordinal = 9, c.marker_id = Bytes(1, 1); }),
              "invalid component ordinal");
    EXPECT_EQ(with([](auto& c) { c.marker_id = Bytes(1, 1), c.installed_identity->handle_bytes = Bytes{}; }),
              "invalid fixed-size byte field");
}

// Fills the record member by member instead of issuing it, so record_id is left at zeros and does
// not follow from the other fields. That is enough for equality, which compares stored values and
// computes no digest.
CatalogBootstrapRecordV1 bootstrap_record() {
    const auto name = [](std::string_view text) { return AsciiComponent::parse(text).value(); };
    CatalogBootstrapRecordV1 out{
        .root_kind = messages::CheckedCatalogRootKind::WorkspaceRoot,
        .profile = messages::CheckedFilesystemProfile::LinuxExt4,
        .target_digest = {},
        .recovery_digest = {},
        .private_parent_identity = identity(),
        .private_parent_path = codec_path_of(".qov"),
        .staging_name = name("checked-artifacts-catalog-bootstrap-v1.staging"),
        .final_name = name("catalog-final"),
        .anchor_a_name = name("catalog-anchor-a-v1"),
        .anchor_b_name = name("catalog-anchor-b-v1"),
        .record_id = {},
        .ownership_token = {},
    };
    out.ownership_token.fill(5);
    return out;
}

TEST(CheckedCodec, RecordsAreEqualFieldByField) {
    // Returns true when the edited record still equals a fresh one. EXPECT_FALSE below therefore
    // means that the edit was noticed, and the empty edit is the control that two untouched
    // records are equal.
    const auto changed = [](auto edit) {
        auto record = bootstrap_record();
        edit(record);
        return record == bootstrap_record();
    };
    EXPECT_TRUE(changed([](auto&) {}));
    EXPECT_FALSE(changed([](auto& r) { r.root_kind = messages::CheckedCatalogRootKind::GitDirectory; }));
    EXPECT_FALSE(changed([](auto& r) { r.profile = messages::CheckedFilesystemProfile::Mac; }));
    // Changes the last byte of one digest, and the next check the first byte of the other, so a
    // comparison that stopped short at either end would show.
    EXPECT_FALSE(changed([](auto& r) { r.target_digest[31] = 1; }));
    EXPECT_FALSE(changed([](auto& r) { r.recovery_digest[0] = 1; }));
    EXPECT_FALSE(changed([](auto& r) { r.private_parent_identity = identity(2); }));
    EXPECT_FALSE(changed([](auto& r) { r.private_parent_path = codec_path_of("qov"); }));
    EXPECT_FALSE(changed([](auto& r) { r.anchor_b_name = AsciiComponent::parse("catalog-anchor-c-v1").value(); }));
    EXPECT_FALSE(changed([](auto& r) { r.record_id[5] = 1; }));
    // The fixture fills the token with 5, so writing 6 is a real change.
    EXPECT_FALSE(changed([](auto& r) { r.ownership_token[0] = 6; }));

    ActionDirectoryAdmissionStateV1::Preparing preparing{.staging_name = "action-admission-staging-v1",
                                                          .action_directory_name = "action-00-v1"};
    preparing.reservation_digest.fill(3);
    // A state built without a Preparing value is the idle one, and two of these are equal.
    const ActionDirectoryAdmissionStateV1 idle;
    const ActionDirectoryAdmissionStateV1 prepared{preparing};
    EXPECT_EQ(idle, ActionDirectoryAdmissionStateV1{});
    EXPECT_NE(idle, prepared);
    // Built a second time from the same fields, the state compares equal, so equality goes by
    // content and not by object.
    EXPECT_EQ(prepared, ActionDirectoryAdmissionStateV1{preparing});
    auto other = preparing;
    other.owner_binding[0] = 1;
    EXPECT_NE(prepared, ActionDirectoryAdmissionStateV1{other});
    // Starts again from the unedited value, so that the directory name is the sole difference in
    // the last check.
    other = preparing;
    other.action_directory_name = "action-01-v1";
    EXPECT_NE(prepared, ActionDirectoryAdmissionStateV1{other});
}

}  // namespace
