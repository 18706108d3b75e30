/*
 * Checks how a sync carries the remotes, the checked-out branch and the private flag of member
 * checkouts into the workspace manifest. Two plain tests pin the pure rules, the merging of
 * remotes and the choice of one overall status from the row statuses. The fixture tests then build
 * a real workspace with two cloned members, change the checkouts with git, run the sync handler
 * and read the manifest back from disk. Answers and manifest are checked separately, because a dry
 * run or a rejected run must answer in full and yet leave the file as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "materialize_fixture.hpp"
#include "workspace_ops/handle_create_repo.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::handle_create_repo;
using Status = msg::MemberStatus;

// The merge keeps recorded order first and then appends unknown names in configured order. A name
// found on both sides takes the configured URL but keeps its recorded flags, so origin moves from
// old-url to new-url and its last flag stays false. A remote missing from the git configuration is
// not dropped.
TEST(SyncMemberRemotes, ConfiguredUrlsWinNewRemotesAppendAndRemovedOnesStay) {
    const std::vector<RemoteArtifact> recorded = {{"origin", "old-url", true, false}, {"gone", "g-url", true, true}};
    // origin stands second here but first in the recorded list, so a merge that followed
    // configured order would fail.
    const std::vector<qov_core::git::GitRemote> configured = {
        {"upstream", "up-url", std::nullopt}, {"origin", "new-url", std::nullopt}, {"bare", "", std::nullopt}};
    const std::vector<RemoteArtifact> expected = {{"origin", "new-url", true, false},
                                                  {"gone", "g-url", true, true},
                                                  {"upstream", "up-url", true, true},
                                                  {"bare", "", true, true}};
    EXPECT_EQ(sync_member_remotes(recorded, configured), expected);
}

// Precedence from worst to mildest is failed, rejected, planned, ok, noop, and no rows at all
// count as noop. Each two-status case pairs neighbours in that order, so swapping any two
// neighbouring ranks breaks a case.
TEST(RepoSyncAggregate, TheWorstRowDecides) {
    using A = msg::AggregateStatus;
    const struct {
        std::vector<Status> statuses;
        A expected;
    } cases[] = {{{}, A::Noop},           {{Status::noop}, A::Noop},
                 {{Status::ok, Status::noop}, A::Ok}, {{Status::planned, Status::ok}, A::Accepted},
                 {{Status::rejected, Status::planned}, A::Rejected}, {{Status::failed, Status::rejected}, A::Failed}};
    for (const auto& c : cases) {
        std::vector<msg::MemberResponse> rows;
        for (auto status : c.statuses) {
            rows.emplace_back();
            rows.back().status = status;
        }
        EXPECT_EQ(repo_sync_aggregate(rows), c.expected);
    }
}

// Member a is cloned from its bare remote; member h records an HTTPS URL of a built-in host and
// its checkout fetches through the SSH form of the same repository.
class RepoSync : public MaterializeTest {
protected:
    void SetUp() override {
        a_ = remote_member("mem_a", "a", 1);
        h_ = remote_member("mem_h", "h", 1);
        // Only this manifest entry gets the hosted URL. h_ keeps its local bare remote, which the
        // clone below still needs.
        auto hosted = manifest_entry(h_);
        hosted.remotes.front().url = "https://github.com/team/h.git";
        root_ = workspace("ws", {manifest_entry(a_), hosted}, {{"mem_a", at(a_, a_.head)}, {"mem_h", at(h_, h_.head)}});
        for (const auto& m : {a_, h_}) {
            qov_test::git_ok(tmp_.path(), {"clone", "-q", m.remote.string(), (root_ / m.path).string()});
        }
        // This rewrites the checkout's configuration without contacting the host. It must follow
        // the clone, which sets origin to the local path.
        qov_test::git_ok(root_ / "h", {"remote", "set-url", "origin", "git@github.com:team/h.git"});
    }

    // Runs one sync through the shared command runner with a new git backend. A request without
    // force carries no policy at all, so the default behaviour is what gets tested. A handler
    // refusal can still come back as a successful result with rejected rows, so callers check both
    // the result and the statuses.
    qov_core::Result<ResponseEnvelope> sync(bool dry_run = false, bool force = false,
                                            std::optional<bool> private_flag = {}) {
        msg::RepoSyncRequest request{request_meta(), private_flag};
        request.meta.dry_run = dry_run;
        if (force) {
            request.meta.policy.emplace();
            request.meta.policy->destructive = msg::DestructiveBehavior::allow;
        }
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::RepoSync, handle_repo_sync, qov_test::grounds_of(git), root_, request, "op_" + request.meta.request_id);
    }

    // Reads the manifest from disk on each call, so it shows what a sync really wrote and not what
    // its answer claims. The member is returned by value because the manifest is local to this
    // function. The id must exist, since the search result is dereferenced without a check.
    ManifestMember recorded(const std::string& id) const {
        const auto manifest = read_manifest(root_);
        return *std::ranges::find(manifest->members, id, &ManifestMember::id);
    }

    RemoteMember a_, h_;
    fs::path root_;
};

// Member a has real changes, a second remote and a new branch, while h differs in URL scheme
// alone. The first run therefore gives ok for a and noop for h, which together make an overall ok.
TEST_F(RepoSync, RemotesAndTheFollowedBranchAreRecordedOnceAndTheSecondRunIsANoop) {
    qov_test::git_ok(root_ / "a", {"remote", "add", "upstream", "https://example.com/up/a.git"});
    qov_test::git_ok(root_ / "a", {"checkout", "-q", "-b", "feature"});
    const auto first = sync();
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->meta.aggregate_status, msg::AggregateStatus::Ok);
    // Rows come in manifest order, so index 0 is a and index 1 is h throughout these tests.
    ASSERT_EQ(first->members.size(), 2u);
    EXPECT_EQ(first->members[0].status, Status::ok);
    EXPECT_EQ(first->members[1].status, Status::noop);
    const auto a = recorded("mem_a");
    ASSERT_EQ(a.remotes.size(), 2u);
    EXPECT_EQ(a.remotes[1], (RemoteArtifact{"upstream", "https://example.com/up/a.git", true, true}));
    EXPECT_EQ(a.desired->branch, "feature");
    // The scheme-only difference keeps the recorded URL and says so.
    EXPECT_EQ(recorded("mem_h").remotes.front().url, "https://github.com/team/h.git");
    // A noop row can still carry a URL resolution. It reports the SSH address that git really uses
    // while the manifest keeps the HTTPS one.
    ASSERT_TRUE(first->members[1].url_resolution);
    EXPECT_EQ(first->members[1].url_resolution->effective_url, "git@github.com:team/h.git");
    EXPECT_EQ(first->members[1].url_resolution->url_scheme, msg::UrlScheme::ssh);
    EXPECT_EQ(first->meta.message,
              "1 member remote(s) differ from the manifest only by URL scheme, a clone-time preference, and keep the "
              "recorded URL; pass --force to record the configured form");

    // With the configured URL equal to the recorded one, the scheme difference is gone. The second
    // answer must then carry the plain no-change message instead of the hint about force.
    qov_test::git_ok(root_ / "h", {"remote", "set-url", "origin", "https://github.com/team/h.git"});
    const auto second = sync();
    ASSERT_TRUE(second) << second.error().debug();
    EXPECT_EQ(second->meta.aggregate_status, msg::AggregateStatus::Noop);
    for (const auto& row : second->members) EXPECT_EQ(row.status, Status::noop);
    EXPECT_EQ(second->meta.message,
              "Repository metadata already matches local Git configuration; sync does not change worktree contents.");
}

// Each sync reads every member afresh: what is changed by hand in a member after one sync (each
// row on top of the rows before it) is what the next one records, and a sync after that is a noop.
TEST_F(RepoSync, WhatChangesByHandBetweenTwoSyncsIsWhatTheSecondRecords) {
    // The baseline absorbs whatever the fixture's manifest and checkouts still differ in, so that
    // the first row's ok can come only from its own change. Its status is left unchecked for that
    // reason.
    const auto baseline = sync();
    ASSERT_TRUE(baseline) << baseline.error().debug();
    struct Case {
        const char* name;
        std::vector<std::string> by_hand;  // `git` arguments run in member a
        // A failing ASSERT inside such a function leaves that function alone, so the loop still
        // goes on to the repeat sync.
        std::function<void(const ManifestMember&)> check;
    };
    const Case cases[] = {
        {"a remote URL changed",
         {"remote", "set-url", "origin", "https://example.com/moved/a.git"},
         [](const ManifestMember& a) { EXPECT_EQ(a.remotes.front().url, "https://example.com/moved/a.git"); }},
        {"a remote added",
         {"remote", "add", "mirror", "https://example.com/mirror/a.git"},
         [](const ManifestMember& a) {
             ASSERT_EQ(a.remotes.size(), 2u);
             EXPECT_EQ(a.remotes[1], (RemoteArtifact{"mirror", "https://example.com/mirror/a.git", true, true}));
         }},
        {"another branch checked out",
         {"checkout", "-q", "-b", "topic"},
         [](const ManifestMember& a) { EXPECT_EQ(a.desired->branch, "topic"); }},
    };
    // Row order matters: no change is undone between rows. The mirror row expects two remotes,
    // origin and its own, and would see another count if an earlier row had added one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qov_test::git_ok(root_ / "a", c.by_hand);
        const auto changed = sync();
        ASSERT_TRUE(changed) << changed.error().debug();
        // h is untouched and must stay noop beside a's ok, which shows that a change in one member
        // does not mark the other.
        EXPECT_EQ(changed->members[0].status, Status::ok);
        EXPECT_EQ(changed->members[1].status, Status::noop);
        c.check(recorded("mem_a"));
        const auto again = sync();
        ASSERT_TRUE(again) << again.error().debug();
        EXPECT_EQ(again->members[0].status, Status::noop);
    }
}

// Both calls force the scheme and set the private flag. The dry run comes first, so the forced run
// starts from the same manifest that the dry run was asked to leave alone.
TEST_F(RepoSync, ForceRecordsTheConfiguredSchemeAndADryRunWritesNothing) {
    const auto before = qov_test::read_file(root_ / "qov.conf/qov.yml");
    const auto dry = sync(true, true, true);
    ASSERT_TRUE(dry) << dry.error().debug();
    EXPECT_EQ(dry->meta.aggregate_status, msg::AggregateStatus::Accepted);
    // With force there is no kept URL to explain, so the hint about the scheme is absent.
    EXPECT_FALSE(dry->meta.message);
    for (const auto& row : dry->members) {
        EXPECT_EQ(row.status, Status::planned);
        ASSERT_TRUE(row.planned_change);
        EXPECT_EQ(static_cast<int>(row.planned_change->kind), 7);
        EXPECT_EQ(row.planned_change->ref_name, "main");
        EXPECT_EQ(row.planned_change->message, "sync repository metadata from local git config");
    }
    // The whole file text is compared, so even a rewrite with the same meaning but another layout
    // would fail.
    EXPECT_EQ(qov_test::read_file(root_ / "qov.conf/qov.yml"), before);

    const auto forced = sync(false, true, true);
    ASSERT_TRUE(forced) << forced.error().debug();
    // Once the SSH form is recorded, manifest and checkout agree and there is no resolution left
    // to report.
    EXPECT_FALSE(forced->members[1].url_resolution);
    EXPECT_EQ(recorded("mem_h").remotes.front().url, "git@github.com:team/h.git");
    EXPECT_TRUE(recorded("mem_a").private_);
}

// The write is all or nothing. Member a has a pending change that would be recorded on its own, so
// an unchanged manifest proves that h's rejection held it back.
TEST_F(RepoSync, OneUnreadableMemberBlocksEveryWrite) {
    qov_test::git_ok(root_ / "a", {"remote", "add", "upstream", "https://example.com/up/a.git"});
    fs::rename(root_ / "h", root_ / "h-away");
    const auto before = qov_test::read_file(root_ / "qov.conf/qov.yml");
    const auto answer = sync();
    // The rejection arrives inside a successful result, as a row with its own error, and not as a
    // failed call.
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->meta.aggregate_status, msg::AggregateStatus::Rejected);
    EXPECT_EQ(answer->members[1].status, Status::rejected);
    ASSERT_TRUE(answer->members[1].error);
    EXPECT_EQ(answer->members[1].error->message, "member is not materialized");
    EXPECT_EQ(qov_test::read_file(root_ / "qov.conf/qov.yml"), before);
}

}  // namespace
