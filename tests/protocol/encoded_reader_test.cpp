// Reading a message straight from its bytes against the value tree followed by read_message, over
// the same inputs: both accept exactly the same bytes and read the same message from them. The
// direct reader gives no reasons, so only the verdict and the message are compared; the texts of
// refusals come from the tree path alone and are tested with it.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "protocol/messages/commit_log.hpp"
#include "protocol/messages/diff.hpp"
#include "protocol/messages/lifecycle.hpp"
#include "protocol/messages/merge.hpp"
#include "protocol/messages/status.hpp"
#include "protocol/messages/transport.hpp"
#include "support/bounded_address_space.hpp"
#include "support/hex.hpp"
#include "support/message_reflection.hpp"

namespace {

using namespace qov_core::protocol::messages;
using qov_core::cbor::Array;
using qov_core::cbor::Bytes;
using qov_core::cbor::Cbor;
using qov_core::cbor::Map;
using qov_core::protocol::debug_string;
using qov_core::protocol::read_encoded;
using qov_test::from_hex;
using qov_test::to_hex;

// The tree path's verdict: the message, or nothing when the decoder or the message reader refuses.
template <class M>
std::optional<M> through_tree(const Bytes& bytes) {
    auto value = qov_core::cbor::try_decode(bytes);
    if (!value) return std::nullopt;
    auto message = M::from_cbor(*value);
    if (!message) return std::nullopt;
    return std::move(*message);
}

// Both paths over `bytes`; a failure names the input. Returns whether they accepted it.
template <class M>
bool expect_same_reading(const Bytes& bytes) {
    const std::optional<M> tree = through_tree<M>(bytes);
    const std::optional<M> direct = read_encoded<M>(bytes);
    EXPECT_EQ(direct.has_value(), tree.has_value())
        << M::message_name << (tree ? " accepted" : " refused") << " by the tree path: " << to_hex(bytes);
    if (tree && direct) {
        EXPECT_EQ(*direct, *tree) << debug_string(*tree) << "\nread directly:\n" << debug_string(*direct);
    }
    return tree.has_value();
}

// ------------------------------------------------------------------ hand-made inputs

// A message whose fields take every scalar kind: optional texts, booleans, integers.
using Root = WorkspaceRootGitStatus;

// A map of encoded keys and values, written in the given order.
using Entry = std::pair<Bytes, Bytes>;

Bytes enc(const Cbor& value) { return qov_core::cbor::encode(value); }

Bytes map_of(const std::vector<Entry>& entries) {
    Bytes out;
    qov_core::cbor::head(out, 5, entries.size());
    for (const auto& [key, value] : entries) {
        out.insert(out.end(), key.begin(), key.end());
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

// The entries of a filled Root in key order.
std::vector<Entry> root_entries() {
    std::vector<Entry> out;
    const Cbor written = qov_test::full_sample<Root>().to_cbor();
    for (const auto& [key, value] : *written.get_if<Map>()) {
        out.emplace_back(enc(Cbor(key)), enc(value));
    }
    return out;
}

// Those entries with `value` in place of key `key`'s value.
std::vector<Entry> root_with(std::int64_t key, Bytes value) {
    auto entries = root_entries();
    entries[static_cast<std::size_t>(key - 1)].second = std::move(value);
    return entries;
}

std::vector<Entry> root_plus(std::vector<Entry> extra) {
    auto entries = root_entries();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// `levels` arrays, each the only item of the one around it.
Bytes nested_arrays(std::size_t levels) {
    Bytes out(levels, 0x81);
    out.back() = 0x80;
    return out;
}

struct HandCase {
    std::string name;
    Bytes bytes;
    bool accepted;
};

void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

class HandMade : public testing::TestWithParam<HandCase> {};

TEST_P(HandMade, BothPathsGiveTheSameVerdictAndMessage) {
    const HandCase& c = GetParam();
    EXPECT_EQ(expect_same_reading<Root>(c.bytes), c.accepted);
}

std::vector<Entry> reversed(std::vector<Entry> entries) {
    std::reverse(entries.begin(), entries.end());
    return entries;
}

std::vector<Entry> without(std::int64_t key) {
    auto entries = root_entries();
    entries.erase(entries.begin() + (key - 1));
    return entries;
}

Bytes with_trailing_byte(Bytes bytes) {
    bytes.push_back(0x00);
    return bytes;
}

// The message sits at depth 0 and an unknown entry's value at depth 1, so 511 arrays nested there
// reach the last depth allowed and 512 go one beyond.
INSTANTIATE_TEST_SUITE_P(
    Root, HandMade,
    testing::Values(
        HandCase{"AsWritten", map_of(root_entries()), true},
        HandCase{"KeysInReverse", map_of(reversed(root_entries())), true},
        HandCase{"NullsForOptionalTexts", map_of(root_with(1, from_hex("F6"))), true},
        HandCase{"NegativeAndLargeIntegers", map_of(root_with(4, from_hex("3B 7F FF FF FF FF FF FF FF"))), true},
        HandCase{"MultiByteText", map_of(root_with(1, from_hex("63 61 C3 A9"))), true},
        HandCase{"UnknownSmallKey", map_of(root_plus({{enc(9), enc("x")}})), true},
        HandCase{"UnknownKeysAboveTheBitSet", map_of(root_plus({{enc(64), enc(Array{})}, {enc(std::int64_t{1} << 40), enc(1.5)}})),
                 true},
        HandCase{"UnknownValueNestedToTheBound", map_of(root_plus({{enc(9), nested_arrays(511)}})), true},
        HandCase{"UnknownValueNestedPastTheBound", map_of(root_plus({{enc(9), nested_arrays(512)}})), false},
        HandCase{"MissingKey", map_of(without(5)), false},
        HandCase{"RepeatedKnownKey", map_of(root_plus({{enc(3), enc("c")}})), false},
        HandCase{"RepeatedUnknownLargeKey", map_of(root_plus({{enc(70), enc(0)}, {enc(70), enc(0)}})), false},
        HandCase{"NegativeKey", map_of(root_plus({{enc(-1), enc(0)}})), false},
        HandCase{"TextKey", map_of(root_plus({{enc("k"), enc(0)}})), false},
        HandCase{"KeyWrittenLong", map_of(root_plus({{from_hex("18 09"), enc(0)}})), false},
        HandCase{"IntegerWrittenLong", map_of(root_with(4, from_hex("18 05"))), false},
        HandCase{"TextLengthWrittenLong", map_of(root_with(1, from_hex("78 01 61"))), false},
        HandCase{"IntegerAboveRange", map_of(root_with(4, from_hex("1B 80 00 00 00 00 00 00 00"))), false},
        HandCase{"FloatForInteger", map_of(root_with(4, from_hex("F9 3C 00"))), false},
        HandCase{"IntegerForBool", map_of(root_with(2, enc(1))), false},
        HandCase{"BoolAsSimpleValueByte", map_of(root_with(2, from_hex("F8 15"))), false},
        HandCase{"NullForBool", map_of(root_with(2, from_hex("F6"))), false},
        HandCase{"InvalidUtf8Text", map_of(root_with(1, from_hex("62 C3 28"))), false},
        HandCase{"InvalidUtf8InUnknownEntry", map_of(root_plus({{enc(9), from_hex("61 FF")}})), false},
        HandCase{"TaggedValueInUnknownEntry", map_of(root_plus({{enc(9), from_hex("C1 00")}})), false},
        HandCase{"IndefiniteLengthText", map_of(root_with(1, from_hex("7F 61 61 FF"))), false},
        HandCase{"TextLongerThanInput", map_of(root_with(1, from_hex("7A 7F FF FF FF"))), false},
        HandCase{"MoreEntriesThanInput", from_hex("BB 7F FF FF FF FF FF FF FF 01 F6"), false},
        HandCase{"NotAMap", enc(Array{}), false},
        HandCase{"TrailingByte", with_trailing_byte(map_of(root_entries())), false},
        HandCase{"Empty", Bytes{}, false}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------------ every mutation of real messages

// Replacement bytes that turn an item into each kind of head: small and long arguments of every
// major type, the simple values, floats, and the heads the decoder refuses.
constexpr std::uint8_t replacements[] = {0x00, 0x17, 0x18, 0x1b, 0x1c, 0x20, 0x38, 0x40, 0x58, 0x60, 0x61, 0x78,
                                         0x7f, 0x80, 0x81, 0x9f, 0xa0, 0xa1, 0xbf, 0xc0, 0xf4, 0xf5, 0xf6, 0xf7,
                                         0xf8, 0xf9, 0xfb, 0xff};

// Every prefix, every byte replaced by each of `replacements` and by its own value with one bit
// flipped, and the whole with a byte appended.
template <class M>
void sweep(const M& message) {
    SCOPED_TRACE(M::message_name);
    const Bytes bytes = enc(message.to_cbor());
    ASSERT_TRUE(expect_same_reading<M>(bytes));
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        expect_same_reading<M>(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
    }
    expect_same_reading<M>(with_trailing_byte(bytes));
    Bytes changed = bytes;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        for (const std::uint8_t replacement : replacements) {
            changed[at] = replacement;
            expect_same_reading<M>(changed);
        }
        for (int bit = 0; bit < 8; ++bit) {
            changed[at] = static_cast<std::uint8_t>(bytes[at] ^ (1U << bit));
            expect_same_reading<M>(changed);
        }
        changed[at] = bytes[at];
    }
}

template <class... M>
void sweep_filled_and_empty() {
    (sweep(qov_test::full_sample<M>()), ...);
    (sweep(M{}), ...);
}

// Messages that between them hold every field kind: nested and optional messages, lists of texts
// and of messages, enums, integers, booleans and bytes.
TEST(EveryMutation, StatusMessages) {
    sweep_filled_and_empty<StatusRequest, StatusResponse, GitMemberBranchStatus, WorkspaceRootGitStatus>();
}

TEST(EveryMutation, OtherFamilies) {
    sweep_filled_and_empty<TransportCapabilitiesRequest, MaterializeRequest, DiffOutputRecord, LogEntry,
                           MergeRepoSummary>();
}

// ------------------------------------------------------------------ reservations

// A list reserves room for no more elements than the input could hold. A row of the envelope's
// member list is over a kilobyte in memory and at least 25 bytes on the wire: trusting the declared
// count up to the bytes left would reserve over a gigabyte for this one MiB input.
TEST(EncodedReaderReserve, DeclaredCountReservesNoMoreRowsThanTheInputCouldHold) {
    QOV_SKIP_UNLESS_ADDRESS_SPACE_CAN_BE_BOUNDED();
    Bytes input = from_hex("A2 01 A3 01");
    const Bytes meta = enc(qov_test::full_sample<ResponseMeta>().to_cbor());
    input.insert(input.end(), meta.begin(), meta.end());
    input.insert(input.end(), {0x02, 0x9a, 0xff, 0xff, 0xff, 0xff});
    input.resize(std::size_t{1} << 20, 0x00);
    EXPECT_EXIT(qov_test::exit_with_verdict_within_one_gib([&] { return read_encoded<StatusResponse>(input).has_value(); }),
                testing::ExitedWithCode(0), "");
}

}  // namespace
