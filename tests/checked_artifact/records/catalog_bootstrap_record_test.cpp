// The bounded reader, the catalog bootstrap record, the infrastructure record and the record a
// scratch name of an attempt stands for.

#include <gtest/gtest.h>

#include "catalog_records_fixture.hpp"
#include "cbor/cbor.hpp"
#include "checked_artifact/catalog/classifier.hpp"
#include "checked_artifact/protocol/bounded.hpp"
#include "checked_artifact/records/infrastructure_record.hpp"
#include "model/sha256.hpp"

namespace {

using namespace catalog_records_fixture;
namespace msg = qov_core::checked_artifact::messages;
namespace bounded = qov_core::checked_artifact::protocol::bounded;
using qov_core::checked_artifact::catalog::classifier::CatalogAttemptBindingV1;
using qov_core::checked_artifact::catalog::scratch::CatalogScratchNameV1;
using qov_core::checked_artifact::records::CatalogBootstrapRecordV1;
using qov_core::checked_artifact::records::InfrastructureRecordV1;
using Kind = msg::CheckedCatalogRootKind;
using Profile = msg::CheckedFilesystemProfile;

// Issues a record from fixed values, with the profile and the parent identity open to change.
// owner_issue accepts a pair that does not belong together, which lets a later test build such a
// record with a correct id and leave the refusal to the reader. The path comes from the fixture
// and does not follow the identity argument.
CatalogBootstrapRecordV1 record(Profile profile = Profile::LinuxExt4, DurableObjectIdentityV1 identity = linux_identity()) {
    return CatalogBootstrapRecordV1::owner_issue(Kind::WorkspaceRoot, profile, filled(0x11), filled(0x22),
                                                 std::move(identity), path_of(".qov"), filled(0x77));
}

std::string bootstrap_decoded(const Bytes& bytes) { return outcome(CatalogBootstrapRecordV1::decode_record(bytes)); }

// A source that hands out one byte per read, or fails after `fail_after` bytes.
class TrickleSource final : public bounded::ByteSource {
public:
    // The default limit is SIZE_MAX, which the byte count does not reach in these tests, so such a
    // source ends normally after size bytes.
    TrickleSource(std::size_t size, std::size_t fail_after = SIZE_MAX) : size_(size), fail_after_(fail_after) {}
    // Returns the number of bytes written, with 0 for the end of the data. The reader must keep
    // calling, since a short read is no sign that the data is over.
    std::expected<std::size_t, qov_core::filesystem::IoError> read(std::span<std::uint8_t> into) override {
        // Tested before the end of data, so a source whose two limits are equal fails instead of
        // ending. The count does not move on a failure, so later reads fail in the same way.
        if (given_ == fail_after_) return std::unexpected(qov_core::filesystem::IoError::from_errno(EIO));
        if (given_ == size_ || into.empty()) return 0;
        into[0] = 0x5a;
        ++given_;
        return 1;
    }

private:
    std::size_t size_;
    std::size_t fail_after_;
    // Bytes handed out so far, compared with both limits at the start of each read.
    std::size_t given_ = 0;
};

TEST(BoundedRecordReader, ReadsUpToItsBoundAndNotOneByteMore) {
    // Each bound is tried at its exact size and one byte above it. The Oversize error reports the
    // bound and not the size found, so 4097 bytes and a whole mebibyte give the same text.
    const struct {
        std::size_t size;
        std::uint64_t bound;
        std::string expected;
    } cases[] = {
        {16384, bounded::record_bound, "16384 bytes"}, {16385, bounded::record_bound, "Oversize 16384"},
        {0, bounded::record_bound, "0 bytes"},         {4096, bounded::marker_bound, "4096 bytes"},
        {4097, bounded::marker_bound, "Oversize 4096"}, {1 << 20, bounded::marker_bound, "Oversize 4096"},
    };
    for (const auto& c : cases) {
        const Bytes source(c.size, 0x5a);
        bounded::CursorSource cursor(source);
        const auto read = bounded::read_bounded_bytes(cursor, c.bound);
        EXPECT_EQ(read ? std::to_string(read->size()) + " bytes" : outcome(read), c.expected) << c.size;
        if (read) {
            EXPECT_EQ(*read, source);
        }

        // The same size arrives one byte at a time and must give the same outcome, which shows
        // that the reader gathers short reads until the end or the bound.
        TrickleSource trickle(c.size);
        const auto trickled = bounded::read_bounded_bytes(trickle, c.bound);
        EXPECT_EQ(trickled ? std::to_string(trickled->size()) + " bytes" : outcome(trickled), c.expected) << c.size;
    }
    // The source breaks after ten of its hundred bytes, well under the bound. The ten bytes
    // already read must not come back as a complete record.
    TrickleSource failing(100, 10);
    EXPECT_EQ(outcome(bounded::read_bounded_bytes(failing, bounded::marker_bound)), "Io");
    // A failure on the probe past a full buffer is still a failure, not a short record.
    TrickleSource failing_probe(100, 4);
    EXPECT_EQ(outcome(bounded::read_bounded_bytes(failing_probe, 4)), "Io");
}

TEST(BoundedRecordReader, ReadsARecordBackAndRefusesAnEmptySource) {
    const auto stored = record().encode_canonical();
    bounded::CursorSource cursor(stored);
    const auto read = bounded::read_bounded_record<CatalogBootstrapRecordV1>(cursor);
    ASSERT_TRUE(read) << outcome(read);
    EXPECT_EQ(*read, record());

    // Zero bytes are within the bound, so the reading step succeeds and the decoder is the one to
    // refuse.
    bounded::CursorSource empty(std::span<const std::uint8_t>{});
    EXPECT_EQ(outcome(bounded::read_bounded_record<CatalogBootstrapRecordV1>(empty)), "invalid catalog bootstrap encoding");

    Bytes oversized = stored;
    // One byte above the bound, with a valid record at the front. The size error must come first;
    // if decoding ran before it, the padding would give the encoding text.
    oversized.resize(16385, 0);
    bounded::CursorSource large(oversized);
    EXPECT_EQ(outcome(bounded::read_bounded_record<CatalogBootstrapRecordV1>(large)), "Oversize 16384");
}

TEST(BoundedRecordReader, CheckedArrayTakesExactlyItsSize) {
    // The size has to match exactly: nothing is padded at 31 bytes or cut at 33.
    EXPECT_EQ(outcome(bounded::checked_array<32>(Bytes(32, 1))), "accepted");
    EXPECT_EQ(outcome(bounded::checked_array<32>(Bytes(31, 1))), "invalid fixed-size byte field");
    EXPECT_EQ(outcome(bounded::checked_array<32>(Bytes(33, 1))), "invalid fixed-size byte field");
}

TEST(CatalogBootstrapRecord, IssuesTheFixedNamesAndAnIdOverTheRecordWithKey11Empty) {
    const auto issued = record();
    EXPECT_EQ(issued.staging_name.text(), "checked-artifacts-catalog-bootstrap-v1.staging");
    EXPECT_EQ(issued.final_name.text(), "catalog-final");
    EXPECT_EQ(issued.anchor_a_name.text(), "catalog-anchor-a-v1");
    EXPECT_EQ(issued.anchor_b_name.text(), "catalog-anchor-b-v1");

    // The id, taken from the stored map itself: key 11 emptied, re-encoded, hashed.
    const auto stored = issued.encode_canonical();
    // Decodes to the plain message, where record_id is an ordinary byte string that can be emptied
    // and encoded again.
    auto message = msg::CheckedCatalogBootstrapV1::from_cbor(qov_core::cbor::try_decode(stored).value()).value();
    EXPECT_EQ(message.record_id, Bytes(issued.record_id.begin(), issued.record_id.end()));
    message.record_id.clear();
    // The id is hashed over the canonical bytes, so a change to a field's value or to its encoding
    // changes the id as well.
    EXPECT_EQ(issued.record_id, qov_core::model::sha256(msg::encode_canonical(message)));
    EXPECT_EQ(bootstrap_decoded(stored), "accepted");
}

TEST(CatalogBootstrapRecord, AnyChangedValueByteBreaksTheBinding) {
    const auto issued = record();
    const auto stored = issued.encode_canonical();
    // Every byte of the two attempt values, the id and the token, and a name byte.
    for (const Digest32& value : {issued.target_digest, issued.recovery_digest, issued.record_id, issued.ownership_token}) {
        // Takes the offset from the bytes themselves, and the ASSERT below stops the test before
        // it indexes past the end.
        const std::size_t at = find(stored, value);
        ASSERT_LT(at, stored.size());
        for (std::size_t k = 0; k < 32; ++k) {
            Bytes changed = stored;
            changed[at + k] ^= 0x01;
            // Flipping a bit here changes neither the length nor the encoding, and the token, 0x77
            // repeated, does not become zero. Each of the 4 * 32 changes therefore gets as far as
            // the binding check and fails there.
            ASSERT_EQ(bootstrap_decoded(changed), "catalog bootstrap binding mismatch") << "offset " << at + k;
        }
    }
    Bytes renamed = stored;
    const std::string_view final_name = "catalog-final";
    // Index 12 is the last letter of "catalog-final". "catalog-finam" is still a valid component
    // name, so the refusal comes from the binding and not from the name reader.
    renamed[find(renamed, std::span(reinterpret_cast<const std::uint8_t*>(final_name.data()), final_name.size())) + 12] = 'm';
    EXPECT_EQ(bootstrap_decoded(renamed), "catalog bootstrap binding mismatch");

    // No single flipped bit anywhere is ever accepted.
    for (std::size_t at = 0; at < stored.size(); ++at) {
        Bytes changed = stored;
        changed[at] ^= 0x01;
        ASSERT_NE(bootstrap_decoded(changed), "accepted") << "offset " << at;
    }
}

TEST(CatalogBootstrapRecord, RefusesEachMalformedFieldWithItsText) {
    // Starts from a message that carries its right id, so each refusal below is due to the edit.
    const auto base = record().to_message_with_id(record().record_id);
    // The id is not recomputed after an edit, so the binding no longer holds in any of these
    // cases. Getting the field's own text shows that field checks run before the binding check.
    const auto with = [&](auto change) {
        auto message = base;
        change(message);
        return bootstrap_decoded(msg::encode_canonical(message));
    };
    EXPECT_EQ(with([](auto& m) { m.target_digest.pop_back(); }), "invalid fixed-size byte field");
    EXPECT_EQ(with([](auto& m) { m.record_id.push_back(0); }), "invalid fixed-size byte field");
    EXPECT_EQ(with([](auto& m) { m.ownership_token.pop_back(); }), "invalid fixed-size byte field");
    // The length is right, so this refusal is about the value: an all-zero token has a text of its
    // own.
    EXPECT_EQ(with([](auto& m) { m.ownership_token.assign(32, 0); }), "catalog bootstrap ownership token is zero");
    EXPECT_EQ(with([](auto& m) { m.anchor_b_name = Bytes{'.', '.'}; }), "invalid ASCII protocol component");
    EXPECT_EQ(with([](auto& m) { m.private_parent_identity.handle_bytes = Bytes{}; }), "invalid durable identity");

    // A record whose profile is not the kind of its identities.
    EXPECT_EQ(bootstrap_decoded(record(Profile::Mac).encode_canonical()), "catalog bootstrap binding mismatch");
    EXPECT_EQ(bootstrap_decoded(record(Profile::Mac, mac_identity()).encode_canonical()),
              "catalog bootstrap binding mismatch")
        << "the path below still has a Linux parent";
    // The control case: the same helper with a profile that fits its identities is accepted.
    EXPECT_EQ(bootstrap_decoded(record(Profile::LinuxExt4).encode_canonical()), "accepted");

    const auto stored = record().encode_canonical();
    ASSERT_EQ(stored[0], 0xac);  // a map of twelve keys; key 1 then key 2, both 0
    ASSERT_EQ((Bytes(stored.begin() + 1, stored.begin() + 5)), (Bytes{0x01, 0x00, 0x02, 0x00}));
    Bytes long_head = stored;
    // The value 0 now takes two bytes, 0x18 0x00. It reads as the same number, but CBOR has a
    // shorter form for it, and the reader takes only canonical bytes.
    long_head.insert(long_head.begin() + 2, 0x18);  // key 1's 0 as a one-byte head
    EXPECT_EQ(bootstrap_decoded(long_head), "invalid catalog bootstrap encoding");
    Bytes unsorted = stored;
    // Swaps the keys 1 and 2. Both values are 0, so the content would be the same and the order of
    // the keys is the one thing wrong.
    std::swap(unsorted[1], unsorted[3]);
    EXPECT_EQ(bootstrap_decoded(unsorted), "invalid catalog bootstrap encoding");
    Bytes trailing = stored;
    trailing.push_back(0);
    EXPECT_EQ(bootstrap_decoded(trailing), "invalid catalog bootstrap encoding");
    Bytes unknown_profile = stored;
    // Index 4 is the value of key 2, the profile, and index 2 used below is the value of key 1,
    // the root kind. Both bytes remain valid CBOR integers, so the refusal moves from the encoding
    // text to the shape text.
    unknown_profile[4] = 0x03;
    EXPECT_EQ(bootstrap_decoded(unknown_profile), "invalid catalog bootstrap record shape");
    Bytes unknown_kind = stored;
    unknown_kind[2] = 0x02;
    EXPECT_EQ(bootstrap_decoded(unknown_kind), "invalid catalog bootstrap record shape");
}

TEST(CatalogBootstrapRecord, MatchesAnAttemptWhateverItsSecondValueAndToken) {
    const auto issued = record();
    // Shares the root kind, profile, target digest, parent identity and path with the first
    // record. The recovery digest and the token differ, which makes the records unequal without
    // touching what an attempt is matched on.
    const auto other_attempt = CatalogBootstrapRecordV1::owner_issue(Kind::WorkspaceRoot, Profile::LinuxExt4, filled(0x11),
                                                                     filled(0x99), linux_identity(), path_of(".qov"),
                                                                     filled(0x55));
    EXPECT_NE(issued, other_attempt);
    for (const auto* candidate : {&issued, &other_attempt}) {
        EXPECT_TRUE(candidate->matches_attempt(Kind::WorkspaceRoot, Profile::LinuxExt4, filled(0x11), linux_identity(),
                                               path_of(".qov")));
    }
    // From here each call changes one argument and keeps the other four, so a comparison that was
    // left out would show up as a single failing line.
    EXPECT_FALSE(issued.matches_attempt(Kind::GitDirectory, Profile::LinuxExt4, filled(0x11), linux_identity(), path_of(".qov")));
    EXPECT_FALSE(issued.matches_attempt(Kind::WorkspaceRoot, Profile::Mac, filled(0x11), linux_identity(), path_of(".qov")));
    EXPECT_FALSE(issued.matches_attempt(Kind::WorkspaceRoot, Profile::LinuxExt4, filled(0x12), linux_identity(), path_of(".qov")));
    EXPECT_FALSE(issued.matches_attempt(Kind::WorkspaceRoot, Profile::LinuxExt4, filled(0x11), linux_identity(3), path_of(".qov")));
    EXPECT_FALSE(issued.matches_attempt(Kind::WorkspaceRoot, Profile::LinuxExt4, filled(0x11), linux_identity(), path_of("qov")));
}

TEST(CatalogAttemptBinding, RebuildsTheRecordOfAScratchOfThisTarget) {
    // Holds what is known about the target before any scratch name is read. The recovery digest
    // and the token are not part of it; the scratch name has to supply them.
    const CatalogAttemptBindingV1 binding{
        .private_parent_path = path_of(".qov"),
        .private_parent_identity = linux_identity(),
        .target_digest = filled(0x11),
        .root_kind = Kind::WorkspaceRoot,
        .profile = Profile::LinuxExt4,
    };
    // The three values are the target digest, the recovery digest and the token, in that order,
    // and equal those that record() is issued with.
    const CatalogScratchNameV1 name{filled(0x11), filled(0x22), filled(0x77)};
    const auto rebuilt = binding.record_from_scratch(name);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(*rebuilt, record());
    // The encodings must agree as well, because a partly written scratch can only be compared byte
    // by byte with what the full record would be.
    EXPECT_EQ(rebuilt->encode_canonical(), record().encode_canonical());

    // Both names carry another target digest. The second has the right value, 0x11, in its other
    // two places, so a match found anywhere but in the first position would be caught.
    for (const auto& other : {CatalogScratchNameV1{filled(0x12), filled(0x22), filled(0x77)},
                              CatalogScratchNameV1{filled(0x10), filled(0x11), filled(0x11)}}) {
        EXPECT_FALSE(binding.record_from_scratch(other));
    }
}

TEST(InfrastructureRecord, BindsOneProfileAndDigestsItselfWithKey10Empty) {
    const auto bootstrap = record();
    // The four identities differ from each other and from the bootstrap's own, so the equalities
    // checked below cannot come about by two equal arguments.
    const auto issued = InfrastructureRecordV1::owner_issue_for_catalog(bootstrap, linux_identity(4), linux_identity(5),
                                                                        linux_identity(6), linux_identity(7));
    ASSERT_TRUE(issued) << outcome(issued);
    // The record's root identity and catalog identity are the same value, as are the staging and
    // final identities in the message further down.
    EXPECT_EQ(issued->root_identity, issued->catalog_identity);
    // The id and the token are copied from the bootstrap record, which ties this record to that
    // one attempt and not just to the same target.
    EXPECT_EQ(issued->bootstrap_record_id, bootstrap.record_id);
    EXPECT_EQ(issued->bootstrap_ownership_token, bootstrap.ownership_token);

    auto message = msg::CheckedInfrastructureV1::from_cbor(qov_core::cbor::try_decode(issued->encode_canonical()).value()).value();
    EXPECT_EQ(message.format_version, 1);
    EXPECT_EQ(message.staging_identity, message.final_identity);
    EXPECT_EQ(message.admission_active_name, (Bytes{'a', 'c', 't', 'i', 'o', 'n', '-', 'a', 'd', 'm', 'i', 's', 's', 'i', 'o', 'n', '-',
                                                    'a', 'c', 't', 'i', 'v', 'e', '-', 'v', '1'}));
    EXPECT_EQ(message.infrastructure_digest, Bytes(issued->record_digest.begin(), issued->record_digest.end()));
    // The digest follows the same rule as the bootstrap id: the field is emptied but its key
    // stays, and the canonical bytes are hashed.
    message.infrastructure_digest.clear();
    EXPECT_EQ(issued->record_digest, qov_core::model::sha256(msg::encode_canonical(message)));

    // A single macOS identity among Linux ones is refused for the mixture.
    EXPECT_EQ(outcome(InfrastructureRecordV1::owner_issue_for_catalog(bootstrap, linux_identity(4), mac_identity(),
                                                                      linux_identity(6), linux_identity(7))),
              "infrastructure durable identities use different support profiles");
    // Here the four identities agree with each other but not with the bootstrap, whose profile is
    // LinuxExt4. Agreement among them is therefore not enough, and this case has its own text.
    EXPECT_EQ(outcome(InfrastructureRecordV1::owner_issue_for_catalog(bootstrap, mac_identity(1), mac_identity(2),
                                                                      mac_identity(3), mac_identity(4))),
              "infrastructure profile does not match catalog bootstrap");
}

}  // namespace
