#pragma once

// An admitted action's directory in catalog-final is that action's private namespace, and it
// changes only here: through a handle retained on the directory and bound to one admission, and
// only by single verified renames of slot rows inside it. A row written under a scratch slot name
// is published under its final name; a superseded row is retired under a retired-alias name.
//
// An edge never overwrites a row: it refuses an occupied destination before it reads the source,
// proves the source is the expected object, renames without replacing, proves the new name holds
// that object and then flushes the directory. A crash between the rename and the flush leaves the
// row under exactly one of the two names; the caller's next observation tells which. Every row is
// read within the frozen bound of its record kind, one byte past it to tell, never truncated.
//
// Names are resolved relative to retained handles and never through a link. No lock is taken: the
// caller holds the workspace runtime lease and the catalog lease.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "checked_artifact/capability/host_platform.hpp"
#include "checked_artifact/capability/path.hpp"
#include "checked_artifact/pre_catalog/provider/capability_names.hpp"
#include "checked_artifact/pre_catalog/provider/bounded_file.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::namespace_mutation {

using durable_identity::DurableObjectIdentityV1;
using filesystem::Bytes;
using Digest32 = std::array<std::uint8_t, 32>;

// The fact labels of the two edges.
inline constexpr std::string_view publish_edge_label = "publish action namespace slot";
inline constexpr std::string_view retire_edge_label = "retire action namespace slot";

// A record kind by its code, 0 to 9. What each code names is the business of the scheduled
// namespace operations; only its read bound is fixed here.
class NamespaceRecordKind {
public:
    static constexpr std::uint8_t code_count = 10;
    // A scheduled source row is retained under this kind.
    static constexpr std::uint8_t scheduled_source_code = 4;

    // None for a code above 9.
    static std::optional<NamespaceRecordKind> from_code(std::uint8_t code);

    std::uint8_t code() const { return code_; }
    // 16384 bytes for codes 0 to 5 and 8, 8192 for 6, 4096 for 7 and 9.
    std::uint64_t bound() const;

private:
    explicit NamespaceRecordKind(std::uint8_t code) : code_(code) {}
    std::uint8_t code_;
};

// A row of the namespace: its identity (durable and encoded with the invocation identity) and its
// exact bytes. What a caller expects an edge's source to be, and what an observation found.
using NamespaceObjectV1 = bounded_file::ObservedFileV1;

// The retained action directory. It owns its handles and closes them when dropped; it never
// changes, only the directory's entries do.
class RetainedActionNamespaceV1 {
public:
    const std::string& name() const { return name_; }
    // The name bound to catalog-final's lookup mode, identity and rename domain.
    const path::CanonicalPathIdentityV1& path_identity() const { return path_identity_; }
    const filesystem::FsDirectory& catalog_final() const { return catalog_final_; }
    const filesystem::FsDirectory& directory() const { return directory_; }
    const DurableObjectIdentityV1& identity() const { return identity_; }
    const Digest32& reservation_digest() const { return reservation_digest_; }

    // Proves the handle is still bound to this admission and that the name in catalog-final still
    // denotes the retained directory.
    CheckedResult<void> revalidate(const DurableObjectIdentityV1& expected_identity,
                                   const Digest32& expected_reservation_digest) const;

    // Moves the row `source_name` to `destination_name` inside the directory: a publication, or a
    // retirement when `retire`. Returns the object observed under the destination name.
    CheckedResult<NamespaceObjectV1> execute_edge(bool retire, std::string_view source_name,
                                                  std::string_view destination_name,
                                                  const NamespaceObjectV1& expected_source,
                                                  NamespaceRecordKind kind) const;

    // Whether an entry of that name, of any kind, can be observed; false on any failure.
    bool row_is_resident(std::string_view name) const;

    // The regular file `name` read within the bound of `kind`; refusals name `fact`, which must be
    // a static text.
    CheckedResult<NamespaceObjectV1> observe_regular_file(std::string_view name, NamespaceRecordKind kind,
                                                          std::string_view fact) const;

private:
    friend CheckedResult<RetainedActionNamespaceV1> retain_action_namespace(const filesystem::FsDirectory&,
                                                                            std::string_view,
                                                                            const DurableObjectIdentityV1&,
                                                                            const Digest32&);
    RetainedActionNamespaceV1(std::string name, path::CanonicalPathIdentityV1 path_identity,
                              filesystem::FsDirectory catalog_final, filesystem::FsDirectory directory,
                              DurableObjectIdentityV1 identity, const Digest32& reservation_digest)
        : name_(std::move(name)),
          path_identity_(std::move(path_identity)),
          catalog_final_(std::move(catalog_final)),
          directory_(std::move(directory)),
          identity_(std::move(identity)),
          reservation_digest_(reservation_digest) {}

    std::string name_;
    path::CanonicalPathIdentityV1 path_identity_;
    filesystem::FsDirectory catalog_final_;
    filesystem::FsDirectory directory_;
    DurableObjectIdentityV1 identity_;
    Digest32 reservation_digest_;
};

// Retains the action directory `name` of catalog-final, which must still be the directory whose
// durable identity was observed when the action was admitted; the handle is bound to the digest
// of that admission's capacity reservation.
CheckedResult<RetainedActionNamespaceV1> retain_action_namespace(const filesystem::FsDirectory& catalog_final,
                                                                 std::string_view name,
                                                                 const DurableObjectIdentityV1& expected_identity,
                                                                 const Digest32& reservation_digest);

}  // namespace qov_core::checked_artifact::pre_catalog::provider::namespace_mutation
