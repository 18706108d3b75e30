/*
 * Validates a local family request, reads the family's view and hands the work to the list or
 * dispose functions, then wraps the result in one response. `run` does all of this and may return
 * early at many points, while `handle_local_family` puts the started and finished events around
 * it. The validated variant decides both the label of store errors and the branch taken.
 */
#include "local_clone/handle_local_family/handle_local_family.hpp"

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "family_store.hpp"
#include "local_clone/dispose/dispose.hpp"
#include "local_clone/errors.hpp"
#include "local_clone/list/list.hpp"
#include "local_clone/request.hpp"
#include "operation/event_emitter.hpp"
#include "workspace_ops/handle_local.hpp"
#include "workspace_ops/preamble_records.hpp"
#include "workspace_runtime/request_preamble.hpp"

namespace qov_core::local_clone {

namespace {

namespace fs = std::filesystem;
namespace msg = protocol::messages;
namespace validated_family = request::validated_family;

// The first part of a store error's message.
std::string_view label_of(const request::ValidatedLocalFamily& validated) {
    if (std::holds_alternative<validated_family::List>(validated)) return "local family list";
    if (std::holds_alternative<validated_family::Disband>(validated)) return dispose::disband_label;
    // What is left must be a Dispose: `std::get` throws for any other alternative, so a new
    // operation needs its own test above.
    return std::get<validated_family::Dispose>(validated).keep ? dispose::keep_label : dispose::delete_label;
}

Result<msg::LocalFamilyResponse> run(const operation::Operation& op, const msg::LocalFamilyRequest& request) {
    const auto validated = QOV_TRY(request::validate_local_family(request));
    const std::string_view label = label_of(validated);
    const fs::path workspace_root =
        QOV_TRY(workspace_ops::request_preamble::resolve_request_workspace_root(op.start, request.meta));
    // Read for every operation: a broken index ends a dispose or disband here too, under its label.
    const auto located = qov_family_store::YamlFamilyStore::read_view(workspace_root);
    if (!located) return std::unexpected(errors::store_in(label, located.error()));

    msg::LocalFamilyResponse response;
    msg::AggregateStatus status = msg::AggregateStatus::Ok;
    std::optional<std::string> message;
    if (std::holds_alternative<validated_family::List>(validated)) {
        // Outside any family, listing still succeeds: the members stay empty, the root path is
        // none and the status remains Ok.
        if (*located) {
            const auto& view = (*located)->view;
            response.members = list::members(view, list::observe_members((*located)->root, view));
        }
        response.root_path = list::root_path(*located);
    } else if (std::holds_alternative<validated_family::Disband>(validated)) {
        // An empty report means there was no family to disband, which is answered as Noop and not
        // as an error.
        const auto report = QOV_TRY(dispose::disband(workspace_root.native()));
        if (report) {
            message = report->message();
        } else {
            status = msg::AggregateStatus::Noop;
            message = fmt::format("{} is in no local family; nothing to disband", workspace_root.native());
        }
    } else {
        const auto& asked = std::get<validated_family::Dispose>(validated);
        // The closure keeps its own copy of the handle. Inside it `fs` is that handle, yet
        // `fs::path` still finds the namespace, since lookup before `::` ignores variables.
        const adapters::MergeProbe probe = [fs = op.services.fs](const fs::path& workspace) {
            return workspace_ops::handle_local::open_merge_probe(*fs, workspace);
        };
        if (asked.keep) {
            // A refusal leaves `run` here with its own code and text, so the response below is
            // built for completed work only.
            message = QOV_TRY(dispose::keep(op.fs(), op.start.native(), workspace_root.native(), asked.name, probe))
                          .message(asked.name);
        } else {
            message = QOV_TRY(dispose::delete_member(op.fs(), op.start.native(), workspace_root.native(), asked.name,
                                                     asked.waivers, probe))
                          .message(asked.name);
        }
    }
    // Assigned before the message: the envelope is replaced as a whole, and the other order would
    // lose the text.
    response.envelope = workspace_ops::preamble_records::response_envelope(op.context, status, {});
    response.envelope.meta.message = std::move(message);
    return response;
}

}  // namespace

Result<msg::LocalFamilyResponse> handle_local_family(const operation::Operation& operation,
                                                     msg::LocalFamilyRequest request) {
    // The start directory and the context were checked when the operation was built, before any event.
    operation::eventemitter::EventEmitter events(operation.context, operation.sink(), 0);
    events.operation_started();
    // Failures come back as a value, so the finished event follows a refusal as well as a success.
    auto response = run(operation, request);
    events.operation_finished();
    return response;
}

}  // namespace qov_core::local_clone
