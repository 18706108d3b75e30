// The diff options that this version does not offer are refused before any work, the first of
// them in a fixed order; the integers that the diff handler clamps decode unchanged; file ids
// name their repository and position.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cbor/cbor.hpp"
#include "protocol/messages/diff.hpp"
#include "support/message_reflection.hpp"

namespace {

using namespace qov_core::protocol::messages;
using qov_core::ErrorCode;
using qov_core::cbor::Cbor;
using qov_core::cbor::Map;

// Every option that is refused, in the order in which they are checked.
DiffOptions every_refused_option() {
    // All refused options are set at once, so the one reported shows which check comes first. The
    // abbreviation is non-negative here, which keeps it out of the invalid-value case until that
    // is wanted.
    return {.output_format = DiffOutputFormat::patch_with_stat,
            .find_copies = true,
            .full_index = true,
            .abbrev = 7,
            .ignore_submodules = "all",
            .diff_filter = "M"};
}

struct RefusalOrderCase {
    const char* name;
    DiffOptions options;
    ErrorCode code;
    const char* message;
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const RefusalOrderCase& c, std::ostream* os) { *os << c.name; }

// Each case clears the option the one before it was refused for.
std::vector<RefusalOrderCase> refusal_order() {
    std::vector<RefusalOrderCase> out;
    // Each push_back copies the options as they stand, so later changes to this variable do not
    // reach cases already stored.
    DiffOptions options = every_refused_option();
    out.push_back({"FindCopiesFirst", options, ErrorCode::UnsupportedOperation,
                   "unsupported diff option 'find_copies': copy detection is not implemented in v0"});
    options.find_copies = false;
    out.push_back({"ThenDiffFilter", options, ErrorCode::UnsupportedOperation,
                   "unsupported diff option 'diff_filter': status filtering is not implemented in v0"});
    options.diff_filter.reset();
    out.push_back({"ThenIgnoreSubmodules", options, ErrorCode::UnsupportedOperation,
                   "unsupported diff option 'ignore_submodules': submodule ignore modes are not implemented in v0"});
    options.ignore_submodules.reset();
    out.push_back({"ThenFullIndex", options, ErrorCode::UnsupportedOperation,
                   "unsupported diff option 'full_index': full object-id rendering is not implemented in v0"});
    options.full_index = false;
    out.push_back({"ThenAbbrev", options, ErrorCode::UnsupportedOperation,
                   "unsupported diff option 'abbrev': custom object-id abbreviation is not implemented in v0"});
    // A negative value is a different error, InvalidRequest instead of UnsupportedOperation. The
    // output format is still a refused one, so this also shows that abbrev is checked before it.
    options.abbrev = -1;
    out.push_back({"NegativeAbbrevIsInvalid", options, ErrorCode::InvalidRequest,
                   "invalid diff option 'abbrev': value must be non-negative"});
    // Zero passes the sign check but is still a value that was given, so it is refused like 7;
    // only an absent abbrev is accepted.
    options.abbrev = 0;
    out.push_back({"ZeroAbbrevIsUnsupported", options, ErrorCode::UnsupportedOperation,
                   "unsupported diff option 'abbrev': custom object-id abbreviation is not implemented in v0"});
    // With abbrev gone, the output format is the only refused option left.
    options.abbrev.reset();
    out.push_back({"ThenPatchWithStat", options, ErrorCode::UnsupportedOperation,
                   "unsupported diff option 'output_format': patch-with-raw and patch-with-stat byte composition "
                   "is not implemented in v0"});
    // Both composed formats must give the same code and message.
    options.output_format = DiffOutputFormat::patch_with_raw;
    out.push_back({"PatchWithRaw", options, ErrorCode::UnsupportedOperation,
                   "unsupported diff option 'output_format': patch-with-raw and patch-with-stat byte composition "
                   "is not implemented in v0"});
    return out;
}

class DiffOptionRefusal : public testing::TestWithParam<RefusalOrderCase> {};

TEST_P(DiffOptionRefusal, ReportsTheFirstRefusedOption) {
    const auto result = reject_unsupported_diff_options(GetParam().options);
    // Has to be an assertion that stops the test, since error() may only be read when there is no
    // value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, GetParam().code);
    EXPECT_EQ(result.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(InOrder, DiffOptionRefusal, testing::ValuesIn(refusal_order()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiffOptionAcceptance, OffersEverythingElse) {
    EXPECT_TRUE(reject_unsupported_diff_options(DiffOptions{}).has_value());

    // The refused flags set to false, every other format, and every option that is offered.
    DiffOptions offered = qov_test::full_sample<DiffOptions>();
    // The full sample sets the refused options as well, so each is cleared here; otherwise they
    // would be reported before the format is looked at.
    offered.find_copies = false;
    offered.full_index = false;
    offered.abbrev.reset();
    offered.ignore_submodules.reset();
    offered.diff_filter.reset();
    for (const auto& entry : qov_core::protocol::enum_info<DiffOutputFormat>().entries) {
        offered.output_format = static_cast<DiffOutputFormat>(entry.number);
        // Of all formats in the enum's table, only numbers 8 and 9 may be refused. The comparison
        // works both ways: accepting 8 fails, and so does refusing any other number.
        const bool composed = entry.number == 8 || entry.number == 9;
        EXPECT_EQ(reject_unsupported_diff_options(offered).has_value(), !composed) << entry.name;
    }
}

TEST(DiffOptionDecoding, ClampedIntegersDecodeUnchanged) {
    // Starts from the written form of default options, which holds a key for each absent field
    // too, so the loop can replace values in place without adding entries.
    Map map = *DiffOptions{}.to_cbor().get_if<Map>();
    for (auto& [key, value] : map) {
        // Keys 2, 8 and 9 are read below as unified, rename_threshold and rename_limit. Negative
        // numbers and 250 have to pass the reader, because limiting them is left to the diff
        // handler.
        if (key == 2) value = Cbor(-3);
        if (key == 8) value = Cbor(250);
        if (key == 9) value = Cbor(-5);
    }
    const auto read = DiffOptions::from_cbor(Cbor(std::move(map)));
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_EQ(read->unified, -3);
    EXPECT_EQ(read->rename_threshold, 250);
    EXPECT_EQ(read->rename_limit, -5);
}

TEST(DiffFileId, MemberIdThenPositionInItsRepository) {
    // Positions count from 0 and follow the member id after a "#".
    EXPECT_EQ(diff_file_id("mem_a", 0), "mem_a#0");
    EXPECT_EQ(diff_file_id("mem_a", 1), "mem_a#1");
    EXPECT_EQ(diff_file_id("mem_a", 2), "mem_a#2");
    EXPECT_EQ(diff_file_id("@root", 0), "@root#0");
    // The number is written in plain decimal without padding, and the "@" of the root's id is
    // kept.
    EXPECT_EQ(diff_file_id("@root", 12), "@root#12");
}

}  // namespace
