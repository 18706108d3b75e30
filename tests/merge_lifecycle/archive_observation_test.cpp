// The archive observation on real files: a move not started, done, or interrupted with both copies
// identical, and each refusal in its order.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "resolve_fixtures.hpp"
#include "support/git_fixture.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/archive.hpp"

namespace archive_observation_test {

using namespace resolve_fixtures;
namespace o = qov_core::workspace_ops::merge::v1_lifecycle::observe;
namespace fs = std::filesystem;
using o::archive_observation::RecordLocationKind;

// Each test stores an open record, changes the files around it and observes the archive move
// again. The request is built from the stored record, so a test varies either the request or the
// files on disk.
class ArchiveObservation : public ::testing::Test {
  protected:
    // The result is a snapshot of the record as loaded. Later edits to the file do not reach it,
    // which is how the refusal test can make memory and disk disagree.
    StoredV1Record open(const Record& record) { return files_.stored(record); }
    fs::path done_path() const { return files_.merge_dir() / "done" / (fx::merge_id + ".yaml"); }
    // Truncation lets a second call replace the earlier copy, and binary mode keeps the bytes
    // exact for comparison. The temporary stream closes at the end of its statement, so the file
    // is complete before an observation reads it.
    void write_done(const std::string& bytes) const {
        fs::create_directories(done_path().parent_path());
        std::ofstream(done_path(), std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string bytes_of(const fs::path& path) { return qov_test::read_file(path); }
    // The defaults form the exact archive request for the record. The refusal cases override one
    // argument at a time.
    qov_core::Result<r::BoundExactObservation> observe(const StoredV1Record& stored, Q request = Q::Archive,
                                                       ObservationKind kind = kind_of(K::Archive)) {
        return o::observe_archive(stored, request_for(stored, request, std::move(kind)));
    }
    static void expect_authority_refusal(const qov_core::Result<r::BoundExactObservation>& result, const std::string& reason) {
        expect_refusal(result, ErrorCode::MergeRecoveryRequired, "v1 transition authority rejected: " + reason);
    }

    OpenRecordFiles files_;
};

TEST_F(ArchiveObservation, NotStartedDoneAndInterrupted) {
    const auto stored = open(fx::valid_record("completed"));
    const auto not_started = observe(stored);
    ASSERT_TRUE(not_started.has_value()) << not_started.error().message;
    EXPECT_TRUE(std::holds_alternative<r::NotStartedObservation>(not_started->fact().value));
    EXPECT_EQ(not_started->key().physical, archive());
    // The observation is tied to the record and request it was made for; an equal request built
    // afresh must still match it.
    EXPECT_TRUE(not_started->matches(stored, request_for(stored, Q::Archive, kind_of(K::Archive))));
    // An interrupted move: both files there and identical. The move counts as done.
    write_done(bytes_of(stored.record_path));
    // The open file is still there, so its presence alone does not mean the move has not started.
    // The identical copy under done decides.
    const auto done = observe(stored);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    // std::get throws if the fact holds another alternative, so a wrong outcome fails the test
    // here.
    const auto& completed = std::get<r::CompletedObservation>(done->fact().value);
    EXPECT_TRUE(std::holds_alternative<r::ArchiveCompletion>(completed.value));
    // Nothing was written by observing.
    EXPECT_EQ(bytes_of(done_path()), bytes_of(stored.record_path));
}

TEST_F(ArchiveObservation, AnAbortedRecordIsTerminalToo) {
    const auto stored = open(fx::valid_record("aborted"));
    EXPECT_TRUE(observe(stored).has_value());
}

TEST_F(ArchiveObservation, RefusalsInTheirOrder) {
    // This one snapshot serves the cases below while the files change around it. Each copy under
    // done is removed before the next case, so that it cannot be the cause of a later refusal.
    const auto stored = open(fx::valid_record("completed"));
    // 1. Not the bound terminal archive request: another request, another kind, a non-terminal record.
    expect_authority_refusal(observe(stored, Q::Continue), "archive observation requires the exact bound terminal archive request");
    expect_authority_refusal(observe(stored, Q::Archive, kind_of(K::Recovery)),
                             "archive observation requires the exact bound terminal archive request");
    {
        // The executing record gets its own set of files, so the open file behind `stored` is
        // untouched for the cases that follow.
        OpenRecordFiles other;
        const auto executing_stored = other.stored(executing());
        expect_authority_refusal(o::observe_archive(executing_stored, request_for(executing_stored, Q::Archive, kind_of(K::Archive))),
                                 "archive observation requires the exact bound terminal archive request");
    }
    // 5. An archive that differs by one byte is refused and left as it is.
    std::string copy = bytes_of(stored.record_path);
    // The byte after the match start is overwritten, turning "completed" into "cXmpleted". The
    // length stays the same, so comparing sizes would not notice it. The check for npos matters:
    // npos + 1 wraps to 0 and the first byte of the file would be changed instead.
    const auto at = copy.find("completed");
    ASSERT_NE(at, std::string::npos);
    copy[at + 1] = 'X';
    write_done(copy);
    const auto differing = observe(stored);
    ASSERT_FALSE(differing.has_value());
    // The differing copy may be the only trace of what happened, so the observation must neither
    // repair nor overwrite it.
    EXPECT_EQ(bytes_of(done_path()), copy);
    fs::remove(done_path());
    // An archive copy that decodes but differs (a trailing comment) is not an exact copy.
    write_done(bytes_of(stored.record_path) + "# edited\n");
    expect_authority_refusal(observe(stored), "checked archive destination is not an exact terminal source copy");
    fs::remove(done_path());
    // 4. The open record rewritten on disk after it was loaded.
    const std::string original = bytes_of(stored.record_path);
    // The added comment changes no field of the record, so this refusal shows that the source is
    // compared by its bytes and not by its decoded content.
    std::ofstream(stored.record_path, std::ios::binary | std::ios::trunc) << original << "# touched\n";
    expect_authority_refusal(observe(stored), "checked archive source lineage changed");
    // 3. The open record gone.
    fs::remove(stored.record_path);
    // The snapshot in memory is still complete, but it does not stand in for the missing file.
    expect_authority_refusal(observe(stored), "checked archive source is absent from its canonical open path");
}

TEST_F(ArchiveObservation, RequireKindAndPath) {
    const fs::path path = "/ws/.qov/merge/m.yaml";
    // The second path is built separately, so the check has to compare values.
    EXPECT_TRUE(o::archive_observation::require_kind_and_path(RecordLocationKind::Open, RecordLocationKind::Open, path,
                                                              fs::path("/ws/.qov/merge/m.yaml"))
                    .has_value());
    // One thing is wrong in each case: first the kind with the right path, then the path with the
    // right kind. Either is enough for the refusal, and both give the same message.
    for (const auto& [kind, observed] : std::vector<std::pair<RecordLocationKind, fs::path>>{
             {RecordLocationKind::Archived, path}, {RecordLocationKind::Open, "/ws/.qov/merge/done/m.yaml"}}) {
        const auto refused = o::archive_observation::require_kind_and_path(kind, RecordLocationKind::Open, observed, path);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message,
                  "v1 transition authority rejected: canonical archive observation returned the wrong record location");
    }
}

}  // namespace archive_observation_test
