// The merge start's managed parents as one checked action over a workspace's completed catalog:
// what admission plans and admits, that execution creates exactly the admitted plan and refuses
// anything else before touching the disk, and that a created parent is proved again.

#include <gtest/gtest.h>

#include "../pre_catalog/catalog_layout.hpp"
#include "../lease_fixture.hpp"
#include "checked_artifact/bootstrap/catalog.hpp"
#include "checked_artifact/catalog_names.hpp"
#include "checked_artifact/coordinator/managed_parents.hpp"
#include "support/crash_driver.hpp"

namespace {

namespace fsys = std::filesystem;
namespace pre = qov_core::checked_artifact::pre_catalog;
namespace lease = qov_core::checked_artifact::catalog_lease;
namespace managed = qov_core::checked_artifact::bootstrap::managed;
namespace records = qov_core::checked_artifact::records;
namespace slots = qov_core::checked_artifact::protocol::slots;
namespace mp = qov_core::checked_artifact::coordinator::managed_parents;
using qov_core::checked_artifact::capability::CheckedFsError;
using qov_core::checked_artifact::capability::CheckedResult;
using qov_test::CallFault;
using Purpose = managed::ManagedParentPurpose;
using Plan = mp::AdmissionPlanV1;

// Used for admission and as the default for execution. Both must name the same workspace, because
// the ID is part of the action's identity.
constexpr std::string_view workspace_id = "ws_test";

std::string parents_ambiguous(std::string_view fact, std::string_view detail) {
    return CheckedFsError::ambiguous(fact, detail).debug();
}

// Works under a held lease with the catalog already complete, so the tests start at admission.
// Admission consumes the catalog it is given, while execution borrows one, which is why the
// helpers open a catalog again where they need it.
class ManagedParents : public qov_lease_test::HeldLeaseTest {
protected:
    void SetUp() override {
        HeldLeaseTest::SetUp();
        // A fatal failure in the base class ends just the base function, not this one. Without
        // this check the catalog would be opened on a fixture that is not ready.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(catalog());
    }

    fsys::path catalog_final() const { return qov() / qov_core::checked_artifact::catalog_names::catalog_final; }

    // The completed catalog, created on first use; later calls write nothing.
    CheckedResult<pre::OpaqueRetainedCatalogV1> catalog() const {
        return qov_core::checked_artifact::catalog::bootstrap::recover_or_create(
            witness(), qov_lease_test::fixed_random());
    }

    // Takes the catalog by value and moves it on. A test that needs a catalog after admission has
    // to open a second one.
    CheckedResult<std::optional<mp::AdmittedCheckedActionV1>> admit(pre::OpaqueRetainedCatalogV1 retained) const {
        return mp::admit_merge_start_managed_parents(workspace_id, std::move(retained));
    }
    // Two layers are unwrapped: the result, which holds a refusal, and the optional, which is
    // empty when no directory has to be created.
    mp::AdmittedCheckedActionV1 admitted() const {
        auto done = admit(catalog().value());
        EXPECT_TRUE(done && *done) << (done ? "nothing admitted" : done.error().debug());
        return std::move(**done);
    }
    CheckedResult<std::vector<Purpose>> execute(const mp::AdmittedCheckedActionV1& action,
                                                std::string_view id = workspace_id) const {
        return mp::execute_merge_start_managed_parents(id, action, catalog().value());
    }
    // Runs on a catalog opened earlier, so a test can open it, restart the call count and then
    // measure execution alone.
    CheckedResult<std::vector<Purpose>> execute_over(const pre::OpaqueRetainedCatalogV1& retained,
                                                     const mp::AdmittedCheckedActionV1& action,
                                                     std::string_view id = workspace_id) const {
        return mp::execute_merge_start_managed_parents(id, action, retained);
    }

    // Every name under `.qov` but the lease's, with each file's bytes.
    std::map<std::string, std::string> state() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : fsys::recursive_directory_iterator(qov())) {
            const auto name = fsys::relative(entry.path(), qov()).string();
            if (name.starts_with("locks")) continue;
            out[name] = entry.is_directory() ? "dir" : qov_test::read_file(entry.path());
        }
        return out;
    }
};

// Takes the number of components from each row's half-open range: a row from 1 to 3 has two.
std::vector<std::uint64_t> component_counts(const records::ActionCapacityReservationV1& reservation) {
    std::vector<std::uint64_t> out;
    for (const auto& row : reservation.schedule.rows) out.push_back(row.end_component - row.first_component);
    return out;
}

TEST_F(ManagedParents, AFreshQovIsAdmittedAsTwoRowsAndExecutedInPlanOrder) {
    fs_->restart_numbering();
    const auto action = admitted();
    // `.qov` itself exists, so `merge` lacks one component and `stash/bundles` lacks two. The
    // order of the counts is the order in which execution creates the parents.
    EXPECT_EQ(component_counts(action.admitted.reservation), (std::vector<std::uint64_t>{1, 2}));
    const auto idle = records::ActionDirectoryAdmissionV1::idle().encode_canonical();
    EXPECT_EQ(qov_test::read_file(catalog_final() / std::string(slots::infrastructure_name(
                                                        slots::InfrastructureSlotV1::ActionAdmissionActive))),
              std::string(idle.begin(), idle.end()))
        << "the admission ends idle";

    EXPECT_EQ(execute(action).value(), (std::vector<Purpose>{Purpose::QovMerge, Purpose::QovStashBundles}));
    EXPECT_TRUE(fsys::is_directory(qov() / "merge"));
    EXPECT_TRUE(fsys::is_directory(qov() / "stash/bundles"));
    // Being empty matters as much as being there: an ownership marker is placed in a new parent
    // during creation and must be gone by the end.
    EXPECT_TRUE(fsys::is_empty(qov() / "merge"));
    EXPECT_TRUE(fsys::is_empty(qov() / "stash/bundles"));

    // Done: nothing to admit and nothing written; execution again only proves the parents.
    auto first = catalog().value();
    const auto second = catalog().value();
    fs_->restart_numbering();
    EXPECT_EQ(admit(std::move(first)).value(), std::nullopt);
    EXPECT_EQ(execute_over(second, action).value(), (std::vector<Purpose>{Purpose::QovMerge, Purpose::QovStashBundles}));
    EXPECT_EQ(fs_->mutating_calls(), 0u);
}

TEST_F(ManagedParents, ParentsThatExistNeedNothingOrOneRow) {
    // The test makes these directories itself, so the later result shows that parents are accepted
    // by their presence, without a trace of an earlier checked action.
    fsys::create_directories(qov() / "merge");
    fsys::create_directories(qov() / "stash/bundles");
    const auto before = state();
    auto retained = catalog().value();
    fs_->restart_numbering();
    EXPECT_EQ(admit(std::move(retained)).value(), std::nullopt);
    EXPECT_EQ(fs_->mutating_calls(), 0u) << "no catalog write happens";
    EXPECT_EQ(state(), before);

    // Removes just the last directory and leaves `stash`, so the new row has one missing component
    // where a fresh `.qov` gave two. `merge` is complete and gets no row, and so it is also
    // missing from what execution returns.
    fsys::remove(qov() / "stash/bundles");
    const auto action = admitted();
    EXPECT_EQ(component_counts(action.admitted.reservation), std::vector<std::uint64_t>{1});
    EXPECT_EQ(execute(action).value(), std::vector<Purpose>{Purpose::QovStashBundles});
    EXPECT_TRUE(fsys::is_directory(qov() / "stash/bundles"));
}

// Binding compares the whole reservation. One candidate is unrelated, one has a changed row under
// the unchanged digest, and one has unchanged rows under a digest with one bit flipped. Comparing
// digests alone would let the second through, and comparing rows alone the third.
TEST_F(ManagedParents, TheAdmittedActionMustBeTheScheduledOne) {
    const auto planned = mp::plan_merge_start_admission(workspace_id, catalog().value()).value();
    // This is a reference into the plan, so the plan is kept in a named variable for as long as it
    // is used.
    const auto& scheduled = std::get<Plan::Admit>(planned.value).scheduled;
    auto altered = scheduled.reservation;
    altered.schedule.rows[1].end_ordinal += 1;
    auto redigested = scheduled.reservation;
    redigested.reservation_digest[0] ^= 1;
    for (const auto& reservation : {catalog_layout::reservation(0x33), altered, redigested}) {
        const auto bound = mp::bind_admitted(scheduled, {reservation, catalog_records_fixture::linux_identity()});
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().debug(), parents_ambiguous("checked action execution",
                                                   "the admitted action is not the one this checked request scheduled"));
    }
    EXPECT_TRUE(mp::bind_admitted(scheduled, {scheduled.reservation, catalog_records_fixture::linux_identity()}));
}

// Each refusal comes before execution writes anything.
TEST_F(ManagedParents, ExecutionRefusesAnotherActionOrAChangedPlanBeforeTouchingAnything) {
    struct Case {
        std::string name;
        std::string made;  // a directory another process makes after the admission
        std::string workspace;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"another workspace id", "", "ws_other",
         parents_ambiguous("checked action execution", "the managed request belongs to another checked action")},
        {"a missing component made by another process", "stash", std::string(workspace_id),
         parents_ambiguous("managed-parent plan", "managed-parent plan does not match the admitted action")},
        {"a whole parent made by another process", "merge", std::string(workspace_id),
         parents_ambiguous("managed-parent plan", "managed-parent plan does not match the admitted action")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Brings the workspace back to its state before an admission: no parents, and no action
        // directory from the previous case. An action left behind would change what the next
        // admission plans. The name filter spares the rest of the catalog.
        for (const auto name : {"merge", "stash"}) fsys::remove_all(qov() / name);
        for (const auto& entry : fsys::directory_iterator(catalog_final())) {
            if (entry.path().filename().string().starts_with("action-") &&
                entry.path().filename().string().ends_with("-v1") && entry.is_directory()) {
                fsys::remove_all(entry.path());
            }
        }
        const auto action = admitted();
        // The directory appears between admission and execution. With `stash` there, the second
        // row would need one component instead of two; with `merge` there, the first row would
        // have nothing left to create. Either way the plan observed now differs from the admitted
        // one. The snapshot is taken afterwards, so it includes this directory.
        if (!k.made.empty()) fsys::create_directory(qov() / k.made);
        const auto before = state();
        const auto retained = catalog().value();
        fs_->restart_numbering();
        const auto done = execute_over(retained, action, k.workspace);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().debug(), k.expected);
        EXPECT_EQ(fs_->mutating_calls(), 0u);
        EXPECT_EQ(state(), before);
    }
}

TEST_F(ManagedParents, ACreatedParentIsProvedAgainByItsFacadeUntilItIsReplaced) {
    ASSERT_TRUE(execute(admitted()));
    const auto retained = catalog().value();
    managed::RetainedManagedParentProviderV1 provider(retained);
    const auto facts = provider.observe_spec(catalog_layout::managed_path(".qov/merge")).value();
    // The facade holds the identity observed at this moment. Revalidation looks the path up again
    // and compares, so the proof is tied to this directory and not to its name.
    const auto facade = mp::ManagedParentFacadeV1::from_retained_row(
        {facts.components, facts.identity, static_cast<std::uint8_t>(facts.mode), Purpose::QovMerge});
    EXPECT_EQ(facade.revalidate(retained).value(), std::pair(facts.identity, Purpose::QovMerge));

    // Another directory under the same name (made first, so it cannot reuse the inode).
    fsys::create_directory(qov() / "merge.new");
    fsys::rename(qov() / "merge", qov() / "merge.old");
    fsys::rename(qov() / "merge.new", qov() / "merge");
    EXPECT_EQ(facade.revalidate(retained).error().debug(),
              parents_ambiguous("checked action execution",
                                "the managed parent changed since its retained proof was issued"));
    // Removes the replacement as well, so nothing is left under the name. That is reported
    // differently from a changed parent, which lets a caller tell a missing directory from a
    // swapped one.
    fsys::remove(qov() / "merge");
    EXPECT_EQ(facade.revalidate(retained).error().debug(),
              parents_ambiguous("checked action execution", "the managed parent is no longer resident"));
}

// An execution stopped midway is taken up by the next admission as the action it admitted,
// although the paths may be deeper than admitted by then; but a row that has not started is never
// observed shallower than it is, so a component another process made there is still refused
// before the second row writes anything.
TEST_F(ManagedParents, AStartedActionStillRefusesAForeignComponentInARowNotYetStarted) {
    const auto action = admitted();
    // The first execution stops once `.qov/merge` is installed and its marker retired, before the
    // next intent write: the second row has not begun.
    const auto run = qov_test::run_with_fault(*fs_, 0, CallFault::StopBefore, [&]() -> std::optional<std::string> {
        fs_->on_call = [&](const qov_test::FileSystemCall& call) {
            for (const auto& place : call.places) {
                // While the first row is being worked on, `merge` is either missing or still holds
                // its marker, so its own intent writes do not match. The condition first holds
                // when the second row begins to write its intent.
                if (place.find("bootstrap-intent-scratch") != std::string::npos && fsys::exists(qov() / "merge") &&
                    !fsys::exists(qov() / "merge" / std::string(records::ownership_marker_name))) {
                    // The stop is set relative to the running count, so the test does not depend
                    // on how many calls the first row takes.
                    fs_->at_call(fs_->mutating_calls() + 1, CallFault::StopBefore);
                }
            }
        };
        const auto done = execute(action);
        return done ? std::nullopt : std::optional(done.error().debug());
    });
    // These checks confirm that the stop fell between the rows, with the first parent in place and
    // nothing of the second. Elsewhere the rest of the test would prove something different.
    ASSERT_TRUE(run.killed);
    ASSERT_TRUE(fsys::is_directory(qov() / "merge"));
    ASSERT_FALSE(fsys::exists(qov() / "stash"));

    // Without interference the stopped action is handed to execution again as it stands.
    const auto resumed = mp::plan_merge_start_admission(workspace_id, catalog().value()).value();
    // `merge` now exists, deeper than at admission, and the stopped action is still recognised and
    // returned unchanged, so the reservation made for it stays in use.
    ASSERT_TRUE(std::holds_alternative<Plan::Resume>(resumed.value));
    EXPECT_EQ(std::get<Plan::Resume>(resumed.value).admitted.admitted, action.admitted);

    fsys::create_directory(qov() / "stash");
    const auto before = state();
    const auto retained = catalog().value();
    // The count restarts before planning, so the zero below covers planning as well as the refused
    // execution.
    fs_->restart_numbering();
    const auto planned = mp::plan_merge_start_admission(workspace_id, retained).value();
    EXPECT_TRUE(std::holds_alternative<Plan::Admit>(planned.value)) << "the resident action is not this plan's";
    // Runs the originally admitted action, not the new plan. Its second row was admitted with two
    // missing components and has not started, so the foreign `stash` cannot be taken for its own
    // progress.
    const auto done = execute_over(retained, action);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().debug(), parents_ambiguous("managed-parent plan", "managed-parent plan does not match the admitted action"));
    EXPECT_EQ(fs_->mutating_calls(), 0u);
    EXPECT_EQ(state(), before);
}

}  // namespace
