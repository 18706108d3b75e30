/*
 * Checks how commits of several repositories are gathered into groups for a log. A commit message
 * is first reduced to a marker identity (none, a valid id or invalid), and grouping then joins
 * commits by equal id or, without a marker, by a heuristic on message, author and times. Helpers
 * build entries with readable ids and reduce groups to plain lists, so that a test can compare the
 * order and content of the whole result.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "operation/commit_log/coalesce.hpp"

namespace {

using namespace qov_core::operation::commit_log;
using namespace qov_core::operation::commit_log::coalesce;
using Kind = CommitLogGroup::Kind;

// Both ids are canonical version 7: the third block starts with 7, and the fourth with a variant
// digit, here b and 8.
const std::string uuid = "01890a5d-ac96-774b-bcce-b302099a8057";
const std::string other_uuid = "01890a5d-ac96-774b-8cce-b302099a8058";
// A valid origin line ends in exactly 64 lower-case hex digits.
const std::string origin = "QOV-Origin-URL-Hash: sha256:" + std::string(64, 'a');

// Ends without a line feed, so each case decides for itself what follows the two lines.
std::string trailers(const std::string& id) {
    return "QOV-Commit-ID: " + id + "\nQOV-Workspace-ID: ws_1";
}

// A message without a line that looks like a commit id key has no marker. Once there is such a
// line, the trailers must form a well-formed last paragraph of two or three lines after a blank
// line, and any departure makes the identity invalid instead of being ignored.
TEST(CommitLogMarker, IdentityOfAMessage) {
    struct Case {
        const char* name;
        std::string message;
        MarkerIdentity expected;
    };
    // Spotting a candidate is looser than accepting it. "qov-commit-id:" and "QOV-Commit-ID=old"
    // count as candidates and so spoil the message, but in "QOV-Commit-IDs" the extra letter makes
    // it another key. One final line feed is optional, while a second one already forms an empty
    // third line. A carriage return is tolerated as part of the workspace id but breaks the uuid.
    const Case cases[] = {
        {"two-line paragraph", "Subject\n\nBody\n\n" + trailers(uuid) + "\n", MarkerIdentity::id(uuid)},
        {"without final line feed", "Subject\n\n" + trailers(uuid), MarkerIdentity::id(uuid)},
        {"valid origin line", "Subject\n\n" + trailers(uuid) + "\n" + origin + "\n", MarkerIdentity::id(uuid)},
        {"no trailer at all", "Subject\n\nBody\n", MarkerIdentity::none()},
        {"key followed by a letter is no candidate", "Subject\n\nQOV-Commit-IDs: x\n", MarkerIdentity::none()},
        {"fourth line", "S\n\n" + trailers(uuid) + "\n" + origin + "\nMore: x\n", MarkerIdentity::invalid()},
        {"bad third line", "S\n\n" + trailers(uuid) + "\nQOV-Origin-URL-Hash: sha256:abc\n", MarkerIdentity::invalid()},
        {"origin with upper-case hex", "S\n\n" + trailers(uuid) + "\nQOV-Origin-URL-Hash: sha256:" +
                                           std::string(64, 'A') + "\n",
         MarkerIdentity::invalid()},
        {"empty third line", "S\n\n" + trailers(uuid) + "\n\n", MarkerIdentity::invalid()},
        {"text after the paragraph", "S\n\n" + trailers(uuid) + "\n\nafterwards\n", MarkerIdentity::invalid()},
        {"trailing blank line", "S\n\n" + trailers(uuid) + "\n\n\n", MarkerIdentity::invalid()},
        {"lower-case key", "S\n\nqov-commit-id: " + uuid + "\nQOV-Workspace-ID: ws_1\n", MarkerIdentity::invalid()},
        {"upper-case uuid", "S\n\n" + trailers("01890A5D-AC96-774B-BCCE-B302099A8057") + "\n",
         MarkerIdentity::invalid()},
        {"uuid of version 4", "S\n\n" + trailers("01890a5d-ac96-474b-bcce-b302099a8057") + "\n",
         MarkerIdentity::invalid()},
        {"uuid without the variant", "S\n\n" + trailers("01890a5d-ac96-774b-ccce-b302099a8057") + "\n",
         MarkerIdentity::invalid()},
        {"single-line paragraph", "S\n\nQOV-Commit-ID: " + uuid + "\n", MarkerIdentity::invalid()},
        {"no blank line", "QOV-Commit-ID: " + uuid + "\nQOV-Workspace-ID: ws_1\n", MarkerIdentity::invalid()},
        {"empty workspace id", "S\n\nQOV-Commit-ID: " + uuid + "\nQOV-Workspace-ID: \n", MarkerIdentity::invalid()},
        {"workspace line missing", "S\n\nQOV-Commit-ID: " + uuid + "\nOther: x\n", MarkerIdentity::invalid()},
        {"two candidates", "S\n\nQOV-Commit-ID=old\n\n" + trailers(uuid) + "\n", MarkerIdentity::invalid()},
        {"candidate outside the paragraph", "S\nQOV-Commit-ID: " + uuid + "\n\nQOV-Workspace-ID: ws_1\nX: y\n",
         MarkerIdentity::invalid()},
        {"carriage return stays in the line", "S\n\n" + trailers(uuid) + "\r\n", MarkerIdentity::id(uuid)},
        {"carriage return after the id", "S\n\nQOV-Commit-ID: " + uuid + "\r\nQOV-Workspace-ID: w\n",
         MarkerIdentity::invalid()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole identity, so for a valid marker the id text has to match too.
        EXPECT_EQ(marker_identity(c.message), c.expected);
    }
}

// The commit id is made of repository and time, so commit("a", ..., 100) shows up as "a-100" in
// the expected shapes. Two entries with the same repository and time would be indistinguishable
// there.
CommitLogEntry commit(const std::string& repo, const std::string& message, std::int64_t time,
                      const std::string& author = "Ada", std::int64_t author_time = -1) {
    CommitLogEntry e;
    e.target = {repo, "libs/" + repo};
    e.commit_id = repo + "-" + std::to_string(time);
    // A negative author time stands for "same as the commit time". The address is derived from the
    // name, so another author differs in both.
    e.author = {author, author + "@example.com", author_time < 0 ? time : author_time, 0};
    e.committer = {"C", "c@example.com", time, 0};
    e.message = message;
    return e;
}

// Keeps the order of groups and of the entries within them, so a comparison fails if either
// changes.
std::vector<std::vector<std::string>> shape(const std::vector<CommitLogGroup>& groups) {
    std::vector<std::vector<std::string>> out;
    for (const auto& g : groups) {
        std::vector<std::string> ids;
        for (const auto& e : g.entries) ids.push_back(e.commit_id);
        out.push_back(ids);
    }
    return out;
}

std::vector<Kind> kinds(const std::vector<CommitLogGroup>& groups) {
    std::vector<Kind> out;
    for (const auto& g : groups) out.push_back(g.kind);
    return out;
}

using Ids = std::vector<std::vector<std::string>>;

// Commits join when message and author are equal, the repositories differ, and commit times and
// author times each lie within ten seconds, the limit included. Each case below breaks one of
// these conditions.
TEST(CommitLogGrouping, HeuristicJoinsEqualCommitsOfOtherRepositoriesWithinTenSeconds) {
    const std::vector<CommitLogEntry> ten_apart{commit("a", "fix\n", 100), commit("b", "fix\n", 110)};
    auto groups = assemble_commit_log_groups(ten_apart, true);
    EXPECT_EQ(shape(groups), (Ids{{"a-100", "b-110"}}));
    EXPECT_EQ(kinds(groups), std::vector<Kind>{Kind::Heuristic});
    EXPECT_EQ(groups[0].time, 110);  // the latest member, not the first

    // One second more than above, 111 - 100 = 11, and both commits stay alone.
    const std::vector<CommitLogEntry> eleven_apart{commit("a", "fix\n", 100), commit("b", "fix\n", 111)};
    EXPECT_EQ(kinds(assemble_commit_log_groups(eleven_apart, true)), (std::vector<Kind>{Kind::Single, Kind::Single}));

    // The commit times are equal, but the author times are 61 - 50 = 11 seconds apart, so the
    // author time has a limit of its own.
    const std::vector<CommitLogEntry> author_times_apart{commit("a", "fix\n", 100, "Ada", 50),
                                                         commit("b", "fix\n", 100, "Ada", 61)};
    EXPECT_EQ(assemble_commit_log_groups(author_times_apart, true).size(), 2u);

    // Just one second apart, yet a heuristic group takes no second commit from the same
    // repository.
    const std::vector<CommitLogEntry> same_repository{commit("a", "fix\n", 100), commit("a", "fix\n", 101)};
    EXPECT_EQ(assemble_commit_log_groups(same_repository, true).size(), 2u);

    const std::vector<CommitLogEntry> other_author{commit("a", "fix\n", 100), commit("b", "fix\n", 100, "Bob")};
    EXPECT_EQ(assemble_commit_log_groups(other_author, true).size(), 2u);

    // The limit holds for the group as a whole, not from neighbour to neighbour: 16 is 8 seconds
    // after "b-8" but 16 after "a-0", so the third commit starts a group of its own.
    const std::vector<CommitLogEntry> spread{commit("a", "fix\n", 0), commit("b", "fix\n", 8), commit("c", "fix\n", 16)};
    EXPECT_EQ(shape(assemble_commit_log_groups(spread, true)), (Ids{{"a-0", "b-8"}, {"c-16"}}));
}

// An equal id joins commits whatever their times, but a group holds a repository once. A commit
// with a marker stays of kind Marker even when it is alone.
TEST(CommitLogGrouping, MarkersJoinByCommitIdOncePerRepository) {
    const std::string marked = "Update\n\n" + trailers(uuid) + "\n";
    // The same id with blank lines at the end, which makes the marker invalid. Such commits are
    // kept apart even from each other, although "d" and "e" agree in message, author and time and
    // would otherwise meet the heuristic.
    const std::string broken = "Update\n\n" + trailers(uuid) + "\n\n\n";
    // "a-100" and "b-5000" share the id and join. "a-101" has it too, but repository a is already
    // in that group, so it opens a second one with the same marker.
    const std::vector<CommitLogEntry> entries{
        commit("a", marked, 100),
        commit("b", marked, 5000),  // whatever the times
        commit("a", marked, 101),   // one repository only once per group
        commit("c", "Update\n\n" + trailers(other_uuid) + "\n", 100),
        commit("d", broken, 100),
        commit("e", broken, 100),  // never joins an opaque group
        commit("f", "plain\n", 100),
    };
    const auto groups = assemble_commit_log_groups(entries, true);
    EXPECT_EQ(shape(groups), (Ids{{"a-100", "b-5000"}, {"a-101"}, {"c-100"}, {"d-100"}, {"e-100"}, {"f-100"}}));
    EXPECT_EQ(kinds(groups), (std::vector<Kind>{Kind::Marker, Kind::Marker, Kind::Marker, Kind::MarkerInvalid,
                                                Kind::MarkerInvalid, Kind::Single}));
    EXPECT_EQ(groups[0].marker_id, uuid);
    // The time of a marker group is that of its latest member, here 4900 seconds after the first.
    EXPECT_EQ(groups[0].time, 5000);
    EXPECT_EQ(groups[2].marker_id, other_uuid);
}

// With grouping on, the first two entries would join by marker and the last two by heuristic.
// Messages are still examined when it is off, which is how "c" is flagged for the text after its
// trailers.
TEST(CommitLogGrouping, GroupingOffShowsEveryEntryAloneButStillFlagsMalformedTrailers) {
    const std::vector<CommitLogEntry> entries{
        commit("a", "Update\n\n" + trailers(uuid) + "\n", 100),
        commit("b", "Update\n\n" + trailers(uuid) + "\n", 100),
        commit("c", "Update\n\n" + trailers(uuid) + "\n\nlater\n", 100),
        commit("d", "fix\n", 100),
        commit("e", "fix\n", 100),
    };
    const auto groups = assemble_commit_log_groups(entries, false);
    EXPECT_EQ(kinds(groups),
              (std::vector<Kind>{Kind::Single, Kind::Single, Kind::MarkerInvalid, Kind::Single, Kind::Single}));
    // A valid marker leaves no trace when grouping is off: the kind is Single and no id is stored.
    EXPECT_TRUE(groups[0].marker_id.empty());
}

TEST(CommitLogGrouping, OriginHashAndUuidChecks) {
    EXPECT_TRUE(valid_origin_url_hash(origin));
    EXPECT_FALSE(valid_origin_url_hash(origin + "a"));
    // "sha1:" is two characters shorter than "sha256:", and the 66 digits make up for it. The line
    // has the right length, so it must be the prefix that is refused.
    EXPECT_FALSE(valid_origin_url_hash("QOV-Origin-URL-Hash: sha1:" + std::string(66, 'a')));
    EXPECT_TRUE(canonical_uuid_v7(uuid));
    // Variant digit 9 is accepted, as are the b and 8 of the constants above, while the marker
    // cases refuse c.
    EXPECT_TRUE(canonical_uuid_v7("01890a5d-ac96-774b-9cce-b302099a8057"));
    // One digit short, 35 characters instead of 36.
    EXPECT_FALSE(canonical_uuid_v7("01890a5d-ac96-774b-bcce-b302099a805"));
    // The length is right here, but an x stands where the first hyphen belongs, so the positions
    // of the hyphens are checked as well.
    EXPECT_FALSE(canonical_uuid_v7("01890a5dxac96-774b-bcce-b302099a8057"));
}

}  // namespace
