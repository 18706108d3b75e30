/*
 * Checks the local-clone transport against real git repositories on disk, then the free helpers
 * that parse object ids, map backend errors and render a peer path. The repository tests start
 * from a working repository and its bare copy, use git to move one side ahead where a case needs
 * it, act through the transport, and compare the outcome with what `rev_parse` or the files show.
 * Failures come back as values, so a test first picks the error alternative and then looks at its
 * path, reference or message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git/backend.hpp"
#include "local_clone/transport/transport.hpp"
#include "model/text.hpp"
#include "support/git_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace terr = qov_local_import::transport_error;
using qov_core::ErrorCode;
using qov_core::git::Git2Repository;
using qov_core::local_clone::transport::BackendLocalTransport;
using qov_core::local_clone::transport::local_peer;
using qov_core::local_clone::transport::map_error;
using qov_core::local_clone::transport::object_id_from_hex;
using qov_local_import::TransportError;
using qov_repo_contract::ObjectFormat;
using qov_test::commit_file;
using qov_test::git_ok;
using qov_test::rev_parse;

// A working repository "work" with one commit on main and a tag, and "peer.git", a bare copy of it.
class LocalTransport : public qov_test::GitTest {
  protected:
    void SetUp() override {
        work = repo_with_commit("work");
        // The tag has to exist before the clone, or the bare copy would lack it. After SetUp both
        // sides hold the same commit, so a later commit in `work` leaves `peer` exactly one
        // behind.
        git_ok(work, {"tag", "v1"});
        peer = dir("peer.git");
        git_ok(tmp_.path(), {"clone", "-q", "--bare", work.string(), peer.string()});
    }

    // Uses EXPECT because a gtest ASSERT cannot return from a non-void function. A failure is
    // recorded and the empty string returned, which equals no commit id.
    std::string head_of(const fs::path& repository) {
        auto id = transport.resolve_source(repository, std::nullopt);
        EXPECT_TRUE(id.has_value()) << (id ? "" : qov_local_import::display(id.error()));
        return id ? id->to_hex() : "";
    }

    // Must stay declared above `transport`, which is constructed from it: members are initialised
    // in declaration order.
    Git2Repository git = Git2Repository::make();
    BackendLocalTransport transport{git};
    fs::path work;
    fs::path peer;
};

TEST_F(LocalTransport, ResolvesHeadAndRefsAndNamesWhatDoesNotResolve) {
    const std::string head = rev_parse(work, "HEAD");
    EXPECT_EQ(head_of(work), head);
    // A plain `git tag` makes a lightweight tag, a ref that points straight at the commit, so the
    // id equals HEAD's and no tag object needs peeling.
    const auto tagged = transport.resolve_source(work, "refs/tags/v1");
    ASSERT_TRUE(tagged.has_value());
    EXPECT_EQ(tagged->to_hex(), head);
    EXPECT_EQ(tagged->format(), ObjectFormat::Sha1);

    const auto missing = transport.resolve_source(work, "refs/heads/nowhere");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), TransportError(terr::Repository{work, "ref refs/heads/nowhere does not resolve"}));

    const fs::path unborn = dir("unborn");
    qov_test::init_repo(unborn);
    // With no commit yet, HEAD names a branch that does not exist. That is reported as an error
    // rather than as an empty id.
    const auto empty = transport.resolve_source(unborn, std::nullopt);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), TransportError(terr::Repository{unborn, "HEAD is unborn"}));

    // A directory that is no repository is the repository's failure, with the library's text.
    const fs::path plain = dir("plain");
    fs::create_directories(plain);
    const auto none = transport.resolve_source(plain, std::nullopt);
    ASSERT_FALSE(none.has_value());
    const auto* failure = std::get_if<terr::Repository>(&none.error());
    ASSERT_NE(failure, nullptr) << qov_local_import::display(none.error());
    EXPECT_EQ(failure->path, plain);
    EXPECT_FALSE(failure->message.empty());
}

TEST_F(LocalTransport, ReadsRefsAndFetchesOnlyTheNamedDestination) {
    // This commit is made after the clone, so it exists only in `work` until the fetch brings it
    // over.
    const std::string ahead = commit_file(work, "a.txt", "a\n", "ahead");
    const std::string import_ref = "refs/qov/local-imports/xfer_test";
    EXPECT_EQ(transport.ref_exists(peer, import_ref), false);
    // Two layers are checked: the outer result says the read worked, the inner optional says the
    // ref is absent. An absent ref is therefore not an error here, unlike in `resolve_source`.
    const auto absent = transport.read_ref(peer, import_ref);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());

    // The first argument is the repository that receives and the second the one read from. `HEAD`
    // is the source's current commit, and the leading plus lets the destination ref move even when
    // that is no fast-forward.
    ASSERT_TRUE(transport.fetch_anonymous(peer, work, {"+HEAD:" + import_ref}).has_value());
    EXPECT_EQ(transport.ref_exists(peer, import_ref), true);
    const auto read = transport.read_ref(peer, import_ref);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->to_hex(), ahead);
    EXPECT_NE(rev_parse(peer, "refs/heads/main"), ahead) << "only the import ref moved";

    // A peer that is not a local path is refused by the backend as not local.
    const auto remote = transport.fetch_anonymous(peer, fs::path("git@example.com:team/repo.git"), {"+HEAD:" + import_ref});
    ASSERT_FALSE(remote.has_value());
    EXPECT_TRUE(std::holds_alternative<terr::NotLocal>(remote.error())) << qov_local_import::display(remote.error());
}

TEST_F(LocalTransport, PushesIntoABarePeerAndReportsTheLibrarysRefusalOfANonBareOne) {
    const std::string ahead = commit_file(work, "a.txt", "a\n", "ahead");
    ASSERT_TRUE(transport.push_anonymous(work, peer, "refs/heads/main:refs/heads/main").has_value());
    EXPECT_EQ(rev_parse(peer, "refs/heads/main"), ahead);

    const fs::path checkout = dir("checkout");
    git_ok(tmp_.path(), {"clone", "-q", peer.string(), checkout.string()});
    const std::string config_before = qov_test::read_file(checkout / ".git" / "config");
    commit_file(work, "b.txt", "b\n", "further");
    // The target branch is new and not the one checked out, so the refusal concerns the peer being
    // non-bare and not an update of its current branch. The error names the pushing repository,
    // `work`, not the peer.
    const auto refused = transport.push_anonymous(work, checkout, "refs/heads/main:refs/heads/incoming");
    ASSERT_FALSE(refused.has_value());
    const auto* failure = std::get_if<terr::Repository>(&refused.error());
    ASSERT_NE(failure, nullptr) << qov_local_import::display(refused.error());
    EXPECT_EQ(failure->path, work);
    EXPECT_NE(failure->message.find("non-bare"), std::string::npos) << failure->message;
    EXPECT_EQ(qov_test::run_git_in(checkout, {"rev-parse", "--verify", "-q", "refs/heads/incoming"}).exit_code, 1);
    EXPECT_EQ(qov_test::read_file(checkout / ".git" / "config"), config_before) << "the peer's configuration stays";
}

TEST_F(LocalTransport, ARejectedPushNamesItsRefspec) {
    const fs::path other = dir("other");
    git_ok(tmp_.path(), {"clone", "-q", peer.string(), other.string()});
    commit_file(other, "theirs.txt", "theirs\n", "theirs");
    git_ok(other, {"push", "-q", "origin", "main"});
    // Both sides now have their own commit on top of the shared one. Neither contains the other,
    // and the refspec has no leading plus, so the push cannot fast-forward and is rejected.
    commit_file(work, "ours.txt", "ours\n", "ours");

    const std::string refspec = "refs/heads/main:refs/heads/main";
    const auto refused = transport.push_anonymous(work, peer, refspec);
    ASSERT_FALSE(refused.has_value());
    const auto* rejected = std::get_if<terr::Rejected>(&refused.error());
    ASSERT_NE(rejected, nullptr) << qov_local_import::display(refused.error());
    EXPECT_EQ(rejected->reference, refspec);
    EXPECT_TRUE(rejected->message.starts_with(peer.string() + " rejected " + refspec + ": ")) << rejected->message;
}

TEST(LocalTransportIds, ObjectIdsAreReadByTheirWidth) {
    const std::string sha1(40, 'a');
    // 63 zeros and one `F` make the 64 digits of a SHA-256 id. The capital shows that upper case
    // is accepted and that `to_hex` gives it back as `f`.
    const std::string sha256 = std::string(63, '0') + "F";
    struct Row {
        std::string text;
        std::optional<ObjectFormat> format;  // none: refused
        std::string refusal;
    };
    const std::vector<Row> rows{
        {sha1, ObjectFormat::Sha1, ""},
        {sha256, ObjectFormat::Sha256, ""},
        {"", std::nullopt, "object id `` has 0 hex digits"},
        {"abc", std::nullopt, "object id `abc` has 3 hex digits"},
        {std::string(41, 'a'), std::nullopt, "object id `" + std::string(41, 'a') + "` has 41 hex digits"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto id = object_id_from_hex(row.text);
        if (row.format) {
            ASSERT_TRUE(id.has_value()) << qov_local_import::display(id.error());
            EXPECT_EQ(id->format(), *row.format);
            EXPECT_EQ(id->to_hex(), qov_core::model::ascii_lowered(row.text));
        } else {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error(), TransportError(terr::Other{row.refusal}));
        }
    }
    // The right width with a digit that is not hexadecimal: the parser's own text.
    const auto bad = object_id_from_hex(std::string(39, 'a') + "g");
    // 39 letters and a `g` make 40 characters, so the width check passes and the failure comes
    // from reading the digits. The missing "hex digits" phrase tells the two refusals apart.
    ASSERT_FALSE(bad.has_value());
    const auto* other = std::get_if<terr::Other>(&bad.error());
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->message.empty());
    EXPECT_EQ(other->message.find("hex digits"), std::string::npos) << other->message;
}

TEST(LocalTransportIds, BackendErrorsMapByCodeKeepingOnlyTheMessage) {
    const fs::path repository = "/tmp/r";
    struct Row {
        ErrorCode code;
        TransportError mapped;
    };
    // Only the repository alternative carries the path. A rejection is mapped with an empty
    // reference because `map_error` is given no refspec; the push test above expects it filled in.
    const std::vector<Row> rows{
        {ErrorCode::InvalidRequest, terr::NotLocal{"the text"}},
        {ErrorCode::RemoteRejected, terr::Rejected{"", "the text"}},
        {ErrorCode::GitCommandFailed, terr::Repository{repository, "the text"}},
        {ErrorCode::IoError, terr::Repository{repository, "the text"}},
    };
    for (const Row& row : rows) {
        qov_core::model::ModelError error{row.code, "the text"};
        // Set so that the comparison would expose a mapping that let more than the message
        // through.
        error.member_id = "mem_x";
        EXPECT_EQ(map_error(repository, error), row.mapped) << static_cast<int>(row.code);
    }
    EXPECT_EQ(local_peer(fs::path("/srv/work tree")), "/srv/work tree");
    // The byte 0xFF is never valid UTF-8, so it comes out as U+FFFD, whose encoding is EF BF BD.
    // The space in the path above passes unchanged.
    EXPECT_EQ(local_peer(fs::path(std::string("/srv/\xff"))), "/srv/\xEF\xBF\xBD");
}

}  // namespace
