#pragma once

// The workspace root is published only when whoever fetches a root commit can also fetch every
// member commit it pins: the lock committed in it pins the commits, the manifest committed
// beside it names where each member is fetched from. This module turns a root push into one
// that names a concrete commit, derives that commit's publication dependencies, checks before
// anything is pushed that their remotes can be read, and afterwards proves each pinned commit
// available at its fetch remote. Nothing here writes; a refusal leaves everything as it was.
//
// It also puts the transport attempts an operation's backend logged on its answer or its error.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "git/repository.hpp"
#include "git/types.hpp"
#include "model/error.hpp"
#include "model/result.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "protocol/messages/git_mutation.hpp"
#include "protocol/messages/response_meta.hpp"

namespace qov_core::workspace_ops::publication {

// One member commit a root commit depends on.
struct PublicationDependency {
    std::string member_id;
    std::filesystem::path repository_path;  // the root joined with the committed manifest path
    std::string commit;                     // as the committed lock pins it
    std::string remote_name;                // the committed manifest entry's first fetch remote
    std::string remote_url;

    friend bool operator==(const PublicationDependency&, const PublicationDependency&) = default;
};

// The remotes whose advertisement one operation has already read, so that none is read twice.
class ReadPreflight {
  public:
    void record(const std::filesystem::path& repository, std::string_view remote, std::string_view url);
    bool contains(const std::filesystem::path& repository, std::string_view remote, std::string_view url) const;

  private:
    std::set<std::tuple<std::filesystem::path, std::string, std::string>> reads_;
};

// The members pushed in this operation, each with its prepared push.
using PublishedMembers = std::map<std::string, git::GitPreparedPush>;

// The request's refspec when it has one; else the attached branch to its own name.
Result<std::string> resolve_push_refspec(const git::GitHeadState& head, const protocol::messages::PushRequest& request);

// A copy of the request whose refspec names the object its source resolves to now (a leading
// "+" kept); a deleting refspec stays as it is.
Result<protocol::messages::PushRequest> freeze_root_request(const git::GitRepository& git,
                                                             const std::filesystem::path& root,
                                                             const protocol::messages::PushRequest& request);

// The dependencies of the frozen request's commit, in the committed lock's member order; none
// when the commit has no lock or the refspec deletes.
Result<std::vector<PublicationDependency>> root_dependencies(const git::GitRepository& git,
                                                             const std::filesystem::path& root,
                                                             const protocol::messages::PushRequest& frozen);

// Reads the remote of every dependency before anything is pushed; the advertisement of a member
// repository's remote is read at most once per operation.
Result<void> preflight_dependencies_with_reads(const git::GitRepository& git, const std::filesystem::path& root,
                                               const protocol::messages::PushRequest& frozen,
                                               ReadPreflight& reads);
Result<void> preflight_dependencies(const git::GitRepository& git, const std::filesystem::path& root,
                                    const protocol::messages::PushRequest& frozen);

// The SSH identity that reading the dependency's remote would use, checked without network.
Result<void> validate_dependency_identity(const git::GitRepository& git, const PublicationDependency& dependency);

// The request frozen again, once every dependency is proven available at its fetch remote.
Result<protocol::messages::PushRequest> checked_root_request(const git::GitRepository& git,
                                                              const std::filesystem::path& root,
                                                              const protocol::messages::PushRequest& request,
                                                              const PublishedMembers& published);

// Pushed in this operation to the dependency's own remote by a forced refspec from exactly the
// pinned commit.
bool dependency_was_published(const PublicationDependency& dependency, const PublishedMembers& published);

// What the named remote of the repository advertises, read through its push URL when asked
// and present, else its fetch URL.
Result<std::vector<git::GitRemoteRef>> preflight_remote(const git::GitRepository& git,
                                                        const std::filesystem::path& repository,
                                                        const std::string& remote, bool push_url);

// The attempts logged so far by the services' backend, then the entries the meta already had;
// none at all leaves the meta without a transport list.
void attach_transport(const operation::OperationServices& services,
                      protocol::messages::ResponseMeta& meta);

// The same for a failure: when any attempt is known, the error gets a failed response meta of
// the operation that lists them all (the logged ones first, then those the error carried);
// otherwise the error comes back unchanged.
ModelError attach_transport_error(const operation::OperationServices& services, ModelError error,
                                  const operation::OperationContext& context);

}  // namespace qov_core::workspace_ops::publication
