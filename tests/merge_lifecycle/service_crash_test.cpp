// The engine loop's crash matrix: one run that takes two participants of the file runtime from
// executing to finalizing, with every mutating call of the record store, the lease and the
// actions failed, or the process stopped right before or right after it. After a stop the same
// command run again ends with the record bytes of an undisturbed run, and each action's file is
// written exactly once over both runs. After an EIO in an action the participant is recorded as
// failed and the merge halts (unless the action's file stood already: the observation then proves
// it done); after an EIO anywhere else the command ends with the error and the next run completes.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <gtest/gtest.h>

#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "resolve_fixtures.hpp"
#include "support/crash_driver.hpp"
#include "support/git_fixture.hpp"
#include "test_runtime.hpp"

namespace service_crash_test {

using namespace resolve_fixtures;
namespace fs = std::filesystem;
namespace store = merge::v1_lifecycle::store;
namespace service = merge::v1_lifecycle::service;
using merge_lifecycle_test::FileRuntime;
using qov_core::checked_artifact::entry::CrashRecoveryDecision;
using qov_test::CallFault;
using qov_test::FaultRun;

const std::optional<CrashRecoveryDecision> unsupported{CrashRecoveryDecision{CrashRecoveryDecision::Unsupported{}}};
const std::vector<std::string> members{"mem_app", "@root"};

class ServiceCrash : public qov_test::GitTest, public testing::WithParamInterface<CallFault> {
  protected:
    void SetUp() override {
        ws_ = fs::canonical(repo_with_commit("ws"));
        native_ = qov_core::operation::OperationServices::native();
        const auto lease = store::V1MutationLease::acquire_for_merge_start_uncatalogued_in(native_, ws_).value();
        const auto created = store::CheckedV1Store(native_).create_open(lease, ws_, fx::valid_record("executing_with_root"), unsupported);
        ASSERT_TRUE(created.has_value());
        start_bytes_ = qov_test::read_file(record_path());
    }

    fs::path record_path() const { return ws_ / ".qov" / "merge" / (fx::merge_id + ".yaml"); }
    // The starting state: the executing record, no action done, no temporary of either.
    void prepare() const {
        fs::remove_all(ws_ / "actions");
        for (const auto& entry : fs::directory_iterator(ws_ / ".qov" / "merge")) {
            if (entry.path().extension() == ".tmp") fs::remove(entry.path());
        }
        std::ofstream(record_path(), std::ios::binary | std::ios::trunc) << start_bytes_;
    }
    static qov_core::Result<service::RunResult> run(const qov_core::operation::OperationServices& services,
                                                    const fs::path& root, FileRuntime& runtime) {
        service::LifecycleEvents events;
        return service::run(store::CheckedV1Store(services), root, fx::merge_id, Q::ResumeStart, unsupported,
                            service::Runtime::of(runtime), events);
    }
    // Ends at acceptance: the undisturbed end of this matrix.
    static bool reached_acceptance(const qov_core::Result<service::RunResult>& result) {
        return !result && result.error().message == merge_lifecycle_test::acceptance_stop;
    }
    bool action_done(const std::string& member) const { return fs::exists(FileRuntime::action_path(ws_, member)); }

    fs::path ws_;
    qov_core::operation::OperationServices native_;
    std::string start_bytes_;
};

TEST_P(ServiceCrash, EveryStepRecovers) {
    const CallFault fault = GetParam();
    const auto started = std::chrono::steady_clock::now();
    const auto faulty = qov_test::FaultyFileSystem::make();
    const qov_core::operation::OperationServices over_faults{faulty, native_.git, faulty};

    // The undisturbed run, for its final bytes.
    prepare();
    {
        FileRuntime runtime;
        ASSERT_TRUE(reached_acceptance(run(native_, ws_, runtime)));
    }
    const std::string final_bytes = qov_test::read_file(record_path());

    std::map<std::string, int> outcomes;
    const auto enumeration = qov_test::enumerate_faults(
        *faulty, fault,
        {.prepare = [&] { prepare(); },
         .operation = [&]() -> std::optional<std::string> {
             FileRuntime runtime;
             const auto result = run(over_faults, ws_, runtime);
             if (reached_acceptance(result)) return std::nullopt;
             if (result) return "stopped " + std::to_string(result->outcome[0]) + " " + std::to_string(result->outcome[1]);
             return result.error().display();
         },
         .check =
             [&](const FaultRun& step) {
                 const std::string where = step.call ? step.call->operation + " " + step.call->places : "?";
                 SCOPED_TRACE(where + " -> " + step.failure.value_or("reached acceptance"));
                 const bool in_action = where.find("/actions") != std::string::npos;
                 if (fault == CallFault::Fail && in_action && !step.failure) {
                     // The failure came after the action's file stood: the observation proves it
                     // done, and the run went on undisturbed.
                     ++outcomes["action failed after its effect, observed done"];
                     EXPECT_EQ(qov_test::read_file(record_path()), final_bytes);
                     return;
                 }
                 if (fault == CallFault::Fail && in_action) {
                     // The action failed: the participant carries the error and the merge halted.
                     ++outcomes["action failed, halted"];
                     EXPECT_EQ(step.failure, "stopped 1 " + std::to_string(static_cast<int>(OperationState::Halted)));
                     const auto record = store::CheckedV1Store(native_).load_open(ws_, fx::merge_id).value().record;
                     EXPECT_EQ(record.state, OperationState::Halted);
                     const auto failed = std::ranges::count_if(record.participants, [](const auto& p) {
                         return p.second.state == ParticipantState::Failed && p.second.error &&
                                p.second.error->code == ErrorCode::IoError;
                     });
                     EXPECT_EQ(failed, 1);
                     return;
                 }
                 if (fault == CallFault::Fail) {
                     ASSERT_TRUE(step.failure.has_value());
                     if (where.find("/.qov/merge/") != std::string::npos) {
                         EXPECT_TRUE(step.failure->starts_with("IoError")) << *step.failure;
                     }
                     ++outcomes["store or lease failed"];
                 } else {
                     ++outcomes[step.killed ? "killed" : "finished"];
                 }
                 // The same command again completes, running each action not done yet exactly once.
                 std::map<std::string, bool> done_before;
                 for (const auto& member : members) done_before[member] = action_done(member);
                 FileRuntime again;
                 const auto recovered = run(native_, ws_, again);
                 EXPECT_TRUE(reached_acceptance(recovered)) << (recovered ? "answered" : recovered.error().display());
                 for (const auto& member : members) {
                     EXPECT_EQ(std::ranges::count(again.executed, member), done_before[member] ? 0 : 1) << member;
                     EXPECT_EQ(qov_test::read_file(FileRuntime::action_path(ws_, member)), FileRuntime::action_text(member));
                 }
                 EXPECT_EQ(qov_test::read_file(record_path()), final_bytes);
             },
         .limit = 400});
    EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ matrix   ] service::run, " << qov_test::fault_name(fault) << ": " << enumeration.steps << " steps, "
              << seconds << " s;";
    for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " " << count << ";";
    std::cout << "\n";
    EXPECT_GT(enumeration.steps, 10u);
    // The steps themselves, for the reader of the matrix.
    prepare();
    faulty->restart_numbering();
    {
        FileRuntime runtime;
        EXPECT_TRUE(reached_acceptance(run(over_faults, ws_, runtime)));
    }
    for (const auto& call : faulty->mutating_log()) {
        std::cout << "[ matrix   ]   " << call.number << " " << call.operation << " " << call.places << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ServiceCrash,
                         testing::Values(CallFault::StopBefore, CallFault::StopAfter, CallFault::Fail),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

}  // namespace service_crash_test
