/*
 * Turns the contract's enumerators and error variants into text and collapses repeated layout
 * hazards, keeping no state between calls. Each display visits its variant with one generic lambda
 * whose message is picked at compile time from the alternative's type. The closing else takes
 * whatever type is left, so a new alternative needs its own branch: without a `what` member it
 * fails to compile, with one it reads as "is not implemented".
 */
#include "repo_contract.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "repo_contract_diagnostic.hpp"

namespace qov_repo_contract {

std::string_view name_of(UnknownKind kind) {
    switch (kind) {
        case UnknownKind::Unreadable: return "Unreadable";
        case UnknownKind::UnsupportedIndexFlag: return "UnsupportedIndexFlag";
        case UnknownKind::UnsupportedLayout: return "UnsupportedLayout";
        case UnknownKind::UnsupportedEvidence: return "UnsupportedEvidence";
        case UnknownKind::LimitExceeded: return "LimitExceeded";
        case UnknownKind::Unimplemented: return "Unimplemented";
        case UnknownKind::Cancelled: return "Cancelled";
    }
    // Reached only by a value outside the enumerators, such as a cast 7; with no default label,
    // the compiler can still warn of an unhandled kind.
    return "Unreadable";
}

// Order is kept and only neighbours are compared: A, A, B, A becomes A, B, A. Variants are equal
// only when they hold the same alternative, so a GitFile and an Alternates with one path both
// stay.
void drop_consecutive_duplicates(std::vector<LayoutHazard>& hazards) {
    hazards.erase(std::unique(hazards.begin(), hazards.end()), hazards.end());
}

std::string display(const LayoutError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, layout_error::NotRepository>) {
                return fmt::format("{} is not a repository", e.path.native());
            } else if constexpr (std::is_same_v<E, layout_error::Unsupported>) {
                return fmt::format("{} has an unsupported layout: {}", e.path.native(), diagnostic(e.hazards));
            } else if constexpr (std::is_same_v<E, layout_error::ReadFailed>) {
                return fmt::format("{}: {}", e.path.native(), e.detail);
            } else {
                return fmt::format("{} is not implemented", e.what);
            }
        },
        error);
}

std::string display(const ReadError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, read_error::Missing>) {
                return fmt::format("object {} is missing", e.object.to_hex());
            } else if constexpr (std::is_same_v<E, read_error::TooLarge>) {
                return fmt::format("object {} ({} bytes) exceeds the read limit {}", e.object.to_hex(), e.size,
                                   e.limit);
            } else if constexpr (std::is_same_v<E, read_error::Corrupt>) {
                return fmt::format("object {} is corrupt: {}", e.object.to_hex(), e.detail);
            } else if constexpr (std::is_same_v<E, read_error::Failed>) {
                // This alternative carries no object id, so the detail is the whole message.
                return e.detail;
            } else {
                return fmt::format("{} is not implemented", e.what);
            }
        },
        error);
}

}  // namespace qov_repo_contract
