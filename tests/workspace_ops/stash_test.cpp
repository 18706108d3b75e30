/*
 * Exercises the stash command on real repositories: one push saves a native Git stash in each
 * selected repository and records them together in a bundle file, which apply, pop, drop and list
 * later work from. The tests compare three views that have to agree: the response, the bundle on
 * disk and Git's own stash list. Most go through the whole command with the fixture's helpers. The
 * two about repositories that change between planning and saving call the push and restore
 * functions directly, so that they can pass a Git backend that makes the change. A bundle file
 * disappears once its members are finished, and several tests use that as the sign of completion.
 */
#include <gtest/gtest.h>

#include <map>

#include "changing_git.hpp"
#include "checkouts_fixture.hpp"
#include "operation/operation_services.hpp"
#include "workspace_ops/handle_stash/commands.hpp"
#include "stash/bundle_files.hpp"
#include "workspace_ops/handle_stash/handle_stash.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using qov_core::ErrorCode;
using qov_core::ModelError;
using StashOp = msg::StashOp;
using Lifecycle = msg::StashPushLifecycle;
using Restore = msg::StashRestoreState;

class Stash : public CheckoutsTest {
protected:
    // Without an id, push generates one, while the restoring operations and drop look for an
    // eligible bundle themselves.
    static msg::StashRequest request(StashOp op, std::optional<std::string> id = std::nullopt) {
        msg::StashRequest r;
        r.meta = request_meta();
        r.op = op;
        r.stash_id = std::move(id);
        return r;
    }
    // Each call gets its own Git backend, so what a later command knows of an earlier one comes
    // from the bundle file and the repositories.
    static qov_core::Result<msg::StashResponse> run(const fs::path& cwd, msg::StashRequest r) {
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::Stash, qov_core::workspace_ops::handle_stash::handle_stash, qov_test::grounds_of(git), cwd, std::move(r), "op_" + r.meta.request_id);
    }
    // For commands that must succeed. A failure is reported without ending the test and a default
    // response is returned, because a gtest ASSERT cannot be used in a function that returns a
    // value. The message, and with it the call to error(), is evaluated only when the expectation
    // fails.
    static msg::StashResponse ok(const fs::path& cwd, msg::StashRequest r) {
        auto answer = run(cwd, std::move(r));
        EXPECT_TRUE(answer) << answer.error().debug();
        return answer ? std::move(*answer) : msg::StashResponse{};
    }
    // The returned reference points into the answer, so the answer has to outlive it. A temporary
    // answer will do only within a single expression.
    static const msg::StashBundle& bundle_row(const msg::StashResponse& answer) { return answer.bundles->at(0); }
    // Returns the stash messages newest first, as Git lists them, and an empty list when there are
    // none. For "x\ny" the first pass finds the break at 1, stores "x" and moves to 2; the second
    // finds no break, stores "y" and ends the loop. A trailing newline in the output would add an
    // empty last entry.
    static std::vector<std::string> native_stashes(const fs::path& repo) {
        std::vector<std::string> lines;
        std::string out = qov_test::git_ok(repo, {"stash", "list", "--format=%gs"});
        for (std::size_t at = 0; !out.empty() && at != std::string::npos;) {
            const std::size_t end = out.find('\n', at);
            lines.push_back(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? end : end + 1;
        }
        return lines;
    }
    static bool bundle_exists(const fs::path& root, const std::string& id) {
        return fs::exists(qov_core::stash::bundle_path(root, id));
    }
    // Members a and b, each with an edit of f0, and the workspace's manifest and lock.
    struct EditedPair {
        fs::path root;
        qov_core::artifact::ManifestArtifact manifest;
        qov_core::artifact::LockArtifact lock;
    };
    // Reads the manifest and lock as well, because the tests that use it call the command
    // functions directly and must supply them. On a failed read the default values let the
    // function return after the failure has been recorded.
    EditedPair edited_pair(const std::string& name) {
        const auto root = checkout_workspace(name, {{"mem_a", "a"}, {"mem_b", "b"}});
        auto manifest = qov_core::artifact::read_manifest(root);
        auto lock = qov_core::artifact::read_lock(root);
        EXPECT_TRUE(manifest && lock);
        qov_test::write_file(root / "a/f0", "edited a\n");
        qov_test::write_file(root / "b/f0", "edited b\n");
        return {root, manifest.value_or(qov_core::artifact::ManifestArtifact{}), lock.value_or(qov_core::artifact::LockArtifact{})};
    }
    // Gives the stored form of the bundle, whose types and enums differ from the message types
    // that bundle_row returns. Tests compare each with its own set of enum values.
    static qov_core::stash::StashBundle bundle_on_disk(const fs::path& root, const std::string& id) {
        auto bundle = qov_core::stash::read_bundle(root, id);
        EXPECT_TRUE(bundle) << bundle.error().debug();
        return bundle ? *bundle : qov_core::stash::StashBundle{};
    }
};

TEST_F(Stash, PushThenPopRoundTripsTwoMembersWithUntrackedFiles) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}});
    qov_test::write_file(root / "a/f0", "edited a\n");
    qov_test::write_file(root / "a/new.txt", "untracked\n");
    qov_test::write_file(root / "b/f0", "staged b\n");
    // b's edit is staged and a's is not, so the two dirty summaries differ and the pop has an
    // index entry to restore.
    qov_test::git_ok(root / "b", {"add", "f0"});

    auto push = request(StashOp::push);
    push.include_untracked = true;
    push.message = "before the release";
    const auto pushed = ok(root, push);
    EXPECT_EQ(pushed.envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    ASSERT_EQ(pushed.envelope.members.size(), 2u);
    for (const auto& row : pushed.envelope.members) {
        EXPECT_EQ(row.status, msg::MemberStatus::ok);
        EXPECT_EQ(row.target_kind, msg::TargetKind::Member);
        EXPECT_FALSE(row.error);
    }
    const auto& bundle = bundle_row(pushed);
    const std::string id = bundle.stash_id;
    // No id was requested, so only the prefix of the generated one can be predicted.
    EXPECT_TRUE(id.starts_with("stash_unix_ms_")) << id;
    EXPECT_EQ(bundle.selected_members, (std::vector<std::string>{"mem_a", "mem_b"}));
    EXPECT_TRUE(bundle.include_untracked);
    const auto on_disk = bundle_on_disk(root, id);
    ASSERT_EQ(on_disk.members.size(), 2u);
    for (const auto& member : on_disk.members) {
        EXPECT_EQ(member.push_lifecycle, qov_core::stash::StashPushLifecycle::Saved) << member.member_id;
        EXPECT_EQ(member.restore_state, qov_core::stash::StashRestoreState::Pending) << member.member_id;
        // Each repository holds just this one stash, so it is the newest entry in both.
        EXPECT_EQ(member.native_stash_display_ref, "stash@{0}");
        EXPECT_EQ(member.full_stash_message, "qov:" + id + ": before the release");
        EXPECT_EQ(member.branch_before, "main");
        const auto native = native_stashes(root / member.path);
        ASSERT_EQ(native.size(), 1u);
        // Git puts "On main: " in front of a stash message, so the native line is longer than the
        // message stored in the bundle.
        EXPECT_EQ(native[0], "On main: qov:" + id + ": before the release");
        EXPECT_EQ(member.native_stash_object_id, qov_test::rev_parse(root / member.path, "stash@{0}"));
    }
    // a has an unstaged edit of f0 and an untracked file, which set the second and third flags.
    // b's edit is staged, which sets the first one alone.
    EXPECT_EQ(on_disk.members[0].dirty_summary, (qov_core::stash::StashDirtySummary{false, true, true, false}));
    EXPECT_EQ(on_disk.members[1].dirty_summary, (qov_core::stash::StashDirtySummary{true, false, false, false}));
    // The saved changes have left the working trees: the untracked file is gone and b's f0 is back
    // to its committed text.
    EXPECT_FALSE(fs::exists(root / "a/new.txt"));
    EXPECT_EQ(qov_test::read_file(root / "b/f0"), "mem_b v0\n");

    // The pop names no id and finds the one bundle there is.
    const auto popped = ok(root, request(StashOp::pop));
    EXPECT_EQ(popped.envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    ASSERT_EQ(popped.envelope.members.size(), 2u);
    for (const auto& member : bundle_row(popped).members) {
        EXPECT_EQ(member.restore_state, Restore::popped);
        // A popped stash has left Git's list, so the position stash@{0} no longer means it and is
        // cleared. The object id still identifies the commit that was saved.
        EXPECT_EQ(member.native_stash_display_ref, std::nullopt);
        EXPECT_TRUE(member.native_stash_object_id);
    }
    // With both members popped, nothing in the bundle remains to be done, and its file is removed.
    EXPECT_FALSE(bundle_exists(root, id));
    EXPECT_EQ(qov_test::read_file(root / "a/f0"), "edited a\n");
    EXPECT_EQ(qov_test::read_file(root / "a/new.txt"), "untracked\n");
    EXPECT_EQ(qov_test::git_ok(root / "b", {"diff", "--cached", "--name-only"}), "f0") << "the index is restored";
    EXPECT_TRUE(native_stashes(root / "a").empty());
    EXPECT_TRUE(native_stashes(root / "b").empty());
}

TEST_F(Stash, WhatEachRepositoryHasToKeepDecidesItsRow) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}, {"mem_c", "c"}});
    // The untracked file does not count as something to keep, because the first push does not ask
    // for untracked files.
    qov_test::write_file(root / "a/only-untracked", "x\n");
    // The ignore rule is committed so that it is not a change itself; build.log is then the only
    // thing in b that a push could pick up.
    qov_test::commit_file(root / "b", ".gitignore", "*.log\n", "ignore logs");
    qov_test::write_file(root / "b/build.log", "x\n");

    auto plain = request(StashOp::push, "stash_plain");
    const auto answer = ok(root, plain);
    EXPECT_EQ(answer.envelope.meta.aggregate_status, msg::AggregateStatus::Ok) << "every row had nothing to keep";
    for (const auto& row : answer.envelope.members) EXPECT_EQ(row.status, msg::MemberStatus::noop);
    for (const auto& member : bundle_row(answer).members) {
        EXPECT_EQ(member.participation, msg::StashParticipation::empty);
        EXPECT_EQ(member.push_lifecycle, Lifecycle::empty);
        EXPECT_EQ(member.restore_state, Restore::noop);
    }
    EXPECT_TRUE(bundle_exists(root, "stash_plain")) << "written even when nothing was kept";

    // Ignored files alone do not make the first row dirty, but key 6 keeps them.
    auto ignored = request(StashOp::push, "stash_ignored");
    ignored.include_ignored = true;
    ignored.meta.selection = select({"mem_b"});
    // Copied from the real request before dry_run is set, so that both use the same id and
    // options. The dry run leaves the id free; the real push below could not use it otherwise.
    auto dry = ignored;
    dry.meta.dry_run = true;
    const auto planned = ok(root, dry);
    EXPECT_EQ(planned.envelope.meta.aggregate_status, msg::AggregateStatus::Accepted);
    EXPECT_EQ(planned.envelope.members.at(0).status, msg::MemberStatus::planned);
    EXPECT_EQ(bundle_row(planned).members.at(0).push_lifecycle, Lifecycle::empty);
    EXPECT_TRUE(bundle_row(planned).members.at(0).dirty_summary.ignored);
    EXPECT_FALSE(bundle_exists(root, "stash_ignored"));
    const auto saved = ok(root, ignored);
    const auto& member = bundle_row(saved).members.at(0);
    EXPECT_EQ(member.participation, msg::StashParticipation::stashed);
    EXPECT_EQ(member.push_lifecycle, Lifecycle::saved);
    EXPECT_EQ(member.restore_state, Restore::pending);
    EXPECT_FALSE(fs::exists(root / "b/build.log"));
}

TEST_F(Stash, PushRefusalsWriteNothing) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}});
    qov_test::write_file(root / "a/f0", "edited\n");
    // Takes the id for the cases below, and leaves one native stash in a as the count they are
    // measured against.
    ASSERT_EQ(run(root, request(StashOp::push, "stash_taken"))->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    // Gives a something new to save. A push that started work before refusing would take this edit
    // out of the file and raise a's stash count to two.
    qov_test::write_file(root / "a/f0", "edited again\n");
    struct Case {
        std::string name;
        msg::StashRequest request;
        ModelError error;
    };
    const std::string malformed = "stash_id must start with stash_ and contain only portable characters";
    // A dry run has to refuse a taken id as well, and not promise a push that would then fail.
    auto taken_dry = request(StashOp::push, "stash_taken");
    taken_dry.meta.dry_run = true;
    // The id becomes part of the bundle's file path, so besides a missing or bare prefix, blanks
    // and path separators are refused too.
    const Case cases[] = {
        {"bare prefix", request(StashOp::push, "stash_"), ModelError(ErrorCode::InvalidRequest, malformed)},
        {"blank", request(StashOp::push, "stash_a b"), ModelError(ErrorCode::InvalidRequest, malformed)},
        {"slash", request(StashOp::push, "stash_a/../b"), ModelError(ErrorCode::InvalidRequest, malformed)},
        {"other prefix", request(StashOp::push, "stashed"), ModelError(ErrorCode::InvalidRequest, malformed)},
        {"existing", request(StashOp::push, "stash_taken"),
         ModelError(ErrorCode::InvalidRequest, "stash bundle 'stash_taken' already exists")},
        {"existing, dry run", taken_dry,
         ModelError(ErrorCode::InvalidRequest, "stash bundle 'stash_taken' already exists")},
    };
    for (const Case& c : cases) {
        const auto answer = run(root, c.request);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.name;
        EXPECT_EQ(native_stashes(root / "a").size(), 1u) << c.name;
        EXPECT_EQ(qov_test::read_file(root / "a/f0"), "edited again\n") << c.name;
    }

    // With no selection the push covers both members, so one absent checkout refuses the whole
    // command, even though a has an edit that could be saved.
    fs::remove_all(root / "b");
    const auto gone = run(root, request(StashOp::push, "stash_gone"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), qov_core::model::member_not_found("mem_b", "selected target 'mem_b' is not materialized"));
    EXPECT_FALSE(bundle_exists(root, "stash_gone"));
}

// Every member is planned before anything is written, the members read side by side: the refusal
// is the one of the first target in order that refuses, and no member is touched.
TEST_F(Stash, PlansRefuseWithTheFirstTargetInOrderAndTouchNothing) {
    // Four members allow two that could proceed to stand before two that refuse. That tests both
    // rules at once: which error wins, and that the earlier members are left alone.
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}, {"mem_c", "c"}, {"mem_d", "d"}});
    for (const char* path : {"a", "b", "c", "d"}) qov_test::write_file(root / path / "f0", "edited\n");
    ok(root, request(StashOp::push, "stash_all"));

    // c and d both refuse because of an untracked file, and the error must name c, the first in
    // target order, whichever of them is read first.
    for (const char* path : {"c", "d"}) qov_test::write_file(root / path / "stray", "untracked\n");
    const auto dirty = run(root, request(StashOp::pop, "stash_all"));
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error().member_id, "mem_c") << dirty.error().debug();
    EXPECT_EQ(dirty.error().code, ErrorCode::DirtyMember);
    for (const char* path : {"a", "b"}) {
        EXPECT_NE(qov_test::read_file(root / path / "f0"), "edited\n") << path << ": nothing is restored";
        EXPECT_EQ(native_stashes(root / path).size(), 1u) << path;
    }
    EXPECT_EQ(bundle_on_disk(root, "stash_all").members.at(0).restore_state,
              qov_core::stash::StashRestoreState::Pending);

    // a now has a change that a push starting too early would save. The count of one below is the
    // stash left from stash_all.
    qov_test::write_file(root / "a/f0", "edited again\n");
    fs::remove_all(root / "d");
    fs::remove_all(root / "c");
    const auto gone = run(root, request(StashOp::push, "stash_gone"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), qov_core::model::member_not_found("mem_c", "selected target 'mem_c' is not materialized"));
    EXPECT_FALSE(bundle_exists(root, "stash_gone"));
    EXPECT_EQ(native_stashes(root / "a").size(), 1u);
    EXPECT_EQ(qov_test::read_file(root / "a/f0"), "edited again\n");
}

TEST_F(Stash, AMemberOfAnotherSourceKindIsRefused) {
    auto archive = member("mem_z", "z");
    // The type is changed before the workspace is written, so the manifest declares mem_z as an
    // archive and the push refuses it by its declared kind.
    archive.type = qov_core::artifact::ArtifactSourceKind::Archive;
    const auto root = workspace("ws", {archive}, {{"mem_z", lock_row("z", "src_z")}});
    const auto answer = run(root, request(StashOp::push, "stash_z"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              ModelError(ErrorCode::UnsupportedSourceKind, "stash supports only git members; 'mem_z' is not git"));
}

TEST_F(Stash, AFailedNativeSaveIsRecordedAndLeavesTheBundleBehindItsRestores) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}});
    qov_test::write_file(root / "a/f0", "edited a\n");
    qov_test::write_file(root / "b/f0", "edited b\n");
    // A stale lock of the stash reference makes the second native save fail.
    qov_test::write_file(root / "b/.git/refs/stash.lock", "");

    // A member whose save fails does not turn the whole command into an error. The response still
    // arrives, with Partial as its status and the error in b's row, because a's stash exists and
    // has to be reported.
    const auto pushed = ok(root, request(StashOp::push, "stash_half"));
    EXPECT_EQ(pushed.envelope.meta.aggregate_status, msg::AggregateStatus::Partial);
    const auto& failed_row = pushed.envelope.members.at(1);
    EXPECT_EQ(failed_row.status, msg::MemberStatus::failed);
    ASSERT_TRUE(failed_row.error);
    EXPECT_EQ(failed_row.error->member_id, "mem_b");
    EXPECT_EQ(failed_row.error->member_path, "b");
    EXPECT_EQ(failed_row.error->target_kind, msg::TargetKind::Member);
    auto on_disk = bundle_on_disk(root, "stash_half");
    EXPECT_EQ(on_disk.members[0].push_lifecycle, qov_core::stash::StashPushLifecycle::Saved);
    const auto& failed = on_disk.members[1];
    EXPECT_EQ(failed.push_lifecycle, qov_core::stash::StashPushLifecycle::Failed);
    // Missing here means that there is no native stash to restore, since the save never completed.
    EXPECT_EQ(failed.restore_state, qov_core::stash::StashRestoreState::Missing);
    ASSERT_TRUE(failed.error);
    // The bundle stores the error code as its name, not as an enum value, so the row's code is
    // converted before comparing.
    EXPECT_EQ(failed.error->code, std::string(qov_core::model::error_code_name(failed_row.error->code)));
    EXPECT_EQ(failed.error->message, failed_row.error->message);
    EXPECT_EQ(qov_test::read_file(root / "b/f0"), "edited b\n") << "nothing was taken from b";

    // Only failures: Failed.
    auto alone = request(StashOp::push, "stash_alone");
    // b still has its edit and the stale lock, so this push selects a single member and fails on
    // it.
    alone.meta.selection = select({"mem_b"});
    EXPECT_EQ(ok(root, alone).envelope.meta.aggregate_status, msg::AggregateStatus::Failed);
    fs::remove(root / "b/.git/refs/stash.lock");
    // With this bundle gone, stash_half is the only one the drop without an id below can find.
    for (const char* id : {"stash_alone"}) fs::remove(qov_core::stash::bundle_path(root, id));

    // Apply passes the failed member over; drop needs the members named.
    auto apply = request(StashOp::apply, "stash_half");
    const auto applied = ok(root, apply);
    // The failed member has nothing to restore, so it gets no row and does not block a's restore.
    ASSERT_EQ(applied.envelope.members.size(), 1u);
    EXPECT_EQ(applied.envelope.members[0].member_id, "mem_a");
    EXPECT_EQ(qov_test::read_file(root / "a/f0"), "edited a\n");
    qov_test::git_ok(root / "a", {"checkout", "-q", "--", "f0"});
    // b's failed save leaves the bundle incomplete, and dropping it as a whole is refused. The
    // next drop names a and goes through.
    const auto drop = run(root, request(StashOp::drop));
    ASSERT_FALSE(drop);
    EXPECT_EQ(drop.error(),
              ModelError(ErrorCode::StashIncomplete, "partial stash restore requires an explicit member selection"));
    auto named = request(StashOp::drop, "stash_half");
    named.meta.selection = select({"mem_a"});
    const auto dropped = ok(root, named);
    EXPECT_EQ(bundle_row(dropped).members.at(0).restore_state, Restore::dropped);
    EXPECT_TRUE(native_stashes(root / "a").empty());
    EXPECT_TRUE(bundle_exists(root, "stash_half")) << "the failed member never finishes";
}

TEST_F(Stash, RestoreChecksEveryMemberFirstAndRecordsAConflict) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}});
    qov_test::write_file(root / "a/f0", "edited a\n");
    qov_test::write_file(root / "b/f0", "edited b\n");
    ok(root, request(StashOp::push, "stash_x"));

    auto dry = request(StashOp::pop, "stash_x");
    dry.meta.dry_run = true;
    const auto planned = ok(root, dry);
    EXPECT_EQ(planned.envelope.meta.aggregate_status, msg::AggregateStatus::Accepted);
    for (const auto& row : planned.envelope.members) EXPECT_EQ(row.status, msg::MemberStatus::planned);
    // A dry pop reports planned rows but leaves the restore state pending and the native stashes
    // in place.
    EXPECT_EQ(bundle_row(planned).members.at(0).restore_state, Restore::pending);
    EXPECT_EQ(native_stashes(root / "a").size(), 1u);

    // Only b is made dirty. a could be restored, so finding a's file unchanged shows that the
    // check covers both members before either is applied.
    qov_test::write_file(root / "b/stray", "untracked\n");
    const auto dirty = run(root, request(StashOp::apply));
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error(),
              ModelError(ErrorCode::DirtyMember,
                         "target 'mem_b' has local changes; stash restore requires a clean destination: commit or "
                         "stash them and run the restore again. Stash 'stash_x' keeps its changes to f0")
                  .with_member("mem_b", "b"));
    EXPECT_EQ(qov_test::read_file(root / "a/f0"), "mem_a v0\n") << "nothing applied anywhere";
    fs::remove(root / "b/stray");

    // b's HEAD moved on with its own change of the stashed file.
    qov_test::commit_file(root / "b", "f0", "committed b\n", "diverge");
    // b's commit leaves a clean working tree, so the check made beforehand passes. The conflict
    // shows up only during the apply itself, when a has already been restored.
    const auto conflicted = run(root, request(StashOp::apply));
    ASSERT_FALSE(conflicted);
    EXPECT_EQ(conflicted.error().code, ErrorCode::StashConflict) << conflicted.error().debug();
    EXPECT_EQ(conflicted.error().member_id, "mem_b");
    EXPECT_TRUE(conflicted.error().message.starts_with("member 'mem_b' at 'b': stash restore conflict: "));
    const auto on_disk = bundle_on_disk(root, "stash_x");
    // Progress is recorded member by member: a stays applied, while b stays pending with its error
    // stored, so a later command can tell which of them still needs work.
    EXPECT_EQ(on_disk.members[0].restore_state, qov_core::stash::StashRestoreState::Applied);
    EXPECT_EQ(on_disk.members[1].restore_state, qov_core::stash::StashRestoreState::Pending);
    ASSERT_TRUE(on_disk.members[1].error);
    EXPECT_EQ(on_disk.members[1].error->code, "StashConflict");

    // Drop finishes both, the applied member and the one whose apply conflicted.
    qov_test::git_ok(root / "b", {"reset", "-q", "--hard"});
    auto drop = request(StashOp::drop, "stash_x");
    // Applying leaves a native stash in Git's list, unlike popping, so drop has both stashes to
    // remove before the bundle can go.
    const auto dropped = ok(root, drop);
    EXPECT_FALSE(bundle_exists(root, "stash_x"));
    EXPECT_TRUE(native_stashes(root / "a").empty());
    EXPECT_TRUE(native_stashes(root / "b").empty());
}

TEST_F(Stash, ARepositoryChangedAfterThePlansAreReadIsTakenAsItIsAtItsTurn) {
    // The structured binding gives the root, manifest and lock as the command functions take them.
    const auto [root, manifest, lock] = edited_pair("ws");
    // The command functions take the file system, the Git backend and a context as arguments. The
    // fixture's run helper creates its own backend and would leave no place for the changing one.
    const auto fs_ = qov_core::operation::OperationServices::native().fs;
    qov_core::operation::OperationContext context;

    // b's file is edited again after its plan: the save keeps what is there at its turn.
    const ChangingBeforeTheirTurn editing(root / "a", [&] { qov_test::write_file(root / "b/f0", "edited b again\n"); });
    const auto pushed = qov_core::workspace_ops::handle_stash::commands::handle_stash_push(
        *fs_, editing, root, manifest, request(StashOp::push, "stash_x"), context);
    ASSERT_TRUE(pushed) << pushed.error().debug();
    EXPECT_EQ(pushed->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    // The stash holds the second edit, so the save works on the files as they are at b's turn and
    // not on what the plan had read.
    EXPECT_EQ(qov_test::git_ok(root / "b", {"show", "stash@{0}:f0"}), "edited b again");
    EXPECT_EQ(qov_test::read_file(root / "b/f0"), "mem_b v0\n");

    // b's HEAD moves on with its own change of the stashed file after its plan: its pop conflicts.
    const ChangingBeforeTheirTurn committing(root / "a",
                                             [&] { qov_test::commit_file(root / "b", "f0", "committed b\n", "diverge"); });
    // b was clean and unmoved when it was planned, so the pop gets past its checks and meets the
    // new commit only at b's turn.
    const auto popped = qov_core::workspace_ops::handle_stash::commands::handle_stash_restore(
        *fs_, committing, root, manifest, lock, request(StashOp::pop, "stash_x"), context);
    ASSERT_FALSE(popped);
    EXPECT_EQ(popped.error().code, ErrorCode::StashConflict) << popped.error().debug();
    EXPECT_EQ(popped.error().member_id, "mem_b");
    EXPECT_EQ(qov_test::read_file(root / "a/f0"), "edited a\n");
    // The earlier member is not undone: a keeps its popped state and its restored file. b keeps
    // both its native stash and its pending state, so its changes are not lost.
    const auto on_disk = bundle_on_disk(root, "stash_x");
    EXPECT_EQ(on_disk.members[0].restore_state, qov_core::stash::StashRestoreState::Popped);
    EXPECT_EQ(on_disk.members[1].restore_state, qov_core::stash::StashRestoreState::Pending);
    EXPECT_EQ(native_stashes(root / "b").size(), 1u);
}

TEST_F(Stash, AStashMadeByHandAfterThePlansAreReadIsTakenAsItIsAtItsTurn) {
    const auto [root, manifest, lock] = edited_pair("ws");
    const auto fs_ = qov_core::operation::OperationServices::native().fs;
    qov_core::operation::OperationContext context;

    // b's changes go into a stash of the user's own after its plan: at its turn there is nothing
    // left to save, and the user's stash is left as it is.
    const ChangingBeforeTheirTurn stashing(root / "a", [&] { qov_test::git_ok(root / "b", {"stash", "push", "-q"}); });
    // The user's stash leaves b clean between its plan and its turn, so the plan expects changes
    // that are no longer there.
    const auto pushed = qov_core::workspace_ops::handle_stash::commands::handle_stash_push(
        *fs_, stashing, root, manifest, request(StashOp::push, "stash_x"), context);
    ASSERT_TRUE(pushed) << pushed.error().debug();
    EXPECT_EQ(pushed->envelope.meta.aggregate_status, msg::AggregateStatus::Partial);
    const auto after_push = bundle_on_disk(root, "stash_x");
    EXPECT_EQ(after_push.members[0].push_lifecycle, qov_core::stash::StashPushLifecycle::Saved);
    // b counts as failed and not as empty, because its plan had found something to save. The
    // status above is therefore Partial.
    EXPECT_EQ(after_push.members[1].push_lifecycle, qov_core::stash::StashPushLifecycle::Failed);
    // The one stash in b is the user's, recognisable by the lack of the "qov:" marker. It must not
    // be recorded as the bundle's own.
    ASSERT_EQ(native_stashes(root / "b").size(), 1u);
    EXPECT_EQ(native_stashes(root / "b")[0].find("qov:"), std::string::npos) << native_stashes(root / "b")[0];
    EXPECT_EQ(qov_test::read_file(root / "b/f0"), "mem_b v0\n");

    // With both saved, the user stashes a change of b's of their own after the pop's plans: b's
    // pop restores the workspace stash, now second in b's list, and leaves the user's.
    const auto [other, other_manifest, other_lock] = edited_pair("ws_pop");
    ok(other, request(StashOp::push, "stash_y"));
    // f1 is a new file, so -u is needed for Git to stash it at all. Using a file other than f0
    // keeps the user's change from colliding with the one the pop restores.
    const ChangingBeforeTheirTurn stashing_again(other / "a", [&] {
        qov_test::write_file(other / "b/f1", "the user's\n");
        qov_test::git_ok(other / "b", {"stash", "push", "-q", "-u", "-m", "the user's own"});
    });
    const auto popped = qov_core::workspace_ops::handle_stash::commands::handle_stash_restore(
        *fs_, stashing_again, other, other_manifest, other_lock, request(StashOp::pop, "stash_y"), context);
    ASSERT_TRUE(popped) << popped.error().debug();
    EXPECT_EQ(popped->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_EQ(qov_test::read_file(other / "a/f0"), "edited a\n");
    EXPECT_EQ(qov_test::read_file(other / "b/f0"), "edited b\n");
    EXPECT_FALSE(fs::exists(other / "b/f1"));
    // The user's later stash moved to stash@{0} and pushed the workspace's down to stash@{1}.
    // Popping the newest entry would have restored f1 and left f0 behind; the remaining list shows
    // that the right one was taken.
    EXPECT_EQ(native_stashes(other / "b"), std::vector<std::string>{"On main: the user's own"});
    EXPECT_FALSE(bundle_exists(other, "stash_y"));
}

TEST_F(Stash, ApplyWithoutABundleToActOnIsStashNotFound) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}});
    const ModelError not_found(ErrorCode::StashNotFound, "no eligible stash bundle");
    // There is no bundle at all yet, which gives the same error as the later case where one exists
    // but has already been applied.
    const auto answer = run(root, request(StashOp::apply));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), not_found);
    qov_test::write_file(root / "a/f0", "x\n");
    ok(root, request(StashOp::push, "stash_s"));

    // Once applied, the bundle is no candidate for another apply, but drop still finishes it.
    EXPECT_EQ(bundle_row(ok(root, request(StashOp::apply))).members.at(0).restore_state, Restore::applied);
    // Throws away the applied edit so that the working tree is clean again; the second apply is
    // then refused for want of a bundle and not for local changes.
    qov_test::git_ok(root / "a", {"checkout", "-q", "--", "f0"});
    const auto twice = run(root, request(StashOp::apply));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), not_found);
    ok(root, request(StashOp::drop));
    EXPECT_FALSE(bundle_exists(root, "stash_s"));
    EXPECT_TRUE(native_stashes(root / "a").empty());

    qov_test::write_file(root / "a/f0", "x\n");
    // The drop removed the bundle file, so the same id can be used again.
    ok(root, request(StashOp::push, "stash_s"));
    auto other = request(StashOp::pop, "stash_s");
    // The bundle exists and is eligible, but it was pushed for the member alone. A selection
    // outside its members is an invalid request, not a stash that cannot be found.
    other.meta.selection = select({"@root"});
    const auto outside = run(root, other);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), ModelError(ErrorCode::InvalidRequest, "member '@root' is not part of stash 'stash_s'"));
}

// Every file below the directory with its bytes, `.git` included.
std::map<std::string, std::string> tree_bytes(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Keys are paths relative to the directory, so two readings of it can be compared
        // directly. Only regular files enter the map, which means that an added empty directory
        // would go unnoticed.
        if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = qov_test::read_file(entry.path());
    }
    return files;
}

TEST_F(Stash, TheRootIsNeverStashedWithItsIgnoredFiles) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}});
    qov_test::write_file(root / "a/f0", "local edit\n");
    qov_test::write_file(root / "a/scratch", "untracked\n");
    qov_test::write_file(root / ".qov/url-scheme.yml", "kept\n");
    qov_test::write_file(root / "root-untracked", "x\n");
    // Both readings are taken before the first push, so they serve as the reference for all four
    // refused runs below.
    const auto qov_before = tree_bytes(root / ".qov");
    const auto member_before = tree_bytes(root / "a");

    // @all includes the root, so it has to be refused just as @root is. Both are tried with and
    // without a dry run.
    for (const auto& tokens : {std::vector<std::string>{"@root"}, std::vector<std::string>{"@all"}}) {
        for (const bool dry_run : {false, true}) {
            auto r = request(StashOp::push, "stash_root");
            r.include_ignored = true;
            r.meta.selection = select(tokens);
            r.meta.dry_run = dry_run;
            const auto answer = run(root, r);
            ASSERT_FALSE(answer) << tokens[0];
            EXPECT_EQ(answer.error().code, ErrorCode::InvalidRequest);
            // The message has to name the target and the reason, and offer both ways out: stashing
            // the members or leaving the ignored files out. Matching fragments leaves the rest of
            // the wording free.
            for (const char* word : {"'@root'", "ignored files", "stash the members", "without ignored files"}) {
                EXPECT_NE(answer.error().message.find(word), std::string::npos) << word;
            }
        }
    }
    // Not const, because the guard's lock file is taken out of the map before the comparison.
    auto qov_after = tree_bytes(root / ".qov");
    qov_after.erase("locks/workspace-mutator.lock");  // the mutation guard's own, taken before the refusal
    EXPECT_EQ(qov_after, qov_before);
    EXPECT_EQ(tree_bytes(root / "a"), member_before);
    EXPECT_FALSE(bundle_exists(root, "stash_root"));
    EXPECT_TRUE(native_stashes(root).empty());
    EXPECT_TRUE(native_stashes(root / "a").empty());

    // Untracked files alone may be kept: the members and `.qov/` are excluded, not untracked.
    auto untracked = request(StashOp::push, "stash_root");
    untracked.include_untracked = true;
    untracked.meta.selection = select({"@root"});
    const auto saved = ok(root, untracked);
    // The root is reported under its own target kind and with the path ".", since it has no member
    // path.
    EXPECT_EQ(saved.envelope.members.at(0).target_kind, msg::TargetKind::Root);
    EXPECT_EQ(bundle_row(saved).members.at(0).path, ".");
    EXPECT_EQ(bundle_row(saved).members.at(0).push_lifecycle, Lifecycle::saved);
    EXPECT_FALSE(fs::exists(root / "root-untracked"));
    // The member's checkout lies inside the root's working tree, so this checks that a root stash
    // with untracked files does not sweep it up, its .git directory included.
    EXPECT_EQ(tree_bytes(root / "a"), member_before);
    EXPECT_EQ(qov_test::read_file(root / ".qov/url-scheme.yml"), "kept\n");
    EXPECT_EQ(native_stashes(root).size(), 1u);
}

TEST_F(Stash, ListWithNothingStashedIsOkAndEmpty) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}});
    const auto answer = ok(root, request(StashOp::list));
    EXPECT_EQ(answer.envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_TRUE(answer.envelope.members.empty());
    // The list is optional in the response, so its presence is asserted before it is read; having
    // no stashes must still give a list.
    ASSERT_TRUE(answer.bundles);
    EXPECT_TRUE(answer.bundles->empty());
}

TEST_F(Stash, ListShowsAStashDroppedByHandAsDriftWithoutWritingAndMatchesWholeIdsOnly) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}});
    qov_test::write_file(root / "a/f0", "edited a\n");
    qov_test::write_file(root / "b/f0", "edited b\n");
    ok(root, request(StashOp::push, "stash_1"));
    // Removes the native stash behind the bundle's back: the bundle file still says that a's stash
    // is pending.
    qov_test::git_ok(root / "a", {"stash", "drop", "-q"});
    // A native stash of a longer id with the same beginning is not stash_1's.
    qov_test::write_file(root / "a/f0", "other\n");
    // "stash_10" begins with "stash_1". A comparison by prefix would take this stash for the one
    // just dropped and report no drift.
    qov_test::git_ok(root / "a", {"stash", "push", "-q", "-m", "qov:stash_10: by hand"});
    const std::string file_before = qov_test::read_file(qov_core::stash::bundle_path(root, "stash_1"));

    const auto answer = ok(root, request(StashOp::list));
    ASSERT_EQ(answer.bundles->size(), 2u);
    const auto& listed = answer.bundles->at(0);
    EXPECT_EQ(listed.stash_id, "stash_1");
    // b's native stash is still there, so the drift concerns a alone.
    ASSERT_EQ(listed.drift.size(), 1u);
    EXPECT_EQ(listed.drift[0].code, "missing_native_stash");
    EXPECT_EQ(listed.drift[0].message, "registered stash payload is missing from native Git stash list");
    EXPECT_EQ(listed.drift[0].member_id, "mem_a");
    // The missing state is worked out for the answer; the byte comparison further down shows that
    // the bundle file keeps what it had.
    EXPECT_EQ(listed.members.at(0).restore_state, Restore::missing);
    EXPECT_EQ(listed.members.at(1).restore_state, Restore::pending);
    EXPECT_TRUE(listed.warnings.empty());
    const auto& orphan = answer.bundles->at(1);
    // An entry for a stash without a bundle file is built from the native message, which gives
    // little more than the id. That is why its creation time is unknown and its member list empty.
    EXPECT_EQ(orphan.stash_id, "stash_10");
    EXPECT_EQ(orphan.created_at, "unknown");
    EXPECT_EQ(orphan.message_suffix, "orphan native stash");
    EXPECT_EQ(orphan.workspace_id, "ws_ws");
    EXPECT_TRUE(orphan.members.empty());
    ASSERT_EQ(orphan.warnings.size(), 1u);
    EXPECT_EQ(orphan.warnings[0].code, "orphan_native_stash");
    EXPECT_EQ(orphan.warnings[0].message, "native QOV stash 'stash_10' has no local bundle metadata");
    EXPECT_EQ(orphan.warnings[0].member_id, "mem_a");
    EXPECT_EQ(qov_test::read_file(qov_core::stash::bundle_path(root, "stash_1")), file_before) << "list writes nothing";

    // Drop counts the vanished stash as dropped and leaves the longer id's stash alone.
    const auto dropped = ok(root, request(StashOp::drop, "stash_1"));
    // Both members get a row although a had nothing left to remove. A stash that is already gone
    // counts as dropped, since the bundle could otherwise never be finished.
    EXPECT_EQ(dropped.envelope.members.size(), 2u);
    EXPECT_FALSE(bundle_exists(root, "stash_1"));
    EXPECT_EQ(native_stashes(root / "a"), std::vector<std::string>{"On main: qov:stash_10: by hand"});
    EXPECT_TRUE(native_stashes(root / "b").empty());
}

TEST_F(Stash, ListGathersOrphanNativeStashesByIdAcrossTheExaminedRepositories) {
    const auto root = checkout_workspace("ws", {{"mem_a", "a"}, {"mem_b", "b"}});
    qov_test::write_file(root / "a/f0", "edited a\n");
    // The bundle contains a alone, so a stash in b with the same id will be one the bundle does
    // not know.
    auto only_a = request(StashOp::push, "stash_1");
    only_a.meta.selection = select({"mem_a"});
    ok(root, only_a);
    // Untracked files are included because the stash made in the root is of a new file, which Git
    // would otherwise leave where it is.
    const auto stash_by_hand = [](const fs::path& repo, const std::string& file, const std::string& message) {
        qov_test::write_file(repo / file, "by hand\n");
        qov_test::git_ok(repo, {"stash", "push", "-q", "--include-untracked", "-m", message});
    };
    stash_by_hand(root / "a", "f0", "qov:stash_ghost: x");
    stash_by_hand(root / "b", "f0", "qov:stash_ghost: x");
    // This id has a bundle, but that bundle has no row for b, so the stash must appear as a
    // warning on stash_1 and not as an entry of its own.
    stash_by_hand(root / "b", "f0", "qov:stash_1: not in the bundle");
    stash_by_hand(root, "loose", "qov:stash_ghost: x");
    // Without the "qov:" marker this stash belongs to no bundle, and the listing passes over it;
    // the count of two below would otherwise be wrong.
    stash_by_hand(root / "b", "f0", "no workspace id here");

    const auto everything = ok(root, request(StashOp::list));
    ASSERT_EQ(everything.bundles->size(), 2u);
    const auto& known = everything.bundles->at(0);
    ASSERT_EQ(known.warnings.size(), 1u) << "a native stash of a bundle's id joins that bundle";
    EXPECT_EQ(known.warnings[0].member_id, "mem_b");
    const auto& ghost = everything.bundles->at(1);
    // The three stashes with this id, in a, b and the root, are gathered into one entry with a
    // warning for each place, the members first and the root last.
    EXPECT_EQ(ghost.stash_id, "stash_ghost");
    std::vector<std::optional<std::string>> where;
    for (const auto& warning : ghost.warnings) where.push_back(warning.member_id);
    EXPECT_EQ(where, (std::vector<std::optional<std::string>>{"mem_a", "mem_b", "@root"}));

    auto selected = request(StashOp::list);
    // Selecting a limits the repositories that are examined, not the bundles that are listed.
    // stash_1 loses its warning because b is not looked at, and the ghost entry shrinks from three
    // warnings to the one in a.
    selected.meta.selection = select({"mem_a"});
    const auto narrow = ok(root, selected);
    ASSERT_EQ(narrow.bundles->size(), 2u);
    EXPECT_TRUE(narrow.bundles->at(0).warnings.empty());
    ASSERT_EQ(narrow.bundles->at(1).warnings.size(), 1u) << "the root is examined only when selected";
    EXPECT_EQ(narrow.bundles->at(1).warnings[0].member_id, "mem_a");
}

}  // namespace
