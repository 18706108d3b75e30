#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "model/result.hpp"
#include "yaml/bind.hpp"

namespace qov_core::artifact {

// The reading and writing of every workspace record through the YAML binding, with the
// record layer's own wrapping of the binding's faults.

inline ModelError artifact_parse_error(const yaml::Error& error) {
    return ModelError(ErrorCode::ManifestInvalid, fmt::format("failed to parse artifact YAML: {}", error.display()));
}

inline ModelError artifact_serialize_error(const yaml::Error& error) {
    return ModelError(ErrorCode::InternalError, fmt::format("failed to serialize artifact YAML: {}", error.display()));
}

// The record a text holds, not yet validated.
template <yaml::YamlRecord R>
Result<R> parse_artifact(std::string_view text) {
    auto record = yaml::from_text<R>(text);
    if (!record) return fail(artifact_parse_error(record.error()));
    return std::move(record).value();
}

// The record's text, not validated here.
template <yaml::YamlRecord R>
Result<std::string> render_artifact(const R& record) {
    auto text = yaml::to_text(record);
    if (!text) return fail(artifact_serialize_error(text.error()));
    return std::move(text).value();
}

}  // namespace qov_core::artifact
