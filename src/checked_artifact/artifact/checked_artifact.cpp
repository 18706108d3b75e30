#include "checked_artifact/artifact/checked_artifact.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "checked_artifact/artifact/error.hpp"
#include "checked_artifact/artifact/parent.hpp"
#include "checked_artifact/artifact/relative_path.hpp"
#include "checked_artifact/catalog_names.hpp"
#include "model/text.hpp"

namespace qov_core::checked_artifact {

using filesystem::FsDirectory;
using filesystem::FsKind;
using filesystem::IoErrorKind;

namespace {

// The family inspection reads no more than this many entries or bytes of one family; beyond that
// the family is foreign, not an error.
constexpr std::size_t max_family_entries = 64;
constexpr std::uint64_t max_family_bytes = 1024 * 1024;

bool same_observation(const LeafObservation& a, const LeafObservation& b) {
    return a.fact == b.fact && a.identity == b.identity;
}

}  // namespace

ModelError CheckedArtifact::refuse(std::string_view detail) const { return error::make(code_, label_, detail); }

ModelError CheckedArtifact::step_failed(std::string_view step, const filesystem::IoError& error) const {
    return error::step_failed(code_, label_, step, error);
}

authority::ArtifactAddress CheckedArtifact::address() const {
    return authority::ArtifactAddress{root_identity_.durable, path_identity_};
}

CheckedArtifactFact CheckedArtifact::goal_fact(const GoalBytes& goal) const {
    if (!goal) return CheckedArtifactFact::missing();
    return CheckedArtifactFact::bytes(filesystem::Bytes(goal->begin(), goal->end()));
}

std::string CheckedArtifact::family_key() const { return authority::family_key(address()); }

std::string CheckedArtifact::action_key(const CheckedArtifactFact& source, const GoalBytes& goal) const {
    return authority::action_key(family_key(), source, goal);
}

Result<CheckedArtifact> CheckedArtifact::acquire_with_escape_in(const filesystem::FileSystem& fs,
                                                                const std::filesystem::path& root,
                                                                ArtifactRootKind root_kind, std::string_view relative,
                                                                ErrorCode code, std::string label, bool escape) {
    auto split = observation::split_relative(relative);
    if (!split) return fail(error::make(code, label, split.error()));

    auto opened = fs.open_directory(root);
    if (!opened) return fail(error::step_failed(code, label, "open ambient artifact root", opened.error()));
    auto root_identity = QOV_TRY(observation::durable_identity(fs, *opened, label, escape));
    CheckedArtifact artifact(fs, std::move(*opened), std::move(root_identity));
    artifact.parent_path_ = std::move(split->parent);
    artifact.leaf_name_ = std::move(split->leaf);
    artifact.root_path_ = root;
    artifact.private_path_ = catalog_names::relative_path(catalog_names::CatalogPrivateNameV1::CheckedArtifacts,
                                                          root_kind == ArtifactRootKind::GitDirectory)
                                 .string();
    artifact.label_ = std::move(label);
    artifact.code_ = code;

    // The identity is of the path as split, so spellings of one path share one family.
    const std::string canonical =
        artifact.parent_path_.empty() ? artifact.leaf_name_ : artifact.parent_path_ + "/" + artifact.leaf_name_;
    auto path_identity = fs.legacy_path_identity(artifact.root_, canonical);
    if (!path_identity) return fail(observation::unsupported(artifact.label_, path_identity.error()));
    artifact.path_identity_ = std::move(*path_identity);

    auto traversal = observation::traverse(fs, artifact.root_, artifact.parent_path_);
    if (!traversal) return fail(artifact.step_failed("traverse to artifact parent", traversal.error()));
    switch (traversal->outcome) {
        case observation::Traversal::Outcome::Missing: artifact.parent_ = {ParentState::Missing{}}; break;
        case observation::Traversal::Outcome::Invalid: artifact.parent_ = {ParentState::Invalid{}}; break;
        case observation::Traversal::Outcome::Present: {
            auto identity = QOV_TRY(observation::durable_identity(fs, *traversal->directory, artifact.label_, escape));
            artifact.parent_ = {ParentState::Present{std::move(identity), std::move(*traversal->directory)}};
            break;
        }
    }
    return artifact;
}

Result<bool> CheckedArtifact::parent_is_current() const {
    const auto* recorded = parent_.present();
    if (!recorded) return false;
    auto traversal = observation::traverse(*fs_, root_, parent_path_);
    if (!traversal) return fail(step_failed("retraverse artifact parent", traversal.error()));
    if (traversal->outcome != observation::Traversal::Outcome::Present) return false;
    auto identity = fs_->legacy_directory_identity(*traversal->directory);
    if (!identity) return fail(observation::unsupported(label_, identity.error()));
    return *identity == recorded->identity;
}

Result<LeafObservation> CheckedArtifact::observe_leaf_exact_current() const {
    const auto* parent = parent_.present();
    if (!parent) return fail(refuse("canonical parent is missing or invalid"));
    if (!QOV_TRY(parent_is_current())) return fail(refuse("canonical parent changed while observing artifact"));
    return observation::observe_leaf_exact(*fs_, parent->directory, leaf_name_, code_, label_);
}

Result<CheckedArtifactFact> CheckedArtifact::observe_durable() const {
    if (std::holds_alternative<ParentState::Missing>(parent_.value)) return CheckedArtifactFact::missing();
    const auto* parent = parent_.present();
    if (!parent) return CheckedArtifactFact::invalid();
    if (!QOV_TRY(parent_is_current())) return CheckedArtifactFact::invalid();
    const LeafObservation first = QOV_TRY(observation::observe_leaf_exact(*fs_, parent->directory, leaf_name_, code_, label_));
    if (auto synced = fs_->sync_directory_at(parent->directory); !synced) {
        return fail(step_failed("sync managed parent directory", synced.error()));
    }
    if (!QOV_TRY(parent_is_current())) return CheckedArtifactFact::invalid();
    const LeafObservation second =
        QOV_TRY(observation::observe_leaf_exact(*fs_, parent->directory, leaf_name_, code_, label_));
    if (!same_observation(first, second)) return CheckedArtifactFact::invalid();
    return second.fact;
}

Result<std::optional<FsDirectory>> CheckedArtifact::open_private(bool create) const {
    if (create) QOV_TRY(parent::prepare_parent_in(*fs_, root_path_, private_path_, code_, label_));

    auto opened = fs_->open_directory(root_path_);
    if (!opened) return fail(step_failed("open ambient private root", opened.error()));
    FsDirectory current = std::move(*opened);
    for (const relative_path::Component& component : relative_path::parse(private_path_).components) {
        if (!component.plain) return fail(refuse("private recovery path is noncanonical"));
        auto child = fs_->open_directory_at(current, component.text);
        if (!child) {
            if (child.error().kind == IoErrorKind::NotFound && !create) return std::optional<FsDirectory>{};
            return fail(step_failed("open private component no-follow", child.error()));
        }
        current = std::move(*child);
    }

    const auto* parent = parent_.present();
    if (!parent) return fail(refuse("canonical parent is missing or invalid"));
    // Files only ever move between the parent and the family by rename, which is atomic only
    // within one domain.
    auto parent_domain = fs_->legacy_rename_domain(parent->directory);
    if (!parent_domain) {
        return fail(ModelError(ErrorCode::UnsupportedOperation,
                               fmt::format("checked {}: managed parent rename domain is unsupported: {}", label_,
                                           parent_domain.error().text())));
    }
    auto private_domain = fs_->legacy_rename_domain(current);
    if (!private_domain) {
        return fail(ModelError(ErrorCode::UnsupportedOperation,
                               fmt::format("checked {}: private parent rename domain is unsupported: {}", label_,
                                           private_domain.error().text())));
    }
    if (!(*parent_domain == *private_domain)) {
        return fail(error::make(ErrorCode::UnsupportedOperation, label_,
                                "managed and private parents are not in one atomic rename domain"));
    }
    return std::optional<FsDirectory>{std::move(current)};
}

Result<FamilyResidue> CheckedArtifact::inspect_family(const CheckedArtifactFact& source, const GoalBytes& goal) const {
    FamilyResidue residue;
    const auto opened = QOV_TRY(open_private(false));
    if (!opened) return residue;
    const FsDirectory& family = *opened;

    const std::string family_key_text = family_key();
    const std::string action_key_text = action_key(source, goal);
    const std::string prefix = authority::family_prefix(family_key_text);
    const std::string own_authority = authority::authority_name(family_key_text, action_key_text);

    auto listing = fs_->read_directory_at(family);
    if (!listing) return fail(step_failed("list private family entries", listing.error()));
    std::vector<std::string> names;
    std::uint64_t total = 0;
    for (const filesystem::FsDirectoryEntry& entry : *listing) {
        // Names are compared as bytes: a prefix of valid text never matches inside an invalid
        // sequence, so this is the comparison of the name read with replacements.
        if (!entry.name.starts_with(prefix)) continue;
        if (entry.kind == FsKind::File) {
            auto file = fs_->open_file_at(family, entry.name);
            if (!file) return fail(step_failed("stat private family entry", file.error()));
            auto len = fs_->file_len(*file);
            if (!len) return fail(step_failed("stat private family entry", len.error()));
            total = *len > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                              : total + *len;
        }
        names.push_back(entry.name);
        if (names.size() > max_family_entries || total > max_family_bytes) return FamilyResidue{{}, {}, {}, true};
    }
    std::ranges::sort(names);

    for (const std::string& name : names) {
        const LeafObservation seen = QOV_TRY(observation::observe_leaf_exact(*fs_, family, name, code_, label_));
        if (!model::is_valid_utf8(name)) {
            residue.foreign = true;
            continue;
        }
        if (name == own_authority) {
            const auto* bytes = seen.fact.file_bytes();
            auto record = bytes ? CheckedArtifactAuthority::read(*bytes) : std::nullopt;
            if (!record || residue.authority) {
                residue.foreign = true;
                continue;
            }
            residue.authority = std::move(record);
            continue;
        }
        if (name.ends_with(".authority") || !seen.identity) {
            residue.foreign = true;
            continue;
        }
        const auto digest = seen.identity->name_digest();
        if (name == authority::goal_name(family_key_text, action_key_text, digest) && goal && !residue.goal &&
            seen.fact == goal_fact(goal)) {
            residue.goal = FamilyFile{name, *seen.identity};
        } else if (name == authority::source_name(family_key_text, action_key_text, digest) && !residue.source &&
                   seen.fact == source) {
            residue.source = FamilyFile{name, *seen.identity};
        } else {
            residue.foreign = true;
        }
    }

    if (!residue.authority) {
        if (residue.has_files()) residue.foreign = true;
        return residue;
    }
    const CheckedArtifactAuthority& found = *residue.authority;
    if (!found.matches_request(address(), source, goal)) residue.foreign = true;
    if (!found.source_identity && residue.source) residue.foreign = true;
    if (found.source_identity && residue.source && !(*found.source_identity == residue.source->identity.durable)) {
        residue.foreign = true;
    }
    return residue;
}

}  // namespace qov_core::checked_artifact
