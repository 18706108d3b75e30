/*
 * Answers identity and rename-domain queries by passing the linux_volume decision functions facts
 * read from the open descriptor, after overwriting those that describe the volume. Where a hook
 * exists it is asked first: an engaged optional wins, while an unset function or an empty optional
 * falls through to the pinned or forwarded answer. Nothing is cached, so each query reads its
 * descriptor again.
 */
#include "pinned_file_system.hpp"

#include "filesystem/native/host.hpp"
#include "filesystem/native/linux_volume.hpp"

namespace qov_checked_test {

namespace {

namespace lv = qov_core::filesystem::native::linux_volume;

constexpr std::uint64_t ext4_magic = 0xEF53;

lv::IdentityFacts pinned_facts(int fd) {
    auto facts = qov_core::filesystem::native::host::identity_facts(fd);
    facts.magic = ext4_magic;
    facts.uuid = Bytes{0x51, 0x0f, 0x7e, 0x57, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
    // Cleared so that no value from the real disk reaches the decision beside the pinned uuid.
    facts.ext4_uuid.reset();
    return facts;
}

}  // namespace

FactResult<FsPersistentObjectIdentity> PinnedFileSystem::persistent_directory_identity(const FsDirectory& dir) const {
    return lv::decide_persistent_identity(pinned_facts(dir.descriptor()));
}

FactResult<FsPersistentObjectIdentity> PinnedFileSystem::persistent_file_identity(const FsFile& file) const {
    // The handle lends its descriptor to the first callback; an IoError goes to the second and
    // becomes a fact error.
    return file.handle()->run(
        [](int fd) { return lv::decide_persistent_identity(pinned_facts(fd)); },
        [](IoError e) { return std::unexpected(FsFactError::io("read pinned file identity", std::move(e))); });
}

FactResult<Bytes> PinnedFileSystem::rename_domain(const FsDirectory& dir) const {
    if (rename_domain_override) {
        if (auto domain = rename_domain_override(dir)) return *domain;
    }
    return lv::decide_rename_domain(pinned_facts(dir.descriptor()));
}

FactResult<FsLookupMode> PinnedFileSystem::lookup_mode(const FsDirectory& dir) const {
    if (lookup_override) {
        if (auto mode = lookup_override(dir)) return *mode;
    }
    return ForwardingFileSystem::lookup_mode(dir);
}

IoResult<FsDirectory> PinnedFileSystem::open_directory(const std::filesystem::path& path) const {
    if (before_open_directory) before_open_directory(path);
    return ForwardingFileSystem::open_directory(path);
}

}  // namespace qov_checked_test
