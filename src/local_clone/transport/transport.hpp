#pragma once

// The commit import's way to local repositories, over the operation's Git backend. It only
// translates: paths become peer texts, hex texts become object ids, and the backend's errors
// become the import's transport errors, of which only the message survives. A push goes to the
// backend's anonymous push as it is: libgit2 refuses to push into a non-bare repository, and that
// refusal is reported, never worked around.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/repository.hpp"
#include "local_import.hpp"
#include "model/error.hpp"

namespace qov_core::local_clone::transport {

using qov_local_import::ObjectId;
using qov_local_import::TransportError;

// The path's bytes as the backend's peer text; bytes that are not UTF-8 are replaced.
std::string local_peer(const std::filesystem::path& path);

// 40 digits are a SHA-1 id, 64 a SHA-256 one; Other for any other width or digits that do not parse.
std::expected<ObjectId, TransportError> object_id_from_hex(std::string_view text);

// InvalidRequest is a peer that is not local, RemoteRejected a refused update (its reference is
// the caller's to name); anything else is the repository's.
TransportError map_error(const std::filesystem::path& repository, const model::ModelError& error);

class BackendLocalTransport final : public qov_local_import::LocalTransport {
  public:
    explicit BackendLocalTransport(const git::GitRepository& backend) : backend_(backend) {}

    std::expected<ObjectId, TransportError> resolve_source(const std::filesystem::path& repository,
                                                           const std::optional<std::string>& source_ref) override;
    std::expected<bool, TransportError> ref_exists(const std::filesystem::path& repository,
                                                   const std::string& ref) override;
    std::expected<void, TransportError> fetch_anonymous(const std::filesystem::path& receiving,
                                                        const std::filesystem::path& source,
                                                        const std::vector<std::string>& refspecs) override;
    std::expected<void, TransportError> push_anonymous(const std::filesystem::path& repository,
                                                       const std::filesystem::path& peer,
                                                       const std::string& refspec) override;
    std::expected<std::optional<ObjectId>, TransportError> read_ref(const std::filesystem::path& repository,
                                                                    const std::string& ref) override;

  private:
    const git::GitRepository& backend_;
};

}  // namespace qov_core::local_clone::transport
