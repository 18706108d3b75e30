// The installer with the real family store and tree copier on a real temporary tree (its ports
// stand-ins that make their few files through the call seam): every call that changes the disk
// failed with EIO, or the process stopped right before or after it, in turn. Before the
// reservation nothing is written; after it the index holds a creating row, with the step's error
// when the run lived to record it; no family file is ever half-written; the partial destination
// stays as the run left it, for a later dispose.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include <gmock/gmock.h>

#include "call_seam.hpp"
#include "family_store.hpp"
#include "family_store_format.hpp"
#include "install_fakes.hpp"
#include "refcopy.hpp"
#include "support/crash_driver.hpp"
#include "support/temp_dir.hpp"

namespace qov_workspace_install_test {
namespace {

using qov_family_store::YamlFamilyStore;
using qov_test::CallFault;

const std::string family_id = "fam_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Goes into the install request and again into the later look at the destination, so both must use
// the same value.
const std::string allocation = "alloc_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Calls the system directly instead of going through the call seam, so laying out the tree adds no
// numbered calls and cannot be hit by an injected fault. The write result is dropped with "!"
// because GCC still warns about an ignored result under a plain void cast.
void write_plain(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

// Ports that observe the destination for real and make their own files through the call seam.
class DiskPorts final : public wi::InstallPorts {
  public:
    DiskPorts(fs::path root) : root_(std::move(root)) {}

    wi::PortResult<wi::SourceSnapshot> snapshot_source(const fs::path&) override {
        return wi::SourceSnapshot{{captured(qov_repo_contract::RepoKey::root())}, "digest", std::nullopt};
    }
    wi::PortResult<wi::DestinationObservation> observe_destination(const fs::path& destination) override {
        wi::DestinationObservation seen;
        std::error_code error;
        // symlink_status does not follow links, so a dangling link at the destination counts as
        // existing.
        seen.exists = fs::exists(fs::symlink_status(destination, error));
        // Whatever exists and is not an empty directory counts as non-empty, including a plain
        // file or a link to an empty directory.
        seen.non_empty = seen.exists && !(fs::is_directory(fs::symlink_status(destination)) && fs::is_empty(destination));
        seen.is_workspace = fs::exists(destination / "qov.conf/qov.yml") || fs::exists(destination / ".qov");
        seen.holds_index = fs::exists(qov_family_store::index_path(destination));
        // Only a Present observation hands on its own pointer state; every other kind is folded
        // into Malformed.
        const auto family = YamlFamilyStore::observe_workspace(destination, family_id, root_, allocation);
        seen.pointer = family.kind == qov_family_store_contract::FamilyObservation::Kind::Present
                           ? family.pointer
                           : PointerObservation::Malformed;
        return seen;
    }
    // The operation name and path given to the seam are what the test later searches the call log
    // for, so they must stay in step with that search. mkdir makes one level only and fails if the
    // destination already exists.
    wi::PortResult<void> allocate_destination(const fs::path& destination) override {
        if (qov_call_seam::through({"create_directory", destination.native(), {}},
                                   [&] { return ::mkdir(destination.c_str(), 0700); }) != 0) {
            return std::unexpected(wi::InstallPortError{wi::port_error::AtPath{destination, std::strerror(errno)}});
        }
        return {};
    }
    wi::PortResult<void> construct_repositories(const wi::ConstructionRequest&) override {
        return std::unexpected(wi::InstallPortError{wi::port_error::NotImplemented{"construct_repositories"}});
    }
    wi::PortResult<wi::GitInstallReport> install_destination_git(const fs::path&) override {
        return wi::GitInstallReport{};
    }
    wi::PortResult<void> recheck_source(const wi::SourceSnapshot&) override { return {}; }
    wi::PortResult<wi::ConfigurationReport> recapture_configuration(const wi::ConfigurationPlan&) override {
        return wi::ConfigurationReport{{}, true};
    }
    // Writes the published manifest beside the copied one, then renames it over it.
    wi::PortResult<bool> publish_manifest(const wi::ConfigurationPlan& plan) override {
        // The temporary file sits in the target's own directory because rename replaces a file
        // atomically only within one file system. The name is fixed, and O_TRUNC clears whatever
        // an earlier attempt left in it.
        const std::string temporary = (plan.destination / "qov.conf/.qov.yml.new").native();
        const std::string target = (plan.destination / "qov.conf/qov.yml").native();
        const int fd = qov_call_seam::through({"create_file", temporary, {}}, [&] {
            return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        });
        // Reads errno at the moment it is called, and names the target whichever step failed.
        const auto failed = [&] {
            return std::unexpected(wi::InstallPortError{wi::port_error::AtPath{target, std::strerror(errno)}});
        };
        if (fd < 0) return failed();
        const std::string_view bytes = "published: true\n";
        // Create, write and rename are separate seam calls, so the matrix can fail or stop at each
        // of them; the close is not one.
        const auto written = qov_call_seam::through({"write", temporary, {}}, [&] { return ::write(fd, bytes.data(), bytes.size()); });
        ::close(fd);
        if (written < 0) return failed();
        if (qov_call_seam::through({"rename", temporary, target},
                                   [&] { return ::rename(temporary.c_str(), target.c_str()); }) != 0) {
            return failed();
        }
        return true;
    }

  private:
    fs::path root_;
};

class InstallerCrash : public ::testing::TestWithParam<CallFault> {
  protected:
    qov_test::TempDir dir{qov_test::memory_temp_base()};
    // Members are initialised in declaration order, so dir must come before base, and base before
    // root and destination. The path is canonical, and the test compares the destination with
    // logged paths as text.
    fs::path base = fs::canonical(dir.path());
    fs::path root = base / "proj";
    fs::path destination = base / "ws-feat";

    // Rebuilds the same starting state for every run: no destination, and an index without
    // members. A call number from one run therefore points at the same step in the next, and a row
    // for "feat" can only come from the installer.
    void lay() {
        fs::remove_all(root);
        fs::remove_all(destination);
        write_plain(root / "qov.conf/qov.yml", "members: []\n");
        write_plain(root / "a.txt", "alpha");
        write_plain(root / "sub/b.txt", std::string(70'000, 'b'));
        const FamilyView view{*FamilyId::make(family_id), *AllocationId::make("alloc_root"), {}};
        write_plain(qov_family_store::index_path(root), *qov_family_store::format::encode_index(view));
    }

    // The relative "../ws-feat" and the absolute destination name the same place: seen from
    // base/proj, it is base/ws-feat.
    wi::InstallRequest request() const {
        return wi::InstallRequest{nm("feat"), root,          root,         destination, "../ws-feat", allocation,
                                  {qov_copy_contract::Exclusion{".qov"}},    std::nullopt, std::nullopt, 0,
                                  CloneMode::Verbatim};
    }

    // Gives nothing on success and the displayed error on failure; a refused lock is reported the
    // same way as a failed install. The session stays alive until the return, so it spans the
    // whole install.
    std::optional<std::string> install_once() {
        auto session = YamlFamilyStore::try_lock(root);
        if (!session) return qov_family_store_contract::display(session.error());
        DiskPorts ports(root);
        qov_copy_contract::NeverCancelled never;
        const auto installed = wi::install(request(), *session, qov_refcopy::SystemTreeCopier(), ports, never);
        if (installed) return std::nullopt;
        return installed.error().display();
    }
};

TEST_P(InstallerCrash, LeavesOnlyWhatTheEffectsBeforeTheStopSay) {
    const auto started = std::chrono::steady_clock::now();
    // The number of the call that allocates the destination, from an undisturbed run.
    std::uint64_t allocation_call = 0;
    {
        auto probe = qov_test::FaultyFileSystem::make();
        lay();
        auto* previous = qov_call_seam::install(probe.get());
        const auto clean = install_once();
        // The earlier seam goes back before the assertion, since a failing ASSERT returns at once
        // and would leave the seam pointing at a destroyed probe.
        qov_call_seam::install(previous);
        ASSERT_FALSE(clean) << *clean;
        for (const auto& call : probe->mutating_log()) {
            if (call.operation == "create_directory" && call.places == destination.native()) allocation_call = call.number;
        }
        // Zero stands for "not found in the log"; going on with it would make the destination
        // check below meaningless.
        ASSERT_NE(allocation_call, 0u);
    }

    // The variable hides the namespace alias only as a plain name: in fs::exists below, lookup
    // before "::" ignores variables and still finds the namespace.
    auto fs = qov_test::FaultyFileSystem::make();
    std::uint64_t kills = 0;
    std::map<std::string, int> rows;  // what the index held after each run
    const auto enumeration = qov_test::enumerate_faults(*fs, GetParam(), {
        .prepare = [&] { lay(); },
        .operation = [&] { return install_once(); },
        .check = [&](const qov_test::FaultRun& run) {
            SCOPED_TRACE(fmt::format("{} at call {} {}", qov_test::fault_name(GetParam()), run.n,
                                     run.call ? run.call->operation + " " + run.call->places : "?"));
            if (run.killed) ++kills;
            // No family file is half-written: the index always reads, and a pointer is never malformed.
            const auto index = qov_family_store::read_index(root);
            // ASSERT and return inside this lambda leave only the check of the current run; the
            // enumeration is not ended by them.
            ASSERT_TRUE(index) << qov_family_store_contract::display(index.error());
            ASSERT_TRUE(*index);
            const auto member = YamlFamilyStore::observe_workspace(destination, family_id, root, allocation);
            EXPECT_NE(member.kind, qov_family_store_contract::FamilyObservation::Kind::Malformed) << member.detail;

            const auto row = (*index)->members.find(nm("feat"));
            // If the allocation were call 5, Fail or StopBefore at 5 would leave no destination,
            // StopAfter at 5 would leave one, and so would any fault at call 6 or later.
            const bool reached_allocation = run.n > allocation_call ||
                                            (run.n == allocation_call && GetParam() == CallFault::StopAfter);
            EXPECT_EQ(fs::exists(destination), reached_allocation) << "the destination stays as the run left it";
            if (row == (*index)->members.end()) {
                ++rows["none"];
                EXPECT_FALSE(fs::exists(destination)) << "nothing is written before the reservation";
                return;
            }
            const MemberRow& r = row->second;
            ++rows[std::string(qov_family_model::text_of(r.state))];
            if (r.state == qov_family_model::RowState::Ready) {
                // A failed run leaves its row ready only when the readiness was written and its
                // directory flush failed, which the failure then reports.
                if (!run.killed) {
                    // value_or turns a missing failure into a mismatch instead of a read of an
                    // empty optional. A killed run can also stop with the row already ready, and
                    // it is let through without this check.
                    EXPECT_THAT(run.failure.value_or(""), ::testing::StartsWith("mark ready failed: "));
                }
                return;
            }
            ASSERT_EQ(r.state, qov_family_model::RowState::Creating);
            if (run.killed) {
                EXPECT_EQ(r.last_error, std::nullopt) << "a killed run records nothing";
            } else {
                ASSERT_TRUE(run.failure);
                // The row stores the failure with its first " failed: " (9 characters) replaced by
                // ": ". For "mark ready failed: X" the cut is 10, so the parts "mark ready" and
                // "X" make "mark ready: X".
                const std::size_t cut = run.failure->find(" failed: ");
                ASSERT_NE(cut, std::string::npos);
                EXPECT_EQ(r.last_error, run.failure->substr(0, cut) + ": " + run.failure->substr(cut + 9));
            }
        },
    });
    EXPECT_TRUE(enumeration.clean.succeeded);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << fmt::format("installer crash matrix, {}: {} calls enumerated, {} kill runs, rows {}, {:.1f} s\n",
                             qov_test::fault_name(GetParam()), enumeration.steps, kills,
                             ::testing::PrintToString(rows), seconds);
    // These keep the matrix from passing without having seen both sides of the reservation.
    // operator[] adds a zero for an absent key, so a kind that never occurred fails here; the
    // printout comes first and shows only what was counted.
    EXPECT_GT(rows["creating"], 0);
    EXPECT_GT(rows["none"], 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, InstallerCrash,
                         ::testing::Values(CallFault::Fail, CallFault::StopBefore, CallFault::StopAfter),
                         [](const auto& info) { return qov_test::fault_test_name(info.param); });

}  // namespace
}  // namespace qov_workspace_install_test
