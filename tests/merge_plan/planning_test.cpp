#include <functional>

#include "model/sha256.hpp"
#include "plan_fixture.hpp"
#include "workspace_ops/merge/root/planning.hpp"
#include "workspace_ops/merge/start/plan_merge.hpp"

namespace qov_merge_plan_test {
namespace {

using namespace qov_core;
using workspace_ops::merge::plan::MergePlan;
using workspace_ops::merge::plan::plan_merge;
using GitMergeClass = git::GitMergeClass;
using Mode = protocol::messages::MergeMode;

std::string sha256_hex(const std::string& bytes) { return model::hex_digest(model::sha256(bytes)); }

class PlanningTest : public PlanTest {
  protected:
    Result<MergePlan> plan(const protocol::messages::MergeRequest& request) {
        return plan_merge(ws::native_file_system(), git_, root_, request);
    }
    Result<MergePlan> plan() { return plan(start_request()); }

    static protocol::messages::MergeRequest selecting(std::vector<std::string> members,
                                                      std::optional<Mode> mode = std::nullopt) {
        auto request = start_request();
        request.meta.selection = protocol::messages::Selection{};
        request.meta.selection->members = std::move(members);
        request.mode = mode;
        return request;
    }

    // Rewrites the workspace's manifest and lock (uncommitted: members are checked first).
    void edit_records(const std::function<void(artifact::ManifestArtifact&, artifact::LockArtifact&)>& edit) {
        auto manifest = artifact::read_manifest(root_);
        auto lock = artifact::read_lock(root_);
        ASSERT_TRUE(manifest && lock);
        edit(*manifest, *lock);
        auto written = artifact::write_manifest_and_lock_in(ws::native_file_system(), root_, *manifest, *lock);
        ASSERT_TRUE(written) << written.error().debug();
    }

    template <class T>
    static void expect_refusal(const Result<T>& result, ErrorCode code, const std::string& member_id,
                        const std::string& path, const std::string& text) {
        ASSERT_FALSE(result) << "planned what should be refused";
        EXPECT_EQ(result.error().code, code) << result.error().debug();
        EXPECT_EQ(result.error().member_id, member_id);
        EXPECT_EQ(result.error().member_path, path);
        EXPECT_EQ(result.error().message, model::member_label(member_id, path) + ": " + text);
    }

    void start_native_merge_marker(const std::filesystem::path& repo) {
        qov_test::write_file(repo / ".git/MERGE_HEAD", qov_test::rev_parse(repo, "feature") + "\n");
    }
};

TEST_F(PlanningTest, PlansMembersInManifestOrderThenTheRootWithTheBaselineOfTheirFiles) {
    make_workspace({{"a", Shape::FastForward}, {"b", Shape::CleanMerge}, {"c", Shape::Conflict},
                    {"d", Shape::UpToDate}});
    const auto planned = plan();
    ASSERT_TRUE(planned) << planned.error().debug();

    struct Row {
        std::string id, path;
        GitMergeClass merge_class;
        bool known;
        std::filesystem::path repo;
    };
    const std::vector<Row> rows = {{"mem_a", "repos/a", GitMergeClass::FastForward, true, member_repo("a")},
                                   {"mem_b", "repos/b", GitMergeClass::TrueMerge, false, member_repo("b")},
                                   {"mem_c", "repos/c", GitMergeClass::TrueMerge, false, member_repo("c")},
                                   {"mem_d", "repos/d", GitMergeClass::UpToDate, true, member_repo("d")},
                                   {"@root", ".", GitMergeClass::UpToDate, true, root_}};
    ASSERT_EQ(planned->participants.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& p = planned->participants[i];
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(p.member_id, rows[i].id);
        EXPECT_EQ(p.path, rows[i].path);
        EXPECT_EQ(p.is_root, rows[i].id == "@root");
        EXPECT_EQ(p.merge_class, rows[i].merge_class);
        // A start never simulates: its true merges stay unknown, with no predicted conflicts.
        EXPECT_EQ(p.prediction_known, rows[i].known);
        EXPECT_TRUE(p.predicted_conflicts.empty());
        EXPECT_EQ(p.target_branch, "main");
        EXPECT_EQ(p.before_commit, qov_test::rev_parse(rows[i].repo, "main"));
        EXPECT_EQ(p.source_commit, qov_test::rev_parse(rows[i].repo, "feature"));
        EXPECT_EQ(p.message, "Merge feature into main");
    }
    EXPECT_EQ(planned->source_ref, "feature");
    EXPECT_EQ(planned->mode, workspace_ops::merge::model::lifecycle::MergeExecutionMode::Normal);

    const auto& baseline = planned->baseline;
    const std::string lock_text = qov_test::read_file(root_ / "qov.conf/qov.lock.yml");
    const std::string manifest_text = qov_test::read_file(root_ / "qov.conf/qov.yml");
    EXPECT_EQ(baseline.lock_yaml, lock_text);
    EXPECT_EQ(baseline.manifest_yaml, manifest_text);
    EXPECT_EQ(baseline.lock_sha256, sha256_hex(lock_text));
    EXPECT_EQ(baseline.manifest_sha256, sha256_hex(manifest_text));
    // The root is selected and its HEAD commits both files as they are in the working tree.
    EXPECT_EQ(baseline.lock_commit_sha256, sha256_hex(lock_text));
    EXPECT_EQ(baseline.manifest_commit_sha256, sha256_hex(manifest_text));
    EXPECT_EQ(baseline.root_head, qov_test::rev_parse(root_, "HEAD"));
    EXPECT_EQ(baseline.root_branch, "main");
    EXPECT_TRUE(baseline.unknown_fields.empty());
}

TEST_F(PlanningTest, CommittedDigestsDifferFromTheWorkingOnesWhenTheFileChangedSinceTheCommit) {
    make_workspace({{"a", Shape::FastForward}});
    const std::string committed = qov_test::read_file(root_ / "qov.conf/qov.yml");
    // An edit that the root then commits keeps the root clean while HEAD holds the new bytes.
    edit_records([](auto& manifest, auto&) { manifest.members[0].desired->branch = "develop"; });
    qov_test::git_ok(root_, {"commit", "-q", "-am", "develop"});
    const auto planned = plan();
    ASSERT_TRUE(planned) << planned.error().debug();
    const std::string now = qov_test::read_file(root_ / "qov.conf/qov.yml");
    EXPECT_NE(now, committed);
    EXPECT_EQ(planned->baseline.manifest_commit_sha256, sha256_hex(now));
    EXPECT_EQ(planned->baseline.manifest_sha256, sha256_hex(now));
}

TEST_F(PlanningTest, ASelectionWithoutTheRootRecordsItsHeadAndBranchButNoCommitDigests) {
    make_workspace({{"a", Shape::FastForward}, {"b", Shape::UpToDate}});
    const auto planned = plan(selecting({"mem_a"}));
    ASSERT_TRUE(planned) << planned.error().debug();
    ASSERT_EQ(planned->participants.size(), 1u);
    EXPECT_EQ(planned->participants[0].member_id, "mem_a");
    EXPECT_EQ(planned->baseline.root_head, qov_test::rev_parse(root_, "HEAD"));
    EXPECT_EQ(planned->baseline.root_branch, "main");
    EXPECT_FALSE(planned->baseline.lock_commit_sha256);
    EXPECT_FALSE(planned->baseline.manifest_commit_sha256);
}

TEST_F(PlanningTest, ADryRunPredictsItsTrueMergesAndWritesNothing) {
    make_workspace({{"a", Shape::FastForward}, {"b", Shape::CleanMerge}, {"c", Shape::Conflict}});
    const auto reflog = [&](const std::filesystem::path& repo) { return qov_test::git_ok(repo, {"reflog"}); };
    const std::vector<std::string> before = {reflog(member_repo("a")), reflog(member_repo("b")),
                                             reflog(member_repo("c")), reflog(root_)};
    const auto planned = plan(start_request(/*dry_run=*/true));
    ASSERT_TRUE(planned) << planned.error().debug();
    ASSERT_EQ(planned->participants.size(), 4u);
    EXPECT_TRUE(planned->participants[1].prediction_known);
    EXPECT_TRUE(planned->participants[1].predicted_conflicts.empty());
    EXPECT_TRUE(planned->participants[2].prediction_known);
    EXPECT_EQ(planned->participants[2].predicted_conflicts, std::vector<std::string>{"conflict.txt"});
    // The other classes were known without simulating and predict nothing.
    EXPECT_TRUE(planned->participants[0].predicted_conflicts.empty());

    EXPECT_FALSE(std::filesystem::exists(root_ / ".qov"));
    EXPECT_EQ((std::vector<std::string>{reflog(member_repo("a")), reflog(member_repo("b")),
                                        reflog(member_repo("c")), reflog(root_)}),
              before);
    for (const auto& repo : {member_repo("a"), member_repo("b"), member_repo("c"), root_})
        EXPECT_EQ(qov_test::git_ok(repo, {"status", "--porcelain"}), "");
}

struct MemberRefusal {
    std::string name;
    std::function<void(PlanningTest&)> setup;
    ErrorCode code;
    std::string text;
};

class MemberPreflight : public PlanningTest, public ::testing::WithParamInterface<MemberRefusal> {
  public:
    using PlanningTest::edit_records;
    using PlanningTest::member_repo;
    using PlanningTest::start_native_merge_marker;
};

TEST_P(MemberPreflight, RefusesTheMemberWithItsCodeAndTextAndWritesNothing) {
    make_workspace({{"a", Shape::FastForward}});
    GetParam().setup(*this);
    const std::string reflog = qov_test::git_ok(root_, {"reflog"});
    expect_refusal(plan(), GetParam().code, "mem_a", "repos/a", GetParam().text);
    EXPECT_FALSE(std::filesystem::exists(root_ / ".qov"));
    EXPECT_EQ(qov_test::git_ok(root_, {"reflog"}), reflog);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MemberPreflight,
    ::testing::Values(
        MemberRefusal{"not_git",
                      [](PlanningTest& t) {
                          static_cast<MemberPreflight&>(t).edit_records([](auto& manifest, auto&) {
                              manifest.members[0].type = artifact::ArtifactSourceKind::Archive;
                          });
                      },
                      ErrorCode::UnsupportedSourceKind, "is not a Git member"},
        MemberRefusal{"no_lock_row",
                      [](PlanningTest& t) {
                          static_cast<MemberPreflight&>(t).edit_records(
                              [](auto&, auto& lock) { lock.members.clear(); });
                      },
                      ErrorCode::LockNotFound, "has no lock record"},
        // Refused before the directory is looked at: there is none at either path.
        MemberRefusal{"lock_row_at_another_path",
                      [](PlanningTest& t) {
                          auto& self = static_cast<MemberPreflight&>(t);
                          self.edit_records(
                              [](auto&, auto& lock) { lock.members.begin()->second.path = "repos/elsewhere"; });
                          std::filesystem::remove_all(self.member_repo("a"));
                      },
                      ErrorCode::MemberNotFound, "is not materialized at its manifest path"},
        MemberRefusal{"not_materialized",
                      [](PlanningTest& t) {
                          static_cast<MemberPreflight&>(t).edit_records(
                              [](auto&, auto& lock) { lock.members.begin()->second.materialized = false; });
                      },
                      ErrorCode::MemberNotFound, "is not materialized at its manifest path"},
        MemberRefusal{"missing_directory",
                      [](PlanningTest& t) {
                          std::filesystem::remove_all(static_cast<MemberPreflight&>(t).member_repo("a"));
                      },
                      ErrorCode::MemberNotFound, "is not a materialized Git repository"},
        MemberRefusal{"not_a_repository",
                      [](PlanningTest& t) {
                          std::filesystem::remove_all(static_cast<MemberPreflight&>(t).member_repo("a") / ".git");
                      },
                      ErrorCode::MemberNotFound, "is not a materialized Git repository"},
        MemberRefusal{"untracked_file",
                      [](PlanningTest& t) {
                          qov_test::write_file(static_cast<MemberPreflight&>(t).member_repo("a") / "new.txt", "x");
                      },
                      ErrorCode::DirtyMember, "has index or worktree changes"},
        MemberRefusal{"staged_change",
                      [](PlanningTest& t) {
                          const auto repo = static_cast<MemberPreflight&>(t).member_repo("a");
                          qov_test::write_file(repo / "README", "changed\n");
                          qov_test::git_ok(repo, {"add", "README"});
                      },
                      ErrorCode::DirtyMember, "has index or worktree changes"},
        MemberRefusal{"merge_in_progress",
                      [](PlanningTest& t) {
                          auto& self = static_cast<MemberPreflight&>(t);
                          self.start_native_merge_marker(self.member_repo("a"));
                      },
                      ErrorCode::MergeValidationFailed, "has a merge in progress"},
        MemberRefusal{"detached_head",
                      [](PlanningTest& t) {
                          qov_test::git_ok(static_cast<MemberPreflight&>(t).member_repo("a"),
                                           {"checkout", "-q", "--detach"});
                      },
                      ErrorCode::BranchDetachedHead, "HEAD is detached"},
        MemberRefusal{"unborn_head",
                      [](PlanningTest& t) {
                          const auto repo = static_cast<MemberPreflight&>(t).member_repo("a");
                          std::filesystem::remove_all(repo);
                          qov_test::init_repo(repo);
                      },
                      ErrorCode::BranchUnbornHead, "HEAD is unborn"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PlanningTest, IgnoredFilesKeepMembersAndTheRootClean) {
    make_workspace({{"a", Shape::FastForward}});
    qov_test::write_file(member_repo("a") / ".git/info/exclude", "*.log\n");
    qov_test::write_file(member_repo("a") / "build.log", "x");
    qov_test::write_file(root_ / ".git/info/exclude", "/repos/\n*.log\n");
    qov_test::write_file(root_ / "build.log", "x");
    const auto planned = plan();
    EXPECT_TRUE(planned) << planned.error().debug();
}

// DECISIONS E: source_ref goes verbatim into commit messages; planning must refuse a multi-line
// one while resolving it, before any message is frozen.
TEST_F(PlanningTest, ASourceRefThatDoesNotResolveIsRefusedInTheFirstParticipant) {
    make_workspace({{"a", Shape::FastForward}, {"b", Shape::FastForward}});
    for (const std::string source : {"feature\nmain", "feature\n", "no-such-branch"}) {
        SCOPED_TRACE(source);
        auto request = start_request(true);
        request.source_ref = source;
        const auto planned = plan(request);
        ASSERT_FALSE(planned);
        EXPECT_EQ(planned.error().member_id, "mem_a");
        EXPECT_TRUE(planned.error().message.starts_with("member 'mem_a' at 'repos/a': ")) << planned.error().message;
    }
    EXPECT_FALSE(std::filesystem::exists(root_ / ".qov"));
}

struct RootRefusal {
    std::string name;
    std::function<void(const std::filesystem::path& root)> setup;
    ErrorCode code;
    std::string text;
};

class RootPreflight : public PlanningTest, public ::testing::WithParamInterface<RootRefusal> {};

void uncommit(const std::filesystem::path& root, const std::string& path) {
    qov_test::git_ok(root, {"rm", "-q", "--cached", path});
    qov_test::git_ok(root, {"commit", "-q", "-m", "drop " + path});
    // Kept in the working tree, ignored, so that only the commit lacks it.
    qov_test::write_file(root / ".git/info/exclude", "/repos/\n/" + path + "\n");
}

TEST_P(RootPreflight, RefusesTheRootWithItsCodeAndText) {
    make_workspace({{"a", Shape::UpToDate}});
    GetParam().setup(root_);
    expect_refusal(plan(), GetParam().code, "@root", ".", GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RootPreflight,
    ::testing::Values(
        RootRefusal{"detached_head",
                    [](const auto& root) { qov_test::git_ok(root, {"checkout", "-q", "--detach"}); },
                    ErrorCode::BranchDetachedHead, "HEAD is detached"},
        RootRefusal{"untracked_file", [](const auto& root) { qov_test::write_file(root / "notes.txt", "x"); },
                    ErrorCode::DirtyMember, "has index or worktree changes"},
        RootRefusal{"merge_in_progress",
                    [](const auto& root) {
                        qov_test::write_file(root / ".git/MERGE_HEAD", qov_test::rev_parse(root, "HEAD") + "\n");
                    },
                    ErrorCode::MergeValidationFailed, "has a merge in progress"},
        RootRefusal{"head_lacks_the_lock", [](const auto& root) { uncommit(root, "qov.conf/qov.lock.yml"); },
                    ErrorCode::MergeValidationFailed,
                    "before commit does not contain required workspace artifact 'qov.conf/qov.lock.yml'"},
        RootRefusal{"head_lacks_the_manifest", [](const auto& root) { uncommit(root, "qov.conf/qov.yml"); },
                    ErrorCode::MergeValidationFailed,
                    "before commit does not contain required workspace artifact 'qov.conf/qov.yml'"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PlanningTest, TheRootPreflightRefusesWhatPlanningCannotReachThroughTheWorkspace) {
    namespace rp = workspace_ops::merge::root::planning;
    const auto& fs = ws::native_file_system();
    workspace_ops::merge::model::common::MergeBaseline baseline;
    const auto not_repo = dir("plain");
    std::filesystem::create_directories(not_repo);
    root_ = not_repo;
    expect_refusal(rp::preflight_root(fs, git_, not_repo, "feature", baseline),
                   ErrorCode::MemberNotFound, "@root", ".", "is not an ordinary Git repository");
    const auto unborn = dir("unborn");
    qov_test::init_repo(unborn);
    expect_refusal(rp::preflight_root(fs, git_, unborn, "feature", baseline),
                   ErrorCode::BranchUnbornHead, "@root", ".", "HEAD is unborn");
}

TEST_F(PlanningTest, ABaselineFileMustHashToTheRecordedDigestWhenOneIsRecorded) {
    namespace rp = workspace_ops::merge::root::planning;
    make_workspace({});
    const std::string head = qov_test::rev_parse(root_, "HEAD");
    const std::string digest = sha256_hex(qov_test::read_file(root_ / "qov.conf/qov.yml"));
    EXPECT_TRUE(rp::verify_baseline_file(git_, root_, head, "qov.conf/qov.yml", digest));
    EXPECT_TRUE(rp::verify_baseline_file(git_, root_, head, "qov.conf/qov.yml", std::nullopt));
    const auto changed = rp::verify_baseline_file(git_, root_, head, "qov.conf/qov.yml", std::string(64, '0'));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, ErrorCode::MergeDrift);
    EXPECT_EQ(changed.error().message,
              "workspace root '@root' at '.': workspace artifact 'qov.conf/qov.yml' is not committed at the root "
              "before commit");
    const auto absent = rp::verify_baseline_file(git_, root_, head, "qov.conf/none.yml", std::nullopt);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code, ErrorCode::MergeValidationFailed);
    EXPECT_EQ(absent.error().member_id, "@root");
    // A commit that does not exist is the backend's failure, attached to the root.
    const auto missing = rp::verify_baseline_file(git_, root_, std::string(40, 'f'), "qov.conf/qov.yml", digest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().member_id, "@root");
}

TEST_F(PlanningTest, TheWorkspaceRecordsAndTheRequestMustNameOneWorkspace) {
    make_workspace({{"a", Shape::FastForward}});
    auto other = start_request();
    other.meta.workspace = protocol::messages::WorkspaceRef{};
    other.meta.workspace->workspace_id = "ws_other";
    const auto named_other = plan(other);
    ASSERT_FALSE(named_other);
    EXPECT_EQ(named_other.error().code, ErrorCode::WorkspaceNotFound);

    auto no_source = start_request();
    no_source.source_ref.reset();
    const auto sourceless = plan(no_source);
    ASSERT_FALSE(sourceless);
    EXPECT_EQ(sourceless.error().code, ErrorCode::MergeValidationFailed);
    EXPECT_EQ(sourceless.error().message, "source_ref is required for merge start");

    edit_records([](auto&, auto& lock) { lock.workspace_id = "ws_other"; });
    const auto mismatched = plan();
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().code, ErrorCode::SourceIdentityMismatch);
    EXPECT_EQ(mismatched.error().message, "workspace manifest and lock identify different workspaces");
    EXPECT_FALSE(mismatched.error().member_id);
}

TEST_F(PlanningTest, ArtifactTextsAreReadWholeDigestedAndMustBeUtf8) {
    namespace plan_ns = workspace_ops::merge::plan;
    const auto& fs = ws::native_file_system();
    const auto good = dir("good.yml");
    qov_test::write_file(good, "schema: x\n");
    const auto read = plan_ns::file_text_and_sha256(fs, good);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(read->first, "schema: x\n");
    EXPECT_EQ(read->second, sha256_hex("schema: x\n"));

    const auto missing = plan_ns::file_text_and_sha256(fs, dir("missing.yml"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::IoError);
    EXPECT_TRUE(missing.error().message.starts_with("failed to hash '" + dir("missing.yml").string() + "': "))
        << missing.error().message;

    const auto bad = dir("bad.yml");
    qov_test::write_file(bad, "ab\xff");
    const auto not_utf8 = plan_ns::file_text_and_sha256(fs, bad);
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().code, ErrorCode::ManifestInvalid);
    EXPECT_EQ(not_utf8.error().message,
              "workspace artifact '" + bad.string() + "' is not UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
}

// The first refusal wins: members in manifest order, then the root, then the mode, then the
// attached-branch rule.
TEST_F(PlanningTest, TheFirstRefusalInPlanningOrderWins) {
    make_workspace({{"a", Shape::CleanMerge}, {"b", Shape::Conflict}});

    // Two members refused: the first in manifest order.
    qov_test::write_file(member_repo("b") / "new.txt", "x");
    qov_test::git_ok(member_repo("a"), {"checkout", "-q", "--detach"});
    expect_refusal(plan(), ErrorCode::BranchDetachedHead, "mem_a", "repos/a", "HEAD is detached");
    qov_test::git_ok(member_repo("a"), {"checkout", "-q", "main"});

    // A member and the root refused: the member.
    qov_test::write_file(root_ / "notes.txt", "x");
    expect_refusal(plan(), ErrorCode::DirtyMember, "mem_b", "repos/b", "has index or worktree changes");
    std::filesystem::remove(member_repo("b") / "new.txt");

    // The root before the mode.
    auto ff_only = start_request();
    ff_only.mode = Mode::ff_only;
    expect_refusal(plan(ff_only), ErrorCode::DirtyMember, "@root", ".", "has index or worktree changes");
    std::filesystem::remove(root_ / "notes.txt");

    // The mode names the first true merge, although a later one needs a merge commit too.
    expect_refusal(plan(ff_only), ErrorCode::MergeValidationFailed, "mem_a", "repos/a",
                   "merge requires a merge commit but --ff-only was requested");

    // The attached-branch rule holds for an unselected root, after the mode.
    qov_test::git_ok(root_, {"checkout", "-q", "--detach"});
    expect_refusal(plan(selecting({"mem_a"}, Mode::ff_only)), ErrorCode::MergeValidationFailed, "mem_a", "repos/a",
                   "merge requires a merge commit but --ff-only was requested");
    expect_refusal(plan(selecting({"mem_a"})), ErrorCode::BranchDetachedHead, "@root", ".",
                   "workspace root must be on an attached branch to publish merge evidence");
}

TEST_F(PlanningTest, UpToDateMembersNeedNoAttachedRootAndModesPassWhatTheyAllow) {
    make_workspace({{"a", Shape::UpToDate}, {"b", Shape::FastForward}, {"c", Shape::CleanMerge}});
    EXPECT_TRUE(plan(selecting({"mem_a", "mem_b"}, Mode::ff_only)));
    EXPECT_TRUE(plan(selecting({"mem_a", "mem_b", "mem_c"}, Mode::no_ff)));
    const auto no_ff = plan(selecting({"mem_c"}, Mode::no_ff));
    ASSERT_TRUE(no_ff);
    EXPECT_EQ(no_ff->mode, workspace_ops::merge::model::lifecycle::MergeExecutionMode::NoFf);

    qov_test::git_ok(root_, {"checkout", "-q", "--detach"});
    const auto up_to_date = plan(selecting({"mem_a"}));
    ASSERT_TRUE(up_to_date) << up_to_date.error().debug();
    EXPECT_FALSE(up_to_date->baseline.root_branch);
    EXPECT_EQ(up_to_date->baseline.root_head, qov_test::rev_parse(root_, "HEAD"));
}

}  // namespace
}  // namespace qov_merge_plan_test
