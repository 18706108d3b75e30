/*
 * Builds a participant's prepared integration and translates it to and from the pending action
 * kept in the record. A new integration comes from a Git merge plan or from a resolved conflict's
 * commit, and is then flattened into a kind, an expected result and an optional commit
 * specification. Decoding goes the other way: it first proves the action's inputs against the
 * participant, then accepts only the combinations of those three parts that name one form.
 * Disagreement is returned as a refusal text, never as a partly filled integration.
 */
#include "workspace_ops/merge/model/v1/integration.hpp"

#include <type_traits>
#include <utility>

namespace qov_core::workspace_ops::merge::model::v1 {

namespace {

using common::PendingMergeActionKind;
using common::PendingMergeExpectedResult;

// Filled by position, so this order must follow the member order of the Git type; name and email
// are both copied as text, and swapping them might go unnoticed by the compiler.
git::GitPreparedSignature prepared_signature(const common::PendingGitSignature& signature) {
    return {signature.name, signature.email, signature.time_seconds, signature.timezone_offset_minutes};
}

common::PendingGitSignature pending_signature(const git::GitPreparedSignature& signature) {
    common::PendingGitSignature out;
    out.name = signature.name;
    out.email = signature.email;
    out.time_seconds = signature.time_seconds;
    out.timezone_offset_minutes = signature.timezone_offset_minutes;
    return out;
}

}  // namespace

// The four values are filled in the order IntegrationIntent declares them. They are all strings,
// so two swapped entries would still compile, yet decode_for_participant would then refuse
// matching records.
IntegrationIntent IntegrationIntent::from_record(const common::MergeParticipantRecord& participant) {
    return {participant.target_branch, participant.before_commit, participant.source_commit,
            participant.commit_message};
}

IntegrationIntent IntegrationIntent::from_pending(const common::PendingMergeAction& action) {
    return {action.target_branch, action.before_commit, action.source_commit, action.commit_message};
}

// Both the caller's class and the Git plan must point to the same form. Class 1 with a
// fast-forward plan gives FastForward, while class 1 with a conflict plan leaves the form empty
// and is refused.
std::expected<PreparedIntegration, std::string> PreparedIntegration::from_merge(IntegrationIntent intent,
                                                                                int integration_class,
                                                                                const git::GitPreparedMerge& prepared) {
    std::optional<Form> form;
    const auto& plan = prepared.plan;
    if (integration_class == static_cast<int>(IntegrationClass::UpToDate)) {
        if (std::holds_alternative<git::GitPreparedMerge::UpToDate>(plan)) form = VerifyUpToDate{};
    } else if (integration_class == static_cast<int>(IntegrationClass::FastForward)) {
        if (std::holds_alternative<git::GitPreparedMerge::FastForward>(plan)) form = FastForward{};
    } else if (std::holds_alternative<git::GitPreparedMerge::Conflict>(plan)) {
        // Reached for class 2 and for any other number besides 0 and 1. A plan that is up to date
        // or a fast-forward matches neither this test nor the next, so it ends in the refusal
        // below.
        form = TrueMergeConflict{};
    } else if (const auto* commit = std::get_if<git::GitPreparedCommit>(&plan)) {
        form = TrueMergeCommit{*commit};
    }
    if (!form) return std::unexpected(std::string("prepared merge kind does not match its exact result"));
    return PreparedIntegration{std::move(intent), std::move(*form)};
}

// There is no plan to check here: the caller already holds the commit, and the distinct form is
// what later separates a resolution from an ordinary merge commit with equal contents.
PreparedIntegration PreparedIntegration::resolution(IntegrationIntent intent, git::GitPreparedCommit commit) {
    return PreparedIntegration{std::move(intent), ResolutionCommit{std::move(commit)}};
}

// The visit sets kind and expected result for every form, but the commit specification only for
// the two that carry a commit. The decoder relies on that absence, since a specification beside a
// fast-forward is refused.
common::PendingMergeAction PreparedIntegration::to_pending() const {
    common::PendingMergeAction action;
    action.target_branch = intent.target_branch;
    action.before_commit = intent.before_commit;
    action.source_commit = intent.source_commit;
    action.commit_message = intent.commit_message;
    std::visit(
        [&](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, VerifyUpToDate>) {
                action.kind = PendingMergeActionKind::VerifyUpToDate;
                action.expected_result = PendingMergeExpectedResult::Unchanged;
            } else if constexpr (std::is_same_v<F, FastForward>) {
                action.kind = PendingMergeActionKind::FastForward;
                action.expected_result = PendingMergeExpectedResult::FastForward;
            } else if constexpr (std::is_same_v<F, TrueMergeConflict>) {
                action.kind = PendingMergeActionKind::TrueMerge;
                action.expected_result = PendingMergeExpectedResult::ExpectedConflict;
            } else {
                // Both remaining forms hold a commit and expect one as the result, so the kind
                // alone tells them apart. A further form without a commit member would fail to
                // compile here.
                action.kind = std::is_same_v<F, TrueMergeCommit> ? PendingMergeActionKind::TrueMerge
                                                                 : PendingMergeActionKind::ResolveConflict;
                action.expected_result = PendingMergeExpectedResult::Commit;
                action.commit_spec = pending_commit_spec(f.commit);
            }
        },
        form);
    return action;
}

std::expected<PreparedIntegration, std::string> decode_for_participant(
    const common::PendingMergeAction& action, const common::MergeParticipantRecord& participant) {
    // The comparison covers all four inputs, so a changed commit message is refused just like a
    // changed commit. It comes before the form is examined, which means an action for other inputs
    // is reported as such even if its result is incomplete too.
    IntegrationIntent intent = IntegrationIntent::from_pending(action);
    if (intent != IntegrationIntent::from_record(participant))
        return std::unexpected(std::string("pending action inputs do not match the frozen participant record"));
    // Checked only when the participant has an expected merge head; without one, the match with
    // the participant's source commit is sufficient.
    if (participant.expected_merge_head && *participant.expected_merge_head != intent.source_commit)
        return std::unexpected(
            std::string("pending action source does not match the participant's expected merge head"));

    const auto result = action.expected_result;
    const bool has_spec = action.commit_spec.has_value();
    std::optional<PreparedIntegration::Form> form;
    // Each case fills the form only for a consistent combination and otherwise leaves it empty for
    // the shared refusal below. A fast-forward without a result is accepted, and to_pending would
    // then write the result out, so such an action does not come back identical.
    switch (action.kind) {
        case PendingMergeActionKind::VerifyUpToDate:
            // An action frozen before the outcome was recorded names only its kind.
            if (!has_spec && (!result || *result == PendingMergeExpectedResult::Unchanged))
                form = PreparedIntegration::VerifyUpToDate{};
            break;
        case PendingMergeActionKind::FastForward:
            if (!has_spec && (!result || *result == PendingMergeExpectedResult::FastForward))
                form = PreparedIntegration::FastForward{};
            break;
        case PendingMergeActionKind::TrueMerge:
            // A true merge can end two ways, so only an explicit outcome tells which.
            if (!has_spec && result == PendingMergeExpectedResult::ExpectedConflict)
                form = PreparedIntegration::TrueMergeConflict{};
            else if (has_spec && result == PendingMergeExpectedResult::Commit)
                form = PreparedIntegration::TrueMergeCommit{prepared_commit(*action.commit_spec)};
            break;
        // Unlike the first two kinds, a missing result is not tolerated: an empty optional never
        // equals Commit. The specification is tested first, which makes dereferencing it valid.
        case PendingMergeActionKind::ResolveConflict:
            if (has_spec && result == PendingMergeExpectedResult::Commit)
                form = PreparedIntegration::ResolutionCommit{prepared_commit(*action.commit_spec)};
            break;
    }
    if (!form)
        return std::unexpected(
            std::string("pending action lacks a complete result class and exact commit specification"));
    return PreparedIntegration{std::move(intent), std::move(*form)};
}

// Positional again: tree, author, committer. Author and committer share a type, so exchanging them
// would compile and silently alter the commit.
git::GitPreparedCommit prepared_commit(const common::PendingCommitSpec& spec) {
    return {spec.tree_oid, prepared_signature(spec.author), prepared_signature(spec.committer)};
}

common::PendingCommitSpec pending_commit_spec(const git::GitPreparedCommit& commit) {
    common::PendingCommitSpec spec;
    spec.tree_oid = commit.tree_oid;
    spec.author = pending_signature(commit.author);
    spec.committer = pending_signature(commit.committer);
    return spec;
}

}  // namespace qov_core::workspace_ops::merge::model::v1
