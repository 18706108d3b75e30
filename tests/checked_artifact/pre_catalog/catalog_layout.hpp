#pragma once

// Catalog directories laid out by hand for the tests of the catalog's mutations: a complete
// catalog directory for a bootstrap record (sealed when it also holds the retired record), an
// admitted action directory holding its reservation, managed components holding their ownership
// marker, the retained catalog target managed paths start from, and the encoded identity facts
// the callers of a mutation observe beforehand.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "../records/catalog_records_fixture.hpp"
#include "../records/managed_intent_fixture.hpp"
#include "checked_artifact/capability/host_platform.hpp"
#include "checked_artifact/pre_catalog/provider/interior.hpp"
#include "checked_artifact/pre_catalog/provider/retained.hpp"
#include "checked_artifact/protocol/slots.hpp"
#include "checked_artifact/records/admission.hpp"
#include "checked_artifact/records/catalog_bootstrap_record.hpp"
#include "support/faulty_file_system.hpp"
#include "../lease_fixture.hpp"
#include "checked_artifact/capability/durable_path.hpp"
#include "checked_artifact/pre_catalog/provider/mutation.hpp"
#include "checked_artifact/pre_catalog/provider/namespace_mutation.hpp"
#include "checked_artifact/catalog_names.hpp"

namespace catalog_layout {

namespace fsys = std::filesystem;
namespace msg = qov_core::checked_artifact::messages;
namespace interior = qov_core::checked_artifact::pre_catalog::provider::interior;
namespace retained = qov_core::checked_artifact::pre_catalog::provider::retained;
namespace slots = qov_core::checked_artifact::protocol::slots;
using catalog_records_fixture::Digest32;
using catalog_records_fixture::filled;
using qov_core::checked_artifact::capability::HostPlatform;
using qov_core::checked_artifact::capability::durable_identity::DurableObjectIdentityV1;
using qov_core::checked_artifact::records::ActionCapacityReservationV1;
using qov_core::checked_artifact::records::CatalogBootstrapRecordV1;
using qov_core::checked_artifact::records::OwnershipMarkerV1;
using qov_core::filesystem::Bytes;
using Slot = slots::InfrastructureSlotV1;

inline void write(const fsys::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write(const fsys::path& path, const Bytes& bytes) {
    write(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Every entry under `root` (kind and bytes) by relative path.
inline std::map<std::string, std::string> tree(const fsys::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fsys::recursive_directory_iterator(root)) {
        const auto relative = fsys::relative(entry.path(), root).string();
        if (entry.is_symlink()) {
            out[relative] = "link";
        } else if (entry.is_directory()) {
            out[relative] = "dir";
        } else {
            out[relative] = "file:" + qov_test::read_file(entry.path());
        }
    }
    return out;
}

// The bootstrap record of one attempt; `token` tells two attempts apart.
inline CatalogBootstrapRecordV1 bootstrap_record(std::uint8_t token = 0x77) {
    using namespace catalog_records_fixture;
    return CatalogBootstrapRecordV1::owner_issue(msg::CheckedCatalogRootKind::WorkspaceRoot,
                                                 msg::CheckedFilesystemProfile::LinuxExt4, filled(0x11), filled(0x22),
                                                 linux_identity(), path_of(".qov"), filled(token));
}

inline slots::ActionDigestV1 action_digest(std::uint8_t byte) { return {filled(byte)}; }

// "action-<64 hex>-v1"
inline std::string action_directory_name(const slots::ActionDigestV1& digest) {
    return slots::RootEntryNameV1{digest}.name();
}

// The capacity reservation of the action whose digest is `byte` repeated.
inline ActionCapacityReservationV1 reservation(std::uint8_t byte) {
    using qov_core::checked_artifact::protocol::schedule::ActionScheduleV1;
    using qov_core::checked_artifact::protocol::schedule::ManagedBootstrapInputV1;
    const auto schedule =
        ActionScheduleV1::try_new_inner(64, {ManagedBootstrapInputV1{filled(3), 2}}, 0, std::nullopt, true).value();
    return ActionCapacityReservationV1::make(action_digest(byte), filled(0xb2), schedule);
}

inline std::string reservation_row(const ActionCapacityReservationV1& reservation) {
    using slots::ActionSlotV1;
    return ActionSlotV1::fixed(slots::FixedSlotV1::Reservation).name({reservation.action_digest});
}

// A directory holding exactly the reservation's row.
inline void action_directory(const fsys::path& path, const ActionCapacityReservationV1& reservation) {
    fsys::create_directories(path);
    write(path / reservation_row(reservation), reservation.encode_canonical());
}

inline DurableObjectIdentityV1 directory_identity(const qov_test::FaultyFileSystem& fs, const fsys::path& path) {
    return HostPlatform::dir_identity(fs.open_directory(path).value()).value().identity;
}

inline Bytes encoded_directory_identity(const qov_test::FaultyFileSystem& fs, const fsys::path& path) {
    return retained::encode_identity(HostPlatform::dir_identity(fs.open_directory(path).value()).value());
}

inline Bytes encoded_file_identity(const qov_test::FaultyFileSystem& fs, const fsys::path& path) {
    return retained::encode_identity(HostPlatform::file_identity(fs.open_file(path).value()).value());
}

// A complete catalog directory for `record` at `path`: the retired-actions root, both anchors, the
// descriptor and the format file issued from the identities found. `sealed` adds the retired
// bootstrap record. Returns the directory's durable identity.
inline DurableObjectIdentityV1 complete_catalog(const qov_test::FaultyFileSystem& fs, const fsys::path& path,
                                                const CatalogBootstrapRecordV1& record, bool sealed) {
    fsys::create_directories(path / slots::infrastructure_name(Slot::RetiredActions));
    write(path / slots::infrastructure_name(Slot::RoamingAnchorHome), interior::roaming_anchor_text);
    write(path / slots::infrastructure_name(Slot::CatalogAnchorA), interior::catalog_anchor_text);
    const auto identity = directory_identity(fs, path);
    const auto seen = interior::observe(fs.open_directory(path).value()).value();
    const Bytes issued = interior::staging_plan(identity, seen, record).record.value().encode_canonical();
    write(path / slots::infrastructure_name(Slot::RetiredActionsDescriptor), issued);
    write(path / slots::infrastructure_name(Slot::CatalogFormat), issued);
    if (sealed) write(path / slots::infrastructure_name(Slot::CatalogBootstrapRetired), record.encode_canonical());
    return identity;
}

// The ownership marker of the component an intent installs next.
inline OwnershipMarkerV1 ownership_marker() {
    using namespace managed_intent_fixture;
    return Marker::for_current_component(intent_at(2, Phase::InstallComponents, 1)).value();
}

// A managed component at `path` holding exactly `marker`'s file.
inline void managed_component(const fsys::path& path, const OwnershipMarkerV1& marker) {
    fsys::create_directories(path);
    write(path / qov_core::checked_artifact::records::ownership_marker_name, marker.encode_canonical());
}

// The namespace record kind of `code`; the tests name only kinds that exist.
inline qov_core::checked_artifact::pre_catalog::provider::namespace_mutation::NamespaceRecordKind
record_kind(std::uint8_t code) {
    using qov_core::checked_artifact::pre_catalog::provider::namespace_mutation::NamespaceRecordKind;
    return NamespaceRecordKind::from_code(code).value();
}

// "a/b/c" as the components of a managed path.
inline std::vector<qov_core::checked_artifact::capability::path::AsciiComponent> managed_path(std::string_view text) {
    using qov_core::checked_artifact::capability::path::AsciiComponent;
    std::vector<AsciiComponent> out;
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = std::min(text.find('/', start), text.size());
        out.push_back(AsciiComponent::parse(text.substr(start, end - start)).value());
        start = end + 1;
    }
    return out;
}

// The catalog target as an observation retains it: the root of every managed path.
inline retained::RetainedDirectory retained_target(const qov_test::FaultyFileSystem& fs, const fsys::path& path) {
    return retained::retain_opened(fs.open_directory(path).value()).value();
}

namespace provider = qov_core::checked_artifact::pre_catalog::provider;
namespace observation = provider::observation;
namespace names = qov_core::checked_artifact::catalog_names;
using qov_core::checked_artifact::catalog::scratch::CatalogScratchNameV1;
using qov_test::FaultyFileSystem;

// A workspace whose `.qov` holds the active bootstrap record of one attempt, written by the
// scratch edges; `run` calls an edge on a fresh observation.
class ActiveRecordTest : public qov_lease_test::LeaseTest {
protected:
    void SetUp() override {
        LeaseTest::SetUp();
        fsys::create_directories(qov());
        const auto empty = observe();
        Digest32 recovery, token;
        recovery.fill(0x52);
        token.fill(0x77);
        const CatalogScratchNameV1 name{empty.ready->target, recovery, token};
        record_ = CatalogBootstrapRecordV1::owner_issue(
            msg::CheckedCatalogRootKind::WorkspaceRoot, msg::CheckedFilesystemProfile::LinuxExt4, empty.ready->target,
            recovery, empty.root.private_parent->fact.identity,
            qov_core::checked_artifact::capability::path::durable::DurablePathV1::from_live(empty.private_parent_path)
                .value(),
            token);
        ASSERT_TRUE(provider::mutation::write_or_rewrite_scratch(empty, empty.roles.rows, name, *record_, true));
        const auto scratch = observe();
        ASSERT_TRUE(provider::mutation::publish_active_record(scratch, scratch.roles.rows, name, *record_));
    }

    observation::Observed observe() const {
        auto observed = observation::FilesystemPreCatalogProvider(fs_, native_services().git).observe_workspace(ws_);
        EXPECT_TRUE(observed) << observed.error().debug();
        return *std::move(observed);
    }
    using Edge = qov_core::checked_artifact::capability::CheckedResult<void> (*)(
        const observation::Observed&, std::span<const provider::roles::RawCatalogRoleRowV1>, const CatalogBootstrapRecordV1&);
    qov_core::checked_artifact::capability::CheckedResult<void> run(Edge edge) const {
        const auto observed = observe();
        return edge(observed, observed.roles.rows, *record_);
    }
    // Runs the staging edges to the exact staging directory, publishes it and, when `retire`,
    // retires the active record into it.
    void build_catalog(bool retire);
    fsys::path qov() const { return ws_ / ".qov"; }
    fsys::path staging() const { return qov() / names::bootstrap_staging; }
    fsys::path final_dir() const { return qov() / names::catalog_final; }

    std::shared_ptr<FaultyFileSystem> fs_ = FaultyFileSystem::on_admitted_volume();
    std::optional<CatalogBootstrapRecordV1> record_;
};

}  // namespace catalog_layout

#include "checked_artifact/pre_catalog/provider/directory_mutation.hpp"

inline void catalog_layout::ActiveRecordTest::build_catalog(bool retire) {
    namespace dm = provider::directory_mutation;
    for (int step = 0; step < 6; ++step) ASSERT_TRUE(run(dm::prepare_or_rewrite_staging)) << step;
    ASSERT_TRUE(run(dm::publish_final_directory));
    if (retire) {
        ASSERT_TRUE(run(dm::retire_active_record));
    }
}
