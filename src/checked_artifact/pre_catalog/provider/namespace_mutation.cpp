/*
 * Retains a directory found by name under a parent handle and lets single rows inside it be
 * renamed under checks before and after. retain_action_namespace opens the directory, matches its
 * identity and builds the object the other methods work on; revalidate repeats the name lookup
 * later; execute_edge sets one publication call between two reads of the row through
 * observe_regular_file. Both reads use the same record kind, so a row is held to one bound on
 * either side of the rename. execute_edge does not call revalidate itself, so a caller that needs
 * the name proved as well has to do that separately.
 */
#include "checked_artifact/pre_catalog/provider/namespace_mutation.hpp"

#include "checked_artifact/pre_catalog/provider/publication.hpp"
#include "checked_artifact/pre_catalog/provider/retained.hpp"

namespace qov_core::checked_artifact::pre_catalog::provider::namespace_mutation {

namespace {

using filesystem::FsDirectory;

constexpr std::string_view namespace_fact = "action namespace";

// Indexed by record code, so position carries the meaning: code 6 gets 8192 and code 7 gets 4096.
// The array length follows code_count, and raising that without adding a value here still compiles
// and gives the new code a bound of 0.
constexpr std::array<std::uint64_t, NamespaceRecordKind::code_count> frozen_bounds = {
    16384, 16384, 16384, 16384, 16384, 16384, 8192, 4096, 16384, 4096,
};

std::unexpected<CheckedFsError> refuse(std::string_view fact, std::string_view detail) {
    return std::unexpected(CheckedFsError::ambiguous(fact, detail));
}

}  // namespace

std::optional<NamespaceRecordKind> NamespaceRecordKind::from_code(std::uint8_t code) {
    // This test is what lets bound() index the table without a check: the constructor is private,
    // so a code from outside passes here first. Code 9 is accepted, 10 is not.
    if (code >= code_count) return std::nullopt;
    return NamespaceRecordKind(code);
}

std::uint64_t NamespaceRecordKind::bound() const { return frozen_bounds[code_]; }

CheckedResult<RetainedActionNamespaceV1> retain_action_namespace(const FsDirectory& catalog_final,
                                                                 std::string_view name,
                                                                 const DurableObjectIdentityV1& expected_identity,
                                                                 const Digest32& reservation_digest) {
    const auto& fs = *catalog_final.file_system();
    auto directory = fs.open_directory_at(catalog_final, name);
    if (!directory) return std::unexpected(CheckedFsError::io("open admitted action directory", directory.error()));
    // Taken from the opened handle and not from the name, so the comparison speaks of the very
    // object that is retained below, even if the name is given to another directory meanwhile.
    auto identity = QOV_TRY(HostPlatform::dir_identity(*directory)).identity;
    if (identity != expected_identity) return refuse(namespace_fact, "admitted action directory identity changed");

    auto parent = QOV_TRY(HostPlatform::dir_identity(catalog_final));
    auto component = QOV_TRY(path::AsciiComponent::parse(name));
    const auto mode = QOV_TRY(HostPlatform::parent_mode(catalog_final));
    auto domain = QOV_TRY(HostPlatform::rename_domain(catalog_final));
    auto bound = QOV_TRY(path::CanonicalComponent::try_bound(std::move(component), mode, std::move(parent.identity),
                                                             std::move(parent.invocation), std::move(domain)));
    auto path_identity = QOV_TRY(path::CanonicalPathIdentityV1::make({std::move(bound)}));

    // revalidate looks the name up again later, so the object needs a parent handle of its own
    // that does not depend on how long the caller keeps catalog_final.
    auto clone = fs.clone_directory(catalog_final);
    if (!clone) return std::unexpected(CheckedFsError::io("retain completed catalog for revalidation", clone.error()));
    return RetainedActionNamespaceV1(std::string(name), std::move(path_identity), std::move(*clone),
                                     std::move(*directory), std::move(identity), reservation_digest);
}

CheckedResult<void> RetainedActionNamespaceV1::revalidate(const DurableObjectIdentityV1& expected_identity,
                                                          const Digest32& expected_reservation_digest) const {
    // Compares stored values only, so a handle bound to another admission is refused before the
    // file system is touched.
    if (expected_reservation_digest != reservation_digest_ || expected_identity != identity_) {
        return refuse(namespace_fact, "action directory binding does not match the admitted action");
    }
    const auto reopened = catalog_final_.file_system()->open_directory_at(catalog_final_, name_);
    if (!reopened) return std::unexpected(CheckedFsError::io("reopen named action directory", reopened.error()));
    const auto named = QOV_TRY(HostPlatform::dir_identity(*reopened));
    const auto held = QOV_TRY(HostPlatform::dir_identity(directory_));
    // Two questions in one test: whether the name still leads to the recorded directory, and
    // whether the retained handle still reports the recorded identity. As both are compared with
    // identity_, they also agree with each other.
    if (named.identity != identity_ || held.identity != identity_) {
        return refuse(namespace_fact, "retained action directory is no longer the named action directory");
    }
    return {};
}

CheckedResult<NamespaceObjectV1> RetainedActionNamespaceV1::execute_edge(bool retire, std::string_view source_name,
                                                                         std::string_view destination_name,
                                                                         const NamespaceObjectV1& expected_source,
                                                                         NamespaceRecordKind kind) const {
    const std::string_view edge = retire ? retire_edge_label : publish_edge_label;

    // The destination is judged before the source is read: an occupied name ends the edge.
    const auto occupant = directory_.entry_metadata(destination_name);
    if (occupant) return refuse(edge, "namespace destination row is already occupied");
    // Only NotFound shows that the name is free. Any other error, such as a denied lookup, leaves
    // that unknown and must end the edge too.
    if (occupant.error().kind != filesystem::IoErrorKind::NotFound) {
        return std::unexpected(CheckedFsError::io("observe namespace destination", occupant.error()));
    }

    const auto source = QOV_TRY(observe_regular_file(source_name, kind, edge));
    // Identity counts as well as content: a file with the same bytes that has taken the place of
    // the expected one is refused.
    if (source != expected_source) return refuse(edge, "retained namespace source changed before the edge");

    const publication::PublicationSource published{
        publication::PublicationSource::RegularFile{expected_source.encoded_identity, expected_source.content}};
    // The same handle serves as source and destination parent, so the row stays inside this
    // directory.
    QOV_TRY(publication::publish_verified_no_replace(directory_, source_name, directory_, destination_name, published,
                                                     {publication::PublicationDestination::Unchecked{}}, edge));

    auto destination = QOV_TRY(observe_regular_file(destination_name, kind, edge));
    // The rename has taken effect by now and is not undone. An error from here on, a failed flush
    // included, therefore does not mean that the row is still under its source name.
    if (destination.encoded_identity != expected_source.encoded_identity ||
        destination.content != expected_source.content) {
        return refuse(edge, "published namespace row is not the retained source object");
    }

    if (auto flushed = directory_.file_system()->sync_directory_at(directory_); !flushed) {
        return std::unexpected(CheckedFsError::io(
            retire ? "flush action namespace retirement" : "flush action namespace publication", flushed.error()));
    }
    return destination;
}

// The kind of error is dropped, so false is no proof of a free name; execute_edge looks at the
// metadata error itself for that reason.
bool RetainedActionNamespaceV1::row_is_resident(std::string_view name) const {
    return directory_.entry_metadata(name).has_value();
}

CheckedResult<NamespaceObjectV1> RetainedActionNamespaceV1::observe_regular_file(std::string_view name,
                                                                                 NamespaceRecordKind kind,
                                                                                 std::string_view fact) const {
    static constexpr bounded_file::BoundedFileTexts texts{
        .observe = "observe namespace object",
        .open = "open namespace object no-follow",
        .read = "read namespace object",
        .allocation_failed = "namespace object read allocation failed",
        .not_regular = "namespace object is not a canonical regular file",
        .exceeds_bound = "namespace object exceeds its frozen record bound",
    };
    // The kind decides the limit: 4096 bytes are within the bound under code 7, while 4097 exceed
    // it, though the same row would fit under code 6.
    return bounded_file::observe(directory_, name, kind.bound(), fact, texts);
}

}  // namespace qov_core::checked_artifact::pre_catalog::provider::namespace_mutation
