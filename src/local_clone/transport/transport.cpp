/*
 * Carries each repository request to the Git backend and turns the answer into the import's own
 * types. Ref lookups from resolve_source and ref_exists both go through read_ref, which reports a
 * missing ref as success with no value, so each caller decides what absence means. Backend errors
 * pass through map_error with the path of the repository to name, and hex ids through
 * object_id_from_hex. The transport holds only a reference to the backend, which must outlive it.
 */
#include "local_clone/transport/transport.hpp"

#include <fmt/format.h>

#include "model/text.hpp"

namespace qov_core::local_clone::transport {

namespace fs = std::filesystem;
namespace terr = qov_local_import::transport_error;
using qov_repo_contract::ObjectFormat;

std::string local_peer(const fs::path& path) { return model::lossy_utf8(path.native()); }

// The width alone picks the format, before a digit is looked at: 12 characters are refused with
// that count in the message, while 40 characters with a stray letter reach parse_hex and return
// its error text.
std::expected<ObjectId, TransportError> object_id_from_hex(std::string_view text) {
    ObjectFormat format = ObjectFormat::Sha1;
    if (text.size() == 64) {
        format = ObjectFormat::Sha256;
    } else if (text.size() != 40) {
        return std::unexpected(terr::Other{fmt::format("object id `{}` has {} hex digits", text, text.size())});
    }
    auto parsed = ObjectId::parse_hex(format, text);
    if (!parsed) return std::unexpected(terr::Other{qov_repo_contract::display(parsed.error())});
    return std::move(*parsed);
}

TransportError map_error(const fs::path& repository, const model::ModelError& error) {
    switch (error.code) {
        case ErrorCode::InvalidRequest: return terr::NotLocal{error.message};
        case ErrorCode::RemoteRejected: return terr::Rejected{"", error.message};
        default: return terr::Repository{repository, error.message};
    }
}

std::expected<ObjectId, TransportError> BackendLocalTransport::resolve_source(
    const fs::path& repository, const std::optional<std::string>& source_ref) {
    if (!source_ref) {
        auto head = backend_.head(repository);
        if (!head) return std::unexpected(map_error(repository, head.error()));
        // A readable HEAD can still have no commit, so this is checked before the id is
        // dereferenced.
        if (!head->oid) return std::unexpected(terr::Repository{repository, "HEAD is unborn"});
        return object_id_from_hex(*head->oid);
    }
    auto id = read_ref(repository, *source_ref);
    if (!id) return std::unexpected(std::move(id).error());
    // Here a missing ref is an error, because the caller needs an id; ref_exists answers false for
    // the same result.
    if (!*id) return std::unexpected(terr::Repository{repository, fmt::format("ref {} does not resolve", *source_ref)});
    return std::move(**id);
}

std::expected<bool, TransportError> BackendLocalTransport::ref_exists(const fs::path& repository,
                                                                      const std::string& ref) {
    auto id = read_ref(repository, ref);
    if (!id) return std::unexpected(std::move(id).error());
    return id->has_value();
}

std::expected<void, TransportError> BackendLocalTransport::fetch_anonymous(const fs::path& receiving,
                                                                           const fs::path& source,
                                                                           const std::vector<std::string>& refspecs) {
    if (auto fetched = backend_.fetch_anonymous(receiving, local_peer(source), refspecs); !fetched) {
        // A repository error names the receiving side, even when the backend's message concerns
        // the source.
        return std::unexpected(map_error(receiving, fetched.error()));
    }
    return {};
}

std::expected<void, TransportError> BackendLocalTransport::push_anonymous(const fs::path& repository,
                                                                          const fs::path& peer,
                                                                          const std::string& refspec) {
    if (auto pushed = backend_.push_anonymous(repository, local_peer(peer), refspec); !pushed) {
        TransportError mapped = map_error(repository, pushed.error());
        // map_error leaves a rejection's reference empty, so the whole refspec is filled in here.
        // Other kinds of error have no such field and pass unchanged.
        if (auto* rejected = std::get_if<terr::Rejected>(&mapped)) rejected->reference = refspec;
        return std::unexpected(std::move(mapped));
    }
    return {};
}

std::expected<std::optional<ObjectId>, TransportError> BackendLocalTransport::read_ref(const fs::path& repository,
                                                                                       const std::string& ref) {
    auto hex = backend_.read_ref(repository, ref);
    if (!hex) return std::unexpected(map_error(repository, hex.error()));
    if (!*hex) return std::optional<ObjectId>();
    auto id = object_id_from_hex(**hex);
    if (!id) return std::unexpected(std::move(id).error());
    return std::optional<ObjectId>(std::move(*id));
}

}  // namespace qov_core::local_clone::transport
