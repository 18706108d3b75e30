/*
 * Checks which rule a workspace manifest is refused for, and with which exact code and message. A
 * table of cases drives one parameterised test: each case takes a fresh manifest from base(), its
 * change breaks one or more rules, and validate() must report the one that comes first. The same
 * manifest then goes to to_yaml(), which must refuse it with an equal error. Cases that expect Ok
 * mark the edges of the rules, such as an inactive member on an active path. The order of the
 * checks is itself under test, so reordering them in validate() fails cases even when each rule
 * still holds.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "artifact/manifest.hpp"
#include "records_fixture.hpp"

namespace {

using namespace qov_artifact_test;
using qov_core::ErrorCode;
using qov_core::ModelError;

// Two active members with distinct paths, each with one remote and nothing optional.
ManifestArtifact base() {
    ManifestMember a;
    a.id = "mem_a";
    a.path = "a";
    a.source_id = "src_a";
    a.active = true;
    a.remotes = {RemoteArtifact{"origin", "https://example.com/a.git", true, true}};
    // b starts as a copy and keeps a's remote, so both members have a remote named origin. That is
    // valid, because remote names have to differ only within one member.
    ManifestMember b = a;
    b.id = "mem_b";
    b.path = "b";
    b.source_id = "src_b";
    // The cases rely on this being valid as it stands; otherwise a refusal could come from here
    // and not from their change. They reach a as members[0] and b as members[1].
    return ManifestArtifact{"qov.workspace/v0", WorkspaceHeader{"ws_x"}, {a, b}};
}

// Arguments go by position, and {} leaves one out. So desired("main", " ", {}, false) has a blank
// commit, two targets and a false local_only at once, and the false local_only is what gets
// reported.
DesiredRefArtifact desired(std::optional<std::string> branch, std::optional<std::string> commit,
                           std::optional<std::string> git_tag, std::optional<bool> local_only) {
    return DesiredRefArtifact{std::move(branch), std::move(commit), std::move(git_tag), local_only};
}

struct RuleCase {
    // Becomes part of the GoogleTest test name, so it must be unique within the table and hold
    // only letters, digits and underscores.
    const char* name;
    // Edits the manifest in place; an empty body leaves it as base() made it.
    std::function<void(ManifestArtifact&)> change;
    ErrorCode code;  // Ok: accepted
    // Compared whole, so quotes and the normalised path count too: a member path of a//b/ has to
    // appear as 'a/b'. Not looked at when code is Ok.
    std::string message;
};

// GoogleTest finds this through the type of its argument, so it has to stay in the namespace of
// RuleCase. Failure output then shows the case name.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class ManifestValidation : public testing::TestWithParam<RuleCase> {};

TEST_P(ManifestValidation, ReportsTheFirstBrokenRule) {
    const RuleCase& c = GetParam();
    ManifestArtifact manifest = base();
    c.change(manifest);
    const auto checked = manifest.validate();
    if (c.code == ErrorCode::Ok) {
        // The streamed part is evaluated only when the expectation fails, so error() is not asked
        // of a successful result.
        EXPECT_TRUE(checked) << checked.error().debug();
        return;
    }
    // Ends the test on an unexpected success, because the lines below read an error that would not
    // be there.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), ModelError(c.code, c.message));
    // The refusal is the same whichever way the manifest is handled.
    const auto rendered = manifest.to_yaml();
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error(), checked.error());
}

constexpr auto ok = ErrorCode::Ok;
// The other codes belong to the schema and the paths. A schema with no version gives
// ManifestInvalid, while qov.workspace/v1 gives SchemaUnsupported.
constexpr auto invalid = ErrorCode::InvalidRequest;
// Covers none as well as more than one. A true local_only counts as a target, so it is accepted
// alone but refused beside a branch.
const std::string one_target = "desired ref must specify exactly one target";
// Absent and true are both fine; false is refused before blank texts and the number of targets are
// looked at.
const std::string local_only_true = "desired.local_only must be true when present";

// Each case breaks the rule it names, and where it says "before", also a rule checked later,
// so that the order of the checks shows.
INSTANTIATE_TEST_SUITE_P(
    Order, ManifestValidation,
    testing::Values(
        RuleCase{"valid", [](auto&) {}, ok, ""},
        RuleCase{"schema_without_version_before_workspace_id",
                 [](auto& m) { m.schema = "qov.workspace"; m.workspace.id = "bad"; }, ErrorCode::ManifestInvalid,
                 "invalid schema qov.workspace"},
        RuleCase{"other_schema", [](auto& m) { m.schema = "qov.workspace/v1"; }, ErrorCode::SchemaUnsupported,
                 "unsupported schema qov.workspace/v1; expected qov.workspace/v0"},
        RuleCase{"workspace_id_before_members",
                 [](auto& m) { m.workspace.id = "WS_x"; m.members[0].id = "bad"; }, invalid,
                 "workspace.id must start with ws_ and contain only portable characters"},
        RuleCase{"member_id_before_source_id",
                 [](auto& m) { m.members[0].id = "mem_"; m.members[0].source_id = "bad"; }, invalid,
                 "member.id must start with mem_ and contain only portable characters"},
        RuleCase{"source_id_before_path",
                 [](auto& m) { m.members[0].source_id = "src_a b"; m.members[0].path = "/abs"; }, invalid,
                 "member.source_id must start with src_ and contain only portable characters"},
        RuleCase{"path_before_desired",
                 [](auto& m) { m.members[0].path = "x/../../y"; m.members[0].desired = desired({}, {}, {}, {}); },
                 ErrorCode::PathEscape, "member path escapes the workspace"},
        RuleCase{"reserved_path", [](auto& m) { m.members[1].path = "qov.conf/x"; }, ErrorCode::PathReserved,
                 "member path uses a reserved QOV prefix"},
        RuleCase{"local_only_false_before_blank_and_count",
                 [](auto& m) { m.members[0].desired = desired("main", " ", {}, false); }, invalid, local_only_true},
        RuleCase{"blank_branch", [](auto& m) { m.members[0].desired = desired("\t", {}, {}, {}); }, invalid,
                 "desired.branch must not be empty"},
        RuleCase{"blank_commit_before_count", [](auto& m) { m.members[0].desired = desired("main", "   ", {}, {}); },
                 invalid, "desired.commit must not be empty"},
        RuleCase{"blank_git_tag", [](auto& m) { m.members[0].desired = desired({}, {}, "", {}); }, invalid,
                 "desired.git_tag must not be empty"},
        RuleCase{"no_target", [](auto& m) { m.members[0].desired = desired({}, {}, {}, {}); }, invalid, one_target},
        RuleCase{"branch_and_local_only", [](auto& m) { m.members[0].desired = desired("main", {}, {}, true); },
                 invalid, one_target},
        RuleCase{"commit_and_tag", [](auto& m) { m.members[0].desired = desired({}, "abc", "v1", {}); }, invalid,
                 one_target},
        RuleCase{"local_only_alone", [](auto& m) { m.members[0].desired = desired({}, {}, {}, true); }, ok, ""},
        RuleCase{"desired_before_remotes",
                 [](auto& m) { m.members[0].desired = desired({}, {}, {}, {}); m.members[0].remotes[0].url = ""; },
                 invalid, one_target},
        RuleCase{"duplicate_remote_before_blank_url",
                 [](auto& m) {
                     // With the next line the list becomes origin, backup with a blank URL,
                     // origin. The blank URL stands before the second origin, yet the repeated
                     // name is reported, so names are compared along the list before that URL is
                     // checked.
                     m.members[0].remotes.push_back(RemoteArtifact{"backup", " ", false, false});
                     m.members[0].remotes.push_back(RemoteArtifact{"origin", "u", false, false});
                 },
                 invalid, "duplicate remote name 'origin'"},
        RuleCase{"blank_remote_name_before_its_url",
                 [](auto& m) { m.members[0].remotes[0] = RemoteArtifact{" ", "", true, true}; }, invalid,
                 "remote.name must not be empty"},
        RuleCase{"blank_remote_url", [](auto& m) { m.members[1].remotes[0].url = "\n"; }, invalid,
                 "remote.url must not be empty"},
        RuleCase{"same_remote_name_in_two_members", [](auto&) {}, ok, ""},
        RuleCase{"no_remotes", [](auto& m) { m.members[0].remotes.clear(); }, ok, ""},
        RuleCase{"second_members_own_checks_before_duplicate_id",
                 [](auto& m) { m.members[1].id = "mem_a"; m.members[1].remotes[0].name = ""; }, invalid,
                 "remote.name must not be empty"},
        RuleCase{"duplicate_member_id", [](auto& m) { m.members[1].id = "mem_a"; }, invalid,
                 "duplicate member id 'mem_a'"},
        RuleCase{"duplicate_id_before_path_collision",
                 [](auto& m) { m.members[1].id = "mem_a"; m.members[1].path = "a"; }, invalid,
                 "duplicate member id 'mem_a'"},
        RuleCase{"active_members_on_one_path", [](auto& m) { m.members[1].path = "a"; }, ErrorCode::PathCollision,
                 "member paths 'a' and 'a' collide"},
        RuleCase{"active_member_inside_another", [](auto& m) { m.members[1].path = "a//b/"; },
                 ErrorCode::PathCollision, "member paths 'a' and 'a/b' collide"},
        RuleCase{"inactive_member_on_an_active_path",
                 [](auto& m) { m.members[1].path = "a"; m.members[1].active = false; }, ok, ""},
        RuleCase{"inactive_member_inside_an_active_one",
                 [](auto& m) { m.members[0].path = "a/b"; m.members[0].active = false; m.members[1].path = "a"; }, ok,
                 ""},
        RuleCase{"no_members", [](auto& m) { m.members.clear(); }, ok, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
