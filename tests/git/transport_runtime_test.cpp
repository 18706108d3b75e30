// The transport time-out state machine: chosen freely before the first backend, fixed by it,
// and afterwards accepting only the value in force; the library settings change in pairs under
// the one lock. The process-wide instance is exercised in child processes only.

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "git/transport_runtime.hpp"
#include "support/child_process.hpp"
#include "support/libgit2_probe.hpp"

namespace {

using qov_core::ErrorCode;
using qov_core::Result;
using qov_core::git::TimeoutSetting;
using qov_core::git::TimeoutState;
using testing::ElementsAre;
using testing::IsEmpty;

// Compared as a whole string: the error code's name, a colon, then the message, as `display`
// renders them.
constexpr const char* in_use =
    "UnsupportedOperation: transport timeout is process-wide and already in use; choose it before creating a backend";

// Flattens a result into one string, so a single comparison checks success, error code and message
// together.
std::string runtime_outcome(const Result<void>& result) { return result ? "ok" : result.error().display(); }

// A stand-in for libgit2 that records every setting it is given and can refuse or throw.
struct FakeLibrary {
    // Guards `calls`, because the callback can run on several threads. Tests set `refuse` and
    // `throw_on_call` without the lock, so they do it only while no other thread is running.
    std::mutex mutex;
    std::vector<std::pair<TimeoutSetting, std::int32_t>> calls;
    std::optional<TimeoutSetting> refuse;
    bool throw_on_call = false;

    // The callback captures `this`, so the library must outlive the state and stay at the same
    // address. Tests declare the library first, which makes it the last to be destroyed.
    TimeoutState state() {
        return TimeoutState([this](TimeoutSetting setting, std::int32_t ms) -> Result<void> {
            std::lock_guard lock(mutex);
            // Throws before recording, so a call that throws leaves no trace in `calls`.
            if (throw_on_call) throw std::runtime_error("library fault");
            // Recorded before the refusal check, so a refused call still shows up in `taken`.
            calls.emplace_back(setting, ms);
            // An empty `refuse` equals no setting, so by default nothing is refused.
            if (refuse == setting) return qov_core::fail(ErrorCode::GitCommandFailed, "invalid timeout");
            return {};
        });
    }

    // Returns the calls since the last time and clears them, so each check sees only what the step
    // before it sent.
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        std::lock_guard lock(mutex);
        for (const auto& [setting, ms] : calls) {
            out.push_back(fmt::format("{} {}", setting == TimeoutSetting::ServerConnect ? "connect" : "server", ms));
        }
        calls.clear();
        return out;
    }
};

TEST(TimeoutState, ChosenBeforeTheFirstBackendIsKeptByIt) {
    FakeLibrary library;
    TimeoutState state = library.state();
    EXPECT_EQ(runtime_outcome(state.configure(5000)), "ok");
    EXPECT_THAT(library.taken(), ElementsAre("connect 5000", "server 5000"));

    EXPECT_EQ(runtime_outcome(state.ensure()), "ok");
    EXPECT_THAT(library.taken(), IsEmpty());
    EXPECT_EQ(state.configured_ms(), 5000);
    EXPECT_TRUE(state.backend_created());

    // Once a backend exists, 5000 is accepted because it equals the value in force, and 4000 is
    // refused. Neither reaches the library.
    EXPECT_EQ(runtime_outcome(state.configure(5000)), "ok");
    EXPECT_EQ(runtime_outcome(state.configure(4000)), in_use);
    EXPECT_THAT(library.taken(), IsEmpty());
    EXPECT_EQ(state.configured_ms(), 5000);
}

TEST(TimeoutState, FirstBackendPutsTheDefaultInForce) {
    FakeLibrary library;
    TimeoutState state = library.state();
    EXPECT_EQ(runtime_outcome(state.ensure()), "ok");
    // Nothing was configured, so `ensure` itself sends the default of 3000 ms. The second `ensure`
    // finds a value in force and sends nothing.
    EXPECT_THAT(library.taken(), ElementsAre("connect 3000", "server 3000"));
    EXPECT_EQ(runtime_outcome(state.ensure()), "ok");
    EXPECT_THAT(library.taken(), IsEmpty());

    EXPECT_EQ(runtime_outcome(state.configure(3000)), "ok");
    // Zero is a valid setting before a backend exists; here it is refused only because it differs
    // from 3000.
    EXPECT_EQ(runtime_outcome(state.configure(0)), in_use);
    EXPECT_THAT(library.taken(), IsEmpty());
}

TEST(TimeoutState, FreeToChangeUntilABackendExists) {
    FakeLibrary library;
    TimeoutState state = library.state();
    EXPECT_EQ(runtime_outcome(state.configure(5000)), "ok");
    EXPECT_EQ(runtime_outcome(state.configure(0)), "ok");
    EXPECT_EQ(runtime_outcome(state.configure(0)), "ok");  // the same value does not touch the library
    // The largest 32-bit signed value must pass through unchanged.
    EXPECT_EQ(runtime_outcome(state.configure(2147483647)), "ok");
    EXPECT_THAT(library.taken(), ElementsAre("connect 5000", "server 5000", "connect 0", "server 0",
                                             "connect 2147483647", "server 2147483647"));
    EXPECT_EQ(state.configured_ms(), 2147483647);
    EXPECT_FALSE(state.backend_created());
}

TEST(TimeoutState, NegativeIsRefusedBeforeAnythingElse) {
    FakeLibrary library;
    TimeoutState state = library.state();
    EXPECT_EQ(runtime_outcome(state.configure(-1)), "InvalidRequest: transport timeout cannot be negative");
    ASSERT_EQ(runtime_outcome(state.ensure()), "ok");
    // Drops the default pair sent by `ensure`, so the check at the end covers only the negative
    // call.
    library.taken();
    // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit in a
    // 32-bit int. A backend exists by now, yet the answer is the negative-value error and not the
    // in-use one, which shows which check runs first.
    EXPECT_EQ(runtime_outcome(state.configure(-2147483647 - 1)),
              "InvalidRequest: transport timeout cannot be negative");
    EXPECT_THAT(library.taken(), IsEmpty());
}

TEST(TimeoutState, LibraryRefusalLeavesTheConfiguredValue) {
    FakeLibrary library;
    TimeoutState state = library.state();
    ASSERT_EQ(runtime_outcome(state.configure(5000)), "ok");
    library.taken();

    // The connect setting goes first, so refusing the server setting lets both calls through
    // before the failure is returned. The recorded value stays at 5000.
    library.refuse = TimeoutSetting::Server;
    EXPECT_EQ(runtime_outcome(state.configure(7000)), "GitCommandFailed: invalid timeout");
    EXPECT_THAT(library.taken(), ElementsAre("connect 7000", "server 7000"));
    EXPECT_EQ(state.configured_ms(), 5000);

    // Refusing the first setting ends the attempt: the server setting is never sent.
    library.refuse = TimeoutSetting::ServerConnect;
    EXPECT_EQ(runtime_outcome(state.configure(7000)), "GitCommandFailed: invalid timeout");
    EXPECT_THAT(library.taken(), ElementsAre("connect 7000"));

    // The refused value was never recorded, so asking for it again reaches the library again.
    library.refuse.reset();
    EXPECT_EQ(runtime_outcome(state.configure(7000)), "ok");
    EXPECT_THAT(library.taken(), ElementsAre("connect 7000", "server 7000"));
}

TEST(TimeoutState, RefusedDefaultIsReportedAndNoBackendCounted) {
    FakeLibrary library;
    TimeoutState state = library.state();
    library.refuse = TimeoutSetting::ServerConnect;
    EXPECT_EQ(runtime_outcome(state.ensure()), "GitCommandFailed: invalid timeout");
    EXPECT_FALSE(state.backend_created());
    // No value is recorded, as opposed to a recorded 3000, and no backend is counted, so
    // configuration is not yet fixed.
    EXPECT_EQ(state.configured_ms(), std::nullopt);
}

TEST(TimeoutState, HolderLeavingByExceptionBreaksConfigurationButNotBackends) {
    FakeLibrary library;
    TimeoutState state = library.state();
    library.throw_on_call = true;
    // The exception leaves `configure` while its lock is held, and the state remembers that. Later
    // calls to `configure` fail even though the library works again.
    EXPECT_THROW((void)state.configure(5000), std::runtime_error);

    library.throw_on_call = false;
    EXPECT_EQ(runtime_outcome(state.configure(5000)), "InternalError: transport runtime lock poisoned");
    // `ensure` ignores the broken lock. The 5000 from the failed call was never recorded, so the
    // default of 3000 is applied.
    EXPECT_EQ(runtime_outcome(state.ensure()), "ok");
    EXPECT_THAT(library.taken(), ElementsAre("connect 3000", "server 3000"));
    EXPECT_TRUE(state.backend_created());
}

TEST(TimeoutState, ConcurrentCallsChangeTheSettingsInWholePairs) {
    FakeLibrary library;
    TimeoutState state = library.state();
    std::vector<std::thread> threads;
    for (std::int32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&state, t] {
            // Every thread has its own range, for example 1000 to 1002 for the first and 8000 to
            // 8002 for the last, and `i % 3` changes the value on each pass. Results are dropped
            // because calls after `ensure` may be refused, depending on timing.
            for (std::int32_t i = 0; i < 200; ++i) (void)state.configure(1000 + t * 1000 + i % 3);
        });
    }
    threads.emplace_back([&state] { (void)state.ensure(); });
    for (auto& thread : threads) thread.join();

    const auto calls = library.taken();
    // There are calls whichever thread wins: `ensure` sends the default pair if it comes first,
    // and otherwise a `configure` has already sent one.
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.size() % 2, 0u);
    // Pairs from different threads must not interleave. `substr(8)` cuts off "connect ", so
    // "connect 2001" has to be followed by "server 2001".
    for (std::size_t i = 0; i < calls.size(); i += 2) {
        ASSERT_TRUE(calls[i].starts_with("connect ")) << calls[i];
        EXPECT_EQ(calls[i + 1], "server " + calls[i].substr(8));
    }
    ASSERT_TRUE(state.backend_created());
    // The last pair sent must match the recorded value; recording it outside the lock could let
    // the two drift apart.
    EXPECT_EQ(calls.back(), fmt::format("server {}", *state.configured_ms()));
}

// ------------------------------------------------------------------ the process-wide state

TEST(ProcessTimeout, ChosenValueSurvivesTheFirstBackend) {
    // A backend fixes the value for the whole process, so each scenario needs a fresh child. The
    // child only collects strings, and the comparison happens here.
    const auto lines = qov_test::run_in_child([] {
        std::vector<std::string> out;
        out.push_back(runtime_outcome(qov_core::git::configure_server_timeout_ms(5000)));
        out.push_back(qov_test::libgit2_timeouts());
        qov_core::git::ensure_server_timeout();
        out.push_back(qov_test::libgit2_timeouts());
        out.push_back(runtime_outcome(qov_core::git::configure_server_timeout_ms(5000)));
        out.push_back(runtime_outcome(qov_core::git::configure_server_timeout_ms(4000)));
        out.push_back(qov_test::libgit2_timeouts());
        return out;
    });
    EXPECT_THAT(lines, ElementsAre("ok", "connect=5000 server=5000", "connect=5000 server=5000", "ok", in_use,
                                   "connect=5000 server=5000"));
}

TEST(ProcessTimeout, FirstBackendFixesTheDefault) {
    const auto lines = qov_test::run_in_child([] {
        std::vector<std::string> out;
        qov_core::git::ensure_server_timeout();
        out.push_back(qov_test::libgit2_timeouts());
        out.push_back(runtime_outcome(qov_core::git::configure_server_timeout_ms(3000)));
        // One millisecond away from the value in force is enough to be refused.
        out.push_back(runtime_outcome(qov_core::git::configure_server_timeout_ms(3001)));
        qov_core::git::ensure_server_timeout();
        out.push_back(qov_test::libgit2_timeouts());
        return out;
    });
    EXPECT_THAT(lines, ElementsAre("connect=3000 server=3000", "ok", in_use, "connect=3000 server=3000"));
}

}  // namespace
