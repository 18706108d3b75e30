/*
 * Attaches a manifest member to the checkout already at its path, and checks a repository against
 * the commits recorded for members before a source id is reused. Both take the recorded commits
 * from the workspace's history and have them verified in the repository. When no commit could be
 * verified and no step failed, the result is accepted with a warning. An attach has two steps:
 * prepare_attach builds the new manifest entry and lock row while leaving the manifest alone, and
 * apply_prepared_attach then puts the entry into the manifest.
 */
#include "workspace_ops/member_reactivation.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "workspace/member_path.hpp"
#include "workspace_ops/historical_identity.hpp"
#include "workspace_ops/member_defaults.hpp"
#include "workspace_ops/member_rows.hpp"
#include "workspace_ops/membership_checks.hpp"
#include "workspace_ops/preamble_records.hpp"

namespace qov_core::workspace_ops::member_reactivation {

namespace {

using historical_identity::HistoricalCommitEvidence;

constexpr std::string_view no_evidence = "no snapshot or marker commit evidence was available to verify repository identity";

// One list of the members' evidence: members in ascending id order, a commit met again only
// adds the sources its first entry lacks, at the end.
std::vector<HistoricalCommitEvidence> merge_evidence(const historical_identity::MemberEvidence& evidence) {
    std::vector<HistoricalCommitEvidence> merged;
    for (const auto& [member_id, entries] : evidence) {
        for (const auto& entry : entries) {
            auto same = std::find_if(merged.begin(), merged.end(),
                                     [&](const HistoricalCommitEvidence& e) { return e.commit == entry.commit; });
            if (same == merged.end()) {
                merged.push_back(entry);
                continue;
            }
            for (const auto& source : entry.sources) {
                if (std::find(same->sources.begin(), same->sources.end(), source) == same->sources.end()) {
                    same->sources.push_back(source);
                }
            }
        }
    }
    // Sorted only after merging, so the order of the sources still follows the member ids. If
    // member a has commit c2 from s1, and member b has c1 from s1 and c2 from s2, the result is c1
    // with s1, then c2 with s1 and s2. Commits are unique by now, so no ties arise.
    std::sort(merged.begin(), merged.end(),
              [](const HistoricalCommitEvidence& a, const HistoricalCommitEvidence& b) { return a.commit < b.commit; });
    return merged;
}

const artifact::ManifestMember* find_member(const artifact::ManifestArtifact& manifest, std::string_view id) {
    for (const auto& member : manifest.members) {
        if (member.id == id) return &member;
    }
    return nullptr;
}

}  // namespace

std::string empty_attach_warning(std::string_view member_id) {
    return fmt::format("attached {}; {}", member_id, no_evidence);
}

// Returns the number of verified commits and, when that is zero, a warning. The evidence of the
// given members is merged first, so a commit recorded for two of them is passed on once.
Result<std::pair<std::size_t, std::optional<std::string>>> verify_source_identity_reuse(
    const filesystem::FileSystem& fs, const git::GitRepository& git, const std::filesystem::path& root,
    const std::filesystem::path& repo,
    std::string_view source_id, std::span<const std::string> member_ids) {
    // With no members to compare against there is nothing to prove, so the count of zero comes
    // without a warning here.
    if (member_ids.empty()) return std::pair<std::size_t, std::optional<std::string>>{0, std::nullopt};
    const auto evidence = QOV_TRY(historical_identity::historical_member_commits(fs, root, member_ids));
    const auto merged = merge_evidence(evidence);
    const std::size_t verified = QOV_TRY(historical_identity::verify_historical_identity(git, repo, merged));
    std::optional<std::string> warning;
    if (verified == 0) warning = fmt::format("accepted source identity {}; {}", source_id, no_evidence);
    return std::pair{verified, std::move(warning)};
}

Result<PreparedAttach> prepare_attach(const filesystem::FileSystem& fs, const git::GitRepository& git,
                                      const std::filesystem::path& root,
                                      const artifact::ManifestArtifact& manifest, std::string_view member_id) {
    const artifact::ManifestMember* found = find_member(manifest, member_id);
    if (found == nullptr) return fail(model::member_not_found(member_id, "member id not found"));
    if (found->type != artifact::ArtifactSourceKind::Git) {
        return fail(ErrorCode::UnsupportedSourceKind, "repo attach supports Git members only");
    }
    const auto path = QOV_TRY(workspace::MemberPath::parse(found->path));
    // Needs only the manifest, so a path that overlaps an active member is refused before git or
    // the history is read.
    QOV_TRY(membership_checks::reject_existing_active_member_path_overlap(manifest, path));

    const std::filesystem::path checkout = root / path.str();
    // An attach does not clone, so the checkout must already be there; the error names the path to
    // restore it at.
    if (!QOV_TRY(git.is_repository(checkout))) {
        return fail(ErrorCode::MemberNotFound,
                    fmt::format("checkout for {} is not a Git repository; restore it at {} before attaching",
                                found->id, found->path));
    }

    // The history lookup takes a span of strings. This copy gives the one-element span something
    // to point at and must live as long as the span.
    const std::string id(member_id);
    const auto evidence = QOV_TRY(historical_identity::historical_member_commits(fs, root, std::span(&id, 1)));
    const auto entry = evidence.find(id);
    // A member without recorded commits is verified against an empty list instead of being
    // refused. The span points into the evidence map, which therefore has to stay alive until the
    // verification is done.
    const std::span<const HistoricalCommitEvidence> recorded =
        entry == evidence.end() ? std::span<const HistoricalCommitEvidence>() : std::span(entry->second);
    const std::size_t verified = QOV_TRY(historical_identity::verify_historical_identity(git, checkout, recorded));

    const auto head = QOV_TRY(git.head(checkout));
    const auto status = QOV_TRY(git.status(checkout));
    const auto remotes = QOV_TRY(git.remotes(checkout));

    PreparedAttach prepared;
    // Starts from the existing entry, so the id, path and source id stay. The desired ref and the
    // remotes are replaced by what the checkout has now: with HEAD on main, an entry that wanted a
    // fixed commit now wants main.
    prepared.member = *found;
    prepared.member.active = true;
    prepared.member.desired = member_defaults::desired_from_head(head);
    prepared.member.remotes = member_rows::observed_remotes(remotes);
    // Built from the updated entry, so it has to follow the assignments above.
    prepared.lock_row = preamble_records::resolved_member(prepared.member, head, status);
    prepared.verified = verified;
    if (verified == 0) prepared.warning = empty_attach_warning(id);
    return prepared;
}

// Replaces the whole entry with the same id, so changes made to that entry since it was prepared
// are lost.
Result<void> apply_prepared_attach(artifact::ManifestArtifact& manifest, const artifact::ManifestMember& prepared) {
    auto found = std::find_if(manifest.members.begin(), manifest.members.end(),
                              [&](const artifact::ManifestMember& m) { return m.id == prepared.id; });
    if (found == manifest.members.end()) {
        return fail(model::member_not_found(prepared.id, "member id not found"));
    }
    *found = prepared;
    // Validation sees the manifest with the new entry in place. On failure the caller's manifest
    // keeps that entry, as nothing is rolled back.
    return manifest.validate();
}

}  // namespace qov_core::workspace_ops::member_reactivation
