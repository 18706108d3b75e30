// The clone-local command over a small workspace with two members, every durable step in turn
// failed with EIO or the process stopped right before or after it: the family store's and the
// copier's own system calls through the call seam, the ports' workspace writes through the
// backend's file system. Afterwards the family and the destination are in one of the states the
// command allows, no family file is half-written, and a new clone under the same name is refused
// by the family's rules while a creating row stands.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>

#include <gmock/gmock.h>

#include "call_seam.hpp"
#include "clone_fixture.hpp"
#include "family_model_transition.hpp"
#include "family_store.hpp"
#include "local_clone/create/create.hpp"
#include "support/crash_driver.hpp"
#include "support/run_command.hpp"

namespace qov_local_clone_test {
namespace {

namespace create = qov_core::local_clone::create;
using qov_family_store::YamlFamilyStore;
using qov_test::CallFault;

class CloneLocalCrash : public ::testing::TestWithParam<CallFault> {
  protected:
    qov_test::TempDir dir{qov_test::memory_temp_base()};
    fs::path base = fs::canonical(dir.path());
    fs::path template_root = base / "template";
    fs::path root = base / "proj";
    fs::path destination = base / "proj-a";

    void SetUp() override {
        make_workspace(template_root, {"a", "b/c"});
        // The sample hooks add nothing but calls to enumerate.
        for (const char* repository : {"", "a", "b/c"}) fs::remove_all(template_root / repository / ".git/hooks");
        ASSERT_EQ(::chmod(template_root.c_str(), 0750), 0);
    }

    void lay() {
        fs::remove_all(root);
        fs::remove_all(destination);
        ASSERT_EQ(std::system(("cp -a '" + template_root.native() + "' '" + root.native() + "'").c_str()), 0);
    }

    qov_core::Result<msg::CloneLocalWorkspaceResponse> clone(qov_test::Grounds grounds,
                                                             std::optional<std::string> dest = std::nullopt) {
        msg::CloneLocalWorkspaceRequest request;
        request.meta = meta_at(root);
        request.name = "a";
        request.dest = std::move(dest);
        CollectingSink sink;
        const std::string operation_id = "op_" + request.meta.request_id;
        return qov_test::run_command(msg::ActionKind::CloneLocalWorkspace, create::clone_local,
                                     qov_test::with_events(std::move(grounds), sink), root, std::move(request),
                                     operation_id);
    }
};

TEST_P(CloneLocalCrash, LeavesOnlyTheStatesTheCommandAllows) {
    const auto started = std::chrono::steady_clock::now();
    // Where the destination is made and where it takes the source's mode, from an undisturbed run.
    std::uint64_t allocation_call = 0;
    std::uint64_t mode_call = 0;
    {
        auto probe = qov_test::FaultyFileSystem::make();
        lay();
        auto* previous = qov_call_seam::install(probe.get());
        const auto clean = clone(qov_test::Grounds::over(probe, probe));
        qov_call_seam::install(previous);
        ASSERT_TRUE(clean) << clean.error().message;
        for (const auto& call : probe->mutating_log()) {
            if (call.operation == "mkdir" && call.places == destination.native()) allocation_call = call.number;
            if (call.operation == "chmod" && call.places == destination.native()) mode_call = call.number;
        }
        ASSERT_NE(allocation_call, 0u);
        ASSERT_NE(mode_call, 0u);
    }

    auto faulty = qov_test::FaultyFileSystem::make();
    std::uint64_t kills = 0;
    std::uint64_t real_retries = 0;
    std::map<std::string, int> rows;
    const auto enumeration = qov_test::enumerate_faults(*faulty, GetParam(), {
        .prepare = [&] { lay(); },
        .operation = [&]() -> std::optional<std::string> {
            const auto made = clone(qov_test::Grounds::over(faulty, faulty));
            if (made) return std::nullopt;
            return made.error().message;
        },
        .check = [&](const qov_test::FaultRun& run) {
            SCOPED_TRACE(fmt::format("{} at call {} {}", qov_test::fault_name(GetParam()), run.n,
                                     run.call ? run.call->operation + " " + run.call->places : "?"));
            if (run.killed) ++kills;
            const bool reached_allocation =
                run.n > allocation_call || (run.n == allocation_call && GetParam() == CallFault::StopAfter);
            EXPECT_EQ(fs::exists(destination), reached_allocation) << "the destination stays as the run left it";
            // No family file is half-written.
            const auto index = qov_family_store::read_index(root);
            ASSERT_TRUE(index) << qov_family_store_contract::display(index.error());
            const auto member = YamlFamilyStore::observe_workspace(destination, "fam_x", root, "alloc_x");
            EXPECT_NE(member.kind, qov_family_store_contract::FamilyObservation::Kind::Malformed) << member.detail;
            if (!*index) {
                ++rows["no family"];
                EXPECT_FALSE(reached_allocation);
                return;
            }
            const auto row = (*index)->members.find(member_name("a"));
            if (row == (*index)->members.end()) {
                // Founded and not yet reserved, or a founded family whose disband did not happen.
                ++rows["empty family"];
                EXPECT_FALSE(reached_allocation) << "nothing is made before the reservation";
                return;
            }
            const auto& r = row->second;
            ++rows[std::string(qov_family_model::text_of(r.state))];
            if (r.state == qov_family_model::RowState::Ready) {
                if (!run.killed) {
                    EXPECT_THAT(run.failure.value_or(""), ::testing::HasSubstr("mark ready failed: "));
                }
                EXPECT_EQ(mode_of(destination), 0750u);
                return;
            }
            ASSERT_EQ(r.state, qov_family_model::RowState::Creating);
            if (run.killed) {
                EXPECT_EQ(r.last_error, std::nullopt) << "a killed run records nothing";
            } else {
                ASSERT_TRUE(run.failure);
                EXPECT_THAT(*run.failure, ::testing::HasSubstr("the `creating` row `a` and "));
            }
            // A stopped clone stays private until the step that publishes it.
            if (reached_allocation) {
                const bool published = run.n > mode_call || (run.n == mode_call && GetParam() == CallFault::StopAfter);
                EXPECT_EQ(mode_of(destination), published ? 0750u : 0700u);
            }
            // The family's rules refuse the name while the creating row stands; now and then
            // through the whole command, which must refuse without touching the disk.
            const auto taken = qov_family_model::transition::check_name_available(**index, member_name("a"));
            ASSERT_FALSE(taken);
            EXPECT_EQ(taken.error().kind, qov_family_model::transition::Refusal::Kind::NameTaken);
            if (run.n % 40 == 0) {
                ++real_retries;
                const auto again = clone(qov_test::Grounds::native(true), (base / "elsewhere").native());
                ASSERT_FALSE(again);
                EXPECT_EQ(again.error().code, qov_core::ErrorCode::PathCollision) << again.error().message;
                EXPECT_FALSE(fs::exists(base / "elsewhere"));
            }
        },
    });
    EXPECT_TRUE(enumeration.clean.succeeded);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << fmt::format("clone-local crash matrix, {}: {} calls enumerated, {} kill runs, {} whole retries, "
                             "rows {}, {:.1f} s\n",
                             qov_test::fault_name(GetParam()), enumeration.steps, kills, real_retries,
                             ::testing::PrintToString(rows), seconds);
    EXPECT_GT(rows["creating"], 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, CloneLocalCrash,
                         ::testing::Values(CallFault::Fail, CallFault::StopBefore, CallFault::StopAfter),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

}  // namespace
}  // namespace qov_local_clone_test
