/*
 * Composes the text of merge commits: a body, then the trailers with the merge and operation ids.
 * A custom body is normalised and may be refused, while a default body is built from the ref names
 * and cannot be. Validation runs the same normalisation and drops the result, so a message that
 * passes early does not fail later for its content.
 */
#include "workspace_ops/merge/acceptance/commit_message.hpp"

#include <fmt/format.h>

#include "model/text.hpp"

namespace qov_core::workspace_ops::merge::acceptance {

namespace {

std::string with_trailers(std::string body, std::string_view merge_id, std::string_view operation_id) {
    return body + message_trailers(merge_id, operation_id);
}

}  // namespace

std::string message_trailers(std::string_view merge_id, std::string_view operation_id) {
    // The leading two line feeds end the body's last line and add the blank line, so the body must
    // come without a trailing one. Body "Fix" with ids M and O gives "Fix", an empty line,
    // "QOV-Merge-ID: M" and "QOV-Operation-ID: O".
    return fmt::format("\n\nQOV-Merge-ID: {}\nQOV-Operation-ID: {}", merge_id, operation_id);
}

Result<std::string> normalize_custom_body(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return fail(ErrorCode::MergeValidationFailed, "merge commit message contains a NUL byte");
    // The record keeps the message once per participant, and a record past what the store can
    // publish would fail half-way through the start.
    if (text.size() > max_custom_message_bytes) {
        return fail(ErrorCode::MergeValidationFailed,
                    fmt::format("merge commit message is {} bytes; shorten it to at most {} bytes", text.size(),
                                max_custom_message_bytes));
    }
    std::string body;
    body.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            body.push_back('\n');
            // Skips the LF of a CR LF pair so it does not become a second line break. "a", CR, LF,
            // CR, "b" becomes "a", LF, LF, "b".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            body.push_back(text[i]);
        }
    }
    while (!body.empty() && body.back() == '\n') body.pop_back();
    // Tested after the trailing line feeds are gone, so a message made of line breaks alone is
    // refused here.
    if (qov_core::model::is_blank(body))
        return fail(ErrorCode::MergeValidationFailed, "merge commit message must not be empty");
    return body;
}

Result<void> validate_custom_commit_message(std::string_view text) {
    QOV_TRY(normalize_custom_body(text));
    return {};
}

Result<std::string> final_member_commit_message(const std::optional<std::string>& custom_message,
                                                std::string_view source_ref, std::string_view target_branch,
                                                std::string_view merge_id, std::string_view operation_id) {
    std::string body = custom_message ? QOV_TRY(normalize_custom_body(*custom_message))
                                      : fmt::format("Merge '{}' into '{}'", source_ref, target_branch);
    return with_trailers(std::move(body), merge_id, operation_id);
}

std::string composition_message(std::string_view source_ref, std::string_view merge_id,
                                std::string_view operation_id) {
    return with_trailers(fmt::format("qov merge: {}", source_ref), merge_id, operation_id);
}

}  // namespace qov_core::workspace_ops::merge::acceptance
