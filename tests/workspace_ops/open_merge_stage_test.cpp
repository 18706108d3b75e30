// What stage reads while a merge is open: the manifest the merge was planned against, and the
// participants a selection keeps.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_record_fixture.hpp"
#include "workspace_ops/handle_stage.hpp"
#include "workspace_ops/merge/acceptance/digest.hpp"
#include "workspace_ops/merge/root/frozen_manifest.hpp"
#include "workspace_ops/target_selection/target_selection.hpp"

namespace open_merge_stage_test {

namespace fs = std::filesystem;
namespace fx = qov_test::merge_fixture;
namespace merge = qov_core::workspace_ops::merge;
namespace lifecycle = merge::model::lifecycle;
namespace ts = qov_core::workspace_ops::target_selection;
using merge::acceptance::digest;
using merge::open_record::OpenMergeRecord;
using qov_core::ErrorCode;
using qov_core::protocol::messages::Selection;
using Texts = std::vector<std::string>;

const qov_core::filesystem::FileSystem& native() { return *qov_core::filesystem::native::NativeFileSystem::shared(); }

// The awaiting-resolution record (mem_app at apps/web conflicted) over a root that holds the
// record's baseline manifest in its working tree and in its one commit.
class FrozenManifest : public qov_test::GitTest {
protected:
    // The default repository, which the refusal table leaves untouched: it calls `fresh` again for
    // each case.
    void SetUp() override { fresh("root"); }

    // Replaces the repository, its commit id and the record together, so that nothing a former
    // case changed carries over. Give a name not used before in the test, since the repository is
    // initialised and committed to from scratch.
    void fresh(const std::string& name) {
        root_ = dir(name);
        qov_test::init_repo(root_);
        before_ = qov_test::commit_file(root_, "qov.conf/qov.yml", fx::manifest_text(), "workspace");
        record_ = fx::valid_record("awaiting_resolution");
    }

    // Makes the root a participant whose before commit is `before`.
    void root_takes_part(const std::string& before) {
        // The member's participant serves as a template: the fields not overwritten below, such as
        // its state, stay those of mem_app.
        auto root = record_.participants.at("mem_app");
        root.path = ".";
        root.target_kind = lifecycle::MergeTargetKind::Root;
        root.before_commit = before;
        // The root has to stand in both the participants and the selected targets for the record
        // to agree with itself. Call this once per record, since a second call would list the
        // target twice.
        record_.participants.emplace("@root", root);
        record_.selected_targets.push_back("@root");
    }

    // Reads `record_` at the time of the call, so a test changes the record first and asks
    // afterwards. The view borrows from `open`, which is therefore a named local that lives until
    // the paths are returned.
    qov_core::Result<std::vector<std::string>> member_paths() {
        const OpenMergeRecord open(record_);
        return merge::root::open_merge_stage_member_paths(native(), git_, root_, open.view());
    }

    // A fatal assertion leaves only this helper, so the loop over the refusal table still goes on
    // to its later cases.
    void expect_refusal(ErrorCode code, const std::string& message) {
        const auto refused = member_paths();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, code);
        EXPECT_EQ(refused.error().message, message);
    }

    qov_core::git::Git2Repository git_ = qov_core::git::Git2Repository::make();
    fs::path root_;
    std::string before_;
    fx::Record record_;
};

TEST_F(FrozenManifest, TheActiveMemberPathsComeFromTheWorkingTreeWhenTheRootTakesNoPart) {
    const Texts all{"apps/web", "libs/core", "libs/new"};
    EXPECT_EQ(member_paths().value(), all);

    // Without a recorded digest the working manifest is taken as it is: an inactive member drops out.
    record_.baseline.manifest_commit_sha256.reset();
    std::string edited = fx::manifest_text();
    // `rfind` picks the last member, libs/new, and 12 is the length of "active: true". The digest
    // had to go first, because the edited bytes no longer match the baseline.
    edited.replace(edited.rfind("active: true"), 12, "active: false");
    qov_test::write_file(root_ / "qov.conf/qov.yml", edited);
    EXPECT_EQ(member_paths().value(), (Texts{"apps/web", "libs/core"}));
}

TEST_F(FrozenManifest, TheRootsBeforeCommitHoldsTheManifestWhenTheRootTakesPart) {
    root_takes_part(before_);
    // Conflict markers make the working file useless as a manifest, so the three paths can only
    // have come from the commit.
    qov_test::write_file(root_ / "qov.conf/qov.yml", "<<<<<<< ours\nnot a manifest\n>>>>>>> theirs\n");
    EXPECT_EQ(member_paths().value(), (Texts{"apps/web", "libs/core", "libs/new"}));
}

TEST_F(FrozenManifest, ARecordOrRootThatContradictsTheMergeIsRefused) {
    // A lambda and not a stored path: `fresh` gives `root_` a new value before each case, so the
    // path must be worked out when the change runs.
    const auto working = [&] { return root_ / "qov.conf/qov.yml"; };
    struct Case {
        std::string name;
        std::function<void()> change;
        ErrorCode code;
        std::string message;
    };
    const std::string other_workspace = [] {
        std::string text = fx::manifest_text();
        // 11 is the length of "id: ws_demo", so only the workspace id differs. `replace` returns a
        // reference to the local string, and the lambda's deduced return type copies it out before
        // the local ends.
        return text.replace(text.find("id: ws_demo"), 11, "id: ws_other");
    }();
    const std::vector<Case> cases{
        {"no working manifest", [&] { fs::remove(working()); }, ErrorCode::IoError,
         "failed to read workspace manifest: No such file or directory (os error 2)"},
        {"edited working manifest", [&] { qov_test::write_file(working(), fx::manifest_text() + "# edited\n"); },
         ErrorCode::MergeDrift, "frozen workspace manifest does not match the merge baseline"},
        {"not UTF-8",
         [&] {
             // "schema: " takes up indexes 0 to 7, so the bad byte stands at index 8, the one the
             // message reports. The digest is set to that of these same bytes, so that a mismatch
             // with the baseline cannot be what refuses them.
             qov_test::write_file(working(), "schema: \xff\n");
             record_.baseline.manifest_commit_sha256 = digest("schema: \xff\n");
         },
         ErrorCode::ManifestInvalid, "frozen workspace manifest is not UTF-8: invalid utf-8 sequence of 1 bytes from index 8"},
        {"another workspace",
         [&] {
             qov_test::write_file(working(), other_workspace);
             // Without a digest the changed bytes cannot count as drift, which leaves the
             // workspace id as the only contradiction.
             record_.baseline.manifest_commit_sha256.reset();
         },
         ErrorCode::SourceIdentityMismatch, "frozen workspace manifest identifies a different workspace"},
        {"root participant of a member's kind",
         [&] {
             root_takes_part(before_);
             // The path is still ".", so the kind alone contradicts the id "@root".
             record_.participants.at("@root").target_kind = lifecycle::MergeTargetKind::Member;
         },
         ErrorCode::MergeRecordUnreadable, "root participant identity is inconsistent"},
        {"root participant elsewhere",
         [&] {
             root_takes_part(before_);
             // The mirror of the case before: the kind is right and the path alone is wrong, with
             // the same refusal for both.
             record_.participants.at("@root").path = "apps";
         },
         ErrorCode::MergeRecordUnreadable, "root participant identity is inconsistent"},
        {"root before commit without a manifest",
         [&] { root_takes_part(qov_test::commit_file(root_, "qov.conf/qov.yml", "", "emptied")); },
         ErrorCode::MergeDrift, "frozen workspace manifest does not match the merge baseline"},
        {"root before commit that lost the file",
         [&] {
             // The removal is committed and HEAD read afterwards, so the before commit has no such
             // file at all. That makes the record unreadable, whereas the emptied file of the
             // previous case is found and reported as drift.
             qov_test::git_ok(root_, {"rm", "-q", "qov.conf/qov.yml"});
             qov_test::git_ok(root_, {"commit", "-q", "-m", "gone"});
             root_takes_part(qov_test::rev_parse(root_, "HEAD"));
         },
         ErrorCode::MergeRecordUnreadable, "root before commit does not contain the workspace manifest"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives root1, root2 and so on. It must come before `change`, which edits the new `root_`,
        // `before_` and `record_`.
        fresh("root" + std::to_string(++n));
        c.change();
        expect_refusal(c.code, c.message);
    }
}

// Three participants in record order: mem_app at apps/web, "@root", mem_lib at libs/core.
std::vector<ts::OpenMergeParticipant> participants() {
    // The root is listed without a path, which is why the path token "." matches nothing in the
    // table below while the id "@root" does.
    return {{"mem_app", "apps/web"}, {"@root", std::nullopt}, {"mem_lib", "libs/core"}};
}

// `all` stays unset unless a case gives it, so the cases without it select by their tokens alone.
Selection selection(Texts members, Texts paths = {}, Texts selectors = {}, Texts exclude = {},
                    std::optional<bool> all = std::nullopt) {
    Selection s;
    s.all = all;
    s.members = std::move(members);
    s.paths = std::move(paths);
    s.selectors = std::move(selectors);
    s.exclude = std::move(exclude);
    return s;
}

TEST(OpenMergeStageIds, TokensSelectAndExclusionsRemoveInParticipantOrder) {
    struct Case {
        std::string name;
        Selection selection;
        Texts ids;
    };
    // The order of the tokens does not matter: mem_lib, mem_app comes back as mem_app, mem_lib.
    // Exclusions only take away from what was selected, so an exclusion with no token or flag
    // beside it leaves an empty list, and excluding "@all" or "@default" empties any selection
    // here.
    const std::vector<Case> cases{
        {"by id, in participant order", selection({"mem_lib", "mem_app"}), {"mem_app", "mem_lib"}},
        {"by recorded path", selection({}, {"libs/core"}), {"mem_lib"}},
        {"the root by its id", selection({}, {}, {"@root"}), {"@root"}},
        {"the root's path names nothing", selection({}, {"."}), {}},
        {"all flag", selection({}, {}, {}, {}, true), {"mem_app", "@root", "mem_lib"}},
        {"@default token", selection({"@default"}), {"mem_app", "@root", "mem_lib"}},
        {"@all with an exclusion by path", selection({}, {}, {"@all"}, {"apps/web"}), {"@root", "mem_lib"}},
        {"exclusions alone", selection({}, {}, {}, {"mem_app"}), {}},
        {"@all excluded", selection({"mem_app"}, {}, {}, {"@all"}), {}},
        {"@default excluded", selection({}, {}, {}, {"@default"}, true), {}},
    };
    for (const Case& c : cases) {
        // Resolution answers with a plain list, so a token that matches nothing shows only as a
        // missing id. The refusal of unknown tokens is tested on `selected_open_merge_targets`
        // below.
        EXPECT_EQ(ts::resolve_open_merge_stage_ids(participants(), c.selection), c.ids) << c.name;
    }
}

TEST(OpenMergeStageTargets, SelectedParticipantsStageEverythingAndUnknownSelectorsRefuse) {
    auto record = fx::valid_record("candidate_with_root");
    const OpenMergeRecord open(record);
    namespace stage = qov_core::workspace_ops::handle_stage;

    const auto targets = stage::selected_open_merge_targets(open.view(), selection({}, {}, {"@all"}));
    ASSERT_TRUE(targets.has_value()) << targets.error().message;
    // Fatal, because the subscripts below would be out of range on a shorter list.
    ASSERT_EQ(targets->size(), 2u);
    // A member's target is owned by its recorded path, while the root's target has no owner. The
    // pathspec "." then covers everything in each of them.
    EXPECT_EQ((*targets)[0].owner, std::optional<std::string>("apps/web"));
    EXPECT_EQ((*targets)[1].owner, std::nullopt);
    for (const auto& target : *targets) {
        EXPECT_EQ(target.pathspecs, Texts{"."});
        EXPECT_TRUE(target.explicit_);
    }

    // Each pair holds a selection and the token its refusal must name. The first shows that one
    // known member does not excuse an unknown one, and the last that exclusions are checked too,
    // although "nobody" would remove nothing. This record has no mem_lib, unlike the participant
    // list above.
    for (const auto& [s, named] : std::vector<std::pair<Selection, std::string>>{
             {selection({"mem_app", "mem_lib"}), "mem_lib"},
             {selection({}, {"libs/core"}), "libs/core"},
             {selection({}, {}, {"@default"}, {"nobody"}), "nobody"}}) {
        const auto refused = stage::selected_open_merge_targets(open.view(), s);
        ASSERT_FALSE(refused.has_value()) << named;
        EXPECT_EQ(refused.error().code, ErrorCode::OpenOperation);
        EXPECT_EQ(refused.error().message,
                  "merge 'mrg_01' is open; selected add target '" + named + "' is not a frozen merge participant");
    }
}

}  // namespace open_merge_stage_test
