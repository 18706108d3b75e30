// Removing archived records from the store: one named record, and the retention rule that keeps
// the newest twenty records without preservation evidence and every record it cannot read or
// that preserved work.

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "filesystem/native/native_file_system.hpp"
#include "gc_support.hpp"
#include "support/faulty_file_system.hpp"
#include "workspace_ops/merge/store/gc.hpp"
#include "workspace_ops/merge/store/retention.hpp"

namespace merge_gc_test {

namespace fs = std::filesystem;
namespace store = qov_core::workspace_ops::merge::store;
using qov_core::ErrorCode;

// Each test fills the done directory under a workspace root of its own, gives the files chosen
// modification times, runs the store and compares the file names that are left. The times are set
// by hand because retention ranks by them, and files written in quick succession could not be
// ordered reliably.
class Retention : public qov_test::GitTest {
  protected:
    void SetUp() override {
        root_ = dir("ws");
        fs::create_directories(root_);
    }
    const qov_core::filesystem::FileSystem& native() const {
        return *qov_core::filesystem::native::NativeFileSystem::shared();
    }
    // An archived record named `name`, last modified `age` seconds after a fixed instant.
    fs::path archived_at(const std::string& name, int age, bool with_evidence = false) const {
        Archived record = aborted(false, name);
        // A backup entry under one participant is what makes the record count as preserved work.
        // at() throws if the fixture record has no "mem_app", so a changed fixture fails here and
        // does not quietly produce a record without evidence.
        if (with_evidence) {
            record.participants.at("mem_app").preservation = {
                backup(fmt::format("refs/qov/merge/{}/mem_app/head", name), fx::app_before)};
        }
        // The file is written first and dated second, since writing it would set the modification
        // time to now.
        const fs::path path = write_archived(root_, record);
        set_age(path, age);
        return path;
    }
    static void set_age(const fs::path& path, int age) {
        // A larger age means a newer file: age 0 is older than age 100. The sum is computed in
        // int, which leaves room for ages up to 447483647.
        const std::chrono::sys_seconds at{std::chrono::seconds(1'700'000'000 + age)};
        // File times use a clock whose epoch depends on the implementation, so the system time is
        // converted before it is set.
        fs::last_write_time(path, std::chrono::file_clock::from_sys(at));
    }
    fs::path root_;
};

TEST_F(Retention, KeepsTheNewestTwentyAndRemovesTheOldestInOnePass) {
    // A missing done directory counts as an empty one: the pass succeeds and does not create it.
    EXPECT_TRUE(store::retention::enforce(native(), root_).has_value()) << "no archive is nothing to do";
    EXPECT_FALSE(fs::exists(done_dir(root_)));

    std::vector<std::string> all;
    // k serves as both name and age. The two-digit padding keeps name order equal to number order,
    // so the list built here can be compared directly with the archived names.
    for (int k = 0; k < 20; ++k) {
        const std::string name = fmt::format("m{:02}", k);
        archived_at(name, k);
        all.push_back(name + ".yaml");
    }
    // Exactly twenty is still within the limit; removal begins with the twenty-first.
    ASSERT_TRUE(store::retention::enforce(native(), root_).has_value());
    EXPECT_EQ(archived_names(root_), all) << "twenty records stay";

    for (int k = 20; k < 25; ++k) archived_at(fmt::format("m{:02}", k), k);
    // Ages run against the names: the oldest are the highest names, not the lowest.
    for (int k = 0; k < 25; ++k) set_age(done_dir(root_) / fmt::format("m{:02}.yaml", k), 100 - k);
    ASSERT_TRUE(store::retention::enforce(native(), root_).has_value());
    std::vector<std::string> kept;
    for (int k = 0; k < 20; ++k) kept.push_back(fmt::format("m{:02}.yaml", k));
    EXPECT_EQ(archived_names(root_), kept);
}

TEST_F(Retention, EvidenceAndUnreadableRecordsStayAndTakeNoPlace) {
    // Twenty-one plain records, one too many, with m00 the oldest of them at 100.
    for (int k = 0; k < 21; ++k) archived_at(fmt::format("m{:02}", k), 100 + k);
    // The oldest of all preserved work; it stays and the twenty places stay for the others.
    archived_at("preserved", 0, true);
    // The bracket is never closed, so this does not parse as YAML. At age 1 it is older than every
    // m record and would be removed early if it were ranked with them.
    write_archived(root_, "corrupt", "schema: [\n");
    set_age(done_dir(root_) / "corrupt.yaml", 1);
    // The directory and the text file keep their creation time, which is later than the fixed
    // ages. If either took one of the twenty places, m01 would be pushed out as well.
    fs::create_directories(done_dir(root_) / "dir.yaml");
    qov_test::write_file(done_dir(root_) / "notes.txt", "kept: not a record file\n");
    ASSERT_TRUE(store::retention::enforce(native(), root_).has_value());
    // In name order: two entries before the m records, m01 to m20, then two after them, 24 in all.
    std::vector<std::string> expected{"corrupt.yaml", "dir.yaml"};
    for (int k = 1; k < 21; ++k) expected.push_back(fmt::format("m{:02}.yaml", k));
    expected.push_back("notes.txt");
    expected.push_back("preserved.yaml");
    EXPECT_EQ(archived_names(root_), expected) << "only the oldest readable record without evidence went";
}

TEST_F(Retention, EqualTimesAtTheBoundaryKeepTheHigherPath) {
    // Nineteen newer records leave one place for two records of equal age, so the path has to
    // decide. With that rule the result does not depend on the order in which the directory is
    // listed.
    for (int k = 0; k < 19; ++k) archived_at(fmt::format("m{:02}", k), 100 + k);
    archived_at("a_tie", 5);
    archived_at("b_tie", 5);
    ASSERT_TRUE(store::retention::enforce(native(), root_).has_value());
    const auto names = archived_names(root_);
    EXPECT_TRUE(std::find(names.begin(), names.end(), "b_tie.yaml") != names.end());
    EXPECT_TRUE(std::find(names.begin(), names.end(), "a_tie.yaml") == names.end());
    EXPECT_EQ(names.size(), 20u);
}

TEST_F(Retention, TheFirstFailedRemovalStopsThePassAndTheDirectoryIsAlwaysFlushed) {
    // 23 records are three over the limit, so m00, m01 and m02 are due to go.
    for (int k = 0; k < 23; ++k) archived_at(fmt::format("m{:02}", k), 100 + k);
    const auto faulty = qov_test::FaultyFileSystem::make();
    faulty->fail_calls(qov_test::FileSystemOperation::remove_file, EACCES, 1);
    const auto refused = store::retention::enforce(*faulty, root_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::IoError);
    EXPECT_EQ(refused.error().message, "Permission denied (os error 13)");
    // Neither the refused record nor the other two that were due has gone.
    EXPECT_EQ(archived_names(root_).size(), 23u) << "the failed removal was the first";

    // Nothing to remove: the directory is flushed all the same.
    faulty->stop_failing_calls();
    // A later pass needs nothing from the failed one: it ranks the directory as it stands and
    // removes all three.
    ASSERT_TRUE(store::retention::enforce(*faulty, root_).has_value());
    EXPECT_EQ(archived_names(root_).size(), 20u);
    // The call log keeps growing across passes. Counting from this position leaves out the
    // removals and flushes of the two passes before.
    const auto before = faulty->call_names().size();
    ASSERT_TRUE(store::retention::enforce(*faulty, root_).has_value());
    const auto names = faulty->call_names();
    EXPECT_EQ(std::count(names.begin() + static_cast<std::ptrdiff_t>(before), names.end(), "sync_directory"), 1);
    EXPECT_EQ(std::count(names.begin() + static_cast<std::ptrdiff_t>(before), names.end(), "remove_file"), 0);
}

TEST_F(Retention, CollectingOneRecord) {
    const auto collect = [&](std::optional<std::string> id) { return store::gc::collect(native(), root_, id); };
    struct Refusal {
        std::string name;
        std::string id;
        ErrorCode code;
        std::string message;
    };
    // This record lies in the open directory and not in done, so asking for it must give "not
    // found" and leave the open file alone.
    qov_test::write_file(root_ / ".qov/merge/open_one.yaml", text_of(aborted(false, "open_one")));
    fs::create_directories(done_dir(root_) / "a_dir.yaml");
    // The file name says other_id while the record inside carries m_elsewhere. An archived record
    // is accepted only if the two agree.
    write_archived(root_, "other_id", text_of(aborted(false, "m_elsewhere")));
    Archived executing = aborted(false, "running");
    // The done directory alone does not make a record archived; its state must be terminal too.
    executing.state = lifecycle::OperationState::Executing;
    write_archived(root_, executing);
    const std::string contradictory = "archive envelope or terminal state is contradictory";
    // The first two ids are refused for their form, with a different code from a well-formed id
    // that has no archive. The last three exist under done but are no valid archive, and all three
    // share one reason.
    const std::vector<Refusal> refusals{
        {"dot_dot", "..", ErrorCode::MergeRecoveryRequired, "invalid merge record id '..'"},
        {"slash", "a/b", ErrorCode::MergeRecoveryRequired, "invalid merge record id 'a/b'"},
        {"only_open", "open_one", ErrorCode::OperationNotFound, "archived merge record 'open_one' was not found"},
        {"a_directory", "a_dir", ErrorCode::ArchivedRecordUnreadable,
         "archived merge record 'a_dir' is unreadable: " + contradictory},
        {"another_id", "other_id", ErrorCode::ArchivedRecordUnreadable,
         "archived merge record 'other_id' is unreadable: " + contradictory},
        {"not_terminal", "running", ErrorCode::ArchivedRecordUnreadable,
         "archived merge record 'running' is unreadable: " + contradictory},
    };
    // Taken after the bad entries are in place, so a refusal that removed one of them would show
    // in the comparison.
    const auto names = archived_names(root_);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const auto refused = collect(r.id);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, r.code);
        EXPECT_EQ(refused.error().message, r.message);
        EXPECT_EQ(archived_names(root_), names) << "nothing removed";
    }
    EXPECT_TRUE(fs::exists(root_ / ".qov/merge/open_one.yaml"));

    // Two plain additions are far below twenty, so the removal that follows comes from the name
    // given and not from the limit. Retention would have kept "gone" for its evidence.
    const auto kept = archived_at("kept", 1);
    archived_at("gone", 2, true);
    ASSERT_TRUE(collect(std::string("gone")).has_value()) << "evidence does not hold back a named record";
    EXPECT_FALSE(fs::exists(done_dir(root_) / "gone.yaml"));
    EXPECT_TRUE(fs::exists(kept));
}

}  // namespace merge_gc_test
