// Which copy of a merge record status answers from: the canonical source, status of a merge that
// is not open, and the lock-free read of an open record.

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "status_support.hpp"
#include "support/temp_dir.hpp"
#include "workspace_ops/merge/record_locations.hpp"
#include "workspace_ops/merge/status/snapshot.hpp"
#include "workspace_ops/merge/v1_lifecycle/archive.hpp"
#include "workspace_ops/merge/v1_lifecycle/status/open_status.hpp"

namespace merge_status_test {
namespace {

namespace fs = std::filesystem;
namespace fx = qov_test::merge_fixture;
namespace msg = qov_core::protocol::messages;
namespace snapshot = merge::status::snapshot;
namespace open_status = merge::v1_lifecycle::status;
using merge::record_locations::CanonicalMergeLocations;
using merge::record_locations::PresentRecordLeaf;
using qov_core::ErrorCode;

// Builds a present copy in memory only; the path is a label and nothing is written to disk. The
// content can be as short as "a", because selecting a source compares bytes and does not parse a
// record.
PresentRecordLeaf leaf(std::string_view text, bool archived) {
    PresentRecordLeaf present;
    present.path = archived ? "/ws/.qov/merge/done/mrg_01.yaml" : "/ws/.qov/merge/mrg_01.yaml";
    present.archived = archived;
    present.content = std::make_shared<const qov_core::filesystem::Bytes>(text.begin(), text.end());
    return present;
}

TEST(StatusSource, EveryCombinationOfCopies) {
    // An absent open or done text means that copy does not exist. An absent source means that
    // selection must fail with the given code and message; for a success those two fields are not
    // looked at.
    struct Case {
        std::string name;
        std::optional<std::string> open;
        std::optional<std::string> done;
        bool allow_identical;
        std::optional<snapshot::StatusSource> source;
        ErrorCode code = ErrorCode::Ok;
        std::string message = {};
    };
    const std::string contradictory = "open and archived copies of merge record 'mrg_01' are contradictory";
    // The allow_identical flag matters only when both copies exist. With "a" and "a" it decides
    // between answering from the open copy and calling the pair contradictory; with "a" and "b"
    // the pair is refused even though the flag is true.
    const std::vector<Case> cases{
        {"neither", std::nullopt, std::nullopt, true, std::nullopt, ErrorCode::OperationNotFound,
         "merge record 'mrg_01' was not found"},
        {"archived_only", std::nullopt, "a", false, snapshot::StatusSource::Archived},
        {"open_only", "a", std::nullopt, false, snapshot::StatusSource::Open},
        {"identical_allowed", "a", "a", true, snapshot::StatusSource::Open},
        {"identical_not_allowed", "a", "a", false, std::nullopt, ErrorCode::MergeRecoveryRequired, contradictory},
        {"different_allowed", "a", "b", true, std::nullopt, ErrorCode::MergeRecoveryRequired, contradictory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CanonicalMergeLocations locations;
        if (c.open) locations.open = leaf(*c.open, false);
        if (c.done) locations.done = leaf(*c.done, true);
        const auto source = snapshot::select_canonical_status_source(locations, "mrg_01", c.allow_identical);
        if (c.source) {
            ASSERT_TRUE(source) << source.error().message;
            EXPECT_EQ(*source, *c.source);
        } else {
            ASSERT_FALSE(source);
            EXPECT_EQ(source.error().code, c.code);
            EXPECT_EQ(source.error().message, c.message);
        }
    }
}

// A bare workspace holding just the merge record directories, with no repositories or qov.conf, so
// what these tests see depends on the record files alone.
class RecordFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resolves symbolic links in the temporary path, so root_ is an absolute path without
        // links.
        root_ = fs::canonical(dir_.path());
        // Also creates the parent merge directory. Both are needed because an output stream does
        // not create directories and write() does not check whether opening succeeded.
        fs::create_directories(root_ / ".qov" / "merge" / "done");
    }
    void write(const Record& record, bool archived) const {
        // Appending an empty component adds only a separator, so an open record becomes
        // .qov/merge/mrg_01.yaml and an archived one .qov/merge/done/mrg_01.yaml.
        const fs::path path = root_ / ".qov" / "merge" / (archived ? "done" : "") / (record.merge_id + ".yaml");
        // Truncation makes each write replace the whole file, and binary mode keeps the bytes
        // exact, which matters because copies are compared byte by byte. The temporary stream
        // closes at the end of the statement, so the next read sees the full text.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << MergeWorkspace::text_of(record);
    }
    const qov_core::filesystem::FileSystem& fs_() const { return *services_.fs; }

    qov_test::TempDir dir_;
    fs::path root_;
    qov_core::operation::OperationServices services_ = services();
};

TEST_F(RecordFiles, StatusOfAMergeThatIsNotOpen) {
    // Without a merge id, finding no record is a normal answer, Idle. With an id, as in the next
    // call, the same empty workspace gives OperationNotFound.
    const auto idle = snapshot::handle_status(fs_(), root_, std::nullopt, context());
    ASSERT_TRUE(idle) << idle.error().message;
    EXPECT_EQ(idle->state, msg::MergeOperationState::Idle);

    const auto unknown = snapshot::handle_status(fs_(), root_, std::string("mrg_01"), context());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, ErrorCode::OperationNotFound);
    EXPECT_EQ(unknown.error().message, "merge record 'mrg_01' was not found");

    write(fx::valid_record("completed"), true);
    const auto archived = snapshot::handle_status(fs_(), root_, std::string("mrg_01"), context());
    ASSERT_TRUE(archived) << archived.error().message;
    EXPECT_EQ(archived->state, msg::MergeOperationState::Completed);
    EXPECT_EQ(archived->merge_id, "mrg_01");
    EXPECT_FALSE(archived->open);

    // Status of a merge that is not open never takes an identical open copy for the archived one.
    write(fx::valid_record("completed"), false);
    // Both files hold the text of the same record, so this is the identical_not_allowed row of the
    // table above, reached through real files.
    const auto both = snapshot::handle_status(fs_(), root_, std::string("mrg_01"), context());
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(both.error().message, "open and archived copies of merge record 'mrg_01' are contradictory");

    // An open record that appeared since the front door found none.
    fs::remove(root_ / ".qov" / "merge" / "done" / "mrg_01.yaml");
    // Only the open copy is left. This path does not answer from an open record, so it gives up
    // after its second attempt and reports a change, even though nobody touched the file during
    // the call.
    const auto raced = snapshot::handle_status(fs_(), root_, std::string("mrg_01"), context());
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(raced.error().message, "merge record 'mrg_01' changed during both status attempts");
}

TEST_F(RecordFiles, AnOpenRecordIsReadBesideItsArchivedCopyOnlyWhileTerminalAndIdentical) {
    const auto missing = open_status::acquire_open_status_v1(services_, root_, "mrg_01");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::OperationNotFound);

    const Record executing = fx::valid_record("executing");
    write(executing, false);
    // With no archived copy the record need not be terminal: an executing one is returned as
    // stored.
    const auto open = open_status::acquire_open_status_v1(services_, root_, "mrg_01");
    ASSERT_TRUE(open) << open.error().message;
    EXPECT_EQ(open->record, executing);

    // The moment of an archive move: the same bytes in both places.
    const Record completed = fx::valid_record("completed");
    // Overwrites the executing record, so both places now hold the same completed text.
    write(completed, false);
    write(completed, true);
    const auto moving = open_status::acquire_open_status_v1(services_, root_, "mrg_01");
    ASSERT_TRUE(moving) << moving.error().message;
    EXPECT_EQ(moving->record, completed);

    // The same record in other bytes.
    std::ofstream(root_ / ".qov" / "merge" / "done" / "mrg_01.yaml", std::ios::app) << "# copied\n";
    // The appended line is a YAML comment, so both copies still describe the same record. They are
    // refused because the comparison is on bytes, not on the decoded record.
    const auto contradictory = open_status::acquire_open_status_v1(services_, root_, "mrg_01");
    ASSERT_FALSE(contradictory);
    EXPECT_EQ(contradictory.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(contradictory.error().message, "open and archived copies of merge record 'mrg_01' are contradictory");

    // A copy that is no terminal record is refused as an archived record before any choice.
    write(executing, false);
    // Truncation removes the appended comment, so the copies are identical again and the refusal
    // can come only from the executing state.
    write(executing, true);
    const auto unarchivable = open_status::acquire_open_status_v1(services_, root_, "mrg_01");
    ASSERT_FALSE(unarchivable);
    // The code differs from the contradictory case because the archived copy is validated first,
    // before the two are compared.
    EXPECT_EQ(unarchivable.error().code, ErrorCode::ArchivedRecordUnreadable);

    fs::remove(root_ / ".qov" / "merge" / "mrg_01.yaml");
    // Puts a valid terminal record back in the archive, so the failure below is not caused by an
    // unreadable copy: acquiring an open record does not fall back to the archived one.
    write(completed, true);
    const auto archived_only = open_status::acquire_open_status_v1(services_, root_, "mrg_01");
    ASSERT_FALSE(archived_only);
    EXPECT_EQ(archived_only.error().code, ErrorCode::OperationNotFound);
    EXPECT_EQ(archived_only.error().message, "open merge record 'mrg_01' was not found");

    // The archived record is reached by its own route: it is acquired first, and the answer is
    // then built from the stored record.
    const auto stored = merge::v1_lifecycle::archive::acquire_archived(fs_(), root_, "mrg_01");
    ASSERT_TRUE(stored) << stored.error().message;
    const auto answer = open_status::archived_status("mrg_01", *stored, context());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->state, msg::MergeOperationState::Completed);
    // The answer has one repository row for each selected target.
    EXPECT_EQ(answer->repos.size(), completed.selected_targets.size());
}

}  // namespace
}  // namespace merge_status_test
