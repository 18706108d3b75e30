// Names, keys and the authority record of checked artifacts, with identities taken from real
// directories.

#include <gtest/gtest.h>

#include <string>

#include "artifact_fixture.hpp"
#include "checked_artifact/artifact/authority.hpp"
#include "model/hex.hpp"
#include "filesystem/native/native_file_system.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qov_core::checked_artifact::authority;
using qov_core::checked_artifact::CheckedArtifactFact;
using qov_core::filesystem::native::NativeFileSystem;
using qov_artifact_test::bytes_of;

// A root directory with a record path below it, as a checked artifact addresses it.
struct Root {
    // Members are initialised in this order, and it matters: make() needs the directory, and
    // parent is copied out of the finished address.
    qov_test::TempDir dir;
    ArtifactAddress address;
    FsLegacyDurableIdentity parent;

    Root() : address(make()), parent(address.root_identity) {}

    ArtifactAddress make() {
        // Only the directories are created. The record m1.yaml never exists, so its path identity
        // is taken for a file that is not there.
        std::filesystem::create_directories(dir / ".qov" / "merge");
        const auto fs = NativeFileSystem::shared();
        const auto root = fs->open_directory(dir.path()).value();
        return ArtifactAddress{fs->legacy_directory_identity(root).value().durable,
                               fs->legacy_path_identity(root, ".qov/merge/m1.yaml").value()};
    }
};

// A Linux identity whose encoding is `size` bytes long (tag, handle type, two 16-bit lengths).
FsLegacyDurableIdentity identity_of_size(std::size_t size) {
    // The fixed parts take 1 + 16 + 4 + 4 = 25 bytes and the last field fills the rest, so size 40
    // gives it 15 bytes. A size below 25 would wrap around, as the subtraction is unsigned.
    return FsLegacyDurableIdentity{FsLegacyDurableIdentity::Linux{Bytes(16, 7), 1, Bytes(size - 1 - 16 - 4 - 4, 9)}};
}

TEST(AuthorityRecordNames, HaveTheirFixedLengthsAndShareTheFamilyPrefix) {
    const Root root;
    const std::string family = family_key(root.address);
    const std::string action = action_key(family, CheckedArtifactFact::missing(), bytes_of("goal"));
    // Sixteen digest bytes are spelled as 32 hex digits in the goal and source names.
    const std::array<std::uint8_t, 16> digest{};
    ASSERT_TRUE(canonical_key(family));
    ASSERT_TRUE(canonical_key(action));

    const std::string prefix = family_prefix(family);
    // "ca1-" is 4 characters, the family key 64 and the closing dash 1, which makes 69.
    EXPECT_EQ(prefix.size(), 69u);
    // Each length is a sum over the prefix: the authority name is 69 + 64 for the action key + 10
    // for ".authority" = 143, and the source name is 69 + 64 + 1 + 32 + 7 = 173. Scratch names
    // must not start with the family prefix, so a scan by prefix passes over half-written files.
    const struct {
        std::string name;
        std::size_t size;
        bool in_family;
    } names[] = {
        {authority_name(family, action), 143, true},
        {scratch_name(family, action, ScratchRole::Authority), 152, false},
        {scratch_name(family, action, ScratchRole::Goal), 147, false},
        {goal_name(family, action, digest), 171, true},
        {source_name(family, action, digest), 173, true},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(n.name.size(), n.size);
        EXPECT_EQ(n.name.starts_with(prefix), n.in_family);
    }
    // These two spell the names out in full, since a length and a prefix alone would not notice a
    // changed order or suffix.
    EXPECT_EQ(names[0].name, "ca1-" + family + "-" + action + ".authority");
    EXPECT_EQ(names[4].name, "ca1-" + family + "-" + action + "-00000000000000000000000000000000.source");
}

TEST(AuthorityRecordKeys, BindTheRootAndTheRequestedChange) {
    const Root a;
    const Root b;
    // The same relative path in two workspaces.
    ASSERT_EQ(a.address.path_identity, b.address.path_identity);
    // With equal path identities, only the root identity can tell the two families apart.
    EXPECT_NE(family_key(a.address), family_key(b.address));

    const std::string family = family_key(a.address);
    const auto old_bytes = CheckedArtifactFact::bytes(bytes_of("old"));
    const std::string replace = action_key(family, old_bytes, bytes_of("new"));
    const std::string remove = action_key(family, old_bytes, std::nullopt);
    const std::string create = action_key(family, CheckedArtifactFact::missing(), bytes_of("new"));
    // Each pair differs in one input: replace and remove in the goal, replace and create in the
    // source. An invalid source must also give another key than a missing one. The last check
    // builds its fact afresh, so the key has to depend on the content and not on the object.
    EXPECT_NE(replace, remove);
    EXPECT_NE(replace, create);
    EXPECT_NE(action_key(family, CheckedArtifactFact::invalid(), bytes_of("new")), create);
    EXPECT_EQ(replace, action_key(family, CheckedArtifactFact::bytes(bytes_of("old")), bytes_of("new")));
}

TEST(AuthorityRecordKeys, CanonicalKeysAreExactlySixtyFourLowerCaseDigits) {
    // Each refused key departs from this one in a single way: one digit short, one digit long, or
    // a wrong last character. "A" is a hex digit too, but accepting it would give one key two
    // spellings and so two file names.
    const std::string good(64, 'a');
    EXPECT_TRUE(canonical_key(good));
    EXPECT_FALSE(canonical_key(std::string(63, 'a')));
    EXPECT_FALSE(canonical_key(std::string(65, 'a')));
    EXPECT_FALSE(canonical_key(std::string(63, 'a') + "A"));
    EXPECT_FALSE(canonical_key(std::string(63, 'a') + "g"));
}

TEST(AuthorityRecord, CreationAndReplacementRoundTripAndMatchOnlyTheirRequest) {
    const Root root;
    const Root other;
    // 40 is an arbitrary size; the identity only has to be present and survive the round trip.
    const auto source_identity = identity_of_size(40);

    const auto create = CheckedArtifactAuthority::for_source(root.address, CheckedArtifactFact::missing(),
                                                             bytes_of("goal"), root.parent, std::nullopt);
    ASSERT_TRUE(create);
    const Bytes create_bytes = create->encode().value();
    // No goal is passed here, so the value named replace holds a removal.
    const auto replace = CheckedArtifactAuthority::for_source(root.address, CheckedArtifactFact::bytes(bytes_of("old")),
                                                              std::nullopt, root.parent, source_identity);
    ASSERT_TRUE(replace);
    const Bytes remove_bytes = replace->encode().value();

    EXPECT_EQ(std::string(create_bytes.begin(), create_bytes.begin() + 8), "QOVCAUTH");
    EXPECT_EQ(create_bytes[146], 1);  // replace (a goal is given)
    // Offset 146 lies behind the magic, the version and both keys. It is the same in both records
    // because the keys have a fixed length.
    EXPECT_EQ(remove_bytes[146], 2);
    // Creation: source tag 0, goal tag 1 and its digest, source identity tag 0.
    EXPECT_EQ(std::vector<std::uint8_t>(create_bytes.end() - 35, create_bytes.end() - 33), (std::vector<std::uint8_t>{0, 1}));
    // A creation ends in 35 bytes: source tag, goal tag, 32 digest bytes and the source identity
    // tag. Counting from the end keeps the checks independent of how long the path and parent
    // identities are.
    EXPECT_EQ(create_bytes.back(), 0);
    EXPECT_EQ(create->source_identity, std::nullopt);
    // Removal of an existing file: source tag 1, goal tag 0, source identity present.
    EXPECT_EQ(replace->goal, ExactValue{ExactValue::Missing{}});
    EXPECT_EQ(replace->operation, ArtifactOperation::Remove);

    // Reading must give back an equal authority for both shapes, the one with a goal digest and
    // the one with a source identity.
    EXPECT_EQ(CheckedArtifactAuthority::read(create_bytes), create);
    EXPECT_EQ(CheckedArtifactAuthority::read(remove_bytes), replace);

    // From the matching request, each refusal below changes one part: other goal bytes, no goal,
    // an invalid source instead of a missing one, or another root.
    EXPECT_TRUE(create->matches_request(root.address, CheckedArtifactFact::missing(), bytes_of("goal")));
    EXPECT_FALSE(create->matches_request(root.address, CheckedArtifactFact::missing(), bytes_of("other goal")));
    EXPECT_FALSE(create->matches_request(root.address, CheckedArtifactFact::missing(), std::nullopt));
    EXPECT_FALSE(create->matches_request(root.address, CheckedArtifactFact::invalid(), bytes_of("goal")));
    EXPECT_FALSE(create->matches_request(other.address, CheckedArtifactFact::missing(), bytes_of("goal")));
    EXPECT_TRUE(replace->matches_request(root.address, CheckedArtifactFact::bytes(bytes_of("old")), std::nullopt));
    EXPECT_FALSE(replace->matches_request(root.address, CheckedArtifactFact::bytes(bytes_of("older")), std::nullopt));

    // An invalid source can go into an action key, but no authority can be made from it.
    EXPECT_EQ(CheckedArtifactAuthority::for_source(root.address, CheckedArtifactFact::invalid(), bytes_of("goal"),
                                                   root.parent, std::nullopt),
              std::nullopt);
}

TEST(AuthorityRecord, SixteenKibibytesIsTheBoundForWriterAndReader) {
    const Root root;
    auto authority = CheckedArtifactAuthority::for_source(root.address, CheckedArtifactFact::missing(),
                                                          bytes_of("goal"), root.parent, std::nullopt)
                         .value();
    const std::size_t base = authority.encode().value().size();
    const std::size_t parent_size = authority.parent_identity.encode().size();

    // Only the parent identity grows, and its length prefix keeps its width, so the record grows
    // by exactly as many bytes as the identity. Adding the distance from base to the bound
    // therefore lands on 16384.
    authority.parent_identity = identity_of_size(parent_size + (max_record_bytes - base));
    const auto exact = authority.encode();
    ASSERT_TRUE(exact);
    ASSERT_EQ(exact->size(), 16384u);
    EXPECT_EQ(CheckedArtifactAuthority::read(*exact), authority);

    authority.parent_identity = identity_of_size(parent_size + (max_record_bytes - base) + 1);
    // One byte more and the writer gives no record at all, rather than a truncated one.
    EXPECT_EQ(authority.encode(), std::nullopt);
    Bytes over = *exact;
    over.push_back(0);
    EXPECT_EQ(CheckedArtifactAuthority::read(over), std::nullopt);
}

TEST(AuthorityRecord, EveryOutOfFormRecordReadsAsNone) {
    const Root root;
    const auto authority = CheckedArtifactAuthority::for_source(root.address, CheckedArtifactFact::missing(),
                                                                bytes_of("goal"), root.parent, std::nullopt)
                               .value();
    const Bytes good = authority.encode().value();
    ASSERT_TRUE(CheckedArtifactAuthority::read(good));

    // Changes a copy of the authority and encodes it again, so length prefixes stay consistent.
    // The writer does not check these fields, which leaves the refusal to read().
    const auto reencoded = [&](auto change) {
        CheckedArtifactAuthority a = authority;
        change(a);
        return a.encode().value();
    };
    // Overwrites one byte of a good encoding, for values that no authority field would produce.
    const auto patched = [&](std::size_t offset, std::uint8_t value) {
        Bytes b = good;
        b[offset] = value;
        return b;
    };
    // The source tag opens the 35-byte tail of a creation record.
    const std::size_t source_tag = good.size() - 35;
    // Operations 0 and 3 sit just outside the valid 1 and 2. Dropping the final byte removes the
    // source identity tag, and an added byte must be refused because nothing may follow it. The
    // last offset steps over the operation at 146, the path identity with its four-byte length,
    // and the parent's length, so it hits the first byte of the parent identity.
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"upper-case key", reencoded([](auto& a) { a.family_key = std::string(64, 'A'); })},
        {"63-digit key", reencoded([](auto& a) { a.action_key.pop_back(); })},
        {"65-digit key", reencoded([](auto& a) { a.action_key.push_back('0'); })},
        {"version 2", patched(8, 2)},
        {"operation 0", patched(146, 0)},
        {"operation 3", patched(146, 3)},
        {"presence byte 2", patched(source_tag, 2)},
        {"missing last presence byte", Bytes(good.begin(), good.end() - 1)},
        {"4097-byte path identity", reencoded([](auto& a) { a.path_identity.assign(4097, 1); })},
        {"trailing byte", [&] { Bytes b = good; b.push_back(0); return b; }()},
        {"bad magic", patched(0, 'q')},
        {"shorter than a header", Bytes(good.begin(), good.begin() + 9)},
        {"identity that does not decode", patched(147 + 4 + authority.path_identity.size() + 4, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckedArtifactAuthority::read(c.bytes), std::nullopt);
    }
    // A path identity of exactly 4096 bytes is still a record.
    EXPECT_TRUE(CheckedArtifactAuthority::read(reencoded([](auto& a) { a.path_identity.assign(4096, 1); })));
}

TEST(AuthorityRecord, PutBytesPrefixesTheLengthLittleEndian) {
    // The leading 9 shows that put_bytes appends and keeps what is already there. The length 3
    // becomes the four bytes 3, 0, 0, 0.
    Bytes out{9};
    ASSERT_TRUE(put_bytes(out, bytes_of("abc")));
    EXPECT_EQ(out, (Bytes{9, 3, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST(AuthorityRecordHex, SpellsEachByteAsTwoLowerCaseDigits) {
    // 0x00 and 0x0f would lose digits if leading zeros were dropped, and 0xa0 checks that the high
    // half comes first.
    const std::uint8_t three[] = {0x00, 0x0f, 0xa0};
    EXPECT_EQ(qov_core::hex::lower(three), "000fa0");
    EXPECT_EQ(qov_core::hex::lower({}), "");
}

}  // namespace
