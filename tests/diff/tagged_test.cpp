/*
 * Checks the narrowing of a diff plan to the targets that carry all requested local tags. The
 * fixture builds a root repository and three member repositories with different tags, and the
 * tests pass plans over them to the narrowing function. Targets lacking a tag move to the excluded
 * list with a reason, while a result that would be empty, or a tag found nowhere, is an error. The
 * helpers that find missing tags, validate the outcome and quote names are also called directly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diff/tagged.hpp"
#include "support/git_fixture.hpp"
#include "support/model_error_print.hpp"
#include "workspace_ops/workspace_fixture.hpp"

namespace {

using namespace qov_core::diff::tagged;
using qov_core::ErrorCode;
using qov_core::ModelError;
using qov_core::diff::plan::DiffPlan;
using qov_core::diff::plan::ExcludedTarget;
using qov_core::diff::plan::ExclusionKind;
using qov_core::diff::plan::PlannedTarget;
using qov_core::diff::plan::PlanScope;
using Strings = std::vector<std::string>;

// The root carries the local tags a and b, app only a, lib only b, doc only ab.
class ExactTags : public qov_test::GitTest {
protected:
    void SetUp() override {
        root_ = repo_with_commit("ws");
        for (const char* tag : {"a", "b"}) qov_test::git_ok(root_, {"tag", tag});
        for (const char* name : {"app", "lib", "doc"}) {
            // Each member is a repository of its own inside the root's directory, so its tags are
            // separate from the root's. The root's tags a and b must not count for a member.
            qov_test::init_repo(root_ / name);
            qov_test::commit_file(root_ / name, "x.txt", "x\n", "x");
        }
        qov_test::git_ok(root_ / "app", {"tag", "a"});
        qov_test::git_ok(root_ / "doc", {"tag", "ab"});
        qov_test::git_ok(root_ / "lib", {"tag", "b"});
    }

    // Builds a member target with fixed pathspec data; the tests vary just the id and path, which
    // reappear in the exclusion texts.
    static PlannedTarget target(const std::string& id, const std::string& path) {
        return PlannedTarget{{"src"}, {}, PlanScope::of(qov_workspace_ops_test::member(id, path)), {}, {}, {}};
    }
    static PlannedTarget root() { return PlannedTarget{{}, {".qov"}, PlanScope::root(), {}, {}, {}}; }

    std::filesystem::path root_;
};

TEST_F(ExactTags, KeepsTargetsWithEveryTagAndExcludesTheRestAfterThePlansOwn) {
    // An exclusion already in the plan, with a different kind, must survive narrowing unchanged
    // and stay ahead of the new ones.
    const ExcludedTarget earlier{PlanScope::root(), "s1", "earlier", ExclusionKind::NotRecorded};
    const DiffPlan plan{{root(), target("mem_app", "app"), target("mem_lib", "lib"), target("mem_doc", "doc")}, {earlier}};
    // The tags are asked for as b, a, and the messages must keep that order: doc lacks both and
    // reports 'b', 'a', not the sorted order.
    const auto got = narrow_plan_to_exact_tags(root_, plan, Strings{"b", "a"});
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->targets, std::vector<PlannedTarget>{root()});
    EXPECT_EQ(got->excluded,
              (std::vector<ExcludedTarget>{
                  earlier,
                  {plan.targets[1].scope, {}, "member 'mem_app' at 'app' does not contain local tag 'b'",
                   ExclusionKind::MissingLocalTags},
                  {plan.targets[2].scope, {}, "member 'mem_lib' at 'lib' does not contain local tag 'a'",
                   ExclusionKind::MissingLocalTags},
                  {plan.targets[3].scope, {}, "member 'mem_doc' at 'doc' does not contain local tags 'b', 'a'",
                   ExclusionKind::MissingLocalTags},
              }));
}

TEST_F(ExactTags, RefusesTagsFoundNowhereBeforeAnEmptyResult) {
    struct Case {
        const char* name;
        std::vector<PlannedTarget> targets;
        Strings tags;
        std::string message;
    };
    // Two errors are told apart. With app holding a and lib holding b, both tags exist but no
    // target has the two, so the combined message is used. With a and x, the root and app both
    // hold a, but x is nowhere, so x alone is named. An empty plan counts as a tag found nowhere.
    const Case cases[] = {
        {"each_tag_elsewhere", {target("mem_app", "app"), target("mem_lib", "lib")}, {"a", "b"},
         "no selected diff target contains all requested local tags 'a', 'b'"},
        {"one_tag_nowhere", {root(), target("mem_app", "app")}, {"a", "x"},
         "local tag 'x' was not found in any selected diff target"},
        // Names are compared whole: "ab" is no "a".
        {"prefix_is_no_match", {target("mem_doc", "doc")}, {"a"},
         "local tag 'a' was not found in any selected diff target"},
        {"empty_plan", {}, {"a"}, "local tag 'a' was not found in any selected diff target"},
    };
    for (const auto& c : cases) {
        const auto got = narrow_plan_to_exact_tags(root_, DiffPlan{c.targets, {}}, c.tags);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), ModelError(ErrorCode::TagNotFound, c.message)) << c.name;
    }
}

TEST_F(ExactTags, ATagListThatCannotBeReadNamesTheRepository) {
    // No repository was created at "gone". The read failure must be returned as an error naming
    // the member, and not be taken for a repository without tags.
    const auto got = narrow_plan_to_exact_tags(root_, DiffPlan{{target("mem_gone", "gone")}, {}}, Strings{"a"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, ErrorCode::GitCommandFailed);
    EXPECT_TRUE(got.error().message.starts_with("member 'mem_gone' at 'gone': ")) << got.error().message;
    EXPECT_EQ(got.error().member_id, "mem_gone");
    EXPECT_EQ(got.error().member_path, "gone");
}

TEST_F(ExactTags, MissingTagsKeepRequestOrderAndRepeats) {
    // app holds a alone. Dropping it from b, a, b, ab leaves b, b, ab: repeats stay, and "ab" is
    // not satisfied by "a".
    EXPECT_EQ(missing_exact_local_tags(root_ / "app", Strings{"b", "a", "b", "ab"}), (Strings{"b", "b", "ab"}));
    EXPECT_EQ(missing_exact_local_tags(root_, Strings{"a"}), Strings{});
}

TEST(ExactTagValidation, TheCommitLogUsesTheSameTextsWithItsLabel) {
    const Strings tags = {"a", "b"};
    // The flags run parallel to the tags, so the second one marks b as found nowhere. This error
    // is given even though the kept count is 1.
    const auto nowhere = validate_exact_tag_narrowing(tags, {true, false}, 1, "log");
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error(), ModelError(ErrorCode::TagNotFound, "local tag 'b' was not found in any selected log target"));
    // Both tags were seen somewhere but no target was kept, which selects the other message. The
    // label replaces "diff" in the text.
    const auto none_kept = validate_exact_tag_narrowing(tags, {true, true}, 0, "log");
    ASSERT_FALSE(none_kept.has_value());
    EXPECT_EQ(none_kept.error(),
              ModelError(ErrorCode::TagNotFound, "no selected log target contains all requested local tags 'a', 'b'"));
    EXPECT_TRUE(validate_exact_tag_narrowing(tags, {true, true}, 1, "log").has_value());
    EXPECT_EQ(quote_names(Strings{}), "");
    EXPECT_EQ(quote_names(Strings{"x"}), "'x'");
}

}  // namespace
