#pragma once

// Object ids and repository keys: the names that inspection, the history check and the commit
// import share. Pure values; nothing here reads a repository.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qov_repo_contract {

// The hash function of a repository's object ids; the number is the stored byte.
enum class ObjectFormat : std::uint8_t { Sha1 = 0, Sha256 = 1 };

std::string_view name_of(ObjectFormat format);
// 20 for Sha1, 32 for Sha256.
std::size_t digest_size(ObjectFormat format);

namespace object_id_error {
struct Length {
    ObjectFormat format = ObjectFormat::Sha1;
    std::size_t expected = 0;  // the format's digest size in bytes
    std::size_t actual = 0;
    friend bool operator==(const Length&, const Length&) = default;
};
struct InvalidHex {
    std::string detail;
    friend bool operator==(const InvalidHex&, const InvalidHex&) = default;
};
}  // namespace object_id_error

// Why an object id could not be built.
using ObjectIdError = std::variant<object_id_error::Length, object_id_error::InvalidHex>;
std::string display(const ObjectIdError& error);

// One Git object id. The digest always has the format's size: the constructors refuse any other.
// Ids order by format first (every Sha1 before every Sha256), then by their bytes unsigned.
class ObjectId {
  public:
    static std::expected<ObjectId, ObjectIdError> from_bytes(ObjectFormat format, std::string_view bytes);
    // Exactly 40 or 64 hexadecimal digits, either case.
    static std::expected<ObjectId, ObjectIdError> parse_hex(ObjectFormat format, std::string_view text);

    ObjectFormat format() const { return format_; }
    const std::string& bytes() const { return bytes_; }

    // Lower-case hexadecimal, two digits per byte: the id's ordinary text form.
    std::string to_hex() const;
    // "Sha1:" or "Sha256:" and the hex form, where the format matters.
    std::string qualified() const;

    friend bool operator==(const ObjectId&, const ObjectId&) = default;
    // std::string compares its bytes as unsigned, a proper prefix first.
    friend auto operator<=>(const ObjectId&, const ObjectId&) = default;

  private:
    ObjectId(ObjectFormat format, std::string bytes) : format_(format), bytes_(std::move(bytes)) {}
    ObjectFormat format_;
    std::string bytes_;
};

// One repository of a workspace: its root, or a member by member id. The root sorts before every
// member; members by id, bytewise.
class RepoKey {
  public:
    static RepoKey root() { return RepoKey(std::nullopt); }
    static RepoKey member(std::string id) { return RepoKey(std::move(id)); }

    bool is_root() const { return !member_; }
    // The member id; empty for the root.
    const std::string& member_id() const;
    // "@root", or the member id itself.
    std::string text() const;

    friend bool operator==(const RepoKey&, const RepoKey&) = default;
    // An absent optional sorts first, which is the root.
    friend auto operator<=>(const RepoKey&, const RepoKey&) = default;

  private:
    explicit RepoKey(std::optional<std::string> member) : member_(std::move(member)) {}
    std::optional<std::string> member_;
};

}  // namespace qov_repo_contract
