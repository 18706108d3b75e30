/*
 * Binds a workspace root and its Git directory to the facts read while both are held open, and
 * later proves that those facts still stand. Binding resolves the paths, retains the two
 * directories, checks the repository relation again and only then records identities, lookup modes
 * and rename domains. Revalidation compares paths with handles first, then the repository
 * relation, then every recorded fact with a fresh reading from the handles. Errors of the runtime
 * layer are translated on the way, so callers deal with one error type.
 */
#include "checked_artifact/catalog_lease/target.hpp"

#include "checked_artifact/capability/checked_fs_error.hpp"
#include "git/repository.hpp"

namespace qov_core::checked_artifact::catalog_lease {

namespace {

using capability::HostPlatform;
using capability::durable_identity::ObjectIdentityFact;

constexpr std::string_view identity_fact = "catalog target identity";
constexpr std::string_view git_target_fact = "catalog Git-directory target";

// Carries a runtime result over to the checked layer, so that the functions below can pass
// failures on unchanged in kind. A void result has no value to move out, which is why it takes a
// branch of its own.
template <class T>
CheckedResult<T> checked(paths::RuntimeResult<T> result) {
    if (!result) return std::unexpected(checked_error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

CheckedResult<ObjectIdentityFact> identity_of(const paths::RetainedDirectory& dir) {
    return HostPlatform::dir_identity(dir.directory);
}

// Proves a target that is itself a Git directory: the repository opened there has to report this
// very directory as its own. If the backend answers `/w/.git` for a target path `/w`, the two
// canonical paths differ and the target is refused.
CheckedResult<void> revalidate_git_directory_target(const RetainedCatalogTargetV1& target) {
    const auto& fs = *target.services.fs;
    const auto& path = target.binding.target_path;
    auto metadata = fs.metadata(path);
    if (!metadata) return std::unexpected(CheckedFsError::io("observe catalog Git directory", metadata.error()));
    if (metadata->kind != filesystem::FsKind::Directory) {
        return std::unexpected(CheckedFsError::ambiguous(git_target_fact, "expected a no-follow directory"));
    }
    filesystem::CanonicalWalk walk(fs);
    auto canonical = walk.canonical(path);
    if (!canonical) return std::unexpected(CheckedFsError::io("canonicalize catalog Git directory", canonical.error()));
    auto repository = target.services.git->repository_paths(*canonical);
    if (!repository) {
        return std::unexpected(capability::git_backend_failure(
            "open catalog Git directory", repository.error()));
    }
    // The backend may spell the directory differently from the walk, so its answer is
    // canonicalised too; comparing it raw could refuse the right directory.
    auto actual = walk.canonical(repository->git_dir);
    if (!actual) return std::unexpected(CheckedFsError::io("canonicalize actual Git directory", actual.error()));
    if (*actual != *canonical) {
        return std::unexpected(CheckedFsError::ambiguous(
            git_target_fact, "path does not name the repository's actual Git directory"));
    }
    // By now the path is known to lead to the right directory. A difference here means that the
    // bound spelling is no longer canonical, for example because one of its components has become
    // a symbolic link.
    if (*canonical != path) {
        return std::unexpected(CheckedFsError::ambiguous(git_target_fact, "repository path binding changed"));
    }
    return {};
}

}  // namespace

// Picks the checked error by the alternative the runtime error holds. Every alternative needs an
// overload in the visitor, since `std::visit` must be callable for all of them.
CheckedFsError checked_error(const paths::RuntimeBootstrapError& error) {
    struct Visitor {
        CheckedFsError operator()(const paths::RuntimeBootstrapError::Io& io) const {
            return CheckedFsError::io(io.step, io.source);
        }
        CheckedFsError operator()(const paths::RuntimeBootstrapError::Rejected& rejected) const {
            return CheckedFsError::ambiguous(rejected.subject, rejected.detail);
        }
        CheckedFsError operator()(const paths::RuntimeBootstrapError::LockUnsupported& unsupported) const {
            return CheckedFsError::unsupported(capability::PlatformCapability::RuntimeAdvisoryLock, unsupported.text);
        }
    };
    return std::visit(Visitor{}, error.value);
}

// The length comes before the bytes, so in a bytewise comparison a shorter encoding sorts ahead of
// a longer one whatever they contain. An encoding of 300 bytes gives a key of 310: one leading
// byte, eight of length, the encoding and one closing byte.
Bytes canonical_order_key(const DurableObjectIdentityV1& identity) {
    const Bytes encoded = identity.encode_canonical();
    Bytes out;
    out.reserve(encoded.size() + 10);
    out.push_back(0x02);
    // The most significant byte goes first: k = 0 shifts by 56, k = 7 by 0. For 300 the first six
    // are zero and the last two are 0x01 and 0x2c. Widening to 64 bits keeps a shift of 56 defined
    // where `size_t` is narrower.
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(std::uint64_t{encoded.size()} >> (56 - 8 * k)));
    out.insert(out.end(), encoded.begin(), encoded.end());
    out.push_back(0x01);
    return out;
}

// Paths are checked against the handles before anything else, because facts read from a handle say
// nothing about what its path names now. The first failure or difference ends the check.
CheckedResult<void> RetainedCatalogTargetV1::revalidate() const {
    QOV_TRY(checked(paths::revalidate_ambient_directory(binding.target_path, target, "catalog mutation target")));
    QOV_TRY(checked(
        paths::revalidate_ambient_directory(binding.git_directory_path, git_directory, "catalog target Git directory")));
    if (binding.git_directory_target) {
        QOV_TRY(revalidate_git_directory_target(*this));
    } else {
        QOV_TRY(checked(
            paths::revalidate_workspace_repository_in(services, binding.target_path, binding.git_directory_path)));
    }
    const auto target_fact = QOV_TRY(identity_of(target));
    const auto git_fact = QOV_TRY(identity_of(git_directory));
    const auto changed = [] {
        return std::unexpected(
            CheckedFsError::ambiguous("catalog mutation target", "stable or live target or related Git binding changed"));
    };
    // A binding not marked stable is refused here even if every identity and invocation matches.
    if (target_fact.identity != binding.target_identity || target_fact.invocation != binding.target_invocation ||
        !binding.stable) {
        return changed();
    }
    if (QOV_TRY(HostPlatform::parent_mode(target.directory)) != binding.target_lookup_mode) return changed();
    if (QOV_TRY(HostPlatform::rename_domain(target.directory)) != binding.target_rename_domain) return changed();
    if (git_fact.identity != binding.git_identity || git_fact.invocation != binding.git_invocation) return changed();
    if (QOV_TRY(HostPlatform::parent_mode(git_directory.directory)) != binding.git_lookup_mode) return changed();
    if (QOV_TRY(HostPlatform::rename_domain(git_directory.directory)) != binding.git_rename_domain) return changed();
    if (binding.association) return binding.association->revalidate();
    return {};
}

CheckedResult<RetainedCatalogTargetV1> bind_workspace_target(const operation::OperationServices& services,
                                                             const std::filesystem::path& path) {
    const auto& fs = *services.fs;
    const auto resolved = QOV_TRY(checked(paths::resolve_workspace_paths_in(services, path)));
    auto root = QOV_TRY(checked(paths::retain_ambient_directory_in(fs, resolved.root, "catalog workspace target")));
    auto git = QOV_TRY(
        checked(paths::retain_ambient_directory_in(fs, resolved.git_dir, "catalog workspace Git directory")));
    // The paths were resolved before any handle was held, so the relation is proved again now that
    // both directories are retained.
    QOV_TRY(checked(paths::revalidate_workspace_repository_in(services, resolved.root, resolved.git_dir)));

    auto root_fact = QOV_TRY(identity_of(root));
    auto git_fact = QOV_TRY(identity_of(git));
    // The host profile and the identity kinds are compared as bare numbers, so corresponding
    // values on the two sides have to stay equal.
    const auto host_kind = static_cast<std::uint8_t>(fs.support_profile());
    if (static_cast<std::uint8_t>(root_fact.identity.kind()) != host_kind ||
        static_cast<std::uint8_t>(git_fact.identity.kind()) != host_kind) {
        return std::unexpected(CheckedFsError::ambiguous(
            identity_fact, "target or related Git identity does not match the host support profile"));
    }
    const auto root_mode = QOV_TRY(HostPlatform::parent_mode(root.directory));
    auto root_domain = QOV_TRY(HostPlatform::rename_domain(root.directory));
    const auto git_mode = QOV_TRY(HostPlatform::parent_mode(git.directory));
    auto git_domain = QOV_TRY(HostPlatform::rename_domain(git.directory));
    // Two empty facts would compare equal in a later revalidation and prove nothing, so a target
    // lacking one is never bound.
    if (root_fact.invocation.empty() || root_domain.empty() || git_fact.invocation.empty() || git_domain.empty()) {
        return std::unexpected(CheckedFsError::ambiguous(
            identity_fact, "live target and related Git identities and rename domains must be nonempty"));
    }
    // The key has to be built before the identity is moved into the binding below.
    auto key = canonical_order_key(root_fact.identity);
    // The values follow the field order of the binding. Neighbouring fields share types, so two
    // swapped ones would still compile. The literals say: not a Git-directory target, stable, no
    // association.
    CatalogTargetBindingV1 binding{std::move(root_fact.invocation),
                                   std::move(root_domain),
                                   resolved.root,
                                   resolved.git_dir,
                                   std::move(git_fact.invocation),
                                   std::move(git_domain),
                                   std::move(key),
                                   std::move(root_fact.identity),
                                   std::move(git_fact.identity),
                                   false,
                                   root_mode,
                                   git_mode,
                                   true,
                                   std::nullopt};
    return RetainedCatalogTargetV1{std::move(binding), services, std::move(root), std::move(git)};
}

// Tries a real binding and drops it, so the answer follows the same rules as
// `bind_workspace_target`.
WorkspaceAdmissionProbe probe_workspace_admission(const operation::OperationServices& services,
                                                  const std::filesystem::path& path) {
    auto bound = bind_workspace_target(services, path);
    if (bound) return {{}, std::nullopt};
    WorkspaceAdmissionProbe probe{std::unexpected(std::move(bound).error()), std::nullopt};
    // The volume is described only to explain a refusal; failing to describe it adds nothing.
    auto resolved = paths::resolve_workspace_paths_in(services, path);
    // If the paths themselves could not be resolved, the given path stands in for the root, which
    // still allows its volume to be described.
    const std::filesystem::path root = resolved ? resolved->root : path;
    if (auto retained = paths::retain_ambient_directory_in(*services.fs, root, "catalog workspace target")) {
        if (auto volume = services.fs->describe_volume(retained->directory)) probe.volume = std::move(*volume);
    }
    return probe;
}

}  // namespace qov_core::checked_artifact::catalog_lease
