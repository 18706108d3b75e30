#pragma once

// The catalog's reserved namespace inside a repository's worktree, and the proof from the Git
// index that the repository tracks nothing there. A tracked path overlaps a reserved one when
// either is a prefix of the other by whole components, compared under the case rules of the
// directories they would pass through, so a checkout can never write into the catalog.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checked_artifact/capability/host_platform.hpp"

namespace qov_core::checked_artifact::capability::collision {

using filesystem::Bytes;

// A "/"-separated Git path: not empty and free of zero bytes.
class GitPathBytes {
public:
    static CheckedResult<GitPathBytes> make(Bytes bytes);
    static CheckedResult<GitPathBytes> make(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

    friend bool operator==(const GitPathBytes&, const GitPathBytes&) = default;
    // Bytewise, a shorter path before its extensions.
    friend auto operator<=>(const GitPathBytes&, const GitPathBytes&) = default;

private:
    explicit GitPathBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
    Bytes bytes_;
};

// A GitPathBytes held elsewhere (in an index listing's storage, or a GitPathBytes itself): the
// same rule, compared and ordered by its bytes the same way. It must not outlive those bytes.
class GitPathView {
public:
    static CheckedResult<GitPathView> make(std::string_view text);
    GitPathView(const GitPathBytes& path) : text_(path.view()) {}  // NOLINT: a path is a view of itself

    std::string_view view() const { return text_; }
    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
    }

    // Bytewise as unsigned, a shorter path before its extensions: a string view's order.
    friend bool operator==(const GitPathView&, const GitPathView&) = default;
    friend auto operator<=>(const GitPathView&, const GitPathView&) = default;

private:
    explicit GitPathView(std::string_view text) : text_(text) {}
    std::string_view text_;
};

struct PrivateControlDomain {
    // The five reserved names in their value order, each behind the private parent and "/".
    std::array<GitPathBytes, 5> reserved_paths;
    // The scratch stem in the same form; every scratch name lies under it after one ".".
    GitPathBytes scratch_family;

    static PrivateControlDomain for_root(bool in_git_directory);

    // SHA-256 over the domain's label and its paths; unlike every other length prefix of the
    // catalog these lengths are little-endian, which the stored digests depend on.
    std::array<std::uint8_t, 32> version_digest() const;
};

// Bytes 0x20 to 0x7E as themselves, every other byte as "\x" and two lower-case hex digits.
std::string render_git_path(std::string_view path);

// Refuses the first index path that overlaps a reserved path or the scratch family. Without a
// private parent only a first component can collide.
CheckedResult<void> reject_private_collisions(std::span<const GitPathBytes> index_paths,
                                              const PrivateControlDomain& domain, CheckedPathComponentMode root_mode,
                                              std::optional<CheckedPathComponentMode> private_parent_mode);
// The same over views of the paths, which a caller holding them elsewhere need not copy.
CheckedResult<void> reject_private_collisions(std::span<const std::string_view> index_paths,
                                              const PrivateControlDomain& domain, CheckedPathComponentMode root_mode,
                                              std::optional<CheckedPathComponentMode> private_parent_mode);

}  // namespace qov_core::checked_artifact::capability::collision
