/*
 * Translates the errors of the family, store, install and disposal libraries into the command
 * layer's codes and messages. Install and disposal errors that wrap a store error or a refusal
 * hand the inner value to the matching code_of overload, so a store error gets the same code
 * whichever of the two reports it. store and store_in add the text to such a code, while
 * unsupported and unknown_local build whole errors from plain values.
 */
#include "local_clone/errors.hpp"

#include <fmt/format.h>

namespace qov_core::local_clone::errors {

namespace {

namespace se = qov_family_store_contract::store_error;
using model::ErrorCode;
using Kind = qov_family_model::transition::Refusal::Kind;

}  // namespace

// A clash with something already held becomes PathCollision, even when it is the name and not the
// path that is taken.
ErrorCode code_of(const qov_family_model::transition::Refusal& refusal) {
    switch (refusal.kind) {
        case Kind::NameTaken:
        case Kind::AllocationHeld:
        case Kind::PathTaken:
        case Kind::PathNested: return ErrorCode::PathCollision;
        case Kind::NoSuchMember: return ErrorCode::MemberNotFound;
        case Kind::PathNotNormalised:
        case Kind::RowInvalid:
        case Kind::WrongState:
        case Kind::AllocationMismatch:
        case Kind::NotDisposing: return ErrorCode::InvalidRequest;
    }
    // The switch has no default, so compilers can warn about an unhandled kind; this line is
    // reached only by a value that matches no case.
    return ErrorCode::InternalError;
}

ErrorCode code_of(const qov_family_store_contract::StoreError& error) {
    // With no generic overload, std::visit does not compile until a newly added store error is
    // given a code.
    struct Codes {
        ErrorCode operator()(const se::LockHeld&) const { return ErrorCode::OpenOperation; }
        ErrorCode operator()(const se::LockUnsupported&) const { return ErrorCode::UnsupportedOperation; }
        ErrorCode operator()(const se::Malformed&) const { return ErrorCode::ManifestInvalid; }
        ErrorCode operator()(const se::Oversized&) const { return ErrorCode::ManifestInvalid; }
        ErrorCode operator()(const se::IndexAndPointer&) const { return ErrorCode::ManifestInvalid; }
        ErrorCode operator()(const se::DanglingPointer&) const { return ErrorCode::ManifestInvalid; }
        ErrorCode operator()(const se::NotInFamily&) const { return ErrorCode::MemberNotFound; }
        // The refusal inside decides: PathNested gives PathCollision, WrongState gives
        // InvalidRequest.
        ErrorCode operator()(const se::Refused& e) const { return code_of(e.refusal); }
        ErrorCode operator()(const se::Io&) const { return ErrorCode::IoError; }
        // A change applied in part shares its code with plain I/O failures, so only the message
        // tells them apart.
        ErrorCode operator()(const se::PartiallyApplied&) const { return ErrorCode::IoError; }
        ErrorCode operator()(const se::PointerStillInstalled&) const { return ErrorCode::InvalidRequest; }
        ErrorCode operator()(const se::MemberPathMismatch&) const { return ErrorCode::InvalidRequest; }
        ErrorCode operator()(const se::NotImplemented&) const { return ErrorCode::UnsupportedOperation; }
    };
    return std::visit(Codes{}, error);
}

ErrorCode code_of(const qov_workspace_install::InstallPortError& error) {
    namespace pe = qov_workspace_install::port_error;
    namespace le = qov_repo_contract::layout_error;
    // The layout's inner error is examined first, since the cause may be a failed read and not the
    // layout itself.
    if (const auto* layout = std::get_if<pe::Layout>(&error)) {
        if (std::holds_alternative<le::ReadFailed>(layout->error)) return ErrorCode::IoError;
        if (std::holds_alternative<le::Unimplemented>(layout->error)) return ErrorCode::UnsupportedOperation;
        return ErrorCode::UnsupportedSourceLayout;
    }
    if (std::holds_alternative<pe::SourceDrift>(error)) return ErrorCode::SourceDrift;
    if (std::holds_alternative<pe::NotImplemented>(error)) return ErrorCode::UnsupportedOperation;
    // Takes every port error not tested above, so a new kind that needs another code must be
    // tested before this line.
    return ErrorCode::IoError;
}

ErrorCode install_error_code(const qov_workspace_install::InstallError& error) {
    namespace ie = qov_workspace_install::install_error;
    namespace rf = qov_workspace_install::refusal;
    using qov_copy_contract::CopyErrorCategory;
    struct Codes {
        // Several refusals yield one code, taken from the first. OpenMerge followed by
        // DestinationNotEmpty gives OpenOperation; the reverse order gives PathCollision.
        ErrorCode operator()(const ie::Refused& e) const {
            // Calling front() on an empty vector is undefined, so this test must come first.
            if (e.refusals.empty()) return ErrorCode::InvalidRequest;
            const auto& first = e.refusals.front();
            if (const auto* family = std::get_if<rf::Family>(&first)) return code_of(family->refusal);
            if (const auto* layout = std::get_if<rf::Layout>(&first)) {
                // Wrapping the layout as a port error reuses the rules above, so a failed read
                // becomes IoError here too.
                return code_of(qov_workspace_install::InstallPortError(
                    qov_workspace_install::port_error::Layout{layout->error}));
            }
            if (std::holds_alternative<rf::DestinationNotEmpty>(first) ||
                std::holds_alternative<rf::DestinationIsWorkspace>(first)) {
                return ErrorCode::PathCollision;
            }
            if (std::holds_alternative<rf::OpenMerge>(first)) return ErrorCode::OpenOperation;
            return ErrorCode::InvalidRequest;
        }
        ErrorCode operator()(const ie::Source& e) const { return code_of(e.error); }
        ErrorCode operator()(const ie::Port& e) const { return code_of(e.error); }
        ErrorCode operator()(const ie::Copy& e) const {
            switch (e.error.category) {
                // The same code as a cancelled install below, so callers see one result for both.
                case CopyErrorCategory::Cancelled: return ErrorCode::DestinationIncomplete;
                case CopyErrorCategory::DestinationNotEmpty: return ErrorCode::PathCollision;
                // Every other category, including one added later, counts as a failed copy.
                default: return ErrorCode::CopyFailed;
            }
        }
        ErrorCode operator()(const ie::Store& e) const { return code_of(e.error); }
        ErrorCode operator()(const ie::Incomplete&) const { return ErrorCode::DestinationIncomplete; }
        ErrorCode operator()(const ie::Cancelled&) const { return ErrorCode::DestinationIncomplete; }
    };
    return std::visit(Codes{}, error);
}

ErrorCode dispose_error_code(const qov_local_disposal::DisposeError& error) {
    namespace de = qov_local_disposal::dispose_error;
    namespace pe = qov_local_disposal::port_error;
    struct Codes {
        ErrorCode operator()(const de::Refused& e) const { return code_of(e.refusal); }
        ErrorCode operator()(const de::RootNeverDisposed&) const { return ErrorCode::InvalidRequest; }
        ErrorCode operator()(const de::WorkingDirectoryInside&) const { return ErrorCode::InvalidRequest; }
        ErrorCode operator()(const de::NotRecordedTarget&) const { return ErrorCode::InvalidRequest; }
        ErrorCode operator()(const de::UnwaivedHazards&) const { return ErrorCode::UnwaivedHazard; }
        ErrorCode operator()(const de::UnknownEvidence&) const { return ErrorCode::UnknownEvidence; }
        ErrorCode operator()(const de::Store& e) const { return code_of(e.error); }
        ErrorCode operator()(const de::Port& e) const {
            // A port's Evidence error shares the code of de::UnknownEvidence.
            if (std::holds_alternative<pe::Evidence>(e.error)) return ErrorCode::UnknownEvidence;
            if (std::holds_alternative<pe::AtPath>(e.error)) return ErrorCode::IoError;
            return ErrorCode::UnsupportedOperation;
        }
        // Has a code of its own, so a caller can tell a removal that stopped partway from a plain
        // IoError.
        ErrorCode operator()(const de::RemovalStopped&) const { return ErrorCode::DisposalIncomplete; }
        ErrorCode operator()(const de::NotImplemented&) const { return ErrorCode::UnsupportedOperation; }
    };
    return std::visit(Codes{}, error);
}

model::ModelError store(const qov_family_store_contract::StoreError& error) {
    const std::string text = qov_family_store_contract::display(error);
    // A refusal's text goes out without the "local family: " prefix.
    if (std::holds_alternative<se::Refused>(error)) return {code_of(error), text};
    return {code_of(error), fmt::format("local family: {}", text)};
}

model::ModelError store_in(std::string_view label, const qov_family_store_contract::StoreError& error) {
    model::ModelError converted = store(error);
    // The label goes outermost and the code is kept. Under "local disband" an I/O failure reads
    // "local disband: local family: ...", a refusal just "local disband: ...".
    converted.message = fmt::format("{}: {}", label, converted.message);
    return converted;
}

model::ModelError unsupported(std::string_view feature) {
    return {ErrorCode::UnsupportedOperation, fmt::format("{} is not supported by this qov-core build", feature)};
}

model::ModelError unknown_local(std::string_view name, std::optional<qov_family_model::RowState> state) {
    // An absent state means that no member has the name. A present state is not checked here, so
    // the caller must pass one only for a row that is not ready. Both cases share one code and
    // differ in text.
    const std::string detail =
        state ? fmt::format("`{}` is a family member whose row is {}, not ready; only a ready member is a merge source",
                            name, qov_family_model::text_of(*state))
              : fmt::format("no ready family member is named `{}`; `merge --remote` resolves family names only and "
                            "never falls back to a Git remote",
                            name);
    return {ErrorCode::UnknownLocal, fmt::format("local family merge: {}", detail)};
}

}  // namespace qov_core::local_clone::errors
