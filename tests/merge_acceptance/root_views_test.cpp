// The read-only views of a merge's root publication over a live root repository: the candidate
// and its files, the evidence commit against HEAD, how far the candidate is written, and the two
// exactness checks status relies on.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifact/marker.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_record_fixture.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/root/finalization.hpp"
#include "workspace_ops/merge/root/publication_views.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace publication = merge::publication;
namespace finalization = merge::root::finalization;
namespace lifecycle = merge::model::lifecycle;
using merge::acceptance::digest;
using merge::open_record::OpenMergeRecord;
using publication::Prefix;
using publication::RootEvidenceObservation;
using qov_core::ErrorCode;

const qov_core::filesystem::FileSystem& native() { return *qov_core::filesystem::native::NativeFileSystem::shared(); }

// A failed ASSERT_FALSE leaves this helper alone, not the test that called it, and it keeps
// error() from being read on a result that holds a value. The code and the absent member id are
// fixed here, so a refusal with another code fails even when its message matches.
template <class T>
void expect_refusal(const qov_core::Result<T>& result, const std::string& message) {
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error().code, ErrorCode::MergeRecordUnreadable);
    EXPECT_EQ(result.error().message, message);
    EXPECT_FALSE(result.error().member_id.has_value());
}

// A workspace root on "main" whose last commit holds the candidate's baseline lock, with the
// baseline boundary as its exclude file, and a record whose candidate publishes on it.
class RootViews : public qov_test::GitTest {
protected:
    // The order matters: commit_baseline writes texts from candidate_, so the record is loaded
    // first, and the parent's hash exists only after that commit, so it is patched into the record
    // last. The root's resulting commit and the baseline head then name the same commit.
    void SetUp() override {
        root_ = dir("root");
        init_root();
        use_record(fx::candidate_record(true).record);
        parent_ = commit_baseline();
        record_.participants.at("@root").resulting_commit = parent_;
        record_.baseline.root_head = parent_;
    }

    // Evidence commits take their identity from the repository's configuration alone.
    void init_root() {
        qov_test::init_repo(root_);
        qov_test::git_ok(root_, {"config", "user.name", "Root Keeper"});
        qov_test::git_ok(root_, {"config", "user.email", "root@example.invalid"});
    }

    // The record must carry a publication with a candidate. The candidate is copied out so that
    // tests can change or drop the one in record_ and still write and compare the original texts.
    // Replacing the record also discards earlier edits, such as the parent SetUp put in.
    void use_record(fx::Record record) {
        record_ = std::move(record);
        candidate_ = *record_.publication->candidate;
    }

    // Needs candidate_ to be loaded already. Just the lock is committed; the exclude file lives
    // under .git, outside what git tracks. With no marker written, the files then classify as
    // Prefix::Baseline.
    std::string commit_baseline() {
        const auto head = qov_test::commit_file(root_, "qov.conf/qov.lock.yml", candidate_.baseline_lock_yaml, "baseline");
        qov_test::write_file(root_ / ".git/info/exclude", candidate_.baseline_boundary_text);
        return head;
    }

    // The view of the record as it stands now; valid until the next call.
    publication::MergeStatusRecordView view() {
        // Tests edit record_ and call this again, so a view is made from the edited record. Each
        // call destroys the previous OpenMergeRecord, which is why the helpers ask for a new view
        // per check instead of keeping one.
        open_.emplace(record_);
        return open_->view();
    }

    fs::path marker_file() const { return qov_core::artifact::marker_path(root_, candidate_.marker_id); }

    // Writes the candidate's files up to `prefix`, in the order the publication writes them.
    void write_prefix(Prefix prefix) {
        // The steps add up: Prefix::Lock writes the marker and then the lock. Nothing is taken
        // back, so a smaller prefix after a larger one leaves the later files as they were.
        // Callers pass Marker, Lock or Boundary.
        qov_test::write_file(marker_file(), candidate_.marker_yaml);
        if (prefix == Prefix::Marker) return;
        qov_test::write_file(root_ / "qov.conf/qov.lock.yml", candidate_.lock_yaml);
        if (prefix == Prefix::Lock) return;
        qov_test::write_file(root_ / ".git/info/exclude", candidate_.boundary_text);
    }

    // The evidence commit on top of the parent, made as the engine makes it; the index follows it.
    std::string commit_evidence() {
        const auto files = publication::candidate_files_view(view());
        EXPECT_TRUE(files) << files.error().message;
        const auto parent = finalization::evidence_parent_view(view());
        EXPECT_TRUE(parent);
        const auto made = git_.commit_qov_paths_checked(root_, *parent, *files, publication::composition_message_view(view()));
        if (!made) {
            // The ASSERT macros need a function returning void, so the failure is recorded by hand
            // and an empty commit id is returned.
            ADD_FAILURE() << made.error().message;
            return {};
        }
        // A mixed reset sets the index to the new HEAD and leaves the work tree alone, so the
        // index does not differ from the evidence commit when a later check asks for the status.
        qov_test::git_ok(root_, {"reset", "-q"});
        return made->commit;
    }

    // A publication finished on the root: evidence committed, every file written, step complete.
    void finish_publication() {
        // The evidence is committed before the candidate's files reach the work tree. The
        // integrity file is written separately because write_prefix covers just the marker, the
        // lock and the boundary; the candidate must therefore have one.
        const std::string evidence = commit_evidence();
        write_prefix(Prefix::Boundary);
        qov_test::write_file(root_ / "qov.conf/markers/conf-integrity.yml", candidate_.conf_integrity->yaml);
        auto& progress = *record_.publication;
        progress.step = lifecycle::PublicationStep::Complete;
        progress.composition_commit = evidence;
        record_.state = lifecycle::OperationState::Completed;
    }

    RootEvidenceObservation observe() {
        // An error fails the test here and then counts as NotExact, so a caller that expects
        // NotExact cannot hide it.
        auto observed = publication::observe_root_evidence_view(git_, root_, view());
        EXPECT_TRUE(observed) << observed.error().message;
        return observed ? *observed : RootEvidenceObservation{RootEvidenceObservation::NotExact{}};
    }

    std::optional<Prefix> classify() {
        // Two layers are unwrapped: the outer result says whether the files could be classified,
        // the inner optional whether they match a prefix. Both an error and no match come back as
        // nullopt, but the error has already failed the test.
        auto prefix = publication::classify_candidate_publication_view(native(), root_, view());
        EXPECT_TRUE(prefix) << prefix.error().message;
        return prefix ? *prefix : std::nullopt;
    }

    bool finalization_exact() {
        auto exact = finalization::root_finalization_is_exact_view(native(), git_, root_, view());
        // This checks that an answer came back, not that the answer is true. On an error the
        // fallback is true, so a caller expecting false fails as well.
        EXPECT_TRUE(exact) << exact.error().message;
        return exact.value_or(true);
    }

    bool rollback_exact() {
        auto exact = finalization::interrupted_evidence_rollback_is_exact_view(native(), git_, root_, view());
        EXPECT_TRUE(exact) << exact.error().message;
        return exact.value_or(true);
    }

    // The repository path is passed with each call, so a test can point root_ at another
    // repository and keep using this object.
    qov_core::git::Git2Repository git_ = qov_core::git::Git2Repository::make();
    fs::path root_;
    fx::Record record_;
    merge::model::common::PublicationCandidate candidate_;
    std::string parent_;
    std::optional<OpenMergeRecord> open_;
};

TEST_F(RootViews, CandidateViewsGiveTheFrozenCandidateItsFilesInOrderAndTheMessage) {
    const auto candidate = publication::candidate_view(view());
    ASSERT_TRUE(candidate);
    EXPECT_EQ(**candidate, candidate_);

    const auto files = publication::candidate_files_view(view());
    ASSERT_TRUE(files) << files.error().message;
    ASSERT_TRUE(candidate_.conf_integrity.has_value());
    std::vector<std::string> paths;
    for (const auto& file : *files) paths.push_back(file.path);
    // This order is not the one write_prefix uses: the lock comes first and the marker second,
    // which is why index 1 is read below. The boundary is absent, since it goes to
    // .git/info/exclude and cannot be part of a commit.
    EXPECT_EQ(paths, (std::vector<std::string>{"qov.conf/qov.lock.yml", *record_.publication->candidate_marker_path,
                                               "qov.conf/markers/conf-integrity.yml"}));
    EXPECT_EQ(std::string((*files)[1].contents.begin(), (*files)[1].contents.end()), candidate_.marker_yaml);
    EXPECT_EQ(publication::composition_message_view(view()), "qov merge: feature\n\nQOV-Merge-ID: mrg_01\nQOV-Operation-ID: op_req1");
}

TEST_F(RootViews, CandidateViewsRefuseARecordWithoutTheirParts) {
    record_.publication->candidate_marker_path.reset();
    expect_refusal(publication::candidate_files_view(view()), "candidate marker path is missing");
    // The missing marker path stops the file list but not the candidate itself.
    EXPECT_TRUE(publication::candidate_view(view()));

    record_.publication->candidate.reset();
    expect_refusal(publication::candidate_view(view()), "publication candidate is missing");
    expect_refusal(publication::classify_candidate_publication_view(native(), root_, view()),
                   "publication candidate is missing");

    // The parts are removed from the inside out, because the candidate can be reached only while
    // the publication is still there.
    record_.publication.reset();
    expect_refusal(publication::candidate_view(view()), "publication progress is missing");
    expect_refusal(publication::candidate_files_view(view()), "publication progress is missing");
    expect_refusal(publication::publication_prefix_allowed_view(view(), Prefix::Baseline),
                   "publication progress is missing");
}

TEST_F(RootViews, TheEvidenceParentIsTheRootResultWhenSelectedElseTheBaselineHead) {
    // The baseline head holds the same hash, so this line alone does not tell the two sources
    // apart. The next refusal does: with the resulting commit gone, the baseline head is still set
    // and is not used instead.
    EXPECT_EQ(*finalization::evidence_parent_view(view()), parent_);

    record_.participants.at("@root").resulting_commit.reset();
    expect_refusal(finalization::evidence_parent_view(view()), "root participant has no resulting commit");

    // The resulting commit is still missing, yet the message is now about the state, so the state
    // is checked before the commit.
    record_.participants.at("@root").state = lifecycle::ParticipantState::Conflicted;
    expect_refusal(finalization::evidence_parent_view(view()),
                   "selected root participant identity or successful state is inconsistent");

    use_record(fx::candidate_record(false).record);
    // The view gets no repository, so this id need not name a real commit.
    record_.baseline.root_head = "0123456789012345678901234567890123456789";
    EXPECT_EQ(*finalization::evidence_parent_view(view()), record_.baseline.root_head);
    record_.baseline.root_head.reset();
    // No baseline head is a successful answer holding nullopt, not a refusal; an evidence commit
    // on an unborn branch relies on it.
    EXPECT_EQ(*finalization::evidence_parent_view(view()), std::nullopt);
}

TEST_F(RootViews, FileHashesReadOnlyRegularFilesAndNeverFollowALink) {
    qov_test::write_file(root_ / "plain.txt", "bytes\n");
    fs::create_symlink("plain.txt", root_ / "link.txt");
    fs::create_directories(root_ / "folder");
    EXPECT_EQ(publication::file_sha256(native(), root_ / "plain.txt"), digest("bytes\n"));
    // The link leads to the bytes hashed just above, so following it would have given that digest
    // instead of nullopt.
    EXPECT_EQ(publication::file_sha256(native(), root_ / "link.txt"), std::nullopt);
    EXPECT_EQ(publication::file_sha256(native(), root_ / "folder"), std::nullopt);
    EXPECT_EQ(publication::file_sha256(native(), root_ / "absent.txt"), std::nullopt);
}

TEST_F(RootViews, TheLiveFilesClassifyAsThePrefixTheyHaveReached) {
    EXPECT_EQ(classify(), Prefix::Baseline);
    for (const Prefix prefix : {Prefix::Marker, Prefix::Lock, Prefix::Boundary}) {
        write_prefix(prefix);
        EXPECT_EQ(classify(), prefix);
    }
    // The prefixes the recorded step allows.
    record_.publication->step = lifecycle::PublicationStep::CommittingEvidence;
    // The star reads the answer itself; without it the check would pass for any result that is not
    // an error. At this step the evidence is not committed yet, so no candidate file may be on
    // disk.
    EXPECT_TRUE(*publication::publication_prefix_allowed_view(view(), Prefix::Baseline));
    EXPECT_FALSE(*publication::publication_prefix_allowed_view(view(), Prefix::Marker));
    record_.publication->step = lifecycle::PublicationStep::Complete;
    EXPECT_TRUE(*publication::publication_prefix_allowed_view(view(), Prefix::Boundary));
    EXPECT_FALSE(*publication::publication_prefix_allowed_view(view(), Prefix::Lock));

    // A foreign lock matches no prefix.
    qov_test::write_file(root_ / "qov.conf/qov.lock.yml", "schema: qov.lock/v0\n");
    // The marker and the boundary are still the candidate's, so one file that does not fit is
    // enough to match no prefix.
    EXPECT_EQ(classify(), std::nullopt);
}

TEST_F(RootViews, ACandidateFileReplacedByALinkToIdenticalBytesIsNotTheCandidate) {
    write_prefix(Prefix::Boundary);
    qov_test::write_file(root_ / "copies/lock.yml", candidate_.lock_yaml);
    qov_test::write_file(root_ / "copies/marker.yaml", candidate_.marker_yaml);
    const auto replace_by_link = [](const fs::path& file, const fs::path& target) {
        // The old file has to go first, because create_symlink fails when the path exists.
        fs::remove(file);
        fs::create_symlink(target, file);
    };

    replace_by_link(root_ / "qov.conf/qov.lock.yml", root_ / "copies/lock.yml");
    EXPECT_EQ(classify(), std::nullopt);

    write_prefix(Prefix::Boundary);
    replace_by_link(marker_file(), root_ / "copies/marker.yaml");
    EXPECT_EQ(classify(), std::nullopt);
}

TEST_F(RootViews, TheRootHeadIsAtTheParentOrTheVerifiedEvidenceOrNotExact) {
    EXPECT_TRUE(observe().at_parent());
    const std::string evidence = commit_evidence();
    const auto observed = observe();
    ASSERT_NE(observed.evidence(), nullptr);
    EXPECT_EQ(observed.evidence()->commit.commit, evidence);

    // Detached at the evidence commit: the branch rule fails before anything is verified.
    qov_test::git_ok(root_, {"checkout", "-q", "--detach", evidence});
    EXPECT_EQ(observe(), RootEvidenceObservation{RootEvidenceObservation::NotExact{}});
    qov_test::git_ok(root_, {"checkout", "-q", "main"});

    // A recorded evidence commit other than HEAD: not exact, though HEAD would verify.
    record_.publication->composition_commit = parent_;
    EXPECT_EQ(observe(), RootEvidenceObservation{RootEvidenceObservation::NotExact{}});
    record_.publication->composition_commit = evidence;
    EXPECT_NE(observe().evidence(), nullptr);

    // A commit that is not the evidence, and another branch than the candidate's.
    qov_test::commit_file(root_, "other.txt", "x\n", "other");
    // Cleared so that the result comes from the commit at HEAD and not from a mismatch with a
    // recorded id.
    record_.publication->composition_commit.reset();
    EXPECT_EQ(observe(), RootEvidenceObservation{RootEvidenceObservation::NotExact{}});
    qov_test::git_ok(root_, {"branch", "side", parent_});
    // The side branch points at the parent, so HEAD is at the right commit and the branch name
    // alone makes it not exact. symbolic-ref switches HEAD without touching the index or the
    // files.
    qov_test::git_ok(root_, {"symbolic-ref", "HEAD", "refs/heads/side"});
    EXPECT_EQ(observe(), RootEvidenceObservation{RootEvidenceObservation::NotExact{}});
}

TEST_F(RootViews, AnUnbornRootNotSelectedObservesItsUnbornHeadAsTheParentThenTheEvidence) {
    root_ = dir("unborn");
    init_root();
    use_record(fx::candidate_record(false).record);
    // With no baseline head there is no expected parent, which is what an unborn HEAD has to
    // match.
    record_.baseline.root_head.reset();
    EXPECT_TRUE(observe().at_parent());

    const std::string evidence = commit_evidence();
    const auto observed = observe();
    ASSERT_NE(observed.evidence(), nullptr);
    EXPECT_EQ(observed.evidence()->commit.commit, evidence);
    // A count of one shows that the evidence became the first commit, with no parent.
    EXPECT_EQ(qov_test::git_ok(root_, {"rev-list", "--count", "HEAD"}), "1");
}

TEST_F(RootViews, AFinishedPublicationIsExactUntilTheRootHoldsAnythingElse) {
    finish_publication();
    EXPECT_TRUE(finalization_exact());

    // Files at a prefix the recorded step does not allow.
    qov_test::write_file(root_ / ".git/info/exclude", candidate_.baseline_boundary_text);
    // The marker and lock are the candidate's but the boundary is back at the baseline, so the
    // files stand at Prefix::Lock, which the Complete step refuses.
    EXPECT_FALSE(finalization_exact());
    write_prefix(Prefix::Boundary);

    // A changed candidate file is among the candidate paths; an untracked file elsewhere is not.
    qov_test::write_file(root_ / "qov.conf/markers/conf-integrity.yml", "edited\n");
    EXPECT_TRUE(finalization_exact());
    qov_test::write_file(root_ / "stray.txt", "stray\n");
    EXPECT_FALSE(finalization_exact());
    fs::remove(root_ / "stray.txt");

    // Only a publication with the root among the participants finalizes the root.
    auto unselected = record_;
    // The target list and the participants are changed together, so the record agrees with itself
    // and the answer is a plain false, not an error.
    unselected.selected_targets = {"mem_app"};
    unselected.participants.erase("@root");
    // finalization_exact reads record_, so the altered record is swapped in for one check and the
    // original swapped back.
    std::swap(record_, unselected);
    EXPECT_FALSE(finalization_exact());
    std::swap(record_, unselected);

    // A native merge in progress.
    qov_test::write_file(root_ / ".git/MERGE_HEAD", parent_ + "\n");
    EXPECT_FALSE(finalization_exact());
}

TEST_F(RootViews, AnInterruptedEvidenceRollbackIsExactBackAtTheParentWithNothingElseChanged) {
    finish_publication();
    record_.state = lifecycle::OperationState::RollingBack;
    // The evidence is still HEAD: the rollback has not undone it yet.
    EXPECT_FALSE(rollback_exact());

    // HEAD and the index return to the parent while the candidate's files stay on disk. That is
    // accepted, because the differences lie on candidate paths; the next lines put the files back
    // to the baseline, which is accepted too.
    qov_test::git_ok(root_, {"reset", "-q", parent_});
    EXPECT_TRUE(rollback_exact());
    qov_test::write_file(root_ / "qov.conf/qov.lock.yml", candidate_.baseline_lock_yaml);
    qov_test::write_file(root_ / ".git/info/exclude", candidate_.baseline_boundary_text);
    fs::remove(marker_file());
    EXPECT_TRUE(rollback_exact());

    qov_test::write_file(root_ / "stray.txt", "stray\n");
    EXPECT_FALSE(rollback_exact());
    fs::remove(root_ / "stray.txt");

    // Once the record says the evidence was rolled back, the rollback no longer counts as
    // interrupted. The flag is put back afterwards so that the state alone decides the last check.
    record_.publication->evidence_rolled_back = true;
    EXPECT_FALSE(rollback_exact());
    record_.publication->evidence_rolled_back = false;
    record_.state = lifecycle::OperationState::Completed;
    EXPECT_FALSE(rollback_exact());
}

TEST_F(RootViews, ARenamedCandidateFileFromOutsideTheCandidatePathsIsNotARolledBackRoot) {
    // The parent keeps the baseline lock elsewhere; the index moves it onto the lock path.
    qov_test::git_ok(root_, {"mv", "qov.conf/qov.lock.yml", "kept-lock.yml"});
    qov_test::git_ok(root_, {"commit", "-q", "-m", "lock moved"});
    parent_ = qov_test::rev_parse(root_, "HEAD");
    // The root is selected, so the expected parent comes from this field and the baseline head can
    // keep the older commit.
    record_.participants.at("@root").resulting_commit = parent_;
    // A well-formed id that is not HEAD. It does not disturb the observation below, which still
    // finds HEAD at the parent.
    record_.publication->composition_commit = std::string(40, 'd');
    record_.state = lifecycle::OperationState::RollingBack;
    qov_test::git_ok(root_, {"mv", "kept-lock.yml", "qov.conf/qov.lock.yml"});
    const auto status = git_.status(root_);
    ASSERT_TRUE(status);
    // These checks guard the setup: git must report one rename, not a deletion and an addition, or
    // the case would not test the old path.
    ASSERT_EQ(status->entries.size(), 1u);
    ASSERT_EQ(status->entries[0].old_path, std::optional<std::string>("kept-lock.yml"));
    // Every other step holds: HEAD at the parent, the files at the baseline, the one entry's path a
    // candidate path.
    EXPECT_TRUE(observe().at_parent());
    EXPECT_EQ(classify(), Prefix::Baseline);
    // The entry's new path is a candidate path, but its old path, kept-lock.yml, is not, and that
    // alone makes the answer false.
    EXPECT_FALSE(rollback_exact());
}

}  // namespace
