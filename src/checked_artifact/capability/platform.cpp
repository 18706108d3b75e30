/*
 * Translates two kinds of filesystem-layer result, a persistent identity and a failed fact, into
 * the checked layer's types. Both functions own their argument and move strings and handles out of
 * it, and neither keeps state between calls.
 */
#include "checked_artifact/capability/platform.hpp"

namespace qov_core::checked_artifact::capability::platform {

using durable_identity::DurableObjectIdentityV1;
using durable_identity::ObjectIdentityFact;
namespace facts = filesystem::facts;

CheckedResult<ObjectIdentityFact> map_identity(filesystem::FsPersistentObjectIdentity identity) {
    // Visiting the moved variant lets each branch take the handle or volume GUID without a copy.
    auto durable = std::visit(
        [](auto&& form) -> CheckedResult<DurableObjectIdentityV1> {
            using Form = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<Form, facts::FsPersistentIdentity::Linux>) {
                return DurableObjectIdentityV1::linux_ext4(form.filesystem_uuid, form.handle_type, std::move(form.handle));
            } else if constexpr (std::is_same_v<Form, facts::FsPersistentIdentity::MacOs>) {
                return DurableObjectIdentityV1::mac(form.volume_uuid, form.object_id);
            } else {
                // Takes whatever form is neither Linux nor MacOs, so a further alternative would
                // land here and compile only if it had these two fields.
                return DurableObjectIdentityV1::windows_ntfs(std::move(form.volume_guid), form.file_id);
            }
        },
        std::move(identity.persistent.form));
    if (!durable) return std::unexpected(std::move(durable).error());
    return ObjectIdentityFact{std::move(*durable), filesystem::Bytes(identity.invocation.begin(), identity.invocation.end())};
}

CheckedFsError map_fact_error(filesystem::FsFactError error) {
    if (auto* io = std::get_if<filesystem::FsFactError::Io>(&error.value)) {
        return CheckedFsError::io(io->operation, std::move(io->source));
    }
    // Relies on Io having returned above; std::get throws if the value holds anything but
    // Unsupported.
    auto& refusal = std::get<filesystem::FsFactError::Unsupported>(error.value);
    // This starting value is what a fact without a case below would be reported as.
    PlatformCapability capability = PlatformCapability::PersistentFilesystemIdentity;
    switch (refusal.fact) {
        case filesystem::FsFact::PersistentIdentity: capability = PlatformCapability::PersistentFilesystemIdentity; break;
        case filesystem::FsFact::LookupMode: capability = PlatformCapability::PathEquivalence; break;
        case filesystem::FsFact::RenameDomain: capability = PlatformCapability::AtomicRenameDomain; break;
    }
    return CheckedFsError{CheckedFsError::Unsupported{capability, std::move(refusal.detail)}};
}

}  // namespace qov_core::checked_artifact::capability::platform
