/*
 * Builds the errors reported at the native boundary and renders them as text. The named
 * constructors settle on one of two classes: Value for unsupported or non-submittable methods,
 * Runtime for failures that come from the model or the store. The class later decides the
 * ValueError or RuntimeError prefix.
 */
#include "boundary_error.hpp"

#include <fmt/format.h>

#include "protocol/messages/qov_error.hpp"

namespace qov_core::native {

BoundaryError BoundaryError::from_model(model::ModelError error) {
    BoundaryError out;
    out.cls = Class::Runtime;
    // Must come before the move below, or display would read an error already moved from.
    out.text = error.display();
    out.model = std::move(error);
    return out;
}

BoundaryError BoundaryError::runtime(std::string text, model::ErrorCode code) {
    return BoundaryError{Class::Runtime, std::move(text), {}, code};
}

// Keeps just the message and the code; unlike from_model, it drops the member details.
BoundaryError BoundaryError::store_refusal(model::ModelError error) {
    return runtime(std::move(error.message), error.code);
}

BoundaryError BoundaryError::bare_runtime(std::string text) { return BoundaryError{Class::Runtime, std::move(text), {}, {}}; }

BoundaryError BoundaryError::protocol(std::string text) { return BoundaryError{Class::Value, std::move(text), {}, {}}; }

BoundaryError BoundaryError::unsupported_method(std::string_view method) {
    return protocol(fmt::format("unsupported qov-core method: {}", method));
}

BoundaryError BoundaryError::not_submittable(std::string_view method) {
    return protocol(fmt::format("unsupported qov-core method: {}; {} is not submittable, run it with call", method,
                                method));
}

std::string BoundaryError::type_and_text() const {
    return fmt::format("{}: {}", cls == Class::Value ? "ValueError" : "RuntimeError", text);
}

// Empty when no kind follows from the error's member id and path.
std::optional<std::string> target_kind_attribute(const model::ModelError& error) {
    const auto kind = protocol::messages::target_kind_of(error.member_id, error.member_path);
    if (!kind) return std::nullopt;
    return std::string(protocol::enum_name(*kind));
}

}  // namespace qov_core::native
