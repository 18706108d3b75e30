/*
 * Fixes a root push to an object id, reads the lock and manifest stored in that commit, and lets
 * the push go ahead when each pinned member commit is found at its recorded fetch remote.
 * freeze_root_request produces the request that root_dependencies needs, and both the preflight
 * and checked_root_request walk the resulting list. The preflight shows that the remotes answer;
 * checked_root_request looks for the commits themselves, so it belongs after the member pushes,
 * whose results it takes as PublishedMembers. The two attach functions stand apart and merge
 * logged transport attempts into a response meta or an error.
 */
#include "workspace_ops/publication.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "artifact/conf_paths.hpp"
#include "artifact/durable_write.hpp"
#include "artifact/lock.hpp"
#include "artifact/manifest.hpp"
#include "artifact/source_kind.hpp"
#include "git/repository.hpp"
#include "model/attribution.hpp"

namespace qov_core::workspace_ops::publication {

namespace msg = protocol::messages;

namespace {

// A missing backend and a backend without a log both give an empty list, so callers treat them
// like an operation that made no attempts.
std::vector<msg::TransportObservation> logged(const operation::OperationServices& services) {
    if (!services.git) return {};
    const auto log = services.git->transport_observations();
    return log ? log->snapshot() : std::vector<msg::TransportObservation>{};
}

ModelError rejected(std::string message) { return ModelError(ErrorCode::RemoteRejected, std::move(message)); }

// The refspec without one leading "+", and whether it had one.
std::pair<std::string, bool> without_force(const std::string& refspec) {
    // "+a:b" gives {"a:b", true} and "a:b" gives {"a:b", false}. A second "+" would stay in the
    // text.
    if (refspec.starts_with('+')) return {refspec.substr(1), true};
    return {refspec, false};
}

// A committed configuration file as text; none when the commit lacks it.
Result<std::optional<std::string>> committed_text(const git::GitRepository& git, const std::filesystem::path& root,
                                                  const std::string& commit, std::string_view file,
                                                  std::string_view not_utf8) {
    const auto bytes = QOV_TRY(git.read_file_at_commit(root, commit, std::string(file)));
    // Absence is a success holding an empty optional, so the caller decides what a missing file
    // means; a failed read or text that is not UTF-8 is an error.
    if (!bytes) return std::optional<std::string>();
    auto text = artifact::utf8_text(*bytes);
    if (!text) return fail(rejected(std::string(not_utf8)));
    return std::optional<std::string>(std::move(*text));
}

Result<std::vector<git::GitRemoteRef>> read_advertisement(const git::GitRepository& git,
                                                          const std::filesystem::path& root,
                                                          const PublicationDependency& dependency,
                                                          bool member_is_repository) {
    // The read runs from the root with an explicit URL, so a member that is not checked out can
    // still be looked up. The member's path goes along as identity when it is a repository, and
    // stays empty otherwise.
    std::optional<std::filesystem::path> identity;
    if (member_is_repository) identity = dependency.repository_path;
    return git.ls_remote_url(root, dependency.remote_url, dependency.remote_name, identity);
}

}  // namespace

void ReadPreflight::record(const std::filesystem::path& repository, std::string_view remote, std::string_view url) {
    // The key owns copies of both strings, so an entry outlives the views it was recorded from.
    // All three parts must match later: the same URL under another remote name counts as a
    // separate read.
    reads_.emplace(repository, std::string(remote), std::string(url));
}

bool ReadPreflight::contains(const std::filesystem::path& repository, std::string_view remote,
                             std::string_view url) const {
    return reads_.contains(std::make_tuple(repository, std::string(remote), std::string(url)));
}

Result<std::string> resolve_push_refspec(const git::GitHeadState& head, const msg::PushRequest& request) {
    // An explicit refspec is returned as given, before the head is looked at, so it also works on
    // a detached head or an empty repository.
    if (request.refspec) return *request.refspec;
    if (head.detached || !head.branch) {
        return fail(ErrorCode::InvalidRequest, "push refspec is required for detached members");
    }
    // A branch can be checked out before its first commit; it then has a name but no object id to
    // push.
    if (!head.oid) return fail(ErrorCode::InvalidRequest, "cannot push a branch without commits");
    return fmt::format("refs/heads/{}:refs/heads/{}", *head.branch, *head.branch);
}

Result<msg::PushRequest> freeze_root_request(const git::GitRepository& git, const std::filesystem::path& root,
                                             const msg::PushRequest& request) {
    const auto head = QOV_TRY(git.head(root));
    auto refspec = resolve_push_refspec(head, request);
    if (!refspec) return fail(std::move(refspec).error());
    // The "+" comes off before the split, or it would become part of the source name and the
    // lookup below would fail. It is put back when the frozen refspec is built.
    const auto [unforced, forced] = without_force(*refspec);
    const auto colon = unforced.find(':');
    if (colon == std::string::npos) {
        return fail(rejected("root publication requires one explicit source:destination refspec"));
    }
    const std::string source = unforced.substr(0, colon);
    const std::string destination = unforced.substr(colon + 1);
    // An empty source, as in ":refs/heads/old", deletes the destination. There is no object to
    // freeze, and root_dependencies returns no dependencies for it.
    if (source.empty()) return request;
    // Wildcards could match several refs, while the dependency check works on one commit. The
    // split was made at the first colon, so "a:b:c" leaves "b:c" as destination and is refused by
    // the last test.
    if (source.find('*') != std::string::npos || destination.find('*') != std::string::npos ||
        destination.find(':') != std::string::npos) {
        return fail(rejected("root publication requires a single concrete refspec"));
    }
    const auto resolved = QOV_TRY(git.read_ref(root, source));
    if (!resolved) return fail(rejected("root push source does not resolve"));
    msg::PushRequest frozen = request;
    // With main at 1a2b, "+main:refs/heads/main" becomes "+1a2b:refs/heads/main". If main moves
    // afterwards, the push still sends the object whose dependencies were examined.
    frozen.refspec = fmt::format("{}{}:{}", forced ? "+" : "", *resolved, destination);
    return frozen;
}

Result<std::vector<PublicationDependency>> root_dependencies(const git::GitRepository& git,
                                                             const std::filesystem::path& root,
                                                             const msg::PushRequest& frozen) {
    if (!frozen.refspec) return fail(rejected("missing root refspec"));
    const std::string unforced = without_force(*frozen.refspec).first;
    const auto colon = unforced.find(':');
    if (colon == std::string::npos) return fail(rejected("invalid frozen root refspec"));
    const std::string source = unforced.substr(0, colon);
    if (source.empty()) return std::vector<PublicationDependency>{};
    // The doubled braces are format escapes: source 1a2b is looked up as "1a2b^{commit}". This
    // peels an annotated tag to the commit it points at, while the refspec goes on naming the tag
    // object.
    const auto commit = QOV_TRY(git.read_ref(root, fmt::format("{}^{{commit}}", source)));
    if (!commit) return fail(rejected("root publication source does not resolve to a commit"));

    // Both files come from the commit being pushed, not from the working tree, whose lock and
    // manifest may already differ from what a fetcher of that commit gets.
    const auto lock_text =
        QOV_TRY(committed_text(git, root, *commit, artifact::lock_file, "committed lock is not UTF-8"));
    // Without a lock nothing is pinned, so the manifest is not even read. The reverse case, a lock
    // without a manifest, is refused below, because the lock alone does not say where members are
    // fetched from.
    if (!lock_text) return std::vector<PublicationDependency>{};
    const auto lock = QOV_TRY(artifact::LockArtifact::from_yaml(*lock_text));
    const auto manifest_text =
        QOV_TRY(committed_text(git, root, *commit, artifact::manifest_file, "committed manifest is not UTF-8"));
    if (!manifest_text) return fail(rejected("committed lock has no accompanying manifest"));
    const auto manifest = QOV_TRY(artifact::ManifestArtifact::from_yaml(*manifest_text));
    if (manifest.workspace.id != lock.workspace_id) {
        return fail(rejected("committed manifest and lock identify different workspaces"));
    }

    std::vector<PublicationDependency> dependencies;
    // One unsuitable row fails the whole derivation, so a caller gets either the complete list or
    // an error, not a partial list.
    for (const auto& [id, row] : lock.members) {
        if (row.source_kind != artifact::ArtifactSourceKind::Git) {
            return fail(ErrorCode::UnsupportedSourceKind,
                        fmt::format("root publication blocked: member {} uses {}, whose remote availability "
                                    "cannot yet be verified",
                                    id, artifact::display_name(row.source_kind)));
        }
        if (!row.commit) {
            return fail(rejected(fmt::format("root publication blocked: Git member {} has no pinned commit; resolve "
                                             "and commit its lock state before publishing root",
                                             id)));
        }
        // The pointer refers to an element of the local manifest, which is neither changed nor
        // destroyed while the loop runs.
        const artifact::ManifestMember* member = nullptr;
        for (const auto& candidate : manifest.members) {
            if (candidate.id == id) {
                member = &candidate;
                break;
            }
        }
        if (member == nullptr) return fail(rejected(fmt::format("committed lock member {} has no manifest entry", id)));
        // Source id, path and kind must agree between the two files. Otherwise the lock's commit
        // could be looked for at the remote of a different source. A row without a source id
        // counts as a mismatch.
        if (!row.source_id || *row.source_id != member->source_id || row.path != member->path ||
            member->type != artifact::ArtifactSourceKind::Git) {
            return fail(rejected(fmt::format("committed lock member {} has inconsistent source identity or path", id)));
        }
        const artifact::RemoteArtifact* remote = nullptr;
        // The first remote marked for fetching is taken and later ones are not tried, so the order
        // of remotes in the manifest decides where the commit must be available.
        for (const auto& candidate : member->remotes) {
            if (candidate.fetch) {
                remote = &candidate;
                break;
            }
        }
        if (remote == nullptr) {
            return fail(rejected(fmt::format(
                "committed lock member {} has no fetch URL; publish it and record its remote before publishing root",
                id)));
        }
        dependencies.push_back(PublicationDependency{id, root / member->path, *row.commit, remote->name, remote->url});
    }
    return dependencies;
}

Result<void> preflight_dependencies_with_reads(const git::GitRepository& git, const std::filesystem::path& root,
                                               const msg::PushRequest& frozen, ReadPreflight& reads) {
    const auto dependencies = QOV_TRY(root_dependencies(git, root, frozen));
    for (const auto& dependency : dependencies) {
        const bool repository = QOV_TRY(git.is_repository(dependency.repository_path));
        if (!repository) {
            // The advertisement is dropped, since only a failed read matters here. This read is
            // not recorded either, so two members without a checkout cause two reads even if they
            // share a URL.
            QOV_TRY(read_advertisement(git, root, dependency, false));
            continue;
        }
        if (reads.contains(dependency.repository_path, dependency.remote_name, dependency.remote_url)) continue;
        QOV_TRY(read_advertisement(git, root, dependency, true));
        // Recorded after the read succeeded; a failure has already left the function, so an entry
        // in reads stands for a remote that answered.
        reads.record(dependency.repository_path, dependency.remote_name, dependency.remote_url);
    }
    return {};
}

Result<void> preflight_dependencies(const git::GitRepository& git, const std::filesystem::path& root,
                                    const msg::PushRequest& frozen) {
    // The record starts empty and ends with this call, so repeated reads are avoided among these
    // dependencies but not across calls.
    ReadPreflight reads;
    return preflight_dependencies_with_reads(git, root, frozen, reads);
}

Result<void> validate_dependency_identity(const git::GitRepository& git, const PublicationDependency& dependency) {
    std::optional<std::filesystem::path> path;
    // For a member without a checkout the path stays empty, and the identity is validated from the
    // remote name and URL alone.
    if (QOV_TRY(git.is_repository(dependency.repository_path))) path = dependency.repository_path;
    return git.validate_url_identity(path, dependency.remote_name, dependency.remote_url);
}

bool dependency_was_published(const PublicationDependency& dependency, const PublishedMembers& published) {
    const auto found = published.find(dependency.member_id);
    if (found == published.end()) return false;
    const git::GitPreparedPush& push = found->second;
    // A push to another remote, or to another URL under the same name, says nothing about the
    // place the committed manifest sends fetchers to.
    if (push.remote != dependency.remote_name || push.url != dependency.remote_url) return false;
    // For pin 1a2b the prefix is "+1a2b:". The closing colon keeps a longer id that begins with
    // 1a2b from matching. A refspec without "+" does not match either; the caller then falls back
    // to reading the remote.
    const std::string forced_from_pin = fmt::format("+{}:", dependency.commit);
    for (const auto& refspec : push.refspecs) {
        if (refspec.starts_with(forced_from_pin)) return true;
    }
    return false;
}

Result<msg::PushRequest> checked_root_request(const git::GitRepository& git, const std::filesystem::path& root,
                                              const msg::PushRequest& request, const PublishedMembers& published) {
    // The dependencies are derived from this same frozen value and it is what gets returned, so
    // the commit that was checked and the commit to be pushed cannot differ.
    auto frozen = QOV_TRY(freeze_root_request(git, root, request));
    const auto dependencies = QOV_TRY(root_dependencies(git, root, frozen));
    for (const auto& dependency : dependencies) {
        if (dependency_was_published(dependency, published)) continue;
        const bool repository = QOV_TRY(git.is_repository(dependency.repository_path));
        const auto advertised = QOV_TRY(read_advertisement(git, root, dependency, repository));
        bool proven = false;
        // The cheap proof comes first: a ref pointing exactly at the pinned commit, which needs no
        // local history and so works without a checkout.
        for (const auto& ref : advertised) {
            if (ref.oid == dependency.commit) {
                proven = true;
                break;
            }
        }
        // A pin can also lie below an advertised tip. With history A, B, C, pin A and a remote
        // branch at C, no id equals A, yet fetching C brings A along. Answering this needs the
        // commit graph, hence the local repository.
        if (!proven && repository) {
            for (const auto& ref : advertised) {
                // A failing ancestry question (an id the member lacks) proves nothing.
                const auto below = git.is_ancestor(dependency.repository_path, dependency.commit, ref.oid);
                if (below && *below) {
                    proven = true;
                    break;
                }
            }
        }
        if (!proven) {
            // The first unproven member ends the check, so the message names one member even if
            // several lack their commit.
            return fail(rejected(fmt::format(
                "root publication blocked: cannot prove member {} commit {} is available at its committed fetch "
                "remote {}; publish the member, or fetch its advertised history and retry",
                dependency.member_id, dependency.commit, dependency.remote_name)));
        }
    }
    return frozen;
}

Result<std::vector<git::GitRemoteRef>> preflight_remote(const git::GitRepository& git,
                                                        const std::filesystem::path& repository,
                                                        const std::string& remote, bool push_url) {
    const auto remotes = QOV_TRY(git.remotes(repository));
    for (const auto& configured : remotes) {
        if (configured.name != remote) continue;
        std::string url = configured.url;
        // A push URL replaces the fetch URL only when the caller asks for it. The emptiness test
        // follows the choice, so an empty push URL is an error and does not fall back to the fetch
        // URL.
        if (push_url && configured.push_url) url = *configured.push_url;
        if (url.empty()) return fail(ErrorCode::MissingRemote, "remote has no destination URL");
        return git.ls_remote_url(repository, url, remote, repository);
    }
    return fail(ErrorCode::MissingRemote, "remote is not configured");
}

void attach_transport(const operation::OperationServices& services, msg::ResponseMeta& meta) {
    auto combined = logged(services);
    if (meta.transport) {
        // The entries are moved out, leaving the old list hollow. That is harmless because both
        // branches below replace or clear it.
        for (auto& entry : *meta.transport) combined.push_back(std::move(entry));
    }
    if (combined.empty()) {
        meta.transport.reset();
    } else {
        meta.transport = std::move(combined);
    }
}

ModelError attach_transport_error(const operation::OperationServices& services, ModelError error,
                                  const operation::OperationContext& context) {
    auto combined = logged(services);
    if (error.response_meta && error.response_meta->transport) {
        // Copied rather than moved, as the error still owns this list and is handed on below.
        const auto& carried = *error.response_meta->transport;
        combined.insert(combined.end(), carried.begin(), carried.end());
    }
    // An error whose meta lists no attempt, when none were logged, stays exactly as it was.
    if (combined.empty()) return error;
    // The new meta is built from the context, not from the one the error carried; of the old meta,
    // the transport entries are what survives.
    msg::ResponseMeta meta;
    meta.request_id = context.request_id;
    meta.schema_version = context.schema_version;
    meta.action = context.action;
    meta.aggregate_status = msg::AggregateStatus::Failed;
    // An empty operation id means none was assigned, so the field stays unset instead of holding
    // an empty string.
    if (!context.operation_id.empty()) meta.operation_id = context.operation_id;
    if (context.attribution) meta.attribution = model::to_protocol(*context.attribution);
    meta.transport = std::move(combined);
    return std::move(error).with_response_meta(std::move(meta));
}

}  // namespace qov_core::workspace_ops::publication
