// The two transport methods: the protocol version must match byte for byte; the time-out must
// fit 32 bits and is then handed to the process-wide state, whose answers travel unchanged.
// Calls that may change that state run in child processes.

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git/transport_runtime.hpp"
#include "support/case_name.hpp"
#include "support/child_process.hpp"
#include "support/libgit2_probe.hpp"
#include "workspace_ops/transport_capabilities.hpp"

namespace {

using qov_core::ErrorCode;
using qov_core::protocol::messages::TransportCapabilitiesRequest;
using qov_core::protocol::messages::TransportRuntimeRequest;
using testing::ElementsAre;
namespace transport = qov_core::protocol::transport_capabilities;

// The 15 bytes both methods accept. It is also the default of the helper below, so that time-out
// tests get past the version check.
constexpr const char* version = "qov.protocol/v0";

// Folds success and refusal into one line of text, which a child process can hand back to its
// parent. A successful call changes process-wide state, so calls expected to succeed belong in a
// child.
std::string runtime(std::int64_t timeout_ms, std::string protocol_version = version) {
    auto applied = transport::configure_runtime(TransportRuntimeRequest{timeout_ms, std::move(protocol_version)});
    if (!applied) return applied.error().display();
    return "applied " + std::to_string(*applied);
}

TEST(TransportCapabilities, AnswersRuntimeConfigurationOnly) {
    auto answer = transport::handle(TransportCapabilitiesRequest{version});
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_TRUE(answer->runtime_configuration);
    EXPECT_FALSE(answer->per_operation_configuration);
    // The encoded bytes are pinned besides the two fields, because a renumbered key would pass the
    // field checks and still change what a client receives.
    EXPECT_EQ(qov_core::cbor::encode(answer->to_cbor()), (qov_core::cbor::Bytes{0xa2, 0x01, 0xf5, 0x02, 0xf4}));
}

// The parameter is a std::string, not a C string, so that a value with an embedded NUL keeps its
// full length.
class WrongVersion : public testing::TestWithParam<std::string> {};

TEST_P(WrongVersion, RefusedByBothMethods) {
    auto answer = transport::handle(TransportCapabilitiesRequest{GetParam()});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, ErrorCode::UnsupportedOperation);
    EXPECT_EQ(answer.error().message, "unsupported protocol version for transport capabilities");
    EXPECT_EQ(answer.error().member_id, std::nullopt);
    EXPECT_FALSE(answer.error().response_meta.has_value());

    // 5000 is an acceptable time-out, so the version is the sole reason left for this refusal.
    EXPECT_EQ(runtime(5000, GetParam()), "UnsupportedOperation: unsupported protocol version for transport runtime");
    // The version is checked before the time-out is looked at.
    EXPECT_EQ(runtime(std::int64_t{1} << 40, GetParam()),
              "UnsupportedOperation: unsupported protocol version for transport runtime");
}

// Near misses that trimming, case folding or a C-string comparison would let through. The explicit
// length 16 keeps the NUL after the 15 valid bytes; without it the string would end early and
// equal the accepted version.
INSTANTIATE_TEST_SUITE_P(Versions, WrongVersion,
                         testing::Values("qov.protocol/v0 ", "QOV.PROTOCOL/V0", "qov.protocol/v1", " qov.protocol/v0",
                                         "", std::string("qov.protocol/v0\0", 16)),
                         qov_test::names_from_text([](const std::string& version) { return version; }));

// No child process is needed, because each call is refused before it can change the shared state.
TEST(TransportRuntime, RefusesTimeOutsOutsideTheSignedMillisecondRange) {
    const std::string range = "InvalidRequest: transport timeout is outside the supported millisecond range";
    // One above the largest signed 32-bit value, 2147483647. INT64_MAX below is a sharper case:
    // cut to 32 bits it would become -1 and give the wrong message.
    EXPECT_EQ(runtime(2147483648), range);
    EXPECT_EQ(runtime(-2147483649), range);
    EXPECT_EQ(runtime(INT64_MAX), range);
    // Inside the range a negative value reaches the state, which refuses it before its lock.
    EXPECT_EQ(runtime(-1), "InvalidRequest: transport timeout cannot be negative");
    // The lowest value that still fits, so the range check lets it pass and the refusal comes from
    // the sign.
    EXPECT_EQ(runtime(-2147483648), "InvalidRequest: transport timeout cannot be negative");
}

// Before a backend exists a later value replaces an earlier one, 2147483647 and then 0. Afterwards
// the same value is still accepted, but a different one is refused and leaves the libgit2
// time-outs as they were.
TEST(TransportRuntime, AppliesTheValueUntilABackendFixesIt) {
    const auto lines = qov_test::run_in_child([] {
        std::vector<std::string> out;
        out.push_back(runtime(2147483647));
        out.push_back(qov_test::libgit2_timeouts());
        out.push_back(runtime(0));
        out.push_back(qov_test::libgit2_timeouts());
        // Fixes the value the way the first backend does. The order of the calls around it is the
        // point of the test.
        qov_core::git::ensure_server_timeout();
        out.push_back(runtime(0));
        out.push_back(runtime(4000));
        out.push_back(qov_test::libgit2_timeouts());
        return out;
    });
    EXPECT_THAT(lines,
                ElementsAre("applied 2147483647", "connect=2147483647 server=2147483647", "applied 0",
                            "connect=0 server=0", "applied 0",
                            "UnsupportedOperation: transport timeout is process-wide and already in use; choose it "
                            "before creating a backend",
                            "connect=0 server=0"));
}

// With nothing configured beforehand the state is fixed at 3000 ms, so 5000 is refused while 3000
// is accepted, even repeatedly. A fresh child is needed, since a value fixed earlier in the
// process would remain.
TEST(TransportRuntime, ValueFixedByTheFirstBackend) {
    const auto lines = qov_test::run_in_child([] {
        qov_core::git::ensure_server_timeout();
        // A braced list is evaluated from left to right, so the calls run in the order written and
        // the time-outs are read last.
        return std::vector<std::string>{runtime(5000), runtime(3000), runtime(3000), qov_test::libgit2_timeouts()};
    });
    EXPECT_THAT(lines, ElementsAre("UnsupportedOperation: transport timeout is process-wide and already in use; "
                                   "choose it before creating a backend",
                                   "applied 3000", "applied 3000", "connect=3000 server=3000"));
}

}  // namespace
