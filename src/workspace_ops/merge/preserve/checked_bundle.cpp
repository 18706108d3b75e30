#include "workspace_ops/merge/preserve/checked_bundle.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "checked_artifact/artifact/merge_entry.hpp"
#include "git/preservation.hpp"
#include "git/repository_support.hpp"
#include "operation/repository_reads.hpp"

namespace qov_core::workspace_ops::merge::preserve::checked_bundle {

namespace {

namespace entry = checked_artifact::entry;
using stash::StashBundle;
using stash::StashBundleMember;
using TransitionState = entry::CheckedTransitionState;

// One owner's member row, none when the owner has no recorded stash. Lists the owner's stashes
// once.
Result<std::optional<StashBundleMember>> owner_row(const git::GitRepository& git, const Record& record,
                                                   const V1PreservationOwnerPlan& plan) {
    const std::optional<plan::Evidence> row = QOV_TRY(plan::v1_owner_evidence(record, plan.owner));
    if (!row || !row->stash_object_id) return std::optional<StashBundleMember>();
    auto listed = git.preservation_stashes(plan.repository_path, record.merge_id);
    if (!listed) return fail(plan::attach_v1(std::move(listed).error(), plan));
    if (listed->size() != 1) {
        return fail(plan::owner_error(plan.owner, plan.member_path, "bundle source stash is missing or duplicated"));
    }
    const git::GitPreservationStashEvidence& stash = listed->front();
    const std::string stash_id = model::v1::journal::preservation_stash_id(record.merge_id);
    const bool dirty = stash.preimage.staged || stash.preimage.unstaged || stash.preimage.untracked;
    if (stash.stash_oid != *row->stash_object_id || row->stash_id != stash_id ||
        stash.base_oid != plan.rollback_anchor || stash.message != git::preservation::stash_message(record.merge_id) ||
        !dirty) {
        return fail(plan::owner_error(plan.owner, plan.member_path,
                                      "bundle source stash does not match durable preservation evidence"));
    }
    StashBundleMember member;
    member.member_id = plan.owner_id;
    member.path = plan.member_path;
    member.participation = stash::StashParticipation::Stashed;
    member.push_lifecycle = stash::StashPushLifecycle::Saved;
    member.restore_state = stash::StashRestoreState::Pending;
    member.branch_before = plan.recorded_branch;
    member.head_before = stash.base_oid;
    member.full_stash_message = stash.message;
    member.dirty_summary = {stash.preimage.staged, stash.preimage.unstaged, stash.preimage.untracked, false};
    member.native_stash_object_id = stash.stash_oid;
    return std::optional(std::move(member));
}

Result<std::vector<std::optional<StashBundleMember>>> owner_rows(const git::GitRepository& git, const Record& record,
                                                                 Plans plans, std::size_t n) {
    std::vector<std::optional<StashBundleMember>> rows;
    rows.reserve(n);
    for (std::size_t k = 0; k < n && k < plans.size(); ++k) rows.push_back(QOV_TRY(owner_row(git, record, plans[k])));
    return rows;
}

// The same, each owner's stashes listed on the spare threads where the backend reads side by side:
// every owner is its own repository and a listing only reads, so the rows and the first refusal
// come out as the one-by-one walk gives them. Each write of the bundle lists every owner before
// the one it adds, so the listings grow with the owners already preserved.
Result<std::vector<std::optional<StashBundleMember>>> owner_rows(const filesystem::FileSystem& fs,
                                                                 const git::GitRepository& git, const Record& record,
                                                                 Plans plans, std::size_t n) {
    return operation::read_repositories(git, fs, std::min(n, plans.size()), [&](std::size_t k) {
        const git::RepositoryReuse reuse;
        return owner_row(git, record, plans[k]);
    });
}

// The bundle of the first `n` rows.
StashBundle assemble(const Record& record, std::span<const std::optional<StashBundleMember>> rows) {
    StashBundle bundle;
    bundle.schema = std::string(stash::stash_bundle_schema);
    bundle.workspace_id = record.workspace_id;
    bundle.stash_id = model::v1::journal::preservation_stash_id(record.merge_id);
    bundle.created_at = bundle_created_at(record);
    bundle.message_suffix = "merge preservation";
    bundle.include_untracked = true;
    bundle.include_ignored = false;
    for (const auto& row : rows) {
        if (!row) continue;
        bundle.selected_members.push_back(row->member_id);
        bundle.members.push_back(*row);
    }
    std::ranges::stable_sort(bundle.members, {}, &StashBundleMember::member_id);
    std::ranges::sort(bundle.selected_members);
    return bundle;
}

// The bundle's text. Every observation of a preserving abort derives the bundle of every owner
// preserved so far, and its text grows with them: the texts of the last few bundles are kept, each
// given again only for a bundle equal to the one it was made from, field by field.
Result<std::string> text_of(const StashBundle& bundle) {
    struct Made {
        StashBundle bundle;
        std::string text;
    };
    // The prior and the completed bundle of an owner's step, and the one before.
    constexpr std::size_t kept = 3;
    static std::mutex mutex;
    static std::deque<Made> made;
    {
        const std::lock_guard lock(mutex);
        const auto found = std::ranges::find(made, bundle, &Made::bundle);
        if (found != made.end()) return found->text;
    }
    std::string text = QOV_TRY(bundle.to_yaml());
    const std::lock_guard lock(mutex);
    if (made.size() == kept) made.pop_front();
    made.push_back({bundle, text});
    return text;
}

// The file's expected content: the bundle's text, or absence for a bundle without members.
Result<std::optional<std::string>> expected_text(const StashBundle& bundle) {
    if (bundle.members.empty()) return std::optional<std::string>();
    return std::optional(QOV_TRY(text_of(bundle)));
}

entry::OptionalBytes bytes_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return entry::ByteSpan(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
}

entry::ByteSpan bytes_of(const std::string& text) {
    return entry::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The texts of the owner's step: the file before it (absent while no earlier owner has a stash)
// and after it.
struct StepTexts {
    std::string relative;
    std::optional<std::string> prior;
    std::string completed;
};

Result<StepTexts> step_texts(const filesystem::FileSystem& fs, const git::GitRepository& git, const Record& record,
                             Plans plans, const Owner& owner) {
    const std::size_t index = QOV_TRY(owner_index(plans, owner));
    const auto rows = QOV_TRY(owner_rows(fs, git, record, plans, index + 1));
    const std::span<const std::optional<StashBundleMember>> all(rows);
    StepTexts texts;
    texts.relative = bundle_relative(model::v1::journal::preservation_stash_id(record.merge_id));
    texts.prior = QOV_TRY(expected_text(assemble(record, all.first(index))));
    texts.completed = QOV_TRY(text_of(assemble(record, all)));
    return texts;
}

Result<TransitionState> classify(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                 const StepTexts& texts) {
    return entry::classify_merge_preservation_bundle(fs, root, texts.relative, bytes_of(texts.prior),
                                                     bytes_of(texts.completed));
}

}  // namespace

std::string bundle_relative(std::string_view stash_id) { return fmt::format(".qov/stash/bundles/{}.yaml", stash_id); }

std::string bundle_created_at(const Record& record) { return fmt::format("unix-ms:{}", record.created_at); }

Result<StashBundle> expected_bundle(const git::GitRepository& git, const Record& record, Plans plans, std::size_t n) {
    const auto rows = QOV_TRY(owner_rows(git, record, plans, n));
    return assemble(record, rows);
}

Result<std::size_t> owner_index(Plans plans, const Owner& owner) {
    const std::optional<std::size_t> index = plan::find_owner_plan(plans, owner);
    if (!index) return fail(ErrorCode::PreservationEvidenceMismatch, "bundle owner is outside the preservation cursor");
    return *index;
}

Result<BundleObservation> v1_bundle_observation(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                                const std::filesystem::path& root, const Record& record, Plans plans,
                                                const Owner& owner) {
    const StepTexts texts = QOV_TRY(step_texts(fs, git, record, plans, owner));
    switch (QOV_TRY(classify(fs, root, texts))) {
        case TransitionState::Prior:
        case TransitionState::Interrupted: return BundleObservation::Before;
        case TransitionState::Completed: return BundleObservation::After;
        case TransitionState::Neither: break;
    }
    return BundleObservation::Neither;
}

Result<void> v1_write_bundle_checked(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                     const std::filesystem::path& root, const Record& record, Plans plans,
                                     const Owner& owner) {
    // The listings only read; the scope ends before the file is written.
    const StepTexts texts = QOV_TRY(([&] {
        const git::RepositoryReuse reuse;
        return step_texts(fs, git, record, plans, owner);
    })());
    switch (QOV_TRY(classify(fs, root, texts))) {
        case TransitionState::Completed: return {};
        case TransitionState::Prior:
        case TransitionState::Interrupted: break;
        case TransitionState::Neither:
            return fail(ErrorCode::PreservationEvidenceMismatch,
                        "preservation bundle is neither the exact prior prefix nor the exact completed prefix");
    }
    QOV_TRY(entry::replace_merge_preservation_bundle(fs, root, texts.relative, bytes_of(texts.prior),
                                                     bytes_of(texts.completed)));
    if (QOV_TRY(classify(fs, root, texts)) == TransitionState::Completed) return {};
    return fail(ErrorCode::PreservationEvidenceMismatch, "preservation bundle failed exact post-write verification");
}

Result<bool> v1_bundle_cursor_is_exact(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                       const std::filesystem::path& root, const Record& record, Plans plans,
                                       std::size_t n) {
    const StashBundle bundle = assemble(record, QOV_TRY(owner_rows(fs, git, record, plans, n)));
    const std::optional<std::string> text = QOV_TRY(expected_text(bundle));
    return entry::observe_merge_preservation_bundle(fs, root, bundle_relative(bundle.stash_id), bytes_of(text));
}

}  // namespace qov_core::workspace_ops::merge::preserve::checked_bundle
