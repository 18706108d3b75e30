#pragma once

// Tag: creates, lists, fetches, pushes or deletes one tag name (or all tags) across the selected
// members and, when selected, the workspace root. Pushing a tag of the root is a root
// publication: every member commit its committed lock pins must already be available at the
// member's fetch remote, since this command publishes no member commits itself. Every remote is
// checked (identities, then a read) before the first change; repositories changed before a later
// failure stay changed. No member rows are answered; a listing answers the counted names.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/repository.hpp"
#include "model/result.hpp"
#include "operation/operation.hpp"
#include "operation/operation_context.hpp"
#include "operation/operation_services.hpp"
#include "protocol/messages/git_mutation.hpp"

namespace qov_core::workspace_ops::handle_tag {

// One tag to push: from the object its reference resolves to, to the same reference, unforced.
struct PlannedTagPush {
    std::filesystem::path repository;
    std::string refspec;

    friend bool operator==(const PlannedTagPush&, const PlannedTagPush&) = default;
};

// The request's tag name; InvalidRequest "a tag name is required" without one.
Result<std::string> require_name(const protocol::messages::TagRequest& request);

// The tag name of an advertised reference: none for a peeled entry or a reference outside
// "refs/tags/".
std::optional<std::string> remote_tag_name(std::string_view reference);

// Whether the repository's remote advertises the tag.
Result<bool> remote_has_tag(const git::GitRepository& git, const std::filesystem::path& repository,
                            const std::string& remote, std::string_view name);

// Every local tag (or only the named one) of every target that is a repository, in target order
// and then tag order.
Result<std::vector<PlannedTagPush>> plan_tag_pushes(const git::GitRepository& git,
                                                    const std::vector<std::filesystem::path>& targets,
                                                    const std::optional<std::string>& name);

Result<protocol::messages::TagResponse> handle_tag(const operation::Operation& operation,
                                                    protocol::messages::TagRequest request);

}  // namespace qov_core::workspace_ops::handle_tag
