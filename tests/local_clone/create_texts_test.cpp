// The texts the clone-local command builds from an install's outcome: the report line and the
// failure message with its tail, and the codes of installer errors.

#include <gmock/gmock.h>

#include "clone_fixture.hpp"
#include "local_clone/create/create.hpp"
#include "local_clone/errors.hpp"

namespace qov_local_clone_test {
namespace {

namespace create = qov_core::local_clone::create;
namespace wi = qov_workspace_install;
using qov_core::ErrorCode;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The texts and codes are checked on values built by hand, without a workspace or any file access.
// A report is turned into its line by `message`, a failed install into an error by
// `failure_error`, which looks at the effects reached to say what remains, and a bare install
// error into a code by `install_error_code`. Callers may match these strings, so most expectations
// pin exact wording.
TEST(CreateReport, TheLineCarriesTheCopyAndVerificationFigures) {
    create::CreateReport report{
        .destination = "/w/proj-a",
        .row_path = "../proj-a",
        .family_root = "/w/proj",
        .family_id = "fam_0123",
        .copy = qov_copy_contract::CopyReport{{}, 4, 6, 3, 1, 12345},
        .removed_remotes = 2,
        .verifications = {{qov_repo_contract::RepoKey::root(), nanoseconds(1'999'999), 2, 10, {7, 5, 1}},
                          {qov_repo_contract::RepoKey::member("m"), milliseconds(1) + nanoseconds(1), 1, 3,
                           {~std::uint64_t{0}, 1, 0}}},
        .founded = true,
    };
    // The sums are chosen to show the arithmetic. Files are 4 + 6 = 10 and verified objects 10 + 3
    // = 13. The root's store counts 7 + 5 = 12, and adding the member's maximal count stops at the
    // largest 64-bit value instead of wrapping. The times are added before rounding: 1,999,999 ns
    // + 1,000,001 ns is exactly 3 ms, while rounding each down first would give 2.
    EXPECT_EQ(report.message(member_name("a")),
              "created local clone `a` at /w/proj-a (verbatim; recorded as ../proj-a; 10 files copied (4 natively, 6 "
              "ordinarily), 3 directories, 1 symlinks, 12345 logical bytes; 2 remote URL(s) removed; dest-complete: 2 "
              "repositories, 13 objects verified of 18446744073709551615 in store, 3 ms; family fam_0123, founded)");
    report.copy.reset();
    report.founded = false;
    // With only the root left, 1,999,999 ns is cut down to 1 ms, the store holds 7 + 5 = 12, and
    // the noun becomes singular.
    report.verifications.resize(1);
    EXPECT_EQ(report.message(member_name("a")),
              "created local clone `a` at /w/proj-a (verbatim; recorded as ../proj-a; no copy report; 2 remote URL(s) "
              "removed; dest-complete: 1 repository, 10 objects verified of 12 in store, 1 ms; family fam_0123)");
}

TEST(CreateFailure, TheTailSaysWhatWasLeftBehind) {
    // The second member lists the effects reached. It is empty here, which is what makes the tail
    // say that nothing was reserved.
    const wi::InstallFailure before_reservation{wi::install_error::Refused{{wi::refusal::DestinationNotEmpty{"/w/x"}}},
                                                {}, wi::InstallStep::ObserveDestination};
    const auto refused = create::failure_error(member_name("a"), "/w/x", before_reservation, false);
    EXPECT_EQ(refused.code, ErrorCode::PathCollision);
    EXPECT_THAT(refused.message, testing::StartsWith("local clone `a` -> /w/x: observe destination failed: "));
    EXPECT_THAT(refused.message, testing::EndsWith("; effects: []; nothing was reserved"));
    // The last argument tells whether the family was founded for this attempt. It adds the note on
    // the empty index only when nothing was reserved: the next case passes true as well, but has a
    // row, and its tail does not mention founding.
    EXPECT_THAT(create::failure_error(member_name("a"), "/w/x", before_reservation, true).message,
                testing::EndsWith("; effects: []; nothing was reserved; the family founded for this create keeps its "
                                  "empty index"));

    using E = wi::InstallEffect;
    const wi::InstallFailure reserved{wi::install_error::Cancelled{}, {E::RowAllocated, E::ErrorRecorded},
                                      wi::InstallStep::CopyTree};
    const auto kept = create::failure_error(member_name("a"), "/w/x", reserved, true);
    EXPECT_EQ(kept.code, ErrorCode::DestinationIncomplete);
    EXPECT_THAT(kept.message,
                testing::EndsWith("; effects: [RowAllocated, ErrorRecorded]; the `creating` row `a` and /w/x are "
                                  "retained for inspection (`qov local list` reports it; `qov local dispose a --keep` "
                                  "detaches it)"));

    // The ready row stands although its write reported a failed flush: it is not called creating.
    const wi::InstallFailure ready{
        wi::install_error::Store{qov_family_store_contract::store_error::Io{
            qov_family_store_contract::StoreOperation::WriteIndex, "/w/proj/.qov/local-family.yml", "failed"}},
        {E::RowAllocated, E::DestinationAllocated, E::TreeCopied, E::DestinationGitInstalled, E::PointerInstalled,
         E::ConfigurationInstalled, E::ManifestPublished, E::RowReady},
        wi::InstallStep::MarkReady};
    // The failing step is `MarkReady`, yet `RowReady` is among the effects, and the effects decide
    // the wording. Going by the step would tell the user to inspect or detach a clone that is
    // complete. The code still reports the failed write.
    const auto flushed = create::failure_error(member_name("a"), "/w/x", ready, false);
    EXPECT_EQ(flushed.code, ErrorCode::IoError);
    EXPECT_THAT(flushed.message, testing::HasSubstr("RowReady]; the row `a` is ready and /w/x holds the clone"));
    EXPECT_THAT(flushed.message, testing::Not(testing::HasSubstr("creating")));
}

TEST(InstallErrorCode, ByVariantRefusalPortErrorAndCopyCategory) {
    namespace pe = wi::port_error;
    namespace le = qov_repo_contract::layout_error;
    using qov_copy_contract::CopyErrorCategory;
    const auto copy = [](CopyErrorCategory category) {
        qov_copy_contract::CopyError error;
        error.category = category;
        return wi::InstallError(wi::install_error::Copy{error});
    };
    struct Case {
        std::string name;
        wi::InstallError error;
        ErrorCode code;
    };
    // When an install was refused for several reasons, the first decides: an open merge followed
    // by an uncaptured root gives `OpenOperation`. An empty list falls back to `InvalidRequest`.
    // Layout errors are told apart by their own kind, so a failed read is an I/O error while a
    // path that is no repository is an unsupported layout. The name identifies the row when a
    // comparison fails.
    for (const Case& c : std::vector<Case>{
             {"no refusal", wi::install_error::Refused{}, ErrorCode::InvalidRequest},
             {"open merge first", wi::install_error::Refused{{wi::refusal::OpenMerge{"m"}, wi::refusal::RootNotCaptured{}}},
              ErrorCode::OpenOperation},
             {"workspace", wi::install_error::Refused{{wi::refusal::DestinationIsWorkspace{"/x"}}}, ErrorCode::PathCollision},
             {"layout refusal", wi::install_error::Refused{{wi::refusal::Layout{le::NotRepository{"/x"}}}},
              ErrorCode::UnsupportedSourceLayout},
             {"read failed", wi::install_error::Source{pe::Layout{le::ReadFailed{"/x", "d"}}}, ErrorCode::IoError},
             {"unimplemented", wi::install_error::Port{pe::Layout{le::Unimplemented{"w"}}}, ErrorCode::UnsupportedOperation},
             {"drift", wi::install_error::Port{pe::SourceDrift{"d"}}, ErrorCode::SourceDrift},
             {"not implemented", wi::install_error::Port{pe::NotImplemented{"o"}}, ErrorCode::UnsupportedOperation},
             {"at path", wi::install_error::Port{pe::AtPath{"/x", "d"}}, ErrorCode::IoError},
             {"copy cancelled", copy(CopyErrorCategory::Cancelled), ErrorCode::DestinationIncomplete},
             {"copy not empty", copy(CopyErrorCategory::DestinationNotEmpty), ErrorCode::PathCollision},
             {"copy short", copy(CopyErrorCategory::ShortWrite), ErrorCode::CopyFailed},
             {"incomplete", wi::install_error::Incomplete{}, ErrorCode::DestinationIncomplete},
             {"store", wi::install_error::Store{qov_family_store_contract::store_error::LockHeld{}}, ErrorCode::OpenOperation},
         }) {
        EXPECT_EQ(qov_core::local_clone::errors::install_error_code(c.error), c.code) << c.name;
    }
}

}  // namespace
}  // namespace qov_local_clone_test
