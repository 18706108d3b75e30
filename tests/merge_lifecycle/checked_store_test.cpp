// The checked record store on real files: creation once, loading, the checked rewrite with its
// read-backs and its two fault modes, the unknown keys a rewrite keeps or drops, and the archive
// move with every state a crash can leave.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "git/backend.hpp"
#include "operation/operation_services.hpp"
#include "support/child_process.hpp"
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
using qov_core::model::ModelError;
using store::ArchiveOutcome;
using store::CheckedStoreFault;
using store::CheckedV1Store;

// Plain durable creation: the tests' volume is not one the catalog admits.
const std::optional<qov_core::checked_artifact::entry::CrashRecoveryDecision> plain{
    qov_core::checked_artifact::entry::CrashRecoveryDecision{
        qov_core::checked_artifact::entry::CrashRecoveryDecision::Unsupported{}}};

std::string read_text(const fs::path& path) { return qov_test::read_file(path); }

// The text with `line` put after the first line holding `anchor`, indented as that line.
std::string with_line_after(const std::string& text, const std::string& anchor, const std::string& line) {
    const auto at = text.find(anchor);
    EXPECT_NE(at, std::string::npos) << anchor;
    const auto begin = text.rfind('\n', at) + 1;
    const auto indent = text.substr(begin, text.find_first_not_of(' ', begin) - begin);
    const auto end = text.find('\n', at) + 1;
    return text.substr(0, end) + indent + line + "\n" + text.substr(end);
}

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(directory)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A drift row of the one kind the drift tests need, told apart by its message.
merge::model::common::ParticipantDrift head_advanced(std::string message) {
    merge::model::common::ParticipantDrift drift;
    drift.kind = merge::model::common::ParticipantDriftKind::HeadAdvanced;
    drift.message = std::move(message);
    drift.live_head = "x";
    return drift;
}

std::string prepared_text(const merge::v1_lifecycle::transition::PreparedV1Rewrite& prepared) {
    return merge_lifecycle_test::OpenRecordFiles::text_of(prepared.record.record());
}

class CheckedStore : public qov_test::GitTest {
  protected:
    void SetUp() override {
        ws_ = fs::canonical(repo_with_commit("ws"));
        services_ = qov_core::operation::OperationServices::native();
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
    qov_core::operation::OperationServices services_;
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

    // The lease of another root.
    const auto other = fs::canonical(repo_with_commit("other"));
    const auto other_lease = store::V1MutationLease::acquire_in(services_, other).value();
    expect_refusal(checked.commit(other_lease, stored, resume(stored)), ErrorCode::MergeRecoveryRequired,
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

    // A directory or a FIFO where the record was.
    fs::remove(record_path());
    fs::create_directory(record_path());
    expect_refusal(checked.commit(*lease_, stored, resume(stored)), ErrorCode::MergeRecordUnreadable,
                   "record path '" + record_path().string() + "' is not a regular file");
    fs::remove(record_path());
    ASSERT_EQ(::mkfifo(record_path().c_str(), 0600), 0);
    expect_refusal(checked.commit(*lease_, stored, resume(stored)), ErrorCode::MergeRecordUnreadable,
                   "record path '" + record_path().string() + "' is not a regular file");
    fs::remove(record_path());
    qov_test::write_file(record_path(), original);

    // `merge`, then `.qov`, reached through a link.
    for (const fs::path& linked : {merge_dir(), ws_ / ".qov"}) {
        SCOPED_TRACE(linked.string());
        const auto real = linked.parent_path() / "real";
        fs::rename(linked, real);
        fs::create_directory_symlink(real, linked);
        expect_refusal(checked.commit(*lease_, stored, resume(stored)), ErrorCode::MergeRecordUnreadable,
                       "record path '" + record_path().string() + "' traverses a symbolic link");
        expect_refusal(checked.load_open(ws_, fx::merge_id), ErrorCode::MergeRecordUnreadable,
                       "record path '" + record_path().string() + "' traverses a symbolic link");
        fs::remove(linked);
        fs::rename(real, linked);
    }
    EXPECT_EQ(read_text(record_path()), original);
    EXPECT_EQ(names_in(merge_dir()), std::vector<std::string>{fx::merge_id + ".yaml"});
}

TEST_F(CheckedStore, LoadAndReloadRefusals) {
    const CheckedV1Store checked(services_);
    const auto stored = create(fx::valid_record("awaiting_resolution"));
    const auto original = read_text(record_path());

    // A root that is not there.
    const auto missing = checked.load_open(ws_ / "nowhere", fx::merge_id);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::IoError);

    // The record renamed: its file name no longer names its id.
    qov_test::write_file(merge_dir() / "mrg_02.yaml", original);
    expect_refusal(checked.load_open(ws_, "mrg_02"), ErrorCode::MergeRecordUnreadable,
                   "v1 record id does not match its file name");
    fs::remove(merge_dir() / "mrg_02.yaml");

    // A one-byte edit between a physical action and the reload, and a rewrite of the same model.
    for (const auto& edited : {original + " ", original + "# by hand\n"}) {
        qov_test::write_file(record_path(), edited);
        expect_refusal(checked.reload_unchanged(stored), ErrorCode::MergeRecoveryRequired,
                       "checked v1 source bytes changed across physical execution");
        EXPECT_EQ(read_text(record_path()), edited);
    }
}

// The reload after a physical action skips the decode only for the very bytes it holds at the
// very place: the same bytes rewritten pass, a link to them or bytes that no longer decode do not.
TEST_F(CheckedStore, AReloadReusesTheHeldDecodeOnlyForTheSameBytes) {
    const CheckedV1Store checked(services_);
    const auto stored = create(fx::valid_record("awaiting_resolution"));
    const auto original = read_text(record_path());
    qov_test::write_file(record_path(), original);
    const auto same = checked.reload_unchanged(stored);
    ASSERT_TRUE(same.has_value()) << same.error().debug();
    EXPECT_TRUE(same->same_source_as(stored));
    EXPECT_EQ(same->services.fs, services_.fs);

    qov_test::write_file(merge_dir() / "copy.yaml", original);
    fs::remove(record_path());
    fs::create_symlink(merge_dir() / "copy.yaml", record_path());
    const auto linked = checked.reload_unchanged(stored);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().code, ErrorCode::MergeRecordUnreadable);

    fs::remove(record_path());
    qov_test::write_file(record_path(), "schema: [\n");
    const auto broken = checked.reload_unchanged(stored);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_TRUE(broken.error().message.starts_with("v1 decode failed")) << broken.error().message;
}

// What the read-backs of the temporary and of the published record catch when a file changes
// under the commit: the old record stays until the rename and no temporary remains; after it the
// record holds what was found there.
TEST_F(CheckedStore, ReadBacksCatchAFileChangedUnderTheCommit) {
    create(fx::valid_record("awaiting_resolution"));
    const auto original = read_text(record_path());
    const auto other_model = merge_lifecycle_test::OpenRecordFiles::text_of(fx::valid_record("executing"));
    const std::string model_changed = "checked v1 canonical model or unknown manifest changed during commit";
    struct Case {
        std::string name;
        bool published;  // the read of the published record, else of the temporary
        std::function<std::string(const std::string& found)> change;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"temporary_bytes", false, [](const std::string& t) { return t + "# by hand\n"; },
         "checked v1 temporary bytes changed after serialization"},
        {"temporary_model", false, [&](const std::string&) { return other_model; }, model_changed},
        {"temporary_unknown_key", false, [](const std::string& t) { return t + "zz_newer: 1\n"; }, model_changed},
        {"published_bytes", true, [](const std::string& t) { return t + "# by hand\n"; },
         "checked v1 published bytes differ from the synced temporary"},
        {"published_model", true, [&](const std::string&) { return other_model; }, model_changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qov_test::write_file(record_path(), original);
        const auto faulty = qov_test::FaultyFileSystem::make();
        bool renamed = false;
        std::optional<std::string> planted;
        faulty->on_call = [&](const qov_test::FileSystemCall& call) {
            if (call.name == "rename") renamed = true;
            if (call.name != "read" || planted || call.paths.empty()) return;
            const auto& path = call.paths.front();
            const bool temporary = path.filename().string().ends_with(".v1.tmp");
            if (c.published ? (renamed && path == record_path()) : temporary) {
                planted = c.change(read_text(path));
                qov_test::write_file(path, *planted);
            }
        };
        auto services = services_;
        services.fs = faulty;
        const CheckedV1Store checked(services);
        const auto stored = checked.load_open(ws_, fx::merge_id).value();
        expect_refusal(checked.commit(*lease_, stored, resume(stored)), ErrorCode::MergeRecoveryRequired, c.refusal);
        ASSERT_TRUE(planted.has_value());
        EXPECT_EQ(read_text(record_path()), c.published ? *planted : original);
        EXPECT_EQ(names_in(merge_dir()), std::vector<std::string>{fx::merge_id + ".yaml"}) << "a temporary remains";
    }
}

// The temporary read back with the very bytes serialized takes its snapshot from what was
// serialized; it must be the snapshot the decoder makes of those bytes.
TEST_F(CheckedStore, AReadBackOfTheSerializedBytesIsTheDecodersSnapshot) {
    static std::vector<std::pair<StoredV1Record, std::string>> reused;
    reused.clear();
    store::READ_BACK_REUSED = [](const StoredV1Record& record, std::string_view bytes) {
        reused.emplace_back(record, std::string(bytes));
    };
    const CheckedV1Store checked(services_);
    const auto stored = create(fx::valid_record("awaiting_resolution"));
    const auto published = checked.commit(*lease_, stored, resume(stored));
    store::READ_BACK_REUSED = nullptr;
    ASSERT_TRUE(published.has_value()) << published.error().debug();
    ASSERT_EQ(reused.size(), 1u);
    EXPECT_EQ(reused[0].second, read_text(record_path()));
    const auto decoded = StoredV1Record::from_open_bytes_in(services_, ws_, record_path(), reused[0].second);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    EXPECT_TRUE(reused[0].first.same_source_as(*decoded));
    EXPECT_TRUE(published->same_source_as(*decoded));
}

// A temporary rewritten under the commit with other bytes of the same length is read the full
// way and refused as the decoder or the comparisons after it refuse it, never taken for the
// serialized record.
TEST_F(CheckedStore, ATemporaryRewrittenWithBytesOfTheSameLengthIsDecodedAndRefused) {
    create(fx::valid_record("awaiting_resolution"));
    const auto original = read_text(record_path());
    // Two whole lines swapped, the first character of the file, one digit of the creation time.
    const auto swap_first_lines = [](const std::string& t) {
        const auto first = t.find('\n') + 1;
        const auto second = t.find('\n', first) + 1;
        return t.substr(first, second - first) + t.substr(0, first) + t.substr(second);
    };
    struct Case {
        std::string name;
        std::function<std::string(const std::string& found)> change;
        ErrorCode code;
        std::string refusal;  // the whole message, or its start when it ends in "..."
    };
    const std::vector<Case> cases = {
        {"same_record_other_order", swap_first_lines, ErrorCode::MergeRecoveryRequired,
         "checked v1 temporary bytes changed after serialization"},
        {"not_yaml", [](std::string t) { t[0] = '['; return t; }, ErrorCode::MergeRecordUnreadable,
         "v1 decode failed: Raw {..."},
        {"other_record", [](std::string t) {
             const auto at = t.find("1765900000000");
             EXPECT_NE(at, std::string::npos);
             t[at] = '2';
             return t;
         }, ErrorCode::MergeRecoveryRequired, "checked v1 canonical model or unknown manifest changed during commit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qov_test::write_file(record_path(), original);
        const auto faulty = qov_test::FaultyFileSystem::make();
        std::optional<std::string> planted;
        faulty->on_call = [&](const qov_test::FileSystemCall& call) {
            if (call.name != "read" || planted || call.paths.empty()) return;
            const auto& path = call.paths.front();
            if (!path.filename().string().ends_with(".v1.tmp")) return;
            const auto found = read_text(path);
            planted = c.change(found);
            ASSERT_EQ(planted->size(), found.size());
            ASSERT_NE(*planted, found);
            qov_test::write_file(path, *planted);
        };
        auto services = services_;
        services.fs = faulty;
        const CheckedV1Store checked(services);
        const auto stored = checked.load_open(ws_, fx::merge_id).value();
        const auto refused = checked.commit(*lease_, stored, resume(stored));
        ASSERT_FALSE(refused.has_value());
        ASSERT_TRUE(planted.has_value());
        EXPECT_EQ(refused.error().code, c.code);
        if (c.refusal.ends_with("...")) {
            EXPECT_TRUE(refused.error().message.starts_with(c.refusal.substr(0, c.refusal.size() - 3)))
                << refused.error().message;
        } else {
            EXPECT_EQ(refused.error().message, c.refusal);
        }
        EXPECT_EQ(read_text(record_path()), original);
        EXPECT_EQ(names_in(merge_dir()), std::vector<std::string>{fx::merge_id + ".yaml"}) << "a temporary remains";
    }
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
    // The counter is process-wide and never reset: the commits run in a child, whose numbers
    // leave this process's alone, and the child reads the counter where it found it.
    const auto lines = qov_test::run_in_child([&]() -> std::vector<std::string> {
        const auto seq = store::TEMP_SEQUENCE.load();
        const auto stale = [&](std::uint64_t n) {
            return fx::merge_id + ".yaml." + std::to_string(::getpid()) + "." + std::to_string(n) + ".v1.tmp";
        };
        qov_test::write_file(merge_dir() / stale(seq), "stale 0");
        qov_test::write_file(merge_dir() / stale(seq + 1), "stale 1");
        std::vector<std::string> out;
        const auto published = CheckedV1Store(services_).commit(*lease_, stored, resume(stored));
        out.push_back(published ? "committed" : published.error().message);
        out.push_back("numbers taken " + std::to_string(store::TEMP_SEQUENCE.load() - seq));
        for (const auto& name : names_in(merge_dir())) {
            out.push_back(name == stale(seq) ? "stale 0 " + read_text(merge_dir() / name)
                          : name == stale(seq + 1) ? "stale 1 " + read_text(merge_dir() / name)
                                                   : name);
        }

        // A directory that answers "already exists" to every creation ends the commit.
        const auto faulty = qov_test::FaultyFileSystem::make();
        faulty->fail_calls(qov_test::FileSystemOperation::create_file, EEXIST);
        auto services = services_;
        services.fs = faulty;
        const CheckedV1Store checked(services);
        const auto reloaded = checked.load_open(ws_, fx::merge_id).value();
        const auto before = read_text(record_path());
        const auto at = store::TEMP_SEQUENCE.load();
        const auto refused = checked.commit(
            *lease_, reloaded,
            transition::prepare(*lease_, reloaded, {transition::OperationTransition{transition::AwaitResolution{}}})
                .value());
        out.push_back(refused ? "committed" : refused.error().debug());
        out.push_back("numbers taken " + std::to_string(store::TEMP_SEQUENCE.load() - at));
        out.push_back(read_text(record_path()) == before ? "record unchanged" : "record changed");
        return out;
    });
    const auto exhausted =
        ModelError(ErrorCode::IoError, "checked v1 temporary record names are exhausted").debug();
    EXPECT_EQ(lines, (std::vector<std::string>{"committed", "numbers taken 3", fx::merge_id + ".yaml",
                                               "stale 0 stale 0", "stale 1 stale 1", exhausted, "numbers taken 1024",
                                               "record unchanged"}));
}

// The id of a process that has ended: a child that exited and was reaped.
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    EXPECT_GT(child, 0);
    EXPECT_EQ(::waitpid(child, nullptr, 0), child);
    return child;
}

std::string record_temporary(long long pid, int n) {
    return fx::merge_id + ".yaml." + std::to_string(pid) + "." + std::to_string(n) + ".v1.tmp";
}

// A writer killed between creating its temporary and the rename leaves the temporary; the next
// commit removes those whose writer has ended. One whose writer still runs is its writer's to
// publish or discard, and another record's is left to that record's commits.
TEST_F(CheckedStore, TemporariesOfEndedWritersGoAtTheNextCommit) {
    const pid_t ended = ended_process();
    const std::string running = record_temporary(::getppid(), 7);
    const std::string other_record = "merge_op_other.yaml." + std::to_string(ended) + ".1.v1.tmp";
    const auto stored = create(fx::valid_record("awaiting_resolution"));
    for (const auto& name : {record_temporary(ended, 3), record_temporary(ended, 4), running, other_record}) {
        qov_test::write_file(merge_dir() / name, "killed\n");
    }
    const auto published = CheckedV1Store(services_).commit(*lease_, stored, resume(stored));
    ASSERT_TRUE(published) << published.error().debug();
    EXPECT_EQ(names_in(merge_dir()), (std::vector<std::string>{other_record, fx::merge_id + ".yaml", running}));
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
    auto validated = merge::v1_validate::validate_v1_record(next).value();
    transition::PreparedV1Rewrite forged{std::move(validated), transition::TransitionEffect::participant(8, "mem_app"),
                                         again.source_sha256};
    const auto refused = checked.commit(*lease_, again, std::move(forged));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "transition retired unauthorized unknown container for field 'zz_newer'");
    EXPECT_EQ(read_text(record_path()), original);
}

// Two drift rows of one identity, each with a key of a newer writer: clearing the first keeps the
// second's key, which the manifest now names under occurrence 0.
TEST_F(CheckedStore, ClearingADriftRowRenumbersTheKeysOfTheRowsAfterIt) {
    const auto row = head_advanced;
    const Record drifting = with(fx::valid_record("awaiting_resolution"), [&](Record& r) {
        r.participants.at("mem_app").drift = {row("first"), row("other"), row("second")};
        r.participants.at("mem_app").drift[1].live_head = "y";
    });
    auto text = merge_lifecycle_test::OpenRecordFiles::text_of(drifting);
    text = with_line_after(text, "message: first", "zz_row: 0");
    text = with_line_after(text, "message: other", "zz_row: 1");
    text = with_line_after(text, "message: second", "zz_row: 2");
    qov_test::write_file(record_path(), text);
    const CheckedV1Store checked(services_);
    const auto stored = checked.load_open(ws_, fx::merge_id);
    ASSERT_TRUE(stored.has_value()) << stored.error().debug();
    ASSERT_EQ(stored->unknown_fields.entries.size(), 3u);

    auto identity = authority::ParticipantDriftIdentity::of(drifting.participants.at("mem_app").drift, 0);
    const auto clear = token<authority::BoundParticipantDrift>(*stored, "mem_app", "clear_drift", "verified",
                                                               {"mem_app", identity, row("first")});
    const auto prepared = transition::prepare(
        *lease_, *stored, {transition::DriftTransition{transition::ClearParticipantDrift{clear}}});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
    const auto published = checked.commit(*lease_, *stored, *prepared);
    ASSERT_TRUE(published.has_value()) << published.error().debug();

    const auto written = read_text(record_path());
    EXPECT_EQ(written.find("zz_row: 0"), std::string::npos);
    EXPECT_NE(written.find("zz_row: 1"), std::string::npos);
    EXPECT_NE(written.find("message: second"), std::string::npos);
    EXPECT_LT(written.find("message: second"), written.find("zz_row: 2"));
    // Each key at the end of its own row, and nothing else added.
    EXPECT_LT(written.find("zz_row: 1"), written.find("message: second"));
    std::string without_keys = written;
    for (const std::string line : {"      zz_row: 1\n", "      zz_row: 2\n"}) {
        const auto at = without_keys.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        without_keys.erase(at, line.size());
    }
    EXPECT_EQ(without_keys, prepared_text(*prepared));
    ASSERT_EQ(published->unknown_fields.entries.size(), 2u);
    for (const auto& [locator, value] : published->unknown_fields.entries) {
        const auto* drift_row = std::get_if<merge::record_wire::unknown_fields::ContainerSegment::Row>(
            &locator.container.back().step);
        ASSERT_NE(drift_row, nullptr);
        EXPECT_EQ(drift_row->identity.occurrence, 0u) << "each row is the first of its identity now";
    }
}

// A commit writes the participants its transition left alone as the previous commit's bytes held
// them. A row changed in place after its text was kept (one field, the same length) is written
// anew: every commit's bytes are those of its record written whole, and bytes changed by hand
// since the last commit still get the decoder's refusal.
TEST_F(CheckedStore, KeptParticipantTextsGiveWayToARowChangedInPlace) {
    const auto row = head_advanced;
    const Record drifting = with(fx::valid_record("executing_with_root"),
                                 [&](Record& r) { r.participants.at("mem_app").drift = {row("aaaa")}; });
    ASSERT_GE(drifting.participants.size(), 2u) << "a participant must stay unchanged";
    qov_test::write_file(record_path(), merge_lifecycle_test::OpenRecordFiles::text_of(drifting));
    const CheckedV1Store checked(services_);
    auto stored = checked.load_open(ws_, fx::merge_id).value();
    const auto identity = authority::ParticipantDriftIdentity::of(drifting.participants.at("mem_app").drift, 0);
    std::shared_ptr<const merge::v1_lifecycle::StoredV1Derivations> before;
    std::string previous;
    for (const std::string message : {"bbbb", "cccc", "bbbb"}) {
        SCOPED_TRACE(message);
        const auto record = token<authority::BoundParticipantDrift>(stored, "mem_app", "record_drift", "observed",
                                                                    {"mem_app", identity, row(message)});
        const auto prepared = transition::prepare(
            *lease_, stored, {transition::DriftTransition{transition::RecordParticipantDrift{record}}});
        ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
        auto published = checked.commit(*lease_, stored, *prepared);
        ASSERT_TRUE(published.has_value()) << published.error().debug();
        const auto written = read_text(record_path());
        EXPECT_EQ(written, prepared_text(*prepared));
        EXPECT_NE(written.find("message: " + message), std::string::npos);
        EXPECT_EQ(published->record.participants.at("mem_app").drift.at(0).message, message);
        const auto decoded = StoredV1Record::from_open_bytes_in(services_, ws_, record_path(), written);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
        EXPECT_TRUE(published->same_source_as(*decoded));
        // The rows are kept by place in the record's order; an unchanged one is the very text the
        // commit before kept.
        ASSERT_NE(published->derivations, nullptr);
        const auto& rows = published->derivations->participant_entries.nested;
        ASSERT_EQ(rows.size(), drifting.participants.size());
        if (before != nullptr) {
            std::size_t i = 0;
            for (const auto& [id, participant] : drifting.participants) {
                const bool unchanged = id != "mem_app" || message == previous;
                EXPECT_EQ(rows[i] == before->participant_entries.nested[i], unchanged) << id;
                ++i;
            }
        }
        before = published->derivations;
        previous = message;
        stored = std::move(*published);
    }

    // The same length, one byte changed by hand so that it no longer decodes.
    auto edited = read_text(record_path());
    const auto at = edited.find("message: bbbb");
    ASSERT_NE(at, std::string::npos);
    edited[at + std::string("message: ").size()] = '[';
    qov_test::write_file(record_path(), edited);
    const auto record = token<authority::BoundParticipantDrift>(stored, "mem_app", "record_drift", "observed",
                                                                {"mem_app", identity, row("dddd")});
    const auto prepared =
        transition::prepare(*lease_, stored, {transition::DriftTransition{transition::RecordParticipantDrift{record}}});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
    const auto refused = checked.commit(*lease_, stored, *prepared);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_TRUE(refused.error().message.starts_with("v1 decode failed: ")) << refused.error().message;
    EXPECT_EQ(read_text(record_path()), edited);
}

// The bytes a commit wrote answer for the record's digest at the next commit and at the reload
// after a physical action only while the file holds exactly them: written again with the same
// bytes it passes; changed by hand at the same length, put back to the version before, or held
// by a snapshot that names another digest, it is refused as the digest refuses it. Each commit on
// the way, changing a participant's field, a top-level list and the state, writes what its
// record written whole gives.
TEST_F(CheckedStore, TheBytesACommitWroteAnswerForItsDigestOnlyWhileTheFileHoldsThem) {
    using merge::model::common::OperationDrift;
    using merge::model::common::OperationDriftKind;
    const Record drifting = with(fx::valid_record("awaiting_resolution"),
                                 [](Record& r) { r.participants.at("mem_app").drift = {head_advanced("aaaa")}; });
    qov_test::write_file(record_path(), merge_lifecycle_test::OpenRecordFiles::text_of(drifting));
    const CheckedV1Store checked(services_);
    auto stored = checked.load_open(ws_, fx::merge_id).value();
    const auto identity = authority::ParticipantDriftIdentity::of(drifting.participants.at("mem_app").drift, 0);
    const auto participant_drift = [&](std::string message) {
        return [&, message](const StoredV1Record& s) {
            return transition::V1Transition{transition::DriftTransition{transition::RecordParticipantDrift{
                token<authority::BoundParticipantDrift>(s, "mem_app", "record_drift", "observed",
                                                        {"mem_app", identity, head_advanced(message)})}}};
        };
    };
    const std::vector<std::function<transition::V1Transition(const StoredV1Record&)>> steps = {
        participant_drift("bbbb"),
        [](const StoredV1Record& s) {
            return transition::V1Transition{transition::DriftTransition{transition::RecordOperationDrift{
                token<authority::BoundOperationDrift>(s, "@operation", "record_drift", "observed",
                                                      OperationDrift{OperationDriftKind::BaselineLockChanged, "lock moved"})}}};
        },
        [](const StoredV1Record&) { return transition::V1Transition{transition::OperationTransition{transition::ResumeExecution{}}}; },
    };
    std::string earlier;
    for (const auto& step : steps) {
        earlier = read_text(record_path());
        const auto prepared = transition::prepare(*lease_, stored, step(stored));
        ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
        auto published = checked.commit(*lease_, stored, *prepared);
        ASSERT_TRUE(published.has_value()) << published.error().debug();
        EXPECT_EQ(read_text(record_path()), prepared_text(*prepared));
        stored = std::move(*published);
    }
    ASSERT_NE(stored.derivations, nullptr);
    const auto text = read_text(record_path());
    ASSERT_EQ(stored.record.state, OperationState::Executing);

    auto same_length = text;
    same_length[same_length.find("lock moved")] = 'L';
    struct Case {
        std::string name;
        std::optional<std::string> file;  // the file's bytes by hand, written as a new file
        bool other_digest;                // the snapshot names another digest than its bytes'
        bool refused;
    };
    const std::vector<Case> cases = {
        {"same_bytes_written_again", text, false, false},
        {"one_byte_changed_at_the_same_length", same_length, false, true},
        {"the_version_before_put_back", earlier, false, true},
        {"snapshot_naming_another_digest", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto on_disk = c.file.value_or(text);
        const auto put = [&] {
            fs::remove(record_path());
            qov_test::write_file(record_path(), on_disk);
        };
        auto snapshot = stored;
        if (c.other_digest) snapshot.source_sha256[0] ^= 1;

        put();
        const auto reloaded = checked.reload_unchanged(snapshot);
        if (c.refused) {
            expect_refusal(reloaded, ErrorCode::MergeRecoveryRequired,
                           "checked v1 source bytes changed across physical execution");
        } else {
            ASSERT_TRUE(reloaded.has_value()) << reloaded.error().debug();
            EXPECT_TRUE(reloaded->same_source_as(stored));
        }

        put();
        const auto prepared = transition::prepare(*lease_, snapshot, participant_drift("cccc")(snapshot));
        ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
        const auto committed = checked.commit(*lease_, snapshot, *prepared);
        if (c.refused) {
            expect_refusal(committed, ErrorCode::MergeRecoveryRequired, "checked v1 source bytes changed before commit");
            EXPECT_EQ(read_text(record_path()), on_disk);
        } else {
            ASSERT_TRUE(committed.has_value()) << committed.error().debug();
            EXPECT_EQ(read_text(record_path()), prepared_text(*prepared));
        }
        EXPECT_EQ(names_in(merge_dir()), std::vector<std::string>{fx::merge_id + ".yaml"}) << "a temporary remains";
    }
}

// Freezing the acceptance copies lock rows into the record, with their unknown keys: those are
// admitted there, beside the record's own unknown keys.
TEST_F(CheckedStore, FreezingTheAcceptanceAdmitsTheLockRowsUnknownKeys) {
    const Record finalizing = with(fx::valid_record("accepted"), [](Record& r) {
        r.publication.reset();
        r.accepted_workspace.reset();
    });
    const std::string original = merge_lifecycle_test::OpenRecordFiles::text_of(finalizing) + "zz_newer: kept\n";
    qov_test::write_file(record_path(), original);
    const CheckedV1Store checked(services_);
    const auto stored = checked.load_open(ws_, fx::merge_id);
    ASSERT_TRUE(stored.has_value()) << stored.error().debug();
    ASSERT_EQ(stored->unknown_fields.entries.size(), 1u);

    const auto accepted = *fx::valid_record("accepted").accepted_workspace;
    const auto freeze = token<authority::PreparedAcceptedWorkspace>(*stored, "@operation", "freeze_acceptance",
                                                                     "prepared", accepted);
    const auto prepared =
        transition::prepare(*lease_, *stored, {transition::AcceptanceTransition{transition::FreezeAcceptance{freeze}}});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
    const auto published = checked.commit(*lease_, *stored, *prepared);
    ASSERT_TRUE(published.has_value()) << published.error().debug();

    std::vector<std::string> fields;
    for (const auto& [locator, value] : published->unknown_fields.entries) fields.push_back(locator.field);
    std::sort(fields.begin(), fields.end());
    EXPECT_EQ(fields, (std::vector<std::string>{"note", "zz_newer"}));
    const auto written = read_text(record_path());
    EXPECT_NE(written.find("zz_newer: kept"), std::string::npos);
    EXPECT_NE(written.find("note: kept"), std::string::npos);
    EXPECT_EQ(published->record.accepted_workspace, accepted);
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

// After the archive no commit of the record comes to remove what a killed writer left.
TEST_F(CheckedArchive, TakesTheTemporariesOfEndedWritersAlong) {
    const auto stored = create(fx::valid_record("completed"));
    qov_test::write_file(merge_dir() / record_temporary(ended_process(), 3), "killed\n");
    EXPECT_EQ(archive(stored), ArchiveOutcome::Moved);
    EXPECT_EQ(names_in(merge_dir()), std::vector<std::string>{"done"});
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

TEST_F(CheckedArchive, ASourceEditedSinceItsLoadStays) {
    const auto stored = create(fx::valid_record("completed"));
    const auto edited = read_text(record_path()) + "# by hand\n";
    qov_test::write_file(record_path(), edited);
    expect_refusal(archive(stored), "checked v1 archive source lineage changed");
    EXPECT_EQ(read_text(record_path()), edited);
    EXPECT_FALSE(fs::exists(merge_dir() / "done"));
}

// A copy that appears in the archive between the look and the rename, as a second mover would
// leave it: an identical one completes the move, another one blocks it and both files stay.
TEST_F(CheckedArchive, ADestinationThatAppearsBeforeTheRename) {
    const auto stored = create(fx::valid_record("completed"));
    const auto bytes = read_text(record_path());
    struct Case {
        std::string name;
        std::string appearing;
        std::optional<ArchiveOutcome> outcome;  // none: refused
    };
    for (const auto& c : std::vector<Case>{{"identical", bytes, ArchiveOutcome::InterruptedMoveCompleted},
                                           {"different", bytes + " ", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(merge_dir() / "done");
        qov_test::write_file(record_path(), bytes);
        const auto faulty = qov_test::FaultyFileSystem::make();
        faulty->on_call = [&](const qov_test::FileSystemCall& call) {
            if (call.name == "rename" && !fs::exists(done_path())) qov_test::write_file(done_path(), c.appearing);
        };
        auto services = services_;
        services.fs = faulty;
        const auto result = CheckedV1Store(services).archive(*lease_, stored);
        if (c.outcome) {
            ASSERT_TRUE(result.has_value()) << result.error().debug();
            EXPECT_EQ(*result, *c.outcome);
            EXPECT_FALSE(fs::exists(record_path()));
        } else {
            expect_refusal(result, "checked v1 archive destination appeared with different bytes");
            EXPECT_EQ(read_text(record_path()), bytes);
        }
        EXPECT_EQ(read_text(done_path()), c.appearing);
    }
}

}  // namespace checked_store_test
