/*
 * Builds real member repositories, installs one call-counting Git backend in the services, and
 * wraps the steps a forward test goes through. write() puts a record on disk and stored() loads it
 * back. A test then either questions a runtime itself, with a bound request() or an action, or
 * lets run() drive the engine loop. Runtimes and stores made here are given the same services, so
 * calls from several runtimes add up in one map until a test clears it. workspace() has to come
 * first: accessors such as ws() and root() dereference what it creates.
 */
#pragma once

// What the forward tests share: a live workspace (tests/support/merge_workspace_fixture), the real
// record store and engine loop, and a Git backend that counts the calls the forward lane can make,
// so that a test can prove a refusal came before any of them. The backend can also be told to
// misreport the result of an upstream integration.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "git/backend.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "support/forwarding_git.hpp"
#include "support/git_fixture.hpp"
#include "support/merge_workspace_fixture.hpp"
#include "workspace_ops/merge/model/v1/integration.hpp"
#include "workspace_ops/merge/v1_lifecycle/resolve/facts.hpp"
#include "workspace_ops/merge/v1_lifecycle/forward/runtime.hpp"
#include "workspace_ops/merge/v1_lifecycle/lease.hpp"
#include "workspace_ops/merge/v1_lifecycle/observe/forward.hpp"
#include "workspace_ops/merge/v1_lifecycle/service/service.hpp"
#include "workspace_ops/merge/v1_lifecycle/store/checked_store.hpp"

namespace merge_forward_test {

namespace fs = std::filesystem;
namespace git = qov_core::git;
namespace merge = qov_core::workspace_ops::merge;
namespace lifecycle = merge::model::lifecycle;
namespace a = merge::v1_lifecycle::authority;
namespace o = merge::v1_lifecycle::observe;
namespace r = merge::v1_lifecycle::resolve;
namespace store = merge::v1_lifecycle::store;
namespace service = merge::v1_lifecycle::service;
using merge::v1_lifecycle::StoredV1Record;
using merge::v1_lifecycle::forward::ForwardRuntime;
using qov_core::ErrorCode;
using qov_test::merge_workspace::MergeWorkspace;
using qov_test::merge_workspace::SourceShape;
using Record = qov_test::merge_fixture::Record;
using Participant = merge::model::common::MergeParticipantRecord;
using PState = lifecycle::ParticipantState;
using OState = lifecycle::OperationState;
using Q = a::V1LifecycleRequest;

// Counts, by name, every call the forward observer and executor can make.
class CountingGit final : public qov_test::ForwardingGit {
  public:
    // The base forwards to the native backend, so a counted call still does its real work on the
    // member repositories.
    CountingGit() : ForwardingGit(qov_core::operation::OperationServices::native().git) {}

    // Mutable because the overrides that count are const. There is one entry per method name,
    // whatever the repository or arguments: head() on two members gives a single entry of 2. A
    // test that does Git work during its setup clears the map before the part it wants to measure.
    mutable std::map<std::string, int> calls;
    // Rewrites what an upstream integration reports, after it ran.
    std::function<void(git::GitIntegrateResult&)> misreport;

    // Sums over all names, so {head: 2, status: 1} gives 3. Reads and validations count like
    // writes, which makes a total of 0 mean that no overridden method was reached at all.
    int total() const {
        int sum = 0;
        for (const auto& [name, count] : calls) sum += count;
        return sum;
    }
    // Looks the name up with find, since operator[] would add an entry for a method that was never
    // called. The name must be spelled exactly as the override passes it to note(); a misspelled
    // one reads as 0.
    int count(const std::string& name) const {
        const auto found = calls.find(name);
        return found == calls.end() ? 0 : found->second;
    }

    using Path = git::Path;
    using OptionalAttribution = git::OptionalAttribution;
    // As in the overrides below, the call is noted before it is forwarded, so one that then fails
    // is still counted. The qualified base call avoids dispatching back to this override. A
    // backend method the forward lane starts to use needs an override here too, or total() will
    // not include it.
    qov_core::Result<bool> is_repository(const Path& p) const override { note("is_repository");
        return ForwardingGit::is_repository(p); }
    qov_core::Result<bool> commit_exists(const Path& r, const std::string& id) const override {
        note("commit_exists");
        return ForwardingGit::commit_exists(r, id);
    }
    qov_core::Result<bool> commit_matches_prepared_merge(const Path& r, const std::string& c, const std::string& p1,
                                                         const std::string& p2, const std::string& m,
                                                         const git::GitPreparedCommit& prepared) const override {
        note("commit_matches_prepared_merge");
        return ForwardingGit::commit_matches_prepared_merge(r, c, p1, p2, m, prepared);
    }
    qov_core::Result<git::GitHeadState> head(const Path& r) const override { note("head");
        return ForwardingGit::head(r); }
    qov_core::Result<std::optional<std::string>> read_ref(const Path& r, const std::string& rev) const override {
        note("read_ref");
        return ForwardingGit::read_ref(r, rev);
    }
    qov_core::Result<bool> is_ancestor(const Path& r, const std::string& x, const std::string& y) const override {
        note("is_ancestor");
        return ForwardingGit::is_ancestor(r, x, y);
    }
    qov_core::Result<git::GitRepositoryState> repository_state(const Path& r) const override {
        note("repository_state");
        return ForwardingGit::repository_state(r);
    }
    qov_core::Result<std::optional<git::GitNativeMergeState>> merge_state(const Path& r) const override {
        note("merge_state");
        return ForwardingGit::merge_state(r);
    }
    qov_core::Result<git::GitStatus> status(const Path& r) const override { note("status");
        return ForwardingGit::status(r); }
    qov_core::Result<void> validate_prepared_merge_upstream_state(const Path& r, const std::string& b, const std::string& h,
                                                                  const std::string& s,
                                                                  const git::GitPreparedMerge& plan) const override {
        note("validate_prepared_merge_upstream_state");
        return ForwardingGit::validate_prepared_merge_upstream_state(r, b, h, s, plan);
    }
    // Both values of `resolution` are counted under the same name, so count() cannot tell the two
    // uses apart.
    qov_core::Result<void> validate_merge_recovery_state(const Path& r, const std::string& h, const std::string& m,
                                                         bool resolution) const override {
        note("validate_merge_recovery_state");
        return ForwardingGit::validate_merge_recovery_state(r, h, m, resolution);
    }
    qov_core::Result<void> validate_prepared_merge_resolution_state(const Path& r, const std::string& b,
                                                                    const std::string& h, const std::string& m,
                                                                    const git::GitPreparedCommit& c) const override {
        note("validate_prepared_merge_resolution_state");
        return ForwardingGit::validate_prepared_merge_resolution_state(r, b, h, m, c);
    }
    qov_core::Result<git::GitMergeAnalysis> merge_analysis(const Path& r, const std::string& b,
                                                           const std::string& s) const override {
        note("merge_analysis");
        return ForwardingGit::merge_analysis(r, b, s);
    }
    qov_core::Result<git::GitPreparedMerge> prepare_merge_upstream_mode_checked(const Path& r, const std::string& b,
                                                                                const std::string& h, const std::string& s,
                                                                                bool force,
                                                                                const OptionalAttribution& who) const override {
        note("prepare_merge_upstream_mode_checked");
        return ForwardingGit::prepare_merge_upstream_mode_checked(r, b, h, s, force, who);
    }
    // The plan is really executed first. A test that sets misreport therefore gets a repository
    // that has been integrated together with a report that disagrees with it.
    qov_core::Result<git::GitIntegrateResult> execute_prepared_merge_upstream_checked(
        const Path& r, const std::string& b, const std::string& h, const std::string& s, const std::string& m,
        const git::GitPreparedMerge& plan) const override {
        note("execute_prepared_merge_upstream_checked");
        auto result = ForwardingGit::execute_prepared_merge_upstream_checked(r, b, h, s, m, plan);
        // Only a successful result has a value to rewrite; an error passes through untouched.
        // Testing misreport matters as well, because calling an empty std::function throws.
        if (result && misreport) misreport(*result);
        return result;
    }
    qov_core::Result<git::GitPreparedCommit> prepare_merge_resolution_checked(const Path& r, const std::string& b,
                                                                              const std::string& h, const std::string& m,
                                                                              const OptionalAttribution& who) const override {
        note("prepare_merge_resolution_checked");
        return ForwardingGit::prepare_merge_resolution_checked(r, b, h, m, who);
    }
    // Four strings of one type go by position here, so swapping two of them would still compile
    // and hand the backend the wrong commit data.
    qov_core::Result<std::string> commit_prepared_merge_resolution_checked(const Path& r, const std::string& b,
                                                                           const std::string& h, const std::string& mh,
                                                                           const std::string& m,
                                                                           const git::GitPreparedCommit& c) const override {
        note("commit_prepared_merge_resolution_checked");
        return ForwardingGit::commit_prepared_merge_resolution_checked(r, b, h, mh, m, c);
    }
    qov_core::Result<std::vector<git::GitConflictFileSnapshot>> merge_conflict_snapshot(const Path& r,
                                                                                       const std::string& h,
                                                                                       const std::string& m) const override {
        note("merge_conflict_snapshot");
        return ForwardingGit::merge_conflict_snapshot(r, h, m);
    }

  private:
    // The first call for a name creates its entry at 0 and raises it to 1. The overrides ignore
    // the returned count.
    int note(const std::string& name) const { return ++calls[name]; }
};

// Fixed values, so each runtime built by the fixture belongs to the same operation and request.
// The function is inline because several test sources may include this header.
inline qov_core::operation::OperationContext context() {
    qov_core::operation::OperationContext c;
    c.operation_id = qov_test::merge_fixture::operation_id;
    c.request_id = "req_forward";
    c.schema_version = "1";
    c.action = qov_core::protocol::messages::ActionKind::Merge;
    return c;
}

// GoogleTest constructs a new fixture object for each test, so the counts, the misreport hook and
// the workspace of one test never reach the next.
class ForwardTest : public ::testing::Test {
  protected:
    // A workspace with these members ("mem_<path>" at "<path>"), in a new directory under `base`.
    MergeWorkspace& workspace(const std::vector<std::pair<std::string, SourceShape>>& members,
                              const fs::path& base = fs::temp_directory_path()) {
        // A second call in the same test replaces the earlier workspace, after which references
        // from ws() or root() dangle. The counts in git_ are kept.
        ws_ = std::make_unique<MergeWorkspace>(members, base);
        services_ = qov_core::operation::OperationServices::native();
        // Must follow the assignment of the native services, which replaces the whole struct and
        // would put the uncounted backend back.
        services_.git = git_;
        return *ws_;
    }
    const MergeWorkspace& ws() const { return *ws_; }
    const fs::path& root() const { return ws_->root(); }
    fs::path repo(const std::string& id) const { return ws_->member(id).repo; }

    // Needed before stored(), on_disk() or run(), which load the open record from disk.
    void write(const Record& record) const { ws_->write_open(record); }
    // Loads through a new checked store on each call, so the result is what is on disk at that
    // moment. A record that does not load throws, which ends the test there instead of leaving it
    // with an unusable value.
    StoredV1Record stored() const {
        auto loaded = store::CheckedV1Store(services_).load_open(root(), qov_test::merge_fixture::merge_id);
        if (!loaded) throw std::logic_error("open record did not load: " + loaded.error().message);
        return std::move(*loaded);
    }
    // Use this after an action or a run: a StoredV1Record taken earlier keeps the state it was
    // loaded with.
    Record on_disk() const { return stored().record; }
    // The raw text, without parsing, so a test can compare it before and after to show that the
    // file was not rewritten.
    std::string record_text() const { return qov_test::read_file(ws_->open_path(qov_test::merge_fixture::merge_id)); }
    // A new runtime has executed no members, has not passed its continue preflight and keeps no
    // repository open. A test of behaviour within one invocation must hold on to a single runtime.
    ForwardRuntime runtime() const { return ForwardRuntime(services_, context()); }

    // One command of the engine loop over a fresh forward runtime (crash recovery unsupported, so
    // that no catalog is needed).
    qov_core::Result<service::RunResult> run(Q request) const {
        auto forward = runtime();
        return run(request, forward);
    }
    // Takes the caller's runtime so that the test can inspect it after the loop, for instance its
    // executed_members(), or run another command with what it has kept.
    qov_core::Result<service::RunResult> run(Q request, ForwardRuntime& forward) const {
        service::LifecycleEvents events(nullptr);
        // The optional is filled: the engine is given an explicit decision of unsupported, not an
        // absent one.
        const std::optional<qov_core::checked_artifact::entry::CrashRecoveryDecision> unsupported{
            qov_core::checked_artifact::entry::CrashRecoveryDecision{
                qov_core::checked_artifact::entry::CrashRecoveryDecision::Unsupported{}}};
        return service::run(store::CheckedV1Store(services_), root(), qov_test::merge_fixture::merge_id, request,
                            unsupported, service::Runtime::of(forward), events);
    }

    // A bound request for an observation of `kind`.
    a::BoundObservationRequest request(const StoredV1Record& at, Q asked, a::ObservationKind kind) const {
        // The request is issued against this particular stored record, so a test passes the same
        // `at` here and to observe(). A refused issue throws, because it means the test itself was
        // set up wrongly.
        auto bound = a::BoundObservationRequest::issue(at, a::ObservationKey::make(asked, std::move(kind)));
        if (!bound) throw std::logic_error(bound.error().message);
        return std::move(*bound);
    }

    // Covers the logs of all refs, so equal text before and after an action shows that no logged
    // ref was updated. This and the helpers below run Git through the test support, not through
    // git_, and leave the counts alone.
    std::string reflog(const std::string& id) const { return qov_test::git_ok(repo(id), {"reflog", "show", "--all"}); }
    std::string head(const std::string& id) const { return qov_test::rev_parse(repo(id), "HEAD"); }
    std::string parents(const std::string& id, const std::string& commit) const {
        // %P prints the parent hashes separated by spaces: two for an ordinary merge commit, one
        // for a plain commit, none for a root commit.
        return qov_test::git_ok(repo(id), {"show", "-s", "--format=%P", commit});
    }
    std::string message(const std::string& id, const std::string& commit) const {
        // %B is the whole message, subject and body, without the commit header; -s leaves out the
        // diff.
        return qov_test::git_ok(repo(id), {"show", "-s", "--format=%B", commit});
    }

    // The member's next step frozen as the engine freezes it: upstream (mode-aware) or resolution.
    static merge::model::common::PendingMergeAction pending(const Participant& row,
                                                            merge::model::v1::PreparedIntegration::Form form) {
        // The intent is derived from the row and only the form is chosen by the caller. The result
        // is just a value: nothing is stored in the record, so executing it against a record
        // without a pending action is refused as no longer matching.
        return merge::model::v1::PreparedIntegration{merge::model::v1::IntegrationIntent::from_record(row), std::move(form)}
            .to_pending();
    }

    // Kept under its concrete type so that tests can read calls and set misreport, while
    // services_.git shares ownership of the same object.
    std::shared_ptr<CountingGit> git_ = std::make_shared<CountingGit>();
    // Holds the counting backend only once workspace() has run.
    qov_core::operation::OperationServices services_;
    std::unique_ptr<MergeWorkspace> ws_;
};

// An action a runtime must refuse under the lease it is given, with the failed diagnostic's code
// and message.
struct RefusedAction {
    // Printed with a failed expectation, to tell which row of a table of cases went wrong.
    std::string name;
    // Not owned: the lease must outlive the case. A pointer lets several cases share one lease.
    const store::V1MutationLease* lease;
    a::PhysicalActionKind action;
    ErrorCode code;
    std::string message;
};

// The error's message without the member label the refusal of a participant begins with.
inline std::string bare(const std::string& message) {
    // Cuts after the first match, three characters long. In "x 'mem_a': dirty" it is found at 8,
    // so the text from 11 on, "dirty", is returned. A message without a label comes back whole.
    const auto at = message.find("': ");
    return at == std::string::npos ? message : message.substr(at + 3);
}

}  // namespace merge_forward_test
