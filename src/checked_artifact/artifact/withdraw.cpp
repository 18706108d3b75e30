// Taking back a creation that stopped before its goal reached the destination. Such a creation
// made nothing visible: its authority, its staged goal and its scratch files are private to the
// family. A creation asked again with other bytes (a merge record names the time it was built)
// gets another action key and could never resume the old one, whose residue would make every
// later attempt ambiguous. Only the caller can know that nothing else ever writes the artifact
// and that it holds the lease excluding every other writer; the artifact itself proves the rest
// before it removes anything: the destination is durably missing under the acquired parent, and
// every family file is exactly the residue of such a creation of this very path.

#include <algorithm>
#include <map>
#include <vector>

#include "checked_artifact/artifact/checked_artifact.hpp"
#include "checked_artifact/artifact/error.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact {

namespace {

// As many entries as the family inspection reads; a larger family is left for it to refuse.
constexpr std::size_t max_withdrawn_entries = 64;

bool is_creation_of(const CheckedArtifactAuthority& found, const authority::ArtifactAddress& address,
                    std::string_view family_key, const FsLegacyObjectIdentity& parent) {
    return found.family_key == family_key && found.path_identity == address.path_identity &&
           found.root_identity == address.root_identity && found.parent_identity == parent.durable &&
           found.operation == authority::ArtifactOperation::Replace &&
           std::holds_alternative<authority::ExactValue::Missing>(found.source.value) &&
           std::holds_alternative<authority::ExactValue::Digest>(found.goal.value) && !found.source_identity;
}

}  // namespace

Result<void> CheckedArtifact::withdraw_unpublished_creations(std::span<const std::uint8_t> goal) const {
    const auto* parent = parent_.present();
    if (!parent || !QOV_TRY(parent_is_current())) return {};
    const auto opened = QOV_TRY(open_private(false));
    if (!opened) return {};
    const filesystem::FsDirectory& family = *opened;

    const std::string family_key_text = family_key();
    const std::string own_action = action_key(CheckedArtifactFact::missing(), GoalBytes(goal));
    const std::string prefix = authority::family_prefix(family_key_text);
    const std::string scratch_prefix = "." + prefix;
    auto listing = fs_->read_directory_at(family);
    if (!listing) return fail(step_failed("list private family entries", listing.error()));
    std::vector<std::string> names;
    std::vector<std::string> scratches;
    for (const filesystem::FsDirectoryEntry& entry : *listing) {
        if (entry.name.starts_with(prefix)) {
            names.push_back(entry.name);
        } else if (entry.name.starts_with(scratch_prefix) && entry.kind == filesystem::FsKind::File) {
            // The current creation reuses its own scratch files; only other actions' are stale.
            const bool own = entry.name == authority::scratch_name(family_key_text, own_action,
                                                                   authority::ScratchRole::Authority) ||
                             entry.name ==
                                 authority::scratch_name(family_key_text, own_action, authority::ScratchRole::Goal);
            if (!own) scratches.push_back(entry.name);
        }
        if (names.size() + scratches.size() > max_withdrawn_entries) return {};
    }
    if (names.empty() && scratches.empty()) return {};
    // A destination that exists, or that a flush could not prove missing, is some stage of a
    // creation that did publish: the classification judges it.
    if (QOV_TRY(observe_durable()) != CheckedArtifactFact::missing()) return {};

    // Authorities first, each by the action key its name and record both carry.
    std::map<std::string, CheckedArtifactAuthority> authorities;
    std::vector<std::pair<std::string, LeafObservation>> others;
    for (const std::string& name : names) {
        LeafObservation seen = QOV_TRY(observation::observe_leaf_exact(*fs_, family, name, code_, label_));
        const auto* bytes = seen.fact.file_bytes();
        if (!bytes || !seen.identity) return {};
        if (!name.ends_with(".authority")) {
            others.emplace_back(name, std::move(seen));
            continue;
        }
        auto found = CheckedArtifactAuthority::read(*bytes);
        if (!found || name != authority::authority_name(family_key_text, found->action_key) ||
            found->action_key == own_action || !is_creation_of(*found, address(), family_key_text, parent->identity)) {
            return {};
        }
        authorities.emplace(found->action_key, std::move(*found));
    }
    // Every other family file must be the staged goal of one of them, holding exactly its goal.
    std::vector<std::string> goals;
    for (const auto& [name, seen] : others) {
        const auto* bytes = seen.fact.file_bytes();
        const auto owner = std::ranges::find_if(authorities, [&](const auto& entry) {
            const auto& digest = std::get<authority::ExactValue::Digest>(entry.second.goal.value);
            return name == authority::goal_name(family_key_text, entry.first, seen.identity->name_digest()) &&
                   digest.sha256 == model::sha256(*bytes) &&
                   entry.first == action_key(CheckedArtifactFact::missing(), GoalBytes(*bytes));
        });
        if (owner == authorities.end()) return {};
        goals.push_back(name);
    }

    // Goals before their authorities: a withdrawal stopped half-way leaves a creation that did not
    // publish, which the next withdrawal recognises again.
    const auto remove_all = [&](const std::vector<std::string>& victims) -> Result<void> {
        if (victims.empty()) return {};
        for (const std::string& name : victims) {
            if (auto removed = fs_->remove_file_at(family, name); !removed) {
                return fail(step_failed("remove withdrawn family entry", removed.error()));
            }
        }
        return sync_private(family);
    };
    QOV_TRY(remove_all(goals));
    std::vector<std::string> authority_names;
    for (const auto& entry : authorities) {
        authority_names.push_back(authority::authority_name(family_key_text, entry.first));
    }
    QOV_TRY(remove_all(authority_names));
    return remove_all(scratches);
}

}  // namespace qov_core::checked_artifact
