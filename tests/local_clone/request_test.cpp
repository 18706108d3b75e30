// The request checks of the clone-local command and of a family merge, in their order.

#include <functional>

#include <gmock/gmock.h>

#include "local_clone/request.hpp"
#include "model/error_code.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
namespace request = qov_core::local_clone::request;
using qov_core::ErrorCode;

// What a check answers: "ok" or "{code}: {message}".
template <class T>
std::string answer(const qov_core::Result<T>& result) {
    if (result) return "ok";
    // The code name is part of the text, so a case fails when the wording is right but the code is
    // not.
    return fmt::format("{}: {}", qov_core::model::error_code_name(result.error().code), result.error().message);
}

// Starts from a default selection, which the request check accepts as no selection at all, so a
// refusal comes from the field that `edit` sets.
msg::Selection selecting(std::function<void(msg::Selection&)> edit) {
    msg::Selection selection;
    edit(selection);
    return selection;
}

// One change to a request that is otherwise accepted, and the text `answer` must give for it.
// `name` becomes part of the test's name, so it must be unique in its table and use only letters,
// digits and underscores.
struct CloneCase {
    std::string_view name;
    std::function<void(msg::CloneLocalWorkspaceRequest&)> edit;
    std::string expected;
};

// These strings must stay above `clone_cases`: objects in one source file are initialized in order
// of definition, and the table copies them while it is built.
const std::string target_selection =
    "InvalidRequest: local operations address a whole workspace and do not accept target selection";
const std::string copy_unsupported =
    "UnsupportedOperation: local create from an explicit copy source (--from <name|path>) is not supported by this "
    "qov-core build";
const std::string dry_run_unsupported =
    "UnsupportedOperation: local create with dry_run is not supported by this qov-core build";

// Entries that break two rules fix the order of the checks: selection before name, name before
// branch, dest before copy_source, and dry_run before an unsupported copy source. Swapping two
// checks in the validator can leave the single-fault entries passing, so a new check needs such a
// pair too.
const CloneCase clone_cases[] = {
    {"Plain", [](auto&) {}, "ok"},
    {"EmptySelection", [](auto& r) { r.meta.selection = msg::Selection{}; }, "ok"},
    {"AllMembers", [](auto& r) { r.meta.selection = selecting([](auto& s) { s.all = true; }); }, target_selection},
    {"AllFalse", [](auto& r) { r.meta.selection = selecting([](auto& s) { s.all = false; }); }, "ok"},
    {"MemberToken", [](auto& r) { r.meta.selection = selecting([](auto& s) { s.members = {"m"}; }); },
     target_selection},
    {"PathToken", [](auto& r) { r.meta.selection = selecting([](auto& s) { s.paths = {"p"}; }); }, target_selection},
    {"SelectorToken", [](auto& r) { r.meta.selection = selecting([](auto& s) { s.selectors = {"@x"}; }); },
     target_selection},
    {"ExcludeToken", [](auto& r) { r.meta.selection = selecting([](auto& s) { s.exclude = {"m"}; }); },
     target_selection},
    {"SelectionBeforeName",
     [](auto& r) {
         // Either line alone would be refused; the selection's refusal is the one returned.
         r.meta.selection = selecting([](auto& s) { s.all = true; });
         r.name = "";
     },
     target_selection},
    {"EmptyName", [](auto& r) { r.name = ""; }, "InvalidRequest: invalid clone name: a clone name must not be empty"},
    {"ControlCharacterInName", [](auto& r) { r.name = "fe\x01t"; },
     "InvalidRequest: invalid clone name: a clone name must not contain \\u{1}"},
    {"ReservedName", [](auto& r) { r.name = "root"; }, "InvalidRequest: invalid clone name: `root` is a reserved name"},
    {"NameBeforeBranch",
     [](auto& r) {
         // The mode stays at its default, where a branch is refused as well (see VerbatimBranch),
         // yet the leading space in the name is answered first.
         r.name = " feat";
         r.branch = "main";
     },
     "InvalidRequest: invalid clone name: a clone name must not start or end with whitespace"},
    {"VerbatimBranch", [](auto& r) { r.branch = "main"; },
     "InvalidRequest: -b <branch> is accepted only with --clean or --bare"},
    {"VerbatimBlankBranch", [](auto& r) { r.branch = " "; },
     "InvalidRequest: -b <branch> is accepted only with --clean or --bare"},
    {"CleanBlankBranch",
     [](auto& r) {
         // Clean mode admits a branch, so the blank text reaches its own check. In the default
         // mode a blank branch gets the refusal about the mode instead.
         r.mode = msg::LocalCloneMode::clean;
         r.branch = " \t";
     },
     "InvalidRequest: -b <branch> must not be empty"},
    // The mode is the command's to refuse, not the request check's.
    {"BareBranch",
     [](auto& r) {
         r.mode = msg::LocalCloneMode::bare;
         r.branch = "main";
     },
     "ok"},
    {"BlankDest", [](auto& r) { r.dest = "\u3000"; }, "InvalidRequest: dest must not be empty when supplied"},
    {"DestBeforeCopySource",
     [](auto& r) {
         r.dest = "";
         r.copy_source = "";
     },
     "InvalidRequest: dest must not be empty when supplied"},
    {"BlankCopySource", [](auto& r) { r.copy_source = " "; },
     "InvalidRequest: copy_source (--from <name|path>) must not be empty when supplied"},
    {"CopySource", [](auto& r) { r.copy_source = "feat"; }, copy_unsupported},
    {"CopySourceWithDryRun",
     [](auto& r) {
         // The source is not blank, so it passes the check for empty text, and both requests left
         // are unsupported ones; the dry-run refusal wins.
         r.copy_source = "feat";
         r.meta.dry_run = true;
     },
     dry_run_unsupported},
    {"DryRun", [](auto& r) { r.meta.dry_run = true; }, dry_run_unsupported},
    {"DryRunFalse", [](auto& r) { r.meta.dry_run = false; }, "ok"},
};

// Adds nothing to the base; it gives the clone table its own fixture name, apart from the merge
// table's.
class CloneLocalRequest : public ::testing::TestWithParam<CloneCase> {};

TEST_P(CloneLocalRequest, ChecksInOrder) {
    msg::CloneLocalWorkspaceRequest r;
    // Set before the edit runs, so that a case can replace it, and valid, so that cases about
    // other fields get past the name check.
    r.name = "feat";
    GetParam().edit(r);
    EXPECT_EQ(answer(request::validate_clone_local(r)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(LocalRequest, CloneLocalRequest, ::testing::ValuesIn(clone_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The blank checks only ask whether there is text besides whitespace. Values that pass come back
// untrimmed, so " main " keeps both spaces. The mode has to be clean here, or the branch would be
// refused.
TEST(LocalRequest, AnAcceptedCloneKeepsItsFieldsAsRequested) {
    msg::CloneLocalWorkspaceRequest r;
    r.name = "feat";
    r.dest = " ../x ";
    r.mode = msg::LocalCloneMode::clean;
    r.branch = " main ";
    const auto validated = request::validate_clone_local(r);
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->name.text(), "feat");
    EXPECT_EQ(validated->dest, " ../x ");
    EXPECT_EQ(validated->branch, " main ");
    EXPECT_EQ(validated->mode, msg::LocalCloneMode::clean);
}

// The merge counterpart of `CloneCase`, with an edit that works on a start request whose source is
// "feat".
struct MergeCase {
    std::string_view name;
    std::function<void(msg::MergeRequest&)> edit;
    std::string expected;
};

// Pairs again fix the order: the operation before a blank source, merge_id before preserve, and
// the merge's own check before dry_run. A refusal from that check keeps its MergeValidationFailed
// code, while the family checks answer InvalidRequest and the dry run UnsupportedOperation.
const MergeCase merge_cases[] = {
    {"Plain", [](auto&) {}, "ok"},
    // The merge's own selection applies to a family merge.
    {"Selection", [](auto& r) { r.meta.selection = selecting([](auto& s) { s.members = {"m"}; }); }, "ok"},
    {"NoSource", [](auto& r) { r.local_source_name.reset(); },
     "InvalidRequest: a family merge needs local_source_name"},
    {"Continue", [](auto& r) { r.op = msg::MergeOp::continue_; },
     "InvalidRequest: local_source_name is accepted only when starting a merge"},
    {"ContinueWithBlankSource",
     [](auto& r) {
         // The operation is abort, which gets the same refusal as `continue_`. The blank source
         // would be refused in a start, but the operation is checked first.
         r.op = msg::MergeOp::abort;
         r.local_source_name = " ";
     },
     "InvalidRequest: local_source_name is accepted only when starting a merge"},
    {"BlankSource", [](auto& r) { r.local_source_name = " \n"; },
     "InvalidRequest: local_source_name must not be empty"},
    {"MergeId", [](auto& r) { r.merge_id = "m1"; }, "InvalidRequest: merge_id is not accepted for merge start"},
    {"MergeIdBeforePreserve",
     [](auto& r) {
         // An empty merge_id still counts as supplied: presence is what is refused, not the text.
         r.merge_id = "";
         r.preserve = false;
     },
     "InvalidRequest: merge_id is not accepted for merge start"},
    {"Preserve", [](auto& r) { r.preserve = true; }, "InvalidRequest: preserve is not accepted for merge start"},
    {"BlankSourceRef", [](auto& r) { r.source_ref = "  "; },
     "InvalidRequest: source_ref must not be empty when supplied"},
    {"SourceRef", [](auto& r) { r.source_ref = "refs/heads/topic"; }, "ok"},
    // The copy handed to the merge request check: a start with the import ref as its source and
    // without the fields the family merge resolves, so only the merge's own refusals remain, and
    // they come back unchanged, before the dry-run refusal.
    {"MergeCheckPolicy",
     [](auto& r) {
         // The policy must be assigned before `->` reaches into it, since dereferencing an empty
         // optional is undefined.
         r.meta.policy = msg::OperationPolicy{};
         r.meta.policy->concurrency = 4;
     },
     "MergeValidationFailed: merge does not accept policy.concurrency (--jobs)"},
    {"MergeCheckBeforeDryRun",
     [](auto& r) {
         // Both the partial policy and the dry run are refused on their own; the answer shows that
         // the merge check runs first.
         r.meta.policy = msg::OperationPolicy{};
         r.meta.policy->partial = msg::PartialBehavior::allow;
         r.meta.dry_run = true;
     },
     "MergeValidationFailed: partial merge policy is not supported"},
    {"MergeCheckAcceptsModeAndMessage",
     [](auto& r) {
         // None of these three fields is refused in a family merge, alone or together.
         r.mode = msg::MergeMode::no_ff;
         r.message = "merge feat";
         r.filesystem_strict = true;
     },
     "ok"},
    {"DryRun", [](auto& r) { r.meta.dry_run = true; },
     "UnsupportedOperation: local family merge with dry_run is not supported by this qov-core build"},
};

class FamilyMergeRequest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(FamilyMergeRequest, ChecksInOrder) {
    msg::MergeRequest r;
    r.meta.request_id = "req1";
    r.op = msg::MergeOp::start;
    // Set before the edit, so that NoSource can reset it and the blank-source cases can overwrite
    // it.
    r.local_source_name = "feat";
    GetParam().edit(r);
    // Only success or refusal is compared here; the fields of an accepted selector are checked in
    // the last test.
    EXPECT_EQ(answer(request::validate_family_merge(r)), GetParam().expected);
}

// Both tables have entries such as Plain and DryRun under the same LocalRequest prefix; the
// fixture name keeps the full test names distinct.
INSTANTIATE_TEST_SUITE_P(LocalRequest, FamilyMergeRequest, ::testing::ValuesIn(merge_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// " feat " is not blank, so it passes and comes back with its spaces. The selector also returns
// the caller's own source_ref, "main", and not the import ref that the merge check is given as its
// source.
TEST(LocalRequest, AFamilyMergeSelectorKeepsTheSourceUntrimmed) {
    msg::MergeRequest r;
    r.meta.request_id = "req1";
    r.op = msg::MergeOp::start;
    r.local_source_name = " feat ";
    r.source_ref = "main";
    const auto selector = request::validate_family_merge(r);
    // Stops before the dereferences below and prints the refusal; `answer` is evaluated only when
    // the assertion fails.
    ASSERT_TRUE(selector) << answer(selector);
    EXPECT_EQ(selector->source, " feat ");
    EXPECT_EQ(selector->source_ref, "main");
}

}  // namespace
