/*
 * Gives merge record waves their labels, attaches compatibility and response records to a
 * ModelError, and renders that error as debug text. The ModelError members are defined here
 * because boxing or printing a record needs its full type, which response_meta.hpp supplies. The
 * last part compiles the codecs of the group.
 */
#include "protocol/messages/response_meta.hpp"

#include <fmt/format.h>

#include "model/error.hpp"

namespace qov_core::protocol::messages {

// These labels are longer than the names enum_name gives: A1 is 0 on the wire, "A1" in debug text
// and the full phrase here. The result points to a string literal, so it stays valid and must not
// be freed.
const char* required_wave_label(MergeRecordRequiredWave wave) {
    switch (wave) {
        case MergeRecordRequiredWave::A1: return "A1 (v1 integration/acceptance/no-ff)";
        case MergeRecordRequiredWave::A2: return "A2 (v2 branch lifecycle)";
        case MergeRecordRequiredWave::A3: return "A3 (v3 snapshot source)";
        case MergeRecordRequiredWave::A4: return "A4 (v4 partial composition)";
    }
    // Reached only by a value outside the four, such as one cast from a raw number; the wire
    // readers refuse such numbers.
    return "?";
}

}  // namespace qov_core::protocol::messages

// The members of the core's error value that hold or show these records.
namespace qov_core::model {

// Callable only on an rvalue, so it chains onto a temporary error; a second call replaces the
// earlier context.
ModelError ModelError::with_record_context(MergeRecordCompatibilityContext context) && {
    record_context = Box<MergeRecordCompatibilityContext>(std::move(context));
    // Inside the member *this is an lvalue, so the std::move is what lets the result take over the
    // contents instead of copying them.
    return std::move(*this);
}

ModelError ModelError::with_response_meta(ResponseMeta meta) && {
    response_meta = Box<ResponseMeta>(std::move(meta));
    return std::move(*this);
}

std::string ModelError::debug() const {
    using protocol::debug_string;
    // A box is not an optional to debug_string, so this adds the same Some/None form for it.
    auto boxed = [](const auto& box) {
        return box ? "Some(" + debug_string(*box) + ")" : std::string("None");
    };
    // Doubled braces print as single ones. The field list is spelled by hand, so a new member
    // appears only once it is added to both the format and the arguments.
    return fmt::format(
        "ModelError {{ code: {}, message: {}, member_id: {}, member_path: {}, record_context: {}, response_meta: {} }}",
        error_code_name(code), debug_string(message), debug_string(member_id), debug_string(member_path),
        boxed(record_context), boxed(response_meta));
}

}  // namespace qov_core::model

namespace qov_core::protocol {

QOV_CODECS_response_meta(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
