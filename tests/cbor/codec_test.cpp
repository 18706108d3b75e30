/*
 * Pins the CBOR codec byte for byte: what encode writes, what the decoders accept, and the exact
 * error for each refused input. Two parameterised suites carry tables of vectors, one pairing
 * values with canonical bytes, the other pairing malformed bytes with a typed error and its two
 * texts. The encode suite feeds its own output back through try_decode, so both directions are
 * held to the same hex. The remaining tests build inputs that suit a table badly: deep nesting, a
 * map of 200000 keys, offsets into a run of items, and the half-precision values that are not NaN.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "support/hex.hpp"

namespace {

using qov_core::cbor::Array;
using qov_core::cbor::Bytes;
using qov_core::cbor::Cbor;
using qov_core::cbor::DecodeError;
using qov_core::cbor::Map;
using qov_core::cbor::Null;
using qov_test::from_hex;
using qov_test::to_hex;
using K = DecodeError::Kind;

// The name becomes part of the gtest test name, so it must be unique within its table and made of
// letters, digits and underscores. The hex is compared as text with the output of to_hex, so it
// needs the same upper-case pairs and single spaces.
struct EncodeCase {
    const char* name;
    Cbor value;
    const char* hex;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// EncodeCase. A failing case then prints its name instead of a dump of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class Encode : public testing::TestWithParam<EncodeCase> {};

// Goes from value to expected bytes, from those bytes back to a value, and from that value to the
// same bytes again. The last step covers maps too, whose values are not compared directly.
TEST_P(Encode, ShortestCanonicalBytesAndRoundTrip) {
    const auto& c = GetParam();
    const Bytes bytes = qov_core::cbor::encode(c.value);
    EXPECT_EQ(to_hex(bytes), c.hex);
    auto back = qov_core::cbor::try_decode(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(qov_core::cbor::encode(*back), bytes);
    // NaN is unequal to itself, so a NaN case asks isnan instead. A map case skips the value
    // comparison because a decoded map holds wire order: map_sorted starts with keys 2, 1 and
    // comes back with 1, 2.
    if (const double* d = c.value.get_if<double>(); d && std::isnan(*d)) {
        EXPECT_TRUE(std::isnan(*back->get_if<double>()));
    } else if (c.value.kind() != Cbor::Kind::Map) {
        EXPECT_EQ(*back, c.value);
    }
}

// Sign bit set, exponent all ones, quiet bit clear and 0x123 in the low mantissa bits. Its vector
// expects F9 7E 00, the same as plain NAN, so the encoder has to drop both sign and payload.
const double nan_with_payload = std::bit_cast<double>(std::uint64_t{0xfff0000000000123ULL});

// Integers sit where the head grows: 23 fits the first byte, 24 takes 18 18, 256 takes 19 01 00. A
// negative value v is stored as -1 - v, so -25 becomes 24, written 38 18. Floats take the
// narrowest width that keeps the value: 65504 is the largest finite half and 65505 needs a single;
// 2^-24 is the smallest positive half and 2^-25 needs a single; 0.1 needs a double.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Encode,
    testing::Values(
        EncodeCase{"int_0", Cbor(0), "00"}, EncodeCase{"int_23", Cbor(23), "17"},
        EncodeCase{"int_24", Cbor(24), "18 18"}, EncodeCase{"int_255", Cbor(255), "18 FF"},
        EncodeCase{"int_256", Cbor(256), "19 01 00"}, EncodeCase{"int_65536", Cbor(65536), "1A 00 01 00 00"},
        EncodeCase{"int_2p32", Cbor(std::int64_t{4294967296}), "1B 00 00 00 01 00 00 00 00"},
        EncodeCase{"int_max", Cbor(std::numeric_limits<std::int64_t>::max()), "1B 7F FF FF FF FF FF FF FF"},
        EncodeCase{"neg_1", Cbor(-1), "20"}, EncodeCase{"neg_24", Cbor(-24), "37"},
        EncodeCase{"neg_25", Cbor(-25), "38 18"},
        EncodeCase{"int_min", Cbor(std::numeric_limits<std::int64_t>::min()), "3B 7F FF FF FF FF FF FF FF"},
        EncodeCase{"f_zero", Cbor(0.0), "F9 00 00"}, EncodeCase{"f_neg_zero", Cbor(-0.0), "F9 80 00"},
        EncodeCase{"f_one", Cbor(1.0), "F9 3C 00"}, EncodeCase{"f_1_5", Cbor(1.5), "F9 3E 00"},
        EncodeCase{"f_65504", Cbor(65504.0), "F9 7B FF"}, EncodeCase{"f_65505", Cbor(65505.0), "FA 47 7F E1 00"},
        EncodeCase{"f_100000", Cbor(100000.0), "FA 47 C3 50 00"},
        EncodeCase{"f_0_1", Cbor(0.1), "FB 3F B9 99 99 99 99 99 9A"},
        EncodeCase{"f_2m24", Cbor(std::ldexp(1.0, -24)), "F9 00 01"},
        EncodeCase{"f_2m25", Cbor(std::ldexp(1.0, -25)), "FA 33 00 00 00"},
        EncodeCase{"f_2m14", Cbor(std::ldexp(1.0, -14)), "F9 04 00"},
        EncodeCase{"f_inf", Cbor(INFINITY), "F9 7C 00"}, EncodeCase{"f_neg_inf", Cbor(-INFINITY), "F9 FC 00"},
        EncodeCase{"f_nan", Cbor(NAN), "F9 7E 00"}, EncodeCase{"f_nan_payload", Cbor(nan_with_payload), "F9 7E 00"},
        EncodeCase{"f_1e300", Cbor(1e300), "FB 7E 37 E4 3C 88 00 75 9C"},
        EncodeCase{"bytes", Cbor(Bytes{1, 2}), "42 01 02"}, EncodeCase{"text_empty", Cbor(""), "60"},
        EncodeCase{"text", Cbor("a\xc3\xa9"), "63 61 C3 A9"},
        EncodeCase{"array", Cbor(Array{Cbor(1), Cbor(Null{})}), "82 01 F6"},
        EncodeCase{"bool_true", Cbor(true), "F5"}, EncodeCase{"bool_false", Cbor(false), "F4"},
        EncodeCase{"null", Cbor(Null{}), "F6"},
        EncodeCase{"map_sorted", Cbor(Map{{2, Cbor("b")}, {1, Cbor("a")}}), "A2 01 61 61 02 61 62"},
        EncodeCase{"map_key_24", Cbor(Map{{24, Cbor(0)}, {3, Cbor(0)}}), "A2 03 00 18 18 00"}),
    [](const auto& info) { return info.param.name; });

// Unsorted keys are accepted on input, and the map lists them as they arrived, here 2 before 1.
// Canonical order is applied while writing.
TEST(Encode, MapKeepsItsOwnOrderWhileTheEncoderSorts) {
    auto decoded = qov_core::cbor::try_decode(from_hex("A2 02 00 01 00"));
    ASSERT_TRUE(decoded.has_value());
    const Map& m = *decoded->get_if<Map>();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].first, 2);
    EXPECT_EQ(m[1].first, 1);
    EXPECT_EQ(to_hex(qov_core::cbor::encode(*decoded)), "A2 01 00 02 00");
    EXPECT_EQ(m[0].first, 2) << "encoding must not reorder the map";
}

// The first byte is the major type times 32 plus the length code: 4 * 32 + 23 = 0x97 holds its
// argument itself, 2 * 32 + 25 = 0x59 is followed by two bytes, 5 * 32 + 27 = 0xBB by eight.
// Sharing one buffer shows that head appends and does not overwrite.
TEST(Encode, HeadAppendsShortestForm) {
    Bytes out;
    qov_core::cbor::head(out, 4, 23);
    qov_core::cbor::head(out, 2, 256);
    qov_core::cbor::head(out, 5, 0x100000000ULL);
    EXPECT_EQ(to_hex(out), "97 59 01 00 BB 00 00 00 01 00 00 00 00");
}

// The two texts are spelled out by hand next to the typed error, so a change of wording in either
// rendering fails the case even when the error kind stays the same.
struct DecodeCase {
    const char* name;
    const char* hex;
    DecodeError error;
    const char* display;
    const char* debug;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeRefusal : public testing::TestWithParam<DecodeCase> {};

// Each vector goes through both entry points: try_decode yields the typed error, while decode
// flattens the same refusal to a string behind the prefix "cbor decode: ".
TEST_P(DecodeRefusal, ExactVariantPayloadAndTexts) {
    const auto& c = GetParam();
    auto r = qov_core::cbor::try_decode(from_hex(c.hex));
    // Dereferencing r in the message is valid because gtest evaluates the streamed text only after
    // the assertion failed, which is when r holds a value.
    ASSERT_FALSE(r.has_value()) << qov_core::cbor::debug_string(*r);
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().debug(), c.debug);
    auto boundary = qov_core::cbor::decode(from_hex(c.hex));
    ASSERT_FALSE(boundary.has_value());
    EXPECT_EQ(boundary.error(), std::string("cbor decode: ") + c.display);
}

// Some vectors fix which error wins. DF has major type 6 and info 31, and the major type is
// reported. A1 61 61 1C has a text key and a bad value, and the value's error comes out, so the
// key type is judged after the value is read. A head that is too wide reports its number, for
// lengths and counts as well: 58 05 gives 5. 1B 80 followed by zeros is 2^63, one more than an
// int64 holds.
INSTANTIATE_TEST_SUITE_P(
    Vectors, DecodeRefusal,
    testing::Values(
        DecodeCase{"empty", "", DecodeError::simple(K::Truncated), "truncated CBOR input", "Truncated"},
        DecodeCase{"trailing", "00 00", DecodeError::simple(K::TrailingBytes),
                   "trailing bytes after top-level CBOR item", "TrailingBytes"},
        DecodeCase{"short_bytes", "42 00", DecodeError::simple(K::Truncated), "truncated CBOR input", "Truncated"},
        DecodeCase{"short_head", "19 01", DecodeError::simple(K::Truncated), "truncated CBOR input", "Truncated"},
        DecodeCase{"short_float", "FB 3F F0", DecodeError::simple(K::Truncated), "truncated CBOR input",
                   "Truncated"},
        DecodeCase{"bad_utf8", "62 C3 28", DecodeError::simple(K::InvalidUtf8), "invalid UTF-8 in CBOR text string",
                   "InvalidUtf8"},
        DecodeCase{"overlong_utf8", "62 C0 80", DecodeError::simple(K::InvalidUtf8),
                   "invalid UTF-8 in CBOR text string", "InvalidUtf8"},
        DecodeCase{"surrogate_utf8", "63 ED A0 80", DecodeError::simple(K::InvalidUtf8),
                   "invalid UTF-8 in CBOR text string", "InvalidUtf8"},
        DecodeCase{"above_max_utf8", "64 F4 90 80 80", DecodeError::simple(K::InvalidUtf8),
                   "invalid UTF-8 in CBOR text string", "InvalidUtf8"},
        DecodeCase{"nc_24", "18 17", DecodeError::non_canonical_int(23), "non-canonical integer encoding of 23",
                   "NonCanonicalInt(23)"},
        DecodeCase{"nc_25", "19 00 FF", DecodeError::non_canonical_int(255), "non-canonical integer encoding of 255",
                   "NonCanonicalInt(255)"},
        DecodeCase{"nc_26", "1A 00 00 FF FF", DecodeError::non_canonical_int(65535),
                   "non-canonical integer encoding of 65535", "NonCanonicalInt(65535)"},
        DecodeCase{"nc_27", "1B 00 00 00 00 FF FF FF FF", DecodeError::non_canonical_int(4294967295),
                   "non-canonical integer encoding of 4294967295", "NonCanonicalInt(4294967295)"},
        DecodeCase{"nc_length", "58 05 00 00 00 00 00", DecodeError::non_canonical_int(5),
                   "non-canonical integer encoding of 5", "NonCanonicalInt(5)"},
        DecodeCase{"nc_count", "98 01 00", DecodeError::non_canonical_int(1), "non-canonical integer encoding of 1",
                   "NonCanonicalInt(1)"},
        DecodeCase{"overflow_pos", "1B 80 00 00 00 00 00 00 00", DecodeError::simple(K::IntOverflow),
                   "integer out of range for target", "IntOverflow"},
        DecodeCase{"overflow_neg", "3B 80 00 00 00 00 00 00 00", DecodeError::simple(K::IntOverflow),
                   "integer out of range for target", "IntOverflow"},
        DecodeCase{"info_28", "1C", DecodeError::unsupported_info(28), "unsupported additional-info 28",
                   "UnsupportedInfo(28)"},
        DecodeCase{"indef_bytes", "5F", DecodeError::unsupported_info(31), "unsupported additional-info 31",
                   "UnsupportedInfo(31)"},
        DecodeCase{"indef_array", "9F", DecodeError::unsupported_info(31), "unsupported additional-info 31",
                   "UnsupportedInfo(31)"},
        DecodeCase{"break", "FF", DecodeError::unsupported_info(31), "unsupported additional-info 31",
                   "UnsupportedInfo(31)"},
        DecodeCase{"undefined", "F7", DecodeError::unsupported_info(23), "unsupported additional-info 23",
                   "UnsupportedInfo(23)"},
        DecodeCase{"simple_1byte", "F8 20", DecodeError::unsupported_info(24), "unsupported additional-info 24",
                   "UnsupportedInfo(24)"},
        DecodeCase{"simple_0", "E0", DecodeError::unsupported_info(0), "unsupported additional-info 0",
                   "UnsupportedInfo(0)"},
        DecodeCase{"tag", "C0 00", DecodeError::unsupported_major(6), "unsupported major type 6",
                   "UnsupportedMajor(6)"},
        DecodeCase{"tag_bad_info", "DF", DecodeError::unsupported_major(6), "unsupported major type 6",
                   "UnsupportedMajor(6)"},
        DecodeCase{"dup_key", "A2 01 00 01 00", DecodeError::duplicate_map_key(1), "duplicate map key 1",
                   "DuplicateMapKey(1)"},
        DecodeCase{"neg_key", "A1 20 00", DecodeError::negative_map_key(-1), "negative map key -1",
                   "NegativeMapKey(-1)"},
        DecodeCase{"text_key", "A1 61 61 00", DecodeError::simple(K::NonIntegerMapKey), "non-integer map key",
                   "NonIntegerMapKey"},
        DecodeCase{"value_before_key", "A1 61 61 1C", DecodeError::unsupported_info(28),
                   "unsupported additional-info 28", "UnsupportedInfo(28)"},
        DecodeCase{"nested_error", "A1 01 83 00 00 1C", DecodeError::unsupported_info(28),
                   "unsupported additional-info 28", "UnsupportedInfo(28)"}),
    [](const auto& info) { return info.param.name; });

// Width is strict for integers but not for floats: 1.0 sent as a double decodes, although encode
// would write it as F9 3C 00.
TEST(Decode, AcceptsWiderFloatsAndAnyNaN) {
    auto one = qov_core::cbor::try_decode(from_hex("FB 3F F0 00 00 00 00 00 00"));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, Cbor(1.0));
    // One NaN carries an extra payload bit, the other the sign. Both must decode to the single
    // quiet pattern, compared as bits because NaN is unequal to itself.
    for (const char* hex : {"F9 7E 01", "F9 FE 00"}) {
        auto nan = qov_core::cbor::try_decode(from_hex(hex));
        ASSERT_TRUE(nan.has_value()) << hex;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*nan->get_if<double>()), 0x7ff8000000000000ULL) << hex;
    }
    auto single = qov_core::cbor::try_decode(from_hex("FA 47 7F E1 00"));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(*single, Cbor(65505.0));
}

TEST(Decode, ExtremeIntegers) {
    // The argument is 2^63 - 1, and -1 - (2^63 - 1) is -2^63, the lowest int64. One more is the
    // overflow_neg vector.
    auto most_negative = qov_core::cbor::try_decode(from_hex("3B 7F FF FF FF FF FF FF FF"));
    ASSERT_TRUE(most_negative.has_value());
    EXPECT_EQ(*most_negative, Cbor(std::numeric_limits<std::int64_t>::min()));
}

TEST(Decode, HugeDeclaredLengthsFailWithoutAllocating) {
    // A declared length or count far beyond the input must be refused up front (or by running
    // out of input), never by reserving what the header claims.
    for (const char* hex : {"5B 7F FF FF FF FF FF FF FF", "7B 00 00 00 10 00 00 00 00 61",
                            "9B 7F FF FF FF FF FF FF FF 00", "BB 7F FF FF FF FF FF FF FF 01 00"}) {
        // The byte string claims 2^63 - 1 bytes and has none, the text claims 2^36 and has one;
        // the array and the map supply one entry and then run dry. All four end in the same error
        // as an ordinary short input.
        auto r = qov_core::cbor::try_decode(from_hex(hex));
        ASSERT_FALSE(r.has_value()) << hex;
        EXPECT_EQ(r.error(), DecodeError::simple(K::Truncated)) << hex;
    }
}

TEST(Decode, DeepNestingIsRefusedNotACrash) {
    // 0x81 opens an array of one element, so each byte goes one level deeper, about a million in
    // all: enough to exhaust the stack of a decoder that recursed without a bound.
    Bytes deep(1 << 20, 0x81);
    auto r = qov_core::cbor::try_decode(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, K::NestingTooDeep);
    EXPECT_EQ(r.error().display(), "CBOR nesting deeper than 512 levels");

    // A1 01 opens a map and gives its key 1, which makes the next pair the value. The depth bound
    // thus has to count maps as well as arrays.
    Bytes deep_maps;
    for (int i = 0; i < 100000; ++i) deep_maps.insert(deep_maps.end(), {0xa1, 0x01});
    EXPECT_EQ(qov_core::cbor::try_decode(deep_maps).error().kind, K::NestingTooDeep);

    // Nesting up to the bound is fine.
    Bytes ok(qov_core::cbor::max_nesting_depth, 0x81);
    // The integer 0 fills the innermost array and adds no level. One more 0x81 in front then tips
    // the same input over the bound.
    ok.push_back(0x00);
    EXPECT_TRUE(qov_core::cbor::try_decode(ok).has_value());
    ok.insert(ok.begin(), 0x81);
    EXPECT_FALSE(qov_core::cbor::try_decode(ok).has_value());
}

// The returned end is the offset just past the item, so calls can be chained. What follows is not
// looked at: FF at offset 2 would be refused if read. Offset 3 equals the input size and counts as
// truncated.
TEST(Decode, DecStopsAfterOneItem) {
    const Bytes input = from_hex("01 02 FF");
    auto first = qov_core::cbor::dec(input, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->value, Cbor(1));
    EXPECT_EQ(first->end, 1u);
    auto second = qov_core::cbor::dec(input, first->end);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->end, 2u);
    EXPECT_EQ(qov_core::cbor::dec(input, 3).error(), DecodeError::simple(K::Truncated));
}

// Watches the cost of the duplicate-key check: comparing each key with all earlier ones would take
// about 2 * 10^10 steps here. No time limit is asserted, so a slow check shows up as a test that
// drags on. Keys are written in ascending order, which is why re-encoding must give back the
// input.
TEST(Decode, ManyDistinctKeysFinishPromptly) {
    Bytes input;
    const std::uint64_t n = 200000;
    qov_core::cbor::head(input, 5, n);
    for (std::uint64_t k = 0; k < n; ++k) {
        qov_core::cbor::head(input, 0, k);
        input.push_back(0xf6);
    }
    auto r = qov_core::cbor::try_decode(input);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get_if<Map>()->size(), n);
    EXPECT_EQ(qov_core::cbor::encode(*r), input);
}

TEST(HalfPrecision, BitsToDouble) {
    using qov_core::cbor::f16_bits_to_f64;
    // A half has one sign bit, five exponent bits with bias 15 and ten mantissa bits. 0x3c00 has
    // exponent 15 and mantissa 0, hence 2^0; 0x0001 is subnormal, one step of 2^-24.
    EXPECT_EQ(f16_bits_to_f64(0x3c00), 1.0);
    EXPECT_EQ(f16_bits_to_f64(0x0001), std::ldexp(1.0, -24));
    EXPECT_EQ(f16_bits_to_f64(0x7bff), 65504.0);
    // -0.0 equals 0.0, so an equality check would not notice a lost sign.
    EXPECT_TRUE(std::signbit(f16_bits_to_f64(0x8000)));
    EXPECT_EQ(f16_bits_to_f64(0x7c00), INFINITY);
    EXPECT_EQ(f16_bits_to_f64(0xfc00), -INFINITY);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(f16_bits_to_f64(0xfe01)), 0x7ff8000000000000ULL);
}

TEST(HalfPrecision, EveryHalfRoundTripsThroughTheEncoder) {
    // Each finite half value must be written in two bytes, and read back identically.
    for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
        // All NaNs encode as 7E 00 and cannot give their own bits back. Infinities have a zero
        // mantissa, so they stay in the loop.
        if ((bits & 0x7c00) == 0x7c00 && (bits & 0x3ff) != 0) continue;  // NaNs
        const double v = qov_core::cbor::f16_bits_to_f64(static_cast<std::uint16_t>(bits));
        const Bytes out = qov_core::cbor::encode(Cbor(v));
        ASSERT_EQ(out.size(), 3u) << bits;
        ASSERT_EQ((out[1] << 8) | out[2], static_cast<int>(bits)) << bits;
    }
}

TEST(TryBytes, OnlyBytesPayloads) {
    EXPECT_EQ(*Cbor(Bytes{7}).try_bytes(), Bytes{7});
    auto r = Cbor("x").try_bytes();
    ASSERT_FALSE(r.has_value());
    // The error carries the name of the wanted type, which display prints bare and debug prints in
    // quotes.
    EXPECT_EQ(r.error(), DecodeError::wrong_type("bytes"));
    EXPECT_EQ(r.error().display(), "expected CBOR bytes");
    EXPECT_EQ(r.error().debug(), "WrongType { expected: \"bytes\" }");
}

// These errors are built straight from their factories, since none of the decodes above produces
// them.
TEST(DecodeErrorText, ReaderVariants) {
    EXPECT_EQ(DecodeError::missing_key(3).display(), "missing map key 3");
    EXPECT_EQ(DecodeError::missing_key(3).debug(), "MissingKey(3)");
    EXPECT_EQ(DecodeError::unknown_enum("SyncBehavior", 6).display(), "unknown SyncBehavior wire value 6");
    EXPECT_EQ(DecodeError::unknown_enum("SyncBehavior", -1).debug(),
              "UnknownEnum { enum_name: \"SyncBehavior\", value: -1 }");
}

}  // namespace
