// The ownership marker: its binding rules, its stored form and reader, and how it is matched
// against the components of a bootstrap intent.

#include <gtest/gtest.h>

#include <functional>

#include "cbor/cbor.hpp"
#include "managed_intent_fixture.hpp"
#include "model/sha256.hpp"

namespace {

using namespace managed_intent_fixture;
namespace bounded = qov_core::checked_artifact::protocol::bounded;

// The intent at the second of two components, and the marker that component must carry.
Intent current_intent() { return intent_at(2, Phase::InstallComponents, 1); }
// Building is repeatable: equal fixture inputs give an equal marker with the same id, so tests
// call this several times and mix the results. The value() call relies on the fixture's cursor, 1,
// naming a component that is still to be installed.
Marker current_marker() { return Marker::for_current_component(current_intent()).value(); }

// Flattens the result to one string, "accepted" or the error's text, so that tables can compare
// successes and refusals alike.
std::string marker_decoded(const Bytes& bytes) { return outcome(Marker::decode_record(bytes)); }

// Goes through the bounded reader instead of decoding directly, so the size limit, the decoding
// and the match against component `index` are all exercised. The source is made anew on each call,
// so reading starts at the first byte.
std::string read(const Bytes& bytes, const Intent& intent, std::uint64_t index) {
    bounded::CursorSource source(bytes);
    return outcome(records::read_and_bind_ownership_marker(source, intent, index));
}

TEST(OwnershipMarker, IsTheMarkerOfTheIntentsCurrentComponent) {
    const auto intent = current_intent();
    const auto marker = current_marker();
    const auto& f = marker.fields();
    EXPECT_EQ(f.action_digest, action.bytes);
    EXPECT_EQ(f.owner_binding, owner);
    EXPECT_EQ(f.intent_binding, intent.fields().schedule_digest);
    EXPECT_EQ(f.intent_id, intent.intent_id());
    // Ordinals count from zero: cursor 1 of two components is the second one, which the fixture
    // names "done".
    EXPECT_EQ(f.local_component_ordinal, 1);
    EXPECT_EQ(f.global_component_ordinal, 1);
    EXPECT_EQ(f.component_name.text(), "done");
    EXPECT_EQ(f.install_name.text(), "done");
    EXPECT_EQ(f.staging_name, intent.fields().components[1].staging_name);
    EXPECT_EQ(f.ownership_token, token);
    // The id is the SHA-256 of the canonical encoding with the id field left empty, because a
    // digest cannot cover itself. Changing any other encoded field therefore changes the id.
    EXPECT_EQ(marker.marker_id(), qov_core::model::sha256(msg::encode_canonical(marker.to_message_with_id({}))));
    EXPECT_LE(marker.encode_canonical().size(), Marker::bound);

    // The id an intent records for a component is the id of the marker that component carries.
    EXPECT_EQ(Marker::derived_id_for_component(action.bytes, owner, intent.fields().schedule_digest, intent.intent_id(),
                                               0, 1, intent.fields().components[1], token),
              marker.marker_id());
    // The same inputs with local ordinal 8 instead of 1. Valid ordinals are 0 to 7, so 8 is the
    // first value refused, and no id is derived from it.
    EXPECT_EQ(outcome(Marker::derived_id_for_component(action.bytes, owner, intent.fields().schedule_digest,
                                                       intent.intent_id(), 0, 8, intent.fields().components[1], token)),
              "invalid local component ordinal");
}

TEST(OwnershipMarker, OnlyAnUnmarkedCurrentComponentGetsAMarker) {
    // The two ends of the cursor range: the sole component at 0, and the last of eight at 7.
    EXPECT_TRUE(Marker::for_current_component(intent_at(1, Phase::InstallComponents, 0)).has_value());
    EXPECT_TRUE(Marker::for_current_component(intent_at(8, Phase::InstallComponents, 7)).has_value());
    const std::string none = "intent has no unmarked current component";
    // Cursor 0 would be a usable component index here, so it is the phase that rules the marker
    // out, not the cursor.
    EXPECT_EQ(outcome(Marker::for_current_component(intent_at(2, Phase::RetireMarkers, 0))), none);
    EXPECT_EQ(outcome(Marker::for_current_component(intent_at(2, Phase::Complete, 2))), none);
    // Eight components, all installed: the cursor stands at 8, past the last local ordinal.
    EXPECT_EQ(outcome(Marker::for_current_component(intent_at(8, Phase::Complete, 8))), none);
}

TEST(OwnershipMarker, BuildingAndDecodingRefuseABrokenBinding) {
    const auto fields = current_marker().fields();
    auto zero_token = fields;
    zero_token.ownership_token = {};
    auto other_install = fields;
    // The component name stays "done" while the install name becomes "donf". Both are well-formed
    // names of the same length, so the one rule broken is that the two must agree.
    other_install.install_name = ascii("donf");
    for (const auto& broken : {zero_token, other_install}) {
        EXPECT_EQ(outcome(Marker::from_fields(broken)), "invalid ownership marker binding");
        // The same fields as stored bytes, with the id they would have.
        auto message = current_marker().to_message_with_id(current_marker().marker_id());
        message.ownership_token = Bytes(broken.ownership_token.begin(), broken.ownership_token.end());
        message.install_name = broken.install_name.bytes();
        // The message still carries the unbroken marker's id, so comparing ids first would answer
        // "ownership marker binding mismatch". The text expected here shows that the binding rule
        // is applied earlier.
        EXPECT_EQ(marker_decoded(msg::encode_canonical(message)), "invalid ownership marker binding");
    }
}

// Each case edits a valid message and encodes it canonically again, so the encoding is never the
// reason for a refusal. Where two fields are bad, the earlier key decides: with local ordinal 8
// and bootstrap ordinal -1 the answer is "invalid unsigned integer", which belongs to the
// bootstrap ordinal.
TEST(OwnershipMarker, DecodingChecksEachFieldInItsOrder) {
    using Edit = std::function<void(msg::CheckedOwnershipMarkerV1&)>;
    const struct {
        const char* name;
        Edit edit;
        std::string expected;
    } cases[] = {
        {"as stored", [](auto&) {}, "accepted"},
        {"short marker id", [](auto& m) { m.marker_id.pop_back(); }, "invalid fixed-size byte field"},
        {"long action digest", [](auto& m) { m.action_digest.push_back(0); }, "invalid fixed-size byte field"},
        {"short intent id", [](auto& m) { m.intent_id.clear(); }, "invalid fixed-size byte field"},
        {"bootstrap ordinal -1", [](auto& m) { m.bootstrap_ordinal = -1; }, "invalid unsigned integer"},
        {"bootstrap ordinal 8", [](auto& m) { m.bootstrap_ordinal = 8; }, "invalid bootstrap ordinal"},
        {"local ordinal -1", [](auto& m) { m.local_component_ordinal = -1; }, "invalid unsigned integer"},
        {"local ordinal 8", [](auto& m) { m.local_component_ordinal = 8; }, "invalid local component ordinal"},
        {"global ordinal -1", [](auto& m) { m.global_component_ordinal = -1; }, "invalid unsigned integer"},
        {"global ordinal 8", [](auto& m) { m.global_component_ordinal = 8; }, "invalid global component ordinal"},
        {"ordinals in key order", [](auto& m) { m.local_component_ordinal = 8; m.bootstrap_ordinal = -1; },
         "invalid unsigned integer"},
        {"staging name not a component", [](auto& m) { m.staging_name = Bytes{'.'}; }, "invalid ASCII protocol component"},
        {"short token", [](auto& m) { m.ownership_token.pop_back(); }, "invalid fixed-size byte field"},
        {"another stored id", [](auto& m) { m.marker_id[31] ^= 1; }, "ownership marker binding mismatch"},
        {"an id over other fields", [](auto& m) { m.global_component_ordinal = 2; }, "ownership marker binding mismatch"},
    };
    const auto marker = current_marker();
    for (const auto& c : cases) {
        // The id is that of the unedited marker. An edit that passes the field checks, such as
        // global ordinal 2, is therefore still caught by the id comparison at the end.
        auto message = marker.to_message_with_id(marker.marker_id());
        c.edit(message);
        EXPECT_EQ(marker_decoded(msg::encode_canonical(message)), c.expected) << c.name;
    }
}

TEST(OwnershipMarker, OrdinalsUpToSevenAreAccepted) {
    auto fields = current_marker().fields();
    // Seven is the highest ordinal accepted, the counterpart of the refused 8 in the table above.
    // No intent takes part in building from fields, so ordinals that fit no fixture intent are
    // still valid.
    fields.bootstrap_ordinal = 7;
    fields.local_component_ordinal = 7;
    fields.global_component_ordinal = 7;
    const auto marker = Marker::from_fields(fields).value();
    const auto back = Marker::decode_record(marker.encode_canonical());
    ASSERT_TRUE(back.has_value()) << outcome(back);
    EXPECT_EQ(*back, marker);
}

TEST(OwnershipMarker, DecodingRefusesAnythingButTheExactEncoding) {
    const Bytes stored = current_marker().encode_canonical();
    // Extra, absent and cut-off bytes share one answer, since in none of the three cases do the
    // bytes form exactly one complete value.
    Bytes trailing = stored;
    trailing.push_back(0x00);
    EXPECT_EQ(marker_decoded(trailing), "invalid ownership marker encoding");
    EXPECT_EQ(marker_decoded(Bytes{}), "invalid ownership marker encoding");
    EXPECT_EQ(marker_decoded(Bytes(stored.begin(), stored.end() - 1)), "invalid ownership marker encoding");
    // A byte string is well-formed CBOR, so it passes the encoding check and fails on not being
    // the expected map.
    EXPECT_EQ(marker_decoded(qov_core::cbor::encode(qov_core::cbor::Cbor(Bytes{1, 2}))),
              "invalid ownership marker shape");

    // A thirteenth key is read past by the shape reader; the re-encoding tells.
    auto value = current_marker().to_message_with_id(current_marker().marker_id()).to_cbor();
    // get_if gives a pointer into `value`, so the extra pair is added in place and is part of what
    // the next line encodes.
    value.get_if<qov_core::cbor::Map>()->push_back({13, qov_core::cbor::Cbor(std::int64_t{0})});
    EXPECT_EQ(marker_decoded(qov_core::cbor::encode(value)), "ownership marker binding mismatch");
}

TEST(OwnershipMarker, MatchesTheComponentItWasMadeFor) {
    const auto intent = current_intent();
    const auto marker = current_marker();
    EXPECT_TRUE(marker.matches_static_component(intent, 1));
    EXPECT_TRUE(marker.matches_component(intent, 1));
    EXPECT_FALSE(marker.matches_static_component(intent, 0));
    // Indexes past the two components, 2 and 8, answer false; a caller need not check the range
    // first.
    EXPECT_FALSE(marker.matches_static_component(intent, 2));
    EXPECT_FALSE(marker.matches_static_component(intent, 8));

    // The later generation that records the component: the same marker belongs to it, but was
    // not placed by it.
    auto later_fields = fields_at(2, Phase::RetireMarkers, 0);
    // Records component 1 as marked under the first intent's id. `later` has an id of its own, so
    // the marker fits its component but does not name it as the placing generation.
    install(later_fields, 1, intent.intent_id());
    later_fields.predecessor_id = filled(0x98);
    const auto later = Intent::from_fields(later_fields).value();
    EXPECT_TRUE(marker.matches_static_component(later, 1));
    EXPECT_FALSE(marker.matches_component(later, 1));

    using Edit = std::function<void(Marker::Fields&)>;
    // Each edit has to leave a marker that from_fields still accepts, or value() below would fail
    // before any comparison is made. That is why the "names" case changes the component name and
    // the install name together.
    const struct {
        const char* name;
        Edit edit;
    } mismatches[] = {
        {"action", [](auto& f) { f.action_digest = filled(0x12); }},
        {"owner", [](auto& f) { f.owner_binding = filled(0x12); }},
        {"schedule", [](auto& f) { f.intent_binding = filled(0x12); }},
        {"bootstrap ordinal", [](auto& f) { f.bootstrap_ordinal = 1; }},
        {"local ordinal", [](auto& f) { f.local_component_ordinal = 0; }},
        {"global ordinal", [](auto& f) { f.global_component_ordinal = 2; }},
        {"names", [](auto& f) { f.component_name = f.install_name = ascii("merge"); }},
        {"staging name", [](auto& f) { f.staging_name = records::managed_staging_name(action, 0).value(); }},
        {"token", [](auto& f) { f.ownership_token = filled(0x12); }},
    };
    for (const auto& m : mismatches) {
        auto fields = marker.fields();
        m.edit(fields);
        const auto other = Marker::from_fields(fields).value();
        EXPECT_FALSE(other.matches_static_component(intent, 1)) << m.name;
        EXPECT_FALSE(other.matches_component(intent, 1)) << m.name;
    }
    auto other_id = marker.fields();
    // The intent id is what separates the two matches: the static one ignores it, the full one
    // needs it to equal the id of the intent given.
    other_id.intent_id = filled(0x12);
    EXPECT_TRUE(Marker::from_fields(other_id)->matches_static_component(intent, 1));
    EXPECT_FALSE(Marker::from_fields(other_id)->matches_component(intent, 1));
}

TEST(OwnershipMarker, ReadingBindsByRecordedIdOnceMarkedAndByCurrentIdBefore) {
    const auto intent = current_intent();
    const auto marker = current_marker();
    const std::string refused = "ownership marker does not match intent component";

    // Not yet marked: only a marker placed by the current generation binds.
    EXPECT_EQ(read(marker.encode_canonical(), intent, 1), "accepted");
    auto stale = marker.fields();
    stale.intent_id = filled(0x12);
    EXPECT_EQ(read(Marker::from_fields(stale)->encode_canonical(), intent, 1), refused);
    // The marker carries local ordinal 1, so it does not bind to component 0. Index 5 lies outside
    // the two components and gets the same refusal instead of an error of its own.
    EXPECT_EQ(read(marker.encode_canonical(), intent, 0), refused);
    EXPECT_EQ(read(marker.encode_canonical(), intent, 5), refused);

    // Marked: the recorded marker binds whatever generation reads it, and no other does.
    auto later_fields = fields_at(2, Phase::RetireMarkers, 1);
    install(later_fields, 1, intent.intent_id());
    const auto later = Intent::from_fields(later_fields).value();
    EXPECT_EQ(read(marker.encode_canonical(), later, 1), "accepted");
    auto current = marker.fields();
    // Naming the reading generation is not enough once a component is marked. The recorded id was
    // derived under the earlier intent, so this marker's different id is refused.
    current.intent_id = later.intent_id();
    EXPECT_EQ(read(Marker::from_fields(current)->encode_canonical(), later, 1), refused);

    // Component 0 was marked by generation 0x60 of the fixture: its recorded marker binds.
    const auto first = Marker::from_fields([&] {
        // Everything specific to a component is rewritten from 1 to 0: ordinals, names and staging
        // name, plus the generation that placed it. The token, action, owner and schedule are
        // shared by both components and stay. One leftover value would change the id and break the
        // match with the recorded one.
        auto f = marker.fields();
        f.intent_id = filled(0x60);
        f.local_component_ordinal = 0;
        f.global_component_ordinal = 0;
        f.component_name = f.install_name = ascii("merge");
        f.staging_name = records::managed_staging_name(action, 0).value();
        return f;
    }());
    EXPECT_EQ(read(first->encode_canonical(), later, 0), "accepted");

    // One byte over the limit. The size is refused before any decoding, so the content does not
    // matter, and the 4096 in the answer is the limit, not the size that was read.
    Bytes oversized(4097, 0xa0);
    EXPECT_EQ(read(oversized, intent, 1), "Oversize 4096");
    Bytes trailing = marker.encode_canonical();
    trailing.push_back(0);
    EXPECT_EQ(read(trailing, intent, 1), "invalid ownership marker encoding");
}

}  // namespace
