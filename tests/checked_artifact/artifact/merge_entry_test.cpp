// The merge lifecycle's door to single workspace files: the exact observation of any file, the
// record creation on its checked and plain paths, and the root artifact, preservation bundle and
// root preservation entry points with their transition states.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "artifact/durable_write.hpp"
#include "artifact_fixture.hpp"
#include "checked_artifact/artifact/explanations.hpp"
#include "checked_artifact/artifact/merge_entry.hpp"
#include "checked_artifact/artifact/workspace_observation.hpp"
#include "support/crash_driver.hpp"
#include "support/faulty_file_system.hpp"

namespace {

using namespace qov_artifact_test;
using namespace qov_core::checked_artifact::entry;
using qov_core::checked_artifact::CheckedArtifactProgress;
using qov_core::checked_artifact::CheckedArtifactStage;
using qov_test::FileSystemOperation;
using State = CheckedTransitionState;
namespace explanations = qov_core::checked_artifact::explanations;

// The result views the text without copying it, so the text must outlive the span; the string
// literals passed in this file live for the whole program. The length comes from the view, so a
// literal's closing null byte is not included.
std::span<const std::uint8_t> span_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(MergeEntryTransition, StagesMapOntoTheFourTransitionStates) {
    using Stage = CheckedArtifactStage;
    // Two stages count as Completed, one as Prior and one as Neither; the other seven all mean
    // that work has begun and can be found on disk, and they share Interrupted. A new stage needs
    // a row here, since the loop checks just the listed ones.
    const std::pair<Stage, State> cases[] = {
        {Stage::AlreadyExact, State::Completed},     {Stage::NotStarted, State::Prior},
        {Stage::AuthorityPublished, State::Interrupted}, {Stage::GoalStaged, State::Interrupted},
        {Stage::SourceDetached, State::Interrupted}, {Stage::GoalPublished, State::Interrupted},
        {Stage::SourceAliased, State::Interrupted},  {Stage::GoalAliased, State::Interrupted},
        {Stage::AuthorityOnly, State::Interrupted},  {Stage::Completed, State::Completed},
        {Stage::Ambiguous, State::Neither},
    };
    for (const auto& [stage, state] : cases) EXPECT_EQ(transition_state(stage), state) << int(stage);
    // The progress of a removal is already a transition state, number for number.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(int(transition_state(static_cast<CheckedArtifactProgress>(k))), k);
}

TEST(WorkspaceObservation, EachKindOfPathReadsAsItsFact) {
    qov_test::TempDir tmp;
    write_file(tmp / "d/plain", "bytes");
    write_file(tmp / "d/script", "#!");
    ::chmod((tmp / "d/script").c_str(), 0755);
    stdfs::create_directory(tmp / "d/dir");
    // Both links lead to things that would read well if followed, a plain file and a directory
    // that holds it. Their invalid facts below therefore come from the links themselves and not
    // from a broken target.
    stdfs::create_symlink(tmp / "d/plain", tmp / "d/link");
    stdfs::create_directory_symlink(tmp / "d", tmp / "linked");
    write_file(tmp / "top", "at the root");
    const auto fs = qov_test::FaultyFileSystem::make();
    // Missing and invalid are kept apart along the whole path. An absent leaf and an absent parent
    // both read as missing, but a parent that is a symlink or a plain file makes the path invalid,
    // even where the link would lead to a readable file. The executable bit alone makes d/script
    // invalid. Doubled slashes and an inner "." are dropped before the walk.
    const struct {
        const char* path;
        CheckedArtifactFact fact;
    } cases[] = {
        {"d/plain", CheckedArtifactFact::bytes(bytes_of("bytes"))},
        {"d//./plain", CheckedArtifactFact::bytes(bytes_of("bytes"))},
        {"top", CheckedArtifactFact::bytes(bytes_of("at the root"))},
        {"d/absent", CheckedArtifactFact::missing()},
        {"nowhere/absent", CheckedArtifactFact::missing()},
        {"d/script", CheckedArtifactFact::invalid()},
        {"d/dir", CheckedArtifactFact::invalid()},
        {"d/link", CheckedArtifactFact::invalid()},
        {"linked/plain", CheckedArtifactFact::invalid()},
        {"top/under-a-file", CheckedArtifactFact::invalid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto seen = observe_filesystem_artifact_in(*fs, tmp.path(), c.path, ErrorCode::MergeRecoveryRequired, "l");
        ASSERT_TRUE(seen) << seen.error().message;
        EXPECT_EQ(*seen, c.fact);
    }
    // These are judged by their text. "d/../plain" would stay inside the workspace and is refused
    // all the same, and a leading "." is refused although an inner one passes above.
    const std::pair<const char*, const char*> refusals[] = {
        {"../outside", "checked l: path is not workspace-relative"},
        {"d/../plain", "checked l: path is not workspace-relative"},
        {"/etc/passwd", "checked l: path is not workspace-relative"},
        {"./d/plain", "checked l: path is not workspace-relative"},
        {"", "checked l: artifact has no parent"},
    };
    for (const auto& [path, message] : refusals) {
        SCOPED_TRACE(path);
        // The code differs from the one used in the loop above, which shows that a refusal carries
        // whatever code the caller passes.
        const auto refused = observe_filesystem_artifact_in(*fs, tmp.path(), path, ErrorCode::PreservationEvidenceMismatch, "l");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::PreservationEvidenceMismatch);
        EXPECT_EQ(refused.error().message, message);
    }
    // One file system served all fifteen observations, so the empty list covers the facts and the
    // refusals together.
    EXPECT_EQ(fs->mutating_names(), std::vector<std::string>{});
}

TEST(WorkspaceObservation, ALeafSwappedWhileItIsReadIsInvalid) {
    qov_test::TempDir tmp;
    write_file(tmp / "d/record", "first");
    const auto fs = qov_test::FaultyFileSystem::make();
    bool swapped = false;
    // The swap happens during the read, after the leaf has been looked up. The replacement holds
    // the same bytes, "first", so comparing contents could not notice it; the change shows in the
    // identity of the file. The flag limits the swap to one read, which lets the second
    // observation below run undisturbed.
    fs->on_call = [&](const qov_test::FileSystemCall& call) {
        if (call.operation == FileSystemOperation::read_all && !swapped) {
            swapped = true;
            write_file(tmp / "d/replacement", "first");
            stdfs::rename(tmp / "d/replacement", tmp / "d/record");
        }
    };
    const auto seen = observe_filesystem_artifact_in(*fs, tmp.path(), "d/record", ErrorCode::IoError, "l");
    ASSERT_TRUE(seen);
    // Proves that the hook fired; without it, an invalid fact from some other cause would satisfy
    // the test.
    EXPECT_TRUE(swapped);
    EXPECT_EQ(*seen, CheckedArtifactFact::invalid());
    // Once nothing moves, the same file reads.
    EXPECT_EQ(observe_filesystem_artifact_in(*fs, tmp.path(), "d/record", ErrorCode::IoError, "l").value(),
              CheckedArtifactFact::bytes(bytes_of("first")));
}

TEST(WorkspaceObservation, FailuresAreNamedAndMissingIdentitiesGiveTheEscape) {
    qov_test::TempDir tmp;
    write_file(tmp / "d/record", "x");
    const auto watched = qov_test::FaultyFileSystem::make();
    // The path can still be walked and the leaf opened; just reading the bytes fails, which is the
    // step named in the expected message.
    watched->fail_calls(FileSystemOperation::read_all, EIO);
    const auto failed = observe_filesystem_artifact_in(*watched, tmp.path(), "d/record", ErrorCode::MergeRecoveryRequired,
                                                       "workspace artifact 'd/record'");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(failed.error().message,
              "checked workspace artifact 'd/record': read artifact bytes: Input/output error (os error 5)");

    // The read fault is lifted before identities are refused, so the next error can come from the
    // missing identity alone.
    watched->stop_failing_calls();
    watched->refuse_legacy_identities();
    const auto refused = observe_filesystem_artifact_in(*watched, tmp.path(), "d/record", ErrorCode::MergeRecoveryRequired, "l");
    ASSERT_FALSE(refused);
    // The caller passed MergeRecoveryRequired, but a missing identity overrides it with
    // UnsupportedOperation.
    EXPECT_EQ(refused.error().code, ErrorCode::UnsupportedOperation);
    EXPECT_EQ(refused.error().message, "checked l: " + std::string(explanations::reverse_escape));

    const auto root = watched->open_directory(tmp.path()).value();
    // Identities must be available again here: the calls below take their results with value(),
    // which throws when it meets an error.
    watched->refuse_legacy_identities(false);
    // An absent parent is a normal outcome of the walk and not an error, so callers must look at
    // the outcome before they use the directory.
    EXPECT_EQ(traverse_filesystem_parent(*watched, root, "d/absent", ErrorCode::IoError, "l").value().outcome,
              TraversedParent::Outcome::Missing);
    const auto d = traverse_filesystem_parent(*watched, root, "d", ErrorCode::IoError, "l").value();
    // Taken while "d" still names the first directory, this is the identity that both checks below
    // compare against.
    const auto identity = watched->legacy_directory_identity(*d.directory).value();
    EXPECT_TRUE(filesystem_parent_is_current(*watched, root, "d", identity, ErrorCode::IoError, "l").value());
    // The old directory is renamed and not deleted. It goes on existing, so the new "d" cannot be
    // given its inode number and must show a different identity.
    stdfs::rename(tmp / "d", tmp / "old-d");
    stdfs::create_directory(tmp / "d");
    EXPECT_FALSE(filesystem_parent_is_current(*watched, root, "d", identity, ErrorCode::IoError, "l").value());
}

const std::string record = ".qov/merge/m.yaml";
// Neither this decision nor the next is supported; they differ in what matters to record creation,
// handle_capable. With true the checked path is taken, with false the plain write.
const CrashRecoveryDecision record_work_disk{CrashRecoveryDecision::Unsupported{"ext4", true, CrashRecoveryReason::NoDurableIdentity}};
const CrashRecoveryDecision without_handles{
    CrashRecoveryDecision::Unsupported{"overlay", false, CrashRecoveryReason::NoDurableIdentity}};

TEST(MergeStoreRecord, TheCheckedPathCreatesOnceAndNeverCreatesTheParent) {
    // All three lead to the checked path: no decision at all, a supported volume, and an
    // unsupported one that still has handle identities.
    const std::optional<CrashRecoveryDecision> decisions[] = {
        std::nullopt, CrashRecoveryDecision{CrashRecoveryDecision::Supported{}}, record_work_disk};
    for (const auto& decision : decisions) {
        SCOPED_TRACE(decision ? (decision->supported() ? "supported" : "work disk") : "no decision");
        // A new directory for each decision, since the record made in one round would count as
        // existing in the next.
        qov_test::TempDir tmp;
        const auto fs = qov_test::FaultyFileSystem::make();
        // The parent does not exist yet. The refusal has to come before anything is written, which
        // the check that .qov is still absent confirms.
        const auto orphan = create_merge_store_record(*fs, tmp.path(), record, span_of("v1"), decision);
        ASSERT_FALSE(orphan);
        EXPECT_EQ(orphan.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(orphan.error().message,
                  "merge record parent is missing or noncanonical; it is bootstrapped before the record");
        EXPECT_FALSE(stdfs::exists(tmp / ".qov"));

        stdfs::create_directories(tmp / ".qov/merge");
        ASSERT_TRUE(create_merge_store_record(*fs, tmp.path(), record, span_of("v1"), decision));
        EXPECT_EQ(read_file(tmp / record), "v1");
        // The checked path worked through the family directory and left nothing there.
        EXPECT_TRUE(stdfs::is_directory(tmp / ".qov/checked-artifacts"));
        EXPECT_TRUE(stdfs::is_empty(tmp / ".qov/checked-artifacts"));
        // The same record again is the finished creation; any other record is refused.
        fs->restart_numbering();
        ASSERT_TRUE(create_merge_store_record(*fs, tmp.path(), record, span_of("v1"), decision));
        // The numbering was restarted just before the repeat, so the list covers that call alone.
        // An empty list shows that finding the same bytes ends the creation without touching the
        // disk.
        EXPECT_EQ(fs->change_names(), std::vector<std::string>{});
        // A record with other bytes cannot be told from someone else's, so it is refused and v1
        // stays in place.
        const auto other = create_merge_store_record(*fs, tmp.path(), record, span_of("v2"), decision);
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().message, "checked merge record '.qov/merge/m.yaml': replacement evidence is ambiguous");
        EXPECT_EQ(read_file(tmp / record), "v1");
    }
}

// Whether the checked-artifact family directory holds nothing (or does not exist).
bool no_family_files(const stdfs::path& root) {
    // The existence test comes first because is_empty throws for a path that does not exist.
    const stdfs::path family = root / ".qov/checked-artifacts";
    return !stdfs::exists(family) || stdfs::is_empty(family);
}

// A start killed or failed while creating its record, then run again: the record it builds
// names a new time, so it asks for other bytes and can never resume the first creation. What the
// first left before its record appeared is taken back, and the second creation leaves the family
// as empty as an undisturbed one; a first creation that did publish is left for the open merge.
TEST(MergeStoreRecord, ACreationStoppedBeforeItsRecordAppearedIsTakenBackByTheNextOne) {
    qov_test::TempDir tmp;
    const auto faulty = qov_test::FaultyFileSystem::make();
    // The second creation runs through its own file system, so it meets no injected fault and does
    // not add to the call numbers by which the first is stopped.
    const auto next = qov_test::FaultyFileSystem::make();
    for (const auto fault : {qov_test::CallFault::StopBefore, qov_test::CallFault::StopAfter,
                             qov_test::CallFault::Fail}) {
        SCOPED_TRACE(std::string(qov_test::fault_name(fault)));
        // Declared inside the loop, so each kind of fault must reach the minimum below by itself.
        int withdrawn = 0;
        const auto enumeration = qov_test::enumerate_faults(
            *faulty, fault,
            {.prepare =
                 [&] {
                     // Each run starts from an empty .qov/merge. Left-over files of the previous
                     // stop would otherwise change which calls the next run makes, and the fault
                     // would land on a different step.
                     stdfs::remove_all(tmp / ".qov");
                     stdfs::create_directories(tmp / ".qov/merge");
                 },
             .operation = [&]() -> std::optional<std::string> {
                 // The result is turned round for the enumeration: a message stands for failure,
                 // nullopt for success.
                 const auto created = create_merge_store_record(*faulty, tmp.path(), record, span_of("first"), std::nullopt);
                 if (!created) return created.error().message;
                 return std::nullopt;
             },
             .check =
                 [&](const qov_test::FaultRun& stop) {
                     SCOPED_TRACE(testing::Message() << "at " << stop.n << ": " << stop.call->operation << " "
                                                     << stop.call->places);
                     // Once the record is there, the creation has published and its bytes must be
                     // complete. The second creation is not tried, since its different bytes would
                     // be refused.
                     if (read_file(tmp / record)) {
                         EXPECT_EQ(read_file(tmp / record), "first");
                         return;
                     }
                     // Looked up before the second creation, which removes the very files this
                     // flag is about.
                     const bool residue = !no_family_files(tmp.path());
                     const auto second =
                         create_merge_store_record(*next, tmp.path(), record, span_of("second"), std::nullopt);
                     ASSERT_TRUE(second) << second.error().message;
                     EXPECT_EQ(read_file(tmp / record), "second");
                     EXPECT_TRUE(no_family_files(tmp.path()));
                     // Reached only when the second creation succeeded and left the family empty,
                     // because the ASSERT above leaves the lambda on failure. Stops that left no
                     // files behind are not counted.
                     if (residue) ++withdrawn;
                 },
             .limit = 200});
        EXPECT_TRUE(enumeration.clean.succeeded) << enumeration.clean.failure.value_or("");
        // The authority, the staged goal and their scratch files were each met.
        EXPECT_GE(withdrawn, 8);
    }
}

// Residue that is not exactly an unpublished creation of this record is judged, never removed.
TEST(MergeStoreRecord, ResidueThatIsNotAnUnpublishedCreationStaysAndIsRefused) {
    qov_test::TempDir tmp;
    stdfs::create_directories(tmp / ".qov/merge");
    const auto fs = qov_test::FaultyFileSystem::make();
    // The first creation fails as it moves its staged goal onto the record.
    std::size_t publications = 0;
    // The first two publications put the authority and the staged goal in place; the third is the
    // move onto the record. The hook sees a call before it is counted, so the count plus one names
    // that same call and makes it fail.
    fs->on_call = [&](const qov_test::FileSystemCall& call) {
        if (call.operation == FileSystemOperation::publish_source && ++publications == 3) {
            fs->at_call(fs->mutating_calls() + 1, qov_test::CallFault::Fail);
        }
    };
    ASSERT_FALSE(create_merge_store_record(*fs, tmp.path(), record, span_of("first"), std::nullopt));
    fs->on_call = nullptr;
    // Confirms that the third publication itself failed. Had the record appeared, the residue
    // would no longer be that of an unpublished creation.
    ASSERT_FALSE(read_file(tmp / record));
    std::vector<stdfs::path> authorities;
    // The authority is found by its extension, since the test does not assume how its name is
    // formed. Exactly one is required, because the rows below spoil and restore that file.
    for (const auto& entry : stdfs::directory_iterator(tmp / ".qov/checked-artifacts")) {
        if (entry.path().extension() == ".authority") authorities.push_back(entry.path());
    }
    ASSERT_EQ(authorities.size(), 1u);
    // The bytes are kept so that each row can start from an intact authority, and the last step
    // can show the same residue being taken back.
    const std::string authority = read_file(authorities[0]).value();

    // Each row breaks one condition for taking the residue back: the authority must read back, no
    // detached source may lie beside it, and the record must still be absent.
    const struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"an authority that does not read back", [&] { write_file(authorities[0], authority + "x"); }},
        {"a quarantined source beside it",
         [&] {
             // The planted file shares the authority's stem, which ties it to the same artifact;
             // under another stem it would not speak about this creation.
             const std::string stem = authorities[0].stem().string();
             write_file(tmp / ".qov/checked-artifacts" / (stem + "-00000000000000000000000000000000.source"), "old");
         }},
        {"a record that appeared", [&] { write_file(tmp / record, "theirs"); }},
    };
    for (const auto& spoiled : cases) {
        SCOPED_TRACE(spoiled.name);
        // Lists the family by name and is called both before and after the refused creation.
        // Sorting is needed because directory iteration has no defined order.
        const auto before = [&] {
            std::vector<std::string> names;
            for (const auto& entry : stdfs::directory_iterator(tmp / ".qov/checked-artifacts")) {
                names.push_back(entry.path().filename().string());
            }
            std::ranges::sort(names);
            return names;
        };
        // Restoring comes before spoiling, which undoes the extra byte of the first row. The list
        // is then taken after the spoiling, so a planted source is part of what must survive.
        write_file(authorities[0], authority);
        spoiled.spoil();
        const auto family = before();
        const auto refused = create_merge_store_record(*fs, tmp.path(), record, span_of("second"), std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(refused.error().message,
                  "checked merge record '.qov/merge/m.yaml': replacement evidence is ambiguous");
        // Equal lists show that the refusal removed nothing and also left no new files of its own.
        EXPECT_EQ(before(), family);
        // remove returns false when the file is absent, so this also serves the rows in which no
        // record was written.
        stdfs::remove(tmp / record);
        for (const auto& entry : stdfs::directory_iterator(tmp / ".qov/checked-artifacts")) {
            if (entry.path().extension() == ".source") stdfs::remove(entry.path());
        }
    }
    // Unspoiled, the same residue is taken back.
    write_file(authorities[0], authority);
    // The success shows that the refusals above came from the spoiling and not from the residue as
    // such.
    ASSERT_TRUE(create_merge_store_record(*fs, tmp.path(), record, span_of("second"), std::nullopt));
    EXPECT_EQ(read_file(tmp / record), "second");
    EXPECT_TRUE(no_family_files(tmp.path()));
}

TEST(MergeStoreRecord, ThePlainWriteCreatesOnceAndNeverReplaces) {
    qov_test::TempDir tmp;
    const auto fs = qov_test::FaultyFileSystem::make();
    // No directory was made beforehand: the plain write creates .qov/merge itself, whereas the
    // checked path refuses a missing parent.
    ASSERT_TRUE(create_merge_store_record(*fs, tmp.path(), record, span_of("v1"), without_handles));
    EXPECT_EQ(read_file(tmp / record), "v1");
    EXPECT_FALSE(stdfs::exists(tmp / ".qov/checked-artifacts"));
    // Nothing but the record is left beside it.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp / ".qov/merge"), stdfs::directory_iterator()), 1);

    const auto again = create_merge_store_record(*fs, tmp.path(), record, span_of("v2"), without_handles);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::MergeRecoveryRequired);
    // The plain path answers an existing record with its own message, not with the ambiguous
    // evidence of the checked path, though the code is the same.
    EXPECT_EQ(again.error().message, "merge record '.qov/merge/m.yaml' already exists");
    EXPECT_EQ(read_file(tmp / record), "v1");

    // The final rename refuses a record that appears after the look-up.
    const std::string late = ".qov/merge/late.yaml";
    // The file is planted directly on disk as the rename is about to run, after the look-up has
    // found the name free. A rename that replaces its target would lose "theirs" here.
    fs->on_call = [&](const qov_test::FileSystemCall& call) {
        if (call.operation == FileSystemOperation::rename) write_file(tmp / late, "theirs");
    };
    const auto raced = create_merge_store_record(*fs, tmp.path(), late, span_of("ours"), without_handles);
    fs->on_call = nullptr;
    ASSERT_FALSE(raced);
    // The refusal comes from the rename itself, so the code is IoError and not the
    // MergeRecoveryRequired that the earlier look-up gives.
    EXPECT_EQ(raced.error().code, ErrorCode::IoError);
    EXPECT_EQ(read_file(tmp / late), "theirs");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp / ".qov/merge"), stdfs::directory_iterator()), 2)
        << "the temporary file is removed";
}

TEST(MergeStoreRecord, AnUnreadableTargetIsRefusedNotOverwritten) {
    qov_test::TempDir tmp;
    write_file(tmp / record, "existing");
    const auto watched = qov_test::FaultyFileSystem::make();
    // With metadata failing, the write cannot tell whether the record exists. It stops instead of
    // taking the error for absence, and the system error is passed on without a label.
    watched->fail_calls(FileSystemOperation::metadata, EACCES);
    const auto refused = create_merge_store_record(*watched, tmp.path(), record, span_of("new"), without_handles);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::IoError);
    EXPECT_EQ(refused.error().message, "Permission denied (os error 13)");
    EXPECT_EQ(read_file(tmp / record), "existing");
}

TEST(MergeStoreRecord, AStaleTemporaryNameMakesTheNextCounterValueBeUsed) {
    qov_test::TempDir tmp;
    stdfs::create_directories(tmp / ".qov/merge");
    // The counter is shared by the whole process and other tests may have moved it, so its present
    // value is read and not assumed. The prediction holds as long as nothing else draws a value
    // before the creation below.
    const std::uint64_t next = qov_core::artifact::TEMP_SEQ.load();
    // The name is made of file name, process id and counter. With process id 4242 and counter 7 it
    // would be "m.yaml.4242.7.tmp", which is the name the next write tries first.
    const std::string stale =
        qov_core::artifact::temporary_name("m.yaml", static_cast<std::uint32_t>(::getpid()), next);
    EXPECT_EQ(stale, "m.yaml." + std::to_string(::getpid()) + "." + std::to_string(next) + ".tmp");
    write_file(tmp / ".qov/merge" / stale, "left by an earlier process");
    const auto fs = qov_test::FaultyFileSystem::make();
    ASSERT_TRUE(create_merge_store_record(*fs, tmp.path(), record, span_of("v1"), without_handles));
    EXPECT_EQ(read_file(tmp / record), "v1");
    // The stale file is neither reused nor deleted; the write steps past it.
    EXPECT_EQ(read_file(tmp / ".qov/merge" / stale), "left by an earlier process");
    // Two values are spent: if next is 7, then 7 meets the stale file, 8 is used for the write,
    // and the counter stands at 9.
    EXPECT_EQ(qov_core::artifact::TEMP_SEQ.load(), next + 2);
}

TEST(MergeStoreRecord, TheWorkDiskDecisionTakesTheCheckedPathUnlessIdentitiesAreRefused) {
    qov_test::TempDir tmp;
    stdfs::create_directories(tmp / ".qov/merge");
    const auto watched = qov_test::FaultyFileSystem::make();
    ASSERT_TRUE(create_merge_store_record(*watched, tmp.path(), record, span_of("v1"), record_work_disk));
    EXPECT_TRUE(stdfs::exists(tmp / ".qov/checked-artifacts"));
    EXPECT_EQ(read_file(tmp / record), "v1");

    // A volume that refuses handle identities is decided without handles and written plainly.
    qov_test::TempDir plain;
    watched->refuse_legacy_identities();
    const auto checked = create_merge_store_record(*watched, plain.path(), record, span_of("v1"), record_work_disk);
    // The decision claims handle identities that the file system refuses. The creation reports
    // this and does not switch to the plain write by itself. The directory also lacks .qov/merge,
    // yet the answer is UnsupportedOperation and not the missing-parent refusal, so the identity
    // is asked for first.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, ErrorCode::UnsupportedOperation);
    // The same directory and file system succeed once the decision says there are no handles, so
    // choosing the path is up to the caller's decision.
    ASSERT_TRUE(create_merge_store_record(*watched, plain.path(), record, span_of("v1"), without_handles));
    EXPECT_EQ(read_file(plain / record), "v1");
    EXPECT_FALSE(stdfs::exists(plain / ".qov/checked-artifacts"));
}

TEST(MergeRootArtifact, ClassifiesEachSideOfAReplacementAndARemoval) {
    ArtifactWorkspace w;
    w.relative = "qov.conf/qov.lock.yml";
    write_file(w.target(), "lock v1");
    // A const view of the same object that w.fs points to, so hooks and faults set through w.fs
    // act on the calls made through fs.
    const auto& fs = *w.fs;
    const auto v1 = span_of("lock v1"), v2 = span_of("lock v2");
    EXPECT_EQ(classify_replace_merge_root_artifact(fs, w.root(), w.relative, v1, v2).value(), State::Prior);

    // Stopped after the authority is published.
    std::size_t publications = 0;
    w.fs->on_call = [&](const qov_test::FileSystemCall& call) {
        // The first publication is the authority and passes; the second fails as it is announced.
        // That leaves the authority on disk with v1 still in the target.
        if (call.operation == FileSystemOperation::publish_source && ++publications == 2) {
            w.fs->at_call(w.fs->mutating_calls() + 1, qov_test::CallFault::Fail);
        }
    };
    ASSERT_FALSE(replace_merge_root_artifact(fs, w.root(), w.relative, v1, v2));
    w.fs->on_call = nullptr;
    // The fault is pointed at number 0, which the count plus one cannot reach, so the calls below
    // run through.
    w.fs->at_call(0, qov_test::CallFault::Fail);
    EXPECT_EQ(classify_replace_merge_root_artifact(fs, w.root(), w.relative, v1, v2).value(), State::Interrupted);
    // Called with the same source and goal as the failed attempt, which is what lets it finish the
    // interrupted replacement instead of refusing it.
    ASSERT_TRUE(replace_merge_root_artifact(fs, w.root(), w.relative, v1, v2));
    EXPECT_EQ(classify_replace_merge_root_artifact(fs, w.root(), w.relative, v1, v2).value(), State::Completed);
    EXPECT_EQ(read_file(w.target()), "lock v2");

    // A hand edit is neither side, and the replacement refuses it under the artifact's label.
    write_file(w.target(), "edited");
    // The target holds neither v1 nor v2 and no replacement is under way, so the state is Neither.
    EXPECT_EQ(classify_replace_merge_root_artifact(fs, w.root(), w.relative, v1, v2).value(), State::Neither);
    // Naming the edited bytes as the source makes them the known starting point, and the target
    // ends as v2 again. The steps that follow rely on that.
    const auto refused = replace_merge_root_artifact(fs, w.root(), w.relative, span_of("edited"), v2);
    ASSERT_TRUE(refused) << "a fresh replacement from the edit is allowed";
    // The target holds v2 while the call names v1 as source. The goal is v3 and not v2, since a
    // goal already in place would count as finished.
    const auto stale = replace_merge_root_artifact(fs, w.root(), w.relative, v1, span_of("lock v3"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(stale.error().message, "checked workspace artifact 'qov.conf/qov.lock.yml': replacement evidence is ambiguous");

    // For a removal the sides are reversed: the file with the expected bytes is Prior, and its
    // absence is Completed.
    EXPECT_EQ(classify_remove_merge_root_artifact(fs, w.root(), w.relative, v2).value(), State::Prior);
    ASSERT_TRUE(remove_merge_root_artifact(fs, w.root(), w.relative, v2));
    EXPECT_FALSE(stdfs::exists(w.target()));
    EXPECT_EQ(classify_remove_merge_root_artifact(fs, w.root(), w.relative, v2).value(), State::Completed);
    EXPECT_EQ(w.family_files(), std::vector<std::string>{});
}

TEST(MergePreservationBundle, NeedsItsParentAndAnswersWhetherItMatches) {
    qov_test::TempDir tmp;
    const auto fs = qov_test::FaultyFileSystem::make();
    const std::string bundle = ".qov/stash/bundles/s.yaml";
    const auto b1 = span_of("bundle");
    // No bundle is expected and none exists, yet the answer is an error and not a match. A missing
    // parent hierarchy counts as damaged evidence here, unlike the plain observation, which reads
    // it as a missing file.
    const auto no_parent = observe_merge_preservation_bundle(*fs, tmp.path(), bundle, std::nullopt);
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().code, ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(no_parent.error().message, "preservation bundle parent hierarchy is missing or noncanonical");
    EXPECT_FALSE(replace_merge_preservation_bundle(*fs, tmp.path(), bundle, std::nullopt, b1));

    stdfs::create_directories(tmp / ".qov/stash/bundles");
    // value() matters in these checks: the result itself only tells that the observation worked,
    // and the bool inside it tells whether the bundle matches.
    EXPECT_TRUE(observe_merge_preservation_bundle(*fs, tmp.path(), bundle, std::nullopt).value());
    EXPECT_FALSE(observe_merge_preservation_bundle(*fs, tmp.path(), bundle, b1).value());
    EXPECT_EQ(classify_merge_preservation_bundle(*fs, tmp.path(), bundle, std::nullopt, b1).value(), State::Prior);
    ASSERT_TRUE(replace_merge_preservation_bundle(*fs, tmp.path(), bundle, std::nullopt, b1));
    EXPECT_TRUE(observe_merge_preservation_bundle(*fs, tmp.path(), bundle, b1).value());
    EXPECT_FALSE(observe_merge_preservation_bundle(*fs, tmp.path(), bundle, span_of("other")).value());
    EXPECT_FALSE(observe_merge_preservation_bundle(*fs, tmp.path(), bundle, std::nullopt).value());
    // The arguments are those of the Prior check above; only the disk has changed. Source and goal
    // must be repeated exactly for the state to be meaningful.
    EXPECT_EQ(classify_merge_preservation_bundle(*fs, tmp.path(), bundle, std::nullopt, b1).value(), State::Completed);

    // A bundle that is not a plain file matches nothing.
    ::chmod((tmp / bundle).c_str(), 0755);
    // The bytes are still those of b1; the executable bit alone turns the fact invalid. The answer
    // is a plain false and not an error.
    EXPECT_FALSE(observe_merge_preservation_bundle(*fs, tmp.path(), bundle, b1).value());
}

TEST(MergePreservationWorkspace, ReplacesRemovesAndClassifiesWithOrWithoutGoal) {
    qov_test::TempDir tmp;
    const auto fs = qov_test::FaultyFileSystem::make();
    const std::string file = "qov.conf/markers/m.yaml";
    stdfs::create_directories(tmp / "qov.conf/markers");
    const auto marker = span_of("marker");

    // Source and goal are both "no file", and the file is absent, so there is nothing left to do.
    EXPECT_EQ(classify_merge_preservation_workspace(*fs, tmp.path(), file, std::nullopt, std::nullopt).value(),
              State::Completed);
    EXPECT_EQ(classify_merge_preservation_workspace(*fs, tmp.path(), file, std::nullopt, marker).value(), State::Prior);
    ASSERT_TRUE(replace_merge_preservation_workspace(*fs, tmp.path(), file, std::nullopt, marker));
    EXPECT_EQ(read_file(tmp / file), "marker");
    EXPECT_EQ(classify_merge_preservation_workspace(*fs, tmp.path(), file, std::nullopt, marker).value(), State::Completed);
    // The file now exists while both sides say it should not, so it matches neither of them.
    EXPECT_EQ(classify_merge_preservation_workspace(*fs, tmp.path(), file, std::nullopt, std::nullopt).value(),
              State::Neither);

    EXPECT_EQ(classify_merge_preservation_workspace(*fs, tmp.path(), file, marker, std::nullopt).value(), State::Prior);
    // A nullopt goal turns the replacement into a removal, which needs the exact bytes of the file
    // as its source.
    ASSERT_TRUE(replace_merge_preservation_workspace(*fs, tmp.path(), file, marker, std::nullopt));
    EXPECT_FALSE(stdfs::exists(tmp / file));
    EXPECT_EQ(classify_merge_preservation_workspace(*fs, tmp.path(), file, marker, std::nullopt).value(), State::Completed);

    // Classification accepts this pair, but carrying it out is refused: a missing goal asks for a
    // removal, and without source bytes there is nothing to compare the file with before it is
    // deleted.
    const auto nothing = replace_merge_preservation_workspace(*fs, tmp.path(), file, std::nullopt, std::nullopt);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().code, ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(nothing.error().message,
              "checked root preservation artifact: checked removal requires exact existing source bytes");
}

}  // namespace
