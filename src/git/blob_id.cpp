/*
 * Feeds a blob's header and then its contents to one libcrypto digest, so the two are never joined
 * in memory, and tells an id's object format by its width.
 */
#include "git/blob_id.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "model/hex.hpp"

namespace qov_core::git {

std::optional<GitObjectFormat> object_format_of_id(std::string_view id) {
    if (id.size() == 40) return GitObjectFormat::Sha1;
    if (id.size() == 64) return GitObjectFormat::Sha256;
    return std::nullopt;
}

std::string blob_object_id(GitObjectFormat format, std::span<const std::uint8_t> bytes) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const EVP_MD* md = format == GitObjectFormat::Sha1 ? EVP_sha1() : EVP_sha256();
    // The NUL is hashed from the string's own terminator, hence size() + 1 below: three bytes give
    // "blob 3", seven bytes hashed before the contents.
    const std::string header = fmt::format("blob {}", bytes.size());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // Only an allocation failure inside libcrypto makes these fail.
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), header.data(), header.size() + 1) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        throw std::bad_alloc();
    }
    // Only the first `length` bytes were written: 20 for SHA-1 or 32 for SHA-256, giving 40 or 64
    // digits.
    return hex::lower(std::span<const std::uint8_t>(digest.data(), length));
}

}  // namespace qov_core::git
