// The install ports on real trees: the capture of the source, the observation of a destination
// with the verification of every copied repository, the destination's allocation and mode, the
// recheck of the source and the publication of the manifest.

#include <fstream>

#include <sys/stat.h>

#include <gmock/gmock.h>

#include "clone_fixture.hpp"
#include "local_clone/adapters/install.hpp"
#include "refcopy.hpp"
#include "support/faulty_file_system.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "workspace_ops/handle_local.hpp"

namespace qov_local_clone_test {
namespace {

namespace install = qov_core::local_clone::adapters::install;
namespace port_error = qov_workspace_install::port_error;
using qov_test::git_ok;
using testing::HasSubstr;

qov_core::Result<std::optional<std::string>> merge_probe(const fs::path& workspace) {
    return qov_core::workspace_ops::handle_local::open_merge_probe(*qov_core::filesystem::native::NativeFileSystem::shared(),
                                                                   workspace);
}

class InstallPorts : public LocalCloneTest {
  protected:
    fs::path root;
    fs::path destination;
    void SetUp() override {
        LocalCloneTest::SetUp();
        root = base / "ws";
        destination = base / "copy";
        make_workspace(root, {"a", "b/c"});
    }

    install::SourceCapture capture() {
        auto captured = install::capture_source(*qov_core::filesystem::native::NativeFileSystem::shared(), root, merge_probe);
        EXPECT_TRUE(captured) << (captured ? "" : qov_workspace_install::display(captured.error()));
        return captured ? *captured : install::SourceCapture{};
    }

    std::unique_ptr<install::CoreInstallPorts> ports(
        install::SourceCapture captured, std::shared_ptr<const qov_core::filesystem::FileSystem> file_system =
                                             qov_core::filesystem::native::NativeFileSystem::shared()) {
        qov_core::operation::OperationServices services{
            std::move(file_system),
            std::make_shared<const qov_core::git::Git2Repository>(qov_core::git::Git2Repository::make())};
        return std::make_unique<install::CoreInstallPorts>(std::move(services), root, "fam_1", "alloc_1", root,
                                                           std::move(captured), merge_probe);
    }

    // The source copied as an install would: the capture's exclusions, the manifest left out.
    void copy(const install::SourceCapture& captured) {
        qov_copy_contract::CopyRequest request{root, destination, captured.exclusions, 0};
        const auto copied = qov_refcopy::SystemTreeCopier{}.copy_tree(request, qov_copy_contract::NeverCancelled{});
        ASSERT_TRUE(copied) << copied.error().display();
    }

    qov_workspace_install::ConfigurationPlan plan() const { return {destination, {}, std::nullopt, {}}; }
};

TEST_F(InstallPorts, TheSourceAndAnAbsentOrEmptyDestination) {
    auto p = ports(capture());
    EXPECT_TRUE(p->snapshot_source(root));
    EXPECT_EQ(p->snapshot_source(base / "absent"),
              std::unexpected(qov_workspace_install::InstallPortError(port_error::AtPath{
                  base / "absent", "the source is not the captured workspace " + root.native()})));

    const auto absent = p->observe_destination(destination);
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, qov_workspace_install::DestinationObservation{});
    fs::create_directory(destination);
    const auto empty = p->observe_destination(destination);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->exists);
    EXPECT_FALSE(empty->non_empty);
    EXPECT_TRUE(p->verifications().empty());
}

TEST_F(InstallPorts, ACompleteCopyIsVerifiedRepositoryByRepository) {
    const auto captured = capture();
    EXPECT_EQ(captured.exclusions.size(), 13u);
    EXPECT_EQ(captured.exclusions.back().path, fs::path("b/c/.git/worktrees"));
    auto p = ports(captured);
    copy(captured);
    const auto observed = p->observe_destination(destination);
    ASSERT_TRUE(observed);
    EXPECT_TRUE(observed->non_empty);
    EXPECT_TRUE(observed->is_workspace);  // its .qov directory
    EXPECT_TRUE(observed->problems.empty()) << testing::PrintToString(observed->problems);
    EXPECT_TRUE(observed->residual.empty());
    ASSERT_EQ(p->verifications().size(), 3u);
    const auto& member = p->verifications()[1];
    EXPECT_EQ(member.key, qov_repo_contract::RepoKey::member("mem_a"));
    EXPECT_EQ(member.census.loose_objects, 3u);  // commit, tree, blob
    EXPECT_EQ(member.objects_read, 3u);
    EXPECT_EQ(member.roots_checked, 2u);  // HEAD and refs/heads/main

    // A residual path of the family's own is reported, and a second observation starts afresh.
    fs::create_directories(destination / ".qov/stash/bundles");
    const auto again = p->observe_destination(destination);
    EXPECT_EQ(again->residual, (std::vector<fs::path>{".qov/stash/bundles"}));
    EXPECT_EQ(p->verifications().size(), 3u);
}

TEST_F(InstallPorts, EachCopiedRepositoryThatIsNotCompleteIsOneProblem) {
    const auto captured = capture();
    const std::string head = qov_test::rev_parse(root / "a", "HEAD");
    const std::string blob = qov_test::rev_parse(root / "a", "HEAD:README");
    struct Case {
        std::string name;
        std::function<void(const fs::path& a)> damage;
        std::vector<std::string> problems;  // each a prefix, in order
    };
    const std::vector<Case> cases{
        {"no repository", [](const fs::path& a) { fs::remove_all(a / ".git"); },
         {"mem_a: no repository at " + (destination / "a").native()}},
        {"HEAD differs",
         [](const fs::path& a) { qov_test::commit_file(a, "more", "x", "more"); },
         {"mem_a: HEAD "}},
        {"HEAD unborn", [](const fs::path& a) { git_ok(a, {"symbolic-ref", "HEAD", "refs/heads/none"}); },
         {"mem_a: HEAD unborn is not the frozen source HEAD " + head}},
        {"unknown inventory", [](const fs::path& a) { qov_test::write_file(a / ".git/refs/heads/bad", "garbage\n"); },
         {"mem_a: the protected-root inventory is unknown: "}},
        {"missing object",
         [&](const fs::path& a) { fs::remove(a / ".git/objects" / blob.substr(0, 2) / blob.substr(2)); },
         // Reached from HEAD and from main: named once per root.
         {"mem_a: objects missing from the destination store (2 objects in the store, 2 roots): " + blob +
          " (below " + head + "), " + blob + " (below " + head + ")"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(destination);
        copy(captured);
        c.damage(destination / "a");
        auto p = ports(captured);
        const auto observed = p->observe_destination(destination);
        ASSERT_TRUE(observed) << c.name;
        ASSERT_EQ(observed->problems.size(), c.problems.size()) << c.name << testing::PrintToString(observed->problems);
        for (std::size_t i = 0; i < c.problems.size(); ++i) {
            EXPECT_THAT(observed->problems[i], testing::StartsWith(c.problems[i])) << c.name;
        }
        // The other repositories are still verified; an unborn HEAD still has its history checked.
        const std::size_t verified = c.name == "HEAD differs" || c.name == "HEAD unborn" ? 3 : 2;
        EXPECT_EQ(p->verifications().size(), verified) << c.name;
    }
}

TEST_F(InstallPorts, AnObjectAboveTheReadCeilingIsReportedAsUnverifiable) {
    // A 65 MiB blob on a branch of the member: its size alone exceeds what the check reads.
    const fs::path a = root / "a";
    git_ok(a, {"checkout", "-q", "-b", "big"});
    {
        std::ofstream big(a / "big.bin", std::ios::binary);
        big.seekp(65 * 1024 * 1024 - 1);
        big.put('\0');
    }
    git_ok(a, {"add", "big.bin"});
    git_ok(a, {"commit", "-q", "-m", "big"});
    git_ok(a, {"checkout", "-q", "main"});
    const auto captured = capture();
    copy(captured);
    auto p = ports(captured);
    const auto observed = p->observe_destination(destination);
    ASSERT_TRUE(observed);
    ASSERT_EQ(observed->problems.size(), 1u);
    EXPECT_THAT(observed->problems[0],
                testing::StartsWith("mem_a: object connectivity could not be established within the verification "
                                    "ceiling (6 objects in the store, 3 roots, 4197376 bytes of bookkeeping allowed): [UnknownReason { kind: "
                                    "LimitExceeded, path: None, detail: \"object "));
}

TEST_F(InstallPorts, TheDestinationIsAllocatedPrivateAndTakesTheSourceModeAtPublication) {
    auto p = ports(capture());
    // An empty directory is accepted and keeps its mode; one holding a hidden file is refused.
    fs::create_directory(destination);
    ASSERT_EQ(::chmod(destination.c_str(), 0750), 0);
    EXPECT_TRUE(p->allocate_destination(destination));
    qov_test::write_file(destination / ".hidden", "");
    EXPECT_EQ(p->allocate_destination(destination),
              std::unexpected(qov_workspace_install::InstallPortError(
                  port_error::AtPath{destination, "the destination exists and is not an empty directory"})));
    fs::remove(destination / ".hidden");
    fs::create_directories(destination / "qov.conf");
    ASSERT_TRUE(p->publish_manifest(plan()));
    EXPECT_EQ(mode_of(destination), 0750u);

    for (const mode_t source_mode : {mode_t{0700}, mode_t{0755}, mode_t{02751}}) {
        fs::remove_all(destination);
        ASSERT_EQ(::chmod(root.c_str(), source_mode), 0);
        auto fresh = ports(capture());
        ASSERT_TRUE(fresh->allocate_destination(destination));
        EXPECT_EQ(mode_of(destination), 0700u) << "private until published";
        copy(fresh->capture());
        const auto published = fresh->publish_manifest(plan());
        ASSERT_TRUE(published);
        EXPECT_TRUE(*published);
        EXPECT_EQ(mode_of(destination), source_mode);
        EXPECT_EQ(qov_test::read_file(destination / "qov.conf/qov.yml"), qov_test::read_file(root / "qov.conf/qov.yml"));
    }
}

TEST_F(InstallPorts, TheRecheckSeesTheMarkerAndTheCopiedLock) {
    auto p = ports(capture());
    const auto snapshot = *p->snapshot_source(root);
    EXPECT_TRUE(p->recheck_source(snapshot));
    std::ofstream(root / "qov.conf/markers/conf-integrity.yml", std::ios::app) << "# touched\n";
    EXPECT_EQ(p->recheck_source(snapshot),
              std::unexpected(qov_workspace_install::InstallPortError(
                  port_error::Configuration{"source configuration changed during clone; retry from a stable source"})));

    fs::create_directories(destination / "qov.conf");
    EXPECT_EQ(p->recapture_configuration(plan()), qov_workspace_install::ConfigurationReport{});
    qov_test::write_file(destination / "qov.conf/qov.lock.yml", "[broken");
    const auto broken = p->recapture_configuration(plan());
    ASSERT_FALSE(broken);
    EXPECT_THAT(qov_workspace_install::display(broken.error()), HasSubstr("the copied lock does not decode: "));
    EXPECT_EQ(p->construct_repositories({}),
              std::unexpected(qov_workspace_install::InstallPortError(port_error::NotImplemented{
                  "construct_repositories (clean and bare clones are LCM3.1 and LCM2.3)"})));
}

// The copied lock is read through the ports' file system, so a fault injected there reaches it.
TEST_F(InstallPorts, TheCopiedLockIsReadThroughThePortsFileSystem) {
    const auto faulty = qov_test::FaultyFileSystem::make();
    auto p = ports(capture(), faulty);
    copy(p->capture());
    ASSERT_TRUE(fs::exists(destination / "qov.conf/qov.lock.yml"));
    EXPECT_EQ(p->recapture_configuration(plan()), qov_workspace_install::ConfigurationReport{});
    faulty->fail(qov_test::FaultyFileSystem::Op::Read, (destination / "qov.conf/qov.lock.yml").native(),
                 qov_core::filesystem::IoError::from_errno(EACCES));
    const auto failed = p->recapture_configuration(plan());
    ASSERT_FALSE(failed);
    EXPECT_THAT(qov_workspace_install::display(failed.error()), HasSubstr("the copied lock does not decode: "));
    EXPECT_THAT(qov_workspace_install::display(failed.error()), HasSubstr("Permission denied (os error 13)"));
}

TEST_F(InstallPorts, AnUntrackedMarkerMustVerify) {
    git_ok(root, {"rm", "-q", "--cached", "qov.conf/markers/conf-integrity.yml"});
    git_ok(root, {"commit", "-q", "-m", "untrack the marker"});
    const auto captured = capture();
    EXPECT_FALSE(captured.marker_committed);
    ASSERT_TRUE(captured.marker_bytes);

    std::ofstream(root / "qov.conf/qov.lock.yml", std::ios::app) << "# hand edit\n";
    EXPECT_EQ(install::capture_source(*qov_core::filesystem::native::NativeFileSystem::shared(), root, merge_probe),
              std::unexpected(qov_workspace_install::InstallPortError(port_error::Configuration{
                  "source integrity marker is not verified and cannot be regenerated without overwriting source "
                  "work; reconcile the source configuration before cloning"})));
}

TEST_F(InstallPorts, TheRootRepositoryIsNeededAfterTheRemotesWereStripped) {
    const auto captured = capture();
    copy(captured);
    git_ok(destination / "a", {"remote", "add", "origin", "../a.git"});
    fs::rename(destination / ".git", destination / "moved.git");
    auto p = ports(captured);
    // The root's repository is gone, so its stripping fails first; without it in the list the
    // members are stripped and the exclude block has no repository to live in.
    auto members_only = captured;
    members_only.included.erase(members_only.included.begin());
    auto q = ports(members_only);
    EXPECT_EQ(q->install_destination_git(destination),
              std::unexpected(qov_workspace_install::InstallPortError(port_error::Configuration{
                  destination.native() + ": no root repository to hold the managed exclude block"})));
    EXPECT_EQ(git_ok(destination / "a", {"config", "--local", "--get-regexp", "^remote\\."}),
              "remote.origin.fetch +refs/heads/*:refs/remotes/origin/*");
    EXPECT_FALSE(p->install_destination_git(destination));
}

}  // namespace
}  // namespace qov_local_clone_test
