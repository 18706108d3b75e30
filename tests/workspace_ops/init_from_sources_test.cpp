/*
 * Runs the command that sets up a workspace from a list of sources and checks its answer, the
 * files it leaves and the events it sends. Requests pass through run, which hands them to the
 * handler with sink_ attached; tests read the events back in sequence order. A fresh root gets
 * clones and workspace files, a failing clone takes the members away again, and a root that
 * already is a workspace gets only a plan. sink_ collects over all runs of a test, so a test with
 * several runs must select by operation or expect no events at all.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "materialize_fixture.hpp"
#include "workspace_ops/handle_init_from_sources.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qov_workspace_ops_test;
using namespace qov_core::workspace_ops::handle_init_from_sources;
using qov_core::ErrorCode;
using qov_core::ModelError;

// Leaves everything but URL and path unset; tests that need a branch or a remote name set it on
// the result. Without a path the member path comes from the end of the URL, so two URLs ending in
// tool.git collide.
msg::SourceUrl source(std::string url, std::optional<std::string> path = {}) {
    return msg::SourceUrl{std::move(url), std::move(path), std::nullopt, std::nullopt};
}

class InitFromSources : public MaterializeTest {
protected:
    // Shortcut for requests that vary only in root, sources and dry run; tests that need other
    // fields fill a request themselves and call run.
    qov_core::Result<msg::InitFromSourcesResponse> init(const fs::path& root, std::vector<msg::SourceUrl> sources,
                                                        bool dry_run = false) {
        msg::InitFromSourcesRequest request;
        request.meta = request_meta();
        request.meta.dry_run = dry_run;
        request.path = root.string();
        request.sources = std::move(sources);
        return run(std::move(request));
    }

    // Makes a new git backend for each run and passes the temporary directory as the caller's
    // directory, against which a relative request path is resolved. The operation id is built from
    // the request id, which lets a test tell the events of its runs apart.
    qov_core::Result<msg::InitFromSourcesResponse> run(msg::InitFromSourcesRequest request) {
        auto git = qov_core::git::Git2Repository::make();
        return qov_test::run_command(msg::ActionKind::InitFromSources, handle_init_from_sources, qov_test::with_events(qov_test::grounds_of(git), sink_), tmp_.path(), std::move(request), "op_" + request.meta.request_id);
    }

    // Sorts a copy by sequence number, since the order in which the sink received the events need
    // not be the order in which they were numbered.
    std::vector<msg::OperationEvent> events() const {
        auto events = sink_.events();
        std::sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.sequence < y.sequence; });
        return events;
    }

    CollectingSink sink_;
};

TEST_F(InitFromSources, ClonesEverySourceAndWritesTheWorkspaceOnce) {
    const auto a = remote_member("a", "a");
    const auto b = remote_member("b", "b", 3);
    const auto c = remote_member("c", "c", 1);
    const fs::path root = dir("fresh");

    msg::InitFromSourcesRequest request;
    request.meta = request_meta();
    request.path = "fresh";  // relative to the caller directory
    // Covers three ways to name a source: a plain path, a file URL with a trailing slash, and a
    // plain path with a member path of its own.
    request.sources = {source(a.remote.string()), source("file://" + b.remote.string() + "/"),
                       source(c.remote.string(), "libs/c")};
    // Limits below 1 mean the defaults.
    request.meta.policy = msg::OperationPolicy{};
    request.meta.policy->concurrency = 0;
    request.meta.policy->max_connections_per_host = 0;
    const auto answer = run(request);
    ASSERT_TRUE(answer) << answer.error().debug();
    const auto& envelope = answer->envelope;
    EXPECT_EQ(envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_EQ(envelope.meta.action, msg::ActionKind::InitFromSources);
    // No message is set when nothing had to be left out; the test with the linked agent file shows
    // the opposite case.
    EXPECT_FALSE(envelope.meta.message);

    // Listed in the order of the request, because the answer's rows are compared by index. The id
    // leaves out parent directories: the member at libs/c is mem_c.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"mem_a", "a"}, {"mem_b", "b"}, {"mem_c", "libs/c"}};
    const std::vector<RemoteMember> remotes = {a, b, c};
    // Has to be an ASSERT, as the loop below indexes three rows.
    ASSERT_EQ(envelope.members.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& row = envelope.members[i];
        EXPECT_EQ(row.member_id, expected[i].first);
        EXPECT_EQ(row.member_path, expected[i].second);
        EXPECT_EQ(row.status, msg::MemberStatus::ok);
        EXPECT_EQ(row.lock_match, msg::LockMatchState::matches);
        ASSERT_TRUE(row.resolved_state);
        EXPECT_FALSE(row.git_status);
        EXPECT_EQ(qov_test::rev_parse(root / expected[i].second, "HEAD"), remotes[i].head);
    }

    const auto manifest = read_manifest(root);
    ASSERT_TRUE(manifest) << manifest.error().debug();
    // The request names no workspace id, so manifest and lock both get the default one.
    EXPECT_EQ(manifest->workspace.id, "ws_default");
    EXPECT_EQ(read_lock(root)->workspace_id, "ws_default");
    ASSERT_EQ(manifest->members.size(), 3u);
    EXPECT_EQ(manifest->members[1].source_id, "src_b");
    EXPECT_EQ(manifest->members[1].remotes.at(0).url, "file://" + b.remote.string() + "/");
    EXPECT_EQ(read_lock(root)->members.at("mem_c").commit, c.head);
    const std::string exclude = qov_test::read_file(root / ".git/info/exclude");
    for (const char* line : {"/a/\n", "/b/\n", "/libs/c/\n"}) EXPECT_NE(exclude.find(line), std::string::npos);
    for (const char* file : {"AGENTS_QOV.md", "AGENTS.md", ".claude/settings.json"}) {
        EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
    }
    // In porcelain output " M" marks a tracked file whose content on disk differs from the index.
    // Its absence means that whatever was staged in the root is still what lies on disk.
    EXPECT_EQ(qov_test::git_ok(root, {"status", "--porcelain", "--untracked-files=no"}).find(" M"), std::string::npos);

    const auto all = events();
    // The least possible number is 8: one event opens the run, one closes it, and each of the
    // three members has a first and a last one, 1 + 3 * 2 + 1. More may come in between, so only
    // the ends are compared.
    ASSERT_GE(all.size(), 8u);
    EXPECT_EQ(all.front().kind, 0);
    EXPECT_EQ(all.back().kind, 5);
    for (const auto& [id, path] : expected) {
        std::vector<std::int64_t> kinds;
        for (const auto& e : all) {
            // Events of the run as a whole carry no member id; an empty optional never equals a
            // string, so they drop out here.
            if (e.member_id == id) kinds.push_back(e.kind);
        }
        ASSERT_GE(kinds.size(), 2u) << id;
        EXPECT_EQ(kinds.front(), 1) << id;
        EXPECT_EQ(kinds.back(), 3) << id;
    }
}

TEST_F(InitFromSources, FileUrlSourcesGiveWhatTheirPlainPathsGive) {
    const auto a = remote_member("a", "a");
    const auto b = remote_member("b", "b", 3);
    const auto c = remote_member("c", "c", 1);
    const auto d = remote_member("d", "d");
    const auto e = remote_member("e", "e");
    // The directory name has a space and a percent sign, so this path and its URL form differ:
    // "odd dir/d%.git" is written "odd%20dir/d%25.git" in the URL. Decoding the URL wrongly would
    // lead to a path that does not exist.
    qov_test::git_ok(tmp_.path(), {"clone", "-q", "--bare", "--no-local", d.remote.string(), dir("odd dir/d%.git").string()});
    const struct {
        const char* name;
        fs::path path;  // the source as a plain path
        std::string url;
        std::string head;
    } cases[] = {
        {"bare", a.remote, "file://" + a.remote.string(), a.head},
        {"trailing_slash", b.remote, "file://" + b.remote.string() + "/", b.head},
        {"non_bare", dir("sources/c"), "file://" + dir("sources/c").string(), c.head},
        {"escaped", dir("odd dir/d%.git"), "file://" + dir("odd%20dir/d%25.git").string(), d.head},
        {"localhost", e.remote, "file://localhost" + e.remote.string(), e.head},
    };
    // The case name also serves as the member path in both lists, so the two workspaces have the
    // same layout and can be compared member by member.
    std::vector<msg::SourceUrl> by_path, by_url;
    for (const auto& c : cases) {
        by_path.push_back(source(c.path.string(), c.name));
        by_url.push_back(source(c.url, c.name));
    }
    // Each member's kinds of event in numbered order; only a file URL's copy reports its objects.
    constexpr std::int64_t progress = 2;
    // Filters by operation because sink_ holds the events of both runs. Events without a member
    // are gathered under the empty key.
    const auto member_events = [&](const std::string& operation) {
        std::map<std::string, std::vector<std::int64_t>> out;
        for (const auto& event : events()) {
            if (event.operation_id == operation && event.kind != progress) out[event.member_id.value_or("")].push_back(event.kind);
        }
        return out;
    };
    const auto plain = init(dir("ws-path"), by_path);
    ASSERT_TRUE(plain) << plain.error().debug();
    const auto answer = init(dir("ws-url"), by_url);
    ASSERT_TRUE(answer) << answer.error().debug();
    ASSERT_TRUE(answer->envelope.meta.operation_id && plain->envelope.meta.operation_id);
    const auto seen = member_events(*answer->envelope.meta.operation_id);
    EXPECT_EQ(seen, member_events(*plain->envelope.meta.operation_id));
    // Five members plus the empty key of the run's own events make six entries.
    EXPECT_EQ(seen.size(), std::size(cases) + 1);

    EXPECT_EQ(answer->envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    ASSERT_EQ(answer->envelope.members.size(), std::size(cases));
    // Not const, because the loop below overwrites the URLs in it.
    auto manifest = read_manifest(dir("ws-url"));
    auto plain_manifest = read_manifest(dir("ws-path"));
    ASSERT_TRUE(manifest && plain_manifest);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& row = answer->envelope.members[i];
        const auto& plain_row = plain->envelope.members[i];
        EXPECT_EQ(row.member_id, plain_row.member_id);
        EXPECT_EQ(row.member_path, c.name);
        EXPECT_EQ(row.status, msg::MemberStatus::ok);
        EXPECT_EQ(row.lock_match, plain_row.lock_match);
        ASSERT_TRUE(row.resolved_state && plain_row.resolved_state);
        // Starts from the state that the plain path gave and changes only the URL, so a difference
        // in any other field fails the comparison.
        auto expected_state = *plain_row.resolved_state;
        ASSERT_EQ(expected_state.remotes.size(), 1u);
        expected_state.remotes[0].url = c.url;
        EXPECT_EQ(*row.resolved_state, expected_state);
        const fs::path member = dir("ws-url") / c.name;
        const fs::path plain_member = dir("ws-path") / c.name;
        EXPECT_EQ(qov_test::rev_parse(member, "HEAD"), c.head);
        // The manifest and the clone keep the URL as it was given.
        EXPECT_EQ(manifest->members.at(i).remotes.at(0).url, c.url);
        EXPECT_EQ(qov_test::git_ok(member, {"remote", "get-url", "origin"}), c.url);
        // The URL has been checked above; putting the plain one in its place lets the rest of the
        // entry be compared as a whole.
        manifest->members.at(i).remotes.at(0).url = plain_manifest->members.at(i).remotes.at(0).url;
        EXPECT_EQ(manifest->members.at(i), plain_manifest->members.at(i));
        // Compares the refs, the index, the working tree and the object check of both clones,
        // since an equal HEAD alone would not show a missing ref or a file that was not checked
        // out.
        for (const std::vector<std::string>& look : {std::vector<std::string>{"for-each-ref", "--format=%(refname) %(objectname)"},
                                                     {"ls-files", "-s"}, {"status", "--porcelain"}, {"fsck", "--no-progress"}}) {
            EXPECT_EQ(qov_test::git_ok(member, look), qov_test::git_ok(plain_member, look)) << look[0];
        }
        EXPECT_EQ(qov_test::read_file(member / ".git/FETCH_HEAD"), "");
    }
    // The lock rows are compared without replacing a URL first: they must not depend on how the
    // source was spelled.
    EXPECT_EQ(read_lock(dir("ws-url"))->members, read_lock(dir("ws-path"))->members);
}

TEST_F(InitFromSources, AFileUrlThatNamesNoRepositoryFailsWithLibgit2sOwnText) {
    fs::create_directories(dir("plain"));
    const struct {
        const char* name;
        fs::path path;
        std::string message;
    } cases[] = {
        {"missing", dir("missing/b.git"), "failed to resolve path '" + dir("missing/b.git").string() + "': No such file or directory"},
        {"not_a_repository", dir("plain"), "could not find repository at '" + dir("plain").string() + "'"},
        {"other_host", dir("plain"), "failed to resolve path 'file://elsewhere" + dir("plain").string() + "': No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is turned into a std::string because comparing two const char pointers would
        // compare addresses, not text.
        const std::string url = (c.name == std::string("other_host") ? "file://elsewhere" : "file://") + c.path.string();
        const auto root = dir(std::string("ws-") + c.name);
        const auto failed = init(root, {source(url, "b")});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, ErrorCode::GitCommandFailed);
        EXPECT_EQ(failed.error().message, c.message);
        // A failure leaves neither a half-made member nor a configuration directory behind.
        EXPECT_FALSE(fs::exists(root / "b"));
        EXPECT_FALSE(fs::exists(root / "qov.conf"));
    }
}

TEST_F(InitFromSources, OneFailingCloneLeavesNoMemberAndNoWorkspaceFiles) {
    const auto a = remote_member("a", "a");
    const auto c = remote_member("c", "c");
    const fs::path root = dir("fresh");
    fs::create_directories(root / "b");  // made beforehand, empty: removed with the rest
    // The failing source stands between two good ones, so clones that may already have finished
    // have to be taken back too.
    const auto failed = init(root, {source(a.remote.string(), "libs/a"), source(dir("missing/b.git").string()),
                                    source(c.remote.string())});
    ASSERT_FALSE(failed);
    // Checks "libs" and not "libs/a": the parent directory created for a member goes as well.
    for (const char* path : {"libs", "b", "c", "qov.conf"}) EXPECT_FALSE(fs::exists(root / path)) << path;
    // The root repository made for the run stays.
    EXPECT_TRUE(fs::is_directory(root / ".git"));
    // The closing event is sent for a failed run too, so a listener can rely on it.
    EXPECT_EQ(events().back().kind, 5);
    ASSERT_TRUE(failed.error().response_meta);
    ASSERT_TRUE(failed.error().response_meta->transport);
    // The error reports on the transport of all three sources, not only of the one that failed.
    EXPECT_EQ(failed.error().response_meta->transport->size(), 3u);
}

TEST_F(InitFromSources, ARefusedRequestWritesNothing) {
    const auto a = remote_member("a", "a");
    const fs::path root = dir("fresh");
    fs::create_directories(root);
    // Starts from a request with one usable source and applies a single change, so the refusal can
    // be traced to that change.
    const auto with = [&](auto change) {
        msg::InitFromSourcesRequest request;
        request.meta = request_meta();
        request.path = root.string();
        request.sources = {source(a.remote.string())};
        change(request);
        return request;
    };
    // Each message is compared in full along with its code, because several cases share a code and
    // differ only in the text. "x-y" and "x_y" are different paths that lead to the same member
    // id, so that case is refused for the id and not for a path collision.
    const struct {
        const char* name;
        msg::InitFromSourcesRequest request;
        ModelError expected;
    } cases[] = {
        {"no_sources", with([](auto& r) { r.sources.clear(); }),
         {ErrorCode::InvalidRequest, "init from sources requires at least one source"}},
        {"tag_target", with([](auto& r) { r.target = msg::MaterializeTarget{msg::MaterializeTargetKind::tag, "v1", {}}; }),
         {ErrorCode::UnsupportedOperation, "init from sources only supports the default head target in v0"}},
        {"named_head", with([](auto& r) { r.target = msg::MaterializeTarget{msg::MaterializeTargetKind::head, "x", {}}; }),
         {ErrorCode::UnsupportedOperation, "init from sources only supports the default head target in v0"}},
        {"branch", with([](auto& r) { r.sources[0].branch = "dev"; }),
         {ErrorCode::UnsupportedOperation, "fresh init branch selection is not supported in v0"}},
        {"remote", with([](auto& r) { r.sources[0].remote = "upstream"; }),
         {ErrorCode::UnsupportedOperation, "fresh init custom remote names are not supported in v0"}},
        {"same_slug", with([&](auto& r) { r.sources = {source(a.remote.string(), "x-y"), source(a.remote.string(), "x_y")}; }),
         {ErrorCode::InvalidRequest, "member id is already registered"}},
        {"bad_workspace_id", with([](auto& r) { r.workspace_id = "default"; }),
         {ErrorCode::InvalidRequest, "id must start with ws_ and contain only portable characters"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = run(c.request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, c.expected.code);
        EXPECT_EQ(refused.error().message, c.expected.message);
    }

    // Two forks of one project collide on their path.
    const auto forks = init(root, {source("https://example.com/one/tool.git"), source("git@example.org:two/tool.git/")});
    ASSERT_FALSE(forks);
    EXPECT_EQ(forks.error().code, ErrorCode::PathCollision);

    // An occupied member directory.
    qov_test::write_file(root / "a/mine.txt", "mine\n");
    // The member directory holds a file of the user's. An empty directory is no obstacle, as the
    // test with the failing clone shows.
    const auto occupied = init(root, {source(a.remote.string())});
    ASSERT_FALSE(occupied);
    EXPECT_EQ(occupied.error().code, ErrorCode::PathCollision);

    // Placed after all the refusals above, so one check covers them together: none may have
    // created the root repository or the configuration.
    EXPECT_FALSE(fs::exists(root / ".git"));
    EXPECT_FALSE(fs::exists(root / "qov.conf"));
    // Refusals come before the run's opening event, so a listener hears nothing of them.
    EXPECT_TRUE(sink_.events().empty());

    // A dry run plans and writes nothing either.
    const auto dry = init(root, {source(a.remote.string(), "other")}, true);
    ASSERT_TRUE(dry) << dry.error().debug();
    // Accepted, in place of Ok, tells the caller that the answer is a plan and that nothing was
    // carried out.
    EXPECT_EQ(dry->envelope.meta.aggregate_status, msg::AggregateStatus::Accepted);
    EXPECT_EQ(dry->envelope.members.at(0).planned_change->message, "clone " + a.remote.string() + " as origin");
    EXPECT_FALSE(fs::exists(root / ".git"));
    EXPECT_TRUE(sink_.events().empty());
}

TEST_F(InitFromSources, AgentFilesLinkedOutOfTheRootAreLeftAlone) {
    const auto a = remote_member("a", "a");
    const fs::path root = dir("fresh");
    const fs::path outside = dir("outside/AGENTS.md");
    // The target lies outside the workspace root, so writing through the link would change a file
    // that does not belong to the workspace.
    qov_test::write_file(outside, "theirs\n");
    fs::create_directories(root);
    fs::create_symlink(outside, root / "AGENTS.md");
    const auto answer = init(root, {source(a.remote.string())});
    ASSERT_TRUE(answer) << answer.error().debug();
    // The run as a whole succeeds, so this message is how the caller learns that a file was
    // skipped. Only its beginning is compared; more text may follow.
    ASSERT_TRUE(answer->envelope.meta.message);
    EXPECT_TRUE(answer->envelope.meta.message->starts_with("left AGENTS.md untouched (AGENTS.md is a symbolic link)"))
        << *answer->envelope.meta.message;
    EXPECT_EQ(qov_test::read_file(outside), "theirs\n");
    // The link itself must survive as well: replacing it with a regular file would leave the
    // target intact and still change the user's setup.
    EXPECT_TRUE(fs::is_symlink(root / "AGENTS.md"));
}

TEST_F(InitFromSources, AnExistingWorkspaceGetsThePlanAndStaysAsItWas) {
    const auto root = workspace("ws", {member("mem_old", "old")});
    // Kept as text, so that even a rewrite with the same meaning but another layout would be
    // noticed.
    const std::string manifest_before = qov_test::read_file(root / "qov.conf/qov.yml");
    auto branched = source("https://example.com/team/app.git");
    // Branch and remote name are accepted here although a fresh root refuses both: in an existing
    // workspace they only become part of the plan.
    branched.branch = "dev";
    branched.remote = "upstream";
    // The test sets up neither source, so planning has to work from the request alone, without
    // reaching them.
    const auto planned = init(root, {branched, source("/srv/lib.git/", "libs/lib")});
    ASSERT_TRUE(planned) << planned.error().debug();
    EXPECT_EQ(planned->envelope.meta.aggregate_status, msg::AggregateStatus::Accepted);
    ASSERT_EQ(planned->envelope.members.size(), 2u);
    const auto& app = planned->envelope.members[0];
    EXPECT_EQ(app.member_id, "mem_app");
    EXPECT_EQ(app.status, msg::MemberStatus::planned);
    EXPECT_EQ(app.planned_change->kind, msg::PlannedChangeKind::clone);
    EXPECT_EQ(app.planned_change->message, "clone https://example.com/team/app.git as upstream");
    EXPECT_EQ(app.planned_change->ref_name, "dev");
    EXPECT_EQ(planned->envelope.members[1].member_path, "libs/lib");
    EXPECT_EQ(qov_test::read_file(root / "qov.conf/qov.yml"), manifest_before);
    // A fresh init writes this file; its absence shows that the plan stops before the agent files.
    EXPECT_FALSE(fs::exists(root / "AGENTS_QOV.md"));
    EXPECT_TRUE(sink_.events().empty());

    // A source may not take an existing member's id, active or not.
    const auto taken = init(root, {source("/srv/old.git", "elsewhere/old")});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), ModelError(ErrorCode::InvalidRequest, "member id is already registered"));

    msg::InitFromSourcesRequest request;
    request.meta = request_meta();
    request.path = root.string();
    request.sources = {source("/srv/x.git")};
    // The id is well formed and so passes the format check that refuses "default"; it fails only
    // when compared with the id in the manifest.
    request.workspace_id = "ws_other";
    const auto foreign = run(request);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), ModelError(ErrorCode::WorkspaceNotFound, "workspace id does not match manifest"));

    // Removes the foreign id, which would otherwise refuse the request again and hide the
    // credential check.
    request.workspace_id.reset();
    const fs::path key = dir("key");
    // The key file really exists, so the refusal cannot come from a missing file.
    qov_test::write_file(key, "k\n");
    request.meta.transport = msg::TransportOptions{};
    request.meta.transport->ssh_identity = key.string();
    const auto credentials = run(request);
    ASSERT_FALSE(credentials);
    EXPECT_EQ(credentials.error().message, "init planning in an existing workspace does not use network credentials");
}

}  // namespace
