#pragma once

// SHA-256 over libcrypto, in one place: one-shot or fed in pieces. An allocation failure inside
// libcrypto is the only way these can fail; it surfaces as std::bad_alloc, caught at the module
// boundary like any other.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qov_core::model {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string hex_digest(const Sha256Digest& digest);

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything fed so far; the object is spent afterwards, until restart().
    Sha256Digest finish();
    // Begins again as a new object would, keeping the context: hashing many small inputs one
    // after another costs a context's making and freeing once instead of each time.
    void restart();
    // Where `other` stands: what it was fed counts as fed to this one, and nothing else does.
    void take_state_of(const Sha256& other);

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The bytes' count as an 8-byte big-endian number, then the bytes: the framing of every digest
// that joins several texts, so that no two lists of texts feed the same bytes.
void append_length_prefixed(Sha256& state, std::span<const std::uint8_t> bytes);
void append_length_prefixed(Sha256& state, std::string_view bytes);

}  // namespace qov_core::model
