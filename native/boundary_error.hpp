#pragma once

// Failures on their way out of the module. Inside the core a failure is a value; here it becomes
// the exception class and text that Python will see. The Python object itself is made only by the
// module layer, on the calling thread with the interpreter lock held, so nothing here needs it.

#include <optional>
#include <string>
#include <string_view>

#include "model/error.hpp"

namespace qov_core::native {

struct BoundaryError {
    enum class Class { Runtime, Value };

    Class cls = Class::Runtime;
    std::string text;
    // Set when the failure is a model error: the exception then carries its fields as attributes.
    std::optional<model::ModelError> model;
    // The `code` a RuntimeError that is no model error carries, beside the other attributes of a
    // model error whose message is the text; none for the one kind of failure raised bare.
    std::optional<model::ErrorCode> code;

    // RuntimeError with the error's display text and its fields as attributes.
    static BoundaryError from_model(model::ModelError error);
    // RuntimeError with this text, tagged with `code` so that a front end can branch on every
    // failure of the module the same way.
    static BoundaryError runtime(std::string text, model::ErrorCode code = model::ErrorCode::InternalError);
    // A refusal of the operation store: its message as the text, its code as the tag.
    static BoundaryError store_refusal(model::ModelError error);
    // RuntimeError with this text and no attributes at all.
    static BoundaryError bare_runtime(std::string text);
    // ValueError: the call itself is malformed.
    static BoundaryError protocol(std::string text);
    static BoundaryError unsupported_method(std::string_view method);
    // What submit answers for a method that only call runs: the unsupported method's text, and why.
    static BoundaryError not_submittable(std::string_view method);

    // "RuntimeError: text" — how a submitted operation's thread reports a failure.
    std::string type_and_text() const;
};

// The Python target-kind attribute: "Root", "Member" or nothing.
std::optional<std::string> target_kind_attribute(const model::ModelError& error);

}  // namespace qov_core::native
