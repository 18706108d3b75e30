/*
 * Answers questions about a request's optional parts, treating an absent `all` as false.
 */
#include "protocol/generated/request_meta.hpp"

namespace qov_core::protocol::generated {

bool is_explicit(const Selection& selection) {
    // An exclusion alone makes a selection explicit, although selection_tokens adds no token for
    // it and would return just "@default".
    return selection.all.value_or(false) || !selection.members.empty() || !selection.paths.empty() ||
           !selection.selectors.empty() || !selection.exclude.empty();
}

std::vector<std::string> selection_tokens(const std::optional<Selection>& selection) {
    std::vector<std::string> tokens;
    if (selection) {
        if (selection->all.value_or(false)) tokens.emplace_back("@all");
        // Order is fixed and duplicates stay: `all` with member "a" and path "b" gives "@all",
        // "a", "b".
        for (const auto* list : {&selection->members, &selection->paths, &selection->selectors}) {
            tokens.insert(tokens.end(), list->begin(), list->end());
        }
    }
    // Keeps the result from ever being empty.
    if (tokens.empty()) tokens.emplace_back("@default");
    return tokens;
}

bool has_ssh_identity_options(const std::optional<TransportOptions>& transport) {
    return transport && (transport->ssh_identity.has_value() || !transport->remote_ssh_identities.empty());
}

}  // namespace qov_core::protocol::generated
