/*
 * Checks how a member's Git head turns into a label and how members are then grouped by label. The
 * first test feeds head states to branch_label; the other two build statuses with labelled() and
 * pass them to branch_groups_and_differences, which returns the groups and a difference for each
 * group outside the majority. Labels are set by hand in the grouping tests, so those do not depend
 * on how branch_label forms them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status/branch_groups.hpp"

namespace {

using qov_core::git::GitHeadState;
using qov_core::protocol::messages::GitMemberBranchStatus;
using qov_core::status::branch_groups_and_differences;
using qov_core::status::branch_label;
using Strings = std::vector<std::string>;

// A branch name wins whenever there is one, with or without a commit; "unborn" appears when both
// branch and oid are absent. A detached label keeps at most twelve characters of the oid, so the
// three-character "abc" is used whole.
TEST(BranchLabel, BranchUnbornOrDetachedAtTwelveCharacters) {
    const std::string oid = "0123456789abcdef0123456789abcdef01234567";
    const struct {
        GitHeadState head;
        std::string label;
    } cases[] = {
        {{"main", oid, false}, "main"},
        {{"main", std::nullopt, false}, "main"},  // on a branch that has no commit yet
        {{std::nullopt, std::nullopt, false}, "unborn"},
        {{std::nullopt, oid, true}, "detached@0123456789ab"},
        {{std::nullopt, std::string("abc"), true}, "detached@abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(branch_label(c.head), c.label);
}

// The path is derived from the id, "b" giving "repos/b", and both the path checks and the expected
// messages below rely on that.
GitMemberBranchStatus labelled(const std::string& id, const std::string& label) {
    GitMemberBranchStatus s;
    s.member_id = id;
    s.member_path = "repos/" + id;
    s.label = label;
    return s;
}

// Holds what varies between the differences of one case; the majority label is the same for them
// and sits in the case.
struct ExpectedDifference {
    std::string label;
    Strings ids;
    std::string message;
};

TEST(BranchGroups, GroupsInLabelOrderAndNamesTheMinorityGroups) {
    const struct {
        const char* name;
        std::vector<GitMemberBranchStatus> statuses;
        Strings labels;       // groups in order
        std::string majority;  // of every difference
        std::vector<ExpectedDifference> differences;
    } cases[] = {
        {"nothing", {}, {}, "", {}},
        {"one group, no difference", {labelled("a", "main"), labelled("b", "main")}, {"main"}, "", {}},
        {"two against one",
         {labelled("a", "main"), labelled("b", "dev"), labelled("c", "main")},
         {"dev", "main"},
         "main",
         {{"dev", {"b"}, "repos/b differs from majority branch main"}}},
        {"a tie goes to the smallest label",
         {labelled("a", "main"), labelled("b", "main"), labelled("c", "dev"), labelled("d", "dev")},
         {"dev", "main"},
         "dev",
         {{"main", {"a", "b"}, "repos/a, repos/b differs from majority branch dev"}}},
        {"byte order puts upper case first",
         {labelled("a", "main"), labelled("b", "Main")},
         {"Main", "main"},
         "Main",
         {{"main", {"a"}, "repos/a differs from majority branch Main"}}},
        {"detached and unborn groups are ordinary groups",
         {labelled("a", "unborn"), labelled("b", "detached@0123456789ab"), labelled("c", "topic"),
          labelled("d", "topic")},
         {"detached@0123456789ab", "topic", "unborn"},
         "topic",
         {{"detached@0123456789ab", {"b"}, "repos/b differs from majority branch topic"},
          {"unborn", {"a"}, "repos/a differs from majority branch topic"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = branch_groups_and_differences(c.statuses);
        Strings labels;
        for (const auto& g : got.groups) {
            labels.push_back(g.label);
            // The loop below indexes both lists with one counter, so unequal lengths have to stop
            // the test here.
            ASSERT_EQ(g.member_ids.size(), g.member_paths.size());
            for (std::size_t i = 0; i < g.member_ids.size(); ++i) {
                EXPECT_EQ(g.member_paths[i], "repos/" + g.member_ids[i]);
            }
        }
        EXPECT_EQ(labels, c.labels);
        // Differences are matched by position, and they follow label order: "detached@..." comes
        // before "unborn" in the last case.
        ASSERT_EQ(got.differences.size(), c.differences.size());
        for (std::size_t i = 0; i < c.differences.size(); ++i) {
            const auto& d = got.differences[i];
            EXPECT_EQ(d.label, c.differences[i].label);
            EXPECT_EQ(d.majority_label, c.majority);
            EXPECT_EQ(d.member_ids, c.differences[i].ids);
            EXPECT_EQ(d.message, c.differences[i].message);
        }
    }
}

// The three "main" members come back as z, m, b, the input order and not sorted by id. Their group
// is at index 1 because "dev" sorts before "main".
TEST(BranchGroups, MembersKeepTheirListOrderInsideAGroup) {
    const auto got = branch_groups_and_differences(
        {labelled("z", "main"), labelled("a", "dev"), labelled("m", "main"), labelled("b", "main")});
    ASSERT_EQ(got.groups.size(), 2u);
    EXPECT_EQ(got.groups[1].member_ids, (Strings{"z", "m", "b"}));
    EXPECT_EQ(got.groups[1].member_paths, (Strings{"repos/z", "repos/m", "repos/b"}));
}

}  // namespace
