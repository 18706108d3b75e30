// The merge start's managed parents as one checked action: what admission plans, that execution
// creates exactly the admitted plan and refuses anything else before touching the disk, and that
// an execution stopped anywhere is recognized and finished by the next admission and execution.

#include <gtest/gtest.h>

#include "../catalog_namespace/managed_layout.hpp"
#include "checked_artifact/coordinator/managed_parents.hpp"
#include "support/crash_driver.hpp"

namespace {

using namespace managed_layout;
namespace coordinator = qov_core::checked_artifact::coordinator;
namespace mp = coordinator::managed_parents;
using Purpose = managed::ManagedParentPurpose;
using Plan = mp::AdmissionPlanV1;
using qov_test::CallFault;

constexpr std::string_view workspace_id = "ws_test";

// A workspace with a fresh `.qov` beside a sealed catalog-final, seen through the provider's view
// of a retained catalog. `admit` lays out what the admission driver leaves behind.
struct Coordinator {
    Coordinator() {
        fsys::create_directories(root / ".qov");
        catalog_layout::complete_catalog(*fs, catalog, catalog_layout::bootstrap_record(), true);
        catalog_final.emplace(fs->open_directory(catalog).value());
    }

    mp::RetainedCatalogViewV1 view() const { return {host, *catalog_final, instance}; }

    CheckedResult<Plan> plan() const { return mp::plan_merge_start_admission(workspace_id, view()); }

    mp::AdmittedCheckedActionV1 admit(const mp::ScheduledCheckedActionV1& scheduled) const {
        const auto path = catalog / catalog_layout::action_directory_name({scheduled.reservation.action_digest});
        catalog_layout::action_directory(path, scheduled.reservation);
        catalog_layout::write(catalog / std::string(slots::infrastructure_name(slots::InfrastructureSlotV1::ActionAdmissionActive)),
                              records::ActionDirectoryAdmissionV1::idle().encode_canonical());
        return mp::bind_admitted(scheduled, {scheduled.reservation, catalog_layout::directory_identity(*fs, path)}).value();
    }

    // The admission of a fresh plan, laid out.
    mp::AdmittedCheckedActionV1 admit_planned() const {
        auto planned = plan();
        EXPECT_TRUE(planned) << planned.error().debug();
        return admit(std::get<Plan::Admit>(planned->value).scheduled);
    }

    CheckedResult<std::vector<Purpose>> execute(const mp::AdmittedCheckedActionV1& admitted,
                                                std::string_view id = workspace_id) const {
        return mp::execute_merge_start_managed_parents(id, admitted, view());
    }

    // Admission as the bootstrap runs it, then execution when there is something to do.
    std::optional<std::string> bootstrap() const {
        auto planned = plan();
        if (!planned) return planned.error().debug();
        std::optional<mp::AdmittedCheckedActionV1> admitted;
        if (auto* fresh = std::get_if<Plan::Admit>(&planned->value)) admitted = admit(fresh->scheduled);
        if (auto* resumed = std::get_if<Plan::Resume>(&planned->value)) admitted = std::move(resumed->admitted);
        if (!admitted) return std::nullopt;
        const auto done = execute(*admitted);
        if (!done) return done.error().debug();
        return std::nullopt;
    }

    // The workspace's names, and the catalog's names with the bytes of every file that records no
    // identity of a directory the run created (the intent rows and retired markers do).
    std::map<std::string, std::string> state() const {
        auto out = tree(root);
        for (const auto& entry : fsys::recursive_directory_iterator(catalog)) {
            const auto name = fsys::relative(entry.path(), catalog).string();
            const bool identities = name.find("bootstrap-intent-") != std::string::npos ||
                                    name.find("retired-bootstrap-marker-") != std::string::npos;
            out["catalog/" + name] = entry.is_directory() ? "dir" : identities ? "file" : qov_test::read_file(entry.path());
        }
        return out;
    }

    std::map<std::string, std::string> tree(const fsys::path& directory) const {
        std::map<std::string, std::string> out;
        for (const auto& entry : fsys::recursive_directory_iterator(directory)) {
            out[fsys::relative(entry.path(), directory).string()] =
                entry.is_directory() ? "dir" : qov_test::read_file(entry.path());
        }
        return out;
    }

    // Back to a fresh `.qov` (kept, so its identity holds) and a catalog without the admission.
    void reset() const {
        for (const auto& entry : fsys::directory_iterator(root / ".qov")) fsys::remove_all(entry.path());
        for (const auto& entry : fsys::directory_iterator(catalog)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("action-")) fsys::remove_all(entry.path());
        }
    }

    qov_test::TempDir tmp;
    std::shared_ptr<qov_test::FaultyFileSystem> fs = qov_test::FaultyFileSystem::on_admitted_volume();
    fsys::path root = tmp / "ws";
    fsys::path catalog = tmp / "catalog-final";
    HostManagedCatalog host{fs, root, catalog};
    std::optional<FsDirectory> catalog_final;
    cns::Digest32 instance = catalog_layout::filled(0x42);
};

std::string refusal(const CheckedFsError& error) { return error.debug(); }

std::string ambiguous(std::string_view fact, std::string_view detail) {
    return CheckedFsError::ambiguous(fact, detail).debug();
}

TEST(MergeStartParents, AFreshQovIsPlannedAsTwoRowsAndExecutedInPlanOrder) {
    Coordinator c;
    const auto planned = c.plan().value();
    const auto& scheduled = std::get<Plan::Admit>(planned.value).scheduled;
    ASSERT_EQ(scheduled.reservation.schedule.rows.size(), 2u);
    EXPECT_EQ(scheduled.reservation.schedule.rows[0].end_component - scheduled.reservation.schedule.rows[0].first_component, 1u);
    EXPECT_EQ(scheduled.reservation.schedule.rows[1].end_component - scheduled.reservation.schedule.rows[1].first_component, 2u);
    EXPECT_EQ(c.fs->mutating_calls(), 0u) << "planning writes nothing";

    const auto admitted = c.admit(scheduled);
    EXPECT_EQ(c.execute(admitted).value(), (std::vector<Purpose>{Purpose::QovMerge, Purpose::QovStashBundles}));
    EXPECT_EQ(c.tree(c.root), (std::map<std::string, std::string>{
                                  {".qov", "dir"}, {".qov/merge", "dir"}, {".qov/stash", "dir"}, {".qov/stash/bundles", "dir"}}));

    // Done: nothing to plan, nothing written; execution again only proves the parents.
    c.fs->restart_numbering();
    EXPECT_TRUE(std::holds_alternative<Plan::Nothing>(c.plan().value().value));
    EXPECT_EQ(c.execute(admitted).value(), (std::vector<Purpose>{Purpose::QovMerge, Purpose::QovStashBundles}));
    EXPECT_EQ(c.fs->mutating_calls(), 0u);
}

TEST(MergeStartParents, ParentsThatExistNeedNothingOrOneRow) {
    {
        Coordinator c;
        fsys::create_directories(c.root / ".qov/merge");
        fsys::create_directories(c.root / ".qov/stash/bundles");
        EXPECT_TRUE(std::holds_alternative<Plan::Nothing>(c.plan().value().value));
        EXPECT_EQ(c.fs->mutating_calls(), 0u);
    }
    {
        Coordinator c;
        fsys::create_directories(c.root / ".qov/merge");
        fsys::create_directories(c.root / ".qov/stash");
        const auto planned = c.plan().value();
        const auto& schedule = std::get<Plan::Admit>(planned.value).scheduled.reservation.schedule;
        ASSERT_EQ(schedule.rows.size(), 1u);
        EXPECT_EQ(schedule.rows[0].end_component - schedule.rows[0].first_component, 1u);
        EXPECT_EQ(c.execute(c.admit(std::get<Plan::Admit>(planned.value).scheduled)).value(),
                  std::vector<Purpose>{Purpose::QovStashBundles});
        EXPECT_TRUE(fsys::is_directory(c.root / ".qov/stash/bundles"));
    }
}

TEST(MergeStartParents, TheAdmittedActionMustBeTheScheduledOne) {
    Coordinator c;
    const auto planned = c.plan().value();
    const auto& scheduled = std::get<Plan::Admit>(planned.value).scheduled;
    const auto other = catalog_layout::reservation(0x33);
    auto altered = scheduled.reservation;
    altered.schedule.rows[1].end_ordinal += 1;
    auto redigested = scheduled.reservation;
    redigested.reservation_digest[0] ^= 1;
    for (const auto& reservation : {other, altered, redigested}) {
        EXPECT_EQ(refusal(mp::bind_admitted(scheduled, {reservation, catalog_records_fixture::linux_identity()}).error()),
                  ambiguous("checked action execution", "the admitted action is not the one this checked request scheduled"));
    }
    EXPECT_TRUE(mp::bind_admitted(scheduled, {scheduled.reservation, catalog_records_fixture::linux_identity()}));
}

// Each refusal comes before execution writes anything.
TEST(MergeStartParents, ExecutionRefusesAnotherActionOrAChangedPlanBeforeTouchingAnything) {
    struct Case {
        std::string name;
        std::function<void(Coordinator&)> meanwhile;
        std::string workspace;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"another workspace id", [](Coordinator&) {}, "ws_other",
         ambiguous("checked action execution", "the managed request belongs to another checked action")},
        {"a missing component made by another process",
         [](Coordinator& c) { fsys::create_directory(c.root / ".qov/stash"); }, std::string(workspace_id),
         ambiguous("managed-parent plan", "managed-parent plan does not match the admitted action")},
        {"a whole parent made by another process",
         [](Coordinator& c) { fsys::create_directory(c.root / ".qov/merge"); }, std::string(workspace_id),
         ambiguous("managed-parent plan", "managed-parent plan does not match the admitted action")},
        {"another provider instance", [](Coordinator& c) { c.instance[0] ^= 1; }, std::string(workspace_id),
         ambiguous("managed-parent plan", "managed-parent plan does not match the admitted action")},
    };
    for (const auto& k : cases) {
        Coordinator c;
        const auto admitted = c.admit_planned();
        k.meanwhile(c);
        const auto before = c.state();
        c.fs->restart_numbering();
        const auto done = c.execute(admitted, k.workspace);
        ASSERT_FALSE(done) << k.name;
        EXPECT_EQ(refusal(done.error()), k.expected) << k.name;
        EXPECT_EQ(c.fs->mutating_calls(), 0u) << k.name;
        EXPECT_EQ(c.state(), before) << k.name;
    }
}

TEST(MergeStartParents, ACreatedParentIsProvedAgainByItsFacadeUntilItIsReplaced) {
    Coordinator c;
    ASSERT_TRUE(c.execute(c.admit_planned()));
    managed::RetainedManagedParentProviderV1 provider(c.host, c.instance);
    auto facts = provider.observe_spec(catalog_layout::managed_path(".qov/merge")).value();
    const auto facade = mp::ManagedParentFacadeV1::from_retained_row(
        {facts.deepest.path, facts.deepest.identity, static_cast<std::uint8_t>(facts.deepest.mode), Purpose::QovMerge});
    EXPECT_EQ(facade.revalidate(c.host).value(), std::pair(facts.deepest.identity, Purpose::QovMerge));

    // Another directory under the same name (made first, so it cannot reuse the inode).
    fsys::create_directory(c.root / ".qov/merge.new");
    fsys::rename(c.root / ".qov/merge", c.root / ".qov/merge.old");
    fsys::rename(c.root / ".qov/merge.new", c.root / ".qov/merge");
    EXPECT_EQ(refusal(facade.revalidate(c.host).error()),
              ambiguous("checked action execution", "the managed parent changed since its retained proof was issued"));
    fsys::remove(c.root / ".qov/merge");
    EXPECT_EQ(refusal(facade.revalidate(c.host).error()),
              ambiguous("checked action execution", "the managed parent is no longer resident"));
}

// Stops execution before or after each of its mutating calls; the next admission recognizes the
// action it admitted (its directory holds intent rows now, and the paths may already be deeper
// than admitted) and the next execution finishes it as a run without a stop would have.
class MergeStartParentsCrash : public ::testing::TestWithParam<CallFault> {};

TEST_P(MergeStartParentsCrash, TheNextAdmissionAndExecutionFinishTheAction) {
    Coordinator c;
    ASSERT_EQ(c.bootstrap(), std::nullopt);
    const auto clean = c.state();
    c.reset();
    const auto enumerated = qov_test::enumerate_faults(
        *c.fs, GetParam(),
        {
            .prepare = [&] { c.reset(); },
            .operation = [&]() -> std::optional<std::string> {
                auto admitted = c.admit_planned();
                const auto done = c.execute(admitted);
                if (!done) return done.error().debug();
                return std::nullopt;
            },
            .check =
                [&](const qov_test::FaultRun& run) {
                    SCOPED_TRACE(std::string(qov_test::fault_name(run.fault)) + " at " + std::to_string(run.n) + " " +
                                 run.call->operation + " " + run.call->places);
                    if (run.fault == CallFault::Fail) {
                        EXPECT_TRUE(run.failure.has_value());
                    }
                    const auto planned = c.plan();
                    ASSERT_TRUE(planned) << planned.error().debug();
                    // Once execution has written an intent row, the action is never handed to the
                    // driver again (which refuses a directory holding more than its reservation).
                    bool started = false;
                    for (const auto& [name, bytes] : c.state()) {
                        started = started || name.find("bootstrap-intent-") != std::string::npos;
                    }
                    EXPECT_EQ(std::holds_alternative<Plan::Admit>(planned->value), !started);
                    ASSERT_EQ(c.bootstrap(), std::nullopt);
                    EXPECT_EQ(c.state(), clean);
                    c.fs->restart_numbering();
                    ASSERT_EQ(c.bootstrap(), std::nullopt);
                    EXPECT_EQ(c.fs->mutating_calls(), 0u);
                },
        });
    EXPECT_TRUE(enumerated.clean.succeeded);
    EXPECT_GT(enumerated.steps, 40u);
}

INSTANTIATE_TEST_SUITE_P(EachFault, MergeStartParentsCrash,
                         ::testing::Values(CallFault::StopBefore, CallFault::StopAfter, CallFault::Fail),
                         [](const auto& info) { return std::string(info.param == CallFault::StopBefore ? "StopBefore"
                                                                   : info.param == CallFault::StopAfter  ? "StopAfter"
                                                                                                         : "Fail"); });

// A row that has not started is never observed shallower than it is: a component another process
// made there after the first row began is still refused before the second row writes anything.
TEST(MergeStartParents, AStartedActionStillRefusesAForeignComponentInARowNotYetStarted) {
    Coordinator c;
    const auto admitted = c.admit_planned();
    // The first execution stops once `.qov/merge` is installed and its marker retired, before the
    // next intent write: the second row has not begun.
    const auto run = qov_test::run_with_fault(*c.fs, 0, CallFault::StopBefore, [&]() -> std::optional<std::string> {
        c.fs->on_call = [&](const qov_test::FileSystemCall& call) {
            for (const auto& place : call.places) {
                if (place.find("bootstrap-intent-scratch") != std::string::npos && fsys::exists(c.root / ".qov/merge") &&
                    !fsys::exists(c.root / ".qov/merge" / std::string(records::ownership_marker_name))) {
                    c.fs->at_call(c.fs->mutating_calls() + 1, CallFault::StopBefore);
                }
            }
        };
        const auto done = c.execute(admitted);
        return done ? std::nullopt : std::optional(done.error().debug());
    });
    ASSERT_TRUE(run.killed);
    ASSERT_TRUE(fsys::is_directory(c.root / ".qov/merge"));
    ASSERT_FALSE(fsys::exists(c.root / ".qov/stash"));

    fsys::create_directory(c.root / ".qov/stash");
    const auto before = c.state();
    c.fs->restart_numbering();
    const auto planned = c.plan();
    ASSERT_TRUE(planned) << planned.error().debug();
    EXPECT_TRUE(std::holds_alternative<Plan::Admit>(planned->value)) << "the resident action is not this plan's";
    const auto done = c.execute(admitted);
    ASSERT_FALSE(done);
    EXPECT_EQ(refusal(done.error()), ambiguous("managed-parent plan", "managed-parent plan does not match the admitted action"));
    EXPECT_EQ(c.fs->mutating_calls(), 0u);
    EXPECT_EQ(c.state(), before);
}

}  // namespace
