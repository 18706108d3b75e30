#pragma once

// Stand-ins for what the installer is handed: a family session, ports and a tree copier that
// answer as a test sets them and log every call, and a cancellation that counts its polls.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_family_session.hpp"
#include "workspace_install.hpp"

namespace qov_workspace_install_test {

namespace fs = std::filesystem;
namespace wi = qov_workspace_install;
namespace se = qov_family_store_contract::store_error;
namespace change = qov_family_model::transition::change;
using qov_family_model::AllocationId;
using qov_family_model::CloneMode;
using qov_family_model::FamilyId;
using qov_family_model::FamilyView;
using qov_family_model::MemberName;
using qov_family_model::MemberRow;
using qov_family_model::PointerObservation;
using qov_family_model::transition::FamilyChange;
using qov_family_store_contract::AppliedChange;
using qov_family_store_contract::StoreError;
using qov_family_store_contract::StoreResult;
using wi::InstallEffect;
using wi::InstallStep;

inline MemberName nm(std::string_view text) { return *MemberName::parse(text); }

// The kind of a family change, by the variant's position: 0 AddRow, 1 RecordError, 2 MarkReady.
enum ChangeKind : std::size_t { AddRowKind = 0, RecordErrorKind = 1, MarkReadyKind = 2 };

using FakeSession = qov_test::FakeFamilySession;

class FakePorts final : public wi::InstallPorts {
  public:
    wi::PortResult<wi::SourceSnapshot> snapshot;
    std::vector<wi::PortResult<wi::DestinationObservation>> observations;  // first call, second call
    wi::PortResult<void> allocation;
    wi::PortResult<void> construction;
    wi::PortResult<wi::GitInstallReport> git = wi::GitInstallReport{{"origin"}};
    wi::PortResult<void> recheck;
    wi::PortResult<wi::ConfigurationReport> recapture = wi::ConfigurationReport{{"qov.lock.yml"}, true};
    wi::PortResult<bool> publication = true;
    std::vector<std::string> calls;
    std::optional<wi::ConstructionRequest> construction_request;

    FakePorts();

    wi::PortResult<wi::SourceSnapshot> snapshot_source(const fs::path&) override {
        calls.push_back("snapshot_source");
        return snapshot;
    }
    wi::PortResult<wi::DestinationObservation> observe_destination(const fs::path&) override {
        calls.push_back("observe_destination");
        const std::size_t seen = observed_++;
        return observations.at(std::min(seen, observations.size() - 1));
    }
    wi::PortResult<void> allocate_destination(const fs::path&) override {
        calls.push_back("allocate_destination");
        return allocation;
    }
    wi::PortResult<void> construct_repositories(const wi::ConstructionRequest& request) override {
        calls.push_back("construct_repositories");
        construction_request = request;
        return construction;
    }
    wi::PortResult<wi::GitInstallReport> install_destination_git(const fs::path&) override {
        calls.push_back("install_destination_git");
        return git;
    }
    wi::PortResult<void> recheck_source(const wi::SourceSnapshot&) override {
        calls.push_back("recheck_source");
        return recheck;
    }
    wi::PortResult<wi::ConfigurationReport> recapture_configuration(const wi::ConfigurationPlan&) override {
        calls.push_back("recapture_configuration");
        return recapture;
    }
    wi::PortResult<bool> publish_manifest(const wi::ConfigurationPlan&) override {
        calls.push_back("publish_manifest");
        return publication;
    }

  private:
    std::size_t observed_ = 0;
};

class FakeCopier final : public qov_copy_contract::TreeCopier {
  public:
    qov_copy_contract::CopyResult result = qov_copy_contract::CopyReport{{}, 0, 3, 1, 0, 12};
    mutable std::vector<qov_copy_contract::CopyRequest> requests;

    qov_copy_contract::CopyResult copy_tree(const qov_copy_contract::CopyRequest& request,
                                            const qov_copy_contract::Cancellation&) const override {
        requests.push_back(request);
        return result;
    }
};

// Answers yes from its k-th poll on (never when k is 0), and counts its polls.
class CountingCancellation final : public qov_copy_contract::Cancellation {
  public:
    explicit CountingCancellation(int k = 0) : k_(k) {}
    bool is_cancelled() const override { return ++polls, k_ != 0 && polls >= k_; }
    mutable int polls = 0;

  private:
    int k_;
};

// A captured repository with the given key, branches and remotes.
wi::CapturedRepository captured(qov_repo_contract::RepoKey key, std::vector<std::string> branches = {},
                                std::vector<std::string> remotes = {});

// A view with one member "taken" at ../ws-taken holding allocation "alloc_taken".
FamilyView view_with_member();

}  // namespace qov_workspace_install_test
