#include "repo_inspect_objects.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <git2/sys/odb_backend.h>

#include "repo_inspect_oid.hpp"
#include "repo_inspect_packs.hpp"
#include "repo_inspect_support.hpp"

namespace qov_repo_inspect::objects {

namespace read_error = qov_repo_contract::read_error;
using qov_repo_contract::ObjectFormat;
using qov_repo_contract::ObjectId;
using qov_repo_contract::ObjectKind;
using qov_repo_contract::ObjectRecord;
using qov_repo_contract::ReadError;

namespace {

// Adds the converted id to the edges, or gives the Corrupt error of an id that does not fit.
std::optional<ReadError> add_edge(std::vector<ObjectId>& edges, ObjectFormat format, const ObjectId& of,
                                  const git_oid* edge) {
    auto converted = oid::to_contract_oid(format, *edge);
    if (!converted) return read_error::Corrupt{of, converted.error()};
    edges.push_back(std::move(*converted));
    return std::nullopt;
}

// The edges as libgit2's parsed objects give them.
std::expected<ObjectRecord, ReadError> parsed_edges(git_repository* repository, ObjectFormat format,
                                                    git_object_t type, const git_oid& git_id, ObjectRecord record) {
    const ObjectId& id = record.id;
    const auto corrupt = [&]() -> ReadError { return read_error::Corrupt{id, support::libgit2_message()}; };
    switch (type) {
        case GIT_OBJECT_COMMIT: {
            git_commit* raw = nullptr;
            if (git_commit_lookup(&raw, repository, &git_id) != 0) return std::unexpected(corrupt());
            const support::Commit commit(raw);
            if (auto error = add_edge(record.edges, format, id, git_commit_tree_id(commit.get()))) {
                return std::unexpected(std::move(*error));
            }
            const unsigned parents = git_commit_parentcount(commit.get());
            for (unsigned i = 0; i < parents; ++i) {
                const git_oid* parent = git_commit_parent_id(commit.get(), i);
                if (parent == nullptr) return std::unexpected(corrupt());
                if (auto error = add_edge(record.edges, format, id, parent)) return std::unexpected(std::move(*error));
            }
            break;
        }
        case GIT_OBJECT_TREE: {
            git_tree* raw = nullptr;
            if (git_tree_lookup(&raw, repository, &git_id) != 0) return std::unexpected(corrupt());
            const support::Tree tree(raw);
            const std::size_t count = git_tree_entrycount(tree.get());
            for (std::size_t i = 0; i < count; ++i) {
                const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
                // A submodule's commit lives in another repository.
                if (git_tree_entry_filemode_raw(entry) == 0160000) continue;
                if (auto error = add_edge(record.edges, format, id, git_tree_entry_id(entry))) {
                    return std::unexpected(std::move(*error));
                }
            }
            break;
        }
        default: {
            git_tag* raw = nullptr;
            if (git_tag_lookup(&raw, repository, &git_id) != 0) return std::unexpected(corrupt());
            const support::Tag tag(raw);
            if (auto error = add_edge(record.edges, format, id, git_tag_target_id(tag.get()))) {
                return std::unexpected(std::move(*error));
            }
            break;
        }
    }
    return record;
}

// An object's content as one backend of the object database gave it, freed through that backend.
class BackendData {
  public:
    BackendData(git_odb_backend* backend, void* data, std::size_t size) : backend_(backend), data_(data), size_(size) {}
    BackendData(BackendData&& other) noexcept
        : backend_(other.backend_), data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
    BackendData(const BackendData&) = delete;
    BackendData& operator=(const BackendData&) = delete;
    BackendData& operator=(BackendData&&) = delete;
    ~BackendData() {
        if (data_ != nullptr) git_odb_backend_data_free(backend_, data_);
    }
    std::string_view content() const { return {static_cast<const char*>(data_), size_}; }

  private:
    git_odb_backend* backend_;
    void* data_;
    std::size_t size_;
};

// Reads an object from the database's backends in the database's own order, past the repository's
// object cache: a walk reads each object once, and every object that cache keeps (commits and trees,
// for the repository's lifetime) fragments the heap that each read's decompression allocates from,
// which cost more than the reading itself. Nothing when the read is not plain (not found after
// all, an error, another kind, or content that does not hash to the id): the caller then reads the
// object as libgit2 parses it, which refreshes the packs, checks the hash and words every error.
std::optional<BackendData> read_uncached(git_odb* odb, const git_oid& id, git_object_t expected) {
    const std::size_t count = git_odb_num_backends(odb);
    for (std::size_t i = 0; i < count; ++i) {
        git_odb_backend* backend = nullptr;
        if (git_odb_get_backend(&backend, odb, i) != 0 || backend == nullptr) break;
        if (backend->read == nullptr) continue;
        void* data = nullptr;
        std::size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        const int rc = backend->read(&data, &size, &type, backend, &id);
        if (rc == GIT_PASSTHROUGH || rc == GIT_ENOTFOUND) continue;
        if (rc != 0) break;
        BackendData read(backend, data, size);
        if (type != expected) break;
        git_oid hashed;
#ifdef GIT_EXPERIMENTAL_SHA256
        const int hashing = git_odb_hash(&hashed, data, size, type, static_cast<git_oid_t>(id.type));
#else
        const int hashing = git_odb_hash(&hashed, data, size, type);
#endif
        if (hashing != 0 || git_oid_equal(&hashed, &id) == 0) break;
        return read;
    }
    git_error_clear();
    return std::nullopt;
}

// The edges of content laid out the way Git writes it, in a form libgit2's object parser always
// accepts: tree entries of an octal mode, a name and an id, or a commit's tree, parent, author and
// committer lines with lower-case ids, a mail address in angle brackets, a time and a zone. The
// answer errs one way only: what is read here, the parser accepts; anything else (a tag, an
// unusual but valid layout, damage) gives false, and goes to the parser, which gives the verdict
// in its own words. The parser hashes the content again and builds an object only for it to be
// thrown away, and on a walk over the whole history that cost more than reading the objects. The
// edges are taken in the same scan that tests the layout, which on that walk was a share of its
// own; on false, `edges` may hold those read before the layout broke off.
bool read_plain_edges(git_object_t type, std::string_view content, ObjectFormat format, std::vector<ObjectId>& edges) {
    const std::size_t digest = qov_repo_contract::digest_size(format);
    const std::size_t size = content.size();
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // Adds the id of the digest bytes; false when they do not make an id of the format.
    const auto add = [&](std::string_view bytes) {
        auto id = ObjectId::from_bytes(format, bytes);
        if (!id) return false;
        edges.push_back(std::move(*id));
        return true;
    };
    if (type == GIT_OBJECT_TREE) {
        for (std::size_t at = 0; at < size;) {
            std::size_t digits = 0;
            unsigned mode = 0;
            for (; at + digits < size && digits < 7 && content[at + digits] >= '0' && content[at + digits] <= '7'; ++digits) {
                mode = mode * 8 + static_cast<unsigned>(content[at + digits] - '0');
            }
            if (digits == 0 || digits > 6 || mode > 0xFFFF) return false;
            at += digits;
            if (at >= size || content[at] != ' ') return false;
            const std::size_t nul = content.find('\0', ++at);
            if (nul == std::string_view::npos || nul == at || nul - at > 0xFFFF || size - (nul + 1) < digest) return false;
            // A submodule's commit lives in another repository.
            if (mode != 0160000 && !add(content.substr(nul + 1, digest))) return false;
            at = nul + 1 + digest;
        }
        return true;
    }
    if (type != GIT_OBJECT_COMMIT) return false;
    const std::size_t hex = 2 * digest;
    constexpr std::size_t no = std::string_view::npos;
    // The value of a lower-case hexadecimal digit, or -1.
    const auto nibble = [&](char c) { return is_digit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    // Reads the edge of a "<field><id>\n" line at `at`: the position after the line, or `no`.
    const auto id_line = [&](std::size_t at, std::string_view field) -> std::size_t {
        const std::size_t start = at + field.size();
        if (content.substr(at, field.size()) != field || start + hex >= size || content[start + hex] != '\n') return no;
        char bytes[32];
        for (std::size_t i = 0; i < digest; ++i) {
            const int high = nibble(content[start + 2 * i]);
            const int low = nibble(content[start + 2 * i + 1]);
            if (high < 0 || low < 0) return no;
            bytes[i] = static_cast<char>(high * 16 + low);
        }
        return add({bytes, digest}) ? start + hex + 1 : no;
    };
    // The position after a "<field>name <mail> time +zone\n" line at `at`, or `no`.
    const auto signature_line = [&](std::size_t at, std::string_view field) -> std::size_t {
        const std::size_t eol = content.find('\n', at);
        if (eol == no || content.substr(at, field.size()) != field || at + field.size() >= eol) return no;
        const std::string_view line = content.substr(at + field.size(), eol - at - field.size());
        const std::size_t open = line.rfind('<');
        const std::size_t close = line.rfind('>');
        if (open == no || close == no || close <= open) return no;
        std::string_view tail = line.substr(close + 1);
        if (!tail.starts_with(' ')) return no;
        tail.remove_prefix(1);
        std::size_t time = 0;
        while (time < tail.size() && is_digit(tail[time])) ++time;
        if (time == 0 || time > 18 || tail.size() != time + 6 || tail[time] != ' ') return no;
        if (tail[time + 1] != '+' && tail[time + 1] != '-') return no;
        for (std::size_t i = time + 2; i < tail.size(); ++i) {
            if (!is_digit(tail[i])) return no;
        }
        return eol + 1;
    };
    // A tree and one parent: most commits, in one allocation.
    edges.reserve(2);
    std::size_t at = id_line(0, "tree ");
    while (at != no && content.substr(at, 7) == "parent ") at = id_line(at, "parent ");
    if (at != no) at = signature_line(at, "author ");
    if (at == no || content.substr(at, 7) == "author ") return false;
    return signature_line(at, "committer ") != no;
}

// The edges of a commit, tree or tag whose content libgit2's own parser has just accepted, read
// straight from the content: the parsed objects libgit2 would build stay in its object cache for
// the repository's lifetime, and on a walk over the whole history that cache, not the reading,
// was most of the cost. The layouts below are the ones that parser requires, so no check it made
// is repeated here.
std::optional<ReadError> add_raw_edges(std::vector<ObjectId>& edges, ObjectFormat format, const ObjectId& of,
                                       git_object_t type, std::string_view content) {
    const std::size_t digest = qov_repo_contract::digest_size(format);
    const std::size_t hex = 2 * digest;
    const auto hex_edge = [&](std::string_view field, std::size_t at) -> std::optional<ReadError> {
        auto id = ObjectId::parse_hex(format, content.substr(at + field.size(), hex));
        if (!id) return read_error::Corrupt{of, qov_repo_contract::display(id.error())};
        edges.push_back(std::move(*id));
        return std::nullopt;
    };
    switch (type) {
        case GIT_OBJECT_COMMIT: {
            if (auto error = hex_edge("tree ", 0)) return error;
            constexpr std::string_view parent = "parent ";
            for (std::size_t at = 5 + hex + 1; content.substr(at, parent.size()) == parent; at += parent.size() + hex + 1) {
                if (auto error = hex_edge(parent, at)) return error;
            }
            return std::nullopt;
        }
        case GIT_OBJECT_TAG: return hex_edge("object ", 0);
        case GIT_OBJECT_TREE: {
            for (std::size_t at = 0; at < content.size();) {
                const std::size_t space = content.find(' ', at);
                const std::size_t nul = content.find('\0', space);
                if (space == std::string_view::npos || nul == std::string_view::npos) break;
                // A submodule's commit lives in another repository. The mode is octal, as the parser
                // read it.
                std::string_view mode = content.substr(at, space - at);
                if (mode.starts_with('+')) mode.remove_prefix(1);
                unsigned value = 0;
                std::from_chars(mode.data(), mode.data() + mode.size(), value, 8);
                const bool gitlink = value == 0160000;
                if (!gitlink) {
                    auto id = ObjectId::from_bytes(format, content.substr(nul + 1, digest));
                    if (!id) return read_error::Corrupt{of, qov_repo_contract::display(id.error())};
                    edges.push_back(std::move(*id));
                }
                at = nul + 1 + digest;
            }
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

// The record's edges from content that hashes to its id: those of a plainly laid out commit or
// tree, else those libgit2's parser accepts, or the parser's refusal.
std::expected<ObjectRecord, ReadError> edges_of_content([[maybe_unused]] git_repository* repository, ObjectFormat format,
                                                        git_object_t type, std::string_view content,
                                                        ObjectRecord record) {
    if (read_plain_edges(type, content, format, record.edges)) return record;
    record.edges.clear();
    const ObjectId& id = record.id;
    const auto corrupt = [&]() -> ReadError { return read_error::Corrupt{id, support::libgit2_message()}; };
    int valid = 0;
#ifdef GIT_EXPERIMENTAL_SHA256
    const int checked = git_object_rawcontent_is_valid(&valid, content.data(), content.size(), type,
                                                       git_repository_oid_type(repository));
#else
    const int checked = git_object_rawcontent_is_valid(&valid, content.data(), content.size(), type);
#endif
    if (checked != 0 || valid == 0) return std::unexpected(corrupt());
    if (auto error = add_raw_edges(record.edges, format, id, type, content)) return std::unexpected(std::move(*error));
    return record;
}

// The digest of the tree with no entries in the format.
std::string_view empty_tree_digest(ObjectFormat format) {
    static constexpr char sha1[] = "\x4b\x82\x5d\xc6\x42\xcb\x6e\xb9\xa0\x60\xe5\x4b\xf8\xd6\x92\x88\xfb\xee\x49\x04";
    static constexpr char sha256[] =
        "\x6e\xf1\x9b\x41\x22\x5c\x53\x69\xf1\xc1\x04\xd4\x5d\x8d\x85\xef\xa9\xb0\x57\xb5\x3b\x14\xb4\xb9"
        "\xb9\x39\xdd\x74\xde\xcc\x53\x21";
    return format == ObjectFormat::Sha1 ? std::string_view(sha1, 20) : std::string_view(sha256, 32);
}

// An object that a pack of the set stores whole, read from that pack: nothing when the set has
// no such entry, or its content does not inflate to its size or hash to its id, and the caller
// reads the object through libgit2 instead, which gives every refusal in its own words.
std::optional<std::expected<ObjectRecord, ReadError>> read_packed(git_repository* repository, packs::PackSet& packs,
                                                                  ObjectFormat format, const ObjectId& id,
                                                                  std::uint64_t limit, bool grafted) {
    // libgit2 answers for the empty tree and the null id without looking into its packs.
    const std::string& digest = id.bytes();
    if (digest == empty_tree_digest(format) || std::ranges::all_of(digest, [](char c) { return c == 0; })) {
        return std::nullopt;
    }
    const auto entry = packs.find(digest);
    if (!entry) return std::nullopt;
    if (entry->size > limit) return std::unexpected(read_error::TooLarge{id, entry->size, limit});
    ObjectRecord record{id, {}, entry->size, ObjectKind::Blob};
    switch (entry->type) {
        case GIT_OBJECT_COMMIT: record.kind = ObjectKind::Commit; break;
        case GIT_OBJECT_TREE: record.kind = ObjectKind::Tree; break;
        case GIT_OBJECT_BLOB: return record;
        default: record.kind = ObjectKind::Tag; break;
    }
    const auto git_id = oid::to_git_oid(id);
    if (!git_id) return std::nullopt;
    if (grafted) return parsed_edges(repository, format, entry->type, *git_id, std::move(record));
    const auto content = packs.content(*entry);
    if (!content) return std::nullopt;
    git_oid hashed;
#ifdef GIT_EXPERIMENTAL_SHA256
    const int hashing = git_odb_hash(&hashed, content->data(), content->size(), entry->type,
                                     static_cast<git_oid_t>(git_id->type));
#else
    const int hashing = git_odb_hash(&hashed, content->data(), content->size(), entry->type);
#endif
    if (hashing != 0 || git_oid_equal(&hashed, &*git_id) == 0) {
        git_error_clear();
        return std::nullopt;
    }
    return edges_of_content(repository, format, entry->type, *content, std::move(record));
}

}  // namespace

std::expected<ObjectRecord, ReadError> read_object(git_repository* repository, packs::PackSet* packs,
                                                   ObjectFormat format, const ObjectId& id, std::uint64_t limit,
                                                   bool grafted) {
    if (packs != nullptr) {
        if (auto packed = read_packed(repository, *packs, format, id, limit, grafted)) return std::move(*packed);
    }
    const auto git_id = oid::to_git_oid(id);
    if (!git_id) return std::unexpected(read_error::Failed{git_id.error()});
    git_odb* raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, repository) != 0) {
        return std::unexpected(read_error::Failed{support::libgit2_message()});
    }
    const support::Odb odb(raw_odb);

    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    const int rc = git_odb_read_header(&size, &type, odb.get(), &*git_id);
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return std::unexpected(read_error::Missing{id});
    }
    if (rc != 0) {
        return std::unexpected(read_error::Failed{fmt::format("{}: {}", id.to_hex(), support::libgit2_message())});
    }
    if (size > limit) return std::unexpected(read_error::TooLarge{id, size, limit});

    ObjectRecord record{id, {}, size, ObjectKind::Blob};
    switch (type) {
        case GIT_OBJECT_COMMIT: record.kind = ObjectKind::Commit; break;
        case GIT_OBJECT_TREE: record.kind = ObjectKind::Tree; break;
        case GIT_OBJECT_BLOB: return record;
        case GIT_OBJECT_TAG: record.kind = ObjectKind::Tag; break;
        default: return std::unexpected(read_error::Corrupt{id, "the object store did not report a kind"});
    }
    // Grafts (a shallow clone's among them) replace a commit's parents only in libgit2's parsed
    // commits, so a repository that has them is read through those.
    if (grafted) return parsed_edges(repository, format, type, *git_id, std::move(record));

    const std::optional<BackendData> uncached = read_uncached(odb.get(), *git_id, type);
    if (!uncached) return parsed_edges(repository, format, type, *git_id, std::move(record));
    return edges_of_content(repository, format, type, uncached->content(), std::move(record));
}

bool has_grafts(git_repository* repository) {
    std::error_code ignored;
    const std::filesystem::path common = git_repository_commondir(repository);
    return git_repository_is_shallow(repository) == 1 || std::filesystem::exists(common / "info" / "grafts", ignored) ||
           std::filesystem::exists(common / "shallow", ignored) ||
           std::filesystem::exists(std::filesystem::path(git_repository_path(repository)) / "shallow", ignored);
}

}  // namespace qov_repo_inspect::objects
