/*
 * Checks the building blocks of a merge one by one: how paths are rendered, how two commits
 * relate, what an in-memory merge conflicts on, and how signatures are built, frozen and rebuilt.
 * Tests that need history write it with git commands first and then open a library handle on the
 * result. The signature and id tests work mostly on plain values. Failures are compared by error
 * code, full message or both, so a reworded message can break a test here.
 */
#include <gtest/gtest.h>

#include "git/merge_support.hpp"
#include "git/repository_support.hpp"
#include "support/git_fixture.hpp"

namespace {

using namespace qov_core::git;
using qov_core::ErrorCode;
using qov_core::model::GitObjectIdentity;
using qov_core::model::OperationAttribution;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;

// A bad id is reported with EXPECT, because the ASSERT macros return without a value and cannot be
// used in a function that returns one.
git_oid oid_of(const std::string& hex) {
    git_oid oid;
    EXPECT_EQ(git_oid_fromstrn(&oid, hex.data(), hex.size()), 0) << hex;
    return oid;
}

class MergeSupport : public qov_test::GitTest {
protected:
    // Moves the handle out of the result, so the caller owns it and it closes at the end of the
    // caller's scope. Tests use that to get a new handle after git has changed the repository.
    RepoPtr open(const std::filesystem::path& path) {
        auto repo = open_repo(path);
        EXPECT_TRUE(repo.has_value());
        return std::move(*repo);
    }
};

TEST(RenderGitPath, QuotesExactlyWhatGitQuotes) {
    struct Case {
        std::string path;
        std::string rendered;
    };
    // The nul case gives its length, 5, because a string built from the bare literal would end at
    // the nul and hold only three characters. Quotes appear only when some byte needs an escape:
    // a, tab, b becomes six characters, with the tab written as a backslash and a t.
    const std::vector<Case> cases{
        {"dir/plain.txt", "dir/plain.txt"},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},  // an accented letter stays as it is
        {"x\xFFy", "\"x\\xFFy\""},                // a byte that is not UTF-8
        {"next\xC2\x85line", "\"next\\xC2\\x85line\""},  // U+0085, a C1 control, byte by byte
        {"a\tb", "\"a\\tb\""},
        {"a\nb\rc", "\"a\\nb\\rc\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x07\x08\x0B\x0C", "\"\\a\\b\\v\\f\""},
        {"esc\x1B", "\"esc\\x1B\""},
        {"del\x7F", "\"del\\x7F\""},
        {"cut\xC3", "\"cut\\xC3\""},               // a sequence cut short
        {"over\xC0\xAF", "\"over\\xC0\\xAF\""},    // an overlong form is not UTF-8
        {"\xE2\x82\xAC euro", "\xE2\x82\xAC euro"},
    };
    // The rendered form labels a failure because the raw path may hold control bytes or a nul.
    for (const Case& c : cases) EXPECT_EQ(merge_support::render_git_path(c.path), c.rendered) << c.rendered;
}

TEST_F(MergeSupport, ClassifiesEveryRelationOfTwoCommits) {
    const auto repo = repo_with_commit();
    const std::string base = rev_parse(repo, "HEAD");
    const std::string ahead = commit_file(repo, "a.txt", "a\n", "ahead");
    // The side branch starts at base, not at ahead, so ahead and side are siblings and neither
    // contains the other.
    git_ok(repo, {"checkout", "-q", "-b", "side", base});
    const std::string side = commit_file(repo, "s.txt", "s\n", "side");
    // An orphan branch gives the next commit no parent, so it shares no history with the other
    // three.
    git_ok(repo, {"checkout", "-q", "--orphan", "unrelated"});
    const std::string unrelated = commit_file(repo, "u.txt", "u\n", "unrelated");

    RepoPtr handle = open(repo);
    struct Case {
        std::string target, source;
        GitMergeClass expected;
    };
    // The order is target, then source. Swapping base and ahead turns a fast-forward into up to
    // date, because a target that already contains the source has nothing to gain.
    for (const Case& c : std::vector<Case>{{base, base, GitMergeClass::UpToDate},
                                           {ahead, base, GitMergeClass::UpToDate},
                                           {base, ahead, GitMergeClass::FastForward},
                                           {ahead, side, GitMergeClass::TrueMerge}}) {
        auto found = merge_support::classify_merge(handle.get(), oid_of(c.target), oid_of(c.source));
        ASSERT_TRUE(found.has_value()) << found.error().message;
        EXPECT_EQ(*found, c.expected) << c.target << " <- " << c.source;
    }
    // Having no common ancestor is an error with its own message, not a kind of true merge.
    auto none = merge_support::classify_merge(handle.get(), oid_of(ahead), oid_of(unrelated));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, ErrorCode::GitCommandFailed);
    EXPECT_EQ(none.error().message, "target and source do not share a merge base");
}

TEST_F(MergeSupport, ConflictPathsListEachPathOnceInByteOrder) {
    const auto repo = repo_with_commit();
    // Two of the names differ only in case, so this test needs a case-sensitive file system. Each
    // file exists before the branches part, which gives the merge a base version for it.
    for (const char* name : {"b.txt", "B.txt", "a\"q.txt"}) commit_file(repo, name, "base\n", "base");
    git_ok(repo, {"checkout", "-q", "-b", "theirs"});
    for (const char* name : {"b.txt", "B.txt", "a\"q.txt"}) commit_file(repo, name, "theirs\n", "theirs");
    const std::string theirs = rev_parse(repo, "HEAD");
    git_ok(repo, {"checkout", "-q", "main"});
    for (const char* name : {"b.txt", "B.txt", "a\"q.txt"}) commit_file(repo, name, "ours\n", "ours");
    const std::string ours = rev_parse(repo, "HEAD");

    RepoPtr handle = open(repo);
    auto merged = merge_support::in_memory_merge_index(handle.get(), oid_of(ours), oid_of(theirs));
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    // Order follows the rendered text, not the raw name. Raw, the name starting with a (0x61)
    // would fall between B (0x42) and b (0x62); rendered, it starts with a quote mark (0x22) and
    // comes first.
    auto paths = merge_support::conflict_paths(merged->get());
    ASSERT_TRUE(paths.has_value()) << paths.error().message;
    // Each path conflicts in all three sides and is listed once; the quoted form sorts first.
    EXPECT_EQ(*paths, (std::vector<std::string>{"\"a\\\"q.txt\"", "B.txt", "b.txt"}));
    EXPECT_EQ(rev_parse(repo, "HEAD"), ours) << "an in-memory merge touches nothing";
    EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
}

TEST_F(MergeSupport, CheckedMergeHeadNeedsTheBranchAttachedAtTheExpectedHead) {
    const auto repo = repo_with_commit();
    const std::string head = rev_parse(repo, "HEAD");
    // Both refusals below use this one text: it names the branch and the expected commit, but not
    // what was found instead.
    const std::string expected_text = "target branch 'main' changed before merge preparation; expected " + head;
    {
        // The inner scopes close the handle before git changes HEAD, and each check then opens a
        // new one.
        RepoPtr handle = open(repo);
        EXPECT_TRUE(merge_support::validate_checked_merge_head(handle.get(), "main", oid_of(head)).has_value());
    }
    // Detaching leaves HEAD on the same commit, so the refusal can only come from the branch no
    // longer being checked out.
    git_ok(repo, {"checkout", "-q", "--detach"});
    {
        RepoPtr handle = open(repo);
        auto detached = merge_support::validate_checked_merge_head(handle.get(), "main", oid_of(head));
        ASSERT_FALSE(detached.has_value());
        EXPECT_EQ(detached.error().code, ErrorCode::MergeDrift);
        EXPECT_EQ(detached.error().message, expected_text);
    }
    git_ok(repo, {"checkout", "-q", "main"});
    commit_file(repo, "moved.txt", "m\n", "moved");
    RepoPtr handle = open(repo);
    auto moved = merge_support::validate_checked_merge_head(handle.get(), "main", oid_of(head));
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().message, expected_text);
}

TEST_F(MergeSupport, IdentitySignaturesFloorMillisecondsAndKeepTheOffset) {
    struct Case {
        std::int64_t time_ms;
        std::optional<std::int64_t> offset;
        std::int64_t seconds;
        int minutes;
    };
    // Division rounds towards minus infinity: -1 ms gives second -1, where plain integer division
    // would give 0, and -1001 ms gives -2. A missing offset counts as 0 minutes, and 1440 is the
    // largest offset accepted here.
    for (const Case& c : std::vector<Case>{{-1, std::nullopt, -1, 0},
                                           {-1000, 60, -1, 60},
                                           {-1001, -90, -2, -90},
                                           {1999, 0, 1, 0},
                                           {1700000000123, 1440, 1700000000, 1440}}) {
        auto sig = merge_support::signature_from_identity(GitObjectIdentity{"A U", "a@example.com", c.time_ms, c.offset});
        ASSERT_TRUE(sig.has_value()) << sig.error().message;
        EXPECT_EQ((*sig)->when.time, c.seconds) << c.time_ms;
        EXPECT_EQ((*sig)->when.offset, c.minutes);
        EXPECT_EQ((*sig)->when.sign, c.minutes < 0 ? '-' : '+');
    }
    // One minute beyond the accepted 1440 is refused and not clamped.
    auto out_of_range = merge_support::signature_from_identity(GitObjectIdentity{"A", "a@x", 0, 1441});
    ASSERT_FALSE(out_of_range.has_value());
    EXPECT_EQ(out_of_range.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(out_of_range.error().message, "git identity timezone offset is out of range");
}

TEST_F(MergeSupport, AnAttributedAuthorDoesNotStandInForTheCommitter) {
    const auto repo = repo_with_commit();
    // Only an author is supplied. Its 5000 ms become second 5, and the committer has to come from
    // somewhere else.
    const OperationAttribution author_only{std::nullopt, GitObjectIdentity{"Author", "author@x", 5000, 0},
                                           std::nullopt, std::nullopt};
    {
        RepoPtr handle = open(repo);
        auto sigs = merge_support::merge_signatures(handle.get(), author_only);
        ASSERT_TRUE(sigs.has_value()) << sigs.error().message;
        EXPECT_STREQ(sigs->first->name, "Author");
        EXPECT_EQ(sigs->first->when.time, 5);
        EXPECT_STREQ(sigs->second->name, "qov") << "no configured identity: the fallback";
        EXPECT_STREQ(sigs->second->email, "qov@localhost");
    }
    // The first handle is closed by now, and the one opened below finds the new configuration,
    // which takes precedence over the fallback.
    git_ok(repo, {"config", "user.name", "Configured"});
    git_ok(repo, {"config", "user.email", "configured@x"});
    RepoPtr handle = open(repo);
    auto sigs = merge_support::merge_signatures(handle.get(), author_only);
    ASSERT_TRUE(sigs.has_value());
    EXPECT_STREQ(sigs->second->name, "Configured");
    EXPECT_STREQ(sigs->second->email, "configured@x");

    // An empty author name fails the whole call, even though the configured committer would be
    // valid.
    const OperationAttribution invalid{std::nullopt, GitObjectIdentity{"", "a@x", std::nullopt, std::nullopt},
                                       std::nullopt, std::nullopt};
    auto refused = merge_support::merge_signatures(handle.get(), invalid);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidRequest);
}

TEST(FrozenSignatures, RebuildOnlyWhatGitCanCarry) {
    qov_test::isolate_git_environment();  // initialises the library
    const GitPreparedSignature good{"Name", "n@x", 1700000000, -120};
    // A full round trip: prepared values become a signature, which must match them and turn back
    // into equal values. The later check with 1700000001 shows that a single second is enough to
    // break the match.
    auto rebuilt = merge_support::signature_from_prepared(good);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message;
    EXPECT_TRUE(merge_support::signature_matches_prepared(rebuilt->get(), good));
    auto frozen = merge_support::prepared_signature(rebuilt->get());
    ASSERT_TRUE(frozen.has_value());
    EXPECT_EQ(*frozen, good);
    EXPECT_FALSE(merge_support::signature_matches_prepared(rebuilt->get(), GitPreparedSignature{"Name", "n@x", 1700000001, -120}));

    // Git puts angle brackets around the email in a commit header, so a name containing one cannot
    // be stored.
    auto angle = merge_support::signature_from_prepared(GitPreparedSignature{"Na<me", "n@x", 0, 0});
    ASSERT_FALSE(angle.has_value());
    EXPECT_EQ(angle.error().code, ErrorCode::MergeRecoveryRequired);
    EXPECT_EQ(angle.error().message,
              "prepared merge intent no longer matches the repository: frozen Git signature is invalid: "
              "git_identity.name contains characters Git signatures cannot represent");
    // The first signature is valid and the second has an offset of 2000 minutes, which shows that
    // the check does not stop after the first.
    auto offset = merge_support::validate_prepared_commit(
        GitPreparedCommit{"", good, GitPreparedSignature{"C", "c@x", 0, 2000}});
    ASSERT_FALSE(offset.has_value());
    EXPECT_EQ(offset.error().message,
              "prepared merge intent no longer matches the repository: frozen Git signature is invalid: "
              "git identity timezone offset is out of range");

    git_signature* not_utf8 = nullptr;
    ASSERT_EQ(git_signature_new(&not_utf8, "bad\xFF", "e@x", 0, 0), 0);
    // Takes ownership at once, so the signature is freed however the test ends.
    SignaturePtr owned(not_utf8);
    auto refused = merge_support::prepared_signature(owned.get());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "git signature name is not valid UTF-8");
}

TEST(FrozenSignatures, TheSignOfAZeroOffsetDoesNotCount) {
    qov_test::isolate_git_environment();  // initialises the library
    // The prepared form holds the offset as a plain integer, which has no minus zero. The sign is
    // therefore changed by hand on the built signature.
    auto a = merge_support::signature_from_prepared(GitPreparedSignature{"N", "e@x", 10, 0});
    auto b = merge_support::signature_from_prepared(GitPreparedSignature{"N", "e@x", 10, 0});
    ASSERT_TRUE(a.has_value() && b.has_value());
    (*b)->when.sign = '-';
    EXPECT_TRUE(merge_support::same_signature(a->get(), b->get()));
    (*b)->when.time = 11;
    EXPECT_FALSE(merge_support::same_signature(a->get(), b->get()));
}

TEST(ObjectIdText, ParsesFullIdsOfEitherFormat) {
    const std::string sha1(40, 'a');
    // The one upper-case digit at the end makes the lower-casing visible in the result.
    const std::string sha256 = std::string(63, '0') + "F";
    EXPECT_EQ(parse_full_object_id(sha1, 40), sha1);
    EXPECT_EQ(parse_full_object_id(sha256, 64), std::string(63, '0') + "f") << "answered in lower case";
    EXPECT_FALSE(parse_full_object_id(sha256, 40).has_value()) << "a SHA-256 id in a SHA-1 repository";
    EXPECT_FALSE(parse_full_object_id(sha1, 64).has_value());
    // The length is right here, so only the check for hex digits can refuse it.
    EXPECT_FALSE(parse_full_object_id(std::string(39, 'a') + "g", 40).has_value());
    EXPECT_FALSE(parse_full_object_id("", 40).has_value());
    // This check takes no format: 64 digits pass, upper case included, while 41 fit neither
    // length.
    EXPECT_TRUE(looks_like_full_object_id(sha256));
    EXPECT_FALSE(looks_like_full_object_id(std::string(41, 'a')));
}

}  // namespace
