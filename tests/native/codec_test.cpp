#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "codec.hpp"
#include "protocol/messages/diff.hpp"

namespace {

namespace codec = qov_core::native::codec;
using qov_core::protocol::messages::DiffOutputRecord;

// A refusal is named by the field it stopped at, also in a message that holds a byte string: the
// way down treats the byte string as one value, as its reader does.
TEST(DecodeMessage, AFieldBesideAByteStringIsNamedByItsKey) {
    // {1: 0, 2: null, 3: null, 4: null, 5: content, 6: stale, 7: null}
    const auto record = [](std::vector<std::uint8_t> content, std::vector<std::uint8_t> stale) {
        std::vector<std::uint8_t> out{0xa7, 0x01, 0x00, 0x02, 0xf6, 0x03, 0xf6, 0x04, 0xf6, 0x05};
        out.insert(out.end(), content.begin(), content.end());
        out.push_back(0x06);
        out.insert(out.end(), stale.begin(), stale.end());
        out.insert(out.end(), {0x07, 0xf6});
        return out;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* refusal;
    } cases[] = {
        // Text where the content's bytes belong.
        {"the byte string itself", record({0x61, 0x78}, {0xf6}),
         "decode DiffOutputRecord failed: WrongType { expected: \"bytes\" } at content: key 5 of DiffOutputRecord"},
        // The byte string is read, the flag after it is not.
        {"the field after it", record({0x41, 0x00}, {0x62, 0x6e, 0x6f}),
         "decode DiffOutputRecord failed: WrongType { expected: \"bool\" } at stale: key 6 of DiffOutputRecord"},
    };
    for (const auto& c : cases) {
        const auto decoded = codec::decode_message<DiffOutputRecord>(c.bytes, "decode DiffOutputRecord");
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error().text, c.refusal) << c.name;
    }
    const auto read = codec::decode_message<DiffOutputRecord>(record({0x42, 0x61, 0x62}, {0xf6}), "decode DiffOutputRecord");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->content, (std::vector<std::uint8_t>{'a', 'b'}));
}

}  // namespace
