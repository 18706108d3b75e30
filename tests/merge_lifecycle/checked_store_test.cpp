// The checked record store on real files: creation once, loading, the checked rewrite with its
// read-backs and its two fault modes, the unknown keys a rewrite keeps or drops, and the archive
// move with every state a crash can leave.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "git/backend.hpp"
#include "support/faulty_file_system.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "transition_records.hpp"
#include "workspace_ops/merge/v1_lifecycle/store/checked_store.hpp"

// Named, so that no helper meets another test file's in a unity build.
namespace checked_store_test {

using namespace transition_records;
namespace fs = std::filesystem;
namespace transition = merge::v1_lifecycle::transition;
namespace store = merge::v1_lifecycle::store;
using qov_core::ErrorCode;
using store::ArchiveOutcome;
using store::CheckedStoreFault;
using store::CheckedV1Store;

// Plain durable creation: the tests' volume is not one the catalog admits.
const std::optional<qov_core::checked_artifact::entry::CrashRecoveryDecision> plain{
    qov_core::checked_artifact::entry::CrashRecoveryDecision{
        qov_core::checked_artifact::entry::CrashRecoveryDecision::Unsupported{}}};

std::string read_text(const fs::path& path) { return qov_test::read_file(path); }

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(directory)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class CheckedStore : public qov_test::GitTest {
  protected:
    void SetUp() override {
        ws_ = fs::canonical(repo_with_commit("ws"));
        services_ = qov_core::git::Git2Repository::make().operation_services();
        lease_.emplace(store::V1MutationLease::acquire_for_merge_start_uncatalogued_in(services_, ws_).value());
    }

    fs::path merge_dir() const { return ws_ / ".qov" / "merge"; }
    fs::path record_path() const { return merge_dir() / (fx::merge_id + ".yaml"); }

    StoredV1Record create(const Record& record) const {
        auto created = CheckedV1Store(services_).create_open(*lease_, ws_, record, plain);
        EXPECT_TRUE(created.has_value()) << created.error().debug();
        return std::move(*created);
    }
    transition::PreparedV1Rewrite resume(const StoredV1Record& stored) const {
        return transition::prepare(*lease_, stored, {transition::OperationTransition{transition::ResumeExecution{}}})
            .value();
    }
    static void expect_refusal(const qov_core::Result<StoredV1Record>& result, ErrorCode code, const std::string& message) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, code);
        EXPECT_EQ(result.error().message, message);
    }

    fs::path ws_;
    qov_core::operation_context::OperationServices services_;
    std::optional<store::V1MutationLease> lease_;
};

TEST_F(CheckedStore, CreateLoadCommitAndReload) {
    const Record awaiting = fx::valid_record("awaiting_resolution");
    const auto stored = create(awaiting);
    EXPECT_EQ(stored.record, awaiting);
    const CheckedV1Store checked(services_);
    const auto loaded = checked.load_open(ws_, fx::merge_id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().debug();
    EXPECT_TRUE(loaded->same_source_as(stored));

    const auto published = checked.commit(*lease_, stored, resume(stored));
    ASSERT_TRUE(published.has_value()) << published.error().debug();
    EXPECT_EQ(published->record.state, OperationState::Executing);
    EXPECT_EQ(read_text(record_path()), merge_lifecycle_test::OpenRecordFiles::text_of(published->record));
    EXPECT_EQ(names_in(merge_dir()), std::vector<std::string>{fx::merge_id + ".yaml"}) << "no temporary remains";
    EXPECT_TRUE(checked.reload_unchanged(*published).has_value());
    // The stored record of before the commit is stale now.
    const auto stale = checked.reload_unchanged(stored);
    expect_refusal(stale, ErrorCode::MergeRecoveryRequired, "checked v1 source bytes changed across physical execution");
}

TEST_F(CheckedStore, CreationRefusals) {
    const CheckedV1Store checked(services_);
    for (const std::string id : {"", ".", "..", "a/b"}) {
        Record record = fx::valid_record("awaiting_resolution");
        record.merge_id = id;
        expect_refusal(checked.create_open(*lease_, ws_, record, plain), ErrorCode::MergeRecoveryRequired,
                       "invalid merge record id '" + id + "'");
        expect_refusal(checked.load_open(ws_, id), ErrorCode::MergeRecoveryRequired, "invalid merge record id '" + id + "'");
    }
    fs::create_directories(record_path());
    expect_refusal(checked.create_open(*lease_, ws_, fx::valid_record("awaiting_resolution"), plain),
                   ErrorCode::MergeRecoveryRequired, "merge record 'mrg_01' already exists");
    fs::remove(record_path());
    qov_test::write_file(record_path(), "x");
    expect_refusal(checked.create_open(*lease_, ws_, fx::valid_record("awaiting_resolution"), plain),
                   ErrorCode::MergeRecoveryRequired, "merge record 'mrg_01' already exists");
    EXPECT_EQ(read_text(record_path()), "x");
    fs::remove(record_path());

    // Under the lease of another root nothing is created: the record would block every command.
    const auto other = fs::canonical(repo_with_commit("other"));
    const auto other_lease = store::V1MutationLease::acquire_in(services_, other).value();
    expect_refusal(checked.create_open(other_lease, ws_, fx::valid_record("awaiting_resolution"), plain),
                   ErrorCode::MergeRecoveryRequired, "checked v1 creation is outside its lease");
    EXPECT_TRUE(names_in(merge_dir()).empty());
}

TEST_F(CheckedStore, CommitRefusalsLeaveTheRecordAsItWas) {
    const CheckedV1Store checked(services_);
    const auto stored = create(fx::valid_record("awaiting_resolution"));
    const auto original = read_text(record_path());

    // Another source digest than the stored record's.
    auto foreign = resume(stored);
    foreign.source_sha256[0] ^= 1;
    expect_refusal(checked.commit(*lease_, stored, std::move(foreign)), ErrorCode::MergeRecoveryRequired,
                   "checked v1 rewrite does not match its lease or source digest");

    // A whitespace edit between load and commit.
    qov_test::write_file(record_path(), original + "\n");
    expect_refusal(checked.commit(*lease_, stored, resume(stored)), ErrorCode::MergeRecoveryRequired,
                   "checked v1 source bytes changed before commit");
    EXPECT_EQ(read_text(record_path()), original + "\n");

    // The record replaced by a link to a copy of itself.
    qov_test::write_file(ws_ / "copy.yaml", original);
    fs::remove(record_path());
    fs::create_symlink(ws_ / "copy.yaml", record_path());
    expect_refusal(checked.commit(*lease_, stored, resume(stored)), ErrorCode::MergeRecordUnreadable,
                   "record path '" + record_path().string() + "' is not a regular file");
    fs::remove(record_path());
    qov_test::write_file(record_path(), original);

    // `.qov` reached through a link.
    fs::rename(ws_ / ".qov", ws_ / "real_qov");
    fs::create_directory_symlink(ws_ / "real_qov", ws_ / ".qov");
    expect_refusal(checked.commit(*lease_, stored, resume(stored)), ErrorCode::MergeRecordUnreadable,
                   "record path '" + record_path().string() + "' traverses a symbolic link");
    EXPECT_EQ(read_text(ws_ / "real_qov" / "merge" / (fx::merge_id + ".yaml")), original);
}

TEST_F(CheckedStore, FaultModesStopBeforeOrAfterPublication) {
    const auto stored = create(fx::valid_record("awaiting_resolution"));
    const auto original = read_text(record_path());
    expect_refusal(CheckedV1Store(services_, CheckedStoreFault::AfterTemporarySync).commit(*lease_, stored, resume(stored)),
                   ErrorCode::MergeRecoveryRequired, "injected checked-store fault after temporary sync");
    EXPECT_EQ(read_text(record_path()), original);
    EXPECT_EQ(names_in(merge_dir()), std::vector<std::string>{fx::merge_id + ".yaml"});

    const auto prepared = resume(stored);
    const auto next_text = merge_lifecycle_test::OpenRecordFiles::text_of(prepared.record.record());
    expect_refusal(CheckedV1Store(services_, CheckedStoreFault::AfterPublication).commit(*lease_, stored, prepared),
                   ErrorCode::MergeRecoveryRequired, "injected checked-store fault after publication");
    EXPECT_EQ(read_text(record_path()), next_text);
}

TEST_F(CheckedStore, StaleTemporariesAreSkippedAndTheNamesAreBounded) {
    const auto stored = create(fx::valid_record("awaiting_resolution"));
    // The counter is process-wide; this test reads it where it stands and makes no other writes.
    const auto seq = store::TEMP_SEQUENCE.load();
    const auto stale = [&](std::uint64_t n) {
        return fx::merge_id + ".yaml." + std::to_string(::getpid()) + "." + std::to_string(n) + ".v1.tmp";
    };
    qov_test::write_file(merge_dir() / stale(seq), "stale 0");
    qov_test::write_file(merge_dir() / stale(seq + 1), "stale 1");
    ASSERT_TRUE(CheckedV1Store(services_).commit(*lease_, stored, resume(stored)).has_value());
    EXPECT_EQ(store::TEMP_SEQUENCE.load(), seq + 3);
    EXPECT_EQ(read_text(merge_dir() / stale(seq)), "stale 0");
    EXPECT_EQ(names_in(merge_dir()), (std::vector<std::string>{fx::merge_id + ".yaml", stale(seq), stale(seq + 1)}));

    // A directory that answers "already exists" to every creation ends the commit.
    const auto faulty = qov_test::FaultyFileSystem::make();
    faulty->fail_calls(qov_test::FileSystemOperation::create_file, EEXIST);
    auto services = services_;
    services.fs = faulty;
    const CheckedV1Store checked(services);
    const auto reloaded = checked.load_open(ws_, fx::merge_id).value();
    const auto before = read_text(record_path());
    const auto refused = checked.commit(*lease_, reloaded,
                                        transition::prepare(*lease_, reloaded,
                                                            {transition::OperationTransition{transition::AwaitResolution{}}})
                                            .value());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::IoError);
    EXPECT_EQ(refused.error().message, "checked v1 temporary record names are exhausted");
    EXPECT_EQ(read_text(record_path()), before);
}

TEST_F(CheckedStore, UnknownKeysOfRetiredContainersGoWithThem) {
    // mem_app's pending action carries a key of a newer writer.
    const std::string original = [] {
        auto text = merge_lifecycle_test::OpenRecordFiles::text_of(executing());
        const auto at = text.find("    pending_action:\n");
        EXPECT_NE(at, std::string::npos);
        const auto line_end = text.find('\n', at + 20);
        return text.substr(0, line_end + 1) + "      zz_newer: kept\n" + text.substr(line_end + 1);
    }();
    qov_test::write_file(record_path(), original);
    const CheckedV1Store checked(services_);
    const auto stored = checked.load_open(ws_, fx::merge_id);
    ASSERT_TRUE(stored.has_value()) << stored.error().debug();
    ASSERT_FALSE(stored->unknown_fields.empty());

    // Recording the participant's outcome retires its pending action, and the key goes with it.
    const auto outcome = token<authority::VerifiedParticipantOutcome>(*stored, "mem_app", "participant_outcome",
                                                                      "completed", {"mem_app", app_fast_forwarded()});
    const auto prepared = transition::prepare(*lease_, *stored, {transition::ParticipantTransition{transition::RecordOutcome{outcome}}});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
    const auto published = checked.commit(*lease_, *stored, *prepared);
    ASSERT_TRUE(published.has_value()) << published.error().debug();
    EXPECT_TRUE(published->unknown_fields.empty());
    EXPECT_EQ(read_text(record_path()).find("zz_newer"), std::string::npos);

    // A pending action dropped under a kind that retires nothing of it refuses the commit.
    qov_test::write_file(record_path(), original);
    const auto again = checked.load_open(ws_, fx::merge_id).value();
    Record next = again.record;
    next.participants.at("mem_app").pending_action.reset();
    next.participants.at("mem_app").state = ParticipantState::Planned;
    next.writer_version = "1.0.12";
    auto validated = merge::model::v1::validate::validate_v1_record(next).value();
    transition::PreparedV1Rewrite forged{std::move(validated), transition::TransitionEffect::participant(8, "mem_app"),
                                         again.source_sha256};
    const auto refused = checked.commit(*lease_, again, std::move(forged));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "transition retired unauthorized unknown container for field 'zz_newer'");
    EXPECT_EQ(read_text(record_path()), original);
}

class CheckedArchive : public CheckedStore {
  protected:
    fs::path done_path() const { return merge_dir() / "done" / (fx::merge_id + ".yaml"); }
    qov_core::Result<ArchiveOutcome> archive(const StoredV1Record& stored) const {
        return CheckedV1Store(services_).archive(*lease_, stored);
    }
    static void expect_refusal(const qov_core::Result<ArchiveOutcome>& result, const std::string& message) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, ErrorCode::MergeRecoveryRequired);
        EXPECT_EQ(result.error().message, message);
    }
};

TEST_F(CheckedArchive, MovesOnceAndFinishesAnInterruptedMove) {
    const auto stored = create(fx::valid_record("completed"));
    const auto bytes = read_text(record_path());
    EXPECT_EQ(archive(stored), ArchiveOutcome::Moved);
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_EQ(read_text(done_path()), bytes);
    EXPECT_EQ(archive(stored), ArchiveOutcome::AlreadyArchived);

    // A crash between the rename and the removal: both copies, identical.
    qov_test::write_file(record_path(), bytes);
    EXPECT_EQ(archive(stored), ArchiveOutcome::InterruptedMoveCompleted);
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_EQ(read_text(done_path()), bytes);
}

TEST_F(CheckedArchive, Refusals) {
    const auto executing_stored = create(fx::valid_record("awaiting_resolution"));
    expect_refusal(archive(executing_stored), "checked v1 archive requires the matching lease and terminal record");
    fs::remove(record_path());

    const auto stored = create(fx::valid_record("completed"));
    const auto bytes = read_text(record_path());
    // An archived copy one byte off blocks the move; both files stay.
    qov_test::write_file(done_path(), bytes + " ");
    expect_refusal(archive(stored), "checked v1 archive source and destination bytes differ");
    EXPECT_EQ(read_text(record_path()), bytes);
    EXPECT_EQ(read_text(done_path()), bytes + " ");
    // Only the wrong copy left.
    fs::remove(record_path());
    expect_refusal(archive(stored), "checked v1 archive destination bytes differ from the checked source");
    fs::remove_all(merge_dir() / "done");
    expect_refusal(archive(stored), "checked v1 archive source and destination are absent");

    // `done` as a file, and as a link to a directory.
    qov_test::write_file(record_path(), bytes);
    qov_test::write_file(merge_dir() / "done", "file");
    expect_refusal(archive(stored),
                   "checked v1 archive directory '" + (merge_dir() / "done").string() + "' is not a canonical directory");
    fs::remove(merge_dir() / "done");
    fs::create_directory(ws_ / "elsewhere");
    fs::create_directory_symlink(ws_ / "elsewhere", merge_dir() / "done");
    expect_refusal(archive(stored),
                   "checked v1 archive directory '" + (merge_dir() / "done").string() + "' is not a canonical directory");
    EXPECT_EQ(read_text(record_path()), bytes);
    EXPECT_TRUE(fs::is_empty(ws_ / "elsewhere"));
}

}  // namespace checked_store_test
