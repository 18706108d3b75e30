/*
 * Answers questions about a request's selection and transport options, and converts actors, git
 * identities and attributions between protocol and model types. The attribution conversions run
 * each optional part through map_optional and the smaller converters, so a missing part stays
 * missing in both directions.
 */
#include "protocol/messages/request_meta.hpp"

#include <type_traits>

namespace qov_core::protocol::messages {

bool is_explicit(const Selection& selection) {
    // An absent `all` counts the same as false. Exclusions alone make a selection explicit,
    // although selection_tokens does not list them.
    return selection.all.value_or(false) || !selection.members.empty() || !selection.paths.empty() ||
           !selection.selectors.empty() || !selection.exclude.empty();
}

std::vector<std::string> selection_tokens(const std::optional<Selection>& selection) {
    std::vector<std::string> tokens;
    if (selection) {
        if (selection->all.value_or(false)) tokens.emplace_back("@all");
        // The order is fixed as members, paths, selectors, and repeats are kept: `all` with member
        // "a" gives "@all", "a".
        for (const auto* list : {&selection->members, &selection->paths, &selection->selectors}) {
            tokens.insert(tokens.end(), list->begin(), list->end());
        }
    }
    // The result is never empty: a missing selection and one that adds no token both give
    // "@default".
    if (tokens.empty()) tokens.emplace_back("@default");
    return tokens;
}

bool has_ssh_identity_options(const std::optional<TransportOptions>& transport) {
    // An identity that is present counts even when its text is empty.
    return transport && (transport->ssh_identity.has_value() || !transport->remote_ssh_identities.empty());
}

}  // namespace qov_core::protocol::messages

namespace qov_core::model {

namespace {

// The result type follows from what `f` returns, and `f` runs only when there is a value.
template <class T, class F>
std::optional<std::invoke_result_t<F, const T&>> map_optional(const std::optional<T>& value, F f) {
    if (!value) return std::nullopt;
    return f(*value);
}

}  // namespace

OperationActor from_protocol(const protocol::messages::OperationActor& a) {
    // Values are matched by position, so this list must follow the member order of the model type.
    return {a.actor_id, a.display_name, a.email, a.authority};
}

GitObjectIdentity from_protocol(const protocol::messages::GitObjectIdentity& g) {
    return {g.name, g.email, g.time_ms, g.timezone_offset_minutes};
}

OperationAttribution from_protocol(const protocol::messages::OperationAttribution& a) {
    // The lambdas are needed because from_protocol is overloaded, and its bare name would not let
    // the template deduce a callable type.
    return {map_optional(a.actor, [](const auto& x) { return from_protocol(x); }),
            map_optional(a.git_author, [](const auto& x) { return from_protocol(x); }),
            map_optional(a.git_committer, [](const auto& x) { return from_protocol(x); }), a.credential_ref};
}

protocol::messages::OperationActor to_protocol(const OperationActor& a) {
    return {a.actor_id, a.display_name, a.email, a.authority};
}

protocol::messages::GitObjectIdentity to_protocol(const GitObjectIdentity& g) {
    return {g.name, g.email, g.time_ms, g.timezone_offset_minutes};
}

protocol::messages::OperationAttribution to_protocol(const OperationAttribution& a) {
    return {map_optional(a.actor, [](const auto& x) { return to_protocol(x); }),
            map_optional(a.git_author, [](const auto& x) { return to_protocol(x); }),
            map_optional(a.git_committer, [](const auto& x) { return to_protocol(x); }), a.credential_ref};
}

}  // namespace qov_core::model

namespace qov_core::protocol {

QOV_CODECS_request_meta(QOV_INSTANTIATE_CODEC)

}  // namespace qov_core::protocol
