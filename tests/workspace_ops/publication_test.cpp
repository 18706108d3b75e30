/*
 * Takes a push of the workspace root through the steps that must hold before it may start: the
 * refspec is frozen to a commit id, the member commits pinned by the lock in that commit are
 * collected, and each is looked for at its fetch remote. The tests work on real repositories and
 * remotes in a temporary directory. Remote reads are counted from the transport log of a
 * Git2Repository, which adds up over the calls made on that object, so a test that needs a count
 * from zero makes a new one. The last test covers how logged attempts are joined to response
 * metadata and errors.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "materialize_fixture.hpp"
#include "support/run_command.hpp"
#include "workspace_ops/publication.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::publication;
using qov_core::ErrorCode;
using qov_core::ModelError;

// push({}) builds an empty optional, so the request carries no refspec at all, which is a
// different case from an empty string.
msg::PushRequest push(std::optional<std::string> refspec) { return msg::PushRequest{request_meta(), "origin", refspec}; }

// Counts only advertisement reads, so fetches and pushes in the same log do not disturb the
// number. The cast is there because count_if returns a signed type while the tests compare with
// unsigned literals.
std::size_t advertisement_reads(const qov_core::git::GitRepository& git) {
    const auto log = git.transport_observations()->snapshot();
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const auto& attempt) {
        return attempt.operation == msg::TransportOperation::ReadAdvertisement;
    }));
}

class Publication : public MaterializeTest {
protected:
    // GoogleTest builds a new fixture object for each test, so this log starts empty in each of
    // them but is shared by the calls within one test.
    qov_core::git::Git2Repository git_ = qov_core::git::Git2Repository::make();
};

TEST_F(Publication, FreezingNamesTheSourceCommitAndKeepsTheForce) {
    const auto root = workspace("ws");
    const std::string head = qov_test::rev_parse(root, "HEAD");
    struct Case {
        std::optional<std::string> refspec;
        std::optional<std::string> frozen;  // absent: refused with `refusal`
        std::string refusal;
    };
    // Freezing replaces only the source. A leading plus survives, and without a refspec the
    // current branch main gives both sides. An empty source is a deletion, which has no commit to
    // name, so it stays as it is. The refused rows are a wildcard, a second colon, no colon at
    // all, and a source that resolves to nothing.
    const Case cases[] = {
        {"+main:refs/heads/main", "+" + head + ":refs/heads/main", ""},
        {"main:refs/heads/main", head + ":refs/heads/main", ""},
        {std::nullopt, head + ":refs/heads/main", ""},
        {":refs/heads/old", ":refs/heads/old", ""},
        {"refs/heads/*:refs/heads/*", std::nullopt, "root publication requires a single concrete refspec"},
        {"main:refs/heads/a:b", std::nullopt, "root publication requires a single concrete refspec"},
        {"main", std::nullopt, "root publication requires one explicit source:destination refspec"},
        {"nope:refs/heads/x", std::nullopt, "root push source does not resolve"},
    };
    for (const Case& c : cases) {
        const auto frozen = freeze_root_request(git_, root, push(c.refspec));
        if (c.frozen) {
            ASSERT_TRUE(frozen) << frozen.error().debug();
            EXPECT_EQ(frozen->refspec, c.frozen);
            // A frozen request freezes to itself.
            EXPECT_EQ(freeze_root_request(git_, root, *frozen)->refspec, c.frozen);
        } else {
            ASSERT_FALSE(frozen) << c.refspec.value_or("-");
            EXPECT_EQ(frozen.error(), ModelError(ErrorCode::RemoteRejected, c.refusal));
        }
    }

    // The head states are filled in by hand as branch, commit and detached flag, so no repository
    // has to be brought into them.
    qov_core::git::GitHeadState detached{std::nullopt, head, true};
    EXPECT_EQ(resolve_push_refspec(detached, push({})).error(),
              ModelError(ErrorCode::InvalidRequest, "push refspec is required for detached members"));
    qov_core::git::GitHeadState unborn{"main", std::nullopt, false};
    EXPECT_EQ(resolve_push_refspec(unborn, push({})).error(),
              ModelError(ErrorCode::InvalidRequest, "cannot push a branch without commits"));
    // An explicit refspec is handed back unchanged even on a detached head, and neither side of
    // a:b is looked up here.
    EXPECT_EQ(resolve_push_refspec(detached, push("a:b")), "a:b");
}

TEST_F(Publication, DependenciesComeFromTheCommittedLockAndManifest) {
    const auto a = remote_member("mem_a", "a");
    const auto b = remote_member("mem_b", "libs/b");
    const auto root = remote_workspace("ws", {a, b});
    const auto frozen = *freeze_root_request(git_, root, push("+main:refs/heads/main"));
    // An uncommitted change of the lock does not count: only the pushed commit does.
    qov_test::write_file(root / "qov.conf/qov.lock.yml", "garbage");
    const auto dependencies = root_dependencies(git_, root, frozen);
    ASSERT_TRUE(dependencies) << dependencies.error().debug();
    // Each dependency joins two sources: the commit comes from the lock row, the path and the
    // remote's name and URL from the manifest entry.
    EXPECT_EQ(*dependencies,
              (std::vector<PublicationDependency>{{"mem_a", root / "a", a.head, "origin", a.remote.string()},
                                                  {"mem_b", root / "libs/b", b.head, "origin", b.remote.string()}}));
    // Deleting a branch publishes no commit, so there is nothing that members would have to
    // provide.
    EXPECT_EQ(root_dependencies(git_, root, push(":refs/heads/main"))->size(), 0u);
    // Unlike freezing, this step chooses no default: it expects the refspec to be present and to
    // have a source and a destination.
    EXPECT_EQ(root_dependencies(git_, root, push({})).error(),
              ModelError(ErrorCode::RemoteRejected, "missing root refspec"));
    EXPECT_EQ(root_dependencies(git_, root, push("abc")).error(),
              ModelError(ErrorCode::RemoteRejected, "invalid frozen root refspec"));
    EXPECT_EQ(root_dependencies(git_, root, push("nope:refs/heads/main")).error(),
              ModelError(ErrorCode::RemoteRejected, "root publication source does not resolve to a commit"));

    const auto bare = dir("bare-root");
    qov_test::init_repo(bare);
    qov_test::commit_file(bare, "README", "x", "no workspace files");
    // A commit without workspace files has no members, which gives an empty list and not an error.
    EXPECT_EQ(root_dependencies(git_, bare, push("main:refs/heads/main"))->size(), 0u);
}

TEST_F(Publication, EveryCommittedRowMustBeAPinnedGitMemberWithAFetchRemote) {
    const auto a = remote_member("mem_a", "a");
    struct Case {
        std::string name;
        // Receives both the manifest entries and the lock rows, so that a case can break one side
        // and leave the other consistent.
        std::function<void(std::vector<ManifestMember>&, std::map<std::string, ResolvedMemberArtifact>&)> edit;
        ModelError refusal;
    };
    // Three rows change only the manifest and two only the lock. The two sides are compared with
    // each other, so a path changed in the manifest alone is reported as inconsistent even though
    // the lock row itself is complete.
    const Case cases[] = {
        {"archive", [](auto&, auto& rows) { rows.at("mem_a").source_kind = ArtifactSourceKind::Archive; },
         ModelError(ErrorCode::UnsupportedSourceKind, "root publication blocked: member mem_a uses Archive, whose "
                                                      "remote availability cannot yet be verified")},
        {"unpinned", [](auto&, auto& rows) { rows.at("mem_a").commit.reset(); },
         ModelError(ErrorCode::RemoteRejected, "root publication blocked: Git member mem_a has no pinned commit; "
                                               "resolve and commit its lock state before publishing root")},
        {"no_entry", [](auto& members, auto&) { members.clear(); },
         ModelError(ErrorCode::RemoteRejected, "committed lock member mem_a has no manifest entry")},
        {"moved", [](auto& members, auto&) { members[0].path = "elsewhere"; },
         ModelError(ErrorCode::RemoteRejected, "committed lock member mem_a has inconsistent source identity or path")},
        {"no_fetch", [](auto& members, auto&) { members[0].remotes[0].fetch = false; },
         ModelError(ErrorCode::RemoteRejected, "committed lock member mem_a has no fetch URL; publish it and record "
                                               "its remote before publishing root")},
    };
    for (const Case& c : cases) {
        // Each case starts from a consistent pair and commits it in a workspace of its own, so the
        // refusal can come only from the one edit.
        std::vector<ManifestMember> members{manifest_entry(a)};
        std::map<std::string, ResolvedMemberArtifact> rows{{a.id, at(a, a.head)}};
        c.edit(members, rows);
        const auto root = workspace(c.name, members, rows);
        const auto dependencies = root_dependencies(git_, root, push("main:refs/heads/main"));
        ASSERT_FALSE(dependencies) << c.name;
        EXPECT_EQ(dependencies.error(), c.refusal) << c.name;
    }
}

TEST_F(Publication, TheReadPreflightReadsAMemberRepositorysRemoteOnce) {
    const auto a = remote_member("mem_a", "a");
    // A detached entry may keep the path of an active one; both pin the same remote.
    auto twin = manifest_entry(a);
    twin.id = "mem_a2";
    twin.source_id = "src_a2";
    twin.active = false;
    auto twin_row = at(a, a.head);
    twin_row.source_id = "src_a2";
    const auto root = workspace("ws", {manifest_entry(a), twin}, {{a.id, at(a, a.head)}, {"mem_a2", twin_row}});
    const auto frozen = *freeze_root_request(git_, root, push("main:refs/heads/main"));

    ASSERT_TRUE(preflight_dependencies(git_, root, frozen));
    EXPECT_EQ(advertisement_reads(git_), 2u) << "no repository at the path: every dependency is read";

    // With a repository at the path, the two dependencies meet in one repository, remote and URL,
    // so a single read serves both. The new Git object starts a new log, since the other one
    // already holds two reads.
    qov_test::git_ok(tmp_.path(), {"clone", "-q", a.remote.string(), (root / "a").string()});
    const auto git = qov_core::git::Git2Repository::make();
    ReadPreflight reads;
    ASSERT_TRUE(preflight_dependencies_with_reads(git, root, frozen, reads));
    EXPECT_EQ(advertisement_reads(git), 1u);
    EXPECT_TRUE(reads.contains(root / "a", "origin", a.remote.string()));
    // The second call is given the same ReadPreflight and finds the remote recorded there, so the
    // count stays at one.
    ASSERT_TRUE(preflight_dependencies_with_reads(git, root, frozen, reads));
    EXPECT_EQ(advertisement_reads(git), 1u) << "shared with an earlier read of the same operation";

    // This call gets no record of earlier reads, so it has to contact the remote again and fails
    // now that the directory is gone.
    fs::remove_all(a.remote);
    EXPECT_FALSE(preflight_dependencies(git_, root, frozen));
}

TEST_F(Publication, AvailabilityIsProvenByExactAdvertisementAncestryOrThisOperationsPush) {
    const auto a = remote_member("mem_a", "a", 3);
    // The member needs some history here, since main~1 exists only behind at least one later
    // commit.
    const std::string older = qov_test::rev_parse(a.remote, "main~1");
    const auto exact_root = remote_workspace("exact", {a});
    // Advertised exactly: proven without any local repository.
    const auto exact = checked_root_request(git_, exact_root, push("main:refs/heads/main"), {});
    ASSERT_TRUE(exact) << exact.error().debug();
    EXPECT_EQ(exact->refspec, qov_test::rev_parse(exact_root, "HEAD") + ":refs/heads/main");

    const auto root = workspace("older", {manifest_entry(a)}, {{a.id, at(a, older)}});
    const std::string unproven = "root publication blocked: cannot prove member mem_a commit " + older +
                                 " is available at its committed fetch remote origin; publish the member, or fetch "
                                 "its advertised history and retry";
    // The remote advertises only its tip, whose id differs from the pinned parent. Without a
    // member repository there is no history in which to find that parent, so the commit counts as
    // unproven.
    EXPECT_EQ(checked_root_request(git_, root, push("main:refs/heads/main"), {}).error(),
              ModelError(ErrorCode::RemoteRejected, unproven));
    // With the member repository, ancestry of an advertised tip proves it.
    qov_test::git_ok(tmp_.path(), {"clone", "-q", a.remote.string(), (root / "a").string()});
    EXPECT_TRUE(checked_root_request(git_, root, push("main:refs/heads/main"), {}));

    // A local commit the remote does not have is proven only by this operation's forced push of it.
    const std::string local = qov_test::commit_file(root / "a", "local", "x\n", "local");
    const auto pinned = workspace("local", {manifest_entry(a)}, {{a.id, at(a, local)}});
    // The clone is moved, not made again, because the new commit exists only in it.
    fs::rename(root / "a", pinned / "a");
    const qov_core::git::GitPreparedPush forced{"origin", a.remote.string(), {"+" + local + ":refs/heads/main"}};
    const auto git = qov_core::git::Git2Repository::make();
    EXPECT_TRUE(checked_root_request(git, pinned, push("main:refs/heads/main"), {{"mem_a", forced}}));
    // The prepared push settles the question alone, so the remote is not read.
    EXPECT_EQ(advertisement_reads(git), 0u);
    struct Miss {
        std::string name;
        qov_core::git::GitPreparedPush push;
    };
    // Each row changes one part of the accepted push: the plus is left out, the remote has another
    // name, or another commit is sent. Any of these is enough to lose the proof.
    const Miss misses[] = {
        {"not_forced", {"origin", a.remote.string(), {local + ":refs/heads/main"}}},
        {"other_remote", {"upstream", a.remote.string(), {"+" + local + ":refs/heads/main"}}},
        {"other_commit", {"origin", a.remote.string(), {"+" + older + ":refs/heads/main"}}},
    };
    for (const Miss& miss : misses) {
        const auto refused = checked_root_request(git_, pinned, push("main:refs/heads/main"), {{"mem_a", miss.push}});
        ASSERT_FALSE(refused) << miss.name;
        EXPECT_NE(refused.error().message.find("cannot prove member mem_a commit " + local), std::string::npos)
            << miss.name;
    }
}

TEST_F(Publication, ANamedRemoteIsReadThroughItsPushUrlWhenAsked) {
    const auto a = remote_member("mem_a", "a");
    const auto repo = dir("clone");
    qov_test::git_ok(tmp_.path(), {"clone", "-q", a.remote.string(), repo.string()});
    // The push URL leads nowhere while the fetch URL still works, so the result shows which of the
    // two was used.
    qov_test::git_ok(repo, {"remote", "set-url", "--push", "origin", (tmp_.path() / "missing.git").string()});
    const auto fetched = preflight_remote(git_, repo, "origin", false);
    ASSERT_TRUE(fetched) << fetched.error().debug();
    EXPECT_TRUE(std::any_of(fetched->begin(), fetched->end(), [&](const auto& ref) { return ref.oid == a.head; }));
    EXPECT_FALSE(preflight_remote(git_, repo, "origin", true));
    EXPECT_EQ(preflight_remote(git_, repo, "upstream", false).error(),
              ModelError(ErrorCode::MissingRemote, "remote is not configured"));
}

TEST(TransportAttachment, AttemptsGoFirstAndAnErrorWithoutAnyStaysAsItWas) {
    // This test has no fixture, so it isolates the Git environment itself before the repository
    // object is made.
    qov_test::isolate_git_environment();
    const auto git = qov_core::git::Git2Repository::make();
    const auto services = qov_test::services_of(git);
    auto context = *qov_core::operation::OperationContext::from_meta("op_t", msg::ActionKind::Push, request_meta());

    msg::ResponseMeta carried;
    // The list is present but empty. With nothing logged either, the error must come back equal to
    // what it was, without action, status or operation id filled in.
    carried.transport = std::vector<msg::TransportObservation>{};
    ModelError error = ModelError(ErrorCode::RemoteRejected, "no").with_response_meta(carried);
    EXPECT_EQ(attach_transport_error(services, error, context), error);
    msg::ResponseMeta meta;
    attach_transport(services, meta);
    // With no attempts the field stays unset and does not become an empty list.
    EXPECT_FALSE(meta.transport);

    msg::TransportObservation own;
    own.repository_path = "own";
    carried.transport = std::vector{own};
    // Only the log entry matters here. The returned handle is dropped on purpose, and the attempt
    // still shows up in the log as the first of two.
    static_cast<void>(git.transport_observations()->begin("/logged", "origin", msg::TransportOperation::Fetch, {}));
    const auto attached =
        attach_transport_error(services, ModelError(ErrorCode::RemoteRejected, "no").with_response_meta(carried),
                               context);
    ASSERT_TRUE(attached.response_meta);
    // Once there is an attempt to report, the metadata also takes the action and operation id from
    // the context and the status Failed, none of which the carried metadata had set.
    EXPECT_EQ(attached.response_meta->action, msg::ActionKind::Push);
    EXPECT_EQ(attached.response_meta->aggregate_status, msg::AggregateStatus::Failed);
    EXPECT_EQ(attached.response_meta->operation_id, "op_t");
    ASSERT_EQ(attached.response_meta->transport->size(), 2u);
    EXPECT_EQ((*attached.response_meta->transport)[0].repository_path, "/logged");
    EXPECT_EQ((*attached.response_meta->transport)[1].repository_path, "own");

    // Metadata of a successful answer follows the same order, logged attempts first and its own
    // after them.
    meta.transport = std::vector{own};
    attach_transport(services, meta);
    ASSERT_EQ(meta.transport->size(), 2u);
    EXPECT_EQ((*meta.transport)[0].repository_path, "/logged");
}

}  // namespace
