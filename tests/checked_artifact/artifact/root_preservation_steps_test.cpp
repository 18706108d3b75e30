// Root preservation on real workspace roots with the real git: every step observed before and
// after, executed once and then idempotent; the faults that make each step ambiguous; the
// refusals; an interrupted file step completed by its next run; and the whole sequence on a root
// whose "qov.conf/markers" also holds the integrity marker and an earlier commit marker.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "checked_artifact/artifact/merge_entry.hpp"
#include "git/backend.hpp"
#include "git/preservation_root_index.hpp"
#include "git/repository_support.hpp"
#include "support/case_name.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_core::Result;
using qov_test::git_ok;
using qov_test::read_file;
using qov_test::rev_parse;
using qov_test::write_file;
using Fact = GitRootManagedIndexFact;
using Step = GitRootPreservationStep;
using Guard = std::optional<std::string>;
namespace stdfs = std::filesystem;
namespace entry = qov_core::checked_artifact::entry;

constexpr char marker_path[] = "qov.conf/markers/m1.yaml";
constexpr char lock_path[] = "qov.conf/qov.lock.yml";
constexpr std::string_view boundary_text = "# qov workspace\n.qov/\n";
constexpr std::string_view live_lock = "lock: live\n";
constexpr std::string_view live_marker = "marker: live\n";

// Form indexes and managed objects as a step names them.
constexpr std::uint8_t head_form = 0, restore_form = 1, full_form = 2;
constexpr std::uint8_t marker = 0, lock = 1, index = 2, parent = 3;

Step object(std::uint8_t from, std::uint8_t to, std::uint8_t what) { return Step{Step::ManagedObject{from, to, what}}; }
Step stash_step(std::string id) { return Step{Step::CreateStash{std::move(id)}}; }
const Step reset_step{Step::ResetRef{}};

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Fact present(std::string path, std::string id) {
    Fact::Present fact;
    fact.path = std::move(path);
    fact.object_id = std::move(id);
    fact.mode = 0100644;
    return Fact{fact};
}

std::string step_refusal(ErrorCode code, std::string_view message) {
    return fmt::format("{} {}", static_cast<int>(code), message);
}

std::string step_text(const qov_core::Result<GitStepObservation>& observed) {
    if (!observed) return step_refusal(observed.error().code, observed.error().message);
    constexpr const char* names[] = {"Prior", "Completed", "Interrupted", "Neither"};
    return names[static_cast<int>(*observed)];
}

std::string step_text(const qov_core::Result<GitCheckedPreservationMutation>& executed) {
    if (!executed) return step_refusal(executed.error().code, executed.error().message);
    constexpr const char* names[] = {"written", "unchanged", "stash", "reset"};
    return names[executed->mutation.index()];
}

const std::shared_ptr<const RootPreservationFiles>& checked_files() {
    static const auto files = entry::root_preservation_files();
    return files;
}

// A restore commit and a head commit of a workspace root, and the preservation request between them.
struct Workspace {
    stdfs::path root;
    std::string restore;
    std::string head;
    GitRootPreservationSpec spec;
};

class RootPreservationSteps : public qov_test::GitTest {
protected:
    Git2Repository git = Git2Repository::make().with_root_preservation_files(checked_files());

    std::string blob(const stdfs::path& repo, std::string_view content) {
        const auto file = dir("blob-input");
        write_file(file, content);
        return git_ok(repo, {"hash-object", "-w", file.string()});
    }

    // With `markers`, both commits keep the integrity marker and an earlier commit marker in
    // "qov.conf/markers", as every real workspace does. The root is left as a merge hands it to
    // preservation: the head checked out, the live lock and the merge's marker staged, and the
    // user's own work beside them (a changed tracked file, an untracked file, ignored runtime state).
    // The integrity marker still holds the restore commit's bytes in the worktree and the index,
    // while the head commit holds newer ones, as a publication that committed its evidence but had
    // not yet staged its index leaves it: a managed file, which the stash must not take.
    Workspace workspace(const std::string& name, bool markers) {
        Workspace ws;
        ws.root = repo_with_commit(name);
        write_file(ws.root / ".git/info/exclude", boundary_text);
        write_file(ws.root / "qov.conf/qov.yml", "members: []\n");
        write_file(ws.root / lock_path, "lock: restore\n");
        write_file(ws.root / "src/a.txt", "a\n");
        if (markers) {
            write_file(ws.root / "qov.conf/markers/conf-integrity.yml", "integrity: restore\n");
            write_file(ws.root / "qov.conf/markers/earlier.yaml", "earlier\n");
        }
        git_ok(ws.root, {"add", "-A"});
        git_ok(ws.root, {"commit", "-q", "-m", "restore"});
        ws.restore = rev_parse(ws.root, "HEAD");
        write_file(ws.root / lock_path, "lock: head\n");
        write_file(ws.root / "src/a.txt", "a: head\n");
        if (markers) write_file(ws.root / "qov.conf/markers/conf-integrity.yml", "integrity: head\n");
        git_ok(ws.root, {"add", "-A"});
        git_ok(ws.root, {"commit", "-q", "-m", "head"});
        ws.head = rev_parse(ws.root, "HEAD");

        auto repo = open_repo(ws.root);
        EXPECT_TRUE(repo.has_value());
        GitRootPreservationSpec& spec = ws.spec;
        spec.branch = "main";
        spec.head_commit = ws.head;
        spec.restore_commit = ws.restore;
        spec.marker_path = marker_path;
        spec.forms[head_form] = *preservation_root_index::derive_clean_form(repo->get(), ws.head, marker_path);
        spec.forms[restore_form] = *preservation_root_index::derive_clean_form(repo->get(), ws.restore, marker_path);
        GitRootManagedForm& full = spec.forms[full_form];
        full.lock = {lock_path, bytes(live_lock)};
        full.marker = GitCandidateFile{marker_path, bytes(live_marker)};
        full.marker_index = present(marker_path, blob(ws.root, live_marker));
        full.lock_index = present(lock_path, blob(ws.root, live_lock));
        full.integrity = spec.forms[restore_form].integrity;
        full.integrity_index = spec.forms[restore_form].integrity_index;
        spec.boundary = bytes(boundary_text);

        write_file(ws.root / lock_path, live_lock);
        write_file(ws.root / marker_path, live_marker);
        git_ok(ws.root, {"add", lock_path, marker_path});
        if (markers) {
            write_file(ws.root / "qov.conf/markers/conf-integrity.yml", "integrity: restore\n");
            git_ok(ws.root, {"add", "qov.conf/markers/conf-integrity.yml"});
        }
        write_file(ws.root / "src/a.txt", "a: work\n");
        write_file(ws.root / "notes.txt", "notes\n");
        write_file(ws.root / ".qov/state", "runtime\n");
        return ws;
    }

    std::string observed(const Workspace& ws, const Step& step, const Guard& guard) const {
        return step_text(git.observe_root_preservation_step(ws.root, ws.spec, step, guard));
    }
    std::string execute(const Workspace& ws, const Step& step, const Guard& guard) const {
        return step_text(git.execute_root_preservation_step_checked(ws.root, ws.spec, step, guard));
    }

    Guard prepare(const Workspace& ws) const {
        const auto prepared = git.prepare_root_preservation_stash(ws.root, ws.spec);
        EXPECT_TRUE(prepared) << prepared.error().message;
        return prepared ? Guard(prepared->digest) : std::nullopt;
    }

    // The managed objects of the hand-off brought to the head clean form, in their path order.
    void normalize(const Workspace& ws, const Guard& guard) {
        for (const std::uint8_t what : {parent, marker, lock, index}) {
            const std::string done = execute(ws, object(full_form, head_form, what), guard);
            ASSERT_TRUE(done == "written" || done == "unchanged") << done;
        }
    }

    // A root without any commit marker brought back to the restore commit, its index and lock
    // already in the full form: the marker parent is the next step. Nothing keeps
    // "qov.conf/markers" once the marker went, so the step has to bring the directory back.
    void restore_up_to_the_marker_parent(const Workspace& ws) {
        const Guard guard = prepare(ws);
        ASSERT_TRUE(guard);
        normalize(ws, guard);
        ASSERT_EQ(execute(ws, stash_step("p1"), guard), "stash");
        ASSERT_EQ(execute(ws, reset_step, std::nullopt), "reset");
        std::error_code ignored;
        stdfs::remove(ws.root / "qov.conf/markers", ignored);  // left empty by the marker's removal
        ASSERT_FALSE(stdfs::exists(ws.root / "qov.conf/markers"));
        ASSERT_EQ(execute(ws, object(restore_form, full_form, index), std::nullopt), "written");
        ASSERT_EQ(execute(ws, object(restore_form, full_form, lock), std::nullopt), "written");
    }
};

// ------------------------------------------------------------------ the whole sequence

// The abort of a merge on a real workspace root: the marker directory keeps the integrity marker
// and an earlier commit marker, which must come through untouched and stay out of the stash.
TEST_F(RootPreservationSteps, PreservesARealWorkspaceRootStepByStep) {
    const Workspace ws = workspace("root", true);
    const Guard guard = prepare(ws);
    ASSERT_TRUE(guard);
    const struct {
        const char* name;
        Step step;
        Guard guard;
        const char* before;
        const char* effect;
        const char* after;
    } sequence[] = {
        {"parent to the head form", object(full_form, head_form, parent), guard, "Completed", "unchanged", "Completed"},
        {"marker to the head form", object(full_form, head_form, marker), guard, "Prior", "written", "Completed"},
        {"lock to the head form", object(full_form, head_form, lock), guard, "Prior", "written", "Completed"},
        {"index to the head form", object(full_form, head_form, index), guard, "Prior", "written", "Completed"},
        {"stash", stash_step("p1"), guard, "Prior", "stash", "Completed"},
        {"reset", reset_step, std::nullopt, "Prior", "reset", "Completed"},
        {"index to the full form", object(restore_form, full_form, index), std::nullopt, "Prior", "written", "Completed"},
        {"lock to the full form", object(restore_form, full_form, lock), std::nullopt, "Prior", "written", "Completed"},
        // "markers" never left: only its barrier is due.
        {"parent to the full form", object(restore_form, full_form, parent), std::nullopt, "Interrupted", "unchanged",
         "Interrupted"},
        {"marker to the full form", object(restore_form, full_form, marker), std::nullopt, "Prior", "written",
         "Completed"},
    };
    for (const auto& s : sequence) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(observed(ws, s.step, s.guard), s.before);
        EXPECT_EQ(execute(ws, s.step, s.guard), s.effect);
        EXPECT_EQ(observed(ws, s.step, s.guard), s.after);
        // Done once, a step changes nothing when it is run again.
        EXPECT_EQ(execute(ws, s.step, s.guard), "unchanged");
    }

    EXPECT_EQ(rev_parse(ws.root, "HEAD"), ws.restore);
    for (const char* kept : {"qov.conf/markers/conf-integrity.yml", "qov.conf/markers/earlier.yaml"}) {
        EXPECT_EQ(read_file(ws.root / kept), git_ok(ws.root, {"show", fmt::format("{}:{}", ws.restore, kept)}) + "\n")
            << kept;
    }
    EXPECT_EQ(read_file(ws.root / lock_path), live_lock);
    EXPECT_EQ(read_file(ws.root / marker_path), live_marker);
    EXPECT_EQ(git_ok(ws.root, {"rev-parse", fmt::format(":{}", marker_path)}), blob(ws.root, live_marker));
    EXPECT_EQ(read_file(ws.root / ".qov/state"), "runtime\n");

    // The stash holds the user's work and nothing the merge machinery generated.
    EXPECT_EQ(git_ok(ws.root, {"diff", "--name-only", "stash@{0}^1", "stash@{0}"}), "src/a.txt");
    EXPECT_EQ(git_ok(ws.root, {"diff", "--name-only", "stash@{0}^1", "stash@{0}^2"}), "");
    EXPECT_EQ(git_ok(ws.root, {"ls-tree", "-r", "--name-only", "stash@{0}^3"}), "notes.txt");
    EXPECT_EQ(git_ok(ws.root, {"rev-parse", "stash@{0}^1"}), ws.head);
    const auto stashes = git.preservation_stashes(ws.root, "p1");
    ASSERT_TRUE(stashes && stashes->size() == 1u);
    EXPECT_EQ(stashes->front().preimage.digest, *guard);
}

// ------------------------------------------------------------------ observations

// A changed boundary file or a native operation in progress makes every step ambiguous, whatever
// state the root is in; taken away again, each step answers as before.
TEST_F(RootPreservationSteps, ABoundaryOffByOneByteOrANativeOperationMakesEveryStepNeither) {
    const Workspace ws = workspace("root", true);
    const Guard guard = prepare(ws);
    ASSERT_TRUE(guard);
    const struct {
        const char* name;
        std::function<void()> apply;
        std::function<void()> undo;
    } faults[] = {
        {"boundary one byte off", [&] { write_file(ws.root / ".git/info/exclude", "# qov workspace\n.qov/\n\n"); },
         [&] { write_file(ws.root / ".git/info/exclude", boundary_text); }},
        {"merge in progress", [&] { write_file(ws.root / ".git/MERGE_HEAD", ws.head + "\n"); },
         [&] { stdfs::remove(ws.root / ".git/MERGE_HEAD"); }},
    };
    struct Expected {
        Step step;
        Guard guard;
        const char* answer;
    };
    const auto expect_each = [&](const char* stage, const std::vector<Expected>& steps) {
        SCOPED_TRACE(stage);
        for (const auto& s : steps) EXPECT_EQ(observed(ws, s.step, s.guard), s.answer);
        for (const auto& fault : faults) {
            SCOPED_TRACE(fault.name);
            fault.apply();
            for (const auto& s : steps) EXPECT_EQ(observed(ws, s.step, s.guard), "Neither");
            fault.undo();
        }
    };

    expect_each("hand-off", {{object(full_form, head_form, parent), guard, "Completed"},
                             {object(full_form, head_form, marker), guard, "Prior"}});
    ASSERT_EQ(execute(ws, object(full_form, head_form, marker), guard), "written");
    expect_each("marker taken away", {{object(full_form, head_form, marker), guard, "Completed"},
                                      {object(full_form, head_form, lock), guard, "Prior"}});
    ASSERT_EQ(execute(ws, object(full_form, head_form, lock), guard), "written");
    ASSERT_EQ(execute(ws, object(full_form, head_form, index), guard), "written");
    expect_each("normalized", {{stash_step("p1"), guard, "Prior"}});
    ASSERT_EQ(execute(ws, stash_step("p1"), guard), "stash");
    // The reset is observed without a guard; with one it is never a step to take.
    expect_each("stashed", {{reset_step, std::nullopt, "Prior"}, {reset_step, guard, "Neither"}});
}

TEST_F(RootPreservationSteps, StepsOutOfTheirPathOrderOrWithoutTheirGuardAreNotTaken) {
    const Workspace ws = workspace("root", true);
    const Guard guard = prepare(ws);
    ASSERT_TRUE(guard);
    const std::string no_guard =
        step_refusal(ErrorCode::InvalidRequest, "CreateStash requires a normalized-preimage guard");
    EXPECT_EQ(observed(ws, stash_step("p1"), std::nullopt), no_guard);
    EXPECT_EQ(execute(ws, stash_step("p1"), std::nullopt), no_guard);
    // Towards the head clean form the marker goes before the lock and the index: the index
    // cannot be taken first, and the lock not before the marker.
    EXPECT_EQ(observed(ws, object(full_form, head_form, index), guard), "Neither");
    EXPECT_EQ(observed(ws, object(full_form, head_form, lock), guard), "Neither");
    // A guard that is not this root's pre-image.
    EXPECT_EQ(observed(ws, object(full_form, head_form, marker), std::string(64, '0')), "Neither");

    const std::string unknown =
        step_refusal(ErrorCode::InvalidRequest, "root preservation step names an unknown managed form or object");
    EXPECT_EQ(observed(ws, object(full_form, 3, lock), guard), unknown);
    EXPECT_EQ(execute(ws, object(full_form, head_form, 4), guard), unknown);

    normalize(ws, guard);
    ASSERT_EQ(execute(ws, stash_step("p1"), guard), "stash");
    ASSERT_EQ(execute(ws, reset_step, std::nullopt), "reset");
    // Back towards the full form the marker comes last: its file in the target form while the
    // index, the lock and the parent are still in the source form is no state of the sequence.
    write_file(ws.root / marker_path, live_marker);
    EXPECT_EQ(observed(ws, object(restore_form, full_form, marker), std::nullopt), "Neither");
    stdfs::remove(ws.root / marker_path);
    EXPECT_EQ(observed(ws, object(restore_form, full_form, index), std::nullopt), "Prior");
}

// The lock and the integrity marker that records its digest are one managed object: the lock is
// replaced first, so a lock at its goal beside an integrity marker still at its source is the
// step cut short, which its next run finishes, while the integrity marker at its goal beside a
// lock still at its source is no state the step leaves.
TEST_F(RootPreservationSteps, TheLockAndItsIntegrityMarkerMoveTogetherLockFirst) {
    const Workspace ws = workspace("root", true);
    const Guard guard = prepare(ws);
    ASSERT_TRUE(guard);
    ASSERT_EQ(execute(ws, object(full_form, head_form, marker), guard), "written");
    const Step step = object(full_form, head_form, lock);
    const stdfs::path integrity = ws.root / "qov.conf/markers/conf-integrity.yml";

    write_file(integrity, "integrity: head\n");
    EXPECT_EQ(observed(ws, step, guard), "Neither") << "the integrity marker went before the lock";
    write_file(integrity, "integrity: restore\n");

    write_file(ws.root / lock_path, "lock: head\n");
    EXPECT_EQ(observed(ws, step, guard), "Prior") << "cut short between the lock and its integrity marker";
    EXPECT_EQ(execute(ws, step, guard), "written");
    EXPECT_EQ(read_file(integrity), "integrity: head\n");
    EXPECT_EQ(read_file(ws.root / lock_path), "lock: head\n");
    EXPECT_EQ(observed(ws, step, guard), "Completed");
    // The index step takes the integrity marker's entry with the others.
    EXPECT_EQ(execute(ws, object(full_form, head_form, index), guard), "written");
    EXPECT_EQ(git_ok(ws.root, {"rev-parse", ":qov.conf/markers/conf-integrity.yml"}),
              git_ok(ws.root, {"rev-parse", ws.head + ":qov.conf/markers/conf-integrity.yml"}));
}

// A hand-off form may take the integrity marker at other bytes as well (the new marker a
// publication wrote just before it would have staged its index): held so, the root is the same
// hand-off, the stash still takes none of it, and the way back writes the form's own bytes.
TEST_F(RootPreservationSteps, AnIntegrityMarkerAtItsOtherHandOffBytesIsTheSameHandOff) {
    Workspace ws = workspace("root", true);
    const stdfs::path integrity = ws.root / "qov.conf/markers/conf-integrity.yml";
    ws.spec.forms[full_form].integrity_alternative =
        GitCandidateFile{"qov.conf/markers/conf-integrity.yml", bytes("integrity: head\n")};
    write_file(integrity, "integrity: head\n");
    const Guard guard = prepare(ws);
    ASSERT_TRUE(guard);
    EXPECT_EQ(observed(ws, object(full_form, head_form, parent), guard), "Completed");
    // Other bytes than either are no side of the hand-off.
    write_file(integrity, "integrity: elsewhere\n");
    EXPECT_EQ(observed(ws, object(full_form, head_form, parent), guard), "Neither");
    write_file(integrity, "integrity: head\n");

    normalize(ws, guard);
    ASSERT_EQ(execute(ws, stash_step("p1"), guard), "stash");
    ASSERT_EQ(execute(ws, reset_step, std::nullopt), "reset");
    for (const std::uint8_t what : {index, lock, parent, marker}) {
        const std::string done = execute(ws, object(restore_form, full_form, what), std::nullopt);
        ASSERT_TRUE(done == "written" || done == "unchanged") << done;
        EXPECT_EQ(observed(ws, object(restore_form, full_form, what), std::nullopt),
                  what == parent ? "Interrupted" : "Completed");
    }
    EXPECT_EQ(read_file(integrity), "integrity: restore\n");
    EXPECT_EQ(git_ok(ws.root, {"diff", "--name-only", "stash@{0}^1", "stash@{0}"}), "src/a.txt");
    EXPECT_EQ(git_ok(ws.root, {"diff", "--name-only", "stash@{0}^1", "stash@{0}^2"}), "");
}

// ------------------------------------------------------------------ execution refusals

TEST_F(RootPreservationSteps, AnAmbiguousStepIsRefusedAndChangesNothing) {
    const Workspace ws = workspace("root", true);
    const Guard guard = prepare(ws);
    ASSERT_TRUE(guard);
    write_file(ws.root / lock_path, "lock: edited by hand\n");
    EXPECT_EQ(execute(ws, object(full_form, head_form, lock), guard),
              step_refusal(ErrorCode::PreservationEvidenceMismatch, "root preservation step has ambiguous physical evidence"));
    EXPECT_EQ(read_file(ws.root / lock_path), "lock: edited by hand\n");
}

// File steps that do their change and then one more byte: the step must not take that for done.
class OneByteMore final : public RootPreservationFiles {
public:
    Result<bool> matches(const qov_core::filesystem::FileSystem& fs, const stdfs::path& base, std::string_view relative,
                         Contents expected) const override {
        return checked_files()->matches(fs, base, relative, expected);
    }
    Result<GitStepObservation> classify(const qov_core::filesystem::FileSystem& fs, const stdfs::path& root,
                                        std::string_view relative, Contents from, Contents to) const override {
        return checked_files()->classify(fs, root, relative, from, to);
    }
    Result<void> replace(const qov_core::filesystem::FileSystem& fs, const stdfs::path& root, std::string_view relative,
                         Contents from, Contents to) const override {
        QOV_TRY(checked_files()->replace(fs, root, relative, from, to));
        std::ofstream(root / relative, std::ios::app) << "!";
        return {};
    }
};

TEST_F(RootPreservationSteps, AMutationThatMissesItsGoalFailsPostVerificationAndStays) {
    const Workspace ws = workspace("root", true);
    const Guard guard = prepare(ws);
    ASSERT_TRUE(guard);
    ASSERT_EQ(execute(ws, object(full_form, head_form, marker), guard), "written");
    const Git2Repository off = Git2Repository::make().with_root_preservation_files(std::make_shared<OneByteMore>());
    EXPECT_EQ(step_text(off.execute_root_preservation_step_checked(ws.root, ws.spec, object(full_form, head_form, lock),
                                                              guard)),
              step_refusal(ErrorCode::PreservationEvidenceMismatch,
                      "root preservation mutation failed exact post-verification"));
    EXPECT_EQ(read_file(ws.root / lock_path), "lock: head\n!");
}

// ------------------------------------------------------------------ the marker parent

// Without any commit marker nothing keeps "qov.conf/markers"; the way back to the full form has to
// publish it, and a repeated step then runs only its durability barrier.
TEST_F(RootPreservationSteps, TheMarkerParentIsPublishedOnceThenOnlyMadeDurable) {
    const Workspace ws = workspace("root", false);
    ASSERT_NO_FATAL_FAILURE(restore_up_to_the_marker_parent(ws));

    const auto faulty = qov_test::FaultyFileSystem::make();
    const Git2Repository counted = Git2Repository::make_over(faulty, nullptr).with_root_preservation_files(checked_files());
    const Step step = object(restore_form, full_form, parent);
    const auto run = [&] {
        return step_text(counted.execute_root_preservation_step_checked(ws.root, ws.spec, step, {}));
    };
    EXPECT_EQ(observed(ws, step, std::nullopt), "Prior");
    EXPECT_EQ(run(), "written");
    EXPECT_TRUE(stdfs::is_directory(ws.root / "qov.conf/markers"));
    EXPECT_TRUE(stdfs::is_empty(ws.root / "qov.conf/markers"));
    EXPECT_EQ(observed(ws, step, std::nullopt), "Interrupted");

    faulty->restart_numbering();
    const std::size_t flushed = faulty->flushed_directory_inodes().size();
    EXPECT_EQ(run(), "unchanged");
    EXPECT_EQ(faulty->change_names(), std::vector<std::string>{});
    struct stat config {};
    ASSERT_EQ(::stat((ws.root / "qov.conf").c_str(), &config), 0);
    const auto flushes = faulty->flushed_directory_inodes();
    EXPECT_EQ(std::vector<std::uint64_t>(flushes.begin() + static_cast<std::ptrdiff_t>(flushed), flushes.end()),
              std::vector<std::uint64_t>{config.st_ino});

    // A foreign staging entry appearing while the barrier runs leaves the step without its goal.
    faulty->on_call = [&](const qov_test::FileSystemCall& call) {
        if (call.operation == qov_test::FileSystemOperation::sync_directory_at) {
            stdfs::create_directory(ws.root / "qov.conf/.qov-markers-foreign");
        }
    };
    EXPECT_EQ(run(),
              step_refusal(ErrorCode::PreservationEvidenceMismatch, "marker-parent barrier lost its exact goal"));
    faulty->on_call = nullptr;
    stdfs::remove(ws.root / "qov.conf/.qov-markers-foreign");

    ASSERT_EQ(execute(ws, object(restore_form, full_form, marker), std::nullopt), "written");
    EXPECT_EQ(read_file(ws.root / marker_path), live_marker);
}

// The publication failing at each of its calls in turn: what it leaves is the step not yet done
// (an empty staging directory at most) or published, and the next run completes it.
TEST_F(RootPreservationSteps, AnInterruptedPublicationOfTheMarkerParentIsCompletedByItsNextRun) {
    const Workspace ws = workspace("root", false);
    ASSERT_NO_FATAL_FAILURE(restore_up_to_the_marker_parent(ws));
    const Step step = object(restore_form, full_form, parent);
    for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(fmt::format("call {}", n));
        std::error_code ignored;
        stdfs::remove(ws.root / "qov.conf/markers", ignored);
        ASSERT_EQ(observed(ws, step, std::nullopt), "Prior");
        const auto faulty = qov_test::FaultyFileSystem::make();
        const Git2Repository failing =
            Git2Repository::make_over(faulty, nullptr).with_root_preservation_files(checked_files());
        faulty->at_call(n, qov_test::CallFault::Fail);
        const std::string first =
            step_text(failing.execute_root_preservation_step_checked(ws.root, ws.spec, step, {}));
        if (!faulty->armed_call_reached()) {
            EXPECT_EQ(first, "written");
            ASSERT_GT(n, 1u);
            break;
        }
        const std::string state = observed(ws, step, std::nullopt);
        EXPECT_TRUE(state == "Prior" || state == "Interrupted") << state;
        EXPECT_EQ(execute(ws, step, std::nullopt), state == "Prior" ? "written" : "unchanged");
        EXPECT_EQ(observed(ws, step, std::nullopt), "Interrupted");
        EXPECT_TRUE(stdfs::is_empty(ws.root / "qov.conf/markers"));
        EXPECT_EQ(std::distance(stdfs::directory_iterator(ws.root / "qov.conf"), stdfs::directory_iterator()), 3)
            << "qov.yml, the lock and markers, no staging directory left";
        ASSERT_LT(n, 16u) << "the publication never finishes";
    }
}

// ------------------------------------------------------------------ preparation

TEST_F(RootPreservationSteps, PreparationRequiresTheExactHandOff) {
    const struct {
        const char* name;
        std::function<void(const Workspace&)> change;
    } cases[] = {
        {"detached head", [](const Workspace& ws) { git_ok(ws.root, {"checkout", "-q", "--detach"}); }},
        {"another branch", [](const Workspace& ws) { git_ok(ws.root, {"checkout", "-q", "-b", "other"}); }},
        {"branch moved", [](const Workspace& ws) { git_ok(ws.root, {"commit", "-q", "--allow-empty", "-m", "x"}); }},
        {"merge in progress", [](const Workspace& ws) { write_file(ws.root / ".git/MERGE_HEAD", ws.head + "\n"); }},
        {"lock differs", [](const Workspace& ws) { write_file(ws.root / lock_path, "lock: other\n"); }},
        {"marker missing", [](const Workspace& ws) { stdfs::remove(ws.root / marker_path); }},
        {"boundary changed", [](const Workspace& ws) { write_file(ws.root / ".git/info/exclude", ".qov/\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Workspace ws = workspace(qov_test::name_from_text(c.name), false);
        c.change(ws);
        const auto prepared = git.prepare_root_preservation_stash(ws.root, ws.spec);
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(step_refusal(prepared.error().code, prepared.error().message),
                  step_refusal(ErrorCode::PreservationEvidenceMismatch,
                          "root preservation preparation requires the exact durable handoff"));
    }
}

// ------------------------------------------------------------------ interrupted file steps

// The lock replacement failing at each of its writes in turn: what it leaves is the step not yet
// done or done, never ambiguous, and the next run completes it exactly.
TEST_F(RootPreservationSteps, AnInterruptedLockReplacementIsCompletedByItsNextRun) {
    const Step step = object(full_form, head_form, lock);
    const Workspace ws = workspace("root", false);
    const Guard guard = prepare(ws);
    ASSERT_TRUE(guard);
    ASSERT_EQ(execute(ws, object(full_form, head_form, marker), guard), "written");
    for (std::uint64_t n = 1;; ++n) {
        SCOPED_TRACE(fmt::format("call {}", n));
        // Back to where the step starts: the marker gone, the live lock still there.
        write_file(ws.root / lock_path, live_lock);
        ASSERT_EQ(observed(ws, step, guard), "Prior");
        const auto faulty = qov_test::FaultyFileSystem::make();
        const Git2Repository failing =
            Git2Repository::make_over(faulty, nullptr).with_root_preservation_files(checked_files());
        faulty->at_call(n, qov_test::CallFault::Fail);
        const std::string first =
            step_text(failing.execute_root_preservation_step_checked(ws.root, ws.spec, step, guard));
        if (!faulty->armed_call_reached()) {
            EXPECT_EQ(first, "written");
            ASSERT_GT(n, 1u);
            break;
        }
        const std::string state = observed(ws, step, guard);
        EXPECT_TRUE(state == "Prior" || state == "Completed") << state;
        EXPECT_EQ(execute(ws, step, guard), state == "Prior" ? "written" : "unchanged");
        EXPECT_EQ(read_file(ws.root / lock_path), "lock: head\n");
        EXPECT_EQ(execute(ws, step, guard), "unchanged");
        ASSERT_LT(n, 64u) << "the replacement never finishes";
    }
}

}  // namespace
