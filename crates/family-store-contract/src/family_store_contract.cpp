/*
 * Turns store errors, operations and paths into message text. display picks the lambda for the
 * error's type; paths go through path_text, so odd bytes in a file name cannot make that part of a
 * message ill-formed, and a refusal supplies its own text. Detail strings are inserted as they
 * come.
 */
#include "family_store_contract.hpp"

#include <fmt/format.h>

#include "family_model_text.hpp"

namespace qov_family_store_contract {

namespace {

// Joins lambdas into one callable, from which std::visit picks by type. display passes no
// catch-all, so a new StoreError alternative does not compile until it has a text.
template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

}  // namespace

std::string_view name_of(StoreOperation operation) {
    switch (operation) {
        case StoreOperation::ReadIndex: return "ReadIndex";
        case StoreOperation::ReadPointer: return "ReadPointer";
        case StoreOperation::ReadMarker: return "ReadMarker";
        case StoreOperation::Lock: return "Lock";
        case StoreOperation::WriteIndex: return "WriteIndex";
        case StoreOperation::RemoveIndex: return "RemoveIndex";
        case StoreOperation::WritePointer: return "WritePointer";
        case StoreOperation::RemovePointer: return "RemovePointer";
        case StoreOperation::WriteMarker: return "WriteMarker";
        case StoreOperation::RemoveMarker: return "RemoveMarker";
    }
    // Reached only by a value that no case names.
    return "?";
}

std::string path_text(const std::filesystem::path& path) {
    // Binds to the path's own bytes without conversion, which needs a platform where native paths
    // are narrow strings, as on POSIX.
    const std::string& bytes = path.native();
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto decoded = qov_family_model::text::decode_at(bytes, at);
        // A real U+FFFD in the path has length 3 and is copied as it stands; length 1 marks a
        // broken byte. The bytes 61 FF 62 become a, U+FFFD, b. A cut-off E2 82 at the end gives
        // two replacements, one for each byte. Each replacement takes three bytes, so the result
        // can outgrow the reserved size.
        if (decoded.character == 0xFFFD && decoded.length == 1) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes, at, decoded.length);
        }
        at += decoded.length;
    }
    return out;
}

std::string display(const StoreError& error) {
    using namespace store_error;
    return std::visit(
        Overloaded{
            [](const LockHeld& e) {
                return fmt::format("family lock {} is held by another operation", path_text(e.lock_path));
            },
            [](const LockUnsupported& e) { return fmt::format("family locking unsupported: {}", e.detail); },
            [](const Malformed& e) { return fmt::format("{} is malformed: {}", path_text(e.path), e.detail); },
            [](const Oversized& e) {
                return fmt::format("{} is {} bytes; the limit is {}", path_text(e.path), e.size, e.limit);
            },
            [](const IndexAndPointer& e) {
                return fmt::format("{} holds both a family index and a family pointer", path_text(e.path));
            },
            [](const DanglingPointer& e) {
                return fmt::format("{} points at {} which holds no matching index: {}", path_text(e.pointer_path),
                                   path_text(e.root), e.reason);
            },
            [](const NotInFamily& e) { return fmt::format("{} is in no local family", path_text(e.path)); },
            [](const Refused& e) { return e.refusal.display(); },
            [](const Io& e) { return fmt::format("{} {}: {}", name_of(e.operation), path_text(e.path), e.detail); },
            [](const PartiallyApplied& e) {
                // Only the number of effects is printed; a caller that must know which ones stand
                // reads the list in the error.
                return fmt::format("{} {} failed after {} effect(s): {}", name_of(e.operation), path_text(e.path),
                                   e.effects.size(), e.detail);
            },
            [](const PointerStillInstalled& e) {
                return fmt::format(
                    "member `{}` still has its clone pointer installed at {}; remove the pointer before removing "
                    "the row or disbanding the family",
                    e.member.text(), path_text(e.directory));
            },
            [](const MemberPathMismatch& e) {
                // The recorded directory comes first and the requested one second; swapping them
                // would still compile, as both are paths.
                return fmt::format("member `{}` is recorded at {}; refusing to install its pointer at {}",
                                   e.member.text(), path_text(e.recorded), path_text(e.requested));
            },
            [](const NotImplemented& e) { return fmt::format("{} is not implemented", name_of(e.operation)); },
        },
        error);
}

}  // namespace qov_family_store_contract
