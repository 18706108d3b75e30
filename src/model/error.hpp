#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/box.hpp"
#include "model/error_code.hpp"

// The two answer records an error may carry. They are declared with the protocol's messages
// (protocol/messages/response_meta.hpp); an error only holds them, so a unit that reads their
// fields includes that header itself.
namespace qov_core::protocol::messages {
struct MergeRecordCompatibilityContext;
struct ResponseMeta;
}  // namespace qov_core::protocol::messages

namespace qov_core::model {

using protocol::messages::MergeRecordCompatibilityContext;
using protocol::messages::ResponseMeta;

// The error value of every subsystem.
struct ModelError {
    ErrorCode code = ErrorCode::InternalError;
    std::string message;
    std::optional<std::string> member_id;
    std::optional<std::string> member_path;
    Box<MergeRecordCompatibilityContext> record_context;
    Box<ResponseMeta> response_meta;

    ModelError() = default;
    ModelError(ErrorCode c, std::string m) : code(c), message(std::move(m)) {}
    ModelError(const ModelError&);
    ModelError(ModelError&&) noexcept;
    ModelError& operator=(const ModelError&);
    ModelError& operator=(ModelError&&) noexcept;
    ~ModelError();

    static ModelError make(ErrorCode c, std::string m) { return ModelError(c, std::move(m)); }

    // Prefixes the message with the member label and sets member id and path.
    ModelError with_member(std::string_view member_id, std::string_view member_path) &&;
    ModelError with_member(std::string_view member_id, std::string_view member_path) const&;

    // These two and debug() are defined beside the records they carry, in
    // protocol/messages/response_meta.cpp.
    ModelError with_record_context(MergeRecordCompatibilityContext context) &&;
    ModelError with_response_meta(ResponseMeta meta) &&;

    // "{CamelCase code}: {message}"
    std::string display() const;
    std::string debug() const;

    friend bool operator==(const ModelError&, const ModelError&);
};

// A member id the request named and the manifest does not hold, or a member that is not there on
// disk. The message stays as given (it is the command's own text); the id rides in `member_id` so a
// front end can say which one it was.
ModelError member_not_found(std::string_view member_id, std::string message);

// "member '{id}' at '{path}'", or the workspace root's own label.
std::string member_label(std::string_view member_id, std::string_view member_path);

inline constexpr std::string_view root_member_id = "@root";
inline constexpr std::string_view root_member_path = ".";

}  // namespace qov_core::model
