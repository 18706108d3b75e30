/*
 * Builds error values and their texts. with_member changes both the message and the member fields,
 * while member_not_found sets the id alone and leaves the message as given.
 */
#include "model/error.hpp"

#include <fmt/format.h>

namespace qov_core::model {

std::string member_label(std::string_view member_id, std::string_view member_path) {
    // Both id and path must match; `@root` at another path gets the ordinary member label.
    if (member_id == root_member_id && member_path == root_member_path) return "workspace root '@root' at '.'";
    return fmt::format("member '{}' at '{}'", member_id, member_path);
}

ModelError::ModelError(const ModelError&) = default;
ModelError::ModelError(ModelError&&) noexcept = default;
ModelError& ModelError::operator=(const ModelError&) = default;
ModelError& ModelError::operator=(ModelError&&) noexcept = default;
ModelError::~ModelError() = default;

bool operator==(const ModelError&, const ModelError&) = default;

ModelError ModelError::with_member(std::string_view id, std::string_view path) && {
    // A second call adds a second prefix in front of the first, while the id and path keep only
    // the latest values.
    message = fmt::format("{}: {}", member_label(id, path), message);
    member_id = std::string(id);
    member_path = std::string(path);
    return std::move(*this);
}

ModelError ModelError::with_member(std::string_view id, std::string_view path) const& {
    // The copy is a temporary, so this picks the && overload rather than calling itself.
    return ModelError(*this).with_member(id, path);
}

ModelError member_not_found(std::string_view member_id, std::string message) {
    ModelError error(ErrorCode::MemberNotFound, std::move(message));
    error.member_id = std::string(member_id);
    return error;
}

std::string ModelError::display() const {
    return fmt::format("{}: {}", error_code_name(code), message);
}

}  // namespace qov_core::model
