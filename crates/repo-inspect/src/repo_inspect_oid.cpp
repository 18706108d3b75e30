/*
 * Converts object ids between the contract's ObjectId and libgit2's git_oid through their raw
 * digest bytes, and maps a repository's id type to an ObjectFormat. The functions share no state
 * and hand failures back as text. GIT_EXPERIMENTAL_SHA256 decides at compile time whether SHA-256
 * ids can be converted; without it git_oid has no type field to tell formats apart.
 */
#include "repo_inspect_oid.hpp"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace qov_repo_inspect::oid {

using qov_repo_contract::ObjectFormat;
using qov_repo_contract::ObjectId;

namespace {

// The digest size of a libgit2 id: a build without SHA-256 knows only SHA-1 ids.
std::size_t git_digest_size(const git_oid& id) {
#ifdef GIT_EXPERIMENTAL_SHA256
    return id.type == GIT_OID_SHA256 ? GIT_OID_SHA256_SIZE : GIT_OID_SHA1_SIZE;
#else
    (void)id;
    return GIT_OID_SHA1_SIZE;
#endif
}

}  // namespace

std::expected<git_oid, std::string> to_git_oid(const ObjectId& id) {
    git_oid out{};
    // git_oid_fromraw is given no length, so these bytes must hold a full digest: 20 for SHA-1, 32
    // for SHA-256.
    const auto* raw = reinterpret_cast<const unsigned char*>(id.bytes().data());
#ifdef GIT_EXPERIMENTAL_SHA256
    const git_oid_t type = id.format() == ObjectFormat::Sha1 ? GIT_OID_SHA1 : GIT_OID_SHA256;
    if (git_oid_fromraw(&out, raw, type) != 0) return std::unexpected(std::string(git_error_last()->message));
#else
    if (id.format() != ObjectFormat::Sha1) {
        return std::unexpected(fmt::format("{} object ids are not supported by this libgit2 build",
                                           qov_repo_contract::name_of(id.format())));
    }
    if (git_oid_fromraw(&out, raw) != 0) return std::unexpected(std::string(git_error_last()->message));
#endif
    return out;
}

std::expected<ObjectId, std::string> to_contract_oid(ObjectFormat format, const git_oid& id) {
    // The length follows the libgit2 id, not the requested format, so a 20-byte SHA-1 id asked for
    // as Sha256 reaches from_bytes as a mismatch.
    const std::string_view bytes(reinterpret_cast<const char*>(id.id), git_digest_size(id));
    auto converted = ObjectId::from_bytes(format, bytes);
    if (!converted) return std::unexpected(qov_repo_contract::display(converted.error()));
    return *converted;
}

std::expected<ObjectFormat, std::string> format_of(git_repository* repository) {
    const git_oid_t type = git_repository_oid_type(repository);
    if (type == GIT_OID_SHA1) return ObjectFormat::Sha1;
#ifdef GIT_EXPERIMENTAL_SHA256
    // GIT_OID_SHA256 is declared only in builds with this macro.
    if (type == GIT_OID_SHA256) return ObjectFormat::Sha256;
#endif
    return std::unexpected(fmt::format("the repository's object format ({}) is not known", static_cast<int>(type)));
}

}  // namespace qov_repo_inspect::oid
