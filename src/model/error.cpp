#include "model/error.hpp"

#include <fmt/format.h>

namespace qov_core::model {

std::string member_label(std::string_view member_id, std::string_view member_path) {
    if (member_id == root_member_id && member_path == root_member_path) return "workspace root '@root' at '.'";
    return fmt::format("member '{}' at '{}'", member_id, member_path);
}

ModelError ModelError::with_member(std::string_view id, std::string_view path) && {
    message = fmt::format("{}: {}", member_label(id, path), message);
    member_id = std::string(id);
    member_path = std::string(path);
    return std::move(*this);
}

ModelError ModelError::with_member(std::string_view id, std::string_view path) const& {
    return ModelError(*this).with_member(id, path);
}

ModelError ModelError::with_record_context(MergeRecordCompatibilityContext context) && {
    record_context = Box<MergeRecordCompatibilityContext>(std::move(context));
    return std::move(*this);
}

ModelError ModelError::with_response_meta(ResponseMeta meta) && {
    response_meta = Box<ResponseMeta>(std::move(meta));
    return std::move(*this);
}

std::string ModelError::display() const {
    return fmt::format("{}: {}", error_code_name(code), message);
}

std::string ModelError::debug() const {
    using protocol::debug_string;
    auto boxed = [](const auto& box) {
        return box ? "Some(" + debug_string(*box) + ")" : std::string("None");
    };
    return fmt::format(
        "ModelError {{ code: {}, message: {}, member_id: {}, member_path: {}, record_context: {}, response_meta: {} }}",
        error_code_name(code), debug_string(message), debug_string(member_id), debug_string(member_path),
        boxed(record_context), boxed(response_meta));
}

}  // namespace qov_core::model
