/*
 * Checks the steps that come before a workspace operation does its work: normalising paths,
 * finding the workspace root from the request or by searching upward, comparing the workspace id
 * and reading the lock. Further tests cover the values operations then build, namely id slugs,
 * source ids, observed member rows, response envelopes and time markers. Path tests separate
 * purely lexical results from those that follow links on disk. Most refusals are pinned by exact
 * code and message, so a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "workspace_fixture.hpp"
#include "workspace_ops/member_identity.hpp"
#include "workspace/normalize_path.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
namespace fs = std::filesystem;
using namespace qov_core::workspace_ops::member_identity;
using namespace qov_core::workspace_ops::preamble_records;
using namespace qov_core::workspace_ops::request_preamble;
using namespace qov_workspace_ops_test;
using qov_core::ErrorCode;
using qov_core::workspace_ops::normalize_path::lexical_normalize;
using qov_core::workspace_ops::normalize_path::normalize_path;
using qov_core::workspace_ops::normalize_path::normalize_routing_bases;

// The same text refuses a relative caller directory, a relative starting path and a relative base
// for operands.
const std::string caller_relative = "invocation caller_cwd must be an absolute path";
const std::string root_relative = "workspace root must be an absolute path";

// Leaves out whatever is not given, since an absent context and a present one lead to different
// rules. The workspace reference exists as soon as a root or an id is given, and the other half
// stays empty.
msg::RequestMeta meta(std::optional<std::string> caller = std::nullopt, std::optional<std::string> root = std::nullopt,
                      std::optional<std::string> workspace_id = std::nullopt) {
    msg::RequestMeta out;
    out.request_id = "req-1";
    out.schema_version = "v0";
    if (caller) out.invocation = msg::InvocationContext{*caller};
    if (root || workspace_id) out.workspace = msg::WorkspaceRef{root, workspace_id};
    return out;
}

// Parents that climb above the start are dropped, for relative paths as well as at the root:
// a/../../b becomes b and /../a becomes /a. Repeated and trailing separators go too, so //a//b/.
// gives /a/b.
TEST(LexicalNormalize, DropsDotsAndResolvesParentsWithoutTheDisk) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/w/a/./b/../c", "/w/a/c"}, {"a/../../b", "b"}, {"../x", "x"},     {"/", "/"},   {"/a/..", "/"},
        {"/..", "/"},                {"/../a", "/a"},    {"a/b/", "a/b"},   {"./a", "a"}, {"a/..", ""},
        {"//a//b/.", "/a/b"},        {"", ""},           {"a/./b/../../c/", "c"},
    };
    for (const auto& [input, expected] : cases) {
        // The text is compared because path equality works by components and would accept a
        // doubled separator.
        EXPECT_EQ(lexical_normalize(input).native(), expected) << input;
    }
}

// Lexically, link/sub/../sub/. shrinks to link/sub and the link stays in the path. The disk-aware
// function gives real/sub for the same input.
TEST(LexicalNormalize, KeepsSymbolicLinksThatNormalizePathResolves) {
    qov_test::TempDir tmp;
    fs::create_directories(tmp / "real/sub");
    fs::create_directory_symlink(tmp.path() / "real", tmp / "link");
    const auto through_link = tmp.path() / "link/sub/../sub/.";
    EXPECT_EQ(lexical_normalize(through_link), tmp.path() / "link/sub");
    EXPECT_EQ(normalize_path(through_link), fs::canonical(tmp / "real/sub"));
    // A path that does not exist is only normalised lexically.
    EXPECT_EQ(normalize_path(tmp.path() / "link/missing/./x/.."), tmp.path() / "link/missing");
}

TEST(NormalizeRoutingBases, GivesRootAndCallerInOneSpelling) {
    qov_test::TempDir tmp;
    fs::create_directories(tmp / "real/sub");
    fs::create_directory_symlink(tmp.path() / "real", tmp / "link");
    // The root reached through the link, the caller directory not: routing compares them by
    // components, so both must come out canonical; a missing caller is kept, lexically normalised.
    const auto [root, caller] = normalize_routing_bases(tmp.path() / "link/.", tmp.path() / "real/sub/..");
    EXPECT_EQ(root, fs::canonical(tmp / "real"));
    EXPECT_EQ(caller, fs::canonical(tmp / "real"));
    // link/gone/../gone/x/.. reduces to link/gone. Since gone does not exist, the result keeps the
    // link, although link itself could be resolved.
    const auto [_, missing] = normalize_routing_bases(tmp.path() / "link", tmp.path() / "link/gone/../gone/x/..");
    EXPECT_EQ(missing, tmp.path() / "link/gone");
}

// With a caller context the root is checked first, then the caller directory, which replaces the
// given path. Without one the given path must be absolute itself. A relative root passes in that
// case, because it can still be joined to the process directory later.
TEST(InvocationStart, TakesTheCallerDirectoryOverTheGivenPath) {
    struct Case {
        const char* name;
        msg::RequestMeta request;
        std::string given;
        // Filled for rows that must succeed. When it is empty, the refusal text below is compared
        // instead.
        std::optional<std::string> expected;  // else the refusal
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"given path without context", meta(), "/p/./q/", "/p/q", ""},
        {"caller directory wins", meta("/c/d/.."), "/p", "/c", ""},
        {"relative caller directory", meta("c/d"), "/p", std::nullopt, caller_relative},
        {"relative given path", meta(), "p", std::nullopt, caller_relative},
        {"relative root is checked first", meta("rel", "ws"), "/p", std::nullopt, root_relative},
        {"relative root without context is allowed here", meta(std::nullopt, "ws"), "/p", "/p", ""},
        {"absolute root with context", meta("/c", "/ws"), "/p", "/c", ""},
    };
    for (const auto& c : cases) {
        auto start = invocation_start(c.given, c.request);
        if (c.expected) {
            ASSERT_TRUE(start.has_value()) << c.name << ": " << start.error().debug();
            EXPECT_EQ(start->native(), *c.expected) << c.name;
        } else {
            ASSERT_FALSE(start.has_value()) << c.name;
            EXPECT_EQ(start.error().code, ErrorCode::InvalidRequest) << c.name;
            EXPECT_EQ(start.error().message, c.refusal) << c.name;
            // The refusal concerns the request as a whole, so it names no member.
            EXPECT_FALSE(start.error().member_id.has_value()) << c.name;
        }
    }
}

// Adds nothing to the base fixture and serves to group these tests under their own suite name.
class RequestRoot : public WorkspaceTest {};

// The member gets a git repository of its own, and the search must pass through it: from
// apps/app/src it climbs to the directory that holds the manifest. A search that stopped at the
// nearest repository would end at apps/app.
TEST_F(RequestRoot, IsDiscoveredUpwardEvenFromInsideAMemberCheckout) {
    const auto root = workspace("disc", {member("mem_app", "apps/app")});
    qov_test::init_repo(root / "apps/app");
    fs::create_directories(root / "apps/app/src");

    // The first argument does not exist on disk, so success shows that the caller directory was
    // the starting point.
    auto from_member = resolve_request_workspace_root("/nowhere", meta((root / "apps/app/src/.").native()));
    ASSERT_TRUE(from_member.has_value()) << from_member.error().debug();
    EXPECT_EQ(*from_member, root);

    // Without a context the process directory is the start; an id alone leaves discovery as it is.
    auto from_process = resolve_request_workspace_root(root / "apps", meta(std::nullopt, std::nullopt, "ws_other"));
    ASSERT_TRUE(from_process.has_value());
    EXPECT_EQ(*from_process, root);

    // The workspace lies below this directory, and the search does not look downward. The check
    // depends on no manifest standing in the temporary directory or in any of its parents.
    auto outside = resolve_request_workspace_root(tmp_.path(), meta());
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().code, ErrorCode::WorkspaceNotFound);
    EXPECT_EQ(outside.error().message,
              "qov.conf/qov.yml missing in " + tmp_.path().native() + " and every directory above it");
}

// An explicit root replaces the search. An absolute one is normalised and wins over both the
// caller and process directories, while a relative one is joined to the process directory:
// ws/./x/.. under /proc/dir becomes /proc/dir/ws.
TEST_F(RequestRoot, ExplicitRootIsTakenAsGivenOrAgainstTheProcessDirectory) {
    auto absolute = resolve_request_workspace_root("/p", meta("/c", "/a/b/../c"));
    ASSERT_TRUE(absolute.has_value());
    EXPECT_EQ(absolute->native(), "/a/c");  // no manifest there, and none is asked for

    auto relative = resolve_request_workspace_root("/proc/dir", meta(std::nullopt, "ws/./x/.."));
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(relative->native(), "/proc/dir/ws");

    // The relative root that was accepted above is refused here with the last argument set to
    // true, so it is not silently joined to the caller directory.
    auto under_context = resolve_workspace_root_from_caller("/c", std::string("ws"), true);
    ASSERT_FALSE(under_context.has_value());
    EXPECT_EQ(under_context.error().message, root_relative);
}

// A request that states no id accepts the manifest, even when it names a root. A stated id must
// match exactly, without trimming or case folding, so ws_ids with a trailing space and WS_IDS are
// both foreign.
TEST_F(RequestRoot, ForeignWorkspaceIdIsRefused) {
    const auto root = workspace("ids");
    const auto manifest = read_manifest(root);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_TRUE(assert_workspace_id(*manifest, std::nullopt).has_value());
    EXPECT_TRUE(assert_workspace_id(*manifest, msg::WorkspaceRef{"/x", std::nullopt}).has_value());
    EXPECT_TRUE(assert_workspace_id(*manifest, msg::WorkspaceRef{std::nullopt, "ws_ids"}).has_value());
    for (const char* foreign : {"ws_other", "ws_ids ", "WS_IDS", ""}) {
        auto refused = assert_workspace_id(*manifest, msg::WorkspaceRef{std::nullopt, foreign});
        ASSERT_FALSE(refused.has_value()) << foreign;
        EXPECT_EQ(refused.error().code, ErrorCode::WorkspaceNotFound);
        EXPECT_EQ(refused.error().message, "workspace id does not match manifest");
    }
}

// Two resolvers share the rule for the base: a regular file stands for its parent directory. They
// differ on links and on relative bases, where one keeps links and refuses, and the other follows
// links and accepts.
TEST_F(RequestRoot, OperandsResolveAgainstTheCallerOrTheDirectoryOfACallerFile) {
    fs::create_directories(dir("c/real"));
    qov_test::write_file(dir("c/file.txt"), "x");
    fs::create_directory_symlink(dir("c/real"), dir("c/link"));

    EXPECT_EQ(resolve_invocation_path(dir("c"), "a/../b").value(), dir("c/b"));
    EXPECT_EQ(resolve_invocation_path(dir("c/file.txt"), "b").value(), dir("c/b"));
    // An absolute operand ignores the base and is just normalised.
    EXPECT_EQ(resolve_invocation_path(dir("c"), "/abs/./x").value().native(), "/abs/x");
    EXPECT_EQ(resolve_invocation_path(dir("c"), "link/y").value(), dir("c/link/y"));  // links kept
    auto relative = resolve_invocation_path("c", "b");
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().message, caller_relative);

    // Input paths resolve links where they exist and accept a relative base.
    EXPECT_EQ(resolve_input_path(dir("c/file.txt"), "link/."), fs::canonical(dir("c/real")));
    EXPECT_EQ(resolve_input_path(dir("c"), "/abs/../y").native(), "/y");
    // x/.. cancels out, which leaves the relative base itself. Nothing turns it into an absolute
    // path.
    EXPECT_EQ(resolve_input_path("rel/base", "x/..").native(), "rel/base");

    // The second argument is the label that opens the refusal message, as the target directory
    // case shows.
    EXPECT_EQ(normalize_absolute_path("/a/./b/..", "workspace root").value().native(), "/a");
    auto refused = normalize_absolute_path("a", "target directory");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(refused.error().message, "target directory must be an absolute path");
}

// A missing lock file is the one case that yields an empty lock. Malformed content and a failed
// lookup stay errors, since treating them as empty would hide recorded members.
TEST_F(RequestRoot, LockOrEmpty) {
    const auto root = workspace("locks", {member("mem_a", "a")}, {{"mem_a", lock_row("a", "src_a")}});
    // The id passed in is a fallback for building an empty lock. A lock that exists keeps its own
    // id, here ws_locks.
    auto present = read_lock_or_empty(root, "ws_ignored");
    ASSERT_TRUE(present.has_value()) << present.error().debug();
    EXPECT_EQ(present->workspace_id, "ws_locks");
    EXPECT_EQ(present->members.size(), 1u);

    fs::remove(root / "qov.conf/qov.lock.yml");
    auto empty = read_lock_or_empty_in(native_file_system(), root, "ws_given");
    ASSERT_TRUE(empty.has_value()) << empty.error().debug();
    EXPECT_EQ(*empty, (LockArtifact{"qov.lock/v0", "ws_given", "qov.workspace/v0", {}}));

    // The list is opened and never closed, so parsing must fail.
    qov_test::write_file(root / "qov.conf/qov.lock.yml", "schema: qov.lock/v0\nmembers: [\n");
    auto broken = read_lock_or_empty(root, "ws_locks");
    ASSERT_FALSE(broken.has_value());
    // The parse error has to come through unchanged, equal to what the plain reader reports.
    EXPECT_EQ(broken.error(), read_lock(root).error());

    // A configuration directory that is a file cannot be looked into: not "no lock".
    const auto odd = dir("odd");
    fs::create_directories(odd);
    qov_test::write_file(odd / "qov.conf", "not a directory");
    auto unreadable = read_lock_or_empty(odd, "ws_odd");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().code, ErrorCode::IoError);
    // The text comes from the system's message for a path component that is not a directory, so
    // the search is for a fragment and the full message is shown on failure.
    EXPECT_NE(unreadable.error().message.find("Not a directory"), std::string::npos) << unreadable.error().message;
}

// A slug takes the last path component, lowercases its letters, puts underscores in place of other
// characters and trims underscores at both ends. My-Repo.git becomes my_repo_git, and a--b keeps
// both inner underscores. Letters outside ASCII are not transliterated: Über Tool loses its first
// letter and gives ber_tool.
TEST(MemberIdentity, PathSlugs) {
    const std::vector<std::pair<std::string, std::string>> slugs = {
        {"libs/My-Repo.git", "my_repo_git"}, {"Über Tool", "ber_tool"}, {"a--b", "a__b"},
        {"x/_Core_", "core"},                {"tools/a/.", "a"},       {"日本語x", "x"},
    };
    for (const auto& [path, slug] : slugs) {
        auto got = path_slug(path);
        ASSERT_TRUE(got.has_value()) << path << ": " << got.error().debug();
        EXPECT_EQ(*got, slug) << path;
    }
    // Two refusals are kept apart. A path such as libs/.. has no final name at all, and a name
    // that is not valid UTF-8 is reported the same way. Three dots are an ordinary name, but
    // nothing of it survives trimming, so it fails as an unusable slug.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"libs/..", "member path must have a final component"},
        {"/", "member path must have a final component"},
        {"", "member path must have a final component"},
        {"bad\xff", "member path must have a final component"},
        {"x/...", "member path does not contain a usable id slug"},
        {"__", "member path does not contain a usable id slug"},
        {"ü", "member path does not contain a usable id slug"},
    };
    for (const auto& [path, message] : refusals) {
        auto got = path_slug(path);
        ASSERT_FALSE(got.has_value()) << path;
        EXPECT_EQ(got.error().code, ErrorCode::InvalidRequest) << path;
        EXPECT_EQ(got.error().message, message) << path;
    }
}

// The default source id swaps the mem_ prefix for src_ and leaves the rest alone, dots and dashes
// included.
TEST(MemberIdentity, SourceIdsAndTheirMembers) {
    EXPECT_EQ(default_source_id("mem_tool"), "src_tool");
    EXPECT_EQ(default_source_id("mem_a.b-c"), "src_a.b-c");

    auto a = member("mem_a", "a");
    auto b = member("mem_b", "b", false);
    auto c = member("mem_c", "c");
    b.source_id = "src_shared";
    c.source_id = "src_shared";
    // Members are listed as c, a, b on purpose: the expected answer is mem_c, then mem_b, which is
    // manifest order and not sorted order.
    const ManifestArtifact manifest{"qov.workspace/v0", WorkspaceHeader{"ws_x"}, {c, a, b}};
    EXPECT_EQ(members_with_source_id(manifest, "src_shared"), (std::vector<std::string>{"mem_c", "mem_b"}));
    EXPECT_EQ(members_with_source_id(manifest, "src_a"), (std::vector<std::string>{"mem_a"}));
    EXPECT_TRUE(members_with_source_id(manifest, "src_none").empty());
}

// Covers two conversions: from an observed checkout to a lock row, and from a manifest member plus
// a lock row to the protocol's view.
TEST(MemberRecords, ObservedRowAndProtocolView) {
    auto m = member("mem_app", "apps/app");
    m.remotes = {RemoteArtifact{"origin", "https://h/o.git", true, false}, RemoteArtifact{"up", "/u", false, true}};

    qov_core::git::GitStatus dirty;
    dirty.untracked = 1;
    dirty.dirty = true;
    const auto attached = resolved_member(m, {"main", "abc", false}, dirty);
    EXPECT_EQ(attached, (ResolvedMemberArtifact{.path = "apps/app",
                                                .source_id = "src_app",
                                                .source_kind = ArtifactSourceKind::Git,
                                                .commit = "abc",
                                                .branch = "main",
                                                .detached = false,
                                                .upstream = {},
                                                .dirty = true,
                                                .materialized = true}));
    // A repository without a first commit has a branch name but no commit, and the row keeps the
    // one without inventing the other.
    const auto unborn = resolved_member(m, {"trunk", std::nullopt, false}, {});
    EXPECT_EQ(unborn.branch, "trunk");
    EXPECT_FALSE(unborn.commit.has_value());
    EXPECT_EQ(unborn.dirty, false);
    // The head passed in still names main, yet the row must drop it, because a detached checkout
    // is not on a branch.
    const auto detached = resolved_member(m, {"main", "def", true}, {});
    EXPECT_FALSE(detached.branch.has_value());
    EXPECT_EQ(detached.detached, true);

    // Path and source id both differ from the manifest entry, to show which side wins: the path
    // comes from the lock row, the source id from the manifest.
    ResolvedMemberArtifact row = lock_row("moved/app", "src_other");
    row.upstream = "origin/main";
    const auto state = protocol_state(m, row);
    EXPECT_EQ(state.member_id, "mem_app");
    EXPECT_EQ(state.path, "moved/app");  // the lock row's path
    EXPECT_EQ(state.source_id, "src_app");
    EXPECT_EQ(state.source_kind, msg::SourceKind::git);
    EXPECT_EQ(state.upstream, "origin/main");
    // What the lock row does not state must stay unset in the view. An optional in this chain
    // counts as set as soon as it holds a value, even false.
    EXPECT_FALSE(state.commit || state.branch || state.detached || state.dirty);
    EXPECT_FALSE(state.materialized);
    EXPECT_EQ(state.remotes, (std::vector<msg::RemoteSpec>{{"origin", "https://h/o.git", true, false},
                                                           {"up", "/u", false, true}}));
    // The same member with the observed row shows as materialized, so that field follows the row
    // and not the manifest.
    EXPECT_TRUE(protocol_state(m, attached).materialized);
}

// The context's ids, schema version, action and attribution are copied into the envelope. The
// status and rows come from the caller.
TEST(MemberRecords, ResponseEnvelopeCarriesTheContext) {
    qov_core::operation::OperationContext context;
    context.operation_id = "op_r";
    context.request_id = "r";
    context.schema_version = "v0";
    context.action = msg::ActionKind::CreateRepo;
    context.attribution = qov_core::model::OperationAttribution{};
    context.attribution->actor = qov_core::model::OperationActor{"alice", {}, {}, {}};
    msg::MemberResponse row;
    row.member_id = "mem_a";
    row.member_path = "a";

    const auto envelope = response_envelope(context, msg::AggregateStatus::Ok, {row});
    EXPECT_EQ(envelope.meta.request_id, "r");
    EXPECT_EQ(envelope.meta.schema_version, "v0");
    EXPECT_EQ(envelope.meta.action, msg::ActionKind::CreateRepo);
    EXPECT_EQ(envelope.meta.aggregate_status, msg::AggregateStatus::Ok);
    EXPECT_EQ(envelope.meta.operation_id, "op_r");
    ASSERT_TRUE(envelope.meta.attribution.has_value());
    EXPECT_EQ(envelope.meta.attribution->actor->actor_id, "alice");
    // Neither field has a source in the context, so both must start out unset.
    EXPECT_FALSE(envelope.meta.message || envelope.meta.transport);
    EXPECT_EQ(envelope.members, std::vector<msg::MemberResponse>{row});
    EXPECT_TRUE(envelope.errors.empty());

    // Without attribution in the context the envelope must have none, not an empty one.
    context.attribution.reset();
    EXPECT_FALSE(response_envelope(context, msg::AggregateStatus::Noop, {}).meta.attribution.has_value());
}

// The marker is taken between two clock readings and must lie within them, ends included, since
// all three may fall in the same millisecond. The system clock can be set back, and a step during
// the test would break the bounds.
TEST(MemberRecords, NowMarkerIsTheClockInMilliseconds) {
    using namespace std::chrono;
    const auto ms_now = [] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); };
    const auto before = ms_now();
    const std::string marker = now_marker();
    const auto after = ms_now();
    ASSERT_EQ(marker.rfind("unix-ms:", 0), 0u) << marker;
    // Eight is the length of the unix-ms: prefix checked above.
    const std::string digits = marker.substr(8);
    ASSERT_FALSE(digits.empty());
    // Checked before the conversion because stoll accepts a sign or leading spaces and stops
    // quietly at trailing text.
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << marker;
    const long long value = std::stoll(digits);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
}

}  // namespace
