// Rollback of the selected root's manifest and lock on a live workspace: the result pair, each
// step's before/after observation, the checked writes and their crashes, the exact final read of
// the baseline, and the four root artifact facts.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rollback_support.hpp"
#include "support/crash_driver.hpp"
#include "workspace_ops/merge/rollback/root_artifacts.hpp"
#include "workspace_ops/merge/rollback/root_metadata.hpp"

namespace merge_rollback_test {
namespace {

namespace fs = std::filesystem;
using qov_test::CallFault;
using qov_test::git_ok;
using qov_test::read_file;
using qov_test::rev_parse;
using qov_test::write_file;
using rollback::StepObservation;
using Step = rollback::RootMetadataStep;

// Both paths are relative to the workspace root and use forward slashes, so the same string serves
// as a git pathspec, as the tail of a disk path after root() /, and as the artifact path handed to
// the rollback functions.
const std::string manifest = "qov.conf/qov.yml";
const std::string lock = "qov.conf/qov.lock.yml";

// Most refusals below are compared as whole strings, so the member id '@root' and the path '.' in
// this prefix have to match to the character. The same two values are expected in the error's
// member_id and member_path.
std::string root_prefixed(std::string_view message) { return "workspace root '@root' at '.': " + std::string(message); }

// What one root file holds on disk.
enum class Disk { Result, Baseline, Other, Absent };

// A workspace whose root took part in the merge: its merge result commit changes the manifest,
// the lock or both, and stays checked out; the record's baseline holds the files from before.
struct RootMerge {
    MergeWorkspace workspace{{}};
    Record record;
    std::string base_manifest, base_lock, result_manifest, result_lock;

    // The baseline texts are copied from the record before the files are overwritten, and the
    // commit exists before HEAD is read into the row. A false flag makes result and baseline equal
    // for that file: with RootMerge(true, false), result_lock == base_lock, so Disk::Result and
    // Disk::Baseline then put the same lock bytes on disk.
    explicit RootMerge(bool manifest_changed = true, bool lock_changed = true) {
        record = workspace.record({}, true);
        base_manifest = *record.baseline.manifest_yaml;
        base_lock = *record.baseline.lock_yaml;
        result_manifest = manifest_changed ? base_manifest + "# merged\n" : base_manifest;
        result_lock = lock_changed ? base_lock + "# merged\n" : base_lock;
        put(Disk::Result, Disk::Result);
        git_ok(root(), {"add", manifest, lock});
        // git refuses a commit that changes nothing. With --allow-empty the commit also goes
        // through when both flags are false and the two files equal what is already committed.
        git_ok(root(), {"commit", "-q", "--allow-empty", "-m", "root merge result"});
        // The row is a reference into the record, so both assignments change the record itself.
        // With resulting_commit set, the result pair is read from that commit; a row without it
        // falls back to the baseline texts, as the test of a root never integrated shows.
        auto& row = record.participants.at("@root");
        row.state = State::Merged;
        row.resulting_commit = rev_parse(root(), "HEAD");
    }

    const fs::path& root() const { return workspace.root(); }

    // The old entry goes first, so the outcome does not depend on what an earlier case left there.
    // fs::remove reports false and does not throw for a missing name, which lets Absent be
    // followed by any other state.
    void put_one(const std::string& path, Disk disk, const std::string& result, const std::string& baseline) const {
        fs::remove(root() / path);
        switch (disk) {
            case Disk::Result: write_file(root() / path, result); break;
            case Disk::Baseline: write_file(root() / path, baseline); break;
            case Disk::Other: write_file(root() / path, "edited by hand\n"); break;
            case Disk::Absent: break;
        }
    }
    // Takes the manifest's state first, then the lock's. It touches the working files alone: HEAD
    // stays at the result commit, so Disk::Baseline looks like a rollback that has already written
    // that file.
    void put(Disk m, Disk l) const {
        put_one(manifest, m, result_manifest, base_manifest);
        put_one(lock, l, result_lock, base_lock);
    }
};

// The steps form a chain over the pair (manifest, lock). Manifest goes from (result, result) to
// (baseline, result), Lock from there to (baseline, baseline), and Complete spans both ends. A
// pair that is neither end of the asked step is Ambiguous, so (baseline, result) is After for
// Manifest, Before for Lock and Ambiguous for Complete. Where a file did not change, its two
// states are the same bytes: with the lock unchanged, a manifest at result and a lock at baseline
// still count as Before.
TEST(RootMetadataObservation, EachStepJudgesBothFilesRowByRow) {
    const auto services = merge_rollback_test::services();
    const struct {
        const char* name;
        bool manifest_changed;
        bool lock_changed;
        Step step;
        Disk m, l;
        StepObservation expected;
    } cases[] = {
        {"manifest: both at result", true, true, Step::Manifest, Disk::Result, Disk::Result, StepObservation::Before},
        {"manifest: manifest back", true, true, Step::Manifest, Disk::Baseline, Disk::Result, StepObservation::After},
        {"manifest: lock back first", true, true, Step::Manifest, Disk::Result, Disk::Baseline, StepObservation::Ambiguous},
        {"manifest: manifest edited", true, true, Step::Manifest, Disk::Other, Disk::Result, StepObservation::Ambiguous},
        {"manifest: manifest gone", true, true, Step::Manifest, Disk::Absent, Disk::Result, StepObservation::Ambiguous},
        {"manifest: lock unchanged, before", true, false, Step::Manifest, Disk::Result, Disk::Baseline,
         StepObservation::Before},
        {"manifest: lock unchanged, after", true, false, Step::Manifest, Disk::Baseline, Disk::Baseline,
         StepObservation::After},
        {"lock: manifest back, lock at result", true, true, Step::Lock, Disk::Baseline, Disk::Result,
         StepObservation::Before},
        {"lock: both back", true, true, Step::Lock, Disk::Baseline, Disk::Baseline, StepObservation::After},
        {"lock: manifest still at result", true, true, Step::Lock, Disk::Result, Disk::Result, StepObservation::Ambiguous},
        {"lock: lock edited", true, true, Step::Lock, Disk::Baseline, Disk::Other, StepObservation::Ambiguous},
        {"complete: both at result", true, true, Step::Complete, Disk::Result, Disk::Result, StepObservation::Before},
        {"complete: both back", true, true, Step::Complete, Disk::Baseline, Disk::Baseline, StepObservation::After},
        {"complete: manifest back, lock at result", true, true, Step::Complete, Disk::Baseline, Disk::Result,
         StepObservation::Ambiguous},
        {"complete: lock back, manifest at result", true, true, Step::Complete, Disk::Result, Disk::Baseline,
         StepObservation::Ambiguous},
        {"complete: lock unchanged, before", true, false, Step::Complete, Disk::Result, Disk::Baseline,
         StepObservation::Before},
        {"complete: manifest unchanged, before", false, true, Step::Complete, Disk::Baseline, Disk::Result,
         StepObservation::Before},
        {"complete: manifest unchanged, after", false, true, Step::Complete, Disk::Baseline, Disk::Baseline,
         StepObservation::After},
        {"lock: manifest unchanged, before", false, true, Step::Lock, Disk::Baseline, Disk::Result,
         StepObservation::Before},
    };
    // One workspace is kept for each pair of flags, indexed by the bools as 0 and 1, and built
    // when a row first needs it. Rows can share it because both files are put anew for each row.
    // No row has both flags false, so merges[0][0] stays empty.
    std::optional<RootMerge> merges[2][2];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& merge = merges[c.manifest_changed][c.lock_changed];
        if (!merge) merge.emplace(c.manifest_changed, c.lock_changed);
        merge->put(c.m, c.l);
        const auto seen = rollback::observe_v1_root_metadata_rollback(services, merge->root(), merge->record, c.step);
        // An error ends the whole table here, because there is no value to read. A wrong
        // observation below fails just its own row and the loop goes on.
        ASSERT_TRUE(seen) << seen.error().message;
        EXPECT_EQ(*seen, c.expected);
    }
}

// The calls build on each other: each execution leaves the disk in the state that the next one
// starts from, so the order of the blocks is part of the test.
TEST(RootMetadataExecution, TheManifestThenTheLockGoBackThroughTheOperationsFileSystem) {
    const auto faulty = qov_test::FaultyFileSystem::make();
    const auto services = services_over(faulty);
    RootMerge merge;
    const auto observe = [&](Step step) {
        return rollback::observe_v1_root_metadata_rollback(services, merge.root(), merge.record, step).value();
    };

    // At the result, complete is before too, but it has nothing to write.
    ASSERT_EQ(observe(Step::Complete), StepObservation::Before);
    // Before alone does not make a step executable. Complete describes the pair as a whole, while
    // the two writes belong to the Manifest and Lock steps, so executing it is refused even though
    // both files are at the result.
    const auto complete = rollback::execute_v1_root_metadata_rollback(services, merge.root(), merge.record, Step::Complete);
    ASSERT_FALSE(complete);
    EXPECT_EQ(complete.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(complete.error().message, root_prefixed("complete selected-root rollback has no physical mutation"));
    EXPECT_EQ(complete.error().member_id, "@root");
    EXPECT_EQ(complete.error().member_path, ".");

    ASSERT_EQ(observe(Step::Manifest), StepObservation::Before);
    // The count is taken right before the write. A higher count afterwards shows that the write
    // went through the file system inside the services and did not reach the disk by another way.
    const std::uint64_t calls = faulty->mutating_calls();
    ASSERT_TRUE(rollback::execute_v1_root_metadata_rollback(services, merge.root(), merge.record, Step::Manifest));
    EXPECT_GT(faulty->mutating_calls(), calls);
    EXPECT_EQ(read_file(merge.root() / manifest), merge.base_manifest);
    EXPECT_EQ(read_file(merge.root() / lock), merge.result_lock);
    EXPECT_EQ(observe(Step::Manifest), StepObservation::After);
    // The disk state just judged After for Manifest is at the same time Before for Lock. This is
    // what lets the second step follow without anything in between.
    ASSERT_EQ(observe(Step::Lock), StepObservation::Before);

    // Execution is not idempotent: with the manifest already back, the step is After, and a second
    // run is an error instead of a silent success. A caller that resumes has to observe first, as
    // the crash test below does.
    const auto manifest_again =
        rollback::execute_v1_root_metadata_rollback(services, merge.root(), merge.record, Step::Manifest);
    ASSERT_FALSE(manifest_again);
    EXPECT_EQ(manifest_again.error().message,
              root_prefixed("selected-root metadata rollback is not at its exact before state"));
    EXPECT_EQ(read_file(merge.root() / manifest), merge.base_manifest);

    ASSERT_TRUE(rollback::execute_v1_root_metadata_rollback(services, merge.root(), merge.record, Step::Lock));
    EXPECT_EQ(read_file(merge.root() / lock), merge.base_lock);
    EXPECT_EQ(observe(Step::Lock), StepObservation::After);
    EXPECT_EQ(observe(Step::Complete), StepObservation::After);

    // The last check takes the file system itself, not the services, and reads both files from
    // disk. On success it hands back the digests, which must equal the two recorded in the
    // baseline.
    const auto digests = rollback::observe_v1_selected_root_baseline(*faulty, merge.root(), merge.record);
    ASSERT_TRUE(digests) << digests.error().message;
    EXPECT_EQ(*digests, (rollback::BaselineDigests{merge.record.baseline.manifest_sha256, merge.record.baseline.lock_sha256}));
}

// With no resulting commit the result pair is the baseline itself, so the files on disk match both
// ends of the Complete step. The observation settles this tie as After, which means there is
// nothing left to write.
TEST(RootMetadataExecution, ARootNeverIntegratedTakesTheBaselineAndIsAlreadyBack) {
    const auto faulty = qov_test::FaultyFileSystem::make();
    const auto services = services_over(faulty);
    MergeWorkspace workspace({});
    const Record record = workspace.record({}, true);
    ASSERT_FALSE(record.participants.at("@root").resulting_commit);

    const auto pair = rollback::selected_root_result_artifacts(services, workspace.root(), record);
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(*pair, (rollback::RootResultArtifacts{*record.baseline.manifest_yaml, *record.baseline.lock_yaml}));
    EXPECT_EQ(rollback::observe_v1_root_metadata_rollback(services, workspace.root(), record, Step::Complete).value(),
              StepObservation::After);
    // The fixture set up its workspace without this file system, so a count of zero shows that
    // working out the pair and observing the step change nothing on disk.
    EXPECT_EQ(faulty->mutating_calls(), 0u);
}

TEST(RootMetadataRefusals, EachMissingOrUnfitInputIsNamed) {
    const auto services = merge_rollback_test::services();
    RootMerge merge;
    const fs::path root = merge.root();
    // Returns an empty text if the call unexpectedly succeeds, so error() is not read from a
    // success and the comparison with the expected message fails as well.
    const auto result_error = [&](const Record& record) {
        const auto pair = rollback::selected_root_result_artifacts(services, root, record);
        EXPECT_FALSE(pair);
        return pair ? std::string() : pair.error().message;
    };

    Record no_root = merge.record;
    no_root.participants.erase("@root");
    EXPECT_EQ(result_error(no_root), root_prefixed("selected-root participant is missing"));

    // Clearing the resulting commit makes the baseline the source of the result, which is how its
    // absent texts come to be reported. The manifest is put back before the lock is cleared, so
    // each message has a single cause.
    Record unintegrated = merge.record;
    unintegrated.participants.at("@root").resulting_commit.reset();
    unintegrated.baseline.manifest_yaml.reset();
    EXPECT_EQ(result_error(unintegrated), root_prefixed("selected-root baseline has no manifest bytes"));
    unintegrated.baseline.manifest_yaml = merge.base_manifest;
    unintegrated.baseline.lock_yaml.reset();
    EXPECT_EQ(result_error(unintegrated), root_prefixed("selected-root baseline has no lock bytes"));

    // The observation and execution name the operation baseline instead.
    Record no_lock_text = merge.record;
    // This copy keeps its resulting commit. The baseline is therefore needed as the state to
    // return to, not as the source of the result, and the message differs from the two above by
    // the word "operation".
    no_lock_text.baseline.lock_yaml.reset();
    const auto observed = rollback::observe_v1_root_metadata_rollback(services, root, no_lock_text, Step::Lock);
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error().message, root_prefixed("selected-root operation baseline has no lock bytes"));
    const auto final_check = rollback::observe_v1_selected_root_baseline(*services.fs, root, no_lock_text);
    ASSERT_FALSE(final_check);
    EXPECT_EQ(final_check.error().message, root_prefixed("selected-root operation baseline has no lock bytes"));

    // Frozen acceptance that names other root metadata than the result commit holds.
    Record accepted = merge.record;
    // The accepted texts first equal what the result commit holds, and the pair is accepted. Then
    // the lock alone is swapped for the baseline text, which lacks the "# merged" line, so one
    // differing file is enough for a refusal.
    accepted.accepted_workspace.emplace();
    accepted.accepted_workspace->metadata_base.manifest_exact_yaml = merge.result_manifest;
    accepted.accepted_workspace->metadata_base.lock_exact_yaml = merge.result_lock;
    EXPECT_TRUE(rollback::selected_root_result_artifacts(services, root, accepted));
    accepted.accepted_workspace->metadata_base.lock_exact_yaml = merge.base_lock;
    EXPECT_EQ(result_error(accepted), root_prefixed("accepted root metadata does not match the selected-root result"));

    // A result commit without the lock, and one whose manifest is not UTF-8.
    git_ok(root, {"rm", "-q", lock});
    git_ok(root, {"commit", "-q", "-m", "no lock"});
    // The copy has to point at the new HEAD, because the pair comes from the commit the row names
    // and not from the working files.
    Record lockless = merge.record;
    lockless.participants.at("@root").resulting_commit = rev_parse(root, "HEAD");
    EXPECT_EQ(result_error(lockless), root_prefixed("selected-root result has no lock"));
    // The bytes 0xff and 0xfe cannot occur in UTF-8. The lock was removed one commit earlier and
    // is absent here too, yet the manifest is the file named, so the manifest is judged before the
    // lock.
    write_file(root / manifest, std::string("\xff\xfe not text\n"));
    git_ok(root, {"add", manifest});
    git_ok(root, {"commit", "-q", "-m", "binary manifest"});
    Record binary = merge.record;
    binary.participants.at("@root").resulting_commit = rev_parse(root, "HEAD");
    EXPECT_EQ(result_error(binary), root_prefixed("selected-root result manifest is not UTF-8"));
}

TEST(RootMetadataFinalCheck, OnlyStableRegularFilesWithTheBaselineBytesPass) {
    RootMerge merge;
    const fs::path root = merge.root();
    const auto faulty = qov_test::FaultyFileSystem::make();
    // HEAD still holds the merged files at this point. The check passes all the same, because it
    // compares the working files with the baseline and not with a commit.
    merge.put(Disk::Baseline, Disk::Baseline);
    ASSERT_TRUE(rollback::observe_v1_selected_root_baseline(*faulty, root, merge.record));
    EXPECT_EQ(rollback::observe_final_artifact(*faulty, root, manifest).value(),
              qov_core::filesystem::Bytes(merge.base_manifest.begin(), merge.base_manifest.end()));

    const auto final_error = [&] {
        const auto checked = rollback::observe_v1_selected_root_baseline(*faulty, root, merge.record);
        EXPECT_FALSE(checked);
        return checked ? std::string() : checked.error().message;
    };
    const std::string unstable =
        root_prefixed("selected-root artifact 'qov.conf/qov.yml' is not a stable canonical regular file");

    // A link to a file with the baseline bytes, a directory, nothing at all.
    write_file(root / "elsewhere.yml", merge.base_manifest);
    fs::remove(root / manifest);
    // Reading through the link would give exactly the baseline bytes, so comparing content could
    // not reject it. The refusal depends on the entry itself not being a regular file.
    fs::create_symlink(root / "elsewhere.yml", root / manifest);
    EXPECT_EQ(final_error(), unstable);
    // Removing a symbolic link leaves its target alone, so elsewhere.yml is still there for the
    // swap further down.
    fs::remove(root / manifest);
    fs::create_directory(root / manifest);
    EXPECT_EQ(final_error(), unstable);
    fs::remove(root / manifest);
    EXPECT_EQ(final_error(), unstable);

    // A file swapped in under the name after it was opened.
    write_file(root / manifest, merge.base_manifest);
    // The hook sees each call on this file system and waits for the one that compares the open
    // file with its directory entry. The file renamed over the manifest has the same bytes but is
    // a different file, so a difference in content cannot be what causes the refusal.
    faulty->on_call = [&](const qov_test::FileSystemCall& call) {
        if (call.operation != qov_test::FileSystemOperation::file_entry_matches) return;
        faulty->on_call = nullptr;
        fs::rename(root / "elsewhere.yml", root / manifest);
    };
    EXPECT_EQ(final_error(), unstable);
    // Clears the hook even if the awaited call did not come, so that it cannot swap files during a
    // later check.
    faulty->on_call = nullptr;

    // Other bytes, in the manifest or only in the lock.
    write_file(root / manifest, merge.result_manifest);
    // One message covers both files and does not say which of them differs. The manifest is
    // restored before the lock is changed, so the second comparison shows that a wrong lock alone
    // is enough.
    const std::string mismatch = root_prefixed("selected-root manifest and lock do not exactly match the operation baseline");
    EXPECT_EQ(final_error(), mismatch);
    write_file(root / manifest, merge.base_manifest);
    write_file(root / lock, merge.result_lock);
    EXPECT_EQ(final_error(), mismatch);

    // A parent reached through a link.
    write_file(root / lock, merge.base_lock);
    // Both files keep their names and their baseline bytes, and both are still regular files. The
    // one difference is that qov.conf is now a link, so the check has to look at the parent
    // directory as well as at the file.
    fs::rename(root / "qov.conf", root / "conf-real");
    fs::create_directory_symlink(root / "conf-real", root / "qov.conf");
    const std::string parent_error = final_error();
    // Just the start is compared, because the text after the colon is the detail of the failed
    // inspection.
    EXPECT_TRUE(parent_error.starts_with(root_prefixed("failed to inspect selected-root parent '" +
                                                       (root / "qov.conf").native() + "': ")))
        << parent_error;

    // The last path would normalize to qov.yml inside the root and is refused all the same: the
    // path must already be written in canonical form, and staying inside the workspace is not
    // enough.
    for (const std::string path : {"../qov.yml", "/etc/passwd", "", "qov.conf/../qov.yml"}) {
        const auto refused = rollback::observe_final_artifact(*faulty, root, path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message, root_prefixed("selected-root artifact path '" + path + "' is not canonical"));
    }
}

TEST(RootArtifactFacts, ObserveWriteAndRemoveGoThroughTheGivenFileSystem) {
    RootMerge merge;
    const fs::path root = merge.root();
    const auto faulty = qov_test::FaultyFileSystem::make();
    namespace facts = rollback::root_artifact;
    using Fact = qov_core::checked_artifact::CheckedArtifactFact;
    const auto bytes = [](const std::string& text) { return qov_core::filesystem::Bytes(text.begin(), text.end()); };

    // A file's bytes, a missing file and an unfit entry are all successful answers, told apart by
    // the fact. A link counts as unfit even though it leads to a readable file. An error is
    // returned for a path that leaves the workspace, and its message has no root prefix, unlike
    // those of the checks above.
    EXPECT_EQ(facts::observe(*faulty, root, lock).value(), Fact::bytes(bytes(merge.result_lock)));
    EXPECT_EQ(facts::observe(*faulty, root, "qov.conf/absent.yml").value(), Fact::missing());
    fs::create_symlink(root / lock, root / "qov.conf" / "linked.yml");
    EXPECT_EQ(facts::observe(*faulty, root, "qov.conf/linked.yml").value(), Fact::invalid());
    const auto outside = facts::observe(*faulty, root, "../outside");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(outside.error().message, "checked workspace artifact '../outside': path is not workspace-relative");

    using Transition = facts::CheckedTransitionState;
    // The text expected now comes first and the text to write second. Going back therefore passes
    // the result lock and then the baseline lock: the disk matches the first before the write
    // (Prior) and the second after it (Completed).
    EXPECT_EQ(facts::classify_write(*faulty, root, lock, merge.result_lock, merge.base_lock).value(), Transition::Prior);
    ASSERT_TRUE(facts::write_checked(*faulty, root, lock, merge.result_lock, merge.base_lock));
    EXPECT_GT(faulty->mutating_calls(), 0u);
    EXPECT_EQ(read_file(root / lock), merge.base_lock);
    EXPECT_EQ(facts::classify_write(*faulty, root, lock, merge.result_lock, merge.base_lock).value(),
              Transition::Completed);

    // A removal takes only the exact bytes.
    write_file(root / "qov.conf" / "markers" / "m.yaml", "marker\n");
    // The caller states the content it expects, and a mismatch leaves the file in place, so a
    // marker that holds something else is not deleted.
    EXPECT_FALSE(facts::remove_exact(*faulty, root, "qov.conf/markers/m.yaml", "other\n"));
    EXPECT_TRUE(fs::exists(root / "qov.conf" / "markers" / "m.yaml"));
    ASSERT_TRUE(facts::remove_exact(*faulty, root, "qov.conf/markers/m.yaml", "marker\n"));
    EXPECT_FALSE(fs::exists(root / "qov.conf" / "markers" / "m.yaml"));
}

// The manifest step cut short at each of its file system calls: what is left is before (the
// next run completes it) or after, never anything else.
class RootMetadataCrash : public ::testing::TestWithParam<CallFault> {};

// Two sets of services are used: the interrupted write runs over the faulty file system, while the
// check and the second run use the native one, so no injected fault can reach them.
TEST_P(RootMetadataCrash, AnInterruptedManifestWriteIsBeforeAndTheNextRunCompletesIt) {
    RootMerge merge;
    const fs::path root = merge.root();
    const auto faulty = qov_test::FaultyFileSystem::make();
    const auto over_faults = services_over(faulty);
    const auto native = merge_rollback_test::services();
    int resumed = 0;
    const auto enumeration = qov_test::enumerate_faults(
        *faulty, GetParam(),
        {.prepare =
             [&] {
                 // Whatever an interrupted write left in this directory must not reach the next
                 // run. Each run starts with it gone and with both files at the result, so its
                 // outcome depends on its own fault alone.
                 fs::remove_all(root / ".qov" / "checked-artifacts");
                 merge.put(Disk::Result, Disk::Result);
             },
         .operation = [&]() -> std::optional<std::string> {
             // The outcome is turned into what the enumeration expects: nothing for success, the
             // error text for a failure.
             const auto done =
                 rollback::execute_v1_root_metadata_rollback(over_faults, root, merge.record, Step::Manifest);
             if (done) return std::nullopt;
             return done.error().message;
         },
         .check =
             [&](const qov_test::FaultRun& run) {
                 SCOPED_TRACE(testing::Message() << qov_test::fault_name(run.fault) << " at " << run.n);
                 const auto seen = rollback::observe_v1_root_metadata_rollback(native, root, merge.record, Step::Manifest);
                 ASSERT_TRUE(seen) << seen.error().message;
                 ASSERT_NE(*seen, StepObservation::Ambiguous);
                 // Just the Before state is run again. In the After state the write had already
                 // taken effect, and another execution would be refused as not at its exact before
                 // state.
                 if (*seen == StepObservation::Before) {
                     ++resumed;
                     const auto again =
                         rollback::execute_v1_root_metadata_rollback(native, root, merge.record, Step::Manifest);
                     ASSERT_TRUE(again) << again.error().message;
                 }
                 // From here on both kinds of run must agree: the manifest is back, the lock is
                 // untouched, and the disk stands exactly where the Lock step begins.
                 EXPECT_EQ(read_file(root / manifest), merge.base_manifest);
                 EXPECT_EQ(read_file(root / lock), merge.result_lock);
                 EXPECT_EQ(rollback::observe_v1_root_metadata_rollback(native, root, merge.record, Step::Manifest).value(),
                           StepObservation::After);
                 EXPECT_EQ(rollback::observe_v1_root_metadata_rollback(native, root, merge.record, Step::Lock).value(),
                           StepObservation::Before);
             },
         .limit = 400});
    EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
    // These two counts keep the test from passing without having tested anything: there must have
    // been calls to interrupt, and at least one interruption must have left the Before state, so
    // that the second run was really exercised. As the test is parameterized, this holds for each
    // kind of fault separately.
    EXPECT_GT(enumeration.steps, 0u);
    EXPECT_GT(resumed, 0);
}

// Each fault kind becomes a test of its own, and the last argument names it after the fault
// instead of by its index.
INSTANTIATE_TEST_SUITE_P(Faults, RootMetadataCrash,
                         ::testing::Values(CallFault::Fail, CallFault::StopBefore, CallFault::StopAfter),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

}  // namespace
}  // namespace merge_rollback_test
