// An abort with preservation through the front door, and the gc of the record it archives, each
// killed before or after, or failed at, every mutating file call and labelled Git effect. In the
// member owners' shape the merge stands where a start left it after fast-forwarding two members and
// stopping at a third's conflict; both fast-forwarded members then got work of their own: a commit,
// an edited tracked file and a new untracked one. In the root owner's shape the start fast-forwarded
// both members and failed in its root publication once the evidence commit, the marker, the lock and
// the boundary stood but before the integrity marker and the index did (or once the integrity
// marker stood too, before the index); the root then got work of its own, which its stash has to
// take while the publication's files stay out of it. After each stop
// the same command run again (following the advice of any refusal) ends in the workspace an
// undisturbed run leaves: one backup ref per owner (one reflog entry), one stash per owner with work
// (adopted, never made twice), the bundle's bytes, each branch moved once by the reset and once by
// the rollback, the record archived aborted, and after the gc the backup refs and the record gone
// while the stashes and the bundle stay. The same merge with no work of the owners' own is also
// aborted without preservation, whose conflicted member's abort is stopped inside its reset.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checked_artifact/artifact/merge_entry.hpp"
#include "support/crash_driver.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_crash_support.hpp"
#include "support/merge_workspace_fixture.hpp"
#include "support/temp_dir.hpp"

namespace merge_preservation_crash_test {
namespace {

namespace fs = std::filesystem;
namespace msg = qov_core::protocol::messages;
namespace crash = qov_test::merge_crash;
using qov_test::CallFault;
using qov_test::FaultyFileSystem;
using qov_test::git_ok;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;

// The preserving abort, the gc of the record it archives, or an abort without preservation of the
// same merge (its owners then have no work of their own, which that abort would refuse).
enum class Command { Abort, Gc, PlainAbort };
// The root owner's publication stopped before its integrity marker was written, or right after
// it was written and before the index was staged.
enum class Owners { TwoMembers, RootHandoff, RootHandoffWithTheIntegrityMarker };

// Which calls a mode stops at: every one, or the changing ones but, of the record's rewrites, only
// their commits (crash::record_commits_and_beside), or none of the record's
// (crash::beside_the_record): the abort without preservation meets the record's rewrites at each call.
enum class Pick { Every, RecordCommitsAndBeside, BesideTheRecord };

struct Mode {
    Command command;
    CallFault fault;
    Pick pick = Pick::Every;
    Owners owners = Owners::TwoMembers;
};

std::string mode_name(const Mode& mode) {
    const char* command = mode.command == Command::Abort ? "PreservingAbort"
                          : mode.command == Command::Gc  ? "GcOfPreservingAbort"
                                                         : "AbortAfterConflicts";
    std::string name = std::string(command) +
                       (mode.owners == Owners::RootHandoff ? "OfTheRootMidPublication" : "") +
                       (mode.owners == Owners::RootHandoffWithTheIntegrityMarker ? "OfTheRootAfterItsIntegrityMarker"
                                                                                 : "") +
                       qov_test::fault_test_name(mode.fault);
    if (mode.pick == Pick::RecordCommitsAndBeside) name += "AtRecordCommitsAndBeside";
    if (mode.pick == Pick::BesideTheRecord) name += "BesideTheRecord";
    return name;
}

// With the checked workspace file steps a root owner's preservation needs, as the request road
// builds its backend.
qov_core::git::Git2Repository backend_over(const std::shared_ptr<FaultyFileSystem>& faulty) {
    return qov_core::git::Git2Repository::make_over(faulty, faulty)
        .with_root_preservation_files(qov_core::checked_artifact::entry::root_preservation_files());
}

class PreservationCrash : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        const bool root_handoff = GetParam().owners != Owners::TwoMembers;
        std::vector<std::pair<std::string, SourceShape>> members{{"a", SourceShape::FastForward},
                                                                 {"b", SourceShape::FastForward}};
        if (!root_handoff) members.emplace_back("c", SourceShape::Conflict);
        // In memory: every step copies the workspace, runs the command twice and reads it all.
        ws_.emplace(members, qov_test::memory_temp_base());
        root_ = ws_->root();
        // The root takes part up to date: its own "feature" is its head. Where the root owns work
        // through its publication alone it takes no part, as a root that took part without changes
        // must be found exactly where the merge found it.
        if (!root_handoff) git_ok(root_, {"branch", "feature"});
        repos_ = {root_};
        for (const auto& member : ws_->members()) repos_.push_back(member.repo);
        state_.remember_before(repos_);

        auto start = crash::merge_request(msg::MergeOp::start, "crash_start", root_);
        start.source_ref = "feature";
        if (root_handoff) {
            msg::Selection members_only;
            members_only.members = {"mem_a", "mem_b"};
            start.meta.selection = members_only;
            // The integrity marker is the publication's first write with the staged index: its
            // rename fails, or the flush of its directory right after it.
            const auto stopping = FaultyFileSystem::make();
            if (GetParam().owners == Owners::RootHandoff) {
                stopping->fail(FaultyFileSystem::Op::Rename, "conf-integrity.yml",
                               qov_core::filesystem::IoError::from_errno(EIO));
            } else {
                stopping->on_call = [raw = stopping.get()](const qov_test::FileSystemCall& call) {
                    const bool integrity = std::any_of(call.places.begin(), call.places.end(), [](const auto& place) {
                        return place.ends_with("conf-integrity.yml");
                    });
                    if (call.operation == qov_test::FileSystemOperation::rename && integrity) {
                        raw->fail_calls(qov_test::FileSystemOperation::sync_directory, EIO, 1);
                    }
                };
            }
            const auto started = crash::merge_command(backend_over(stopping), root_, std::move(start));
            ASSERT_TRUE(started.has_value());
            ASSERT_TRUE(crash::open_record_exists(root_)) << *started;
            ASSERT_NE(git_ok(root_, {"status", "--porcelain"}), "") << "the publication wrote nothing";
            ASSERT_EQ(git_ok(root_, {"diff", "--name-only", "--", "qov.conf/markers/conf-integrity.yml"}) != "",
                      GetParam().owners == Owners::RootHandoffWithTheIntegrityMarker);
            qov_test::write_file(root_ / "notes.txt", "the root's own notes\n");
            qov_test::write_file(root_ / "AGENTS.md", "edited on the root\n");
        } else {
            ASSERT_EQ(crash::merge_command(backend_over(FaultyFileSystem::make()), root_, std::move(start)),
                      std::optional<std::string>("answered AwaitingResolution"));
            for (const char* name : {"a", "b"}) {
                if (GetParam().command == Command::PlainAbort) break;
                const fs::path repo = ws_->member(std::string("mem_") + name).repo;
                qov_test::commit_file(repo, "later.txt", std::string("later work of ") + name + "\n", "later");
                qov_test::write_file(repo / "README", std::string("edited in ") + name + "\n");
                qov_test::write_file(repo / "notes.txt", std::string("notes of ") + name + "\n");
            }
        }
        // The commits the owners made after the merge are the work a preserving abort keeps.
        state_.remember_before(repos_);
        if (GetParam().command == Command::Gc) {
            ASSERT_EQ(preserving_abort(FaultyFileSystem::make()), std::nullopt);
            ASSERT_TRUE(fs::is_directory(root_ / ".qov" / "merge" / "done"));
            merge_id_ = fs::directory_iterator(root_ / ".qov" / "merge" / "done")->path().stem().string();
            // gc keeps a backup ref while it alone holds the commits it preserved: a branch takes them
            // over first, as the user brings them back.
            for (const auto& member : ws_->members()) {
                const std::string backup = "refs/qov/merge/" + merge_id_ + "/" + member.id + "/head";
                if (git_ok(member.repo, {"for-each-ref", backup}).empty()) continue;
                git_ok(member.repo, {"branch", "kept", backup});
            }
        }
        fs::copy(root_, template_ / "ws", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    void prepare() const {
        fs::remove_all(root_);
        fs::copy(template_ / "ws", root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    crash::Outcome preserving_abort(const std::shared_ptr<FaultyFileSystem>& faulty) const {
        auto request = crash::merge_request(msg::MergeOp::abort, "crash_abort", root_);
        request.preserve = true;
        return crash::merge_command(backend_over(faulty), root_, std::move(request));
    }
    crash::Outcome gc(const std::shared_ptr<FaultyFileSystem>& faulty) const {
        auto request = crash::merge_request(msg::MergeOp::gc, "crash_gc", root_);
        request.merge_id = merge_id_;
        return crash::merge_command(backend_over(faulty), root_, std::move(request));
    }
    crash::Outcome plain_abort(const std::shared_ptr<FaultyFileSystem>& faulty) const {
        return crash::merge_command(backend_over(faulty), root_,
                                    crash::merge_request(msg::MergeOp::abort, "crash_abort", root_));
    }
    crash::Outcome command(const std::shared_ptr<FaultyFileSystem>& faulty) const {
        switch (GetParam().command) {
            case Command::Abort: return preserving_abort(faulty);
            case Command::Gc: return gc(faulty);
            case Command::PlainAbort: return plain_abort(faulty);
        }
        return std::nullopt;
    }
    // An abort is over once its record is archived; the gc once the archived record is gone.
    bool over() const {
        if (GetParam().command != Command::Gc) {
            return !crash::open_record_exists(root_) && crash::archived_record_exists(root_);
        }
        return !fs::exists(root_ / ".qov" / "merge" / "done" / (merge_id_ + ".yaml"));
    }

    crash::Snapshot snapshot() const { return state_.snapshot(root_, repos_); }

    std::optional<MergeWorkspace> ws_;
    fs::path root_;
    std::vector<fs::path> repos_;
    std::string merge_id_;
    mutable crash::WorkspaceState state_;
    qov_test::TempDir template_{qov_test::memory_temp_base()};
};

TEST_P(PreservationCrash, EveryInterruptionRecoversToTheUndisturbedRun) {
    const Mode mode = GetParam();
    prepare();
    ASSERT_EQ(command(FaultyFileSystem::make()), std::nullopt);
    ASSERT_TRUE(over());
    // The undisturbed run did what it is for: the owners' work is stashed and their branches are back.
    if (mode.owners != Owners::TwoMembers) {
        ASSERT_EQ(qov_test::rev_parse(root_, "HEAD"), ws_->root_head());
        ASSERT_EQ(git_ok(root_, {"status", "--porcelain"}), "");
        ASSERT_EQ(git_ok(root_, {"stash", "list", "--format=%gs"}).find('\n'), std::string::npos);
        ASSERT_EQ(git_ok(root_, {"diff", "--name-only", "stash@{0}^1", "stash@{0}"}), "AGENTS.md");
        ASSERT_EQ(git_ok(root_, {"diff", "--name-only", "stash@{0}^1", "stash@{0}^2"}), "");
        ASSERT_EQ(git_ok(root_, {"ls-tree", "-r", "--name-only", "stash@{0}^3"}), "notes.txt");
        for (const auto& member : ws_->members()) {
            ASSERT_EQ(qov_test::rev_parse(member.repo, "HEAD"), member.before);
            ASSERT_EQ(git_ok(member.repo, {"stash", "list"}), "");
        }
    }
    for (const char* name : {"mem_a", "mem_b"}) {
        if (mode.owners != Owners::TwoMembers) break;
        if (mode.command == Command::PlainAbort) {
            const auto& member = ws_->member(name);
            ASSERT_EQ(qov_test::rev_parse(member.repo, "HEAD"), member.before);
            ASSERT_EQ(git_ok(member.repo, {"status", "--porcelain"}), "");
            continue;
        }
        const auto& member = ws_->member(name);
        ASSERT_EQ(qov_test::rev_parse(member.repo, "HEAD"), member.before);
        ASSERT_EQ(git_ok(member.repo, {"stash", "list", "--format=%gs"}).find('\n'), std::string::npos);
        ASSERT_NE(git_ok(member.repo, {"stash", "list"}), "");
        ASSERT_EQ(git_ok(member.repo, {"for-each-ref", "refs/qov"}) == "", mode.command == Command::Gc);
    }

    const auto faulty = FaultyFileSystem::make();
    crash::CrashMatrix matrix;
    matrix.root = root_;
    matrix.prepare = [&] { prepare(); };
    matrix.command = [&] { return command(faulty); };
    matrix.recover = [&] {
        return crash::follow_advice(root_, [&] { return command(FaultyFileSystem::make()); }, [&] { return over(); });
    };
    matrix.expected = snapshot();
    matrix.snapshot = [&] { return snapshot(); };
    matrix.after = [&] {
        // Done is done: the same command again refuses and touches nothing.
        const auto idle = FaultyFileSystem::make();
        EXPECT_NE(command(idle), std::nullopt);
        EXPECT_EQ(idle->mutating_calls(), 0u) << testing::PrintToString(idle->mutating_names());
    };
    if (mode.pick == Pick::RecordCommitsAndBeside) matrix.select = crash::record_commits_and_beside();
    if (mode.pick == Pick::BesideTheRecord) matrix.select = crash::beside_the_record();
    const auto figures = crash::run_crash_matrix(*faulty, mode.fault, matrix);
    crash::print_figures(mode_name(mode), figures, state_.record_temporaries);
}

INSTANTIATE_TEST_SUITE_P(TwoMemberOwners, PreservationCrash,
                         ::testing::Values(Mode{Command::Abort, CallFault::StopAfter, Pick::RecordCommitsAndBeside},
                                           Mode{Command::Abort, CallFault::StopBefore, Pick::BesideTheRecord},
                                           Mode{Command::Abort, CallFault::Fail, Pick::BesideTheRecord},
                                           Mode{Command::Gc, CallFault::StopAfter, Pick::Every},
                                           Mode{Command::Gc, CallFault::StopBefore, Pick::Every},
                                           Mode{Command::Gc, CallFault::Fail, Pick::Every}),
                         [](const auto& info) { return mode_name(info.param); });

// The conflicted member's abort is the one step here the preserving abort does not share.
INSTANTIATE_TEST_SUITE_P(TwoMembersAndAConflict, PreservationCrash,
                         ::testing::Values(Mode{Command::PlainAbort, CallFault::StopAfter, Pick::RecordCommitsAndBeside},
                                           Mode{Command::PlainAbort, CallFault::StopBefore, Pick::BesideTheRecord}),
                         [](const auto& info) { return mode_name(info.param); });

INSTANTIATE_TEST_SUITE_P(
    RootOwnerWithACandidateHandoff, PreservationCrash,
    ::testing::Values(Mode{Command::Abort, CallFault::StopAfter, Pick::RecordCommitsAndBeside, Owners::RootHandoff},
                      Mode{Command::Abort, CallFault::StopBefore, Pick::BesideTheRecord, Owners::RootHandoff},
                      Mode{Command::Abort, CallFault::Fail, Pick::BesideTheRecord, Owners::RootHandoff},
                      Mode{Command::Abort, CallFault::StopAfter, Pick::RecordCommitsAndBeside,
                           Owners::RootHandoffWithTheIntegrityMarker}),
    [](const auto& info) { return mode_name(info.param); });

}  // namespace
}  // namespace merge_preservation_crash_test
