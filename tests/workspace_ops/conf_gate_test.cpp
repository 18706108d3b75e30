/*
 * Tests the gate that compares the configuration files with the digests in the integrity marker
 * before a command changes the workspace. An uncommitted mismatch is refused for the gated kinds
 * of command, while a committed one passes and is adopted, meaning the marker is rewritten and
 * staged, but only if the caller hands in its mutation guard. The tests make a mismatch with
 * hand_edit, get a guard from take_guard and call gate, then compare the marker's text and git's
 * status with what they were before. A separate function, adopt_conf_integrity_in, handles a
 * missing marker, and the last test covers the filter that separates uncommitted files from
 * committed ones.
 */
#include <gtest/gtest.h>

#include "artifact/conf_integrity.hpp"
#include "git/backend.hpp"
#include "support/run_command.hpp"
#include "workspace_fixture.hpp"
#include "workspace_runtime/conf_gate.hpp"

namespace {

namespace msg = qov_core::protocol::messages;
namespace fs = std::filesystem;
using namespace qov_core::workspace_ops::workspace_bootstrap::conf_gate;
using namespace qov_workspace_ops_test;
using qov_core::ErrorCode;
using qov_core::git::GitFileStatus;
using qov_core::workspace_ops::merge::runtime::mutation_guard::guarded_workspace_root_for_request_in;
using qov_core::workspace_ops::workspace_bootstrap::adopt_conf_integrity_in;
using Verdict = qov_core::artifact::ConfIntegrityVerdict;

// Relative to the root with forward slashes, because it is compared with paths as git prints them
// as well as joined to root_.
const std::string gate_marker_file = "qov.conf/markers/conf-integrity.yml";

// Spelled out in full so that any change of wording shows up as a failure. The three escaped bytes
// are a dash in UTF-8; the space after them ends the last escape, where a hex digit would be read
// as part of it.
std::string hand_edit_text(const std::string& files) {
    return "hand edits detected in " + files +
           ": the bytes no longer match the digest qov recorded when it last wrote the file. qov.conf/ is "
           "machine-managed \xe2\x80\x94 qov.conf/qov.yml and qov.conf/qov.lock.yml must stay synchronized with the "
           "filesystem, so qov writes them and nothing else may. Structural changes go through `qov repo "
           "<add|clone|create|detach|attach|sync>`; there is no rename or move verb, so relocate a member with `qov "
           "repo detach` and then re-add it at the new path. Recovery: revert the hand edit (`git checkout -- "
           "qov.conf`), or accept the current on-disk state with `qov init --update --force`. Add `--commit` to "
           "record the accepted configuration and updated bootstrap files without including unrelated staged work.";
}

// Lets the tables below name kinds by number. The cast checks nothing, so the numbers have to
// follow the enum if its values change.
WorkspaceMutationKind kind(std::uint32_t code) { return static_cast<WorkspaceMutationKind>(code); }

class ConfGate : public WorkspaceTest {
protected:
    void SetUp() override {
        root_ = workspace("conf", {member("mem_a", "a")}, {{"mem_a", lock_row("a", "src_a")}});
    }

    // The added line is a YAML comment, so the parsed content stays the same and only the bytes
    // differ. That is enough, since the digest covers the bytes.
    void hand_edit(const std::string& file = "qov.conf/qov.yml") {
        qov_test::write_file(root_ / file, qov_test::read_file(root_ / file) + "# edited by hand\n");
    }
    void commit_all(const std::string& message) {
        qov_test::git_ok(root_, {"add", "-A"});
        qov_test::git_ok(root_, {"commit", "-q", "-m", message});
    }
    std::string marker() const { return qov_test::read_file(root_ / gate_marker_file); }
    // The configuration's status; `.qov/` (the lease's lock files) is not its business.
    std::string porcelain() const { return qov_test::git_ok(root_, {"status", "--porcelain", "--", "qov.conf"}); }
    std::string staged_names() const { return qov_test::git_ok(root_, {"diff", "--cached", "--name-only"}); }

    // With a null authority the gate still checks but may not write. The pointer is borrowed, so
    // the guard has to outlive the call.
    qov_core::Result<void> gate(WorkspaceMutationKind k, const WorkspaceMutationGuard* authority) {
        return assert_conf_unmodified_for(native_file_system(), git_, root_, k, authority);
    }
    // Takes the guard by the route a command would use. It is obtained for the commit kind, but
    // the tests pass it to the gate with other kinds too. On failure it returns nullopt, so
    // callers assert before they dereference it.
    std::optional<WorkspaceMutationGuard> take_guard() {
        msg::RequestMeta meta;
        meta.invocation = msg::InvocationContext{root_.native()};
        auto guarded = guarded_workspace_root_for_request_in(qov_test::services_of(git_), "/", meta,
                                                             WorkspaceMutationKind::commit, false);
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(guarded.has_value()) << guarded.error().debug();
        return guarded ? std::move(guarded->guard) : std::nullopt;
    }

    fs::path root_;
    qov_core::git::Git2Repository git_ = qov_core::git::Git2Repository::make();
};

TEST_F(ConfGate, UncommittedHandEditRefusesEveryGatedKind) {
    hand_edit();
    const std::string marker_before = marker();
    const auto guard = take_guard();
    ASSERT_TRUE(guard.has_value());

    // The gated kinds, listed by hand rather than derived from gate_applies, so that moving a kind
    // from one group to the other fails here.
    for (const std::uint32_t code : {3u, 4u, 6u, 8u, 11u, 13u, 14u, 15u, 16u, 17u, 20u, 23u, 27u, 28u, 31u}) {
        ASSERT_TRUE(gate_applies(kind(code))) << code;
        auto refused = gate(kind(code), &*guard);
        ASSERT_FALSE(refused.has_value()) << code;
        EXPECT_EQ(refused.error().code, ErrorCode::PermissionDenied) << code;
        EXPECT_EQ(refused.error().message, hand_edit_text("qov.conf/qov.yml")) << code;
        // The configuration belongs to the root, so the error names no member.
        EXPECT_FALSE(refused.error().member_id.has_value());
    }
    // Same hand edit and same guard as above; the kind alone decides that these pass.
    for (const std::uint32_t code : {0u, 1u, 2u, 5u, 7u, 9u, 10u, 12u, 18u, 19u, 21u, 22u, 24u, 25u, 26u}) {
        EXPECT_FALSE(gate_applies(kind(code))) << code;
        EXPECT_TRUE(gate(kind(code), &*guard).has_value()) << code;
    }

    // Staged but not committed is still uncommitted; a committed edit of the manifest and an
    // uncommitted one of the lock name the lock alone.
    qov_test::git_ok(root_, {"add", "qov.conf/qov.yml"});
    EXPECT_EQ(gate(WorkspaceMutationKind::repository_structure, &*guard).error().message,
              hand_edit_text("qov.conf/qov.yml"));
    commit_all("edit the manifest");
    hand_edit("qov.conf/qov.lock.yml");
    // The manifest still differs from its recorded digest, as nothing has rewritten the marker,
    // but its edit is committed by now and so it is not named.
    EXPECT_EQ(gate(WorkspaceMutationKind::push, &*guard).error().message, hand_edit_text("qov.conf/qov.lock.yml"));
    // A refusal must leave the record alone. Had one of the calls above refreshed the marker, the
    // next run would find no hand edit.
    EXPECT_EQ(marker(), marker_before);
}

// Goes through the same committed edit twice, first without the right to write and then with it.
// The order matters, because adoption removes the mismatch that the first half needs.
TEST_F(ConfGate, CommittedHandEditIsAdoptedOnlyWithTheGuard) {
    hand_edit();
    commit_all("edit the manifest by hand");
    const std::string marker_before = marker();
    auto guard = take_guard();
    ASSERT_TRUE(guard.has_value());

    // A dry run, or a command without a guard, passes and writes nothing.
    ASSERT_EQ(reconcile_authority(guard, true), nullptr);
    EXPECT_TRUE(gate(WorkspaceMutationKind::materialize, reconcile_authority(guard, true)).has_value());
    EXPECT_TRUE(gate(WorkspaceMutationKind::materialize, reconcile_authority(std::nullopt, false)).has_value());
    EXPECT_EQ(marker(), marker_before);
    EXPECT_EQ(porcelain(), "");
    // Passing did not settle anything: the mismatch is still there for a later command to adopt.
    EXPECT_TRUE(std::holds_alternative<Verdict::HandEdited>(qov_core::artifact::inspect_conf_integrity(root_).value));

    // The next real command adopts the edit and stages the new marker.
    ASSERT_EQ(reconcile_authority(guard, false), &*guard);
    auto adopted = gate(WorkspaceMutationKind::commit, reconcile_authority(guard, false));
    ASSERT_TRUE(adopted.has_value()) << adopted.error().debug();
    EXPECT_NE(marker(), marker_before);
    EXPECT_EQ(qov_core::artifact::inspect_conf_integrity(root_), Verdict{Verdict::Matches{}});
    EXPECT_EQ(staged_names(), gate_marker_file);
    // The first column is the index and the second the working tree, so "M", a blank and the
    // separating space mean staged with no further change. Adoption does not commit.
    EXPECT_EQ(porcelain(), "M  " + gate_marker_file);

    // Nothing to adopt any more: the marker is not written again.
    const auto written_at = fs::last_write_time(root_ / gate_marker_file);
    const std::string adopted_marker = marker();
    ASSERT_TRUE(gate(WorkspaceMutationKind::commit, &*guard).has_value());
    // The time catches a rewrite with identical bytes, which comparing the text would miss.
    EXPECT_EQ(fs::last_write_time(root_ / gate_marker_file), written_at);
    EXPECT_EQ(marker(), adopted_marker);
}

// This edit is committed and would be adopted if git could say so. When the status cannot be read
// the gate takes the strict side and refuses, guard or not.
TEST_F(ConfGate, UnreadableRootStatusRefusesInsteadOfAdopting) {
    hand_edit();
    commit_all("edit the manifest by hand");
    const std::string marker_before = marker();
    auto guard = take_guard();
    ASSERT_TRUE(guard.has_value());
    // Breaks the status but not the stored commits, so git show can still read the old manifest
    // further down.
    qov_test::write_file(root_ / ".git/index", "this is not an index");

    auto refused = gate(WorkspaceMutationKind::repository_structure, &*guard);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::PermissionDenied);
    const std::string& message = refused.error().message;
    // rfind from position 0 that returns 0 means "starts with". The text in the brackets comes
    // from the git failure and is left out of the comparison.
    EXPECT_EQ(message.rfind("hand edits detected in qov.conf/qov.yml, and the root repository's status could not be "
                            "read to tell whether they are committed (",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("); repair the root repository and rerun, or revert the hand edit (`git checkout -- "
                           "qov.conf`)"),
              std::string::npos)
        << message;
    EXPECT_EQ(marker(), marker_before);

    // Without a hand edit the status is not needed and the gate passes.
    qov_test::write_file(root_ / "qov.conf/qov.yml", qov_test::git_ok(root_, {"show", "HEAD~1:qov.conf/qov.yml"}) + "\n");
    // HEAD~1 is the state before the hand edit was committed. The digest needs the exact bytes,
    // hence the line feed added back to the output of git_ok.
    EXPECT_TRUE(gate(WorkspaceMutationKind::repository_structure, &*guard).has_value());
}

TEST_F(ConfGate, MissingOrUnreadableMarkerPassesAndAdoptionRecordsOnlyAMissingOne) {
    qov_test::git_ok(root_, {"rm", "-q", gate_marker_file});
    qov_test::git_ok(root_, {"commit", "-q", "-m", "no marker"});
    auto guard = take_guard();
    ASSERT_TRUE(guard.has_value());

    hand_edit();  // undetectable without a marker
    EXPECT_TRUE(gate(WorkspaceMutationKind::commit, &*guard).has_value());
    // The gate passes without creating a marker, even with a guard in hand; recording a first one
    // is left to the adoption below.
    EXPECT_FALSE(fs::exists(root_ / gate_marker_file));

    auto adopted = adopt_conf_integrity_in(native_file_system(), git_, root_);
    ASSERT_TRUE(adopted.has_value()) << adopted.error().debug();
    // Success and warning are separate layers: the outer result holds, and the empty optional
    // inside it means there is nothing to warn about. The hand-edited bytes are now the recorded
    // state.
    EXPECT_EQ(*adopted, std::nullopt);
    EXPECT_EQ(qov_core::artifact::inspect_conf_integrity(root_), Verdict{Verdict::Matches{}});
    EXPECT_EQ(staged_names(), gate_marker_file);

    // An unusable marker never stops a command; adoption warns and leaves it as it is.
    const std::string garbage = "schema: [unterminated\n";
    // The bracket is never closed, so the text cannot be parsed as YAML.
    qov_test::write_file(root_ / gate_marker_file, garbage);
    hand_edit();
    EXPECT_TRUE(gate(WorkspaceMutationKind::commit, &*guard).has_value());
    auto warned = adopt_conf_integrity_in(native_file_system(), git_, root_);
    ASSERT_TRUE(warned.has_value()) << warned.error().debug();
    ASSERT_TRUE(warned->has_value());
    EXPECT_EQ(warned->value().rfind(gate_marker_file + " could not be read (", 0), 0u) << **warned;
    EXPECT_TRUE(warned->value().ends_with("); qov.conf hand-edit detection is inactive until qov rewrites it"))
        << **warned;
    EXPECT_EQ(marker(), garbage);

    // A matching or hand-edited marker is neither rewritten nor warned about.
    qov_test::git_ok(root_, {"checkout", "-q", "--", "qov.conf"});
    // The checkout brings back the unedited manifest but also the staged marker, which was
    // recorded for the edited one. Without this refresh the two would not match even before the
    // next hand edit.
    ASSERT_TRUE(qov_core::artifact::refresh_conf_integrity_marker(root_).has_value());
    hand_edit();
    const std::string recorded = marker();
    // Adoption does not accept a hand edit when a readable marker exists. It leaves the old digest
    // in place, so the gate can still find the mismatch.
    EXPECT_EQ(adopt_conf_integrity_in(native_file_system(), git_, root_).value(), std::nullopt);
    EXPECT_EQ(marker(), recorded);
}

// The result follows the order of the changed list, not of the status: qov.yml comes first
// although the status lists the lock first. Either column is enough, so " " with "M" counts as
// much as "A" with " ".
TEST(UncommittedAmong, KeepsChangedFilesWithANonBlankCodeInGivenOrder) {
    qov_core::git::GitStatus status;
    status.entries = {GitFileStatus{"qov.conf/qov.lock.yml", " ", "M", {}},
                      GitFileStatus{"qov.conf/qov.yml", "A", " ", {}},
                      GitFileStatus{"qov.conf/other.yml", "M", "M", {}},
                      GitFileStatus{"qov.conf/blank.yml", " ", " ", {}},
                      GitFileStatus{"qov.conf/empty.yml", "", "", {}}};
    // Beyond the two matches, this holds paths with blank or empty codes, one with no status
    // entry, and "qov.conf/qov", which is only a prefix of a listed path and must not match.
    // other.yml is the reverse case, changed but not asked about.
    const std::vector<std::string> changed = {"qov.conf/qov.yml", "qov.conf/blank.yml", "qov.conf/qov.lock.yml",
                                              "qov.conf/empty.yml", "qov.conf/missing.yml", "qov.conf/qov"};
    EXPECT_EQ(uncommitted_among(changed, status),
              (std::vector<std::string>{"qov.conf/qov.yml", "qov.conf/qov.lock.yml"}));
    EXPECT_TRUE(uncommitted_among({}, status).empty());
}

}  // namespace
