/*
 * Wraps libcrypto's digest calls as one-shot functions and as an object fed in pieces.
 * Construction, restart() and the one-shot path share one method lookup, and each libcrypto result
 * that reports failure is turned into std::bad_alloc. The length-prefix helpers feed such an
 * object, so that joined texts keep their borders in the digest.
 */
#include "model/sha256.hpp"

#include <openssl/evp.h>

#include <new>

#include "model/hex.hpp"

namespace qov_core::model {

namespace {

// The algorithm's implementation, looked up once for the process: naming it by EVP_sha256() makes
// every initialisation look it up again in the provider's tables. A lookup that fails leaves that
// road, which then reports the failure.
const EVP_MD* sha256_method() {
    // Initialised on first use, which the language makes thread-safe.
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

struct Sha256::Context {
    EVP_MD_CTX* raw = nullptr;
    // Also runs when the Sha256 constructor throws, since context_ is already built by then;
    // freeing a null context does nothing.
    ~Context() { EVP_MD_CTX_free(raw); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->raw = EVP_MD_CTX_new();
    if (context_->raw == nullptr) throw std::bad_alloc();
    restart();
}

void Sha256::restart() {
    if (EVP_DigestInit_ex(context_->raw, sha256_method(), nullptr) != 1) throw std::bad_alloc();
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(context_->raw, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int length = 0;
    // The length is compared with the array's 32 bytes, so a digest of another size is never
    // returned.
    if (EVP_DigestFinal_ex(context_->raw, out.data(), &length) != 1 || length != out.size()) throw std::bad_alloc();
    return out;
}

void Sha256::take_state_of(const Sha256& other) {
    if (EVP_MD_CTX_copy_ex(context_->raw, other.context_->raw) != 1) throw std::bad_alloc();
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest out{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, sha256_method(), nullptr) != 1 ||
        length != out.size()) {
        throw std::bad_alloc();
    }
    return out;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hex_digest(const Sha256Digest& digest) { return hex::lower(digest); }

void append_length_prefixed(Sha256& state, std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 8> count{};
    const std::uint64_t size = bytes.size();
    // The highest byte goes first: a size of 258 gives six zero bytes, then 1 and 2.
    for (std::size_t k = 0; k < 8; ++k) count[k] = static_cast<std::uint8_t>(size >> (56 - 8 * k));
    state.update(count);
    state.update(bytes);
}

void append_length_prefixed(Sha256& state, std::string_view bytes) {
    append_length_prefixed(state, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace qov_core::model
