// The checked layer's error and how the filesystem layer's facts reach it.

#include <cerrno>

#include <gtest/gtest.h>

#include "checked_artifact/capability/host_platform.hpp"
#include "checked_artifact/capability/platform.hpp"
#include "support/forwarding_file_system.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qov_core::checked_artifact::capability;
using qov_core::checked_artifact::capability::platform::map_fact_error;
using qov_core::checked_artifact::capability::platform::map_identity;
using qov_core::filesystem::FsFact;
using qov_core::filesystem::FsFactError;
using qov_core::filesystem::FsPersistentObjectIdentity;
using qov_core::filesystem::IoError;
using qov_core::filesystem::IoErrorKind;
namespace facts = qov_core::filesystem::facts;

// Expected texts are compared whole, so field names, their order, spacing and quoting of the debug
// form are all fixed here; other tests in this directory match errors by the same text.
TEST(CheckedFsErrorDebug, RendersEachVariantWithItsFieldsAndTheCapabilityByName) {
    // Quotes inside a detail are escaped with a backslash in the output, which the expected C++
    // literal has to escape once more: no "uuid" is rendered as \"uuid\" and written below as
    // \\\"uuid\\\".
    EXPECT_EQ(CheckedFsError::unsupported(PlatformCapability::PersistentFilesystemIdentity, "no \"uuid\"").debug(),
              "Unsupported { capability: PersistentFilesystemIdentity, detail: \"no \\\"uuid\\\"\" }");
    EXPECT_EQ(CheckedFsError::ambiguous("durable identity", "invalid velk record").debug(),
              "Ambiguous { fact: \"durable identity\", detail: \"invalid velk record\" }");
    // The code and kind are spelled out, but the message is fetched through os_error_description
    // because the system's wording for an errno differs between platforms.
    EXPECT_EQ(CheckedFsError::io("query Linux file handle", IoError::from_errno(ENOENT)).debug(),
              "Io { operation: \"query Linux file handle\", source: Os { code: 2, kind: NotFound, message: \"" +
                  qov_core::filesystem::os_error_description(ENOENT) + "\" } }");
    // An error without an errno has two other forms: one with a message renders as Custom and
    // keeps the text, a bare one renders as Kind with nothing but the kind's name.
    EXPECT_EQ(io_error_debug(IoError::with_message(IoErrorKind::Unsupported, "x")), "Custom { kind: Unsupported, error: \"x\" }");
    EXPECT_EQ(io_error_debug(IoError::bare(IoErrorKind::WriteZero)), "Kind(WriteZero)");

    // The order must follow the numeric values of PlatformCapability, since the loop below turns
    // the index straight into an enumerator. A value inserted in the middle shifts every name
    // after it.
    const char* names[] = {"AsciiProtocolPath",  "PathEquivalence",     "DurableObjectIdentity",
                           "PersistentFilesystemIdentity", "AtomicRenameDomain", "NamespaceDurability",
                           "PrivateNamespaceCollisionScan", "RuntimeAdvisoryLock", "ManagedParentBootstrap"};
    // The bound 9 is written by hand and matches the length of the list; a new capability is
    // covered once both have grown.
    for (std::uint8_t k = 0; k < 9; ++k) EXPECT_EQ(capability_name(static_cast<PlatformCapability>(k)), names[k]);
}

// A fact failure takes one of two routes. An I/O failure keeps its operation label and source
// error, while an unsupported fact is translated to the capability that depends on it, with the
// detail text carried over unchanged.
TEST(CheckedFsErrorMapping, FactFailuresKeepTheirLabelOrNameTheirCapability) {
    const IoError eio = IoError::from_errno(EIO);
    EXPECT_EQ(map_fact_error(FsFactError::io("query Linux file handle", eio)),
              CheckedFsError::io("query Linux file handle", eio));
    EXPECT_EQ(map_fact_error(FsFactError::unsupported(FsFact::PersistentIdentity, "a")),
              CheckedFsError::unsupported(PlatformCapability::PersistentFilesystemIdentity, "a"));
    // The names on the two sides need not resemble each other: a missing lookup mode is reported
    // as missing PathEquivalence, because names cannot be compared without knowing the directory's
    // case rule.
    EXPECT_EQ(map_fact_error(FsFactError::unsupported(FsFact::LookupMode, "b")),
              CheckedFsError::unsupported(PlatformCapability::PathEquivalence, "b"));
    EXPECT_EQ(map_fact_error(FsFactError::unsupported(FsFact::RenameDomain, "c")),
              CheckedFsError::unsupported(PlatformCapability::AtomicRenameDomain, "c"));
}

// Wraps an identity form with a 16-byte invocation value. Distinct marks in the first and last
// byte let a caller notice a copy that was cut short or reversed.
FsPersistentObjectIdentity persistent(facts::FsPersistentIdentity form) {
    std::array<std::uint8_t, 16> invocation{};
    invocation[0] = 0x11;
    invocation[15] = 0x22;
    return FsPersistentObjectIdentity{invocation, std::move(form)};
}

// Filesystem facts arrive unvalidated, so map_identity has to apply the bounds of the durable
// constructors; the refusals expected below are those constructors' own texts.
TEST(CheckedFsErrorMapping, MapIdentityBuildsThroughTheCheckedConstructors) {
    facts::Uuid uuid{};
    // One nonzero byte anywhere is enough for the UUID to count as nonzero.
    uuid[3] = 9;
    auto linux_ok = map_identity(persistent({facts::FsPersistentIdentity::Linux{uuid, 1, {1, 2, 3}}}));
    ASSERT_TRUE(linux_ok) << linux_ok.error().debug();
    // The expected value is built directly through linux_ext4 from the same fields, so a field
    // swapped or lost during mapping makes the two unequal.
    EXPECT_EQ(linux_ok->identity, durable_identity::DurableObjectIdentityV1::linux_ext4(uuid, 1, {1, 2, 3}).value());
    // The invocation bytes travel beside the durable identity, not inside it; the size and both
    // end marks show that all 16 arrive in order.
    EXPECT_EQ(linux_ok->invocation.size(), 16u);
    EXPECT_EQ(linux_ok->invocation.front(), 0x11);
    EXPECT_EQ(linux_ok->invocation.back(), 0x22);

    // Reduces a mapping to one string, either "accepted" or the error's debug text, so that a
    // failed comparison prints the reason. The form is taken by value and moved on.
    const auto refused = [](facts::FsPersistentIdentity form) {
        auto mapped = map_identity(persistent(std::move(form)));
        return mapped ? std::string("accepted") : mapped.error().debug();
    };
    const std::string linux_text =
        "Unsupported { capability: DurableObjectIdentity, detail: \"ext4 identity needs a nonzero external UUID, "
        "positive handle type, and 1..=128 handle bytes\" }";
    const std::string mac_text =
        "Unsupported { capability: DurableObjectIdentity, detail: \"macOS identity needs nonzero volume and persistent "
        "object identifiers\" }";
    const std::string windows_text =
        "Unsupported { capability: DurableObjectIdentity, detail: \"Windows identity needs a volume GUID and nonzero "
        "128-bit file ID\" }";
    // The handle type and handle bytes are valid here, which leaves the all-zero UUID as the one
    // cause of refusal.
    EXPECT_EQ(refused({facts::FsPersistentIdentity::Linux{facts::Uuid{}, 1, {1}}}), linux_text);
    EXPECT_EQ(refused({facts::FsPersistentIdentity::MacOs{facts::Uuid{}, 5}}), mac_text);
    // Volume and object are checked separately though they share one message: the line above has a
    // zero volume with object 5, this one a valid volume with object 0.
    EXPECT_EQ(refused({facts::FsPersistentIdentity::MacOs{uuid, 0}}), mac_text);
    EXPECT_EQ(refused({facts::FsPersistentIdentity::MacOs{uuid, 5}}), "accepted");
    // Empty braces give a file ID of 16 zero bytes. In the cases below, {1} sets the first byte
    // and leaves the other 15 zero, which already counts as nonzero.
    EXPECT_EQ(refused({facts::FsPersistentIdentity::Windows{u"{guid}", {}}}), windows_text);
    EXPECT_EQ(refused({facts::FsPersistentIdentity::Windows{u"", {1}}}), windows_text);
    EXPECT_EQ(refused({facts::FsPersistentIdentity::Windows{u"{guid}", {1}}}), "accepted");
}

// A file system whose facts are chosen by the test; the handles come from the real one.
class ChosenFacts final : public qov_test::ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;
    // Like the other two overrides, this ignores the directory and returns the current value of a
    // public member, so a test can change the answer between two calls on the same handle.
    qov_core::filesystem::FactResult<qov_core::filesystem::FsLookupMode> lookup_mode(const qov_test::FsDirectory&) const override {
        return lookup;
    }
    qov_core::filesystem::FactResult<FsPersistentObjectIdentity> persistent_directory_identity(
        const qov_test::FsDirectory&) const override {
        return identity;
    }
    qov_core::filesystem::FactResult<qov_test::Bytes> rename_domain(const qov_test::FsDirectory&) const override {
        return domain;
    }

    // The starting values mix outcomes: the lookup mode succeeds, while the identity fails with an
    // I/O error and the rename domain as unsupported. A test can thus check both kinds of failure
    // before it assigns good values.
    qov_core::filesystem::FactResult<qov_core::filesystem::FsLookupMode> lookup =
        qov_core::filesystem::FsLookupMode::CaseInsensitive;
    qov_core::filesystem::FactResult<FsPersistentObjectIdentity> identity =
        std::unexpected(FsFactError::io("query Linux file handle", IoError::from_errno(EIO)));
    qov_core::filesystem::FactResult<qov_test::Bytes> domain =
        std::unexpected(FsFactError::unsupported(FsFact::RenameDomain, "filesystem does not report its mount"));
};

// HostPlatform is called through static functions that receive nothing but the directory handle,
// so the chosen facts can reach it only by way of the file system the handle belongs to.
TEST(CheckedFsErrorMapping, HostPlatformAsksTheFileSystemThatOpenedTheHandle) {
    qov_test::TempDir tmp;
    auto fs = qov_test::ForwardingFileSystem::make<ChosenFacts>();
    // The handle has to be opened through fs; one opened through another file system would lead
    // HostPlatform to that system's facts and the members set below would have no effect.
    const auto dir = fs->open_directory(tmp.path()).value();

    EXPECT_EQ(HostPlatform::parent_mode(dir).value(), CheckedPathComponentMode::AsciiCaseFold);
    // The handle stays the same while the fact changes, so the next call also shows that the mode
    // is asked for again each time and not remembered from the earlier call.
    fs->lookup = std::unexpected(FsFactError::unsupported(FsFact::LookupMode, "filesystem does not report per-parent lookup mode"));
    EXPECT_EQ(HostPlatform::parent_mode(dir).error(),
              CheckedFsError::unsupported(PlatformCapability::PathEquivalence, "filesystem does not report per-parent lookup mode"));

    // An operating-system failure stays an I/O failure with the filesystem layer's label.
    EXPECT_EQ(HostPlatform::dir_identity(dir).error(), CheckedFsError::io("query Linux file handle", IoError::from_errno(EIO)));
    EXPECT_EQ(HostPlatform::rename_domain(dir).error(),
              CheckedFsError::unsupported(PlatformCapability::AtomicRenameDomain, "filesystem does not report its mount"));

    facts::Uuid uuid{};
    uuid[0] = 1;
    // Both failing facts are now replaced by good ones, and the same handle must report the new
    // values.
    fs->identity = persistent({facts::FsPersistentIdentity::Linux{uuid, 2, {7}}});
    fs->domain = qov_test::Bytes{1, 2};
    EXPECT_EQ(HostPlatform::dir_identity(dir).value().identity,
              durable_identity::DurableObjectIdentityV1::linux_ext4(uuid, 2, {7}).value());
    // The domain bytes come through unchanged. The extra parentheses are needed because the
    // preprocessor would otherwise split the macro argument at the comma inside the braces.
    EXPECT_EQ(HostPlatform::rename_domain(dir).value(), (qov_test::Bytes{1, 2}));
}

}  // namespace
