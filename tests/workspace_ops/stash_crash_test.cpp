// A stash push killed right after the first member's native save, before the bundle records it:
// the bundle left on disk must say that member was being saved, so a later command can tell the
// native stash it finds there from one it never asked for.
//
// The stop is the backend's crash point right after the native save, between the bundle write
// that says "saving" and the one that says "saved".

#include <gtest/gtest.h>

#include <algorithm>

#include "checkouts_fixture.hpp"
#include "git/backend.hpp"
#include "stash/bundle_files.hpp"
#include "support/crash_driver.hpp"
#include "workspace_ops/handle_stash/handle_stash.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using qov_core::stash::StashParticipation;
using qov_core::stash::StashPushLifecycle;
using qov_core::stash::StashRestoreState;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;

class StashCrash : public CheckoutsTest {};

TEST_F(StashCrash, KilledAfterTheFirstNativeSaveTheBundleOnDiskSaysSaving) {
    const auto base = checkout_workspace("template", {{"mem_a", "a"}, {"mem_b", "b"}});
    qov_test::write_file(base / "a/f0", "edited a\n");
    qov_test::write_file(base / "b/f0", "edited b\n");
    const fs::path root = dir("ws");
    const auto prepare = [&] {
        fs::remove_all(root);
        fs::copy(base, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };

    const auto faulty = FaultyFileSystem::make();
    const auto grounds = qov_test::Grounds::over(faulty, faulty);
    const auto push = [&]() -> std::optional<std::string> {
        msg::StashRequest request;
        request.meta = request_meta();
        request.op = msg::StashOp::push;
        request.stash_id = "stash_crash";
        const auto done = qov_test::run_command(msg::ActionKind::Stash, qov_core::workspace_ops::handle_stash::handle_stash,
                                                grounds, root, std::move(request), "op_crash");
        if (!done) return done.error().message;
        return std::nullopt;
    };

    // Where the first native save falls among the command's numbered steps.
    prepare();
    faulty->restart_numbering();
    ASSERT_FALSE(push());
    const auto steps = faulty->mutating_log();
    const auto save = std::ranges::find(steps, std::string("git stash save"), &qov_test::MutatingCall::operation);
    ASSERT_NE(save, steps.end());
    EXPECT_EQ(std::ranges::count(steps, std::string("git stash save"), &qov_test::MutatingCall::operation), 2);

    prepare();
    const auto run = qov_test::run_with_fault(*faulty, save->number, CallFault::StopAfter, push);
    ASSERT_TRUE(run.reached);
    ASSERT_TRUE(run.killed);

    const auto bundle = qov_core::stash::read_bundle(root, "stash_crash");
    ASSERT_TRUE(bundle) << bundle.error().debug();
    ASSERT_EQ(bundle->members.size(), 2u);
    const auto& first = bundle->members[0];
    const auto& second = bundle->members[1];
    EXPECT_EQ(first.member_id, "mem_a");
    EXPECT_EQ(first.participation, StashParticipation::Stashed);
    EXPECT_EQ(first.push_lifecycle, StashPushLifecycle::Saving);
    EXPECT_EQ(first.restore_state, StashRestoreState::Missing);
    EXPECT_EQ(first.native_stash_object_id, std::nullopt);
    EXPECT_EQ(second.member_id, "mem_b");
    EXPECT_EQ(second.push_lifecycle, StashPushLifecycle::Unattempted);

    // The save itself happened: the first member's native stash carries the bundle's message,
    // the second member was never touched.
    const std::string saved_a = qov_test::git_ok(root / "a", {"stash", "list", "--format=%gs"});
    EXPECT_NE(saved_a.find(first.full_stash_message), std::string::npos) << saved_a;
    EXPECT_EQ(qov_test::git_ok(root / "b", {"stash", "list"}), "");
    EXPECT_EQ(qov_test::read_file(root / "b/f0"), "edited b\n");
}

}  // namespace
