#pragma once

// The acceptance evidence of a version 1 merge record, its `accepted_workspace`: frozen once every
// selected target has settled, it says what the merge accepts (the complete lock the publication
// writes and one verdict per member) and what the root publication starts from (the manifest and
// lock texts and where they came from, the root checkout, the branch it publishes onto and the
// baseline's digests of the root's files). It is written into the record and digested to bind the
// freezing, so every key is always written, an absent optional text as null, and only the member
// audit may be empty. Texts are taken as they are; their forms and their agreement with the rest
// of the record are proved where the whole record is validated.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "workspace_ops/merge/model/v1/acceptance/member_audit.hpp"
#include "yaml/bind.hpp"
#include "yaml/error.hpp"
#include "yaml/value.hpp"

namespace qov_core::workspace_ops::merge::model::v1::acceptance {

// Where the metadata base's manifest and lock texts were taken from.
struct AcceptedMetadataSourceV1 {
    // The operation baseline's texts.
    struct OperationBaseline {
        static constexpr std::string_view yaml_kind = "operation_baseline";
        static constexpr std::string_view yaml_name = "struct variant AcceptedMetadataSourceV1::OperationBaseline";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() { return std::tuple<>(); }
        friend bool operator==(const OperationBaseline&, const OperationBaseline&) = default;
    };
    // The texts as they stand in the selected root's resulting commit.
    struct SelectedRootResult {
        std::string commit;

        static constexpr std::string_view yaml_kind = "selected_root_result";
        static constexpr std::string_view yaml_name = "struct variant AcceptedMetadataSourceV1::SelectedRootResult";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() { return std::tuple(yaml::field("commit", &SelectedRootResult::commit)); }
        friend bool operator==(const SelectedRootResult&, const SelectedRootResult&) = default;
    };

    std::variant<OperationBaseline, SelectedRootResult> value;

    yaml::Value to_yaml() const;
    static yaml::YamlResult<AcceptedMetadataSourceV1> from_yaml(const yaml::Value& value);
    friend bool operator==(const AcceptedMetadataSourceV1&, const AcceptedMetadataSourceV1&) = default;
};

// The manifest and lock that the root publication starts from, byte for byte, with their digests.
struct AcceptedMetadataBaseV1 {
    AcceptedMetadataSourceV1 source;
    std::string manifest_exact_yaml;
    std::string manifest_sha256;
    std::string lock_exact_yaml;
    std::string lock_sha256;

    static constexpr std::string_view yaml_name = "struct AcceptedMetadataBaseV1";
    static constexpr auto yaml_fields() {
        using R = AcceptedMetadataBaseV1;
        return std::tuple(
            yaml::field("source", &R::source), yaml::field("manifest_exact_yaml", &R::manifest_exact_yaml),
            yaml::field("manifest_sha256", &R::manifest_sha256), yaml::field("lock_exact_yaml", &R::lock_exact_yaml),
            yaml::field("lock_sha256", &R::lock_sha256));
    }
    friend bool operator==(const AcceptedMetadataBaseV1&, const AcceptedMetadataBaseV1&) = default;
};

// The complete lock that the publication writes, byte for byte, with its digest.
struct AcceptedLockV1 {
    std::string exact_yaml;
    std::string sha256;

    static constexpr std::string_view yaml_name = "struct AcceptedLockV1";
    static constexpr auto yaml_fields() {
        return std::tuple(yaml::field("exact_yaml", &AcceptedLockV1::exact_yaml),
                          yaml::field("sha256", &AcceptedLockV1::sha256));
    }
    friend bool operator==(const AcceptedLockV1&, const AcceptedLockV1&) = default;
};

// The root checkout that the publication starts from.
struct AcceptedRootBaseV1 {
    // On a branch that has a commit.
    struct BornAttached {
        std::string commit;
        std::string symbolic_branch;

        static constexpr std::string_view yaml_kind = "born_attached";
        static constexpr std::string_view yaml_name = "struct variant AcceptedRootBaseV1::BornAttached";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() {
            return std::tuple(yaml::field("commit", &BornAttached::commit),
                              yaml::field("symbolic_branch", &BornAttached::symbolic_branch));
        }
        friend bool operator==(const BornAttached&, const BornAttached&) = default;
    };
    // On a commit with no branch.
    struct BornDetached {
        std::string commit;

        static constexpr std::string_view yaml_kind = "born_detached";
        static constexpr std::string_view yaml_name = "struct variant AcceptedRootBaseV1::BornDetached";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() { return std::tuple(yaml::field("commit", &BornDetached::commit)); }
        friend bool operator==(const BornDetached&, const BornDetached&) = default;
    };
    // On a branch that has no commit yet.
    struct UnbornAttached {
        std::string symbolic_branch;

        static constexpr std::string_view yaml_kind = "unborn_attached";
        static constexpr std::string_view yaml_name = "struct variant AcceptedRootBaseV1::UnbornAttached";
        static constexpr bool yaml_positional = true;
        static constexpr auto yaml_fields() {
            return std::tuple(yaml::field("symbolic_branch", &UnbornAttached::symbolic_branch));
        }
        friend bool operator==(const UnbornAttached&, const UnbornAttached&) = default;
    };

    std::variant<BornAttached, BornDetached, UnbornAttached> value;

    // The commit the root stood on; none on an unborn branch.
    std::optional<std::string> commit() const {
        if (const auto* attached = std::get_if<BornAttached>(&value)) return attached->commit;
        if (const auto* detached = std::get_if<BornDetached>(&value)) return detached->commit;
        return std::nullopt;
    }

    yaml::Value to_yaml() const;
    static yaml::YamlResult<AcceptedRootBaseV1> from_yaml(const yaml::Value& value);
    friend bool operator==(const AcceptedRootBaseV1&, const AcceptedRootBaseV1&) = default;
};

// The operation baseline's digests of the root's lock and manifest, in the working tree and in
// the root's head commit (absent without a head, or without the file in it).
struct RootArtifactHashesV1 {
    std::string lock_worktree_sha256;
    std::string manifest_worktree_sha256;
    std::optional<std::string> lock_commit_sha256;
    std::optional<std::string> manifest_commit_sha256;

    static constexpr std::string_view yaml_name = "struct RootArtifactHashesV1";
    static constexpr auto yaml_fields() {
        using R = RootArtifactHashesV1;
        return std::tuple(yaml::field("lock_worktree_sha256", &R::lock_worktree_sha256),
                          yaml::field("manifest_worktree_sha256", &R::manifest_worktree_sha256),
                          yaml::field_or_null("lock_commit_sha256", &R::lock_commit_sha256),
                          yaml::field_or_null("manifest_commit_sha256", &R::manifest_commit_sha256));
    }
    friend bool operator==(const RootArtifactHashesV1&, const RootArtifactHashesV1&) = default;
};

// What the root publication starts from and where it goes.
struct RootPublicationInputV1 {
    AcceptedRootBaseV1 base;
    std::optional<std::string> publication_branch;  // absent for a detached base
    RootArtifactHashesV1 baseline_artifact_hashes;

    static constexpr std::string_view yaml_name = "struct RootPublicationInputV1";
    static constexpr auto yaml_fields() {
        using R = RootPublicationInputV1;
        return std::tuple(yaml::field("base", &R::base),
                          yaml::field_or_null("publication_branch", &R::publication_branch),
                          yaml::field("baseline_artifact_hashes", &R::baseline_artifact_hashes));
    }
    friend bool operator==(const RootPublicationInputV1&, const RootPublicationInputV1&) = default;
};

// The whole block.
struct AcceptedWorkspaceV1 {
    std::string operation_baseline_lock_sha256;
    AcceptedMetadataBaseV1 metadata_base;
    AcceptedLockV1 lock;
    MemberAuditV1 member_audit;  // null reads as empty; a member id given twice is refused
    RootPublicationInputV1 root;

    static constexpr std::string_view yaml_name = "struct AcceptedWorkspaceV1";
    static constexpr auto yaml_fields() {
        using R = AcceptedWorkspaceV1;
        return std::tuple(yaml::field("operation_baseline_lock_sha256", &R::operation_baseline_lock_sha256),
                          yaml::field("metadata_base", &R::metadata_base), yaml::field("lock", &R::lock),
                          yaml::field("member_audit", &R::member_audit), yaml::field("root", &R::root));
    }
    friend bool operator==(const AcceptedWorkspaceV1&, const AcceptedWorkspaceV1&) = default;
};

}  // namespace qov_core::workspace_ops::merge::model::v1::acceptance
