/*
 * Decides whether paths in a Git index overlap the names the catalog keeps for itself.
 * PrivateControlDomain::for_root builds the reserved paths and the scratch stem under one parent,
 * version_digest hashes that set, and reject_private_collisions tests index paths against it,
 * stopping at the first overlap. Name comparison depends on the lookup mode of the directory
 * holding each component, so the root and the private parent have separate modes.
 */
#include "checked_artifact/capability/collision.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "checked_artifact/catalog_names.hpp"
#include "checked_artifact/labels.hpp"
#include "model/sha256.hpp"

namespace qov_core::checked_artifact::capability::collision {

namespace {

using Mode = CheckedPathComponentMode;

// Splits at each slash and keeps empty pieces, so "a//b" gives "a", "" and "b", and the result
// always has at least one element. The views point into the argument, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

std::string_view first_component(std::string_view path) { return path.substr(0, path.find('/')); }

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// In modes other than Exact, only ASCII letters are folded. A byte of 0x80 or above in either name
// makes the answer false, even when both names are identical.
bool equivalent(std::string_view a, std::string_view b, Mode mode) {
    if (mode == Mode::Exact) return a == b;
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        // Where char is signed, such bytes would be negative and the comparison with 0x80 would
        // never hold, hence the cast.
        const auto x = static_cast<unsigned char>(a[k]);
        const auto y = static_cast<unsigned char>(b[k]);
        if (x >= 0x80 || y >= 0x80) return false;
        if (fold(a[k]) != fold(b[k])) return false;
    }
    return true;
}

// The slash test keeps "ab" from counting as below "a", while "a/b" does. The strict size test
// comes first so that the index stays in range.
bool begins_with_directory(std::string_view path, std::string_view prefix) {
    return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

bool collides_with_reserved(std::string_view e, std::string_view r, Mode root_mode,
                            std::optional<Mode> parent_mode) {
    // Identical bytes or a directory prefix in either direction collide whatever the modes are, so
    // this comes before any folding.
    if (e == r || begins_with_directory(e, r) || begins_with_directory(r, e)) return true;
    const auto ec = components(e);
    const auto rc = components(r);
    const std::size_t n = std::min(ec.size(), rc.size());
    // Without a mode for the private parent, nothing below the first component can be compared by
    // folding. Only a path of one component is then matched this way: under a folding root, "P"
    // collides with "p/x", but "P/x" does not.
    if (!parent_mode) return n == 1 && equivalent(ec[0], rc[0], root_mode);
    // Comparing just the shared leading components catches both equal paths and one lying above
    // the other. With both modes folding, "P/X/y" collides with "p/x" because its first two
    // components match; from the third component on, names must match exactly.
    for (std::size_t k = 0; k < n; ++k) {
        const Mode mode = k == 0 ? root_mode : k == 1 ? *parent_mode : Mode::Exact;
        if (!equivalent(ec[k], rc[k], mode)) return false;
    }
    return true;
}

// Matches names made of the stem, a dot and any suffix, at the second component only. For the stem
// "p/s", both "p/s.7" and "p/s.7/z" collide, while "p/s" and "p/sx" do not. A missing parent mode
// yields false.
bool collides_with_scratch(std::string_view e, std::string_view s, Mode root_mode, std::optional<Mode> parent_mode) {
    const auto ec = components(e);
    const auto sc = components(s);
    if (!parent_mode || ec.size() < 2 || sc.size() != 2) return false;
    if (!equivalent(ec[0], sc[0], root_mode)) return false;
    const std::string_view stem = sc[1];
    const std::string_view name = ec[1];
    return name.size() > stem.size() && name[stem.size()] == '.' &&
           equivalent(name.substr(0, stem.size()), stem, *parent_mode);
}

GitPathBytes reserved(std::string_view parent, std::string_view name) {
    return GitPathBytes::make(fmt::format("{}/{}", parent, name)).value();
}

// Writes the lowest byte first, so the digest does not depend on the machine's byte order: 258 is
// hashed as 02 01 followed by six zero bytes.
void put_le64(model::Sha256& state, std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<std::uint8_t>(value >> (8 * k));
    state.update(bytes);
}

}  // namespace

namespace {

CheckedResult<void> check_git_path(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan,
                                                           "Git path is empty or contains NUL"));
    }
    return {};
}

}  // namespace

CheckedResult<GitPathBytes> GitPathBytes::make(Bytes bytes) {
    QOV_TRY(check_git_path(bytes));
    return GitPathBytes(std::move(bytes));
}

CheckedResult<GitPathBytes> GitPathBytes::make(std::string_view text) { return make(Bytes(text.begin(), text.end())); }

CheckedResult<GitPathView> GitPathView::make(std::string_view text) {
    QOV_TRY(check_git_path(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    return GitPathView(text);
}

// The order of these paths is part of the result, since version_digest hashes them in sequence;
// reordering them changes the digest.
PrivateControlDomain PrivateControlDomain::for_root(bool in_git_directory) {
    using catalog_names::CatalogPrivateNameV1;
    const std::string_view parent = catalog_names::private_parent(in_git_directory);
    const auto at = [&](CatalogPrivateNameV1 value) { return reserved(parent, catalog_names::name(value)); };
    return PrivateControlDomain{
        {at(CatalogPrivateNameV1::CatalogFinal), at(CatalogPrivateNameV1::CheckedArtifacts),
         at(CatalogPrivateNameV1::BootstrapScratch), at(CatalogPrivateNameV1::BootstrapActive),
         at(CatalogPrivateNameV1::BootstrapStaging)},
        reserved(parent, catalog_names::bootstrap_scratch_stem),
    };
}

std::array<std::uint8_t, 32> PrivateControlDomain::version_digest() const {
    model::Sha256 state;
    state.update(std::span(reinterpret_cast<const std::uint8_t*>(labels::private_control_domain_v2.data()),
                           labels::private_control_domain_v2.size()));
    // Each path is preceded by its length, so moving a byte from one path to the next changes the
    // hashed input. Without lengths, "ab", "c" and "a", "bc" would hash alike.
    for (const GitPathBytes& path : reserved_paths) {
        put_le64(state, path.bytes().size());
        state.update(path.bytes());
    }
    put_le64(state, scratch_family.bytes().size());
    state.update(scratch_family.bytes());
    return state.finish();
}

// Keeps error text printable by escaping bytes outside 0x20 to 0x7e, so a newline becomes \x0a. A
// backslash passes unchanged, so the output cannot be turned back into the path reliably.
std::string render_git_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7e) {
            out.push_back(c);
        } else {
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    return out;
}

CheckedResult<void> reject_private_collisions(std::span<const GitPathBytes> index_paths,
                                              const PrivateControlDomain& domain, CheckedPathComponentMode root_mode,
                                              std::optional<CheckedPathComponentMode> private_parent_mode) {
    std::vector<std::string_view> views;
    views.reserve(index_paths.size());
    // These views borrow from index_paths, which stays alive for the whole call below.
    for (const GitPathBytes& path : index_paths) views.push_back(path.view());
    return reject_private_collisions(std::span<const std::string_view>(views), domain, root_mode, private_parent_mode);
}

CheckedResult<void> reject_private_collisions(std::span<const std::string_view> index_paths,
                                              const PrivateControlDomain& domain, CheckedPathComponentMode root_mode,
                                              std::optional<CheckedPathComponentMode> private_parent_mode) {
    constexpr std::string_view fact = "private namespace collision";
    // Every overlap below needs the path's first component equivalent to a reserved path's first
    // component, which in a real index few paths have: the rest are passed over without being
    // split into components.
    std::vector<std::string_view> reserved_firsts;
    // Keeps each distinct first component once. A domain from for_root yields a single entry, as
    // all its paths share one parent.
    const auto add_first = [&](const GitPathBytes& r) {
        const std::string_view first = first_component(r.view());
        if (std::find(reserved_firsts.begin(), reserved_firsts.end(), first) == reserved_firsts.end()) {
            reserved_firsts.push_back(first);
        }
    };
    for (const GitPathBytes& r : domain.reserved_paths) add_first(r);
    add_first(domain.scratch_family);
    for (const std::string_view e : index_paths) {
        const std::string_view first = first_component(e);
        // Uses root_mode, as the full tests do for the first component. A stricter comparison here
        // would skip paths they refuse, such as "P/x" against "p/x" under a folding root.
        if (std::none_of(reserved_firsts.begin(), reserved_firsts.end(),
                         [&](std::string_view r) { return equivalent(first, r, root_mode); })) {
            continue;
        }
        for (const GitPathBytes& r : domain.reserved_paths) {
            if (collides_with_reserved(e, r.view(), root_mode, private_parent_mode)) {
                return std::unexpected(CheckedFsError::ambiguous(
                    fact, fmt::format("Git index path {} overlaps reserved path {}", render_git_path(e),
                                      render_git_path(r.view()))));
            }
        }
        if (collides_with_scratch(e, domain.scratch_family.view(), root_mode, private_parent_mode)) {
            return std::unexpected(CheckedFsError::ambiguous(
                fact, fmt::format("Git index path {} overlaps reserved dynamic scratch family {}.<attempt>",
                                  render_git_path(e), render_git_path(domain.scratch_family.view()))));
        }
    }
    return {};
}

}  // namespace qov_core::checked_artifact::capability::collision
