/*
 * Exercises the log of git transport attempts. `begin` appends a record and returns a handle;
 * calls on that handle update the record, and `snapshot` copies the records out in the order they
 * were begun, which is why the tests index snapshots by that order. The later tests cover removal
 * by path, use from several threads, and how copies of a backend and its operation services reach
 * the same log.
 */
#include <gtest/gtest.h>

#include <thread>

#include "filesystem/native/native_file_system.hpp"
#include "git/backend.hpp"
#include "git/transport_observations.hpp"
#include "support/git_fixture.hpp"
#include "support/run_command.hpp"

namespace {

using namespace qov_core::git;

TEST(TransportObservations, BeginFillsTheRecordFromTheSelection) {
    TransportObservations log;
    EXPECT_TRUE(log.snapshot().empty());
    auto ambient = log.begin("/w/a", "origin", TransportOperation::Fetch, std::nullopt);
    // With no selected identity the record says Unknown and Ambient; an identity gives File and
    // passes on its own selection source.
    auto chosen = log.begin("/w/b", "up", TransportOperation::Push,
                            SelectedIdentity{"/keys/id", TransportSelectionSource::InvocationRemote});

    const auto records = log.snapshot();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].repository_path, "/w/a");
    EXPECT_EQ(records[0].remote, "origin");
    EXPECT_EQ(records[0].operation, TransportOperation::Fetch);
    EXPECT_EQ(records[0].credential_method, TransportCredentialMethod::Unknown);
    EXPECT_EQ(records[0].selection_source, TransportSelectionSource::Ambient);
    EXPECT_FALSE(records[0].credential_offered);
    // Empty means no verdict yet, which differs from false, the value left by a rejection.
    EXPECT_FALSE(records[0].authenticated.has_value());
    EXPECT_FALSE(records[0].public_key_fingerprint.has_value());
    EXPECT_EQ(records[1].operation, TransportOperation::Push);
    EXPECT_EQ(records[1].credential_method, TransportCredentialMethod::File);
    EXPECT_EQ(records[1].selection_source, TransportSelectionSource::InvocationRemote);
}

TEST(TransportObservations, SuccessAuthenticatesOnlyAnOfferedCredential) {
    TransportObservations log;
    auto anonymous = log.begin("/w/a", "origin", TransportOperation::Fetch, std::nullopt);
    anonymous->succeeded();
    EXPECT_FALSE(log.snapshot()[0].authenticated.has_value()) << "nothing was offered, nothing was accepted";

    auto agent = log.begin("/w/a", "origin", TransportOperation::Fetch, std::nullopt);
    // `begin` recorded Unknown for this attempt; the handle can name the method later, and that
    // replaces the earlier value.
    agent->credential_method(TransportCredentialMethod::Agent);
    agent->credential_offered();
    agent->succeeded();
    EXPECT_EQ(log.snapshot()[1].authenticated, std::optional<bool>(true));
    EXPECT_EQ(log.snapshot()[1].credential_method, TransportCredentialMethod::Agent);

    auto refused = log.begin("/w/a", "origin", TransportOperation::Clone,
                             SelectedIdentity{"/k", TransportSelectionSource::InvocationRemote});
    // The offer comes before the rejection, and both facts stay on the record: offered is true
    // while authenticated is false.
    refused->credential_offered();
    refused->credential_rejected();
    const auto record = log.snapshot()[2];
    EXPECT_EQ(record.credential_method, TransportCredentialMethod::File);
    EXPECT_TRUE(record.credential_offered);
    EXPECT_EQ(record.authenticated, std::optional<bool>(false));
}

TEST(TransportObservations, SnapshotsAreIndependentCopies) {
    TransportObservations log;
    auto attempt = log.begin("/w/a", "origin", TransportOperation::Fetch, std::nullopt);
    const auto before = log.snapshot();
    // Changes the live record after the copy was taken; the earlier snapshot must still show
    // false.
    attempt->credential_offered();
    EXPECT_FALSE(before[0].credential_offered);
    EXPECT_TRUE(log.snapshot()[0].credential_offered);
}

TEST(TransportObservations, ForgettingAPrivateCloneKeepsTheOthersInOrder) {
    TransportObservations log;
    // FF never occurs in valid UTF-8, so the record shows U+FFFD in its place. The removal below
    // is given the original path and must still find the records.
    const std::filesystem::path odd("/tmp/clone-\xff-x");
    // The returned handles are dropped at once; the records stay in the log regardless.
    log.begin("/w/one", "origin", TransportOperation::Fetch, std::nullopt);
    log.begin(odd, "origin", TransportOperation::Clone, std::nullopt);
    log.begin("/w/two", "origin", TransportOperation::Push, std::nullopt);
    log.begin(odd, "origin", TransportOperation::ReadAdvertisement, std::nullopt);
    EXPECT_EQ(log.snapshot()[1].repository_path, "/tmp/clone-\xef\xbf\xbd-x");

    // Both records for the path go, the Clone and the ReadAdvertisement, so four records become
    // two.
    log.forget_private_clone(odd);
    const auto records = log.snapshot();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].repository_path, "/w/one");
    EXPECT_EQ(records[1].repository_path, "/w/two");
}

TEST(TransportObservations, ConcurrentAttemptsAreAllKept) {
    TransportObservations log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread updates only its own attempts while `snapshot` reads the whole log at the
        // same time. 8 threads with 50 attempts each give the 400 records expected below.
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 50; ++i) {
                auto a = log.begin("/w/" + std::to_string(t), "origin", TransportOperation::Fetch, std::nullopt);
                a->credential_offered();
                a->succeeded();
                (void)log.snapshot();
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto records = log.snapshot();
    EXPECT_EQ(records.size(), 400u);
    // A handle that updated the wrong record would leave another one without a verdict and fail
    // here.
    for (const auto& r : records) EXPECT_EQ(r.authenticated, std::optional<bool>(true));
}

TEST(TransportObservations, CopiesOfABackendShareOneLogAndNewBackendsStartEmpty) {
    qov_test::isolate_git_environment();
    const Git2Repository backend = Git2Repository::make();
    const Git2Repository copy = backend;
    EXPECT_TRUE(backend.transport_observations()->snapshot().empty());
    copy.transport_observations()->begin("/w/a", "origin", TransportOperation::Fetch, std::nullopt);
    EXPECT_EQ(backend.transport_observations()->snapshot().size(), 1u);
    // Compares the pointers themselves, so two separate logs with equal contents would not pass.
    EXPECT_EQ(backend.transport_observations(), copy.transport_observations());
    EXPECT_TRUE(Git2Repository::make().transport_observations()->snapshot().empty());
}

TEST(TransportObservations, OperationServicesShareTheBackendsFileSystemAndLog) {
    qov_test::isolate_git_environment();
    const Git2Repository backend = Git2Repository::make();
    const auto services = qov_test::services_of(backend);
    ASSERT_TRUE(services.fs);
    ASSERT_TRUE(services.git);
    EXPECT_EQ(services.fs, qov_core::filesystem::native::NativeFileSystem::shared());
    services.git->transport_observations()->begin("/w/a", "origin", TransportOperation::Push, std::nullopt);
    EXPECT_EQ(backend.transport_observations()->snapshot().size(), 1u);
}

}  // namespace
